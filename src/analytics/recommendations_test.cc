/*
 * Drives compute_recommendations through run(), which builds a device on a FakeClock, lays test
 * readings over healthy ones, sets the session age and sample count, and passes 5m and 15m
 * averages with the summary figures. Tests check each record word for word, each threshold on both
 * sides, clamped settings and their JSON kind, readings of the wrong kind, ordering and the cut to
 * three, the empty cases, and the helpers _max_severity, severity_rank and _clamp.
 */
#include "analytics/recommendations.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallyrig {
namespace {

// A healthy miner's readings; each case changes what it tests.
Json healthy() {
  // Temperatures below 60 and a frequency with headroom, so a stable device fires push_freq;
  // auto-fan on means a hot ASIC gets the record without an action.
  return {{"frequency", 525},
          {"coreVoltage", 1150},
          {"temp", 55.5},
          {"vrTemp", 50},
          {"autofanspeed", 1}};
}

// The rules' inputs. By default the device is past warming up but not yet stable for long, so
// that only the rule under test fires.
struct Inputs {
  Json readings = Json::object();         // set over healthy()
  std::vector<std::string> missing = {};  // keys taken out of healthy()
  // 400 s and 100 samples: past the 180 s and 30-sample warm-up and the 300 s wait for
  // below_expected, short of the 900 s and 150 samples the stable rules need.
  double age_s = 400;
  std::size_t samples = 100;
  // Zero averages keep hash_dropping off, since it needs both positive.
  double h5 = 0;
  double h15 = 0;
  double hw_rate_pct = 0;
  // Zero shares keep both HW rules off; they need 20.
  double shares_delta = 0;
  // Zero means no figure, so great_eff stays off unless a case sets it.
  double j_per_th = 0;
  double ghs = 0;
  // Zero expectation keeps below_expected off.
  double expected_ghs = 0;
};

// Past 15 minutes and 150 samples.
constexpr double kStableAge = 900;
// Equal to the thresholds, which count as reached; cases subtract one to land just short.
constexpr std::size_t kStableSamples = 150;

std::vector<Recommendation> run(const Inputs& in) {
  FakeClock clock;
  DeviceState s = init_device_state("10.0.0.5", "rig", clock);
  Json latest = healthy();
  // Test readings replace the healthy ones key by key.
  for (const auto& [key, value] : in.readings.items()) latest[key] = value;
  // Erased after the overlay, so a key both set and listed as missing ends up missing.
  for (const auto& key : in.missing) latest.erase(key);
  s.latest = latest;
  // Placed in.age_s before now, so the rules see exactly that age; a negative age puts the start
  // in the future.
  s.session_start = clock.now() - in.age_s;
  // The rules only count history, so default points suffice.
  for (std::size_t i = 0; i < in.samples; ++i) s.history.push_back(HistoryPoint());
  // 1m and 1h are passed but read by no rule.
  const WindowAverage avgs[] = {{"1m", 0}, {"5m", in.h5}, {"15m", in.h15}, {"1h", 0}};
  return compute_recommendations(s, s.history, avgs, in.hw_rate_pct, in.shares_delta, in.j_per_th,
                                 in.ghs, in.expected_ghs, clock);
}

std::vector<std::string> ids(const std::vector<Recommendation>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.id);
  return out;
}

// A marker for no action lets a missing action compare as text.
std::string label_of(const Recommendation& r) { return r.action ? r.action->label : "(no action)"; }

