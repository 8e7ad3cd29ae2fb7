/*
 * Exercises the fleet's per-device state. A DeviceTable passes a StateMap to a callback through
 * with_lock, and each DeviceState holds an events ring and a history ring. The tests also cover
 * the two calls that restart a session. The fixture builds its table on a FakeClock that starts at
 * 1000 seconds, so every expected time below is 1000 plus the advances made before it. Helpers
 * reach the map only through with_lock, and they copy out what the checks read while the lock is
 * held.
 */
#include "fleet/device_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace tallyrig {
namespace {

// A record with share counters: restart_session_baseline takes "sharesAccepted" as
// session_shares_start and "sharesRejected" as session_hwerrors_start.
Json record(int accepted, int rejected) {
  return Json{{"hashRate", 1000.5}, {"sharesAccepted", accepted}, {"sharesRejected", rejected}};
}

class DeviceTableTest : public ::testing::Test {
 protected:
  DeviceTableTest() : table_(clock_) {}

  void add(const std::string& ip, const std::string& label = "rig") {
    // with_lock returns whatever the callback returns, so each callback here returns a value even
    // when the caller ignores it.
    table_.with_lock([&](StateMap& state) {
      // store replaces an existing state for the same address in place, which add relies on to
      // give a device a fresh state.
      state.store(ip, init_device_state(ip, label, clock_));
      return 0;
    });
  }
  // Copies only the fields the tests check, while the lock is held, so the checks read a snapshot
  // that later table calls cannot change.
  DeviceState copy(const std::string& ip) {
    return table_.with_lock([&](StateMap& state) {
      DeviceState* s = state.find(ip);
      EXPECT_NE(s, nullptr);
      DeviceState out;
      out.session_start = s->session_start;
      out.session_shares_start = s->session_shares_start;
      out.session_hwerrors_start = s->session_hwerrors_start;
      out.events = s->events;
      out.latest = s->latest;
      out.history = s->history;
      return out;
    });
  }
  void set_latest(const std::string& ip, const Json& rec) {
    table_.with_lock([&](StateMap& state) {
      DeviceState* s = state.find(ip);
      s->latest = rec;
      // Does what a successful poll does: the record becomes the latest one, and a point stamped
      // with the current fake time joins the history.
      s->history.push_back(HistoryPoint::from_record(clock_.now(), rec));
      return 0;
    });
  }
  std::vector<std::string> order() {
    return table_.with_lock([](StateMap& state) {
      std::vector<std::string> ips;
      // Joining address and label as "ip=label" lets one vector comparison check both the
      // iteration order and which label each state kept.
      for (const auto& s : state) ips.push_back(s.ip + "=" + s.label);
      return ips;
    });
  }

  FakeClock clock_{1000.0};
  // Declared after clock_, so the clock is constructed before the table is given it.
  DeviceTable table_;
};

TEST_F(DeviceTableTest, NewStateIsOfflineWithASessionStartingNow) {
  const DeviceState s = init_device_state("10.0.0.1", "A", clock_);
  EXPECT_EQ(s.ip, "10.0.0.1");
  EXPECT_EQ(s.label, "A");
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.consecutive_errors, 0);
  EXPECT_EQ(s.last_error, "");
  EXPECT_FALSE(s.has_latest());
  EXPECT_EQ(s.session_start, 1000.0);
  EXPECT_TRUE(s.session_shares_start.is_null());
  EXPECT_TRUE(s.session_hwerrors_start.is_null());
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.events.empty());
}

TEST_F(DeviceTableTest, TableKeepsInsertionOrderReplaceInPlaceReaddLast) {
  add("a", "1");
  add("b", "2");
  add("c", "3");
  add("a", "4");  // replace keeps the place, takes the last label
  EXPECT_EQ(order(), (std::vector<std::string>{"a=4", "b=2", "c=3"}));
  // Erasing and storing again moves the address to the end, unlike the replace above, which kept
  // "a" first.
  table_.with_lock([](StateMap& s) { return s.erase("a"); });
  add("a", "5");
  EXPECT_EQ(order(), (std::vector<std::string>{"b=2", "c=3", "a=5"}));
  // erase returns false for an address that has no state.
  EXPECT_FALSE(table_.with_lock([](StateMap& s) { return s.erase("zzz"); }));
}

