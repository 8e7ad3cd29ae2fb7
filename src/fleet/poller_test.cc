// The poller driven cycle by cycle with a FakeClock and a fake device client: no sockets, no
// sleeping.
#include "fleet/poller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace tallyrig {
namespace {

// Gives a fixed current time and converts in UTC, so CSV file names and row dates do not depend on
// the machine's time zone.
class UtcTime final : public LocalTime {
 public:
  std::time_t now() const override { return 1738281600 + 12 * 3600; }  // 2025-01-31 noon
  std::tm local(std::time_t t) const override {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
  }
};

// Answers from a table: a record or a failure text per address ("connection refused" for an
// address it does not know). Optionally moves the clock while fetching, runs a hook for each
// address while its fetch is under way, and reports from several threads at once.
class FakeClient final : public DeviceClient {
 public:
  explicit FakeClient(FakeClock& clock) : clock_(clock) {}

  // Answers keyed by address; a test changes an entry between cycles to script each poll.
  std::map<std::string, FetchResult> answers;
  // Seconds the fake clock moves at the start of each fetch_all, standing in for how long a
  // cycle's fetches take.
  double fetch_seconds = 0;
  // Runs before each answer is looked up, letting a test change the table while a poll is under
  // way.
  std::function<void(const std::string&)> during_fetch;
  // Number of threads fetch_all reports from; more than one makes poll_result run concurrently.
  int report_threads = 1;
  // Atomic because the polling thread increments it while the test reads it.
  std::atomic<int> fetch_all_calls{0};
  std::vector<std::string> last_ips;
  // Fulfilled when the first fetch_all finishes, so a test can wait for the thread's first cycle.
  std::promise<void> first_cycle;

  Json fetch_device(const std::string& ip, double) override {
    FetchResult r = answer(ip);
    // A failure is thrown as DeviceError, so the catch in poll_one is what turns it back into
    // text.
    if (auto* failure = std::get_if<std::string>(&r)) throw DeviceError(*failure);
    return std::get<Json>(r);
  }
  void patch_device(const std::string&, const Json&, double) override {}
  void restart_device(const std::string&, double) override {}

  void fetch_all(const std::vector<std::string>& ips, double timeout,
                 const std::function<void(std::size_t, FetchResult)>& done) override {
    // Checks that the poller passes its fixed poll timeout.
    EXPECT_EQ(timeout, kPollTimeout);
    last_ips = ips;
    // The clock moves before any result is reported, so points keep the time read before the
    // fetch, while the steady time elapsed equals fetch_seconds.
    clock_.advance(fetch_seconds);
    std::vector<std::thread> threads;
    for (int k = 0; k < report_threads; ++k) {
      threads.emplace_back([&, k] {
        // Thread k reports indices k, k + n, k + 2n and so on for n threads; with 4 threads and 40
        // addresses, each thread reports 10.
        for (std::size_t i = k; i < ips.size(); i += report_threads) done(i, answer(ips[i]));
      });
    }
    for (auto& t : threads) t.join();
    // The post-increment makes only the first call set the promise, which can be set once.
    if (fetch_all_calls++ == 0) first_cycle.set_value();
  }

 private:
  FetchResult answer(const std::string& ip) {
    if (during_fetch) during_fetch(ip);
    const auto it = answers.find(ip);
    // An unknown address fails with a text that names the address.
    return it != answers.end() ? it->second : FetchResult("connection refused (" + ip + ")");
  }
  FakeClock& clock_;
};

class PollerTest : public ::testing::Test {
 protected:
  // The CSV log writes into logs under the temporary directory, and the destructor removes the
  // whole directory.
  PollerTest() { std::filesystem::create_directory(dir_ + "/logs"); }
  ~PollerTest() override { std::filesystem::remove_all(dir_); }

