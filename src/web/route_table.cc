#include "web/route_table.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace tallyrig {

namespace {

constexpr std::string_view kParam = "<ip>";
constexpr std::string_view kRest = "/*";

// Order matters: match_route returns the first route that matches, and allowed_methods lists
// methods in table order, giving texts such as "GET, HEAD" or "POST".
constexpr std::array<Route, 16> kRoutes{{
    {RouteId::kIndex, "GET", "/"},
    {RouteId::kDeviceDetail, "GET", "/device/<ip>"},
    {RouteId::kApiDevices, "GET", "/api/devices"},
    {RouteId::kApiDeviceOne, "GET", "/api/device/<ip>"},
    {RouteId::kApiConfigGet, "GET", "/api/config"},
    {RouteId::kApiLanInfo, "GET", "/api/lan-info"},
    {RouteId::kApiScan, "POST", "/api/scan"},
    {RouteId::kApiDeviceAdd, "POST", "/api/devices/add"},
    {RouteId::kApiDeviceRemove, "POST", "/api/devices/remove"},
    {RouteId::kApiDeviceRename, "POST", "/api/devices/rename"},
    {RouteId::kApiDeviceTune, "POST", "/api/devices/tune"},
    {RouteId::kApiDevicePreset, "POST", "/api/devices/preset"},
    {RouteId::kApiDeviceRestart, "POST", "/api/devices/restart"},
    {RouteId::kApiDevicePool, "POST", "/api/devices/pool"},
    {RouteId::kApiResetSession, "POST", "/api/devices/reset_session"},
    {RouteId::kStatic, "GET", "/static/*"},
}};

// Matches `path` against a route path; *param receives the "<ip>" segment.
bool path_matches(std::string_view pattern, std::string_view path, std::string* param) {
  if (pattern.ends_with(kRest)) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // keeps the "/"
    return path.size() > prefix.size() && path.starts_with(prefix);
  }
  const std::size_t at = pattern.find(kParam);
  if (at == std::string_view::npos) return pattern == path;
  const std::string_view prefix = pattern.substr(0, at);
  const std::string_view suffix = pattern.substr(at + kParam.size());
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  const std::string_view segment =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // A slash would make the segment span two path segments, so "/device/a/b" fails.
  if (segment.find('/') != std::string_view::npos) return false;
  // *param is written only on success, so a failed try against an earlier route leaves it as it
  // was.
  if (param != nullptr) *param = std::string(segment);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Authority {
  std::string host;
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the default port when none is written.
std::optional<Authority> parse_authority(std::string_view text, int default_port) {
  if (text.empty()) return std::nullopt;
  std::string_view host = text;
  std::string_view port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so "[::1]:5050" compares as host "[::1]" with port 5050.
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only ":port" may follow.
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits the host from the port.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // Hosts are compared in lowercase, so "TallyRig.Local" equals "tallyrig.local".
  Authority a{lower(host), default_port};
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    // The whole port text must be a decimal number in 0..65535; a port like "x", or trailing
    // characters, refuse the authority.
    if (ec != std::errc() || end != port.data() + port.size() || a.port < 0 || a.port > 65535) {
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

const Route* match_route(std::string_view method, std::string_view path, std::string* param) {
  // HEAD is answered by the GET route of the same path.
  if (method == "HEAD") method = "GET";
  for (const Route& r : kRoutes) {
    if (r.method == method && path_matches(r.path, path, param)) return &r;
  }
  return nullptr;
}

std::vector<std::string> allowed_methods(std::string_view path) {
  std::vector<std::string> methods;
  for (const Route& r : kRoutes) {
    if (!path_matches(r.path, path, nullptr)) continue;
    const std::string m(r.method);
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
    // HEAD is listed once, right after the first GET.
    if (m == "GET" && std::find(methods.begin(), methods.end(), "HEAD") == methods.end()) {
      methods.push_back("HEAD");
    }
  }
  return methods;
}

std::string route_regex(const Route& route) {
  std::string_view path = route.path;
  if (path.ends_with(kRest)) return std::string(path.substr(0, path.size() - 1)) + ".+";
  const std::size_t at = path.find(kParam);
  if (at == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, at)) + "([^/]+)" + std::string(path.substr(at + kParam.size()));
}

bool same_origin(std::string_view origin, std::string_view host) {
  const std::size_t sep = origin.find("://");
  // "null" and any other text without "://" never match.
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  int default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    // Schemes other than http and https, such as file, never match.
    return false;
  }
  const auto from = parse_authority(origin.substr(sep + 3), default_port);
  const auto to = parse_authority(host, 80);
  return from && to && from->host == to->host && from->port == to->port;
}

std::optional<Reply> screen_request(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& origin,
                                    const std::optional<std::string>& host) {
  // The 405 test comes first, so a cross-origin request that uses the wrong method gets 405, not
  // 403.
  if (match_route(method, path) == nullptr) {
    const std::vector<std::string> allowed = allowed_methods(path);
    if (allowed.empty()) return std::nullopt;  // not routed: the server's own 404
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    Reply r = plain_reply(405, "405 Method Not Allowed\n");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  // Only POST is checked, and only when an Origin is sent. A missing Host compares as "", which
  // parse_authority refuses, so that POST is refused too.
  if (method == "POST" && origin && !same_origin(*origin, host.value_or(""))) {
    return error_reply(403, "cross-origin request refused");
  }
  return std::nullopt;
}

}  // namespace tallyrig
