// The poller at fleet scale: 2,000 simulated miners (tallyrig-sim on loopback) polled at the
// default 5-second interval for 8 cycles. Prints the cycles that started late, the process's
// thread count, the CPU time per cycle next to a bare libcurl multi loop fetching the same 2,000
// URLs once, the connections each miner accepted, and the resident memory per device once every
// device holds a full history (the rings are filled directly for that figure).
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/summary.h"
#include "app/config_store.h"
#include "common/clock.h"
#include "device/curl_engine.h"
#include "device/http_device_client.h"
#include "fleet/csv_log.h"
#include "fleet/device_state.h"
#include "fleet/poller.h"
#include "forwarding_client.h"
#include "sim_process.h"

#ifdef TALLYRIG_SIM_BIN
namespace tallyrig {
namespace {

constexpr int kMiners = 2000;
constexpr int kCycles = 8;
constexpr double kInterval = 5.0;
constexpr double kLateBy = 0.1;  // a cycle that begins more than this after its time is late
// The goal for the most threads seen during polling, as recorded by TimedClient.
constexpr long kMaxThreads = 32;
// The goal for CPU per poll cycle, as a multiple of the bare libcurl loop's CPU for the same URLs.
constexpr double kMaxCpuRatio = 1.5;
// The goal for resident memory per device, in KB, once histories are full and the list has been
// read.
constexpr double kMaxKbPerDevice = 150;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system CPU time of this whole process, all threads included, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// A field of /proc/self/status ("Threads", "VmRSS"), as a number.
long proc_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Notes when each poll cycle's fetches begin and end, and the most threads seen meanwhile.
class TimedClient final : public bench::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;

  struct Cycle {
    double start = 0, end = 0, cpu_at_start = 0;
    std::size_t failures = 0;
  };

  void fetch_all(const std::vector<std::string>& ips, double timeout,
                 const std::function<void(std::size_t, FetchResult)>& done) override {
    // CPU and start time are read before forwarding, so the cycle's own setup inside inner_ is
    // counted.
    Cycle c;
    c.cpu_at_start = cpu_seconds();
    c.start = steady_seconds();
    // Threads are sampled at the start of the cycle and again when half the results are in (the
    // 1,000th of 2,000), while fetches are in flight.
    note_threads();
    std::size_t reported = 0;
    inner_.fetch_all(ips, timeout, [&](std::size_t i, FetchResult r) {
      if (++reported == ips.size() / 2) note_threads();
      // A result holding a string counts as a failed poll; it is still passed on to done.
      if (std::holds_alternative<std::string>(r)) ++c.failures;
      done(i, std::move(r));
    });
    c.end = steady_seconds();
    // The lock guards only the append; notify_all wakes any wait_for caller so it can check the
    // new count.
    std::lock_guard<std::mutex> lock(mu_);
    cycles_.push_back(c);
    cv_.notify_all();
  }

  // Blocks until at least n cycles are recorded, then returns a copy of all of them, which may be
  // more than n.
  std::vector<Cycle> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return cycles_.size() >= n; });
    return cycles_;
  }
  long most_threads() const { return most_threads_; }

 private:
  // Keeps the largest Threads value read so far.
  void note_threads() { most_threads_ = std::max(most_threads_.load(), proc_status("Threads")); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Cycle> cycles_;
  std::atomic<long> most_threads_{0};
};

// A bare libcurl multi loop: every URL fetched once, all at once, on fresh connections.
// Returns the CPU seconds it took.
double bare_multi_loop(const std::vector<std::string>& urls) {
  // The CPU count starts before the handles are set up and ends after cleanup, so setup and
  // teardown are included.
  const double cpu = cpu_seconds();
  CURLM* multi = curl_multi_init();
  // The connection cache may hold as many connections as there are URLs.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(urls.size()));
  std::vector<std::string> bodies(urls.size());
  std::vector<CURL*> handles;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string makes libcurl ignore proxy settings from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* body) {
          static_cast<std::string*>(body)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[i]);
    curl_multi_add_handle(multi, e);
    handles.push_back(e);
  }
  // running starts at 1 so the loop is entered; each curl_multi_perform then updates it with the
  // number of transfers still active.
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      // Finished handles are detached here and freed after the loop.
      if (m->msg == CURLMSG_DONE) curl_multi_remove_handle(multi, m->easy_handle);
    }
    // Waits up to 1000 ms for socket activity instead of spinning between perform calls.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL* e : handles) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  return cpu_seconds() - cpu;
}

