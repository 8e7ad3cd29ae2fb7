#include "shell/port_wait.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallyrig {
namespace {

// A connection target that starts accepting after `refusals` failed attempts. A failed attempt
// takes `attempt_s` of (fake) time: a refusal is quick, a silent host takes the whole time-out.
struct FakeTarget {
  FakeClock clock;
  int refusals = 0;
  double attempt_s = 0.0;
  std::vector<double> attempt_starts;  // seconds since the wait began
  std::vector<double> timeouts;
  std::vector<double> pauses;
  double start = clock.steady();

  PortWaitHooks hooks() {
    return {clock,
            [this](const std::string& host, long long port, double timeout_s) {
              EXPECT_EQ(host, "127.0.0.1");
              EXPECT_EQ(port, 5050);
              attempt_starts.push_back(clock.steady() - start);
              timeouts.push_back(timeout_s);
              if (static_cast<int>(attempt_starts.size()) > refusals) return true;
              clock.advance(attempt_s);
              return false;
            },
            [this](double s) {
              pauses.push_back(s);
              clock.advance(s);
            }};
  }
};

TEST(PortWaitTest, AcceptsAListenerThatArrivesLate) {
  struct {
    const char* what;
    int refusals;
    double attempt_s;
    int attempts;
  } cases[] = {
      {"already listening", 0, 0.0, 1},
      {"listening after three refusals", 3, 0.0, 4},
      // Starts 3 s into the wait, attempts refused at once: accepted within 0.1 s of that.
      {"listening 3 s in, refused meanwhile", 30, 0.0, 31},
      // Starts 3 s into the wait, attempts time out: accepted within 0.6 s of that.
      {"listening 3 s in, silent meanwhile", 5, 0.5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTarget t;
    t.refusals = c.refusals;
    t.attempt_s = c.attempt_s;
    EXPECT_TRUE(_wait_for_port("127.0.0.1", 5050, 8.0, t.hooks()));
    EXPECT_EQ(static_cast<int>(t.attempt_starts.size()), c.attempts);
    for (double timeout : t.timeouts) EXPECT_EQ(timeout, 0.5);
    for (double pause : t.pauses) EXPECT_EQ(pause, 0.1);
    EXPECT_EQ(t.pauses.size(), t.attempt_starts.size() - 1);
  }
}

TEST(PortWaitTest, GivesUpOnceTheDeadlineHasPassed) {
  struct {
    const char* what;
    double attempt_s;
    double timeout_s;
    double last_attempt_before;  // every attempt starts before the deadline
    double ends_by;              // the wait ends at most this long after it began
  } cases[] = {
      {"refused at once", 0.0, 8.0, 8.0, 8.0 + 0.1},
      {"silent host", 0.5, 8.0, 8.0, 8.0 + 0.6},
      {"short wait", 0.5, 1.0, 1.0, 1.0 + 0.6},
      {"no time at all", 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTarget t;
    t.refusals = 1 << 30;
    t.attempt_s = c.attempt_s;
    EXPECT_FALSE(_wait_for_port("127.0.0.1", 5050, c.timeout_s, t.hooks()));
    for (double s : t.attempt_starts) EXPECT_LT(s, c.last_attempt_before);
    const double took = t.clock.steady() - t.start;
    EXPECT_GE(took, c.timeout_s);
    EXPECT_LE(took, c.ends_by + 1e-9);
  }
}

}  // namespace
}  // namespace tallyrig
