#include "shell/webview.h"

#include <ostream>
#include <thread>

#include "shell/port_wait.h"

namespace tallyrig {

WindowSpec dashboard_window(long long port) {
  WindowSpec shape;
  shape.title = "Tallyrig";
  shape.url = "http://127.0.0.1:" + std::to_string(port);
  shape.width = 1440;
  shape.height = 900;
  shape.min_width = 960;
  shape.min_height = 600;
  shape.background = "#0a0d0c";
  return shape;
}

WebviewHooks system_webview_hooks(std::function<void()> serve) {
  return {std::move(serve),
          [](const std::string& host, long long port, double timeout_s) {
            return _wait_for_port(host, port, timeout_s);
          },
          &run_window};
}

int _run_webview(MdnsPublication& publication, long long port, const WebviewHooks& hooks,
                 std::ostream& err) {
  // The web service's thread is never joined: the process ends with the window.
  std::thread(hooks.serve).detach();

  // The wait length is kPortWaitSeconds, which the 8 seconds in the message reflects.
  if (!hooks.wait_for_port("127.0.0.1", port, kPortWaitSeconds)) {
    err << "tallyrig: the web service did not start listening on 127.0.0.1:" << port
        << " within 8 seconds; aborting.\n";
    err.flush();
    stop_mdns(publication);
    return 1;
  }
  // The catch withdraws before rethrowing, so a failing window still reaches stop_mdns; the normal
  // path withdraws once the window has closed.
  try {
    hooks.run_window(dashboard_window(port));
  } catch (...) {
    stop_mdns(publication);
    throw;
  }
  stop_mdns(publication);
  return 0;
}

}  // namespace tallyrig
