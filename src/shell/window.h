// The native desktop window of packaged mode: a GTK window holding a WebKit web view. The GTK
// and WebKit code lives in a module (window_module.h) loaded on first use, so that a run without
// the window never loads those libraries or their threads.
// run_window runs on the main thread; request_window_close may be called from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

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

// The module's file name, and where it is looked for: <prefix>/lib/tallyrig beside an installed
// <prefix>/bin, then the program's own folder (the build tree).
inline constexpr char kWindowModuleName[] = "tallyrig-window.so";
std::vector<std::string> window_module_paths(const std::string& exe_dir);

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shows the window and runs its loop on the calling thread until the window is closed (by the
// user, at once and without confirmation, or by request_window_close). Throws WindowError when
// the window cannot be created (no display, module missing).
void run_window(const WindowSpec& shape);

// Closes the window as if the user had: at once when it is showing, or as soon as run_window
// would show it. Thread-safe; not async-signal-safe.
void request_window_close();

}  // namespace tallyrig
