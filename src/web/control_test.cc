#include "web/control.h"

#include <gtest/gtest.h>

#include "web/web_test_support.h"

namespace tallyrig {
namespace {

using webtest::Fixture;

// A malformed literal throws from Json::parse and fails the test at once.
Json body(const std::string& text) { return Json::parse(text); }

// Reads the "error" string of a reply body; a body without one throws, so this suits refusal
// replies only.
std::string error_of(const Reply& r) { return Json::parse(r.body).at("error").get<std::string>(); }

// Telemetry of a device that has answered. Its 120 accepted and 3 rejected shares are what a
// restarted baseline is expected to copy.
const Json kTelemetry = Json{{"sharesAccepted", 120}, {"sharesRejected", 3}, {"hashRate", 1000.5}};

// The 399.9 case shows the value is truncated before the range test. The last three cases show
// that the fixed key order, not the body's, picks which refusal is reported.
TEST(ControlTest, TuneRefusalsSendNothing) {
  struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"frequency": "abc"})", "IP required"},
      {R"({"ip": "", "frequency": 500})", "IP required"},
      {R"({"ip": 0, "frequency": 500})", "IP required"},
      {R"({"ip": "10.0.0.1"})", "No settings to apply"},
      {R"({"ip": "10.0.0.1", "frequency": null})", "No settings to apply"},
      {R"({"ip": "10.0.0.1", "frequency": 399.9})", "frequency=399 outside safe range 400-700"},
      {R"({"ip": "10.0.0.1", "frequency": 750})", "frequency=750 outside safe range 400-700"},
      {R"({"ip": "10.0.0.1", "frequency": false})", "frequency=0 outside safe range 400-700"},
      {R"({"ip": "10.0.0.1", "frequency": true})", "frequency=1 outside safe range 400-700"},
      {R"({"ip": "10.0.0.1", "frequency": "575.0"})", "frequency must be a number"},
      {R"({"ip": "10.0.0.1", "frequency": [575]})", "frequency must be a number"},
      {R"({"ip": "10.0.0.1", "frequency": {}})", "frequency must be a number"},
      {R"({"ip": "10.0.0.1", "coreVoltage": 999})", "coreVoltage=999 outside safe range 1000-1300"},
      {R"({"ip": "10.0.0.1", "coreVoltage": 1301})",
       "coreVoltage=1301 outside safe range 1000-1300"},
      {R"({"ip": "10.0.0.1", "fanspeed": -5})", "fanspeed=-5 outside safe range 0-100"},
      {R"({"ip": "10.0.0.1", "fanspeed": 101})", "fanspeed=101 outside safe range 0-100"},
      {R"({"ip": "10.0.0.1", "fanspeed": "50.5"})", "fanspeed must be a number"},
      {R"({"ip": "10.0.0.1", "fanspeed": ""})", "fanspeed must be a number"},
      {R"({"ip": "10.0.0.1", "autofanspeed": "on"})", "autofanspeed must be a number"},
      {R"({"ip": "10.0.0.1", "frequency": 1e300})", "frequency must be a number"},
      // The fixed key order decides which refusal is reported, not the body's order.
      {R"({"ip": "10.0.0.1", "coreVoltage": "abc", "frequency": 800})",
       "frequency=800 outside safe range 400-700"},
      {R"({"ip": "10.0.0.1", "frequency": 800, "coreVoltage": "abc"})",
       "frequency=800 outside safe range 400-700"},
      {R"({"ip": "10.0.0.1", "autofanspeed": "x", "fanspeed": 200})",
       "fanspeed=200 outside safe range 0-100"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add_state("10.0.0.1", "a", kTelemetry);
    const Reply r = api_device_tune(f.ctx, body(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    // A refusal must leave the fake client with no recorded call and the device with no event.
    EXPECT_TRUE(f.client.calls().empty()) << c.body;
    EXPECT_TRUE(f.events_of("10.0.0.1").empty()) << c.body;
  }
}

// The second case sends the keys in reverse order with text, fractional and boolean values. It
// expects integers in kTuneKeys order, with manualFanSpeed only in the PATCH body. The hostname
// case shows that unknown keys are dropped.
TEST(ControlTest, TuneSendsIntegersInFixedOrder) {
  struct {
    const char* body;
    const char* patch;    // the PATCH body the miner receives
    const char* applied;  // the answer's "applied"
    const char* event;
  } cases[] = {
      {R"({"ip": "10.0.0.1", "frequency": 700.9})", R"({"frequency":700})", R"({"frequency":700})",
       "Tuning applied: frequency=700"},
      {R"({"autofanspeed": true, "fanspeed": "50", "coreVoltage": 1137.5, "frequency": " 575 ", "ip": "10.0.0.1"})",
       R"({"frequency":575,"coreVoltage":1137,"fanspeed":50,"manualFanSpeed":50,"autofanspeed":1})",
       R"({"frequency":575,"coreVoltage":1137,"fanspeed":50,"autofanspeed":1})",
       "Tuning applied: frequency=575, coreVoltage=1137, fanspeed=50, autofanspeed=1"},
      {R"({"ip": "10.0.0.1", "frequency": null, "coreVoltage": 1150})", R"({"coreVoltage":1150})",
       R"({"coreVoltage":1150})", "Tuning applied: coreVoltage=1150"},
      {R"({"ip": "10.0.0.1", "autofanspeed": 7})", R"({"autofanspeed":7})", R"({"autofanspeed":7})",
       "Tuning applied: autofanspeed=7"},
      {R"({"ip": "10.0.0.1", "fanspeed": 0, "hostname": "x"})",
       R"({"fanspeed":0,"manualFanSpeed":0})", R"({"fanspeed":0})", "Tuning applied: fanspeed=0"},
      {R"({"ip": "10.0.0.1", "frequency": 400, "coreVoltage": 1300})",
       R"({"frequency":400,"coreVoltage":1300})", R"({"frequency":400,"coreVoltage":1300})",
       "Tuning applied: frequency=400, coreVoltage=1300"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add_state("10.0.0.1", "a", kTelemetry);
    const Reply r = api_device_tune(f.ctx, body(c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    // The answer is compared as exact text, so both key order and integer form are pinned.
    EXPECT_EQ(r.body, std::string(R"({"ok":true,"applied":)") + c.applied + "}") << c.body;
    const auto calls = f.client.calls();
    ASSERT_EQ(calls.size(), 1u) << c.body;
    EXPECT_EQ(calls[0].op, "patch");
    EXPECT_EQ(calls[0].ip, "10.0.0.1");
    // The PATCH is expected to carry a 5-second timeout.
    EXPECT_EQ(calls[0].timeout, 5.0);
    EXPECT_EQ(calls[0].body.dump(), c.patch) << c.body;
    EXPECT_EQ(f.events_of("10.0.0.1"), std::vector<std::string>{c.event}) << c.body;
  }
}

TEST(ControlTest, TuneRestartsTheBaselineOfADeviceWithTelemetry) {
  Fixture f;
  f.add_state("10.0.0.1", "a", kTelemetry);
  f.add_state("10.0.0.2", "never answered");
  const double created = f.clock.now();
  // Advancing 60 seconds makes a restarted baseline show as created + 60.
  f.clock.advance(60);
  f.table.with_lock([](StateMap& st) {
    st.find("10.0.0.1")->history.push_back(HistoryPoint::from_record(1, kTelemetry));
    return 0;
  });
  ASSERT_EQ(api_device_tune(f.ctx, body(R"({"ip": "10.0.0.1", "frequency": 575})")).status, 200);
  ASSERT_EQ(api_device_tune(f.ctx, body(R"({"ip": "10.0.0.2", "frequency": 575})")).status, 200);
  const auto s = *f.state_of("10.0.0.1");
  // The baseline restarts at the current time with the latest telemetry's 120 accepted and 3
  // rejected shares, and the history point survives the tune.
  EXPECT_EQ(s.session_start, created + 60);
  EXPECT_EQ(s.session_shares_start, Json(120));
  EXPECT_EQ(s.session_hwerrors_start, Json(3));
  EXPECT_EQ(s.history.size(), 1u);
  const auto never = *f.state_of("10.0.0.2");
  // A device that never answered keeps its creation time and null share start, yet still gets the
  // tuning event.
  EXPECT_EQ(never.session_start, created);
  EXPECT_TRUE(never.session_shares_start.is_null());
  EXPECT_EQ(f.events_of("10.0.0.2"), std::vector<std::string>{"Tuning applied: frequency=575"});
}

// The leading space shows that the address is sent untrimmed. The empty order() shows that no
// table entry is created for an address outside the fleet.
TEST(ControlTest, TuneOfAddressOutsideTheFleetIsSentAsGiven) {
  Fixture f;
  const Reply r = api_device_tune(f.ctx, body(R"({"ip": " 10.0.0.9", "coreVoltage": 1200})"));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(f.client.calls().size(), 1u);
  EXPECT_EQ(f.client.calls()[0].ip, " 10.0.0.9");
  EXPECT_TRUE(f.order().empty());
}

// Each miner call fails with 125 code points alternating "x" and "é", and the expected text keeps
// the first 120 of them.
TEST(ControlTest, FailedMinerCallsChangeNothing) {
  std::string long_text;
  for (int i = 0; i < 125; ++i) long_text += (i % 2 ? "\u00e9" : "x");
  // 120 code points are 60 one-byte "x" plus 60 two-byte "é", so the prefix is 60 + 120 = 180
  // bytes.
  const std::string cut = long_text.substr(0, 60 + 60 * 2);  // 120 code points
  struct {
    const char* op;
    const char* body;
    std::string error;
  } cases[] = {
      {"patch", R"({"ip": "10.0.0.1", "frequency": 600})", "Failed to apply: " + cut},
      {"patch", R"({"ip": "10.0.0.1", "preset": "max"})", "Failed: " + cut},
      {"restart", R"({"ip": "10.0.0.1"})", cut},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add_state("10.0.0.1", "a", kTelemetry);
    const double created = f.clock.now();
    f.clock.advance(30);
    f.client.fail(c.op, "10.0.0.1", long_text);
    const Json b = body(c.body);
    // The body picks the handler: a frequency key means tune, a preset key means preset, and
    // anything else means restart.
    const Reply r = b.contains("frequency") ? api_device_tune(f.ctx, b)
                    : b.contains("preset")  ? api_device_preset(f.ctx, b)
                                            : api_device_restart(f.ctx, b);
    EXPECT_EQ(r.status, 500) << c.body;
    // The prefix differs by handler: "Failed to apply: " for tune, "Failed: " for preset, and none
    // for restart.
    EXPECT_EQ(error_of(r), c.error) << c.body;
    EXPECT_TRUE(f.events_of("10.0.0.1").empty()) << c.body;
    // The clock moved 30 seconds, so an unchanged session_start proves that no baseline restart
    // followed the failure.
    EXPECT_EQ(f.state_of("10.0.0.1")->session_start, created) << c.body;
  }
}

// Preset names match exactly and case-sensitively. Every refusal, including a missing ip, a null
// name or a list, answers "Bad preset" and sends nothing.
TEST(ControlTest, Presets) {
  struct {
    const char* body;
    int status;
    const char* answer;
    const char* event;
  } cases[] = {
      {R"({"ip": "10.0.0.1", "preset": "balanced"})", 200,
       R"({"ok":true,"applied":{"frequency":575,"coreVoltage":1185},"preset":"Balanced"})",
       "Preset applied: Balanced (575 MHz / 1185 mV)"},
      {R"({"ip": "10.0.0.1", "preset": "max"})", 200,
       R"j({"ok":true,"applied":{"frequency":625,"coreVoltage":1225},"preset":"Max (risky)"})j",
       "Preset applied: Max (risky) (625 MHz / 1225 mV)"},
      {R"({"ip": "10.0.0.1", "preset": "stock"})", 200,
       R"({"ok":true,"applied":{"frequency":525,"coreVoltage":1150},"preset":"Stock"})",
       "Preset applied: Stock (525 MHz / 1150 mV)"},
      {R"({"ip": "10.0.0.1", "preset": "Balanced"})", 400, R"({"error":"Bad preset"})", nullptr},
      {R"({"preset": "balanced"})", 400, R"({"error":"Bad preset"})", nullptr},
      {R"({"ip": "10.0.0.1"})", 400, R"({"error":"Bad preset"})", nullptr},
      {R"({"ip": "10.0.0.1", "preset": null})", 400, R"({"error":"Bad preset"})", nullptr},
      {R"({"ip": "10.0.0.1", "preset": ["max"]})", 400, R"({"error":"Bad preset"})", nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.add_state("10.0.0.1", "a", kTelemetry);
    const Reply r = api_device_preset(f.ctx, body(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    if (c.event == nullptr) {
      EXPECT_TRUE(f.client.calls().empty()) << c.body;
      continue;
    }
    ASSERT_EQ(f.client.calls().size(), 1u);
    // The PATCH body equals the answer's "applied", so only frequency and coreVoltage reach the
    // miner.
    EXPECT_EQ(f.client.calls()[0].body, Json::parse(c.answer)["applied"]);
    EXPECT_EQ(f.events_of("10.0.0.1"), std::vector<std::string>{c.event});
    // The restarted baseline takes the 120 accepted shares from kTelemetry.
    EXPECT_EQ(f.state_of("10.0.0.1")->session_shares_start, Json(120));
  }
}

// The clock moves 5 seconds before the restart, so a restarted baseline would show up as a changed
// session_start.
TEST(ControlTest, RestartLogsAndLeavesTheBaseline) {
  Fixture f;
  f.add_state("10.0.0.1", "a", kTelemetry);
  const double created = f.clock.now();
  f.clock.advance(5);
  EXPECT_EQ(api_device_restart(f.ctx, body(R"({"ip": "10.0.0.1"})")).body, R"({"ok":true})");
  EXPECT_EQ(f.events_of("10.0.0.1"), std::vector<std::string>{"Restart command sent"});
  EXPECT_EQ(f.state_of("10.0.0.1")->session_start, created);
  ASSERT_EQ(f.client.calls().size(), 1u);
  EXPECT_EQ(f.client.calls()[0].op, "restart");
  EXPECT_EQ(f.client.calls()[0].timeout, 5.0);
  EXPECT_EQ(error_of(api_device_restart(f.ctx, body(R"({"ip": null})"))), "IP required");
}

TEST(ControlTest, SessionReset) {
  Fixture f;
  f.add_state("10.0.0.1", "a", kTelemetry);
  f.add_state("10.0.0.2", "never answered");
  f.table.with_lock([](StateMap& st) {
    st.find("10.0.0.1")->history.push_back(HistoryPoint::from_record(1, kTelemetry));
    return 0;
  });
  f.clock.advance(100);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.9"}) {
    EXPECT_EQ(api_reset_session(f.ctx, Json{{"ip", ip}}).body, R"({"ok":true})") << ip;
  }
  const auto a = *f.state_of("10.0.0.1");
  EXPECT_EQ(a.history.size(), 0u);
  EXPECT_EQ(a.session_start, f.clock.now());
  // The share start is taken again from the latest telemetry, which the reset keeps.
  EXPECT_EQ(a.session_shares_start, Json(120));
  EXPECT_TRUE(a.latest.has_value());
  const auto b = *f.state_of("10.0.0.2");
  EXPECT_EQ(b.session_start, f.clock.now());
  // Without telemetry both starts stay null, while the start time still moves to now.
  EXPECT_TRUE(b.session_shares_start.is_null());
  EXPECT_TRUE(b.session_hwerrors_start.is_null());
  EXPECT_EQ(f.events_of("10.0.0.2"), std::vector<std::string>{"Benchmark session reset"});
  // None of the three resets contacts a miner.
  EXPECT_TRUE(f.client.calls().empty());
  // An object ip is refused like a missing one.
  EXPECT_EQ(error_of(api_reset_session(f.ctx, body(R"({"ip": {}})"))), "IP required");
}

}  // namespace
}  // namespace tallyrig
