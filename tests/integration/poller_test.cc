// The real binary polling fake miners on 127.0.0.1: rows in the daily CSV files, one kept-alive
// connection per miner, a configuration that breaks and mends while it runs, prompt shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "support/fake_miner.h"
#include "support/process.h"

namespace tallyrig::testing {
namespace {

// Waits until pred() holds, checking every 20 ms; false after `timeout` seconds.
template <typename Pred>
bool wait_until(Pred pred, double timeout) {
  // The deadline is fixed once at the start, so the total wait stays near `timeout` however long
  // each pred() call takes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that became true during the final 20 ms
  // sleep still counts as success.
  return pred();
}

// The healthy fake miner serves this telemetry. The CSV check below traces it: temp 59.875 is
// logged as 59.9, vrTemp 49 as 49.0 and voltage 5031.25 as 5031, while the integer fields appear
// unchanged.
const char* const kInfo =
    R"({"power":18.83,"voltage":5031.25,"temp":59.875,"vrTemp":49,"hashRate":1062.87,)"
    R"("sharesAccepted":16602,"sharesRejected":11,"uptimeSeconds":274563,"coreVoltage":1150,)"
    R"("frequency":525,"bestDiff":"4.29G","bestSessionDiff":"98.3M","version":"v2.10.1"})";

std::string config_for(const std::vector<std::pair<std::string, std::string>>& devices) {
  std::string text = "{\n  \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The comma goes before every entry but the first, which keeps the array valid JSON for any
    // count, including zero.
    text += (i ? "," : "") + std::string("\n    {\"ip\": \"") + devices[i].first +
            "\", \"label\": \"" + devices[i].second + "\"}";
  }
  return text + "\n  ],\n  \"poll_interval\": 0\n}";
}

// The lines of the one file in `dir` whose name begins with `prefix`.
std::vector<std::string> csv_lines(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> lines;
  // A logs folder that does not exist yet gives no lines rather than an error, so callers can poll
  // before the program's first write.
  if (!std::filesystem::exists(dir)) return lines;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // rfind(prefix, 0) can only match at position 0, so this is a starts-with test. The lines of
    // every matching file are appended in directory order.
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::istringstream in(read_file(e.path().string()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Every poller run uses loopback only, a fresh data folder, the chosen port and mDNS turned off.
std::map<std::string, std::optional<std::string>> env_for(const TempDir& data, int port) {
  return {{"TALLYRIG_DATA_DIR", data.path()},
          {"HOST", "127.0.0.1"},
          {"PORT", std::to_string(port)},
          {"MDNS_ENABLED", "0"}};
}

TEST(PollerIntegrationTest, PollsOnKeptConnectionsAndLogsRows) {
  FakeMiner healthy(200, kInfo);
  FakeMiner broken(500, "{}");
  TempDir data;
  write_file(data.file("config.json"),
             config_for({{healthy.address(), "Rig #1"}, {broken.address(), "Broken"}}));
  const int port = free_port();
  ChildProcess app({TALLYRIG_BIN}, env_for(data, port));
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10)) << app.stderr_text();

  // Cycles follow each other 0.5 s apart with an interval of 0: 20 cycles in about 10 s.
  ASSERT_TRUE(wait_until([&] { return healthy.requests() >= 20; }, 30)) << app.stderr_text();
  // A kept-alive connection keeps this at 1, and 2 allows for one reconnect. Opening a new
  // connection each cycle would reach about 20.
  EXPECT_LE(healthy.connections(), 2u);
  EXPECT_LE(broken.connections(), 2u);
  // The bound is one below the healthy miner's 20, because the broken miner may trail by one cycle
  // when the wait ends.
  EXPECT_GE(broken.requests(), 19);

  // The label "Rig #1" appears in the file name as "Rig__1_", so the prefix has to use that form.
  const std::vector<std::string> lines = csv_lines(data.file("logs"), "Rig__1_");
  ASSERT_GE(lines.size(), 20u);
  EXPECT_EQ(lines[0],
            "timestamp,iso_time,hashrate_ghs,asic_temp_c,vr_temp_c,power_w,voltage_mv,"
            "core_voltage_mv,frequency_mhz,shares_accepted,shares_rejected,uptime_s");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& row = lines[i];
    // Each row begins with timestamp and iso_time, which change from row to row. The comparison
    // therefore starts at the second comma.
    const std::size_t comma = row.find(',');
    ASSERT_NE(comma, std::string::npos) << row;
    EXPECT_EQ(row.substr(row.find(',', comma + 1)),
              ",1062.87,59.9,49.0,18.83,5031,1150,525,16602,11,274563")
        << row;
  }
  // A miner that answers 500 yields no telemetry, so no CSV file may exist for it.
  EXPECT_TRUE(csv_lines(data.file("logs"), "Broken_").empty());
  // A failing miner must leave the program's standard error empty.
  EXPECT_EQ(app.stderr_text(), "");

  app.signal(SIGTERM);
  // wait(5) returns the exit status. A status of 0 within 5 seconds shows that SIGTERM ends the
  // program cleanly.
  EXPECT_EQ(app.wait(5), 0);
}

TEST(PollerIntegrationTest, BrokenConfigurationDoesNotStopPolling) {
  FakeMiner miner(200, kInfo);
  TempDir data;
  const std::string good = config_for({{miner.address(), "Rig"}});
  write_file(data.file("config.json"), good);
  const int port = free_port();
  ChildProcess app({TALLYRIG_BIN}, env_for(data, port));
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10)) << app.stderr_text();
  ASSERT_TRUE(wait_until([&] { return miner.requests() >= 2; }, 10));

  // Truncated JSON is written while the program runs. The program is expected to report it and
  // keep polling with the last good device list.
  write_file(data.file("config.json"), "{\"devices\": [");
  const std::string problem = "; polling goes on with the last good configuration\n";
  ASSERT_TRUE(wait_until([&] { return app.stderr_text().find(problem) != std::string::npos; }, 10))
      << app.stderr_text();
  const int before = miner.requests();
  // Three more requests after the break show that polling carried on with the old configuration.
  ASSERT_TRUE(wait_until([&] { return miner.requests() >= before + 3; }, 10));

  write_file(data.file("config.json"), good);
  const std::string mended = data.file("config.json") + " is usable again\n";
  ASSERT_TRUE(wait_until([&] { return app.stderr_text().find(mended) != std::string::npos; }, 10))
      << app.stderr_text();
  const std::string err = app.stderr_text();
  // Exactly two lines are expected, one for the break and one for the mend. A message repeated on
  // every cycle would make this fail.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // rfind(..., 0) == 0 checks that stderr starts with the poller's report of invalid JSON.
  EXPECT_EQ(err.rfind("[poller] " + data.file("config.json") + ": not valid JSON", 0), 0u) << err;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(5), 0);
}