// Each case misses one warm-up condition: age short (100, 0.1, 179.5, -20) or samples short (20 at
// 200 s). The wait is the whole seconds left, 0 once age passes 180 or the remainder is under a
// second, and 200 for an age of -20.
TEST(RecommendationsTest, WarmingUpStandsAlone) {
  struct {
    double age_s;
    std::size_t samples;
    const char* body;
  } cases[] = {
      {100, 50, "Wait 80s \u2014 recommendations stabilize after ~3 min of polling."},
      {200, 20, "Wait 0s \u2014 recommendations stabilize after ~3 min of polling."},
      {179.5, 50, "Wait 0s \u2014 recommendations stabilize after ~3 min of polling."},
      {0.1, 0, "Wait 179s \u2014 recommendations stabilize after ~3 min of polling."},
      {-20, 50, "Wait 200s \u2014 recommendations stabilize after ~3 min of polling."},
  };
  for (const auto& c : cases) {
    // VR at 80 would be critical once warmed up.
    const auto recs = run({.readings = {{"vrTemp", 80}}, .age_s = c.age_s, .samples = c.samples});
    ASSERT_EQ(recs.size(), 1u) << c.age_s << " " << c.samples;
    // No action key appears, and the VR reading of 80 produces nothing else.
    EXPECT_EQ(recs[0].to_json(), Json({{"id", "warming_up"},
                                       {"severity", "info"},
                                       {"title", "Gathering baseline data"},
                                       {"body", c.body}}))
        << c.age_s << " " << c.samples;
    // warming_up is ignored, leaving no severity.
    EXPECT_EQ(_max_severity(recs), std::nullopt);
  }
}

TEST(RecommendationsTest, EachRuleWordForWord) {
  // Shared by the VR case; the others spell their action out.
  const Json set_1135 = {
      {"type", "tune"}, {"params", {{"coreVoltage", 1135}}}, {"label", "set 1135mV"}};
  struct {
    const char* name;
    Inputs in;
    Json want;
  } cases[] = {
      {"vr critical",
       {.readings = {{"vrTemp", 66.5}}},
       {{"id", "vr_critical"},
        {"severity", "crit"},
        {"title", "VR temp 66\u00b0C \u2014 danger zone"},
        {"body",
         "VR is the part that kills boards. Drop core voltage to 1135 mV and check airflow."},
        {"action", set_1135}}},
      {"hw high",
       {.hw_rate_pct = 1.2345, .shares_delta = 200},
       {{"id", "hw_high"},
        {"severity", "crit"},
        {"title", "HW error rate 1.23% \u2014 chip unstable"},
        {"body",
         "Errors above 1% mean the chip is fighting the settings. Drop core voltage to 1140 mV."},
        {"action",
         {{"type", "tune"}, {"params", {{"coreVoltage", 1140}}}, {"label", "set 1140mV"}}}}},
      {"hw climbing",
       {.hw_rate_pct = 0.625, .shares_delta = 200},
       {{"id", "hw_climbing"},
        {"severity", "warn"},
        {"title", "HW errors at 0.62% \u2014 getting unstable"},
        {"body",
         "You can either give it more voltage (1160 mV) for stability, or drop frequency to back "
         "off."},
        {"action",
         {{"type", "tune"}, {"params", {{"coreVoltage", 1160}}}, {"label", "add 10mV"}}}}},
      {"asic hot, auto fan",
       {.readings = {{"temp", 66.5}}},
       {{"id", "asic_hot"},
        {"severity", "warn"},
        {"title", "ASIC at 66\u00b0C \u2014 hot"},
        {"body",
         "Auto-fan is on but the chip is still climbing. Consider dropping voltage 5\u201310 mV or "
         "improving case airflow."}}},
      {"asic hot, manual fan",
       {.readings = {{"temp", 67.5}, {"autofanspeed", 0}}},
       {{"id", "asic_hot_manual"},
        {"severity", "warn"},
        {"title", "ASIC at 68\u00b0C \u2014 hot"},
        {"body", "Switch fan to auto, or bump fan speed up."},
        {"action",
         {{"type", "tune"}, {"params", {{"autofanspeed", 1}}}, {"label", "enable auto-fan"}}}}},
      {"hash dropping",
       {.h5 = 900.5, .h15 = 1100.4},
       {{"id", "hash_dropping"},
        {"severity", "warn"},
        {"title", "5m avg (900) trailing 15m avg (1100)"},
        {"body",
         "Hashrate destabilized recently. Reset the benchmark to re-baseline cleanly, or back off "
         "frequency 25 MHz."},
        {"action", {{"type", "reset_session"}, {"label", "reset benchmark"}}}}},
      {"below expected",
       {.ghs = 468, .expected_ghs = 1197},
       {{"id", "below_expected"},
        {"severity", "info"},
        {"title", "Hashrate at 39% of expected"},
        {"body",
         "Could be silicon lottery, or chip is throttling on errors. Check HW error rate; if 0, "
         "this is just chip variance."}}},
  };
  for (const auto& c : cases) {
    const auto recs = run(c.in);
    // Exactly one record per case shows that the defaults keep every other rule quiet.
    ASSERT_EQ(recs.size(), 1u) << c.name;
    // The dump prints the whole record when it differs.
    EXPECT_EQ(recs[0].to_json(), c.want) << c.name << "\n" << recs[0].to_json().dump(2);
  }

  // Stable with 15.625 J/TH fires two good records: 525 + 25 = 550 MHz, and 15.625 prints as
  // 15.62.
  const auto recs = run({.age_s = kStableAge, .samples = kStableSamples, .j_per_th = 15.625});
  // Same rank, so evaluation order holds: push_freq before great_eff.
  ASSERT_EQ(ids(recs), (std::vector<std::string>{"push_freq", "great_eff"}));
  EXPECT_EQ(
      recs[0].to_json(),
      Json({{"id", "push_freq"},
            {"severity", "good"},
            {"title", "Stable for 15m+ with headroom"},
            {"body", "Errors <0.1%, temps healthy. Try 550 MHz to push for more hashrate."},
            {"action",
             {{"type", "tune"}, {"params", {{"frequency", 550}}}, {"label", "try 550MHz"}}}}));
  EXPECT_EQ(recs[1].to_json(),
            Json({{"id", "great_eff"},
                  {"severity", "good"},
                  {"title", "Excellent efficiency \u2014 15.62 J/TH"},
                  {"body",
                   "This is a solid operating point. Pushing harder may improve hashrate but cost "
                   "efficiency."}}));
  EXPECT_EQ(_max_severity(recs), "good");
}

