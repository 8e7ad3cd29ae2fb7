/*
 * Checks device_summary and its split form, device_summary_parts written out by append_summary,
 * against a FakeClock fixed at kNow. The tests cover the reduced and full summary layouts,
 * defaults and tolerance for wrongly typed readings, efficiency and share arithmetic, number
 * rounding, chart and event limits, and rolling averages. Most tests build a DeviceState with
 * answered() and add_points(), run it through the fixture's summary(), and compare JSON values,
 * key order included. The parts tests require the split form to write the same text as write_json
 * of the whole summary. That must hold when a chart digest is kept in the state across history
 * changes, and when readers write outside the DeviceTable lock while a poller thread appends
 * points.
 */
#include "analytics/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "common/numfmt.h"

namespace tallyrig {
namespace {

// Every timestamp in these tests is an offset from this fixed instant, which is also the fake
// clock's time, so session ages and chart times come out the same on every run.
constexpr double kNow = 1700000000.0;

// Returns keys in the order items() yields them; the key-order checks below depend on Json keeping
// the order in which the summary inserted its keys.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// A device that has answered: `latest` as given, a session `age_s` old.
DeviceState answered(const Json& latest, double age_s = 600) {
  DeviceState s;
  s.ip = "10.0.0.5";
  s.label = "rig";
  s.online = true;
  s.latest = latest;
  // A negative age_s puts the session start after the clock's time, which the "clock went back"
  // case uses.
  s.session_start = kNow - age_s;
  return s;
}

// Appends n points spaced 5 s apart, oldest first, the newest 5 s before kNow; for n = 3 the times
// are kNow-15, kNow-10 and kNow-5.
void add_points(DeviceState& s, int n, const Json& record) {
  for (int i = 0; i < n; ++i)
    s.history.push_back(HistoryPoint::from_record(kNow - 5.0 * (n - i), record));
}

// Every summary here is taken at the fixed time kNow through clock_, so ages depend only on
// session_start and point times.
class SummaryTest : public ::testing::Test {
 protected:
  Json summary(const DeviceState& s) { return device_summary(s, clock_); }
  FakeClock clock_{kNow};
};

// A device with no latest record, or an empty one, gets the short layout without model, metrics or
// stratum; severity is "crit" only when it is offline, and null when it is online.
TEST_F(SummaryTest, ReducedFormBeforeTheFirstRecord) {
  struct {
    const char* name;
    std::optional<Json> latest;
    bool online;
    Json severity;
  } cases[] = {
      {"never answered", std::nullopt, false, "crit"},
      {"answered an empty object", Json::object(), true, nullptr},
      {"offline with an empty record", Json::object(), false, "crit"},
  };
  for (const auto& c : cases) {
    DeviceState s;
    s.ip = "10.0.0.9";
    s.label = "new";
    s.online = c.online;
    s.latest = c.latest;
    s.last_error = "timed out";
    // push_front puts each newer event first, so after the loop index 0 holds "event 49".
    for (int i = 0; i < 50; ++i) s.events.push_front({kNow + i, "event " + std::to_string(i)});
    const Json got = summary(s);
    EXPECT_EQ(keys_of(got),
              (std::vector<std::string>{"ip", "label", "online", "lastError", "history", "events",
                                        "recommendations", "severity"}))
        << c.name;
    EXPECT_EQ(got["ip"], "10.0.0.9") << c.name;
    EXPECT_EQ(got["online"], c.online) << c.name;
    EXPECT_EQ(got["lastError"], "timed out") << c.name;
    EXPECT_EQ(got["history"], Json::array()) << c.name;
    EXPECT_EQ(got["recommendations"], Json::array()) << c.name;
    EXPECT_EQ(got["severity"], c.severity) << c.name;
    // The short layout returns all 50 events, while the full layout in ChartHistoryAndEvents keeps
    // only 10.
    ASSERT_EQ(got["events"].size(), 50u) << c.name;
    EXPECT_EQ(got["events"][0], Json({{"t", kNow + 49}, {"msg", "event 49"}})) << c.name;
  }
}

// Readings pass through under the summary's own key names; metrics and stratum fields keep the
// record's values and kinds.
TEST_F(SummaryTest, FullFormKeysAndPassThroughFields) {
  const Json latest = {{"ASICModel", "BM1370"},
                       {"version", "v2.15.0"},
                       {"hostname", "bitaxe-gamma"},
                       {"voltage", 5031.25},
                       {"coreVoltage", 1150},
                       {"frequency", 525},
                       {"sharesAccepted", 16602},
                       {"sharesRejected", 11},
                       {"bestDiff", 2840512379},
                       {"bestSessionDiff", "98.3M"},
                       {"poolDifficulty", 4096},
                       {"uptimeSeconds", 274563},
                       {"stratumURL", "public-pool.io"},
                       {"stratumPort", 21496},
                       {"stratumUser", "bc1q.bitaxe"},
                       {"stratumPassword", "secret"},
                       {"stratumTLS", 2},
                       {"stratumSuggestedDifficulty", 1000},
                       {"fallbackStratumURL", "solo.ckpool.org"},
                       {"fallbackStratumPort", 3333},
                       {"fallbackStratumUser", "bc1q.fallback"},
                       {"fallbackStratumTLS", 0},
                       {"fallbackStratumSuggestedDifficulty", 512},
                       {"isUsingFallbackStratum", 0},
                       {"poolConnectionInfo", "IPv4 (TLS)"}};
  // No history points are added, so this checks only the layout and the pass-through values, not
  // any figures derived from history.
  const Json got = summary(answered(latest));
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{
                              "ip", "label", "online", "lastError", "model", "version", "hostname",
                              "metrics", "shares", "rolling", "efficiency", "hwErrors", "stratum",
                              "recommendations", "severity", "history", "events"}));
  EXPECT_EQ(got["model"], "BM1370");
  EXPECT_EQ(got["version"], "v2.15.0");
  EXPECT_EQ(got["hostname"], "bitaxe-gamma");
  const Json& m = got["metrics"];
  EXPECT_EQ(keys_of(m),
            (std::vector<std::string>{
                "hashRate", "temp", "vrTemp", "power", "voltage", "coreVoltage", "frequency",
                "fanSpeed", "fanPercent", "autofanspeed", "sharesAccepted", "sharesRejected",
                "bestDiff", "bestSessionDiff", "poolDifficulty", "uptime", "stratumUrl"}));
  // The voltage is kept as the float 5031.25 and bestDiff as an integer, so neither value is
  // rounded or turned into text; uptimeSeconds is published as uptime.
  EXPECT_EQ(m["voltage"], 5031.25);
  EXPECT_EQ(m["bestDiff"], 2840512379);
  EXPECT_EQ(m["bestSessionDiff"], "98.3M");
  EXPECT_EQ(m["uptime"], 274563);
  EXPECT_EQ(m["stratumUrl"], "public-pool.io");
  EXPECT_EQ(got["stratum"], Json({{"url", "public-pool.io"},
                                  {"port", 21496},
                                  {"user", "bc1q.bitaxe"},
                                  {"tls", 2},
                                  {"suggestedDifficulty", 1000},
                                  {"fallbackUrl", "solo.ckpool.org"},
                                  {"fallbackPort", 3333},
                                  {"fallbackUser", "bc1q.fallback"},
                                  {"fallbackTls", 0},
                                  {"fallbackSuggestedDifficulty", 512},
                                  {"usingFallback", 0},
                                  {"connectionInfo", "IPv4 (TLS)"}}));
  // The stratum object has no password key, and the password value appears nowhere in the dumped
  // text.
  EXPECT_EQ(got.dump().find("secret"), std::string::npos);
  EXPECT_EQ(keys_of(got["shares"]),
            (std::vector<std::string>{"sessionAccepted", "sessionRejected", "lifetimeAccepted",
                                      "lifetimeRejected", "perMin", "sessionSecs"}));
  EXPECT_EQ(keys_of(got["rolling"]), (std::vector<std::string>{"1m", "5m", "15m", "1h"}));
  EXPECT_EQ(keys_of(got["efficiency"]),
            (std::vector<std::string>{"jPerTh", "expectedGhs", "actualPctOfExpected"}));
  EXPECT_EQ(keys_of(got["hwErrors"]), (std::vector<std::string>{"shares", "hwErrors", "ratePct"}));
}

