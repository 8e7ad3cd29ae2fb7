// The C interface between the program and its desktop-window module (tallyrig-window.so), which
// holds all GTK and WebKit code. The program loads the module only when it shows the window, so
// that runs without a window (source mode, tests, benchmarks) never load GTK or WebKit.
#pragma once

#include <stddef.h>

extern "C" {

struct TallyrigWindowSpec {
  const char* title;
  const char* url;
  int width;
  int height;
  int min_width;
  int min_height;
  const char* background;  // "#rrggbb"
};

// Shows the window and runs its loop on the calling thread until it is closed. Returns 0 then;
// returns non-zero with a message in `error` when the window cannot be created.
typedef int (*TallyrigWindowRunFn)(const TallyrigWindowSpec* shape, char* error, size_t error_size);
#define TALLYRIG_WINDOW_RUN "tallyrig_window_run"

// Closes the window as the user would; thread-safe.
typedef void (*TallyrigWindowCloseFn)(void);
#define TALLYRIG_WINDOW_CLOSE "tallyrig_window_close"

}  // extern "C"
