// The device list endpoint at fleet scale: 200 devices with full history (720 points, 50
// events each).
// 1. GET /api/devices side by side with GET of a static file of the same byte size through the
//    same server, on one kept-alive connection: the median and 99th-percentile latency of each
//    and their ratio (goal: /api/devices within 3x the static file). Measured twice: with the
//    history standing still between requests, and with a new sample added to every device
//    before each request (a dashboard reads the list about as often as the miners are polled,
//    so most readings find new points).
// 2. With 200 simulated miners (tallyrig-sim) polled every 5 s by the real poller into the same
//    table, 8 clients requesting /api/devices back to back for 30 s: the poll cycles that began
//    late (goal: none) and the clients' request figures.
// Run with --latency-only for the first measurement alone.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/summary.h"
#include "app/config_store.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "device/curl_engine.h"
#include "device/device_client.h"
#include "device/http_device_client.h"
#include "fleet/csv_log.h"
#include "fleet/device_state.h"
#include "fleet/poller.h"
#include "forwarding_client.h"
#include "sim_process.h"
#include "web/reply.h"
#include "web/routes.h"
#include "web/web_server.h"

namespace tallyrig {
namespace {

constexpr int kDevices = 200;
// Each timed loop iteration sends three requests: a list after a new sample, a list with the
// history standing still, and the static file. So 400 samples of each kind take 420 iterations
// with the warm-up, or 1,260 requests.
constexpr int kSamples = 400;  // requests of each kind
// These first iterations are sent in full, but their times are dropped.
constexpr int kWarmUp = 20;
// The in-process split runs twice this many rounds, alternating still and polled, so each of the
// four timing vectors gets 20 entries.
constexpr int kPhaseRounds = 20;

// Never called: the list endpoint contacts no miner.
class NoMiners final : public DeviceClient {
 public:
  // Every per-device method throws DeviceError, so any request that did reach a miner would fail
  // rather than answer with made-up data.
  Json fetch_device(const std::string&, double) override { throw DeviceError("no miners"); }
  void patch_device(const std::string&, const Json&, double) override {
    throw DeviceError("no miners");
  }
  void restart_device(const std::string&, double) override { throw DeviceError("no miners"); }
  // No callback is ever invoked here, so a poll cycle routed through this client would apply no
  // results.
  void fetch_all(const std::vector<std::string>&, double,
                 const std::function<void(std::size_t, FetchResult)>&) override {}
};

// A v2.15-like telemetry record (the fields the summary reads, plus typical others).
Json record(int device, int i) {
  // The hashrate cycles every 37 samples and is lowered by up to 4 per device. For example, device
  // 7 at sample 40 gives 1050 + 3 × 1.7 − 2 = 1053.1.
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

// Builds the whole table under one lock. Each device gets HISTORY_POINTS points spaced 5 s apart,
// kEventCapacity events spaced 60 s apart, and is marked online with a session that began an hour
// ago.
void fill(DeviceTable& table, const Clock& clock, const std::vector<std::string>& ips) {
  const double now = clock.now();
  table.with_lock([&](StateMap& state) {
    for (int d = 0; d < static_cast<int>(ips.size()); ++d) {
      const std::string& ip = ips[static_cast<std::size_t>(d)];
      DeviceState s = init_device_state(ip, "rig-" + std::to_string(d), clock);
      for (std::size_t i = 0; i < HISTORY_POINTS; ++i) {
        // Point i = 0 is stamped now − 5 × HISTORY_POINTS, and the last point is stamped now − 5.
        // So the history runs oldest first and ends one interval before now.
        const double t = now - 5.0 * static_cast<double>(HISTORY_POINTS - i);
        s.history.push_back(HistoryPoint::from_record(t, record(d, static_cast<int>(i))));
      }
      // latest is the same record as the final history point, index HISTORY_POINTS − 1.
      s.latest = record(d, HISTORY_POINTS - 1);
      s.online = true;
      // The share baseline comes from the oldest sample's record: sharesAccepted 12000 and
      // sharesRejected 7.
      set_share_baseline(s, record(d, 0));
      s.session_start = now - 3600;
      for (std::size_t e = 0; e < kEventCapacity; ++e) {
        // e = 0 is the oldest event, 60 × kEventCapacity s ago, and each later one is pushed in
        // front of it. The front of the deque therefore ends up holding the newest event, stamped
        // 60 s ago.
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

// The vector is taken by value, so sorting it leaves the caller's samples untouched. The index is
// floor(q × n), capped at n − 1: for n = 400 the median is ms[200] and p99 is ms[396].
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.99)};
}

int run_latency() {
  // mkdtemp rewrites the XXXXXX in place, so it needs the mutable buffer of a non-const string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tallyrig-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // The static route serves the same-size file from here; that file is written once the size of
  // the list answer is known.
  std::filesystem::create_directories(dir + "/static");

  const Clock& clock = SystemClock::instance();
  DeviceTable table(clock);
  ConfigStore config(dir + "/config.json");
  NoMiners client;
  WebContext ctx{table, config, client, device_summary, device_summary_parts, dir + "/templates"};
  std::vector<std::string> ips;
  // These addresses serve only as table keys; NoMiners never contacts them.
  for (int d = 0; d < kDevices; ++d) ips.push_back("127.0.0.1:" + std::to_string(20000 + d));
  fill(table, clock, ips);
  // Adds one sample to every device, as a poll cycle would.
  int sample = static_cast<int>(HISTORY_POINTS);
  const auto poll_all = [&] {
    const double now = clock.now();
    table.with_lock([&](StateMap& state) {
      // d follows the map's iteration order and serves only to vary the record from device to
      // device.
      int d = 0;
      for (DeviceState& s : state) {
        const Json r = record(d++, sample);
        s.history.push_back(HistoryPoint::from_record(now, r));
        s.latest = r;
      }
      return 0;
    });
    ++sample;
  };
  // Where the time of one answer goes: the summaries (under state_lock) and the JSON text, with
  // the history standing still (even rounds) and after a new sample on every device (odd).
  std::vector<double> summary_ms, text_ms, polled_summary_ms, polled_text_ms;
  // Even rounds measure a history that has not changed since the previous round. Odd rounds first
  // add a sample to every device.
  for (int r = 0; r < 2 * kPhaseRounds; ++r) {
    if (r % 2 == 1) poll_all();
    const auto t0 = std::chrono::steady_clock::now();
    // Summaries are built while the lock is held and the text after it is released. Timing t0→t1
    // and t1→t2 separates the two costs.
    const std::vector<SummaryParts> list = table.with_lock([&](StateMap& state) {
      std::vector<SummaryParts> all;
      all.reserve(state.size());
      for (const DeviceState& s : state) all.push_back(device_summary_parts(s, clock));
      return all;
    });
    const auto t1 = std::chrono::steady_clock::now();
    std::string text;
    // Reserves 16 KiB per device, 200 × 16 × 1024 = 3,276,800 bytes, so appends rarely need to
    // reallocate.
    text.reserve(list.size() * 16 * 1024);
    text += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text += ',';
      append_summary(text, list[i]);
    }
    text += ']';
    const auto t2 = std::chrono::steady_clock::now();
    (r % 2 == 0 ? summary_ms : polled_summary_ms)
        .push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    (r % 2 == 0 ? text_ms : polled_text_ms)
        .push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    // Only in the first round, the hand-built text is checked against json_text of the full
    // device_summary Json. A mismatch ends the benchmark with status 1 before the server is
    // started.
    if (r == 0) {
      const Json whole = table.with_lock([&](StateMap& state) {
        Json all = Json::array();
        for (const DeviceState& s : state) all.push_back(device_summary(s, clock));
        return all;
      });
      if (text != json_text(whole)) {
        std::fprintf(stderr, "bench_api: the answer's text differs from the JSON library's\n");
        return 1;
      }
    }
  }

  WebServer server;
  register_routes(server, ctx, dir + "/static");
  // Port 0 lets the system pick a free port, which server.port() then reports to the client.
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });

  httplib::Client http("127.0.0.1", server.port());
  // All requests share one kept-alive connection, so connection setup stays out of every measured
  // time.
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
  // The first answer's body size fixes the size of the static file, which is filled with 'x'
  // bytes.
  const std::size_t bytes = first->body.size();
  std::ofstream(dir + "/static/same-size.json", std::ios::binary) << std::string(bytes, 'x');

  std::vector<double> list_ms, file_ms, polled_ms;
  // Each iteration first adds a sample and times the list. It then times the list again with no
  // poll in between, then the static file. The second list request therefore finds the history
  // unchanged since the first.
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    {
      poll_all();
      const auto start = std::chrono::steady_clock::now();
      const auto res = http.Get("/api/devices");
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (!res || res->status != 200) {
        std::fprintf(stderr, "bench_api: request failed\n");
        return 1;
      }
      // Only iterations from kWarmUp on are recorded: 420 iterations give 400 samples.
      if (i >= kWarmUp) polled_ms.push_back(ms);
    }
    for (const bool list : {true, false}) {
      const auto start = std::chrono::steady_clock::now();
      const auto res = http.Get(list ? "/api/devices" : "/static/same-size.json");
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      // The static answer's size is checked too, so a short or wrong file can't pass as a fast
      // same-size response.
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

  // Each ratio divides a list figure by the matching static-file figure. The 3x goal is only
  // printed, and the exit status stays 0 either way.
  const Figures l = figures(list_ms), f = figures(file_ms);
  std::printf("GET /api/devices, %d devices x %zu points: %zu bytes, %d requests\n", kDevices,
              HISTORY_POINTS, bytes, kSamples);
  std::printf("  /api/devices      median %8.3f ms   p99 %8.3f ms\n", l.median_ms, l.p99_ms);
  std::printf("  static same size  median %8.3f ms   p99 %8.3f ms\n", f.median_ms, f.p99_ms);
  std::printf("  ratio             median %8.2fx     p99 %8.2fx   (goal <= 3x)\n",
              l.median_ms / f.median_ms, l.p99_ms / f.p99_ms);
  const Figures p = figures(polled_ms);
  std::printf("  after a new sample on every device:\n");
  std::printf("  /api/devices      median %8.3f ms   p99 %8.3f ms\n", p.median_ms, p.p99_ms);
  std::printf("  ratio             median %8.2fx     p99 %8.2fx\n", p.median_ms / f.median_ms,
              p.p99_ms / f.p99_ms);
  // These come from the 40 in-process rounds above, not from HTTP requests.
  const Figures sm = figures(summary_ms), tm = figures(text_ms);
  const Figures psm = figures(polled_summary_ms), ptm = figures(polled_text_ms);
  std::printf("  of which: summaries under state_lock median %.3f ms, JSON text median %.3f ms\n",
              sm.median_ms, tm.median_ms);
  std::printf("  after a new sample: summaries median %.3f ms, JSON text median %.3f ms\n",
              psm.median_ms, ptm.median_ms);
  return 0;
}

#ifdef TALLYRIG_SIM_BIN

// Written into the config as poll_interval, and used again as the expected gap between cycle
// starts.
constexpr double kPollInterval = 5.0;
constexpr double kLateBy = 0.1;  // a cycle that begins more than this after its time is late
constexpr double kLoadSeconds = 30.0;
constexpr int kClients = 8;

// Seconds on the monotonic clock, so cycle gaps are unaffected by changes to the wall clock.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Notes when each poll cycle's fetches begin.
class TimedClient final : public bench::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // The start is noted before forwarding to inner_, under mu_, because the poller's thread writes
  // here while the main thread reads through starts().
  void fetch_all(const std::vector<std::string>& ips, double timeout,
                 const std::function<void(std::size_t, FetchResult)>& done) override {
    {
      std::lock_guard lock(mu_);
      starts_.push_back(steady_seconds());
    }
    inner_.fetch_all(ips, timeout, done);
  }
  // Returns a copy taken under the lock, so the caller can use it while the poller may still be
  // adding cycles.
  std::vector<double> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<double> starts_;
};

int run_schedule() {
  bench::Simulator sim(TALLYRIG_SIM_BIN, kDevices);
  // Fewer addresses than requested means the simulator did not start; the run gives up with status
  // 1.
  if (sim.addresses().size() != static_cast<std::size_t>(kDevices)) {
    std::fprintf(stderr, "bench_api: the simulator did not start\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tallyrig-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/logs");
  std::filesystem::create_directories(dir + "/static");

  // Lists every simulated miner as both ip and label, and is saved before the Poller is built from
  // this ConfigStore.
  Json cfg = Json::object();
  cfg["devices"] = Json::array();
  for (const std::string& ip : sim.addresses())
    cfg["devices"].push_back({{"ip", ip}, {"label", ip}});
  cfg["poll_interval"] = kPollInterval;
  ConfigStore config(dir + "/config.json");
  config.save_config(cfg);

  const Clock& clock = SystemClock::instance();
  DeviceTable table(clock);
  // Pre-filling full histories means /api/devices answers at fleet size from the first request,
  // rather than growing as polls arrive.
  fill(table, clock, sim.addresses());
  CurlHttpEngine engine;
  HttpDeviceClient http_client(engine);
  // The same TimedClient goes to both the Poller and the WebContext.
  TimedClient client(http_client);
  CsvLog csv(dir + "/logs");
  std::ostringstream report;
  Poller poller(config, table, client, csv, clock, report);
  WebContext ctx{table, config, client, device_summary, device_summary_parts, dir + "/templates"};
  WebServer server;
  register_routes(server, ctx, dir + "/static");
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });
  poller.start();

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> ms;
  // ms and failed are shared by all eight client threads and touched only while mu is held.
  int failed = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client http("127.0.0.1", server.port());
      http.set_keep_alive(true);
      http.set_read_timeout(30);
      // stop is only checked between requests, so each client finishes its current request before
      // leaving.
      while (!stop) {
        const auto start = std::chrono::steady_clock::now();
        const auto res = http.Get("/api/devices");
        const double took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // The lock is taken after the time is measured, so waiting on mu is not counted in the
        // request time.
        std::lock_guard lock(mu);
        if (res && res->status == 200) {
          ms.push_back(took);
        } else {
          ++failed;
        }
      }
    });
  }
  const double begin = steady_seconds();
  // The main thread just waits here in 100 ms steps until 30 s have passed.
  while (steady_seconds() - begin < kLoadSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the load runs meanwhile
  }
  stop = true;
  for (auto& t : clients) t.join();
  // Copied before the poller stops, so only cycles that began during the load window are counted.
  const std::vector<double> starts = client.starts();
  poller.stop();
  // Shut down only once the poller has stopped.
  engine.shutdown();
  server.stop();
  serving.join();
  std::filesystem::remove_all(dir);

  int late = 0;
  double widest = 0;
  // Each gap runs from one cycle start to the next. For example, starts at 0, 5.02 and 10.20 give
  // gaps of 5.02 and 5.18, and only 5.18 exceeds 5.1 and counts as late.
  for (std::size_t k = 1; k < starts.size(); ++k) {
    const double gap = starts[k] - starts[k - 1];
    widest = std::max(widest, gap);
    if (gap > kPollInterval + kLateBy) ++late;
  }
  const Figures f = figures(ms);
  std::printf("poller of %d simulated miners every %g s, %d clients on /api/devices for %g s\n",
              kDevices, kPollInterval, kClients, kLoadSeconds);
  std::printf(
      "  cycles started late (> %g s after the one before): %d of %zu   [widest gap %.3f s]"
      "   (goal: none)\n",
      kPollInterval + kLateBy, late, starts.empty() ? 0 : starts.size() - 1, widest);
  std::printf(
      "  /api/devices under load: %zu answers (%.1f/s), %d failed, median %.3f ms, p99 %.3f ms\n",
      ms.size(), static_cast<double>(ms.size()) / kLoadSeconds, failed, f.median_ms, f.p99_ms);
  return 0;
}

#endif  // TALLYRIG_SIM_BIN

}  // namespace
}  // namespace tallyrig

// --latency-only: only the first measurement (no simulated miners, no 30 s load).
int main(int argc, char** argv) {
  // Only the first argument is looked at; anything else runs both measurements.
  const bool latency_only = argc > 1 && std::string(argv[1]) == "--latency-only";
  int status = tallyrig::run_latency();
  if (latency_only) return status;
#ifdef TALLYRIG_SIM_BIN
  // The schedule run happens only if the latency run returned 0.
  if (status == 0) status = tallyrig::run_schedule();
#else
  std::printf("(the poller schedule figures need the simulator target tallyrig-sim)\n");
#endif
  return status;
}