// A record with only a hostname still gives the full layout: model falls back to "unknown", text
// fields to "", both best-difficulty fields to the text "0", and every other metric to the number
// 0.
TEST_F(SummaryTest, DefaultsForMissingKeys) {
  const Json got = summary(answered({{"hostname", "x"}}));
  EXPECT_EQ(got["model"], "unknown");
  EXPECT_EQ(got["version"], "");
  EXPECT_EQ(got["metrics"], Json({{"hashRate", 0},
                                  {"temp", 0},
                                  {"vrTemp", 0},
                                  {"power", 0},
                                  {"voltage", 0},
                                  {"coreVoltage", 0},
                                  {"frequency", 0},
                                  {"fanSpeed", 0},
                                  {"fanPercent", 0},
                                  {"autofanspeed", 0},
                                  {"sharesAccepted", 0},
                                  {"sharesRejected", 0},
                                  {"bestDiff", "0"},
                                  {"bestSessionDiff", "0"},
                                  {"poolDifficulty", 0},
                                  {"uptime", 0},
                                  {"stratumUrl", ""}}));
  EXPECT_EQ(got["stratum"]["url"], "");
  EXPECT_EQ(got["stratum"]["port"], 0);
  EXPECT_EQ(got["stratum"]["connectionInfo"], "");
}

