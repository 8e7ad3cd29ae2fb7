// The LAN endpoints of the real binary on loopback. Outside a test namespace the service must
// never scan: this machine's address is not private, so the scan answers 400 before probing.
// Should the machine ever have a private address, the scan request is not sent at all (a scan
// would reach a real network); the test says so and is skipped.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "lan/scan.h"
#include "support/process.h"

namespace tallyrig::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(LanRoutesTest, LanInfoAndScanOutsideAPrivateNetwork) {
  TempDir data;
  const int port = free_port();
  ChildProcess app({TALLYRIG_BIN}, {{"TALLYRIG_DATA_DIR", data.path()},
                                    {"HOST", "127.0.0.1"},
                                    {"PORT", std::to_string(port)},
                                    {"MDNS_ENABLED", "0"}});
  ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10)) << app.stderr_text();

  const HttpReply info = http_request(port, "GET", "/api/lan-info");
  ASSERT_EQ(info.status, 200) << info.error << info.body;
  EXPECT_EQ(info.content_type, "application/json");
  const Json body = Json::parse(info.body);
  const std::optional<std::string> here = detect_lan_ip();
  EXPECT_EQ(body["lan_ip"], here ? Json(*here) : Json(nullptr));

  if (_is_private_v4(here)) {
    GTEST_SKIP() << "this machine's LAN address " << *here
                 << " is private: the scan request is not sent, as it would probe a real network";
  }
  ASSERT_TRUE(body["subnet_prefix"].is_null()) << info.body;
  ASSERT_TRUE(body["subnet"].is_null()) << info.body;

  const HttpReply scan = http_request(port, "POST", "/api/scan", "ignored, not JSON",
                                      {{"Content-Type", "text/plain"}});
  EXPECT_EQ(scan.status, 400) << scan.error;
  EXPECT_EQ(scan.content_type, "application/json");
  EXPECT_EQ(Json::parse(scan.body),
            Json::parse(R"({"error": "couldn't detect a private LAN IP to scan"})"));
}

}  // namespace
}  // namespace tallyrig::testing
