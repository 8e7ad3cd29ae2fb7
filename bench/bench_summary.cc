// Cost of the device summary: one device with a full history (720 points), and a fleet of 200
// such devices as one GET /api/devices computes them under the table's lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analytics/summary.h"
#include "common/json_writer.h"

namespace tallyrig {
namespace {

constexpr double kNow = 1700000000.0;

// A telemetry record shaped like a current firmware's answer (float noise included).
Json record(int i) {
  const double wobble = (i % 17) * 0.37;
  return {{"power", 18.8294678 + wobble / 10},
          {"voltage", 5031.25},
          {"current", 12062.5},
          {"temp", 59.875 + wobble / 4},
          {"vrTemp", 49},
          {"expectedHashrate", 1071},
          {"fanspeed", 47.830001831054688},
          {"fanrpm", 3918},
          {"hashRate", 1062.8699951 + wobble * 3},
          {"sharesAccepted", 16602 + i},
          {"sharesRejected", 11 + i / 100},
          {"bestDiff", 2840512379},
          {"bestSessionDiff", 98311847},
          {"poolDifficulty", 4096},
          {"uptimeSeconds", 274563 + 5 * i},
          {"version", "v2.15.0"},
          {"ASICModel", "BM1370"},
          {"hostname", "bitaxe-gamma"},
          {"stratumURL", "public-pool.io"},
          {"stratumPort", 21496},
          {"stratumUser", "bc1qnp980s5fpp8l94p5cvttmtdqy8rvrq74qly2yrfmzkdsntqzlc5qkc4rkq.bitaxe"},
          {"stratumTLS", 0},
          {"stratumSuggestedDifficulty", 1000},
          {"fallbackStratumURL", "solo.ckpool.org"},
          {"fallbackStratumPort", 3333},
          {"fallbackStratumUser",
           "bc1qnp980s5fpp8l94p5cvttmtdqy8rvrq74qly2yrfmzkdsntqzlc5qkc4rkq.bitaxe"},
          {"fallbackStratumTLS", 0},
          {"fallbackStratumSuggestedDifficulty", 1000},
          {"isUsingFallbackStratum", 0},
          {"poolConnectionInfo", "IPv4"},
          {"autofanspeed", 1},
          {"coreVoltage", 1150},
          {"frequency", 525}};
}

DeviceState full_device(int n) {
  DeviceState s;
  s.ip = "192.0.2." + std::to_string(n % 250 + 1);
  s.label = "rig " + std::to_string(n);
  s.online = true;
  s.session_start = kNow - 3600;
  s.session_shares_start = 16602;
  s.session_hwerrors_start = 11;
  for (int i = 0; i < static_cast<int>(HISTORY_POINTS); ++i) {
    s.history.push_back(HistoryPoint::from_record(kNow - 5.0 * (HISTORY_POINTS - i), record(i)));
  }
  s.latest = record(static_cast<int>(HISTORY_POINTS) - 1);
  for (int i = 0; i < 50; ++i)
    s.events.push_front({kNow - 60.0 * (50 - i), "Tuning applied: frequency=550"});
  return s;
}

void BM_DeviceSummary720Points(benchmark::State& state) {
  const FakeClock clock(kNow);
  const DeviceState s = full_device(0);
  for (auto _ : state) benchmark::DoNotOptimize(device_summary(s, clock));
}
BENCHMARK(BM_DeviceSummary720Points)->Unit(benchmark::kMicrosecond);

// The parts the fleet list takes, as a dashboard reading finds them: the history standing still
// since the last reading (range 0) or one sample newer (range 1).
void BM_DeviceSummaryParts(benchmark::State& state) {
  const FakeClock clock(kNow);
  DeviceState s = full_device(0);
  const bool new_sample = state.range(0) == 1;
  int i = static_cast<int>(HISTORY_POINTS);
  benchmark::DoNotOptimize(device_summary_parts(s, clock));
  for (auto _ : state) {
    if (new_sample) {
      state.PauseTiming();
      s.history.push_back(HistoryPoint::from_record(kNow + 5.0 * i, record(i)));
      ++i;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(device_summary_parts(s, clock));
  }
}
BENCHMARK(BM_DeviceSummaryParts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FleetOf200Summaries(benchmark::State& state) {
  const FakeClock clock(kNow);
  std::vector<DeviceState> fleet;
  fleet.reserve(200);
  for (int n = 0; n < 200; ++n) fleet.push_back(full_device(n));
  for (auto _ : state) {
    Json list = Json::array();
    for (const auto& s : fleet) list.push_back(device_summary(s, clock));
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_FleetOf200Summaries)->Unit(benchmark::kMillisecond);

// The JSON text of the 200 summaries, as GET /api/devices writes it after the lock.
void BM_FleetAnswerText(benchmark::State& state) {
  const FakeClock clock(kNow);
  Json list = Json::array();
  for (int n = 0; n < 200; ++n) list.push_back(device_summary(full_device(n), clock));
  for (auto _ : state) benchmark::DoNotOptimize(write_json(list, 200 * 16 * 1024));
}
BENCHMARK(BM_FleetAnswerText)->Unit(benchmark::kMillisecond);

// The same text by the JSON library's own writer, for comparison.
void BM_FleetAnswerLibraryText(benchmark::State& state) {
  const FakeClock clock(kNow);
  Json list = Json::array();
  for (int n = 0; n < 200; ++n) list.push_back(device_summary(full_device(n), clock));
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}
BENCHMARK(BM_FleetAnswerLibraryText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallyrig

BENCHMARK_MAIN();