// Connections each miner accepted, from its /__sim/state (less the one this query opens).
std::vector<long> connections_accepted(const std::vector<std::string>& addresses) {
  CurlHttpEngine engine;
  std::vector<HttpRequest> requests(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    requests[i].url = "http://" + addresses[i] + "/__sim/state";
  }
  // Miners whose query failed or whose answer lacks the field stay at −1.
  std::vector<long> out(addresses.size(), -1);
  engine.run(requests, 200, [&](std::size_t i, HttpResponse r) {
    if (!r.ok) return;
    // Parsing without exceptions: a bad body becomes a discarded value, which is not an object, so
    // it is skipped.
    const Json state = Json::parse(r.body, nullptr, false);
    if (state.is_object() && state.contains("connectionsAccepted")) {
      out[i] = state["connectionsAccepted"].get<long>() - 1;
    }
  });
  return out;
}

int run() {
  std::printf("poller against %d simulated miners, interval %g s, %d cycles\n", kMiners, kInterval,
              kCycles);
  raise_open_file_limit();
  bench::Simulator sim(TALLYRIG_SIM_BIN, kMiners);

  // The directory name uses the process id instead of mkdtemp.
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("tallyrig-bench-poller-" + std::to_string(getpid())))
                              .string();
  std::filesystem::create_directories(dir + "/logs");
  Json cfg = {{"devices", Json::array()}, {"poll_interval", kInterval}};
  for (int i = 0; i < kMiners; ++i) {
    cfg["devices"].push_back({{"ip", sim.addresses()[i]}, {"label", "sim-" + std::to_string(i)}});
  }
  ConfigStore config(dir + "/config.json");
  config.save_config(cfg);

  const Clock& clock = SystemClock::instance();
  DeviceTable table(clock);
  // Every configured device starts with a bare initial state; the poller fills it in.
  table.with_lock([&](StateMap& state) {
    for (const Json& e : cfg["devices"]) {
      const std::string ip = e["ip"];
      state.store(ip, init_device_state(ip, e["label"], clock));
    }
    return 0;
  });

  std::vector<TimedClient::Cycle> cycles;
  long threads = 0;
  long rss_kb = 0, rss_before_fill_kb = 0, rss_read_kb = 0;
  {
    CurlHttpEngine engine;
    HttpDeviceClient http(engine);
    TimedClient client(http);
    CsvLog csv(dir + "/logs");
    std::ostringstream report;
    Poller poller(config, table, client, csv, clock, report);
    poller.start();
    cycles = client.wait_for(kCycles);
    threads = client.most_threads();
    poller.stop();

    // Full history: every ring filled with points like the latest sample, events to 50, with
    // the engine and its kept connections still alive as in the program.
    rss_before_fill_kb = proc_status("VmRSS");
    table.with_lock([&](StateMap& state) {
      for (DeviceState& s : state) {
        // A device that never answered uses an empty object for its filler points.
        const Json record = s.latest.value_or(Json::object());
        const double t0 = clock.now();
        while (s.history.size() < HISTORY_POINTS) {
          s.history.push_back(HistoryPoint::from_record(t0 + 5.0 * s.history.size(), record));
        }
        while (s.events.size() < kEventCapacity) {
          s.events.push_front({t0, "Device went offline: timed out after 3 s (" + s.ip + ")"});
        }
      }
      return 0;
    });
    rss_kb = proc_status("VmRSS");
    // A dashboard reading the device list keeps each device's chart text and hashrates with its
    // state: the memory of a program in use.
    table.with_lock([&](StateMap& state) {
      for (const DeviceState& s : state) device_summary_parts(s, clock);
      return 0;
    });
    rss_read_kb = proc_status("VmRSS");
  }
  // This is whole-process RSS divided by the miner count, so the process's own baseline is spread
  // across the devices. For example, 240,000 KB / 2,000 = 120 KB.
  const double kb_per_device = static_cast<double>(rss_read_kb) / kMiners;

  int late = 0;
  double widest_gap = 0, longest = 0;
  std::size_t failures = 0;
  for (std::size_t k = 0; k < cycles.size(); ++k) {
    longest = std::max(longest, cycles[k].end - cycles[k].start);
    failures += cycles[k].failures;
    // The first cycle has no gap before it, but it still counts toward the longest cycle and the
    // failures.
    if (k == 0) continue;
    const double gap = cycles[k].start - cycles[k - 1].start;
    widest_gap = std::max(widest_gap, gap);
    if (gap > kInterval + kLateBy) ++late;
  }
  // CPU of full cycles (fetches and pause), after the first, which opens the connections.
  const double cpu_per_cycle =
      (cycles.back().cpu_at_start - cycles[1].cpu_at_start) / (cycles.size() - 2);
  // The CPU between the first and second cycle starts, covering the first cycle's fetches and
  // pause.
  const double first_cycle_cpu = cycles[1].cpu_at_start - cycles[0].cpu_at_start;

  const std::vector<long> accepted = connections_accepted(sim.addresses());
  // Failed queries show up as −1, so they never raise the maximum.
  const long most_connections = *std::max_element(accepted.begin(), accepted.end());
  const long more_than_one =
      std::count_if(accepted.begin(), accepted.end(), [](long n) { return n > 1; });

  std::vector<std::string> urls;
  for (const std::string& a : sim.addresses()) urls.push_back("http://" + a + "/api/system/info");
  constexpr int kBarePasses = 3;
  double bare = 0;
  // The bare loop runs three times and the mean is used.
  for (int i = 0; i < kBarePasses; ++i) bare += bare_multi_loop(urls);
  bare /= kBarePasses;

  // Verdicts are only printed; run still returns 0 when a goal is missed.
  auto verdict = [](bool ok) { return ok ? "ok" : "MISSED"; };
  std::printf(
      "  cycles started late (> %g s after the one before): %d of %zu   [widest gap %.3f s]"
      "   %s\n",
      kInterval + kLateBy, late, cycles.size() - 1, widest_gap, verdict(late == 0));
  std::printf(
      "  longest cycle (first fetch sent to last result applied): %.3f s;"
      " failed polls: %zu\n",
      longest, failures);
  std::printf("  process threads (most seen while polling): %ld   goal <= %ld   %s\n", threads,
              kMaxThreads, verdict(threads <= kMaxThreads));
  std::printf("  CPU per cycle: %.3f s (first cycle, opening the connections: %.3f s)\n",
              cpu_per_cycle, first_cycle_cpu);
  std::printf("  bare libcurl multi loop, the same %d URLs once: %.3f s CPU (mean of %d)\n",
              kMiners, bare, kBarePasses);
  std::printf("  ratio: %.2f   goal <= %.1f   %s\n", cpu_per_cycle / bare, kMaxCpuRatio,
              verdict(cpu_per_cycle <= kMaxCpuRatio * bare));
  std::printf(
      "  connections accepted per miner over %zu cycles: at most %ld (%ld miners more"
      " than one)\n",
      cycles.size(), most_connections, more_than_one);
  std::printf(
      "  RSS at full history (%zu points, %zu events per device), the device list read once:"
      " %ld KB = %.1f KB per device   goal <= %.0f   %s\n",
      HISTORY_POINTS, kEventCapacity, rss_read_kb, kb_per_device, kMaxKbPerDevice,
      verdict(kb_per_device <= kMaxKbPerDevice));
  std::printf(
      "  of which filling the rings (history and events) took %.1f KB per device, the list's"
      " kept text and figures %.1f KB\n",
      static_cast<double>(rss_kb - rss_before_fill_kb) / kMiners,
      static_cast<double>(rss_read_kb - rss_kb) / kMiners);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace tallyrig
#endif

int main() {
#ifndef TALLYRIG_SIM_BIN
  std::printf("bench_poller: the simulator (tallyrig-sim) is not built; skipped\n");
  return 0;
#else
  // Any exception from the run is reported on stderr and turns into exit status 1.
  try {
    return tallyrig::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_poller: %s\n", e.what());
    return 1;
  }
#endif
}
