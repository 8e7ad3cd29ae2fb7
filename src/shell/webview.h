// Packaged mode: the web service on a background thread, the dashboard in the native window on
// the main thread, the mDNS publication withdrawn when the window is gone.
// Thread-compatible: _run_webview runs on the main thread, once.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "shell/mdns.h"
#include "shell/window.h"

namespace tallyrig {

// What _run_webview needs of the world; tests pass fakes.
struct WebviewHooks {
  // `_serve`: runs the web service until it stops; the body of a detached background thread.
  std::function<void()> serve;
  // _wait_for_port(host, port, timeout_s).
  std::function<bool(const std::string& host, long long port, double timeout_s)> wait_for_port;
  // run_window(shape).
  std::function<void(const WindowSpec& shape)> run_window;
};
WebviewHooks system_webview_hooks(std::function<void()> serve);

// Starts `serve` on a detached thread, waits up to 8 s for 127.0.0.1:`port`, then shows the
// dashboard window until it is closed. The publication is withdrawn on every way out. Returns
// the exit status: 0 after the window closed, 1 when the web service never listened (after the
// abort line on `err`). A failure of the window is rethrown after the withdrawal.
int _run_webview(MdnsPublication& publication, long long port, const WebviewHooks& hooks,
                 std::ostream& err);

}  // namespace tallyrig
