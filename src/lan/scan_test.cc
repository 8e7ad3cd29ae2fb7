/*
 * Tests the LAN scan functions, from the private-range check through to run_scan, and drives
 * run_scan with lan_test::ScriptedEngine so no network is touched. Table tests pin the edge cases
 * of address parsing, candidate planning, configuration shapes, the probe's request and verdict,
 * hash-rate rounding and address ordering. The run_scan tests check both the returned report and
 * the run the engine recorded: its requests, concurrency limit and overall limit. ScriptedEngine
 * reports completions in reverse request order, so the report's address order must come from
 * sorting, not from the order replies arrive.
 */
#include "lan/scan.h"

#include <gtest/gtest.h>

#include <map>

#include "lan/scripted_engine.h"

namespace tallyrig {
namespace {

// Beyond the three blocks, these cases pin the loose rules. Out-of-range, zero-padded or very long
// parts still pass when the first parts match. An empty part, a missing or extra part, a letter or
// a trailing space fails. A huge first part is read as a number, so it simply matches no block.
TEST(PrivateRangeTest, Table) {
  struct {
    std::optional<std::string_view> ip;
    bool expected;
  } cases[] = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"127.0.0.1", false},
      {"192.0.2.2", false},
      {"8.8.8.8", false},
      {"10.300.1.2", true},     // parts are not checked against 0-255
      {"192.168.010.5", true},  // leading zeros do not matter
      {"010.1.2.3", true},
      {"172.016.0.1", true},
      {"10.99999999999999999999999.1.2", true},  // a long part is still a number
      {"99999999999999999999999.0.0.1", false},
      {"192.168.1", false},   // three parts
      {"10.1.2.3.4", false},  // five parts
      {"10.1.2.x", false},
      {"10.1.2.", false},
      {"10..2.3", false},
      {".10.1.2", false},
      {"10.1.2.3 ", false},
      {"", false},
      {"localhost", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The nullopt case prints "(none)", because dereferencing an empty optional is not allowed.
    EXPECT_EQ(_is_private_v4(c.ip), c.expected) << (c.ip ? std::string(*c.ip) : "(none)");
  }
}

TEST(LanInfoTest, DescribesOnlyAPrivateAddress) {
  struct {
    std::optional<std::string> lan_ip;
    const char* expected;
  } cases[] = {
      {"192.168.1.23",
       R"({"lan_ip":"192.168.1.23","subnet_prefix":"192.168.1","subnet":"192.168.1.0/24"})"},
      {"10.300.1.2",
       R"({"lan_ip":"10.300.1.2","subnet_prefix":"10.300.1","subnet":"10.300.1.0/24"})"},
      {"127.0.0.1", R"({"lan_ip":"127.0.0.1","subnet_prefix":null,"subnet":null})"},
      {"192.0.2.2", R"({"lan_ip":"192.0.2.2","subnet_prefix":null,"subnet":null})"},
      {std::nullopt, R"({"lan_ip":null,"subnet_prefix":null,"subnet":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_info(c.lan_ip).dump(), c.expected) << c.lan_ip.value_or("(none)");
  }
}

// With host .1 and nothing configured, .1 to .254 minus the host leaves 253 candidates, starting
// at .2. The .0 and .255 addresses are never offered.
TEST(ScanCandidatesTest, HostAloneLeavesOnlyTheHostOut) {
  const ScanPlan plan = scan_candidates("192.168.1.1", {});
  EXPECT_EQ(plan.base, "192.168.1");
  ASSERT_EQ(plan.candidates.size(), 253u);
  EXPECT_EQ(plan.candidates.front(), "192.168.1.2");
  EXPECT_EQ(plan.candidates.back(), "192.168.1.254");
  EXPECT_EQ(plan.skipped_existing, 0u);
  // Index i holds .(i+2), which proves ascending order with no gaps.
  for (std::size_t i = 0; i < plan.candidates.size(); ++i) {
    EXPECT_EQ(plan.candidates[i], "192.168.1." + std::to_string(i + 2));
  }
}

TEST(ScanCandidatesTest, ConfiguredAddressesAreSkippedAndCountedOnce) {
  const Json config = Json::parse(R"({"devices": [
      {"ip": "192.168.1.20", "label": "a"},
      {"ip": "10.0.0.5", "label": "b"},
      {"ip": "192.168.1.20", "label": "c"}], "poll_interval": 5})");
  const ScanPlan plan = scan_candidates("192.168.1.7", configured_addresses(config));
  EXPECT_EQ(plan.candidates.size(), 252u);
  EXPECT_EQ(plan.skipped_existing, 2u);
  for (const char* gone : {"192.168.1.7", "192.168.1.20", "192.168.1.0", "192.168.1.255"}) {
    EXPECT_EQ(std::count(plan.candidates.begin(), plan.candidates.end(), gone), 0) << gone;
  }
  // Index 5 is .6 and index 6 is .8: the list closes the gap left by the host.
  EXPECT_EQ(plan.candidates[5], "192.168.1.6");
  EXPECT_EQ(plan.candidates[6], "192.168.1.8");
}