TEST_F(SummaryTest, EfficiencyAndExpectedHashrate) {
  struct {
    const char* name;
    Json latest;
    double j_per_th;
    double expected;
    double pct;
  } cases[] = {
      {"worked example",
       {{"hashRate", 1000}, {"power", 15}, {"frequency", 525}},
       15.0,
       1197.0,
       83.5},
      {"no hashrate", {{"hashRate", 0}, {"power", 15}, {"frequency", 525}}, 0, 1197.0, 0},
      {"no frequency", {{"hashRate", 1000}, {"power", 15}}, 15.0, 0, 0},
      {"miner's own expectation",
       {{"hashRate", 438.9200134},
        {"power", 12.4099998},
        {"frequency", 485},
        {"expectedHashrate", 433.5899963}},
       28.27,
       433.6,
       101.2},
      {"integer expectation",
       {{"hashRate", 1062.87}, {"power", 18.8}, {"frequency", 525}, {"expectedHashrate", 1071}},
       17.69,
       1071,
       99.2},
      {"paused miner expects nothing",
       {{"hashRate", 0.5}, {"power", 3}, {"frequency", 525}, {"expectedHashrate", 0}},
       6000.0,
       0,
       0},
      {"null expectation falls back",
       {{"hashRate", 1000}, {"power", 15}, {"frequency", 525}, {"expectedHashrate", nullptr}},
       15.0,
       1197.0,
       83.5},
      {"text expectation falls back",
       {{"hashRate", 1000}, {"power", 15}, {"frequency", 525}, {"expectedHashrate", "1071"}},
       15.0,
       1197.0,
       83.5},
  };
  // Each efficiency figure is compared exactly, so the rounding must match the listed digits:
  // jPerTh to two places, the other two figures to one place.
  for (const auto& c : cases) {
    const Json eff = summary(answered(c.latest))["efficiency"];
    EXPECT_EQ(eff["jPerTh"], c.j_per_th) << c.name;
    EXPECT_EQ(eff["expectedGhs"], c.expected) << c.name;
    EXPECT_EQ(eff["actualPctOfExpected"], c.pct) << c.name;
  }
}

// Without its own expectation the 485 MHz miner is measured against 485 × 2.28 = 1105.8 GH/s, and
// 438.92 / 1105.8 ≈ 39.7% gives the single rule below; with expectedHashrate it runs at 101.2% and
// no rule fires.
TEST_F(SummaryTest, ExpectedHashrateDrivesTheBelowExpectedRule) {
  // A healthy single-chip BM1366 miner runs near its own expectation, far below 2.28 GH/s per MHz.
  Json latest = {{"hashRate", 438.92}, {"power", 12.41}, {"frequency", 485}, {"coreVoltage", 1200},
                 {"temp", 58},         {"vrTemp", 0},    {"autofanspeed", 1}};
  DeviceState without = answered(latest, 600);
  add_points(without, 40, latest);
  const Json recs = summary(without)["recommendations"];
  ASSERT_EQ(recs.size(), 1u);
  // The percentage in the title is rounded to a whole number, 39.7 becoming 40.
  EXPECT_EQ(recs[0]["title"], "Hashrate at 40% of expected");

  // The same record with an expectation added: only this key differs between the two halves of the
  // test.
  latest["expectedHashrate"] = 433.5899963;
  DeviceState with = answered(latest, 600);
  add_points(with, 40, latest);
  const Json got = summary(with);
  EXPECT_EQ(got["recommendations"], Json::array());
  EXPECT_EQ(got["severity"], nullptr);
}

