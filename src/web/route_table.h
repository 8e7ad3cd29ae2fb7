// The service's one route table and the checks made on every request before it is routed: a
// known path asked with another method is answered 405 (method not allowed), and a POST sent by
// a page of another origin is refused with 403, so that no web site the user visits can retune
// or restart their miners with a "simple" cross-site request.
// Thread-safe: constants and pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/reply.h"

namespace tallyrig {

enum class RouteId {
  kIndex,
  kDeviceDetail,
  kApiDevices,
  kApiDeviceOne,
  kApiConfigGet,
  kApiLanInfo,
  kApiScan,
  kApiDeviceAdd,
  kApiDeviceRemove,
  kApiDeviceRename,
  kApiDeviceTune,
  kApiDevicePreset,
  kApiDeviceRestart,
  kApiDevicePool,
  kApiResetSession,
  kStatic,
};

// One route: its method and path. In a path "<ip>" stands for exactly one non-empty path
// segment; a path ending in "/*" matches that prefix followed by a non-empty relative path.
struct Route {
  RouteId id;
  std::string_view method;
  std::string_view path;
};

// The complete route table, in the order the routes are registered.
std::span<const Route> route_table();

// The route matching `method` and `path`, if any; *param receives the "<ip>" segment.
const Route* match_route(std::string_view method, std::string_view path,
                         std::string* param = nullptr);

// The methods the route table allows on `path` ("GET" also allows HEAD); empty when the path
// is not routed at all.
std::vector<std::string> allowed_methods(std::string_view path);

// The route's path as a regular expression for the HTTP server ("<ip>" as one captured segment).
std::string route_regex(const Route& route);

// True when the Origin header names the same host and port as the Host header (the scheme's
// default port standing in for a missing one). "null" and unparsable origins never match.
bool same_origin(std::string_view origin, std::string_view host);

// The answer to a request that must not reach its handler: 405 with an Allow header for a known
// path asked with a method it does not answer, 403 {"error": "cross-origin request refused"} for
// a POST whose Origin names another host:port than its Host. nullopt to route it normally.
std::optional<Reply> screen_request(std::string_view method, std::string_view path,
                                    const std::optional<std::string>& origin,
                                    const std::optional<std::string>& host);

}  // namespace tallyrig
