/*
 * Reads runtime settings from the environment and supplies the networking helpers used at
 * start-up. read_settings reads through an EnvLookup, so a caller can pass any lookup in place of
 * process_env. _pick_port uses an explicit PORT or probes port 80 through a can_bind callback such
 * as _can_bind. detect_lan_ip and _url produce the addresses the banner prints.
 */
#include "app/settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/net.h"

namespace tallyrig {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// After trimming, accepts only an optional sign followed by digits. For example, " 8080 " gives
// 8080, while "80a", "1.5" and "+" give nothing, as do values beyond the range of long long.
std::optional<long long> parse_whole_number(const std::string& text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  }
  // errno is cleared first so an ERANGE from strtoll is not confused with an older value.
  errno = 0;
  const std::string digits(s);
  const long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

bool is_on(const std::string& value) {
  // Only these exact, case-sensitive values turn a flag off; any other text, such as "FALSE" or
  // "off", counts as on.
  return !(value == "0" || value == "false" || value == "no" || value.empty());
}

Settings read_settings(const EnvLookup& env) {
  Settings s;
  if (auto v = env("HOST")) s.host = *v;
  if (auto v = env("PORT")) {
    // A PORT that is set but not a whole number throws instead of falling back to the default.
    s.port = parse_whole_number(*v);
    if (!s.port) throw SettingsError("PORT must be a whole number, got '" + *v + "'");
  }
  if (auto v = env("MDNS_NAME")) s.mdns_name = *v;
  if (auto v = env("MDNS_ENABLED")) s.mdns_enabled = is_on(*v);
  // Kept as raw text; an unset variable stays nullopt.
  s.open_browser = env("TALLYRIG_OPEN_BROWSER");
  return s;
}

// Binds a throwaway socket and closes it at once, so true only means the port was free at that
// moment. A host that does not resolve gives false.
bool _can_bind(const std::string& host, long long port) {
  const std::optional<sockaddr_in> resolved = ipv4_address(host, port);
  if (!resolved) return false;
  sockaddr_in addr = *resolved;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

long long _pick_port(const Settings& settings, const std::function<bool(long long)>& can_bind) {
  if (settings.port) return *settings.port;
  // An explicit PORT is used even when it cannot be bound; otherwise the port is 80 when bindable,
  // else 5050.
  return can_bind(80) ? 80 : 5050;
}

std::optional<std::string> detect_lan_ip() {
  // Connecting a datagram socket sends nothing: it only makes the kernel pick the route, and so
  // the local address.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(1);
    inet_pton(AF_INET, "10.255.255.255", &dst.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      ::close(fd);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::string(text);
      return std::nullopt;
    }
    ::close(fd);
  }
  // Fallback: the first IPv4 address that the host name resolves to.
  char name[256] = {};
  // Reading at most 255 bytes into a zeroed buffer keeps the name terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(res);
  if (!ok) return std::nullopt;
  return std::string(text);
}

std::string _url(const std::string& host, long long port) {
  std::string url = "http://" + host;
  if (port != 80) url += ":" + std::to_string(port);
  return url;
}

}  // namespace tallyrig