  void write_config(const std::string& text) { std::ofstream(dir_ + "/config.json") << text; }
  // Configures the devices (ip, label) and gives each a fresh state.
  void configure(const std::vector<std::pair<std::string, std::string>>& devices) {
    // An interval of 5 makes a cycle with no fetch time pause 5 seconds.
    Json cfg = {{"devices", Json::array()}, {"poll_interval", 5}};
    for (const auto& [ip, label] : devices) {
      cfg["devices"].push_back({{"ip", ip}, {"label", label}});
      // Storing replaces any earlier state, so each call starts its devices fresh.
      table_.with_lock(
          [&](StateMap& state) { state.store(ip, init_device_state(ip, label, clock_)); });
    }
    write_config(cfg.dump());
  }
  DeviceState state_of(const std::string& ip) {
    return table_.with_lock([&](StateMap& state) {
      const DeviceState* s = state.find(ip);
      EXPECT_NE(s, nullptr) << ip;
      // A missing state yields a default one, so the test can report the failure and go on.
      return s != nullptr ? *s : DeviceState{};
    });
  }
  bool has_state(const std::string& ip) {
    return table_.with_lock([&](StateMap& state) { return state.contains(ip); });
  }
  std::vector<std::string> events_of(const std::string& ip) {
    std::vector<std::string> out;
    for (const DeviceEvent& e : state_of(ip).events) out.push_back(e.msg);
    return out;
  }
  std::string log_file(const std::string& name) {
    std::ifstream in(dir_ + "/logs/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> log_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/logs")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  static std::string make_dir() {
    char templ[] = "/tmp/tallyrig-poller-XXXXXX";
    // mkdtemp creates a fresh directory and fills in the template. dir_ is declared first, so the
    // members after it are built with the path.
    return ::mkdtemp(templ);
  }

  std::string dir_ = make_dir();
  FakeClock clock_;
  DeviceTable table_{clock_};
  ConfigStore config_{dir_ + "/config.json"};
  UtcTime local_;
  CsvLog csv_{dir_ + "/logs", local_};
  FakeClient client_{clock_};
  std::ostringstream report_;
  // Declared last, the poller is destroyed first, which stops its thread before the collaborators
  // it refers to go away.
  Poller poller_{config_, table_, client_, csv_, clock_, report_};
};

// The last two keys are not history fields, so they reach latest but not the points.
const Json kRecord = {{"hashRate", 1050.125},  {"temp", 55.25},       {"frequency", 525},
                      {"sharesAccepted", 100}, {"sharesRejected", 2}, {"uptimeSeconds", 60},
                      {"ASICModel", "BM1370"}, {"version", "v2.15.0"}};

TEST(PollerPauseTest, PauseBetweenCycles) {
  // Each case is an interval, the time elapsed and the expected pause, for example 2.5 - 1 = 1.5,
  // and 5 - 4.5 = 0.5 at the floor.
  const struct {
    double interval, elapsed, pause;
  } cases[] = {
      {5, 0.3, 4.7}, {5, 4.8, 0.5}, {5, 7, 0.5},   {5, 4.5, 0.5},
      {0, 0.1, 0.5}, {-3, 0, 0.5},  {2.5, 1, 1.5}, {10, 0, 10},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(poll_pause(c.interval, c.elapsed), c.pause)
        << "interval " << c.interval << ", elapsed " << c.elapsed;
  }
}

TEST(PollerPauseTest, ReadsTheConfiguration) {
  // With "poll_interval" missing or not a number, the cases expect 5. Entries that are not objects
  // or lack text "ip" and "label" are skipped and listed by their position from 1.
  const struct {
    const char* cfg;
    double interval;
    std::vector<std::string> ips;
    const char* skipped;
  } cases[] = {
      {R"({"devices":[{"ip":"a","label":"A"},{"ip":"b","label":"B"}]})", 5, {"a", "b"}, ""},
      {R"({"poll_interval":2.5})", 2.5, {}, ""},
      {R"({"poll_interval":0,"devices":[]})", 0, {}, ""},
      {R"({"poll_interval":"fast"})", 5, {}, ""},
      {R"({"poll_interval":null})", 5, {}, ""},
      {R"({"poll_interval":true})", 5, {}, ""},
      {R"({"devices":[{"ip":"a"},{"ip":"b","label":"B"},7,{"ip":1,"label":"C"}]})",
       5,
       {"b"},
       R"(entry 1 {"ip":"a"}, entry 3 7, entry 4 {"ip":1,"label":"C"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    const PollConfig pc = read_poll_config(Json::parse(c.cfg));
    EXPECT_EQ(pc.interval, c.interval);
    std::vector<std::string> ips;
    for (const PollEntry& e : pc.devices) ips.push_back(e.ip);
    EXPECT_EQ(ips, c.ips);
    EXPECT_EQ(pc.skipped, c.skipped);
  }
  const struct {
    const char* cfg;
    const char* error;
  } bad[] = {
      {"[]", "the top level is not a JSON object"},
      {R"({"devices":{}})", "\"devices\" is not an array"},
  };
  // Both bad shapes must throw ConfigError with these exact messages.
  for (const auto& c : bad) {
    try {
      read_poll_config(Json::parse(c.cfg));
      ADD_FAILURE() << "no failure for " << c.cfg;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST_F(PollerTest, CyclePausesForTheRestOfTheInterval) {
  write_config(R"({"devices":[],"poll_interval":5})");
  // An empty device list returns kNoDevicePause without calling the client.
  EXPECT_EQ(poller_.run_cycle(), kNoDevicePause);
  EXPECT_EQ(client_.fetch_all_calls, 0);

  configure({{"10.0.0.1", "Rig"}});
  client_.fetch_seconds = 0.3;
  // 5 - 0.3 = 4.7. Below, an interval of 0, and then a missing interval of 5 with a 7-second
  // cycle, both fall to the 0.5 floor.
  EXPECT_NEAR(poller_.run_cycle(), 4.7, 1e-9);
  write_config(R"({"devices":[{"ip":"10.0.0.1","label":"Rig"}],"poll_interval":0})");
  EXPECT_DOUBLE_EQ(poller_.run_cycle(), 0.5);
  write_config(R"({"devices":[{"ip":"10.0.0.1","label":"Rig"}]})");
  client_.fetch_seconds = 7;
  EXPECT_DOUBLE_EQ(poller_.run_cycle(), 0.5);
}

TEST_F(PollerTest, FirstAnswerBringsTheDeviceOnline) {
  configure({{"10.0.0.1", "Rig #1"}});
  client_.answers["10.0.0.1"] = kRecord;
  client_.fetch_seconds = 0.25;  // the point keeps the time at which the poll began
  const double began = clock_.now();
  poller_.run_cycle();

  const DeviceState s = state_of("10.0.0.1");
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.consecutive_errors, 0);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(*s.latest, kRecord);
  // The baselines come from the first answer: 100 accepted and 2 rejected.
  EXPECT_EQ(s.session_shares_start, Json(100));
  EXPECT_EQ(s.session_hwerrors_start, Json(2));
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].to_json(), HistoryPoint::from_record(began, kRecord).to_json());
  // The fresh state was offline, so the first answer logs the return.
  EXPECT_EQ(events_of("10.0.0.1"), std::vector<std::string>{"Device back online"});
  // The label "Rig #1" becomes "Rig__1" in the file name. The header is followed by one row for
  // the point, with the fields kRecord lacks written as zeros.
  EXPECT_EQ(log_file("Rig__1_2025-01-31.csv"),
            std::string(kCsvHeader) +
                "\n1700000000,2023-11-14T22:13:20,1050.12,55.2,0.0,0.00,0,0,525,100,2,60\n");
}

TEST_F(PollerTest, BaselineComesFromTheFirstSampleOnly) {
  configure({{"10.0.0.1", "Rig"}, {"10.0.0.2", "Bare"}});
  client_.answers["10.0.0.1"] = kRecord;
  // A record without share counters gives baselines of 0.
  client_.answers["10.0.0.2"] = Json{{"hashRate", 1.0}};
  poller_.run_cycle();
  Json later = kRecord;
  later["sharesAccepted"] = 150;
  later["sharesRejected"] = 3;
  client_.answers["10.0.0.1"] = later;
  poller_.run_cycle();
  const DeviceState s = state_of("10.0.0.1");
  // The second answer's 150 and 3 reach latest, but the baselines keep the first answer's 100 and
  // 2.
  EXPECT_EQ(s.session_shares_start, Json(100));
  EXPECT_EQ(s.session_hwerrors_start, Json(2));
  EXPECT_EQ(s.latest->at("sharesAccepted"), Json(150));
  EXPECT_EQ(s.history.size(), 2u);
  const DeviceState bare = state_of("10.0.0.2");
  EXPECT_EQ(bare.session_shares_start, Json(0));
  EXPECT_EQ(bare.session_hwerrors_start, Json(0));
}

TEST_F(PollerTest, OnlineOfflineTransitions) {
  // S: the miner answers, F: it fails with "down <n>" (n counts the polls from 1).
  const struct {
    const char* name;
    const char* polls;
    const char* online;  // after each poll
    std::vector<int> counts;
    std::vector<std::string> events;  // newest first, at the end
  } cases[] = {
      {"never answered", "FFFFF", "00000", {1, 2, 3, 4, 5}, {}},
      {"three failures",
       "SFFF",
       "1110",
       {0, 1, 2, 3},
       {"Device went offline: down 4", "Device back online"}},
      {"a fourth failure logs nothing",
       "SFFFF",
       "11100",
       {0, 1, 2, 3, 4},
       {"Device went offline: down 4", "Device back online"}},
      {"two failures then an answer", "SFFS", "1111", {0, 1, 2, 0}, {"Device back online"}},
      {"back after an outage",
       "SFFFFS",
       "111001",
       {0, 1, 2, 3, 4, 0},
       {"Device back online", "Device went offline: down 4", "Device back online"}},
      {"answers after failing from the start", "FFS", "001", {1, 2, 0}, {"Device back online"}},
  };
  // Each case scripts its polls on a fresh state. "SFFF" counts 0, 1, 2, 3 errors and goes offline
  // on its fourth poll, the third failure, so the event quotes "down 4". "FFFFF" was never online
  // and logs nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"10.0.0.1", "Rig"}});  // a fresh state
    for (std::size_t i = 0; c.polls[i] != '\0'; ++i) {
      const std::string failure = "down " + std::to_string(i + 1);
      if (c.polls[i] == 'S') {
        client_.answers["10.0.0.1"] = kRecord;
      } else {
        // A text answer makes the fake fetch fail with that text.
        client_.answers["10.0.0.1"] = failure;
      }
      poller_.run_cycle();
      const DeviceState s = state_of("10.0.0.1");
      EXPECT_EQ(s.online, c.online[i] == '1') << "after poll " << i + 1;
      EXPECT_EQ(s.consecutive_errors, c.counts[i]) << "after poll " << i + 1;
      EXPECT_EQ(s.last_error, c.polls[i] == 'S' ? "" : failure) << "after poll " << i + 1;
    }
    EXPECT_EQ(events_of("10.0.0.1"), c.events);
  }
}

TEST_F(PollerTest, FailureTextsAreCutInCodePoints) {
  configure({{"10.0.0.1", "Rig"}});
  client_.answers["10.0.0.1"] = kRecord;
  poller_.run_cycle();
  // 150 alternating units make 225 bytes. last_error keeps the first 100 code points and the
  // offline event the first 60, so no two-byte character is split.
  std::string text;
  for (int i = 0; i < 150; ++i) text += (i % 2 == 0) ? "\xc3\xa9" : "x";  // "é" is 2 bytes
  client_.answers["10.0.0.1"] = text;
  // Three failures after an answer take the device offline and log the event.
  for (int i = 0; i < 3; ++i) poller_.run_cycle();
  std::string first100, first60;
  for (int i = 0; i < 100; ++i) first100 += (i % 2 == 0) ? "\xc3\xa9" : "x";
  for (int i = 0; i < 60; ++i) first60 += (i % 2 == 0) ? "\xc3\xa9" : "x";
  EXPECT_EQ(state_of("10.0.0.1").last_error, first100);
  EXPECT_EQ(events_of("10.0.0.1").front(), "Device went offline: " + first60);
}

TEST_F(PollerTest, FailedCsvAppendCountsAsFailedPoll) {
  configure({{"10.0.0.1", "Rig"}});
  client_.answers["10.0.0.1"] = kRecord;
  // Without the logs directory, every CSV append fails.
  std::filesystem::remove_all(dir_ + "/logs");
  for (int cycle = 0; cycle < 4; ++cycle) {  // never offline: every fetch succeeds
    poller_.run_cycle();
    const DeviceState s = state_of("10.0.0.1");
    EXPECT_TRUE(s.online);
    // Each answer resets the count and the CSV failure then adds one, so the count stays at 1 and
    // the device never goes offline.
    EXPECT_EQ(s.consecutive_errors, 1);
    EXPECT_EQ(s.last_error, "CSV log: cannot open Rig_2025-01-31.csv: No such file or directory");
    EXPECT_EQ(s.history.size(), static_cast<std::size_t>(cycle + 1));
    EXPECT_TRUE(s.has_latest());
  }
  // Only the return on the first answer is logged.
  EXPECT_EQ(events_of("10.0.0.1"), std::vector<std::string>{"Device back online"});

  // A value the log cannot write fails the same way; a good sample clears it.
  std::filesystem::create_directory(dir_ + "/logs");
  Json null_temp = kRecord;
  null_temp["temp"] = nullptr;
  client_.answers["10.0.0.1"] = null_temp;
  poller_.run_cycle();
  // The fetch succeeded, so the count of 1 comes from the CSV row alone.
  EXPECT_EQ(state_of("10.0.0.1").consecutive_errors, 1);
  EXPECT_EQ(state_of("10.0.0.1").last_error, "CSV log: temp is not a number (null)");
  client_.answers["10.0.0.1"] = kRecord;
  poller_.run_cycle();
  EXPECT_EQ(state_of("10.0.0.1").consecutive_errors, 0);
  EXPECT_EQ(state_of("10.0.0.1").last_error, "");
}

TEST_F(PollerTest, DeviceRemovedWhilePolledIsLeftAlone) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answer" : "failure");
    configure({{"10.0.0.1", "Rig"}});
    if (answers) {
      client_.answers["10.0.0.1"] = kRecord;
    } else {
      client_.answers["10.0.0.1"] = std::string("timed out after 3 s (10.0.0.1)");
    }
    // The hook erases the state during the fetch, so poll_result finds no state, whether the poll
    // answered or failed.
    client_.during_fetch = [&](const std::string& ip) {
      table_.with_lock([&](StateMap& state) { return state.erase(ip); });
    };
    for (int i = 0; i < 3; ++i) poller_.run_cycle();
    EXPECT_FALSE(has_state("10.0.0.1"));
    // With no state there is no history point, and so no CSV file.
    EXPECT_TRUE(log_files().empty());
    client_.during_fetch = nullptr;
  }
  // An address only in the file is polled but never given a state.
  write_config(R"({"devices":[{"ip":"10.0.0.9","label":"Hand-added"}]})");
  client_.answers["10.0.0.9"] = kRecord;
  poller_.run_cycle();
  // Polling follows the file, not the table.
  EXPECT_EQ(client_.last_ips, std::vector<std::string>{"10.0.0.9"});
  EXPECT_FALSE(has_state("10.0.0.9"));
  EXPECT_TRUE(log_files().empty());
}

