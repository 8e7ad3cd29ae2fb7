// Waiting for a TCP port to accept connections: how the window knows that the web service
// listens before it loads the dashboard. Thread-safe: no shared state.
#pragma once

#include <functional>
#include <string>

#include "common/clock.h"

namespace tallyrig {

constexpr double kPortWaitSeconds = 8.0;       // the window's wait for the web service
constexpr double kConnectTimeoutSeconds = 0.5; // one connection attempt
constexpr double kConnectPauseSeconds = 0.1;   // between two attempts

// One TCP connection attempt to host:port with a time-out; the connection is closed at once.
// True when it was accepted.
bool try_connect(const std::string& host, long long port, double timeout_s);

// What _wait_for_port needs of the world; tests pass a FakeClock and fakes.
struct PortWaitHooks {
  const Clock& clock;  // steady() marks the deadline
  std::function<bool(const std::string& host, long long port, double timeout_s)> connect;
  std::function<void(double seconds)> pause;
};

// Tries to connect (0.5 s per attempt, 0.1 s pause after a failure) until an attempt succeeds
// (true) or the deadline `timeout_s` from now has passed (false). An attempt begun before the
// deadline runs to its end.
bool _wait_for_port(const std::string& host, long long port, double timeout_s,
                    const PortWaitHooks& hooks);
// The same with real sockets, the system clock and real pauses.
bool _wait_for_port(const std::string& host, long long port,
                    double timeout_s = kPortWaitSeconds);

}  // namespace tallyrig
