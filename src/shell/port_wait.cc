/*
 * Implements the port wait: try_connect makes one non-blocking IPv4 connection attempt bounded by
 * poll, and _wait_for_port repeats attempts through injectable hooks until one succeeds or the
 * steady-clock deadline passes.
 */
#include "shell/port_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/net.h"

namespace tallyrig {

bool try_connect(const std::string& host, long long port, double timeout_s) {
  const std::optional<sockaddr_in> resolved = ipv4_address(host, port);
  // A host that ipv4_address cannot turn into an address counts as a refused attempt.
  if (!resolved) return false;
  sockaddr_in addr = *resolved;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // A non-blocking connect usually returns EINPROGRESS; writability within the time-out signals
  // completion, and SO_ERROR tells success from refusal.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Truncates to milliseconds: 0.5 s gives 500.
    const int ms = static_cast<int>(timeout_s * 1000);
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool _wait_for_port(const std::string& host, long long port, double timeout_s,
                    const PortWaitHooks& hooks) {
  const double deadline = hooks.clock.steady() + timeout_s;
  // The deadline is checked only before an attempt, so with 0.5 s attempts and 0.1 s pauses the
  // wait can overrun it by up to 0.6 s.
  while (hooks.clock.steady() < deadline) {
    if (hooks.connect(host, port, kConnectTimeoutSeconds)) return true;
    hooks.pause(kConnectPauseSeconds);
  }
  return false;
}

bool _wait_for_port(const std::string& host, long long port, double timeout_s) {
  const PortWaitHooks hooks{SystemClock::instance(), &try_connect, [](double s) {
                              std::this_thread::sleep_for(std::chrono::duration<double>(s));
                            }};
  return _wait_for_port(host, port, timeout_s, hooks);
}

}  // namespace tallyrig
