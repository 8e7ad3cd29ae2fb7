/*
 * Runs parse_options() on fixed argument lists and checks the resulting miner list, the settings
 * with their defaults, and the exact text of each usage error.
 */
#include "sim/cli.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallyrig::sim {
namespace {

// Renders the miner list as profile@firmware items joined by commas, in order, so one string
// comparison checks profiles, firmware and repeats together.
std::string describe(const Options& o) {
  std::string out;
  for (const MinerSpec& m : o.miners) {
    if (!out.empty()) out += ",";
    out += std::string(m.profile->name) + "@" + std::string(firmware_name(m.firmware));
  }
  return out;
}

// The fourth case shows --firmware acting as the default for items without @; the last shows
// *COUNT following @VERSION and *1 giving one miner.
TEST(CliTest, MinerLists) {
  struct {
    std::vector<std::string> args;
    std::string miners;
  } cases[] = {
      {{"--count", "2"}, "healthy@v2.15,healthy@v2.15"},
      {{"--count=1", "--profile", "hot-vr", "--firmware", "v2.10"}, "hot-vr@v2.10"},
      {{"--miners", "healthy,hot-vr@v2.10,silent"}, "healthy@v2.15,hot-vr@v2.10,silent@v2.15"},
      {{"--firmware", "v2.14", "--miners", "flaky,notjson@v2.15"}, "flaky@v2.14,notjson@v2.15"},
      {{"--miners", "http500*2,unstable@v2.10*1"}, "http500@v2.15,http500@v2.15,unstable@v2.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.miners);
    EXPECT_EQ(describe(parse_options(c.args)), c.miners);
  }
}

TEST(CliTest, Settings) {
  const Options o = parse_options({"--count", "3", "--base-port", "18000", "--threads", "2",
                                   "--seed", "42", "--speed", "10", "--host", "127.0.0.2"});
  EXPECT_EQ(o.base_port, 18000);
  EXPECT_EQ(o.threads, 2);
  EXPECT_EQ(o.seed, 42u);
  EXPECT_EQ(o.speed, 10.0);
  EXPECT_EQ(o.host, "127.0.0.2");
  // With only --count given, every other setting keeps its default from Options.
  const Options d = parse_options({"--count", "1"});
  EXPECT_EQ(d.base_port, 0);
  EXPECT_EQ(d.threads, 0);
  EXPECT_FALSE(d.seed.has_value());
  EXPECT_EQ(d.speed, 1.0);
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_TRUE(parse_options({"--help"}).help);
}

// Each message is compared in full, so rewording a message in parse_options() breaks this test;
// the trailing comma case shows an empty item failing as an unknown profile.
TEST(CliTest, UnusableArgumentsAreExplained) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "give --count N or --miners LIST"},
      {{"--count", "0"}, "--count must be at least 1"},
      {{"--count", "x"}, "--count: not a number: 'x'"},
      {{"--count"}, "--count needs a value"},
      {{"--count", "1", "--profile", "warm"}, "unknown profile 'warm'"},
      {{"--count", "1", "--firmware", "v3"}, "unknown firmware 'v3' (v2.10, v2.14 or v2.15)"},
      {{"--miners", "healthy@v2.9"}, "unknown firmware 'v2.9' (v2.10, v2.14 or v2.15)"},
      {{"--miners", "healthy,"}, "unknown profile ''"},
      {{"--miners", "healthy*0"}, "--miners: a count must be at least 1"},
      {{"--count", "1", "--miners", "healthy"}, "use either --count or --miners, not both"},
      {{"--miners", "healthy", "--profile", "silent"},
       "--profile goes with --count; give profiles in --miners instead"},
      {{"--count", "2", "--base-port", "65535"}, "--base-port leaves too few ports for 2 miners"},
      {{"--count", "1", "--base-port", "-1"}, "--base-port must be 0 to 65535"},
      {{"--count", "1", "--speed", "0"}, "--speed must be a number above 0"},
      {{"--count", "1", "--threads", "0"}, "--threads must be at least 1"},
      {{"--count", "1", "--colour", "red"}, "unknown option '--colour'"},
      {{"count"}, "unexpected argument 'count'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      parse_options(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tallyrig::sim