// Pairs of cases put each comparison at and just past its threshold: 65 for VR and ASIC, 60 for
// the stable rules, 1.0 and 0.5 % errors, 20 shares, the 0.92 and 0.85 ratios, 300 s, 16 J/TH, 150
// samples and 900 s. Exact ratios do not fire, while 16 J/TH and 65 °C do.
TEST(RecommendationsTest, ThresholdsOnBothSides) {
  constexpr double kAge = kStableAge;
  constexpr std::size_t kN = kStableSamples;
  struct {
    const char* name;
    Inputs in;
    std::vector<std::string> want;
  } cases[] = {
      {"vr 65", {.readings = {{"vrTemp", 65}}}, {"vr_critical"}},
      {"vr 64.9 asic 65", {.readings = {{"vrTemp", 64.9}, {"temp", 65}}}, {"asic_hot"}},
      {"vr 65 asic 70", {.readings = {{"vrTemp", 65}, {"temp", 70}}}, {"vr_critical"}},
      {"asic 64.9", {.readings = {{"temp", 64.9}}}, {}},
      {"19 shares at 5%", {.hw_rate_pct = 5, .shares_delta = 19}, {}},
      {"20 shares at 1.0%", {.hw_rate_pct = 1.0, .shares_delta = 20}, {"hw_high"}},
      {"20 shares at 0.5%", {.hw_rate_pct = 0.5, .shares_delta = 20}, {"hw_climbing"}},
      {"20 shares at 0.49%", {.hw_rate_pct = 0.49, .shares_delta = 20}, {}},
      {"h5/h15 exactly 0.92", {.h5 = 92, .h15 = 100}, {}},
      {"h5/h15 below 0.92", {.h5 = 91.9, .h15 = 100}, {"hash_dropping"}},
      {"h15 0", {.h5 = 50, .h15 = 0}, {}},
      {"h5 0", {.h5 = 0, .h15 = 100}, {}},
      {"ghs/expected exactly 0.85", {.ghs = 85, .expected_ghs = 100}, {}},
      {"ghs/expected below 0.85", {.ghs = 84.9, .expected_ghs = 100}, {"below_expected"}},
      {"below expected before 300 s", {.age_s = 299, .ghs = 50, .expected_ghs = 100}, {}},
      {"no expectation", {.ghs = 50, .expected_ghs = 0}, {}},
      {"no hashrate", {.ghs = 0, .expected_ghs = 100}, {}},
      {"j/TH exactly 16",
       {.age_s = kAge, .samples = kN, .j_per_th = 16},
       {"push_freq", "great_eff"}},
      {"j/TH above 16", {.age_s = kAge, .samples = kN, .j_per_th = 16.01}, {"push_freq"}},
      {"j/TH 0", {.age_s = kAge, .samples = kN, .j_per_th = 0}, {"push_freq"}},
      {"149 samples", {.age_s = kAge, .samples = kN - 1, .j_per_th = 15}, {}},
      {"899 s", {.age_s = kAge - 1, .samples = kN, .j_per_th = 15}, {}},
      {"errors 0.1%", {.age_s = kAge, .samples = kN, .hw_rate_pct = 0.1, .j_per_th = 15}, {}},
      {"asic 60", {.readings = {{"temp", 60}}, .age_s = kAge, .samples = kN, .j_per_th = 15}, {}},
      {"vr 60", {.readings = {{"vrTemp", 60}}, .age_s = kAge, .samples = kN, .j_per_th = 15}, {}},
      {"freq 676", {.readings = {{"frequency", 676}}, .age_s = kAge, .samples = kN}, {}},
  };
  // VR at 65 with a 70 °C ASIC shows the ASIC rule yielding to VR; frequency 676 fails headroom
  // because 701 exceeds the bound, and with j_per_th 0 nothing fires.
  for (const auto& c : cases) EXPECT_EQ(ids(run(c.in)), c.want) << c.name;
}

