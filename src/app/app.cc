#include "app/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string_view>
#include <thread>

#include "analytics/summary.h"
#include "app/banner.h"
#include "app/config_store.h"
#include "app/folders.h"
#include "app/settings.h"
#include "common/clock.h"
#include "device/curl_engine.h"
#include "device/http_device_client.h"
#include "fleet/csv_log.h"
#include "fleet/device_state.h"
#include "fleet/poller.h"
#include "lan/lan_routes.h"
#include "shell/browser.h"
#include "shell/mdns.h"
#include "shell/webview.h"
#include "shell/window.h"
#include "web/routes.h"
#include "web/web_server.h"

namespace tallyrig {
namespace {

// The answer to --help: the program takes its settings from the environment.
constexpr const char* kUsage =
    "Usage: tallyrig\n"
    "Watches and tunes the miners listed in config.json and serves the dashboard.\n"
    "\n"
    "Settings come from the environment:\n"
    "  HOST                   address the web service binds (default 0.0.0.0)\n"
    "  PORT                   the web service's port (default 80 if it can be bound, else 5050)\n"
    "  MDNS_NAME              the name announced on the network (default tallyrig)\n"
    "  MDNS_ENABLED           0, false, no or empty turn the announcement off\n"
    "  TALLYRIG_OPEN_BROWSER  open the default browser at start\n"
    "  TALLYRIG_DATA_DIR      where config.json and logs/ are kept\n";

// Fills the device table from the configuration, in the file's order. A repeated address keeps
// its first place and takes the last label.
void load_devices(const Json& cfg, DeviceTable& table) {
  const auto devices = cfg.find("devices");
  if (devices == cfg.end()) return;
  table.with_lock([&](StateMap& state) {
    for (const Json& e : *devices) {
      const std::string ip = e["ip"].get<std::string>();
      state.store(ip, init_device_state(ip, e["label"].get<std::string>(), table.clock()));
    }
    return 0;
  });
}

// Ends the run on SIGINT or SIGTERM: stops the web service (source mode) or closes the window
// (packaged mode), so that the mDNS publication is withdrawn on the way out. The signals are
// blocked in every thread (they are blocked before any thread starts) and taken here with
// sigwait, so no handler runs async-signal-unsafe code.
class SignalWatcher {
 public:
  static void block_signals() {
    sigset_t set = signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  explicit SignalWatcher(std::function<void()> on_signal)
      : thread_([on_signal = std::move(on_signal)] {
          sigset_t set = signal_set();
          int sig = 0;
          while (sigwait(&set, &sig) == 0) {
            if (sig == SIGUSR1) return;  // our own wake-up at the end of the run
            on_signal();
            return;
          }
        }) {}

  ~SignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  static sigset_t signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
  }
  std::thread thread_;
};

// Binds the web service. PORT passes the port choice unchanged, so a value outside 1-65535 is
// refused here rather than bound to whatever port the system would pick for 0.
void bind_service(WebServer& server, const std::string& host, long long port) {
  if (port < 1 || port > 65535) {
    throw BindError("cannot serve on port " + std::to_string(port) + ": not a TCP port (1-65535)");
  }
  server.bind(host, port);
}

std::string start_command(const FolderInputs& in) {
  return (std::filesystem::path(in.exe_dir) / "tallyrig").string();
}

}  // namespace

int run_app(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  SignalWatcher::block_signals();

  // Load: folders, settings, port.
  const FolderInputs inputs = locate_folders();
  const Folders folders = choose_folders(inputs);
  Settings settings;
  long long port = 0;
  try {
    prepare_folders(folders);
    settings = read_settings(process_env());
    port = _pick_port(settings, [&](long long p) { return _can_bind(settings.host, p); });
  } catch (const std::exception& e) {
    std::cerr << "tallyrig: " << e.what() << "\n";
    return 1;
  }

  const Clock& clock = SystemClock::instance();
  ConfigStore config(folders.config_path());
  DeviceTable table(clock);

  // Start-up: configuration and device table, before any other thread exists.
  try {
    const Json cfg = config.load_config();
    validate_config_for_startup(cfg, config.path());
    load_devices(cfg, table);
  } catch (const std::exception& e) {
    std::cerr << "tallyrig: " << e.what() << "\n";
    return 1;
  }

  // Miner I/O and the poller, which starts its first cycle at once.
  raise_open_file_limit();
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  CsvLog csv(folders.log_dir());
  Poller poller(config, table, client, csv, clock, std::cerr);
  poller.start();

  WebServer server;
  WebContext web{
      table, config, client, device_summary, device_summary_parts, folders.templates_dir()};
  register_routes(server, web, folders.static_dir());
  register_lan_routes(server.http(), {detect_lan_ip, config, engine, web.report_failure});

  const std::optional<std::string> lan_ip = detect_lan_ip();
  MdnsPublication publication;
  if (settings.mdns_enabled && settings.host == "0.0.0.0") {
    publication = start_mdns(settings.mdns_name, lan_ip, port);
  }

  BannerInput banner{settings.host,        port,
                     settings.mdns_name,   lan_ip,
                     !publication.empty(), publication.host_name(),
                     start_command(inputs)};
  for (const std::string& line : banner_lines(banner)) std::cout << line << "\n";
  std::cout.flush();

  if (inputs.frozen) {
    // Packaged mode: the window holds the main thread; the web service runs beside it.
    int status = 1;
    {
      SignalWatcher signals(&request_window_close);
      const auto serve = [&server, &settings, port] {
        try {
          bind_service(server, settings.host, port);
          server.run();
        } catch (const std::exception& e) {
          std::cerr << "tallyrig: web service failed: " << e.what() << "\n";
        }
      };
      try {
        status = _run_webview(publication, port, system_webview_hooks(serve), std::cerr);
      } catch (const std::exception& e) {
        std::cerr << "tallyrig: " << e.what() << "\n";
      }
    }
    // The poll cycle under way is ended so that no CSV row is left half written; the web
    // service is not waited for: the process ends here, before the objects it uses go away.
    engine.shutdown();
    poller.stop();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }

  if (_should_auto_open_browser()) _open_browser_when_ready(_url("localhost", port));
  int status = 0;
  try {
    bind_service(server, settings.host, port);
    SignalWatcher signals([&server] { server.stop(); });
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "tallyrig: web service failed: " << e.what() << "\n";
    status = 1;
  }
  stop_mdns(publication);
  engine.shutdown();  // ends a poll cycle under way at once
  poller.stop();
  return status;
}

}  // namespace tallyrig
