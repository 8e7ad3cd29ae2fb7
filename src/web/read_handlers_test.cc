/*
 * Tests the page and read handlers on a Fixture whose templates directory holds a probe template
 * that prints each rendered value between '|' separators. This lets the tests check HTML and
 * script escaping, the preset and bound JSON, the 404 cases, summaries in table order, and how the
 * configuration file is read or written by default.
 */
#include "web/read_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "web/web_test_support.h"

namespace tallyrig {
namespace {

using webtest::Fixture;

// Double braces render the address HTML-escaped, and triple braces insert the JSON texts
// unescaped.
constexpr const char* kProbeTemplate =
    "ip={{ip}}|presets={{{presets_json}}}|bounds={{{bounds_json}}}|ip_json={{{ip_json}}}";

class ReadHandlersTest : public ::testing::Test {
 protected:
  // Both page templates are written before each test, so every handler finds its file.
  void SetUp() override {
    std::filesystem::create_directories(f.ctx.templates_dir);
    webtest::spit(f.ctx.templates_dir + "/dashboard.html", kProbeTemplate);
    webtest::spit(f.ctx.templates_dir + "/device.html", kProbeTemplate);
  }
  Fixture f;
};

// The dashboard renders with an empty address, so ip_json is "".
TEST_F(ReadHandlersTest, DashboardGetsPresetsAndBoundsAndNoIp) {
  const Reply r = index(f.ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "ip=|presets="
            R"({"stock":{"frequency":525,"coreVoltage":1150,"label":"Stock"},)"
            R"("mild":{"frequency":550,"coreVoltage":1170,"label":"Mild OC"},)"
            R"("balanced":{"frequency":575,"coreVoltage":1185,"label":"Balanced"},)"
            R"("aggressive":{"frequency":600,"coreVoltage":1200,"label":"Aggressive"},)"
            R"j("max":{"frequency":625,"coreVoltage":1225,"label":"Max (risky)"}})j"
            R"(|bounds={"frequency":[400,700],"coreVoltage":[1000,1300],"fanspeed":[0,100]})"
            R"(|ip_json="")");
}

TEST_F(ReadHandlersTest, DevicePageEscapesTheAddressBothWays) {
  const std::string ip = "</script><x a='1'>&";
  f.add_state(ip, "odd");
  const Reply r = device_detail(f.ctx, ip);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, r.body.find('|')), "ip=&lt;/script&gt;&lt;x a=&apos;1&apos;&gt;&amp;");
  EXPECT_EQ(r.body.substr(r.body.rfind('|')),
            R"(|ip_json="\u003c/script\u003e\u003cx a='1'\u003e\u0026")");
}

// Matching is exact, so a trailing space or a leading zero does not find the state.
TEST_F(ReadHandlersTest, DevicePageOfUnknownDeviceIs404Text) {
  f.add_state("10.0.0.1", "a");
  for (const char* ip : {"10.0.0.99", "10.0.0.1 ", "010.0.0.1"}) {
    const Reply r = device_detail(f.ctx, ip);
    EXPECT_EQ(r.status, 404) << ip;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "Device not found. <a href='/'>Back to overview</a>") << ip;
  }
}

// A device with a state but no telemetry still gets its page.
TEST_F(ReadHandlersTest, DevicePageOfDeviceWithoutTelemetryRenders) {
  f.add_state("10.0.0.1", "a");
  EXPECT_EQ(device_detail(f.ctx, "10.0.0.1").status, 200);
}

// Both a missing file and an unclosed section must throw std::runtime_error.
TEST_F(ReadHandlersTest, MissingOrBrokenTemplateIsAFailure) {
  std::filesystem::remove(f.ctx.templates_dir + "/dashboard.html");
  EXPECT_THROW(index(f.ctx), std::runtime_error);
  webtest::spit(f.ctx.templates_dir + "/dashboard.html", "{{#open}} never closed");
  EXPECT_THROW(index(f.ctx), std::runtime_error);
}

// An empty table gives "[]". Adding an address again replaces its state but keeps its first
// position.
TEST_F(ReadHandlersTest, DevicesListInTableOrder) {
  EXPECT_EQ(api_devices(f.ctx).body, "[]");
  f.add_state("10.0.0.2", "b");
  f.add_state("10.0.0.1", "a");
  f.add_state("10.0.0.2", "b2");  // replaced in place
  const Reply r = api_devices(f.ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"([{"ip":"10.0.0.2","label":"b2","points":0,"history":[],"events":[]},)"
                    R"({"ip":"10.0.0.1","label":"a","points":0,"history":[],"events":[]}])");
}

// A single summary has no "history" key, unlike each entry in the fleet list.
TEST_F(ReadHandlersTest, OneDevice) {
  f.add_state("10.0.0.1", "a");
  EXPECT_EQ(api_device_one(f.ctx, "10.0.0.1").body,
            R"({"ip":"10.0.0.1","label":"a","points":0,"events":[]})");
  const Reply missing = api_device_one(f.ctx, "10.0.0.99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "application/json");
  EXPECT_EQ(missing.body, R"({"error":"device not found"})");
}

// With no file present, the default is returned and also written pretty-printed with two-space
// indentation.
TEST_F(ReadHandlersTest, ConfigWithoutFileWritesTheDefault) {
  const Reply r = api_config_get(f.ctx);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"devices":[],"poll_interval":5})");
  EXPECT_EQ(webtest::slurp(f.config.path()), "{\n  \"devices\": [],\n  \"poll_interval\": 5\n}");
}

// Unknown keys are kept in file order. A broken file throws ConfigError and is left unchanged on
// disk.
TEST_F(ReadHandlersTest, ConfigKeepsUnknownKeysAndFailsOnBadFile) {
  webtest::spit(
      f.config.path(),
      R"({"poll_interval": 7, "devices": [{"ip": "a", "label": "b", "x": 1}], "extra": true})");
  EXPECT_EQ(api_config_get(f.ctx).body,
            R"({"poll_interval":7,"devices":[{"ip":"a","label":"b","x":1}],"extra":true})");
  webtest::spit(f.config.path(), "{\"devices\": [");
  EXPECT_THROW(api_config_get(f.ctx), ConfigError);
  EXPECT_EQ(webtest::slurp(f.config.path()), "{\"devices\": [");
}

}  // namespace
}  // namespace tallyrig
