/*
 * Builds miners from named profiles with fixed seeds and drives them through chosen simulated
 * times, then checks what the API shows: info fields and layout per firmware, telemetry ranges,
 * share counts, patch and restart rules, routes, faults and determinism. Each case builds a fresh
 * miner, so no state is shared between cases. On one miner the helpers are called with simulated
 * times that never go backwards. The only exception is a restart followed by an info read at the
 * same time. Settings changes go through patch_system or handle and apply before the next, later
 * sample.
 */
#include "sim/sim_miner.h"

#include <gtest/gtest.h>

#include <set>

#include "common/json.h"

namespace tallyrig::sim {
namespace {

// A fixed value so that every run draws the same noise; any other seed is just as valid, and
// SameSeedSameTelemetry checks that the seed alone fixes the output.
constexpr std::uint64_t kSeed = 20240611;

// The name must match a known profile, because the lookup result is dereferenced directly. Index 0
// and start time 0.0 mean every later time in these tests counts seconds from the start of the
// simulation.
SimMiner make(std::string_view profile, Firmware fw = Firmware::kV2_15, std::uint64_t seed = kSeed) {
  return SimMiner(*find_profile(profile), fw, 0, seed, 0.0);
}

// Reading info at t moves the miner's telemetry to t, so repeated calls on one miner pass
// increasing times.
Json info(SimMiner& m, double t) { return Json::parse(m.info_body(t)); }
Json state(const SimMiner& m) { return Json::parse(m.state_body()); }

// The same path fills both path fields. The content type defaults to empty, which /__sim/state
// later records as an empty contentType.
HttpRequest request(std::string method, std::string path, std::string body = "",
                    std::string content_type = "") {
  return HttpRequest{method, path, path, std::move(content_type), std::move(body)};
}

// Reduces a value to one letter so actual fields compare directly with the table. Null or anything
// else gives '?', which no table entry uses, so such a field fails the comparison.
char kind(const Json& v) {
  if (v.is_boolean()) return 'b';
  if (v.is_number()) return 'n';
  if (v.is_string()) return 's';
  if (v.is_array()) return 'a';
  if (v.is_object()) return 'o';
  return '?';
}

// The firmware's v2.15 info fields, in its order, with their JSON kinds.
const std::pair<const char*, char> kV215Fields[] = {
    {"power", 'n'}, {"voltage", 'n'}, {"current", 'n'}, {"temp", 'n'}, {"temp2", 'n'},
    {"vrTemp", 'n'}, {"coreVoltageActual", 'n'}, {"actualFrequency", 'n'},
    {"expectedHashrate", 'n'}, {"fanspeed", 'n'}, {"fanrpm", 'n'}, {"fan2rpm", 'n'},
    {"hashRate", 'n'}, {"hashRate_1m", 'n'}, {"hashRate_10m", 'n'}, {"hashRate_1h", 'n'},
    {"errorPercentage", 'n'}, {"sharesAccepted", 'n'}, {"sharesRejected", 'n'},
    {"sharesPending", 'n'}, {"bestDiff", 'n'}, {"bestSessionDiff", 'n'}, {"poolDifficulty", 'n'},
    {"responseTime", 'n'}, {"responseShareBatch", 'n'}, {"processTime", 'n'},
    {"workReceived", 'n'}, {"blockFound", 'n'}, {"showNewBlock", 'b'}, {"blockHeight", 'n'},
    {"scriptsig", 's'}, {"networkDifficulty", 'n'}, {"coinbaseValueTotalSatoshis", 'n'},
    {"coinbaseValueUserSatoshis", 'n'}, {"freeHeap", 'n'}, {"freeHeapInternal", 'n'},
    {"freeHeapSpiram", 'n'}, {"minFreeHeap", 'n'}, {"maxAllocHeap", 'n'}, {"uptimeSeconds", 'n'},
    {"totalUptimeSeconds", 'n'}, {"totalHashes", 'n'}, {"totalLog2Work", 'n'}, {"cpuUsage", 'n'},
    {"miningPaused", 'b'}, {"overheat_mode", 'n'}, {"wifiStatus", 's'}, {"wifiRSSI", 'n'},
    {"version", 's'}, {"axeOSVersion", 's'}, {"idfVersion", 's'}, {"boardVersion", 's'},
    {"maxPower", 'n'}, {"nominalVoltage", 'n'}, {"smallCoreCount", 'n'}, {"ASICModel", 's'},
    {"isPSRAMAvailable", 'n'}, {"resetReason", 's'}, {"runningPartition", 's'}, {"macAddr", 's'},
    {"hostname", 's'}, {"ssid", 's'}, {"ipv4", 's'}, {"ipv6", 's'}, {"apEnabled", 'n'},
    {"poolConnectionInfo", 's'}, {"isUsingFallbackStratum", 'n'}, {"primaryPoolIndex", 'n'},
    {"secondaryPoolIndex", 'n'}, {"useFallbackStratum", 'n'}, {"pools", 'a'}, {"stratumURL", 's'},
    {"stratumPort", 'n'}, {"stratumUser", 's'}, {"stratumSuggestedDifficulty", 'n'},
    {"stratumExtranonceSubscribe", 'b'}, {"stratumTLS", 'n'}, {"stratumCert", 's'},
    {"stratumDecodeCoinbase", 'b'}, {"stratumProtocol", 's'}, {"stratumV2AuthorityPubkey", 's'},
    {"stratumV2ChannelType", 's'}, {"fallbackStratumURL", 's'}, {"fallbackStratumPort", 'n'},
    {"fallbackStratumUser", 's'}, {"fallbackStratumSuggestedDifficulty", 'n'},
    {"fallbackStratumExtranonceSubscribe", 'b'}, {"fallbackStratumTLS", 'n'},
    {"fallbackStratumCert", 's'}, {"fallbackStratumDecodeCoinbase", 'b'},
    {"fallbackStratumProtocol", 's'}, {"fallbackStratumV2AuthorityPubkey", 's'},
    {"fallbackStratumV2ChannelType", 's'}, {"useCustomWWW", 'n'}, {"overclockEnabled", 'n'},
    {"display", 's'}, {"rotation", 'n'}, {"invertscreen", 'n'}, {"displayTimeout", 'n'},
    {"autofanspeed", 'n'}, {"manualFanSpeed", 'n'}, {"minFanSpeed", 'n'}, {"temptarget", 'n'},
    {"coreVoltage", 'n'}, {"frequency", 'n'}, {"statsFrequency", 'n'}, {"statsLimit", 'n'},
    {"hashrateMonitor", 'o'}, {"partitions", 'a'}, {"sharesRejectedReasons", 'a'},
    {"blockSignals", 'a'}, {"coinbaseOutputs", 'a'}, {"fullHostname", 's'}, {"mdnsHostname", 's'},
};

// Fields that only v2.15 reports; they are removed from the expected list for every older
// firmware.
const std::set<std::string> kAddedIn215 = {
    "sharesPending", "workReceived", "minFreeHeap", "maxAllocHeap", "totalUptimeSeconds",
    "totalHashes", "totalLog2Work", "primaryPoolIndex", "secondaryPoolIndex",
    "useFallbackStratum", "pools", "useCustomWWW", "partitions", "fullHostname", "mdnsHostname"};

// Fields from v2.11 to v2.14. The test strips them only for v2.10, so the v2.14 case expects all
// of them.
const std::set<std::string> kAddedIn211To214 = {
    // v2.14
    "actualFrequency", "responseShareBatch", "processTime", "cpuUsage", "miningPaused",
    "stratumProtocol", "stratumV2AuthorityPubkey", "stratumV2ChannelType",
    "fallbackStratumProtocol", "fallbackStratumV2AuthorityPubkey", "fallbackStratumV2ChannelType",
    "blockSignals", "statsLimit",
    // v2.13
    "poolConnectionInfo", "stratumTLS", "stratumCert", "stratumDecodeCoinbase",
    "fallbackStratumTLS", "fallbackStratumCert", "fallbackStratumDecodeCoinbase", "showNewBlock",
    "coinbaseOutputs", "coinbaseValueTotalSatoshis", "coinbaseValueUserSatoshis",
    // v2.12
    "hashRate_1m", "hashRate_10m", "hashRate_1h", "resetReason",
    // v2.11
    "errorPercentage", "freeHeapInternal", "freeHeapSpiram", "ipv4", "ipv6", "manualFanSpeed",
    "fan2rpm", "blockFound", "blockHeight", "scriptsig", "networkDifficulty", "hashrateMonitor"};

// Comparing the ordered list of (key, kind) pairs checks field order as well as names and types,
// so an added, missing, moved or retyped field fails.
TEST(SimMinerTest, InfoFieldsAndKindsFollowTheFirmwareGeneration) {
  for (const Firmware fw : {Firmware::kV2_15, Firmware::kV2_14, Firmware::kV2_10}) {
    SCOPED_TRACE(std::string(firmware_name(fw)));
    std::vector<std::pair<std::string, char>> expected;
    for (const auto& [name, k] : kV215Fields) {
      // v2.14 and v2.10 both lack the v2.15 fields; v2.10 also lacks everything added from v2.11
      // on.
      if (fw != Firmware::kV2_15 && kAddedIn215.count(name)) continue;
      if (fw == Firmware::kV2_10 && kAddedIn211To214.count(name)) continue;
      char want = k;
      // On v2.10 the best difficulties are formatted text and the extranonce flags are numbers
      // rather than booleans.
      if (fw == Firmware::kV2_10) {
        const std::string n = name;
        if (n == "bestDiff" || n == "bestSessionDiff") want = 's';
        if (n.ends_with("ExtranonceSubscribe")) want = 'n';
      }
      expected.emplace_back(name, want);
    }
    SimMiner m = make("healthy", fw);
    const Json body = info(m, 30);
    std::vector<std::pair<std::string, char>> actual;
    for (auto it = body.begin(); it != body.end(); ++it) actual.emplace_back(it.key(), kind(it.value()));
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(body["version"], std::string(firmware_version(fw)));
  }
}

// v2.10 pretty-prints with a newline and tabs, while v2.14 output contains no newline or tab at
// all.
TEST(SimMinerTest, LayoutIsCompactFromV214AndTabFormattedBefore) {
  SimMiner old = make("healthy", Firmware::kV2_10);
  const std::string text = old.info_body(30);
  // Twelve characters: the brace, newline and tab (3), the quoted key "power" (7), the colon and a
  // tab (2).
  EXPECT_EQ(text.substr(0, 12), "{\n\t\"power\":\t");
  EXPECT_EQ(text.back(), '}');
  SimMiner now = make("healthy", Firmware::kV2_14);
  EXPECT_EQ(now.info_body(30).find_first_of("\n\t"), std::string::npos);
}

TEST(SimMinerTest, OldDifficultiesAreText) {
  SimMiner m = make("healthy", Firmware::kV2_10);
  const Json body = info(m, 30);
  const std::string best = body["bestDiff"];
  // Two decimals, a space and an SI suffix, as "4.29 G".
  ASSERT_GE(best.size(), 6u);
  // For "4.29 G" (size 6) the space sits at index 4, which is size minus 2.
  EXPECT_EQ(best[best.size() - 2], ' ');
  EXPECT_NE(std::string("kMGTPE").find(best.back()), std::string::npos) << best;
  // The decimal point sits at index 1, which is size minus 5, so exactly two decimals precede the
  // space.
  EXPECT_EQ(best[best.size() - 5], '.') << best;
}

// Min and max start at extremes so the first sample replaces both.
struct Stats {
  double mean = 0, min = 1e300, max = -1e300;
};

// Samples the field from `from` to `to` inclusive at `step` seconds, advancing the miner each
// time. For 60 to 1000 by 5 that is 189 samples.
Stats sample(SimMiner& m, const char* field, double from, double to, double step) {
  Stats s;
  int n = 0;
  for (double t = from; t <= to; t += step, ++n) {
    const double v = info(m, t)[field].get<double>();
    s.mean += v;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
  }
  s.mean /= n;
  return s;
}

// 525 MHz × 894 cores / 1000 gives 469.35 GH/s for the one-chip board at the default frequency.
// Sampling starts at 60 s, and every sample up to 1000 s must fall in its band, not just the mean.
TEST(SimMinerTest, ProfilesShapeTheTelemetry) {
  const double expected = 525.0 * 894 / 1000;  // 469.35 GH/s
  struct {
    const char* profile;
    const char* field;
    double lo;  // every sample within [lo, hi]
    double hi;
  } cases[] = {
      {"healthy", "hashRate_10m", 0.97 * expected, 1.01 * expected},
      {"healthy", "temp", 50, 59.9},
      {"healthy", "vrTemp", 35, 59},
      {"hot-vr", "vrTemp", 82, 88},
      {"hot-vr", "temp", 50, 59.9},
      {"hot-asic", "temp", 68, 72},
      {"hot-asic", "fanspeed", 10, 10},
      {"hot-asic", "autofanspeed", 0, 0},
      {"underperforming", "hashRate_10m", 0.65 * expected, 0.75 * expected},
      {"unstable", "errorPercentage", 3, 10},
      {"healthy", "errorPercentage", 0, 1},
      {"healthy", "expectedHashrate", 469.35, 469.3501},
  };
  // A fresh miner per case keeps one profile's time and settings from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.field);
    SimMiner m = make(c.profile);
    const Stats s = sample(m, c.field, 60, 1000, 5);
    EXPECT_GE(s.min, c.lo);
    EXPECT_LE(s.max, c.hi);
  }
}

// 401 samples five seconds apart. The mean must stay within 1% of the expected rate, and the
// spread must exceed 2% so the noise is real rather than constant.
TEST(SimMinerTest, HashrateNoiseCentresOnTheExpectedHashrate) {
  const double expected = 525.0 * 894 / 1000;
  SimMiner healthy = make("healthy");
  const Stats s = sample(healthy, "hashRate", 60, 60 + 5 * 400, 5);
  EXPECT_NEAR(s.mean, expected, 0.01 * expected);
  EXPECT_GT(s.max - s.min, 0.02 * expected);  // it moves
  SimMiner under = make("underperforming");
  // The underperforming profile must average below 75% of the expected rate over the same kind of
  // window.
  EXPECT_LT(sample(under, "hashRate", 60, 1060, 5).mean, 0.75 * expected);
}

// Four simulated hours of shares. At 469.35e9 H/s and difficulty 1000, with 2^32 hashes per
// difficulty unit, shares come at about 0.109/s. The test accepts 0.08 to 0.12 per second, that is
// 1152 to 1728 shares in 14400 s.
TEST(SimMinerTest, SharesGrowAndRejectAtTheProfilesRate) {
  struct {
    const char* profile;
    double lo;
    double hi;
  } cases[] = {{"healthy", 0, 0.005}, {"unstable", 0.05, 0.10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    SimMiner m = make(c.profile);
    const Json a = info(m, 10);
    const Json b = info(m, 10 + 4 * 3600);
    const double accepted = b["sharesAccepted"].get<double>() - a["sharesAccepted"].get<double>();
    const double rejected = b["sharesRejected"].get<double>() - a["sharesRejected"].get<double>();
    // About 0.1 share/s at 469 GH/s and difficulty 1000.
    EXPECT_GT(accepted + rejected, 0.08 * 4 * 3600);
    EXPECT_LT(accepted + rejected, 0.12 * 4 * 3600);
    // Rejected share as a fraction of all shares submitted in the window.
    const double rate = rejected / (accepted + rejected);
    EXPECT_GE(rate, c.lo);
    EXPECT_LE(rate, c.hi);
    // Uptime follows simulated time exactly, so the gap is exactly 14400 seconds.
    EXPECT_EQ(b["uptimeSeconds"].get<double>() - a["uptimeSeconds"].get<double>(), 4 * 3600);
    EXPECT_GE(b["bestSessionDiff"].get<double>(), a["bestSessionDiff"].get<double>());
    // The all-time best can never fall below the session best.
    EXPECT_GE(b["bestDiff"].get<double>(), b["bestSessionDiff"].get<double>());
  }
}

// Each case applies one patch and compares the field's mean over 60–160 s with its mean over
// 600–700 s. The 440-second gap lets temperatures settle. In the clock case, 600 × 894 / 1000 =
// 536.4 GH/s, which is 67.05 above 469.35 and inside 60–75.
TEST(SimMinerTest, TemperaturesFollowFrequencyVoltageAndFan) {
  struct {
    const char* name;
    const char* profile;
    const char* patch;
    const char* field;
    double change_lo;  // change of the field after settling
    double change_hi;
  } cases[] = {
      {"manual fan up cools the ASIC", "hot-asic", R"({"manualFanSpeed":100})", "temp", -40, -15},
      {"auto fan holds the target", "hot-asic", R"({"autofanspeed":1})", "temp", -20, -5},
      {"higher clock heats a manual-fan chip", "hot-asic", R"({"frequency":650})", "temp", 5, 20},
      {"higher voltage heats the regulator", "hot-vr", R"({"coreVoltage":1250})", "vrTemp", 6, 25},
      {"lower voltage cools the regulator", "hot-vr", R"({"coreVoltage":1100})", "vrTemp", -12, -2},
      {"higher clock raises the hashrate", "healthy", R"({"frequency":600})", "hashRate_10m",
       60, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMiner m = make(c.profile);
    const double before = sample(m, c.field, 60, 160, 5).mean;
    // patch_system takes no time argument, so the change applies from the last sampled time on.
    ASSERT_EQ(m.patch_system(c.patch).status, 200);
    const double after = sample(m, c.field, 600, 700, 5).mean;
    EXPECT_GE(after - before, c.change_lo);
    EXPECT_LE(after - before, c.change_hi);
  }
}

// The unstable profile is used so the counters are well above zero before the restart. Uptime is
// already over an hour at 100 s because the miner starts already running.
TEST(SimMinerTest, RestartResetsCountersAndUptime) {
  struct {
    Firmware fw;
    const char* content_type;
    const char* body;
  } cases[] = {
      {Firmware::kV2_15, "application/json", R"({"message":"System will restart shortly."})"},
      {Firmware::kV2_14, "application/json", R"({"message":"System will restart shortly."})"},
      {Firmware::kV2_10, "text/html", "System will restart shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(firmware_name(c.fw)));
    SimMiner m = make("unstable", c.fw);
    const Json before = info(m, 100);
    ASSERT_GT(before["sharesAccepted"].get<double>(), 100);
    ASSERT_GT(before["uptimeSeconds"].get<double>(), 3600);
    // The restart is sent at 200 s, and the next info read uses that same time, so uptime must
    // read 0.
    const Outcome out = m.handle(request("POST", "/api/system/restart", "{}"), 200);
    EXPECT_EQ(out.disposition, Disposition::kReplyThenClose);
    EXPECT_TRUE(out.restarted);
    EXPECT_EQ(out.response.status, 200);
    EXPECT_EQ(out.response.content_type, c.content_type);
    EXPECT_EQ(out.response.body, c.body);
    const Json after = info(m, 200);
    EXPECT_EQ(after["uptimeSeconds"], 0);
    EXPECT_EQ(after["sharesAccepted"], 0);
    EXPECT_EQ(after["sharesRejected"], 0);
    EXPECT_EQ(after["sharesRejectedReasons"], Json::array());
    EXPECT_LT(after["hashRate"].get<double>(), 50);  // the clock ramps up again from 50 MHz
    // Only checked after v2.10: there bestSessionDiff is text and resetReason does not exist.
    if (c.fw != Firmware::kV2_10) {
      EXPECT_EQ(after["bestSessionDiff"], 0);
      EXPECT_EQ(after["resetReason"], "Software reset via esp_restart");
    }
    const Json later = info(m, 800);
    // Uptime now counts from the restart at 200, so at 800 it reads 600.
    EXPECT_EQ(later["uptimeSeconds"], 600);
    EXPECT_GT(later["sharesAccepted"].get<double>(), 20);
    EXPECT_EQ(state(m)["restarts"], 1);
  }
}

// Each case PATCHes a fresh healthy miner at 5 s. It checks the status, the reply body, that the
// reply is text/html with CORS, that only a 200 reply is chunked, and one setting in /__sim/state.
// The cases show several rules. A v2.15 request with any bad field is rejected whole, so frequency
// stays 525 beside a bad coreVoltage. Keys match case-insensitively on v2.15 but not on v2.10.
// v2.15 takes pools only through the pools array, while v2.14 takes only the flat stratum keys.
// v2.10 accepts bad input with status 200, turning wrong types into 0 or leaving the value
// unchanged.
TEST(SimMinerTest, PatchFollowsTheFirmwaresRules) {
  // A complete pool entry with id, URL, port and user. Its password is the same mask the info
  // reports, and afterwards the stored stratumPassword reads x rather than the mask.
  const std::string pools_ok =
      R"({"pools":[{"id":0,"stratumURL":"pool.example","stratumPort":3333,"stratumUser":"me.w1","stratumPassword":"*****","stratumTLS":1}]})";
  struct {
    Firmware fw;
    std::string body;
    int status;
    std::string reply;
    const char* key;  // in /__sim/state settings
    Json value;
  } cases[] = {
      {Firmware::kV2_15, R"({"frequency":600})", 200, "", "frequency", 600},
      {Firmware::kV2_15, R"({"FREQUENCY":600,"CoreVoltage":1200})", 200, "", "coreVoltage", 1200},
      {Firmware::kV2_15, R"({"frequency":612.5})", 200, "", "frequency", 612.5},
      {Firmware::kV2_15, R"({"frequency":600,"coreVoltage":"x"})", 400, "Wrong API input",
       "frequency", 525},
      {Firmware::kV2_15, R"({"frequency":0})", 400, "Wrong API input", "frequency", 525},
      {Firmware::kV2_15, R"({"coreVoltage":1150.9})", 200, "", "coreVoltage", 1150},
      {Firmware::kV2_15, R"({"bogus":1})", 200, "", "frequency", 525},
      {Firmware::kV2_15, "[1,2]", 200, "", "frequency", 525},
      {Firmware::kV2_15, R"({"fanspeed":30})", 200, "", "manualFanSpeed", 100},
      {Firmware::kV2_15, R"({"manualFanSpeed":30,"autofanspeed":false})", 200, "",
       "autofanspeed", 0},
      {Firmware::kV2_15, R"({"manualFanSpeed":101})", 400, "Wrong API input", "manualFanSpeed", 100},
      {Firmware::kV2_15, R"({"autofanspeed":2})", 400, "Wrong API input", "autofanspeed", 1},
      {Firmware::kV2_15, R"({"overheat_mode":1})", 400, "Wrong API input", "overheat_mode", 0},
      {Firmware::kV2_15, R"({"overheat_mode":0})", 200, "", "overheat_mode", 0},
      {Firmware::kV2_15, R"({"temptarget":34})", 400, "Wrong API input", "temptarget", 60},
      {Firmware::kV2_15, R"({"rotation":45})", 400, "Wrong API input", "rotation", 0},
      {Firmware::kV2_15, R"({"stratumURL":"pool.example","stratumPort":1})", 200, "",
       "stratumURL", "public-pool.io"},
      {Firmware::kV2_15, pools_ok, 200, "", "stratumURL", "pool.example"},
      {Firmware::kV2_15, pools_ok, 200, "", "stratumPassword", "x"},
      {Firmware::kV2_15, pools_ok, 200, "", "stratumTLS", 1},
      {Firmware::kV2_15,
       R"({"pools":[{"id":0,"stratumURL":"p","stratumPort":3333,"stratumUser":"u","stratumTLS":3}]})",
       400, "Wrong API input", "stratumTLS", 0},
      {Firmware::kV2_15, R"({"pools":[{"id":0,"stratumURL":"p","stratumPort":3333}]})", 400,
       "Wrong API input", "stratumURL", "public-pool.io"},
      {Firmware::kV2_15, R"({"pools":[{"id":8,"stratumURL":"p","stratumPort":1,"stratumUser":"u"}]})",
       400, "Wrong API input", "stratumURL", "public-pool.io"},
      {Firmware::kV2_14, R"({"stratumURL":"pool.example","stratumPort":3333,"stratumTLS":1})", 200,
       "", "stratumURL", "pool.example"},
      {Firmware::kV2_14, R"({"fallbackStratumPassword":"secret"})", 200, "",
       "fallbackStratumPassword", "secret"},
      {Firmware::kV2_14, R"({"stratumPort":70000})", 400, "Wrong API input", "stratumPort", 21496},
      {Firmware::kV2_14, R"({"stratumTLS":true})", 400, "Wrong API input", "stratumTLS", 0},
      {Firmware::kV2_14, pools_ok, 200, "", "stratumURL", "public-pool.io"},
      {Firmware::kV2_14, R"({"fanspeed":30})", 200, "", "manualFanSpeed", 100},
      {Firmware::kV2_10, R"({"fanspeed":30})", 200, "", "manualFanSpeed", 30},
      {Firmware::kV2_10, R"({"fanspeed":"50"})", 200, "", "manualFanSpeed", 0},
      {Firmware::kV2_10, R"({"frequency":"abc"})", 200, "", "frequency", 525},
      {Firmware::kV2_10, R"({"frequency":-5})", 200, "", "frequency", 525},
      {Firmware::kV2_10, R"({"FREQUENCY":600})", 200, "", "frequency", 525},
      {Firmware::kV2_10, R"({"frequency":600.7,"coreVoltage":1200})", 200, "", "frequency", 600},
      {Firmware::kV2_10, R"({"manualFanSpeed":500,"temptarget":99})", 200, "", "temptarget", 99},
      {Firmware::kV2_10, R"({"autofanspeed":true})", 200, "", "autofanspeed", 0},
      {Firmware::kV2_10, R"({"stratumURL":5,"stratumPort":"x"})", 200, "", "stratumPort", 0},
      {Firmware::kV2_10, R"({"stratumURL":5})", 200, "", "stratumURL", "public-pool.io"},
      {Firmware::kV2_15, "", 400, "Invalid JSON", "frequency", 525},
      {Firmware::kV2_14, "{\"frequency\":", 400, "Invalid JSON", "frequency", 525},
      {Firmware::kV2_10, "not json", 400, "Invalid JSON", "frequency", 525},
      {Firmware::kV2_15, "{\"ssid\":\"" + std::string(kMaxPatchBody, 'a') + "\"}", 500,
       "content too long", "ssid", "SimNet"},
      {Firmware::kV2_15, R"({"hostname":"rig7.local"})", 200,
       R"({"status":"success","redirect":{"url":"http://rig7.local","delay":2000,"message":"Hostname updated. Redirecting to new address..."}})",
       "hostname", "rig7"},
      {Firmware::kV2_14, R"({"hostname":"rig7.local"})", 200, "", "hostname", "rig7"},
  };
  // The first 120 characters of the body name the case in failures, which keeps the oversized body
  // from flooding the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(firmware_name(c.fw)) + " " + c.body.substr(0, 120));
    SimMiner m = make("healthy", c.fw);
    const Outcome out = m.handle(request("PATCH", "/api/system", c.body, "application/json"), 5);
    EXPECT_EQ(out.disposition, Disposition::kReply);
    EXPECT_EQ(out.response.status, c.status);
    EXPECT_EQ(out.response.body, c.reply);
    EXPECT_EQ(out.response.content_type, "text/html");
    EXPECT_TRUE(out.response.cors);
    EXPECT_EQ(out.response.chunked, c.status == 200);
    // The value is checked even on failure, which proves a rejected request changed nothing.
    EXPECT_EQ(state(m)["settings"][c.key], c.value);
  }
}

// Patching slot 3 and making it primary moves the flat stratum fields to that slot.
TEST(SimMinerTest, PatchedPoolsShowInTheInfo) {
  SimMiner m = make("healthy", Firmware::kV2_15);
  ASSERT_EQ(m.patch_system(R"({"pools":[{"id":3,"stratumURL":"p3.example","stratumPort":3,"stratumUser":"u3"}],"primaryPoolIndex":3})")
                .status,
            200);
  const Json body = info(m, 30);
  EXPECT_EQ(body["stratumURL"], "p3.example");
  EXPECT_EQ(body["stratumPort"], 3);
  // The pools array has three entries with the patched slot third, and it reports the stored
  // password only as a mask.
  ASSERT_EQ(body["pools"].size(), 3u);
  EXPECT_EQ(body["pools"][2]["id"], 3);
  EXPECT_EQ(body["pools"][2]["stratumPassword"], "*****");
}

// Each case sends one body-less request at 30 s. The cases show that v2.14 has no GET /api/system,
// that a trailing slash is unknown on v2.10, and that OPTIONS answers only some paths on v2.10.
// They also show /settings redirecting on GET and closing after a 405 on POST. The silent profile
// hangs on API calls yet still answers /__sim/state, and the http500 and notjson profiles return
// HTML.
TEST(SimMinerTest, RoutesAndFaults) {
  struct {
    const char* profile;
    Firmware fw;
    const char* method;
    const char* path;
    Disposition disposition;
    int status;
    const char* content_type;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"healthy", Firmware::kV2_15, "GET", "/api/nope", Disposition::kReply, 404,
       "application/json", R"({"error":"unknown route"})"},
      {"healthy", Firmware::kV2_14, "GET", "/api/system", Disposition::kReply, 404,
       "application/json", R"({"error":"unknown route"})"},
      {"healthy", Firmware::kV2_10, "GET", "/api/system/info/", Disposition::kReply, 404,
       "application/json", "{\n\t\"error\":\t\"unknown route\"\n}"},
      {"healthy", Firmware::kV2_15, "GET", "/api/system/restart", Disposition::kReply, 404,
       "application/json", R"({"error":"unknown route"})"},
      {"healthy", Firmware::kV2_15, "OPTIONS", "/api/anything", Disposition::kReply, 200,
       "text/html", ""},
      {"healthy", Firmware::kV2_10, "OPTIONS", "/api/system", Disposition::kReply, 200, "text/html",
       ""},
      {"healthy", Firmware::kV2_10, "OPTIONS", "/api/system/info", Disposition::kReply, 404,
       "application/json", nullptr},
      {"healthy", Firmware::kV2_15, "GET", "/settings", Disposition::kReply, 302, "text/html",
       "Redirect to the captive portal"},
      {"healthy", Firmware::kV2_15, "POST", "/settings", Disposition::kReplyThenClose, 405,
       "text/html", nullptr},
      {"healthy", Firmware::kV2_15, "GET", "/api/system/info", Disposition::kReply, 200,
       "application/json", nullptr},
      {"silent", Firmware::kV2_15, "GET", "/api/system/info", Disposition::kHang, 0, "", nullptr},
      {"silent", Firmware::kV2_15, "PATCH", "/api/system", Disposition::kHang, 0, "", nullptr},
      {"silent", Firmware::kV2_15, "GET", "/__sim/state", Disposition::kReply, 200,
       "application/json", nullptr},
      {"http500", Firmware::kV2_15, "GET", "/api/system/info", Disposition::kReply, 500,
       "text/html", "Server has encountered an unexpected error"},
      {"http500", Firmware::kV2_10, "POST", "/api/system/restart", Disposition::kReply, 500,
       "text/html", nullptr},
      {"notjson", Firmware::kV2_15, "GET", "/api/system/info", Disposition::kReply, 200,
       "text/html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.method + " " + c.path);
    SimMiner m = make(c.profile, c.fw);
    const Outcome out = m.handle(request(c.method, c.path), 30);
    EXPECT_EQ(out.disposition, c.disposition);
    // A hung connection gets no response, so there is nothing more to check.
    if (c.disposition == Disposition::kHang) continue;
    EXPECT_EQ(out.response.status, c.status);
    EXPECT_EQ(out.response.content_type, c.content_type);
    if (c.body) {
      EXPECT_EQ(out.response.body, c.body);
    }
    // CORS is expected on every /api/ reply except the 500 error page and the notjson profile's
    // HTML page.
    if (std::string_view(c.path).starts_with("/api/") && c.status != 500 &&
        std::string_view(c.profile) != "notjson") {
      EXPECT_TRUE(out.response.cors);
    }
  }
  SimMiner notjson = make("notjson");
  const Outcome page = notjson.handle(request("GET", "/api/system/info"), 30);
  // Parsing with exceptions off gives a discarded value, which shows that a 200 reply from notjson
  // is not JSON.
  EXPECT_TRUE(Json::parse(page.response.body, nullptr, false).is_discarded());
}

// Six info polls at 10 to 15 s, each followed by an empty PATCH. The third and sixth polls drop,
// showing that only info polls advance the count.
TEST(SimMinerTest, FlakyDropsEveryThirdPoll) {
  SimMiner m = make("flaky");
  std::vector<Disposition> seen;
  for (int i = 0; i < 6; ++i) {
    seen.push_back(m.handle(request("GET", "/api/system/info"), 10.0 + i).disposition);
    // Commands in between do not count as polls.
    EXPECT_EQ(m.handle(request("PATCH", "/api/system", "{}"), 10.0 + i).response.status, 200);
  }
  const auto R = Disposition::kReply;
  const auto D = Disposition::kDrop;
  EXPECT_EQ(seen, (std::vector<Disposition>{R, R, D, R, R, D}));
}

// Two connections, four API requests and a state read. Both patches are logged with their content
// types, the invalid "oops" body included. The coreVoltage setting survives the restart, and the
// inspection request is left out of the count.
TEST(SimMinerTest, StateRecordsPatchesRestartsConnectionsAndRequests) {
  SimMiner m = make("hot-vr", Firmware::kV2_14);
  m.connection_accepted();
  m.connection_accepted();
  m.handle(request("GET", "/api/system/info"), 1);
  m.handle(request("PATCH", "/api/system", R"({"coreVoltage":1135})", "application/json"), 2);
  m.handle(request("PATCH", "/api/system", "oops"), 3);
  m.handle(request("POST", "/api/system/restart"), 4);
  m.handle(request("GET", "/__sim/state"), 5);  // inspection is not counted
  const Json s = state(m);
  EXPECT_EQ(s["profile"], "hot-vr");
  EXPECT_EQ(s["firmware"], "v2.14");
  EXPECT_EQ(s["settings"]["coreVoltage"], 1135);
  EXPECT_EQ(s["patches"], Json::parse(R"([{"contentType":"application/json","body":"{\"coreVoltage\":1135}"},
                                          {"contentType":"","body":"oops"}])"));
  EXPECT_EQ(s["restarts"], 1);
  EXPECT_EQ(s["connectionsAccepted"], 2);
  EXPECT_EQ(s["requests"], 4);
}

// The same seed must produce byte-identical info bodies at every time, including 0. A different
// seed must differ each time.
TEST(SimMinerTest, SameSeedSameTelemetry) {
  SimMiner a = make("healthy", Firmware::kV2_15, 7);
  SimMiner b = make("healthy", Firmware::kV2_15, 7);
  SimMiner c = make("healthy", Firmware::kV2_15, 8);
  for (double t : {0.0, 5.0, 60.0, 3600.0}) {
    const std::string body = a.info_body(t);
    EXPECT_EQ(body, b.info_body(t));
    EXPECT_NE(body, c.info_body(t));
  }
}

}  // namespace
}  // namespace tallyrig::sim