TEST_F(DeviceTableTest, EventsAreNewestFirstAndCappedAt50) {
  add("a");
  // 51 events at times 1001 to 1051; the cap of 50 drops "event 1", and the newest sits at the
  // front.
  for (int i = 1; i <= 51; ++i) {
    clock_.advance(1);
    table_.log_event("a", "event " + std::to_string(i));
  }
  const DeviceState s = copy("a");
  ASSERT_EQ(s.events.size(), 50u);
  EXPECT_EQ(s.events.front().msg, "event 51");
  EXPECT_EQ(s.events.front().t, 1051.0);
  EXPECT_EQ(s.events.back().msg, "event 2");
  table_.log_event("unknown", "ignored");  // no state: nothing happens
  EXPECT_EQ(table_.with_lock([](StateMap& st) { return st.size(); }), 1u);
}

TEST_F(DeviceTableTest, HistoryKeeps720NewestPoints) {
  add("a");
  // 721 points with hashRate 0 to 720 overflow the 720-point ring by one, so point 0 is dropped:
  // the oldest point left holds 1 and the newest 720.
  for (int i = 0; i < 721; ++i) {
    clock_.advance(5);
    set_latest("a", Json{{"hashRate", i}});
  }
  const DeviceState s = copy("a");
  ASSERT_EQ(s.history.size(), HISTORY_POINTS);
  EXPECT_EQ(s.history[0].get(HistoryPoint::kHashRate), 1);
  EXPECT_EQ(s.history.back().get(HistoryPoint::kHashRate), 720);
  EXPECT_EQ(s.history.pushed(), 721u);  // serials count every point ever added
}

TEST_F(DeviceTableTest, RestartBaselineNeedsALatestRecordAndKeepsHistory) {
  add("a");
  clock_.advance(10);
  table_.restart_session_baseline("a");
  EXPECT_EQ(copy("a").session_start, 1000.0);  // never answered: nothing changes

  set_latest("a", Json::object());  // an empty record counts as none
  table_.restart_session_baseline("a");
  EXPECT_EQ(copy("a").session_start, 1000.0);

  // The record is set at time 1010. The restart ten seconds later takes its clock at 1020 and its
  // baselines from the record, 40 and 2, while both history points stay.
  set_latest("a", record(40, 2));
  clock_.advance(10);
  table_.restart_session_baseline("a");
  const DeviceState s = copy("a");
  EXPECT_EQ(s.session_start, 1020.0);
  EXPECT_EQ(s.session_shares_start, 40);
  EXPECT_EQ(s.session_hwerrors_start, 2);
  EXPECT_EQ(s.history.size(), 2u);
}

TEST_F(DeviceTableTest, ResetEmptiesHistoryAndAlwaysRestartsTheClock) {
  add("a");
  clock_.advance(7);
  // With no latest record, the reset still restarts the clock at 1007 but leaves the baselines
  // null.
  table_.reset_benchmark_session("a");
  DeviceState s = copy("a");
  EXPECT_EQ(s.session_start, 1007.0);
  EXPECT_TRUE(s.session_shares_start.is_null());

  set_latest("a", Json{{"hashRate", 1}});  // missing counters count as 0
  clock_.advance(3);
  table_.reset_benchmark_session("a");
  s = copy("a");
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.history.pushed(), 1u);  // an emptied history hands out no serial again
  EXPECT_TRUE(s.has_latest());
  // The baselines come from the latest record, and the counters it lacks give 0.
  EXPECT_EQ(s.session_start, 1010.0);
  EXPECT_EQ(s.session_shares_start, 0);
  EXPECT_EQ(s.session_hwerrors_start, 0);

  table_.reset_benchmark_session("unknown");  // no state: nothing happens
}

TEST_F(DeviceTableTest, ConcurrentLoggingKeepsTheRingConsistent) {
  add("a");
  std::vector<std::thread> threads;
  // Four threads each log 200 events and then reset the session. The ring ends full at 50 entries,
  // so resets leave the events in place.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) table_.log_event("a", std::to_string(t));
      table_.reset_benchmark_session("a");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(copy("a").events.size(), 50u);
}