// Session figures subtract the stored baselines from the newest history point's counters, and the
// lifetime figures come from latest. Worked example: 1990 - 1000 = 990 accepted and 20 - 10 = 10
// rejected; 990 over 600 s / 60 gives 99.0 per minute; 10 / (990 + 10) = 1.0%. The session counts
// are floored at 0, but perMin and hwErrors keep the raw differences, as the restart case shows
// with -900 / 10 = -90. Text counters count as 0, and no accepted baseline zeroes every session
// figure. sessionSecs truncates the age and is at least 1, and perMin is 0 for an age under 60 s.
TEST_F(SummaryTest, SessionShareFigures) {
  struct {
    const char* name;
    Json baseline_accepted;
    Json baseline_rejected;
    Json newest;
    double age_s;
    Json session_accepted, session_rejected, per_min, session_secs, shares, hw_errors, rate_pct;
  } cases[] = {
      {"worked example",
       1000,
       10,
       {{"sharesAccepted", 1990}, {"sharesRejected", 20}},
       600,
       990,
       10,
       99.0,
       600,
       990,
       10,
       1.0},
      {"miner restarted",
       1000,
       10,
       {{"sharesAccepted", 100}, {"sharesRejected", 2}},
       600,
       0,
       0,
       -90.0,
       600,
       -900,
       -8,
       0},
      {"59.9 s in",
       1000,
       10,
       {{"sharesAccepted", 1990}, {"sharesRejected", 20}},
       59.9,
       990,
       10,
       0,
       59,
       990,
       10,
       1.0},
      {"clock went back",
       1000,
       10,
       {{"sharesAccepted", 1990}, {"sharesRejected", 20}},
       -30,
       990,
       10,
       0,
       1,
       990,
       10,
       1.0},
      {"no rejected baseline",
       1000,
       nullptr,
       {{"sharesAccepted", 1099}, {"sharesRejected", 1}},
       600.9,
       99,
       1,
       9.89,
       600,
       99,
       1,
       1.0},
      {"no baseline",
       nullptr,
       nullptr,
       {{"sharesAccepted", 1990}, {"sharesRejected", 20}},
       600,
       0,
       0,
       0,
       600,
       0,
       0,
       0},
      {"float counters",
       1000.5,
       10,
       {{"sharesAccepted", 1000.75}, {"sharesRejected", 10}},
       600,
       0.25,
       0,
       0.03,
       600,
       0.25,
       0,
       0},
      {"text counter",
       1000,
       10,
       {{"sharesAccepted", "lots"}, {"sharesRejected", 13}},
       600,
       0,
       3,
       -100.0,
       600,
       -1000,
       3,
       0},
  };
  for (const auto& c : cases) {
    // latest's 5 and 6 show up only as the lifetime counts; the three zero points are older than
    // the newest point, so they never feed the session figures.
    DeviceState s = answered({{"sharesAccepted", 5}, {"sharesRejected", 6}}, c.age_s);
    s.session_shares_start = c.baseline_accepted;
    s.session_hwerrors_start = c.baseline_rejected;
    add_points(s, 3, {{"sharesAccepted", 0}, {"sharesRejected", 0}});
    add_points(s, 1, c.newest);
    const Json got = summary(s);
    EXPECT_EQ(got["shares"], Json({{"sessionAccepted", c.session_accepted},
                                   {"sessionRejected", c.session_rejected},
                                   {"lifetimeAccepted", 5},
                                   {"lifetimeRejected", 6},
                                   {"perMin", c.per_min},
                                   {"sessionSecs", c.session_secs}}))
        << c.name << "\n"
        << got["shares"].dump();
    EXPECT_EQ(got["hwErrors"],
              Json({{"shares", c.shares}, {"hwErrors", c.hw_errors}, {"ratePct", c.rate_pct}}))
        << c.name << "\n"
        << got["hwErrors"].dump();
  }
}

// With an age of 0 and no history, sessionSecs still reads 1; the only rule is the warming-up
// notice, and it raises no severity.
TEST_F(SummaryTest, EmptyHistoryAfterAReset) {
  DeviceState s = answered({{"hashRate", 1000}, {"sharesAccepted", 50}}, 0);
  s.session_shares_start = 50;
  s.session_hwerrors_start = 0;
  const Json got = summary(s);
  EXPECT_EQ(got["history"], Json::array());
  EXPECT_EQ(got["rolling"], Json({{"1m", 0.0}, {"5m", 0.0}, {"15m", 0.0}, {"1h", 0.0}}));
  EXPECT_EQ(got["shares"]["sessionAccepted"], 0);
  EXPECT_EQ(got["shares"]["sessionSecs"], 1);
  ASSERT_EQ(got["recommendations"].size(), 1u);
  EXPECT_EQ(got["recommendations"][0]["id"], "warming_up");
  EXPECT_EQ(got["recommendations"][0]["body"],
            "Wait 180s \u2014 recommendations stabilize after ~3 min of polling.");
  EXPECT_EQ(got["severity"], nullptr);
  // The metrics still come from latest, even though the history is empty.
  EXPECT_EQ(got["metrics"]["hashRate"], 1000);
}

