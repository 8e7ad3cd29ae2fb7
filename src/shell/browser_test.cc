/*
 * Tests the browser switch, the opener command and the opener thread's body. The body gets
 * injected sleep and open functions, so no browser starts and no time passes.
 */
#include "shell/browser.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace tallyrig {
namespace {

// A fake environment that answers only TALLYRIG_OPEN_BROWSER; any other name reads as unset.
EnvLookup env_with(std::optional<std::string> value) {
  return [value](const std::string& name) -> std::optional<std::string> {
    if (name != "TALLYRIG_OPEN_BROWSER") return std::nullopt;
    return value;
  };
}

// Only unset and exactly "", "0", "false" or "no" are off. A different case, surrounding spaces or
// a newline turn the switch on.
TEST(BrowserTest, SwitchIsOffOnlyForTheExactOffValues) {
  struct {
    std::optional<std::string> value;
    bool open;
  } cases[] = {
      {std::nullopt, false}, {"", false},    {"0", false},     {"false", false},
      {"no", false},         {"1", true},    {"true", true},   {"yes", true},
      {"FALSE", true},       {"NO", true},   {"False", true},  {"off", true},
      {" 0", true},          {"0 ", true},   {" ", true},      {"no\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_should_auto_open_browser(env_with(c.value)), c.open)
        << (c.value ? "'" + *c.value + "'" : std::string("unset"));
  }
}

TEST(BrowserTest, OpenerIsStartedWithTheUrlAsOneArgument) {
  struct {
    std::string url;
  } cases[] = {
      {"http://localhost:5050"},
      {"http://localhost"},
      {"http://localhost:5050/;touch /tmp/x"},
      {"http://localhost:5050/$(reboot) `id` && echo 'a' | b"},
  };
  // URLs full of shell metacharacters must come back unchanged as the second element, so the
  // command is an argument list, not a shell line.
  for (const auto& c : cases) {
    const std::vector<std::string> cmd = browser_command(c.url);
    ASSERT_EQ(cmd.size(), 2u) << c.url;
#if defined(__APPLE__)
    EXPECT_EQ(cmd[0], "open");
#else
    EXPECT_EQ(cmd[0], "xdg-open");
#endif
    EXPECT_EQ(cmd[1], c.url);
  }
}

TEST(BrowserTest, OpenerWaitsThenOpensOnce) {
  std::vector<std::string> calls;
  _go("http://localhost:5050", 1.5,
      [&](double s) { calls.push_back("sleep " + std::to_string(s)); },
      [&](const std::string& url) { calls.push_back("open " + url); });
  // std::to_string(1.5) gives "1.500000".
  EXPECT_EQ(calls, (std::vector<std::string>{"sleep 1.500000", "open http://localhost:5050"}));
}

// When the wait fails, open is never called (0 opens). When open fails it was still called once.
// Neither failure escapes _go.
TEST(BrowserTest, OpenerFailuresAreSilent) {
  struct {
    const char* what;
    bool sleep_fails;
    bool open_fails;
    int opens;
  } cases[] = {{"open fails", false, true, 1}, {"wait fails", true, false, 0}};
  for (const auto& c : cases) {
    int opens = 0;
    EXPECT_NO_THROW(_go(
        "http://localhost", 1.5,
        [&](double) {
          if (c.sleep_fails) throw std::runtime_error("interrupted");
        },
        [&](const std::string&) {
          ++opens;
          if (c.open_fails) throw std::runtime_error("no browser");
        }))
        << c.what;
    EXPECT_EQ(opens, c.opens) << c.what;
  }
}

}  // namespace
}  // namespace tallyrig
