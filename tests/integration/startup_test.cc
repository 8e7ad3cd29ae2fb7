// Start-up of the real binary: default configuration file, banner, bad settings and files.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace tallyrig::testing {
namespace {

TEST(StartupTest, FirstStartWritesDefaultConfigAndPrintsBanner) {
  TempDir data;
  const int port = free_port();
  ChildProcess app(
      {TALLYRIG_BIN},
      {{"TALLYRIG_DATA_DIR", data.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}});
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10)) << app.stderr_text();
  // With no config.json present, the first start writes an empty device list and a poll_interval
  // of 5.
  EXPECT_EQ(read_file(data.file("config.json")),
            "{\n  \"devices\": [],\n  \"poll_interval\": 5\n}");
  const std::string rule(64, '=');
  const std::string local = "    http://localhost:" + std::to_string(port);
  const std::string expected_start = "\n" + rule + "\n  Tallyrig  -  open the dashboard at:\n" +
                                     local + std::string(40 - local.size(), ' ') +
                                     "(this machine)\n";
  // Only the start of the banner is compared, because the lines after it depend on the machine.
  EXPECT_EQ(app.stdout_text().substr(0, expected_start.size()), expected_start);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(5), 0);
}

TEST(StartupTest, BadInputStopsTheProgramAndLeavesTheFileAlone) {
  struct {
    const char* name;
    const char* config;  // nullptr: no file
    const char* port;
    const char* expect_in_stderr;
  } cases[] = {
      {"port with letters", nullptr, "80a", "80a"},
      {"fractional port", nullptr, "80.5", "80.5"},
      {"empty port", nullptr, "", "PORT"},
      {"port zero", nullptr, "0", "not a TCP port (1-65535)"},
      {"port out of range", nullptr, "70000", "not a TCP port (1-65535)"},
      {"empty file", "", nullptr, "config.json"},
      {"truncated file", "{\"devices\": [", nullptr, "config.json"},
      {"entry without label", "{\"devices\": [{\"ip\": \"127.0.0.1:1\"}]}", nullptr, "label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (c.config) write_file(data.file("config.json"), c.config);
    std::map<std::string, std::optional<std::string>> env = {{"TALLYRIG_DATA_DIR", data.path()},
                                                             {"HOST", "127.0.0.1"}};
    // Cases without a port get a free one, so the failure can only come from the configuration
    // file.
    env["PORT"] = c.port ? std::optional<std::string>(c.port)
                         : std::optional<std::string>(std::to_string(free_port()));
    ChildProcess app({TALLYRIG_BIN}, env);
    // wait(10) returns no value if the program is still running after 10 seconds. ASSERT then
    // stops the case.
    const auto status = app.wait(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(app.stderr_text().find(c.expect_in_stderr), std::string::npos) << app.stderr_text();
    // A rejected file must stay exactly as written and must not be replaced by the default.
    if (c.config) {
      EXPECT_EQ(read_file(data.file("config.json")), c.config);
    }
  }
}

// Asking for help starts nothing: no file, no service, just the settings it reads.
TEST(StartupTest, HelpDescribesTheSettingsAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    TempDir data;
    const int port = free_port();
    ChildProcess app({TALLYRIG_BIN, flag}, {{"TALLYRIG_DATA_DIR", data.path()},
                                            {"HOST", "127.0.0.1"},
                                            {"PORT", std::to_string(port)},
                                            {"MDNS_ENABLED", "0"}});
    const auto status = app.wait(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(app.stdout_text().find("Usage: tallyrig"), std::string::npos);
    EXPECT_NE(app.stdout_text().find("TALLYRIG_DATA_DIR"), std::string::npos);
    // No configuration file may be written when only help is asked for.
    EXPECT_FALSE(std::filesystem::exists(data.file("config.json")));
  }
}

TEST(StartupTest, PortTakenEndsWithErrorAndNonZeroStatus) {
  TempDir data;
  const int port = free_port();
  ChildProcess first(
      {TALLYRIG_BIN},
      {{"TALLYRIG_DATA_DIR", data.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}});
  // The first instance holds the port, so the second one's bind has to fail.
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10));
  TempDir data2;
  ChildProcess second(
      {TALLYRIG_BIN},
      {{"TALLYRIG_DATA_DIR", data2.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}});
  const auto status = second.wait(10);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // The error message must name the port that was taken.
  EXPECT_NE(second.stderr_text().find(std::to_string(port)), std::string::npos)
      << second.stderr_text();
}

}  // namespace
}  // namespace tallyrig::testing
