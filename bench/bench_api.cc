// The device list endpoint at fleet scale: 200 devices with full history (720 points, 50
// events each), GET /api/devices side by side with GET of a static file of the same byte size
// through the same server, on one kept-alive connection. Prints the median and 99th-percentile
// latency of each and their ratio (goal: /api/devices within 3x the static file).
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/summary.h"
#include "app/config_store.h"
#include "common/clock.h"
#include "device/device_client.h"
#include "fleet/device_state.h"
#include "web/reply.h"
#include "web/routes.h"
#include "web/web_server.h"

namespace tallyrig {
namespace {

constexpr int kDevices = 200;
constexpr int kSamples = 400;  // requests of each kind
constexpr int kWarmUp = 20;
constexpr int kPhaseRounds = 20;

// Never called: the list endpoint contacts no miner.
class NoMiners final : public DeviceClient {
 public:
  Json fetch_device(const std::string&, double) override { throw DeviceError("no miners"); }
  void patch_device(const std::string&, const Json&, double) override {
    throw DeviceError("no miners");
  }
  void restart_device(const std::string&, double) override { throw DeviceError("no miners"); }
  void fetch_all(const std::vector<std::string>&, double,
                 const std::function<void(std::size_t, FetchResult)>&) override {}
};

// A v2.15-like telemetry record (the fields the summary reads, plus typical others).
Json record(int device, int i) {
  const double hash = 1050.0 + (i % 37) * 1.7 - device % 5;
  return Json{{"power", 18.4 + (i % 7) * 0.11},
              {"voltage", 5125.0},
              {"current", 12000.0},
              {"temp", 58.125 + (i % 9) * 0.125},
              {"temp2", -1},
              {"vrTemp", 49 + i % 3},
              {"expectedHashrate", 1071.0},
              {"hashRate", hash},
              {"hashRate_1m", hash - 2.2},
              {"errorPercentage", 0.21},
              {"sharesAccepted", 12000 + i},
              {"sharesRejected", 7 + i / 100},
              {"bestDiff", 4290000000LL},
              {"bestSessionDiff", 1090000000LL},
              {"poolDifficulty", 4096},
              {"uptimeSeconds", 86400 + i * 5},
              {"version", "v2.15.0"},
              {"ASICModel", "BM1370"},
              {"hostname", "bitaxe-" + std::to_string(device)},
              {"fanrpm", 4100},
              {"fanspeed", 47.830001831054688},
              {"autofanspeed", 1},
              {"frequency", 525},
              {"coreVoltage", 1150},
              {"stratumURL", "public-pool.io"},
              {"stratumPort", 21496},
              {"stratumUser", "bc1qexampleexampleexampleexample.bitaxe"},
              {"stratumTLS", 0},
              {"stratumSuggestedDifficulty", 1000},
              {"fallbackStratumURL", "solo.ckpool.org"},
              {"fallbackStratumPort", 3333},
              {"fallbackStratumUser", "bc1qexampleexampleexampleexample.bitaxe"},
              {"fallbackStratumTLS", 0},
              {"fallbackStratumSuggestedDifficulty", 1000},
              {"isUsingFallbackStratum", 0},
              {"poolConnectionInfo", "IPv4"}};
}

void fill(DeviceTable& table, const Clock& clock) {
  const double now = clock.now();
  table.with_lock([&](StateMap& state) {
    for (int d = 0; d < kDevices; ++d) {
      const std::string ip = "10.1." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1);
      DeviceState s = init_device_state(ip, "rig-" + std::to_string(d), clock);
      for (std::size_t i = 0; i < HISTORY_POINTS; ++i) {
        const double t = now - 5.0 * static_cast<double>(HISTORY_POINTS - i);
        s.history.push_back(HistoryPoint::from_record(t, record(d, static_cast<int>(i))));
      }
      s.latest = record(d, HISTORY_POINTS - 1);
      s.online = true;
      set_share_baseline(s, record(d, 0));
      s.session_start = now - 3600;
      for (std::size_t e = 0; e < kEventCapacity; ++e) {
        s.events.push_front(DeviceEvent{now - 60.0 * static_cast<double>(kEventCapacity - e),
                                        "Tuning applied: frequency=" + std::to_string(500 + e)});
      }
      state.store(ip, std::move(s));
    }
    return 0;
  });
}

struct Figures {
  double median_ms;
  double p99_ms;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.99)};
}

int run() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tallyrig-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/static");

  const Clock& clock = SystemClock::instance();
  DeviceTable table(clock);
  ConfigStore config(dir + "/config.json");
  NoMiners client;
  WebContext ctx{table, config, client, device_summary, dir + "/templates"};
  fill(table, clock);
  // Where the time of one answer goes: the summaries (under state_lock) and the JSON text.
  std::vector<double> summary_ms, text_ms;
  for (int r = 0; r < kPhaseRounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json list = table.with_lock([&](StateMap& state) {
      Json all = Json::array();
      for (const DeviceState& s : state) all.push_back(device_summary(s, clock));
      return all;
    });
    const auto t1 = std::chrono::steady_clock::now();
    const std::string text = json_text(list);
    const auto t2 = std::chrono::steady_clock::now();
    summary_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    text_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }

  WebServer server;
  register_routes(server, ctx, dir + "/static");
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });

  httplib::Client http("127.0.0.1", server.port());
  http.set_keep_alive(true);
  http.set_read_timeout(30);
  // The socket listens from bind() on, so the first request waits for the server thread.
  const httplib::Result first = http.Get("/api/devices");
  if (!first || first->status != 200) {
    std::fprintf(stderr, "bench_api: GET /api/devices failed\n");
    server.stop();
    serving.join();
    return 1;
  }
  const std::size_t bytes = first->body.size();
  std::ofstream(dir + "/static/same-size.json", std::ios::binary) << std::string(bytes, 'x');

  std::vector<double> list_ms, file_ms;
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    for (const bool list : {true, false}) {
      const auto start = std::chrono::steady_clock::now();
      const auto res = http.Get(list ? "/api/devices" : "/static/same-size.json");
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (!res || res->status != 200 || (!list && res->body.size() != bytes)) {
        std::fprintf(stderr, "bench_api: request failed\n");
        return 1;
      }
      if (i >= kWarmUp) (list ? list_ms : file_ms).push_back(ms);
    }
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);

  const Figures l = figures(list_ms), f = figures(file_ms);
  std::printf("GET /api/devices, %d devices x %zu points: %zu bytes, %d requests\n", kDevices,
              HISTORY_POINTS, bytes, kSamples);
  std::printf("  /api/devices      median %8.3f ms   p99 %8.3f ms\n", l.median_ms, l.p99_ms);
  std::printf("  static same size  median %8.3f ms   p99 %8.3f ms\n", f.median_ms, f.p99_ms);
  std::printf("  ratio             median %8.2fx     p99 %8.2fx   (goal <= 3x)\n",
              l.median_ms / f.median_ms, l.p99_ms / f.p99_ms);
  const Figures sm = figures(summary_ms), tm = figures(text_ms);
  std::printf("  of which: summaries under state_lock median %.3f ms, JSON text median %.3f ms\n",
              sm.median_ms, tm.median_ms);
  return 0;
}

}  // namespace
}  // namespace tallyrig

int main() { return tallyrig::run(); }