TEST_F(PollerTest, PollOneTakesTheSamePaths) {
  configure({{"10.0.0.1", "Rig"}});
  client_.answers["10.0.0.1"] = kRecord;
  poller_.poll_one("10.0.0.1", "Rig");
  EXPECT_TRUE(state_of("10.0.0.1").online);
  // The fake throws this text, and poll_one records it as the failure.
  client_.answers["10.0.0.1"] = std::string("HTTP status 500 (10.0.0.1)");
  poller_.poll_one("10.0.0.1", "Rig");
  EXPECT_EQ(state_of("10.0.0.1").last_error, "HTTP status 500 (10.0.0.1)");
  EXPECT_EQ(state_of("10.0.0.1").consecutive_errors, 1);
}

TEST_F(PollerTest, BadConfigurationKeepsTheLastGoodOneAndIsReportedOnce) {
  configure({{"10.0.0.1", "Rig"}});
  client_.answers["10.0.0.1"] = kRecord;
  poller_.run_cycle();
  EXPECT_EQ(report_.str(), "");

  const std::string path = dir_ + "/config.json";
  write_config("{\"devices\": [");
  // Invalid JSON falls back to the last good configuration, so the pause is still its interval of
  // 5 with no fetch time.
  EXPECT_DOUBLE_EQ(poller_.run_cycle(), 5);
  write_config("[]");
  // A second, different problem is not reported while the first is still standing.
  poller_.run_cycle();
  // Polling went on through both bad files, giving three fetches and three points.
  EXPECT_EQ(client_.fetch_all_calls, 3);
  EXPECT_EQ(state_of("10.0.0.1").history.size(), 3u);
  const std::string started = report_.str();
  EXPECT_EQ(started.rfind("[poller] " + path + ": not valid JSON", 0), 0u) << started;
  EXPECT_NE(started.find("; polling goes on with the last good configuration\n"),
            std::string::npos);
  // One report line covers both bad cycles.
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1);

  write_config(R"({"devices":[{"ip":"10.0.0.1","label":"Rig"},{"ip":"10.0.0.2"}]})");
  // Two cycles with the same skipped entry report it once, after the line saying the file is
  // usable again.
  poller_.run_cycle();
  poller_.run_cycle();
  EXPECT_EQ(report_.str(), started + "[poller] " + path + " is usable again\n" + "[poller] " +
                               path + ": device entry 2 {\"ip\":\"10.0.0.2\"} not polled: an " +
                               "entry needs text \"ip\" and \"label\"\n");
  // Only the entry with both keys is polled.
  EXPECT_EQ(client_.last_ips, std::vector<std::string>{"10.0.0.1"});
}