TEST(ScanCandidatesTest, AddressesMatchByExactText) {
  const ScanPlan plan = scan_candidates("192.168.1.7", {"192.168.1.020"});
  EXPECT_EQ(plan.candidates.size(), 253u);
  EXPECT_EQ(plan.skipped_existing, 1u);
  EXPECT_EQ(std::count(plan.candidates.begin(), plan.candidates.end(), "192.168.1.20"), 1);
}

// A missing "devices" key and an empty list both give no addresses. An entry without text "ip", a
// non-object entry, a "devices" object and a top-level array all throw.
TEST(ConfiguredAddressesTest, ShapesOfTheConfiguration) {
  EXPECT_TRUE(configured_addresses(Json::parse(R"({"poll_interval": 5})")).empty());
  EXPECT_TRUE(configured_addresses(Json::parse(R"({"devices": []})")).empty());
  for (const char* bad : {R"({"devices": [{"label": "no ip"}]})", R"({"devices": [{"ip": null}]})",
                          R"({"devices": [5]})", R"({"devices": {"ip": "10.0.0.1"}})", "[]"}) {
    EXPECT_THROW(configured_addresses(Json::parse(bad)), std::runtime_error) << bad;
  }
}

// The probe carries the scanner's User-Agent as its only header, sends no body and uses the 1.5 s
// per-probe timeout.
TEST(ProbeTest, RequestIsAShortGetWithTheScannerAgent) {
  const HttpRequest req = probe_request("192.168.1.9");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://192.168.1.9/api/system/info");
  EXPECT_EQ(req.headers, std::vector<std::string>{"User-Agent: Tallyrig-Scanner"});
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.timeout, 1.5);
}

// Builds a reply that reached the miner, with ok set. The "no reply" case below sets only error
// instead.
HttpResponse reply(long status, std::string body) {
  HttpResponse r;
  r.ok = true;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A hit needs status 200 and a JSON object with a numeric hashRate and an ASICModel key. Any other
// 2xx status is not a hit. Hostname, model and version are copied as sent, even null or non-text,
// and become "" only when absent. A null ASICModel still counts, so the key's presence is what
// matters. 1062.87 becomes 1063.0.
TEST(ProbeTest, OnlyAMinerAnsweringOkIsAHit) {
  HttpResponse failed;
  failed.error = "timed out";
  const std::string miner =
      R"({"hostname":"bitaxe","ASICModel":"BM1370","version":"v2.15.0","hashRate":1062.87})";
  struct {
    const char* name;
    HttpResponse reply;
    const char* expected;  // the hit's JSON, or nullptr for no result
  } cases[] = {
      {"miner", reply(200, miner),
       R"({"ip":"10.0.0.9","hostname":"bitaxe","model":"BM1370","version":"v2.15.0","hashRate":1063.0})"},
      {"no hostname or version", reply(200, R"({"ASICModel":"BM1366","hashRate":500})"),
       R"({"ip":"10.0.0.9","hostname":"","model":"BM1366","version":"","hashRate":500})"},
      {"values copied unchanged",
       reply(200, R"({"hostname":null,"ASICModel":{"chips":2},"version":7,"hashRate":-3})"),
       R"({"ip":"10.0.0.9","hostname":null,"model":{"chips":2},"version":7,"hashRate":-3})"},
      {"ASICModel null still counts", reply(200, R"({"ASICModel":null,"hashRate":1.5})"),
       R"({"ip":"10.0.0.9","hostname":"","model":null,"version":"","hashRate":2.0})"},
      {"status 204", reply(204, miner), nullptr},
      {"status 201", reply(201, miner), nullptr},
      {"status 500", reply(500, miner), nullptr},
      {"no reply", failed, nullptr},
      {"not JSON", reply(200, "<html>AxeOS</html>"), nullptr},
      {"empty body", reply(200, ""), nullptr},
      {"array", reply(200, "[1,2]"), nullptr},
      {"no ASICModel", reply(200, R"({"hashRate":500})"), nullptr},
      {"no hashRate", reply(200, R"({"ASICModel":"BM1370"})"), nullptr},
      {"null hashRate", reply(200, R"({"ASICModel":"BM1370","hashRate":null})"), nullptr},
      {"text hashRate", reply(200, R"({"ASICModel":"BM1370","hashRate":"500"})"), nullptr},
      {"boolean hashRate", reply(200, R"({"ASICModel":"BM1370","hashRate":true})"), nullptr},
  };
  for (const auto& c : cases) {
    const auto hit = probe("10.0.0.9", c.reply);
    if (c.expected == nullptr) {
      EXPECT_FALSE(hit.has_value()) << c.name;
    } else {
      ASSERT_TRUE(hit.has_value()) << c.name;
      EXPECT_EQ(hit->to_json().dump(), c.expected) << c.name;
    }
  }
}

// Ties go to even: 512.5 -> 512.0, 513.5 -> 514.0, -2.5 -> -2.0 and 0.5 -> 0.0. 1e3 parses as a
// float, so it stays a float. An integer passes unchanged, even the largest unsigned 64-bit value.
TEST(ProbeTest, HashRateBecomesAWholeNumberOfTheSameKind) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"512.5", "512.0"},  {"513.5", "514.0"}, {"512.49", "512.0"},
      {"512.51", "513.0"}, {"900", "900"},     {"0.5", "0.0"},
      {"1e3", "1000.0"},   {"-2.5", "-2.0"},   {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_hash_rate(Json::parse(c.in)).dump(), c.out) << c.in;
  }
}