TEST(HistoryPointTest, FieldsKeepTheirJsonKindAndMissingOnesDefault) {
  // Each value keeps its JSON kind: null, text, a boolean, an unsigned integer too large for a
  // signed 64-bit one, a negative integer, and an array held on the heap. "frequency" is absent
  // and defaults to 0, and "uptimeSeconds" comes back under "uptime".
  const Json rec = Json::parse(R"({
    "hashRate": 1021.5, "temp": 55, "vrTemp": null, "power": "n/a", "voltage": true,
    "coreVoltage": 1200, "sharesAccepted": 18446744073709551615, "sharesRejected": -3,
    "bestDiff": "4.29G", "bestSessionDiff": "a rather long difficulty text", "uptimeSeconds": [1]
  })");
  const HistoryPoint p = HistoryPoint::from_record(12.25, rec);
  const Json want = Json::parse(R"({
    "t": 12.25, "hashRate": 1021.5, "temp": 55, "vrTemp": null, "power": "n/a", "voltage": true,
    "coreVoltage": 1200, "frequency": 0, "sharesAccepted": 18446744073709551615,
    "sharesRejected": -3, "bestDiff": "4.29G", "bestSessionDiff": "a rather long difficulty text",
    "uptime": [1]
  })");
  EXPECT_EQ(p.to_json().dump(), want.dump());
  EXPECT_TRUE(p.get(HistoryPoint::kTemp).is_number_integer());
  EXPECT_TRUE(p.get(HistoryPoint::kHashRate).is_number_float());
  EXPECT_EQ(p.number(HistoryPoint::kHashRate), 1021.5);
  // number() gives a value only for JSON numbers, so the text "n/a" and null both give none.
  EXPECT_EQ(p.number(HistoryPoint::kPower), std::nullopt);
  EXPECT_EQ(p.number(HistoryPoint::kVrTemp), std::nullopt);
  EXPECT_TRUE(p.is_integer(HistoryPoint::kSharesRejected));
  EXPECT_FALSE(p.is_integer(HistoryPoint::kHashRate));

  // An empty record gives 0 for every field and the text "0" for the two difficulty fields. t
  // prints as 1.0 because it is a double.
  const HistoryPoint empty = HistoryPoint::from_record(1, Json::object());
  EXPECT_EQ(empty.to_json().dump(),
            R"({"t":1.0,"hashRate":0,"temp":0,"vrTemp":0,"power":0,"voltage":0,)"
            R"("coreVoltage":0,"frequency":0,"sharesAccepted":0,"sharesRejected":0,)"
            R"("bestDiff":"0","bestSessionDiff":"0","uptime":0})");
}

TEST(HistoryPointTest, CopiesAndMovesOwnTheirText) {
  // A 40-character text is too long to hold inline, so it lives on the heap. The copy, move and
  // assignments below must each leave every point owning its own copy.
  HistoryPoint a = HistoryPoint::from_record(1, Json{{"bestDiff", std::string(40, 'x')}});
  HistoryPoint b = a;
  HistoryPoint c = std::move(a);
  b = c;
  // Reassigning c frees its heap text without touching the copy held by b.
  c = HistoryPoint::from_record(2, Json::object());
  EXPECT_EQ(b.get(HistoryPoint::kBestDiff), std::string(40, 'x'));
  EXPECT_EQ(c.get(HistoryPoint::kBestDiff), "0");
  // The time, the tag word and twelve 8-byte payloads add up to 112 bytes.
  EXPECT_LE(sizeof(HistoryPoint), 112u);
}

// Short texts live in the point itself, with their length in the field's four tag bits: every
// length up to the largest held inline, and the first one that is not, next to fields of other
// kinds.
TEST(HistoryPointTest, TextsOfEveryLengthKeepTheirNeighbours) {
  // Lengths 0 to 9 for the text, and one more for text+"!", cover 0 to 10 bytes. That is every
  // inline length up to 8 and the first lengths that go to the heap, with integer, boolean and
  // float neighbours around them.
  for (std::size_t n = 0; n <= 9; ++n) {
    const std::string text(n, 'd');
    HistoryPoint p = HistoryPoint::from_record(3, Json{{"frequency", 525},
                                                       {"bestDiff", text},
                                                       {"sharesAccepted", false},
                                                       {"bestSessionDiff", text + "!"},
                                                       {"uptimeSeconds", -1.5}});
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(p.get(HistoryPoint::kFrequency), 525) << n;
      EXPECT_EQ(p.get(HistoryPoint::kBestDiff), text) << n;
      EXPECT_EQ(p.get(HistoryPoint::kSharesAccepted), false) << n;
      EXPECT_EQ(p.get(HistoryPoint::kBestSessionDiff), text + "!") << n;
      EXPECT_EQ(p.get(HistoryPoint::kUptime), -1.5) << n;
      p.set(HistoryPoint::kBestDiff, text);  // setting again changes nothing around it
    }
    // Setting null drops the text and leaves the neighbouring boolean as it was.
    p.set(HistoryPoint::kBestDiff, nullptr);
    EXPECT_TRUE(p.get(HistoryPoint::kBestDiff).is_null()) << n;
    EXPECT_EQ(p.get(HistoryPoint::kSharesAccepted), false) << n;
  }
}

}  // namespace
}  // namespace tallyrig
