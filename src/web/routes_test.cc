/*
 * Checks the request-body conventions through dispatch alone, with no server or sockets. Each case
 * builds a fresh Fixture, so the fake client's recorded calls and the collected failure lines
 * belong to that one request. Unparseable text must end as a plain-text 400 that never reaches the
 * handler. Valid JSON that is not an object must end as the generic 500 and be reported once. An
 * object is handed to the handler, which may still refuse it with its own JSON reply.
 */
#include "web/routes.h"

#include <gtest/gtest.h>

#include "web/web_test_support.h"

namespace tallyrig {
namespace {

using webtest::Fixture;

// An object the handler refuses (here one without "ip") still returns an application/json 400 of
// the handler's own; only text that will not parse gets the plain-text 400.
TEST(RoutesTest, BodyConventions) {
  struct {
    const char* body;
    int status;
    const char* content_type;
  } cases[] = {
      {"not json", 400, "text/plain; charset=utf-8"},
      {"", 400, "text/plain; charset=utf-8"},
      {"{\"ip\": ", 400, "text/plain; charset=utf-8"},
      {"[1, 2]", 500, "text/plain; charset=utf-8"},
      {"\"10.0.0.1\"", 500, "text/plain; charset=utf-8"},
      {"null", 500, "text/plain; charset=utf-8"},
      {R"({"ip": "10.0.0.1", "frequency": 575})", 200, "application/json"},
      {R"({"frequency": 575})", 400, "application/json"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Reply r = dispatch(f.ctx, RouteId::kApiDeviceTune, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.content_type, c.content_type) << c.body;
    // Every non-200 case must stop before the device is reached, so the fake client must have
    // recorded no call.
    if (c.status != 200) {
      EXPECT_TRUE(f.client.calls().empty()) << c.body;
    }
  }
}

TEST(RoutesTest, EveryBodyEndpointAppliesTheConventions) {
  for (const RouteId id :
       {RouteId::kApiDeviceAdd, RouteId::kApiDeviceRemove, RouteId::kApiDeviceRename,
        RouteId::kApiDeviceTune, RouteId::kApiDevicePreset, RouteId::kApiDeviceRestart,
        RouteId::kApiDevicePool, RouteId::kApiResetSession}) {
    Fixture f;
    EXPECT_EQ(dispatch(f.ctx, id, "", "").status, 400) << static_cast<int>(id);
    EXPECT_EQ(dispatch(f.ctx, id, "", "[]").status, 500) << static_cast<int>(id);
    // Of the three bodies only "[]" throws. The two 400s are ordinary replies, which is why
    // exactly one failure line is expected per route.
    EXPECT_EQ(dispatch(f.ctx, id, "", "{}").status, 400) << static_cast<int>(id);
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find("request body is not a JSON object"), std::string::npos);
  }
}

TEST(RoutesTest, UnexpectedFailuresBecomeTheGeneric500AndServiceGoesOn) {
  Fixture f;
  // A truncated configuration file makes the config read throw. The reported line must start with
  // the route's method and path, then the exception text, which begins with the file's path.
  webtest::spit(f.config.path(), "{\"devices\": [");
  const Reply broken = dispatch(f.ctx, RouteId::kApiConfigGet, "", "");
  EXPECT_EQ(broken.status, 500);
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_EQ(f.failures[0].rfind("[web] GET /api/config failed: " + f.config.path(), 0), 0u)
      << f.failures[0];
  // The reply body stays generic: the file name, shown on standard error, must not appear in what
  // the client sees.
  EXPECT_EQ(broken.body, "500 Internal Server Error\n");
  EXPECT_EQ(broken.body.find("config.json"), std::string::npos);
  // Once the file is valid again, the same route answers 200, so the earlier failure left no state
  // behind.
  webtest::spit(f.config.path(), R"({"devices": []})");
  EXPECT_EQ(dispatch(f.ctx, RouteId::kApiConfigGet, "", "").status, 200);
}

TEST(RoutesTest, TextPlainBodyHoldingAnObjectIsAccepted) {
  // The declared type never reaches the handlers: only the text counts.
  Fixture f;
  const Reply r = dispatch(f.ctx, RouteId::kApiResetSession, "", R"({"ip": "10.0.0.1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
}

}  // namespace
}  // namespace tallyrig