TEST(SortHitsTest, ByTheFourNumbers) {
  std::vector<ScanHit> hits;
  for (const char* ip : {"10.0.0.10", "10.0.0.9", "10.0.0.100", "10.0.0.2"}) {
    // Aggregate order is ip, hostname, model, version, hashRate.
    hits.push_back(ScanHit{ip, "", "", "", 0});
  }
  sort_hits(hits);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.ip);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.2", "10.0.0.9", "10.0.0.10", "10.0.0.100"}));
}

// A miner reply with one '%' where miner_body puts the hashRate text.
const char* kMinerBody =
    R"({"hostname":"bx","ASICModel":"BM1370","version":"v2.15.0","hashRate":%})";

std::string miner_body(const std::string& rate) {
  std::string body = kMinerBody;
  // Only the first '%' is replaced; the template has exactly one.
  body.replace(body.find('%'), 1, rate);
  return body;
}

TEST(RunScanTest, ProbesEveryCandidateAndListsTheMinersInAddressOrder) {
  lan_test::ScriptedEngine engine;
  engine.answer("http://192.168.1.10/api/system/info", reply(200, miner_body("900")));
  engine.answer("http://192.168.1.9/api/system/info", reply(200, miner_body("513.5")));
  engine.answer("http://192.168.1.30/api/system/info", reply(204, ""));
  engine.answer("http://192.168.1.31/api/system/info", reply(200, R"({"hashRate":5})"));
  engine.answer("http://192.168.1.32/api/system/info",
                reply(200, R"({"ASICModel":"BM1370","hashRate":null})"));

  const Json report = run_scan("192.168.1.7", {"192.168.1.20", "10.0.0.5"}, engine);

  EXPECT_EQ(
      report.dump(),
      R"({"found":[)"
      R"({"ip":"192.168.1.9","hostname":"bx","model":"BM1370","version":"v2.15.0","hashRate":514.0},)"
      R"({"ip":"192.168.1.10","hostname":"bx","model":"BM1370","version":"v2.15.0","hashRate":900}],)"
      R"("scanned":252,"subnet":"192.168.1.0/24","host":"192.168.1.7","skipped_existing":2})");
  // The recorded run shows that every candidate goes to one engine run in ascending order, with
  // kScanMaxInFlight and kScanCollectLimit.
  ASSERT_EQ(engine.runs().size(), 1u);
  const auto& run = engine.runs()[0];
  EXPECT_EQ(run.max_in_flight, 64u);
  EXPECT_EQ(run.overall_timeout, std::optional<double>(15.0));
  ASSERT_EQ(run.requests.size(), 252u);
  EXPECT_EQ(run.requests[0].url, "http://192.168.1.1/api/system/info");
  EXPECT_EQ(run.requests[251].url, "http://192.168.1.254/api/system/info");
  for (const auto& req : run.requests) {
    EXPECT_EQ(req.timeout, 1.5) << req.url;
    EXPECT_EQ(req.headers, std::vector<std::string>{"User-Agent: Tallyrig-Scanner"}) << req.url;
  }
}

// The engine returns false after 100 completions. run_scan must then throw ScanTimeout naming the
// subnet and the limit, and return no report at all.
TEST(RunScanTest, CollectionLimitPassedSendsNoReport) {
  lan_test::ScriptedEngine engine;
  engine.answer("http://10.1.2.9/api/system/info", reply(200, miner_body("1")));
  engine.expire_after(100);  // the limit passes with 100 probes reported
  try {
    run_scan("10.1.2.3", {}, engine);
    FAIL() << "expected ScanTimeout";
  } catch (const ScanTimeout& e) {
    EXPECT_STREQ(e.what(), "scan of 10.1.2.0/24: not every probe ended within 15.0 s");
  }
}

// Configuring all 254 addresses, host included, leaves nothing to probe: scanned 0,
// skipped_existing 254.
TEST(RunScanTest, EverythingConfiguredProbesNothing) {
  std::set<std::string> configured;
  for (int n = 1; n <= 254; ++n) configured.insert("10.0.0." + std::to_string(n));
  lan_test::ScriptedEngine engine;
  const Json report = run_scan("10.0.0.1", configured, engine);
  EXPECT_EQ(
      report.dump(),
      R"({"found":[],"scanned":0,"subnet":"10.0.0.0/24","host":"10.0.0.1","skipped_existing":254})");
  // Either no engine run or a run with no requests is accepted.
  EXPECT_TRUE(engine.runs().empty() || engine.runs()[0].requests.empty());
}

}  // namespace
}  // namespace tallyrig
