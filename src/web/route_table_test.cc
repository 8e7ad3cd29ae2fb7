/*
 * Checks the route table from several sides. match_route is tried against every route and some
 * near misses, and route_regex against the matcher for each route. Other tests cover the 405
 * answers with their Allow text, same_origin across schemes, ports, letter case and malformed
 * origins, and the 403 answer to cross-site POSTs. The cases pin the table order and the exact
 * Allow text, so any edit to kRoutes shows up here.
 */
#include "web/route_table.h"

#include <gtest/gtest.h>

#include <regex>

namespace tallyrig {
namespace {

TEST(RouteTableTest, MatchesMethodAndPath) {
  struct {
    const char* method;
    const char* path;
    std::optional<RouteId> route;
    const char* param;
  } cases[] = {
      {"GET", "/", RouteId::kIndex, ""},
      {"HEAD", "/", RouteId::kIndex, ""},
      {"GET", "/device/10.0.0.99", RouteId::kDeviceDetail, "10.0.0.99"},
      {"GET", "/device/127.0.0.1:18001", RouteId::kDeviceDetail, "127.0.0.1:18001"},
      {"GET", "/device/", std::nullopt, ""},
      {"GET", "/device/a/b", std::nullopt, ""},
      {"GET", "/api/devices", RouteId::kApiDevices, ""},
      {"GET", "/api/devices/", std::nullopt, ""},
      {"GET", "/api/device/1.2.3.4", RouteId::kApiDeviceOne, "1.2.3.4"},
      {"GET", "/api/config", RouteId::kApiConfigGet, ""},
      {"GET", "/api/lan-info", RouteId::kApiLanInfo, ""},
      {"POST", "/api/scan", RouteId::kApiScan, ""},
      {"POST", "/api/devices/add", RouteId::kApiDeviceAdd, ""},
      {"POST", "/api/devices/remove", RouteId::kApiDeviceRemove, ""},
      {"POST", "/api/devices/rename", RouteId::kApiDeviceRename, ""},
      {"POST", "/api/devices/tune", RouteId::kApiDeviceTune, ""},
      {"POST", "/api/devices/preset", RouteId::kApiDevicePreset, ""},
      {"POST", "/api/devices/restart", RouteId::kApiDeviceRestart, ""},
      {"POST", "/api/devices/pool", RouteId::kApiDevicePool, ""},
      {"POST", "/api/devices/reset_session", RouteId::kApiResetSession, ""},
      {"GET", "/static/app.js", RouteId::kStatic, ""},
      {"GET", "/static/", std::nullopt, ""},
      {"GET", "/api/devices/tune", std::nullopt, ""},
      {"POST", "/api/devices", std::nullopt, ""},
      {"PUT", "/api/devices/tune", std::nullopt, ""},
      {"GET", "/nowhere", std::nullopt, ""},
  };
  // param starts empty for each case, so routes without "<ip>" must leave it empty.
  for (const auto& c : cases) {
    std::string param;
    const Route* r = match_route(c.method, c.path, &param);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // ASSERT ends the case before r is used whenever a match was expected and not found, or the
    // reverse.
    ASSERT_EQ(r != nullptr, c.route.has_value());
    if (r == nullptr) continue;
    EXPECT_EQ(r->id, *c.route);
    EXPECT_EQ(param, c.param);
  }
}

TEST(RouteTableTest, RegexOfEachRouteAcceptsWhatTheMatcherAccepts) {
  for (const Route& r : route_table()) {
    const std::regex re(route_regex(r));
    std::string path(r.path);
    if (const auto at = path.find("<ip>"); at != std::string::npos) path.replace(at, 4, "1.2.3.4");
    if (path.ends_with("/*")) path.replace(path.size() - 1, 1, "css/site.css");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(path, m, re)) << path;
    // The same sample must also pass match_route, which ties each regex to the matcher.
    EXPECT_NE(match_route(r.method, path), nullptr) << path;
  }
  // route_table()[1] is the "/device/<ip>" route, and its captured segment must not cross a slash.
  EXPECT_FALSE(
      std::regex_match(std::string("/device/a/b"), std::regex(route_regex(route_table()[1]))));
}

TEST(RouteTableTest, OtherMethodsOnRoutedPathsAreNotAllowed) {
  struct {
    const char* method;
    const char* path;
    int status;  // 0: passes to routing
    const char* allow;
  } cases[] = {
      {"GET", "/api/devices/tune", 405, "POST"},
      {"POST", "/api/devices", 405, "GET, HEAD"},
      {"DELETE", "/api/device/1.2.3.4", 405, "GET, HEAD"},
      {"PUT", "/", 405, "GET, HEAD"},
      {"GET", "/api/scan", 405, "POST"},
      {"POST", "/api/lan-info", 405, "GET, HEAD"},
      {"POST", "/static/app.js", 405, "GET, HEAD"},
      {"OPTIONS", "/api/devices/add", 405, "POST"},
      {"GET", "/api/devices", 0, ""},
      {"POST", "/api/devices/add", 0, ""},
      {"POST", "/nowhere", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // No Origin is given, so only the 405 check can answer.
    const auto r = screen_request(c.method, c.path, std::nullopt, "127.0.0.1:5050");
    // A status of 0 marks a request that screen_request lets through, either routed with its own
    // method or not routed at all, as with "/nowhere".
    ASSERT_EQ(r.has_value(), c.status != 0);
    if (!r) continue;
    EXPECT_EQ(r->status, c.status);
    // A 405 answer carries exactly one header, Allow.
    ASSERT_EQ(r->headers.size(), 1u);
    EXPECT_EQ(r->headers[0].first, "Allow");
    EXPECT_EQ(r->headers[0].second, c.allow);
  }
}

TEST(RouteTableTest, SameOrigin) {
  struct {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:5050", "127.0.0.1:5050", true},
      {"http://tallyrig.local", "tallyrig.local", true},
      {"http://tallyrig.local:80", "tallyrig.local", true},
      {"http://TallyRig.Local", "tallyrig.local:80", true},
      {"http://[::1]:5050", "[::1]:5050", true},
      {"http://127.0.0.1:5051", "127.0.0.1:5050", false},
      {"http://evil.example", "127.0.0.1:5050", false},
      {"http://evil.example:5050", "127.0.0.1:5050", false},
      {"https://127.0.0.1", "127.0.0.1", false},
      {"https://tallyrig.local:443", "tallyrig.local:443", true},
      {"null", "127.0.0.1:5050", false},
      {"file://", "127.0.0.1:5050", false},
      {"http://127.0.0.1:5050", "", false},
      {"http://127.0.0.1:x", "127.0.0.1:5050", false},
      {"", "127.0.0.1:5050", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
  }
}

TEST(RouteTableTest, CrossSitePostsAreRefused) {
  struct {
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool refused;
  } cases[] = {
      {"POST", "/api/devices/tune", "http://evil.example", "127.0.0.1:5050", true},
      {"POST", "/api/devices/restart", "null", "127.0.0.1:5050", true},
      {"POST", "/api/devices/add", "http://127.0.0.1:5050", std::nullopt, true},
      {"POST", "/api/scan", "http://evil.example", "127.0.0.1:5050", true},
      {"POST", "/api/devices/tune", "http://127.0.0.1:5050", "127.0.0.1:5050", false},
      {"POST", "/api/devices/tune", std::nullopt, "127.0.0.1:5050", false},
      {"GET", "/api/devices", "http://evil.example", "127.0.0.1:5050", false},
  };
  for (const auto& c : cases) {
    // value_or("-") shows a missing Origin in the trace.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.origin.value_or("-"));
    // A POST is refused when its Origin is foreign or "null", or when it has an Origin but no
    // Host. A matching Origin, a missing Origin and any GET pass.
    const auto r = screen_request(c.method, c.path, c.origin, c.host);
    ASSERT_EQ(r.has_value(), c.refused);
    if (!r) continue;
    EXPECT_EQ(r->status, 403);
    // The refusal body has the error_reply shape, one "error" key.
    EXPECT_EQ(r->body, R"({"error":"cross-origin request refused"})");
  }
}

}  // namespace
}  // namespace tallyrig