TEST(PollerIntegrationTest, StopsPromptlyWhileAMinerHangs) {
  // A socket that listens and never answers: the poll cycle waits on its 3-second time-out.
  TempDir data;
  const int silent_port = free_port();
  // accept() is never called on this socket, but the kernel completes connections into the backlog
  // of 16. The poller therefore connects and then waits for an answer that never comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(silent_port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  write_file(data.file("config.json"),
             config_for({{"127.0.0.1:" + std::to_string(silent_port), "Hung"}}));
  const int port = free_port();
  ChildProcess app({TALLYRIG_BIN}, env_for(data, port));
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10)) << app.stderr_text();
  // SIGTERM is sent as soon as the port opens, while the first poll is still waiting on the silent
  // socket.
  app.signal(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app.wait(5), 0);
  // Well inside the 3-second time-out that the first poll (started with the program) waits on;
  // generous, since a loaded machine slows the exit itself.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
  ::close(fd);
}

#ifdef TALLYRIG_SIM_BIN
TEST(PollerIntegrationTest, SimulatedMinersAcceptAtMostTwoConnectionsIn20Cycles) {
  ChildProcess sim({TALLYRIG_SIM_BIN, "--seed", "3", "--miners",
                    "healthy,healthy@v2.14,healthy@v2.10,hot-vr,http500,notjson"});
  // The simulator prints one "miner" line per miner and then "ready". Only after "ready" is the
  // address list complete.
  ASSERT_TRUE(sim.wait_for_output("ready\n", 10)) << sim.stderr_text();
  std::istringstream out(sim.stdout_text());
  std::vector<std::pair<std::string, std::string>> devices;
  std::vector<int> ports;
  // Reading stops at the first word that is not "miner", which is "ready". Each miner line gives
  // an index, an address, a profile and a firmware.
  for (std::string word, index, address, profile, firmware;
       out >> word && word == "miner" && out >> index >> address >> profile >> firmware;) {
    devices.emplace_back(address, "sim-" + index);
    // The port is everything after the colon in the address.
    ports.push_back(std::stoi(address.substr(address.find(':') + 1)));
  }
  ASSERT_EQ(devices.size(), 6u);
  TempDir data;
  write_file(data.file("config.json"), config_for(devices));
  const int port = free_port();
  ChildProcess app({TALLYRIG_BIN}, env_for(data, port));
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10)) << app.stderr_text();

  // Every healthy miner's file has a header and a row per cycle.
  ASSERT_TRUE(wait_until(
      [&] {
        // Only the first four miners are checked: three healthy firmwares and hot-vr. The http500
        // and notjson miners are left out.
        for (int i = 0; i < 4; ++i) {
          // 21 lines means a header plus 20 data rows.
          if (csv_lines(data.file("logs"), "sim-" + std::to_string(i) + "_").size() < 21) {
            return false;
          }
        }
        return true;
      },
      40))
      << app.stderr_text();
  // The program is stopped before the counters are read, so no poll can run during the reads.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(5), 0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const Json state = Json::parse(http_request(ports[i], "GET", "/__sim/state").body);
    // Less the connection of this very request.
    EXPECT_LE(state["connectionsAccepted"].get<int>() - 1, 2)
        << devices[i].second << " " << state["profile"];
    // Every simulated miner, including the failing ones, must have been polled at least 20 times.
    EXPECT_GE(state["requests"].get<int>(), 20) << devices[i].second;
  }
}
#endif

}  // namespace
}  // namespace tallyrig::testing
