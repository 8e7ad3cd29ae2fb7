/*
 * Tests the settings reader and start-up helpers through an injected lookup, so no real
 * environment variable or socket is touched. Each table of texts is checked twice: against the
 * parsing helper directly and through read_settings, which must agree with it.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace tallyrig {
namespace {

// The map is captured by value, so the lookup stays valid after env_of returns; a name not in the
// map reads as unset.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The range is not checked here, so -1 and 0 come back as they are; a lone sign, hexadecimal,
// inner spaces, full-width digits and empty or blank text are refused.
TEST(SettingsTest, PortIsAWholeDecimalNumberOrStopsTheProgram) {
  struct {
    const char* text;
    std::optional<long long> want;
  } cases[] = {
      {"8080", 8080}, {" 8080 ", 8080}, {"+80", 80},     {"-1", -1},
      {"0", 0},       {"\t5050\n", 5050}, {"80a", {}},   {"80.5", {}},
      {"", {}},       {"  ", {}},         {"+", {}},     {"0x50", {}},
      {"8 0", {}},    {"１２", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whole_number(c.text), c.want) << "'" << c.text << "'";
    if (c.want) {
      EXPECT_EQ(read_settings(env_of({{"PORT", c.text}})).port, c.want);
    } else {
      // A refused text must throw SettingsError quoting the raw, untrimmed text; reaching
      // ADD_FAILURE means it was accepted.
      try {
        read_settings(env_of({{"PORT", c.text}}));
        ADD_FAILURE() << "accepted '" << c.text << "'";
      } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("PORT must be a whole number, got '") + c.text + "'");
      }
    }
  }
}

// Case changes, surrounding spaces and words such as "off" all stay on.
TEST(SettingsTest, OnOffSettingIsOffOnlyForFourExactTexts) {
  struct {
    const char* text;
    bool on;
  } cases[] = {
      {"0", false},  {"false", false}, {"no", false}, {"", false},
      {"1", true},   {"FALSE", true},  {"No", true},  {"off", true},
      {" 0", true},  {"0 ", true},     {"yes", true}, {"true", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_on(c.text), c.on) << "'" << c.text << "'";
    EXPECT_EQ(read_settings(env_of({{"MDNS_ENABLED", c.text}})).mdns_enabled, c.on) << c.text;
  }
}

// Texts other than PORT pass through untrimmed, and TALLYRIG_OPEN_BROWSER keeps "0" as text.
TEST(SettingsTest, DefaultsAndUnchangedTexts) {
  const Settings d = read_settings(env_of({}));
  EXPECT_EQ(d.host, "0.0.0.0");
  EXPECT_FALSE(d.port.has_value());
  EXPECT_EQ(d.mdns_name, "tallyrig");
  EXPECT_TRUE(d.mdns_enabled);
  EXPECT_FALSE(d.open_browser.has_value());

  const Settings s = read_settings(
      env_of({{"HOST", " 127.0.0.1"}, {"MDNS_NAME", "My Rig "}, {"TALLYRIG_OPEN_BROWSER", "0"}}));
  EXPECT_EQ(s.host, " 127.0.0.1");
  EXPECT_EQ(s.mdns_name, "My Rig ");
  EXPECT_EQ(s.open_browser, "0");
}

// Two unset picks make exactly two probe calls: 80 accepted, then 80 refused and 5050 taken
// unprobed. A set port, even 80, adds none.
TEST(SettingsTest, PickPortTestsOnlyWhenPortIsUnset) {
  int tests = 0;
  auto bindable = [&](long long p) { ++tests; return p == 80; };
  auto taken = [&](long long) { ++tests; return false; };
  Settings unset;
  EXPECT_EQ(_pick_port(unset, bindable), 80);
  EXPECT_EQ(_pick_port(unset, taken), 5050);
  EXPECT_EQ(tests, 2);
  Settings set;
  set.port = 8080;
  EXPECT_EQ(_pick_port(set, taken), 8080);
  set.port = 80;
  EXPECT_EQ(_pick_port(set, taken), 80);
  EXPECT_EQ(tests, 2);
}

// Only port 80 is dropped; the host is used as given.
TEST(SettingsTest, UrlLeavesOutPort80) {
  EXPECT_EQ(_url("localhost", 80), "http://localhost");
  EXPECT_EQ(_url("localhost", 5050), "http://localhost:5050");
  EXPECT_EQ(_url("192.168.1.23", 8080), "http://192.168.1.23:8080");
}

}  // namespace
}  // namespace tallyrig
