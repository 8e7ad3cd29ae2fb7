// The native desktop window of packaged mode: a GTK window holding a WebKit web view.
// run_window runs on the main thread; request_window_close may be called from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tallyrig {

struct WindowSpec {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string background;  // "#rrggbb"
};

// The dashboard's window for the web service on `port`: it loads the loopback address with the
// port always written (":80" included).
WindowSpec dashboard_window(long long port);

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shows the window and runs its loop on the calling thread until the window is closed (by the
// user, at once and without confirmation, or by request_window_close). Throws WindowError when
// the window cannot be created (no display, built without GTK/WebKit).
void run_window(const WindowSpec& spec);

// Closes the window as if the user had: at once when it is showing, or as soon as run_window
// would show it. Thread-safe; not async-signal-safe.
void request_window_close();

}  // namespace tallyrig
