/*
 * Tests the pool endpoint using a Fixture whose fake client records each device call. The tests
 * cover refusals that send and log nothing, conversion of accepted values into the patch and the
 * "applied" list, event texts and the restart path, and failures of the patch and of the restart.
 * Separate cases check how pools_for builds the `pools` array from a reported record.
 */
#include "web/pool.h"

#include <gtest/gtest.h>

#include "web/web_test_support.h"

namespace tallyrig {
namespace {

using webtest::Fixture;

Json body(const std::string& text) { return Json::parse(text); }

// Expects the reply body to be JSON carrying an "error" string.
std::string error_of(const Reply& r) { return Json::parse(r.body).at("error").get<std::string>(); }

// Each refusal must come with a 400, its exact message, no client call and no event. Ports are
// read with saturation, so false, 1e20, "99999999999999999999" and a huge negative all fail as
// "out of range". Difficulty 1e20, text such as " " or "3333.0", arrays, objects and "yes" fail as
// "must be an integer".
TEST(PoolTest, RefusalsSendNothing) {
  struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"stratumPort": "x"})", "IP required"},
      {R"({"ip": "", "stratumURL": "a"})", "IP required"},
      {R"({"ip": "10.0.0.1"})", "No pool settings to apply"},
      {R"({"ip": "10.0.0.1", "stratumURL": null, "stratumUser": "", "hostname": "h"})",
       "No pool settings to apply"},
      {R"({"ip": "10.0.0.1", "stratumPort": 0})", "stratumPort out of range"},
      {R"({"ip": "10.0.0.1", "stratumPort": 65536})", "stratumPort out of range"},
      {R"({"ip": "10.0.0.1", "stratumPort": -1})", "stratumPort out of range"},
      {R"({"ip": "10.0.0.1", "stratumPort": false})", "stratumPort out of range"},
      {R"({"ip": "10.0.0.1", "stratumPort": 1e20})", "stratumPort out of range"},
      {R"({"ip": "10.0.0.1", "fallbackStratumPort": "99999999999999999999"})",
       "fallbackStratumPort out of range"},
      {R"({"ip": "10.0.0.1", "stratumPort": -18446744073709551615})", "stratumPort out of range"},
      {R"({"ip": "10.0.0.1", "stratumSuggestedDifficulty": 1e20})",
       "stratumSuggestedDifficulty must be an integer"},
      {R"({"ip": "10.0.0.1", "stratumPort": " "})", "stratumPort must be an integer"},
      {R"({"ip": "10.0.0.1", "stratumPort": "3333.0"})", "stratumPort must be an integer"},
      {R"({"ip": "10.0.0.1", "fallbackStratumPort": [1]})",
       "fallbackStratumPort must be an integer"},
      {R"({"ip": "10.0.0.1", "stratumTLS": "yes"})", "stratumTLS must be an integer"},
      {R"({"ip": "10.0.0.1", "fallbackStratumSuggestedDifficulty": {"a": 1}})",
       "fallbackStratumSuggestedDifficulty must be an integer"},
  };
  // A fresh fixture holding a state for the address is used for each case, so the refusal comes
  // from the body and not from a missing device.
  for (const auto& c : cases) {
    Fixture f;
    f.add_state("10.0.0.1", "a");
    const Reply r = api_device_pool(f.ctx, body(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    EXPECT_TRUE(f.client.calls().empty()) << c.body;
    EXPECT_TRUE(f.events_of("10.0.0.1").empty()) << c.body;
  }
}

// No state is added here, so each patch holds only the flat keys. The cases show these
// conversions: 3333.7 becomes 3333; an empty port is dropped while the URL is trimmed; true and
// false become 1 and 0; a password is sent but not listed; "hostname" is ignored; the patch
// follows POOL_FIELDS order rather than body order.
TEST(PoolTest, ConvertsTakenValues) {
  struct {
    const char* body;
    const char* patch;
    const char* applied;
  } cases[] = {
      {R"({"ip": "a", "stratumPort": "3333"})", R"({"stratumPort":3333})", R"(["stratumPort"])"},
      {R"({"ip": "a", "stratumPort": 3333.7})", R"({"stratumPort":3333})", R"(["stratumPort"])"},
      {R"({"ip": "a", "stratumPort": 65535})", R"({"stratumPort":65535})", R"(["stratumPort"])"},
      {R"({"ip": "a", "stratumPort": "", "stratumURL": " pool.example "})",
       R"({"stratumURL":"pool.example"})", R"(["stratumURL"])"},
      {R"({"ip": "a", "stratumTLS": true, "fallbackStratumTLS": false})",
       R"({"stratumTLS":1,"fallbackStratumTLS":0})", R"(["fallbackStratumTLS","stratumTLS"])"},
      {R"({"ip": "a", "fallbackStratumSuggestedDifficulty": -5})",
       R"({"fallbackStratumSuggestedDifficulty":-5})", R"(["fallbackStratumSuggestedDifficulty"])"},
      {R"({"ip": "a", "stratumUser": "   "})", R"({"stratumUser":""})", R"(["stratumUser"])"},
      {R"({"ip": "a", "stratumUser": 42})", R"({"stratumUser":"42"})", R"(["stratumUser"])"},
      {R"({"ip": "a", "stratumPassword": " s3cret "})", R"({"stratumPassword":"s3cret"})", "[]"},
      {R"({"ip": "a", "stratumURL": "u", "fallbackStratumPort": 3334, "stratumPassword": "p", "hostname": "h"})",
       R"({"stratumURL":"u","stratumPassword":"p","fallbackStratumPort":3334})",
       R"(["fallbackStratumPort","stratumURL"])"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Reply r = api_device_pool(f.ctx, body(c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    // There is no "restart" key in these bodies, so every reply ends with "restarted":false.
    EXPECT_EQ(r.body,
              std::string(R"({"ok":true,"applied":)") + c.applied + R"(,"restarted":false})")
        << c.body;
    ASSERT_EQ(f.client.calls().size(), 1u) << c.body;
    EXPECT_EQ(f.client.calls()[0].body.dump(), c.patch) << c.body;
    // Checks that each recorded patch call carries a 5-second timeout.
    EXPECT_EQ(f.client.calls()[0].timeout, 5.0);
  }
}

// All twelve keys are accepted. safe_keys then drops the two password keys and returns the other
// ten in sorted order.
TEST(PoolTest, SafeKeysAreSortedAndNeverNamePasswords) {
  const Json all = read_pool_settings(body(R"({
      "stratumURL": "u", "stratumPort": 1, "stratumUser": "w", "stratumPassword": "p",
      "stratumTLS": 0, "stratumSuggestedDifficulty": 1000,
      "fallbackStratumURL": "u", "fallbackStratumPort": 1, "fallbackStratumUser": "w",
      "fallbackStratumPassword": "p", "fallbackStratumTLS": 0,
      "fallbackStratumSuggestedDifficulty": 1000})"))
                       .settings;
  EXPECT_EQ(all.size(), 12u);
  EXPECT_EQ(safe_keys(all),
            (std::vector<std::string>{
                "fallbackStratumPort", "fallbackStratumSuggestedDifficulty", "fallbackStratumTLS",
                "fallbackStratumURL", "fallbackStratumUser", "stratumPort",
                "stratumSuggestedDifficulty", "stratumTLS", "stratumURL", "stratumUser"}));
}

// The text "false" counts as present and triggers a restart. events_of lists the newest event
// first, which is why the restart event comes before the update event.
TEST(PoolTest, EventsAndRestart) {
  Fixture f;
  f.add_state("10.0.0.1", "a");
  Reply r = api_device_pool(
      f.ctx,
      body(
          R"({"ip": "10.0.0.1", "stratumURL": "u", "stratumPort": 3333, "stratumPassword": "hunter2", "restart": "false"})"));
  EXPECT_EQ(r.body, R"({"ok":true,"applied":["stratumPort","stratumURL"],"restarted":true})");
  EXPECT_EQ(f.events_of("10.0.0.1"),
            (std::vector<std::string>{"Restart sent (pool config change)",
                                      "Pool config updated: stratumPort, stratumURL"}));
  const auto calls = f.client.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The restart is the second call, made only after the patch succeeded.
  EXPECT_EQ(calls[1].op, "restart");
  EXPECT_EQ(calls[1].timeout, 5.0);

  // Here "restart": 0 does not restart. The only key sent is a password, so "applied" is empty and
  // the newest event is the bare prefix.
  r = api_device_pool(f.ctx,
                      body(R"({"ip": "10.0.0.1", "stratumPassword": "hunter2", "restart": 0})"));
  EXPECT_EQ(r.body, R"({"ok":true,"applied":[],"restarted":false})");
  EXPECT_EQ(f.events_of("10.0.0.1").front(), "Pool config updated: ");
  // No event may reveal the password value or even a password key name.
  for (const std::string& e : f.events_of("10.0.0.1")) {
    EXPECT_EQ(e.find("hunter2"), std::string::npos);
    EXPECT_EQ(e.find("Password"), std::string::npos);
  }
}

// A 150-character restart error comes back cut to 120 inside a 200 reply. The update event is
// still logged, but no restart event is.
TEST(PoolTest, FailedRestartIsReportedInsideSuccess) {
  Fixture f;
  f.add_state("10.0.0.1", "a");
  f.client.fail("restart", "10.0.0.1", std::string(150, 'r'));
  const Reply r =
      api_device_pool(f.ctx, body(R"({"ip": "10.0.0.1", "stratumUser": "w", "restart": true})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"applied":["stratumUser"],"restartError":")" +
                        std::string(120, 'r') + "\"}");
  EXPECT_EQ(f.events_of("10.0.0.1"), std::vector<std::string>{"Pool config updated: stratumUser"});
}

// If the patch fails, there is only one call, so no restart follows, and nothing is logged.
TEST(PoolTest, FailedPatchLogsNothingAndDoesNotRestart) {
  Fixture f;
  f.add_state("10.0.0.1", "a");
  f.client.fail("patch", "10.0.0.1", "HTTP 400 from 10.0.0.1");
  const Reply r =
      api_device_pool(f.ctx, body(R"({"ip": "10.0.0.1", "stratumUser": "w", "restart": true})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Failed to apply: HTTP 400 from 10.0.0.1");
  EXPECT_EQ(f.client.calls().size(), 1u);
  EXPECT_TRUE(f.events_of("10.0.0.1").empty());
}

// The primary is id 1 and the fallback is id 0, so when both change, the output lists id 1 first.
// "*****" stands for the stored password as the miner reports it.
const char* kReportedPools = R"({
  "primaryPoolIndex": 1, "secondaryPoolIndex": 0, "stratumURL": "old",
  "pools": [
    {"id": 0, "stratumURL": "solo.example", "stratumPort": 3333, "stratumUser": "w0",
     "stratumPassword": "*****", "stratumTLS": 0, "stratumDecodeCoinbase": true},
    {"id": 1, "stratumURL": "public.example", "stratumPort": 21496, "stratumUser": "w1",
     "stratumPassword": "*****", "stratumTLS": 0, "stratumDecodeCoinbase": true}
  ]})";

// Changing the port alters only that field of the id 1 entry. Fallback keys land under their entry
// names in id 0, and a new password replaces "*****". Changing both sides gives two entries,
// primary first.
TEST(PoolTest, PoolsArrayCarriesTheChangedEntriesAsReported) {
  struct {
    const char* body;
    const char* pools;  // nullptr: no "pools" key
  } cases[] = {
      {R"({"stratumPort": 4444})",
       R"([{"id":1,"stratumURL":"public.example","stratumPort":4444,"stratumUser":"w1","stratumPassword":"*****","stratumTLS":0,"stratumDecodeCoinbase":true}])"},
      {R"({"fallbackStratumURL": "f.example", "fallbackStratumPassword": "pw", "fallbackStratumTLS": 1})",
       R"([{"id":0,"stratumURL":"f.example","stratumPort":3333,"stratumUser":"w0","stratumPassword":"pw","stratumTLS":1,"stratumDecodeCoinbase":true}])"},
      {R"({"stratumUser": "n1", "fallbackStratumUser": "n0"})",
       R"([{"id":1,"stratumURL":"public.example","stratumPort":21496,"stratumUser":"n1","stratumPassword":"*****","stratumTLS":0,"stratumDecodeCoinbase":true},)"
       R"({"id":0,"stratumURL":"solo.example","stratumPort":3333,"stratumUser":"n0","stratumPassword":"*****","stratumTLS":0,"stratumDecodeCoinbase":true}])"},
  };
  for (const auto& c : cases) {
    const PoolSettings s = read_pool_settings(body(c.body));
    const std::optional<Json> pools = pools_for(body(kReportedPools), s.settings);
    ASSERT_TRUE(pools.has_value()) << c.body;
    EXPECT_EQ(pools->dump(), c.pools) << c.body;
  }
}

// Each of these gives nullopt: no "pools" key, "pools" that is not an array, index 3 matching
// neither an id nor a position, and no primaryPoolIndex.
TEST(PoolTest, NoPoolsArrayWithoutAReportedOne) {
  const Json settings = read_pool_settings(body(R"({"stratumPort": 4444})")).settings;
  EXPECT_FALSE(pools_for(body(R"({"stratumURL": "x"})"), settings));
  EXPECT_FALSE(pools_for(body(R"({"pools": "x"})"), settings));
  EXPECT_FALSE(pools_for(body(R"({"pools": [{"id": 0}], "primaryPoolIndex": 3})"), settings));
  EXPECT_FALSE(pools_for(body(R"({"pools": [{"id": 0}]})"), settings));
}

// With the reported record stored as the device's latest, the patch carries the flat key followed
// by the one changed entry.
TEST(PoolTest, PatchOfDeviceReportingPoolsCarriesFlatKeysThenPools) {
  Fixture f;
  f.add_state("10.0.0.1", "a", body(kReportedPools));
  ASSERT_EQ(api_device_pool(f.ctx, body(R"({"ip": "10.0.0.1", "stratumPort": 4444})")).status, 200);
  const Json sent = f.client.calls().at(0).body;
  EXPECT_EQ(
      sent.dump(),
      R"({"stratumPort":4444,"pools":[{"id":1,"stratumURL":"public.example","stratumPort":4444,)"
      R"("stratumUser":"w1","stratumPassword":"*****","stratumTLS":0,"stratumDecodeCoinbase":true}]})");
}

}  // namespace
}  // namespace tallyrig