// Rounding is half to even: 45.5 gives 46, 44.5 gives 44 and 1050.25 gives 1050.2. fanrpm is
// truncated and parsed from text, while fanspeed text becomes 0. frequency and coreVoltage pass
// through unchanged even when they are text or null.
TEST_F(SummaryTest, MetricNumberForms) {
  struct {
    const char* name;
    Json latest;
    const char* key;
    Json want;
  } cases[] = {
      {"fanspeed 45.5", {{"fanspeed", 45.5}}, "fanPercent", 46},
      {"fanspeed 44.5", {{"fanspeed", 44.5}}, "fanPercent", 44},
      {"fanspeed float noise", {{"fanspeed", 47.830001831054688}}, "fanPercent", 48},
      {"fanspeed null", {{"fanspeed", nullptr}}, "fanPercent", 0},
      {"fanspeed text", {{"fanspeed", "50"}}, "fanPercent", 0},
      {"fanrpm 3000.9", {{"fanrpm", 3000.9}}, "fanSpeed", 3000},
      {"fanrpm text", {{"fanrpm", "3918"}}, "fanSpeed", 3918},
      {"fanrpm junk", {{"fanrpm", "fast"}}, "fanSpeed", 0},
      {"autofanspeed true", {{"autofanspeed", true}}, "autofanspeed", 1},
      {"hashRate", {{"hashRate", 1062.8699951}}, "hashRate", 1062.9},
      {"hashRate tie", {{"hashRate", 1050.25}}, "hashRate", 1050.2},
      {"hashRate integer", {{"hashRate", 1000}}, "hashRate", 1000},
      {"hashRate null", {{"hashRate", nullptr}}, "hashRate", 0},
      {"temp", {{"temp", 59.875}}, "temp", 59.9},
      {"vrTemp text", {{"vrTemp", "hot"}}, "vrTemp", 0},
      {"power", {{"power", 18.8294678}}, "power", 18.83},
      {"frequency text unchanged", {{"frequency", "525"}}, "frequency", "525"},
      {"coreVoltage null unchanged", {{"coreVoltage", nullptr}}, "coreVoltage", nullptr},
  };
  for (const auto& c : cases) {
    const Json got = summary(answered(c.latest))["metrics"][c.key];
    EXPECT_EQ(got, c.want) << c.name;
    // The kind is checked as well as the value, so a whole hashrate must stay an integer and a
    // rounded one must be a float.
    EXPECT_EQ(got.type(), c.want.type()) << c.name;
  }

  // The fallback flag becomes 0 or 1: true, 1, the text "1" and 1.9 (truncated) give 1; null and
  // other text give 0.
  struct {
    const char* name;
    Json value;
    Json want;
  } fallback[] = {
      {"true", true, 1},  {"null", nullptr, 0}, {"1", 1, 1},
      {"text 1", "1", 1}, {"junk", "yes", 0},   {"1.9", 1.9, 1},
  };
  for (const auto& c : fallback) {
    const Json got =
        summary(answered({{"isUsingFallbackStratum", c.value}}))["stratum"]["usingFallback"];
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Text, null, array and object readings in every field must not throw; each one falls back to a
// default instead.
TEST_F(SummaryTest, WrongKindsNeverFailTheSummary) {
  const Json odd = {{"hashRate", "1000"},      {"temp", nullptr},
                    {"vrTemp", Json::array()}, {"power", "15"},
                    {"frequency", nullptr},    {"coreVoltage", "x"},
                    {"fanspeed", "high"},      {"fanrpm", nullptr},
                    {"sharesAccepted", "a"},   {"sharesRejected", Json::object()},
                    {"stratumTLS", "on"}};
  // The baselines are wrongly typed too, and 200 points at 5 s spacing exceed the 180-point chart.
  DeviceState s = answered(odd, 2000);
  s.session_shares_start = "a";
  s.session_hwerrors_start = Json::object();
  add_points(s, 200, odd);
  Json got;
  ASSERT_NO_THROW(got = summary(s));
  EXPECT_EQ(got["metrics"]["hashRate"], 0);
  EXPECT_EQ(got["metrics"]["frequency"], nullptr);
  EXPECT_EQ(got["rolling"]["1h"], 0.0);
  EXPECT_EQ(got["efficiency"]["expectedGhs"], 0);
  EXPECT_EQ(got["shares"]["sessionAccepted"], 0);
  // The chart keeps the newest 180 of 200 points, so it starts at point 20, at time kNow - 5 ×
  // (200 - 20) = kNow - 900.
  EXPECT_EQ(got["history"].size(), 180u);
  EXPECT_EQ(got["history"][0],
            Json({{"t", kNow - 900}, {"h", 0}, {"asic", 0}, {"vr", 0}, {"p", 0}}));
  // The rules read frequency 525 and voltage 1150 by default: a stable, cool device.
  ASSERT_EQ(got["recommendations"].size(), 1u);
  EXPECT_EQ(got["recommendations"][0]["id"], "push_freq");
  // 550 is 25 above the default 525 MHz that the rules read here.
  EXPECT_EQ(got["recommendations"][0]["action"]["params"]["frequency"], 550);
}

// 500 points one second apart: the chart keeps the last 180, indices 320 to 499, and rounds each
// field.
TEST_F(SummaryTest, ChartHistoryAndEvents) {
  DeviceState s = answered({{"hashRate", 1000}});
  for (int i = 0; i < 500; ++i) {
    s.history.push_back(HistoryPoint::from_record(
        1000.0 + i + 0.25,
        {{"hashRate", 1000.25 + i}, {"temp", 55.55}, {"vrTemp", 48}, {"power", 15.125}}));
  }
  for (int i = 0; i < 50; ++i) s.events.push_front({2000.0 + i, "event " + std::to_string(i)});
  const Json got = summary(s);
  const Json& h = got["history"];
  ASSERT_EQ(h.size(), 180u);
  // Point 320: t = 1000 + 320 + 0.25 = 1320.25, and the hashrate 1320.25 rounds half to even to
  // 1320.2. The temperature 55.55 gives 55.5 and the power 15.125 gives 15.12; vr stays the
  // integer 48.
  EXPECT_EQ(h[0], Json({{"t", 1320.25}, {"h", 1320.2}, {"asic", 55.5}, {"vr", 48}, {"p", 15.12}}));
  EXPECT_EQ(h[179]["t"], 1499.25);
  EXPECT_EQ(h[179]["h"], 1499.2);
  EXPECT_TRUE(h[0]["vr"].is_number_integer());
  // Only the 10 newest events are kept, newest first, so the list runs from "event 49" down to
  // "event 40".
  ASSERT_EQ(got["events"].size(), 10u);
  EXPECT_EQ(got["events"][0], Json({{"t", 2049.0}, {"msg", "event 49"}}));
  EXPECT_EQ(got["events"][9]["msg"], "event 40");
}

// The split writer must match write_json byte for byte across the short layout, an empty history,
// mixed kinds, uint64 maximum and NaN readings.
TEST_F(SummaryTest, PartsWriteTheSameTextAsTheWholeSummary) {
  // Readings passed through unchanged include floats whose shortest digits the JSON library's
  // own writer misses (it prints 1798380162.2227001 and 51435.102143509706).
  const Json floats = {{"hashRate", 1050.25},
                       {"temp", 58.125},
                       {"vrTemp", 49.75},
                       {"power", 18.455},
                       {"fanspeed", 47.5},
                       {"voltage", 1798380162.2227},
                       {"poolDifficulty", 51435.10214350971}};
  const Json integers = {
      {"hashRate", 1050}, {"temp", 58}, {"vrTemp", 49}, {"power", 18}, {"sharesAccepted", 12}};
  const Json odd = {{"hashRate", "fast"},
                    {"temp", nullptr},
                    {"vrTemp", std::numeric_limits<std::uint64_t>::max()},
                    {"power", std::nan("")}};
  struct {
    const char* name;
    std::optional<Json> latest;
    std::vector<Json> records;  // history, oldest first
  } cases[] = {
      {"reduced form", std::nullopt, {floats}},
      {"no history", floats, {}},
      {"a few points", floats, {floats, integers, floats}},
      {"mixed kinds", integers, {odd, floats, integers, odd}},
  };
  for (const auto& c : cases) {
    DeviceState s = answered(c.latest.value_or(Json::object()));
    // Overwrites latest with the case's optional, so the "reduced form" case really has no record.
    s.latest = c.latest;
    for (std::size_t i = 0; i < c.records.size(); ++i)
      s.history.push_back(HistoryPoint::from_record(kNow - 5.0 * i, c.records[i]));
    // The events carry a quote and a byte sequence that is not valid UTF-8, so both writers must
    // escape them the same way.
    s.events.push_front({kNow, "Tuning applied: \"quoted\""});
    s.events.push_front({kNow + 0.125, "Label set to M\u00fchle \xff\x01"});
    std::string text;
    append_summary(text, device_summary_parts(s, clock_));
    EXPECT_EQ(text, write_json(summary(s))) << c.name;
  }
  // A full history: 180 chart points, and the averages over windows longer than the chart.
  DeviceState s = answered(floats);
  for (int i = 0; i < 800; ++i) {
    Json r = (i % 3 == 0) ? integers : floats;
    r["hashRate"] = 1000 + i * 0.37;
    s.history.push_back(HistoryPoint::from_record(kNow - 5.0 * (800 - i), r));
  }
  const SummaryParts parts = device_summary_parts(s, clock_);
  // history_text's first character is dropped and the rest wrapped in brackets, which must parse
  // as an array of the 180 chart points.
  EXPECT_EQ(Json::parse("[" + parts.history_text->substr(1) + "]").size(), 180u);
  // The 800-point history is longer than the chart, so the windows that need more than 180 samples
  // must average over the full history, not the chart.
  for (const RollingWindow& w : ROLLING_WINDOWS) {
    EXPECT_EQ(parts.head["rolling"][std::string(w.name)],
              round_to(rolling_avg(s.history, w.size), 1))
        << w.name;
  }
  std::string text;
  append_summary(text, parts);
  EXPECT_EQ(text, write_json(summary(s)));
}

// The fleet list writes each chart point once and keeps the text with the state: whatever
// happened to the history between two readings, the text is what a fresh state would give.
TEST_F(SummaryTest, KeptChartTextFollowsTheHistory) {
  // Each point differs in hashrate, temperature and power, so text reused from the wrong point
  // would show up in the comparison.
  const auto point = [](int i) {
    Json r = {{"hashRate", 1000 + i * 0.37},
              {"temp", 50 + i % 7},
              {"vrTemp", 40.25},
              {"power", 15 + i * 0.013}};
    return HistoryPoint::from_record(kNow - 5.0 * (2000 - i), r);
  };
  // Clearing the digest in a copy forces the text to be built from scratch, which is the reference
  // for the kept text.
  const auto fresh_text = [&](const DeviceState& s) {
    DeviceState copy = s;
    copy.digest = HistoryDigest{};
    std::string text;
    append_summary(text, device_summary_parts(copy, clock_));
    return text;
  };
  struct Step {
    const char* name;
    int pushes;
    bool reset_before;
  } steps[] = {
      {"a few points", 3, false},
      {"one more", 1, false},
      {"the chart fills", 200, false},
      {"one at a time", 1, false},
      {"one at a time", 1, false},
      {"a whole chart later", 181, false},
      {"just under a chart", 179, false},
      {"history emptied", 0, true},
      {"and refilled", 5, false},
      {"emptied, refilled past the chart", 400, true},
      {"emptied, refilled past the whole history", 800, true},
  };
  DeviceState s = answered({{"hashRate", 1000}});
  int next = 0;
  SummaryParts earlier;  // an answer still being written when the history moves on
  std::string earlier_text;
  // A default SummaryParts is written once here; later writes of the same object must give this
  // same text again.
  append_summary(earlier_text, earlier);
  for (const Step& step : steps) {
    if (step.reset_before) {
      s.history.clear();
      // Points after a reset may repeat what was there before: serials tell them apart.
      next = 0;
    }
    // next keeps counting across steps without a reset, so each new point differs from every
    // earlier one.
    for (int i = 0; i < step.pushes; ++i) s.history.push_back(point(next++));
    std::string text;
    append_summary(text, device_summary_parts(s, clock_));
    // The kept digest must give exactly what a state without one gives, after growth, full
    // turnover (181), partial turnover (179) and emptying.
    EXPECT_EQ(text, fresh_text(s)) << step.name;
    EXPECT_EQ(text, write_json(summary(s))) << step.name;
    // The digest holds text for exactly the points on the chart: all of them up to 180, then the
    // newest 180.
    EXPECT_EQ(s.digest.text_points, std::min<std::size_t>(180, s.history.size())) << step.name;
    std::string still;
    append_summary(still, earlier);
    // Parts taken before this step's pushes must still write their old text: updating the state's
    // digest must not change an answer already handed out.
    EXPECT_EQ(still, earlier_text) << step.name;
    earlier = device_summary_parts(s, clock_);
    earlier_text = text;
  }
}

// Readers write the kept chart text after releasing the lock while the poller adds points: each
// answer holds the chart as it stood when its reader had the lock.
TEST(SummaryConcurrencyTest, AnswersKeepTheirChartWhileThePollerMovesOn) {
  // Summaries and point times share this fixed clock, so the only variation comes from thread
  // timing.
  FakeClock clock(kNow);
  DeviceTable table(clock);
  // Stores the one device before any thread starts; every later lock holder finds exactly one
  // entry.
  table.with_lock([&](StateMap& state) {
    DeviceState s = answered({{"hashRate", 1000}});
    state.store(s.ip, std::move(s));
    return 0;
  });
  constexpr int kPoints = 400;
  // Each append takes the lock separately, so readers can get in between any two points.
  std::thread poller([&] {
    for (int i = 0; i < kPoints; ++i) {
      table.with_lock([&](StateMap& state) {
        for (DeviceState& s : state) {
          s.history.push_back(HistoryPoint::from_record(i, {{"hashRate", 1000 + i}}));
        }
        return 0;
      });
    }
  });
  std::vector<std::thread> readers;
  // Each reader counts into its own slot, so no two threads write the same int.
  std::vector<int> bad(2, 0);
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int k = 0; k < 200; ++k) {
        std::size_t points = 0;
        // The point count and the parts are taken under the same lock, so both describe the same
        // history.
        const SummaryParts parts = table.with_lock([&](StateMap& state) {
          const DeviceState& s = *state.begin();
          points = std::min<std::size_t>(180, s.history.size());
          return device_summary_parts(s, clock);
        });
        std::string text;
        append_summary(text, parts);
        // With exceptions turned off, text that is not valid JSON parses to a discarded value
        // instead of throwing, and is counted as bad.
        const Json answer = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        // A wrong chart length means the text written after the lock was released picked up points
        // added later, or lost some.
        if (answer.is_discarded() || answer["history"].size() != points) ++bad[r];
      }
    });
  }
  poller.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad, std::vector<int>(2, 0));
}