// Checks the offered value and its kind. Frequency 675 reaches 700 exactly; 300 + 25 is raised to
// the 400 floor; 650.5 stays a float. Voltage 1295 + 10 is capped at 1300; 1010 - 15 and 980 - 15
// both rise to 1000, so an offer can exceed a low reading. 1150.0 keeps its float kind, shown as
// 1135.0, while 1005.5 - 10 hits the floor and becomes the integer 1000.
TEST(RecommendationsTest, OfferedSettingsAreClampedAndKeepTheReadingsKind) {
  constexpr double kAge = kStableAge;
  constexpr std::size_t kN = kStableSamples;
  struct {
    const char* name;
    Inputs in;
    const char* id;
    Json value;
    const char* label;
  } cases[] = {
      {"freq 675",
       {.readings = {{"frequency", 675}}, .age_s = kAge, .samples = kN},
       "push_freq",
       700,
       "try 700MHz"},
      {"freq 300",
       {.readings = {{"frequency", 300}}, .age_s = kAge, .samples = kN},
       "push_freq",
       400,
       "try 400MHz"},
      {"freq 650.5",
       {.readings = {{"frequency", 650.5}}, .age_s = kAge, .samples = kN},
       "push_freq",
       675.5,
       "try 675.5MHz"},
      {"freq missing",
       {.missing = {"frequency"}, .age_s = kAge, .samples = kN},
       "push_freq",
       550,
       "try 550MHz"},
      {"volt 1295 climbing",
       {.readings = {{"coreVoltage", 1295}}, .hw_rate_pct = 0.7, .shares_delta = 25},
       "hw_climbing",
       1300,
       "add 10mV"},
      {"volt 1010 vr 70",
       {.readings = {{"coreVoltage", 1010}, {"vrTemp", 70}}},
       "vr_critical",
       1000,
       "set 1000mV"},
      {"volt 980 vr 70",
       {.readings = {{"coreVoltage", 980}, {"vrTemp", 70}}},
       "vr_critical",
       1000,
       "set 1000mV"},
      {"volt 1150 vr 66",
       {.readings = {{"coreVoltage", 1150}, {"vrTemp", 66}}},
       "vr_critical",
       1135,
       "set 1135mV"},
      {"volt 1150.5 vr 66",
       {.readings = {{"coreVoltage", 1150.5}, {"vrTemp", 66}}},
       "vr_critical",
       1135.5,
       "set 1135.5mV"},
      {"volt 1150.0 vr 66",
       {.readings = {{"coreVoltage", 1150.0}, {"vrTemp", 66}}},
       "vr_critical",
       1135.0,
       "set 1135.0mV"},
      {"volt missing vr 66",
       {.readings = {{"vrTemp", 66}}, .missing = {"coreVoltage"}},
       "vr_critical",
       1135,
       "set 1135mV"},
      {"volt 1005.5 high errors",
       {.readings = {{"coreVoltage", 1005.5}}, .hw_rate_pct = 3, .shares_delta = 30},
       "hw_high",
       1000,
       "set 1000mV"},
  };
  for (const auto& c : cases) {
    const auto recs = run(c.in);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].id, c.id) << c.name;
    ASSERT_TRUE(recs[0].action && recs[0].action->params) << c.name;
    const Json got = recs[0].action->params->second.to_json();
    EXPECT_EQ(got, c.value) << c.name;
    // Kind is compared on its own, as in the json_number tests.
    EXPECT_EQ(got.is_number_integer(), c.value.is_number_integer()) << c.name;
    EXPECT_EQ(label_of(recs[0]), c.label) << c.name;
  }
}

