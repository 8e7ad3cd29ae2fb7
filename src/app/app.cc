#include "app/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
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
#include "shell/mdns.h"
#include "web/routes.h"
#include "web/web_server.h"

namespace tallyrig {
namespace {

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

// Stops the web service on SIGINT or SIGTERM. The signals are blocked in every thread (they are
// blocked before any thread starts) and taken here with sigwait, so no handler runs
// async-signal-unsafe code.
class SignalWatcher {
 public:
  static void block_signals() {
    sigset_t set = signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  explicit SignalWatcher(WebServer& server)
      : thread_([&server] {
          sigset_t set = signal_set();
          int sig = 0;
          while (sigwait(&set, &sig) == 0) {
            if (sig == SIGUSR1) return;  // our own wake-up at the end of the run
            server.stop();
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

std::string start_command(const FolderInputs& in) {
  return (std::filesystem::path(in.exe_dir) / "tallyrig").string();
}

}  // namespace

int run_app(int /*argc*/, char** /*argv*/) {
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
  WebContext web{table, config, client, device_summary, folders.templates_dir()};
  register_routes(server, web, folders.static_dir());

  const std::optional<std::string> lan_ip = detect_lan_ip();
  MdnsPublication publication;
  if (settings.mdns_enabled && settings.host == "0.0.0.0") {
    publication = start_mdns(settings.mdns_name, lan_ip, port);
  }

  BannerInput banner{settings.host,      port,
                     settings.mdns_name, lan_ip,
                     !publication.empty(), publication.host_name,
                     start_command(inputs)};
  for (const std::string& line : banner_lines(banner)) std::cout << line << "\n";
  std::cout.flush();

  int status = 0;
  try {
    server.bind(settings.host, port);
    SignalWatcher signals(server);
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