TEST_F(SummaryTest, RollingWindowsCountSamples) {
  DeviceState s = answered({{"hashRate", 1}});
  // 30 points with hashrates 0 to 29.
  for (int i = 0; i < 30; ++i) s.history.push_back(HistoryPoint::from_record(i, {{"hashRate", i}}));
  // The 1m window averages the last 12 samples, 18 to 29, giving 23.5; the other windows are
  // longer than 30 samples, so they average all 30 and give 14.5.
  EXPECT_EQ(summary(s)["rolling"], Json({{"1m", 23.5}, {"5m", 14.5}, {"15m", 14.5}, {"1h", 14.5}}));
  EXPECT_EQ(rolling_avg(s.history, 12), 23.5);
  // A window of 3 on the hashrate field averages 27, 28 and 29 to give 28.
  EXPECT_EQ(rolling_avg(s.history, 3, HistoryPoint::kHashRate), 28.0);
  // An empty ring averages to 0.0 instead of dividing by zero.
  EXPECT_EQ(rolling_avg(Ring<HistoryPoint>(720), 12), 0.0);
}

TEST_F(SummaryTest, RollingAverageMatchesASimpleModel) {
  // The seed changes on every run and is printed on failure, so a failing round can be rerun.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(0, 2000);
  std::uniform_int_distribution<int> count(0, 1600);
  for (int round = 0; round < 20; ++round) {
    // Up to 1600 pushes exceed HISTORY_POINTS, so the ring drops its oldest points; the model
    // drops the same ones on the next lines.
    Ring<HistoryPoint> ring(HISTORY_POINTS);
    std::vector<double> model;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      const double v = value(rng);
      ring.push_back(HistoryPoint::from_record(i, {{"hashRate", v}}));
      model.push_back(v);
    }
    if (model.size() > HISTORY_POINTS) model.erase(model.begin(), model.end() - HISTORY_POINTS);
    for (const auto& w : ROLLING_WINDOWS) {
      const std::size_t take = std::min(w.size, model.size());
      double sum = 0;
      for (std::size_t i = model.size() - take; i < model.size(); ++i) sum += model[i];
      // The comparison is exact, so rolling_avg must sum the window's values oldest to newest and
      // divide once by the count; an empty window gives 0.
      const double want = take == 0 ? 0 : sum / static_cast<double>(take);
      EXPECT_EQ(rolling_avg(ring, w.size), want)
          << "seed " << seed << " points " << n << " window " << w.name;
    }
  }
}

}  // namespace
}  // namespace tallyrig