TEST_F(PollerTest, LabelOfTheCycleNamesTheCsvFile) {
  configure({{"10.0.0.1", "Old name"}});
  client_.answers["10.0.0.1"] = kRecord;
  poller_.run_cycle();
  write_config(R"({"devices":[{"ip":"10.0.0.1","label":"New name"}]})");
  // The CSV file takes its label from the current cycle's configuration, not the label stored in
  // the state, so the rename starts a new file.
  poller_.run_cycle();
  std::vector<std::string> files = log_files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"New_name_2025-01-31.csv", "Old_name_2025-01-31.csv"}));
}

TEST_F(PollerTest, PollerConcurrencyResultsFromManyThreadsWhileOthersReadAndLog) {
  std::vector<std::pair<std::string, std::string>> devices;
  for (int i = 0; i < 40; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    // Both labels map to the same file name, so both halves of the fleet write to one CSV.
    devices.emplace_back(ip, i % 2 == 0 ? "Same label" : "Same.label");
    // Every fifth address fails, 8 of the 40, leaving 32 that answer.
    client_.answers[ip] = (i % 5 == 0) ? FetchResult(std::string("down")) : FetchResult(kRecord);
  }
  configure(devices);
  client_.report_threads = 4;
  std::atomic<bool> done{false};
  // The reader keeps taking the table lock, logging and resetting a session while results arrive
  // from four threads.
  std::thread reader([&] {  // what the web service does meanwhile
    while (!done) {
      table_.with_lock([](StateMap& state) {
        std::size_t n = 0;
        for (const DeviceState& s : state) n += s.history.size() + s.events.size();
        return n;
      });
      table_.log_event("10.0.0.1", "Tuning applied: frequency=525");
      table_.reset_benchmark_session("10.0.0.3");
    }
  });
  constexpr int kCycles = 5;
  for (int c = 0; c < kCycles; ++c) poller_.run_cycle();
  done = true;
  reader.join();

  for (int i = 0; i < 40; ++i) {
    const DeviceState s = state_of("10.0.0." + std::to_string(i));
    EXPECT_EQ(s.online, i % 5 != 0) << s.ip;
    // Failing devices were never online, so their count grows by one each cycle. The reader's
    // resets leave the online flag and count of the device they target alone.
    EXPECT_EQ(s.consecutive_errors, i % 5 == 0 ? kCycles : 0) << s.ip;
  }
  const std::string csv = log_file("Same_label_2025-01-31.csv");
  // One header line plus one row per answering device per cycle: 1 + 32 × 5 = 161.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 32 * kCycles);
}

TEST_F(PollerTest, PollerConcurrencyThreadStartsAtOnceAndStopsPromptly) {
  configure({{"10.0.0.1", "Rig"}});
  client_.answers["10.0.0.1"] = kRecord;
  std::future<void> first = client_.first_cycle.get_future();
  poller_.start();
  first.wait();    // the first cycle runs at once
  poller_.stop();  // and the 5-second pause after it ends at once
  EXPECT_TRUE(state_of("10.0.0.1").online);
  // Stopping during the pause means no second cycle ran.
  EXPECT_EQ(client_.fetch_all_calls, 1);
}

}  // namespace
}  // namespace tallyrig