// Text and null readings take the defaults rather than being parsed: "1200" mV counts as 1150 and
// gets 1135; null frequency becomes 525 and gets 550; text or null temperatures read 0 and fire
// nothing; true for auto-fan reads 1, "on" reads 0.
TEST(RecommendationsTest, ReadingsOfTheWrongKindTakeTheirDefaults) {
  struct {
    const char* name;
    Inputs in;
    std::vector<std::string> want;
    const char* label;
  } cases[] = {
      {"text voltage",
       {.readings = {{"coreVoltage", "1200"}, {"vrTemp", 70}}},
       {"vr_critical"},
       "set 1135mV"},
      {"null frequency",
       {.readings = {{"frequency", nullptr}}, .age_s = kStableAge, .samples = kStableSamples},
       {"push_freq"},
       "try 550MHz"},
      {"text vr temp", {.readings = {{"vrTemp", "70"}}}, {}, ""},
      {"null asic temp", {.readings = {{"temp", nullptr}}}, {}, ""},
      {"auto fan true",
       {.readings = {{"temp", 70}, {"autofanspeed", true}}},
       {"asic_hot"},
       "(no action)"},
      {"auto fan text",
       {.readings = {{"temp", 70}, {"autofanspeed", "on"}}},
       {"asic_hot_manual"},
       "enable auto-fan"},
  };
  for (const auto& c : cases) {
    const auto recs = run(c.in);
    EXPECT_EQ(ids(recs), c.want) << c.name;
    // Labels are compared only when a record exists, so the empty labels go unused.
    if (!recs.empty()) {
      EXPECT_EQ(label_of(recs[0]), c.label) << c.name;
    }
  }
}

// In the first call the 80/100 averages fire hash_dropping and VR at 70 keeps asic_hot off; ranks
// crit, crit, warn, info leave below_expected fourth.
TEST(RecommendationsTest, SortedBySeverityStablyAndCutToThree) {
  // VR critical, HW high, hash dropping and below expected all fire; the last is cut.
  EXPECT_EQ(ids(run({.readings = {{"vrTemp", 70}},
                     .h5 = 80,
                     .h15 = 100,
                     .hw_rate_pct = 2,
                     .shares_delta = 100,
                     .ghs = 50,
                     .expected_ghs = 100})),
            (std::vector<std::string>{"vr_critical", "hw_high", "hash_dropping"}));

  // Warn records keep their order of evaluation ahead of the info record.
  const auto recs = run({.readings = {{"temp", 70}},
                         .hw_rate_pct = 0.6,
                         .shares_delta = 100,
                         .ghs = 50,
                         .expected_ghs = 100});
  EXPECT_EQ(ids(recs), (std::vector<std::string>{"hw_climbing", "asic_hot", "below_expected"}));
  // Two warns and an info give "warn".
  EXPECT_EQ(_max_severity(recs), "warn");
}

TEST(RecommendationsTest, NothingWithoutALatestRecord) {
  FakeClock clock;
  DeviceState s = init_device_state("10.0.0.5", "rig", clock);
  // The age is past warm-up but the history is empty, so the warm-up notice would fire if the
  // latest-record check did not come first.
  s.session_start -= 1000;
  EXPECT_TRUE(compute_recommendations(s, s.history, {}, 0, 0, 0, 0, 0, clock).empty());
  // An empty object gives nothing as well.
  s.latest = Json::object();
  EXPECT_TRUE(compute_recommendations(s, s.history, {}, 0, 0, 0, 0, 0, clock).empty());
}

// Unknown severities rank 0: alone one still wins, next to info it loses.
TEST(RecommendationsTest, MaxSeverity) {
  auto rec = [](const char* id, const char* severity) {
    return Recommendation{id, severity, "", "", {}};
  };
  struct {
    const char* name;
    std::vector<Recommendation> recs;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"warming up only", {rec("warming_up", "info")}, std::nullopt},
      {"info then warn", {rec("below_expected", "info"), rec("hash_dropping", "warn")}, "warn"},
      {"crit wins",
       {rec("push_freq", "good"), rec("vr_critical", "crit"), rec("x", "warn")},
       "crit"},
      {"unknown severity", {rec("x", "odd")}, "odd"},
      {"unknown below info", {rec("x", "odd"), rec("y", "info")}, "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(_max_severity(c.recs), c.want) << c.name;

  EXPECT_EQ(severity_rank("crit"), 4);
  EXPECT_EQ(severity_rank("info"), 1);
  // Matching is case-sensitive.
  EXPECT_EQ(severity_rank("CRIT"), 0);
}

TEST(RecommendationsTest, ClampReturnsTheBoundAsAnInteger) {
  struct {
    Number val;
    const char* key;
    Json want;
  } cases[] = {
      {Number::integer(1305), "coreVoltage", 1300},  {Number::real(1300.0), "coreVoltage", 1300},
      {Number::real(1299.5), "coreVoltage", 1299.5}, {Number::integer(1000), "coreVoltage", 1000},
      {Number::real(999.9), "coreVoltage", 1000},    {Number::integer(401), "frequency", 401},
      {Number::real(325.0), "frequency", 400},       {Number::integer(725), "frequency", 700},
      {Number::real(-3.5), "fanspeed", 0},           {Number::real(55.5), "fanspeed", 55.5},
  };
  for (const auto& c : cases) {
    const Json got = _clamp(c.val, c.key).to_json();
    EXPECT_EQ(got, c.want) << c.val.value() << " " << c.key;
    EXPECT_EQ(got.is_number_integer(), c.want.is_number_integer()) << c.val.value() << " " << c.key;
  }
  // "power" has no safe range, so clamping it throws.
  EXPECT_THROW(_clamp(Number::integer(1), "power"), std::out_of_range);
}

}  // namespace
}  // namespace tallyrig
