/*
 * Calls the LAN handlers directly, with no server or sockets. lan_test::ScriptedEngine answers the
 * probes, and each test writes config.json into its own temporary folder. The tests check the
 * status, content type and exact JSON body of each reply. They also check whether the engine was
 * run and how the config file looks afterwards, since a scan must only read it.
 */
#include "lan/lan_routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lan/scan.h"
#include "lan/scripted_engine.h"

namespace tallyrig {
namespace {

// A folder for one test's config.json, removed at the end.
class ConfigDir {
 public:
  ConfigDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallyrig-lan-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder, so tmpl holds the real path
    // afterwards; on failure the test stops here instead of writing somewhere unknown.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ConfigDir() {
    // Uses the error_code overload so that a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string config_path() const { return path_ + "/config.json"; }
  // The temporary ofstream is closed at the end of this statement, so the file is complete before
  // ConfigStore reads it.
  void write(const std::string& text) const { std::ofstream(config_path()) << text; }

 private:
  std::string path_;
};

LanIpLookup fixed_ip(std::optional<std::string> ip) {
  return [ip] { return ip; };
}

TEST(LanInfoRouteTest, LooksTheAddressUpAtEveryRequest) {
  std::vector<std::optional<std::string>> answers = {"192.168.5.4", std::nullopt, "127.0.0.1"};
  std::size_t calls = 0;
  // at() throws on a fourth lookup, and the final count of 3 proves each request looked the
  // address up exactly once instead of reusing an earlier answer.
  const LanIpLookup lookup = [&] { return answers.at(calls++); };
  // Loopback keeps its lan_ip but gets null subnet fields, because only private addresses get a
  // /24.
  const char* expected[] = {
      R"({"lan_ip":"192.168.5.4","subnet_prefix":"192.168.5","subnet":"192.168.5.0/24"})",
      R"({"lan_ip":null,"subnet_prefix":null,"subnet":null})",
      R"({"lan_ip":"127.0.0.1","subnet_prefix":null,"subnet":null})",
  };
  for (const char* body : expected) {
    const Reply a = api_lan_info(lookup);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, body);
  }
  EXPECT_EQ(calls, 3u);
}

TEST(ScanRouteTest, NoPrivateAddressIsABadRequestAndProbesNothing) {
  ConfigDir dir;
  ConfigStore config(dir.config_path());
  for (const auto& ip :
       {std::optional<std::string>(), std::optional<std::string>("127.0.0.1"),
        std::optional<std::string>("192.0.2.2"), std::optional<std::string>("192.168.1")}) {
    lan_test::ScriptedEngine engine;
    const Reply a = api_scan(fixed_ip(ip), config, engine);
    EXPECT_EQ(a.status, 400) << ip.value_or("(none)");
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, R"({"error":"couldn't detect a private LAN IP to scan"})");
    EXPECT_TRUE(engine.runs().empty()) << ip.value_or("(none)");
  }
  // The 400 is returned before the configuration is loaded, so ConfigStore never writes its
  // default file.
  EXPECT_FALSE(std::filesystem::exists(config.path()));  // the file was not even read
}

TEST(ScanRouteTest, SkipsTheConfiguredAddressesAndLeavesTheFileAlone) {
  ConfigDir dir;
  const std::string text =
      R"({"devices": [{"ip": "10.4.4.20", "label": "a"}, {"ip": "10.9.9.9", "label": "b"},)"
      R"( {"ip": "10.4.4.20", "label": "c"}], "poll_interval": 5, "extra": true})";
  dir.write(text);
  ConfigStore config(dir.config_path());
  lan_test::ScriptedEngine engine;
  HttpResponse miner;
  miner.ok = true;
  miner.status = 200;
  miner.body = R"({"ASICModel":"BM1368","hashRate":700.25})";
  engine.answer("http://10.4.4.21/api/system/info", miner);

  const Reply a = api_scan(fixed_ip("10.4.4.1"), config, engine);

  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"found":[{"ip":"10.4.4.21","hostname":"","model":"BM1368","version":"",)"
                    R"("hashRate":700.0}],"scanned":252,"subnet":"10.4.4.0/24","host":"10.4.4.1",)"
                    R"("skipped_existing":2})");
  std::ifstream in(config.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(ScanRouteTest, MissingConfigurationIsCreatedAsTheDefault) {
  ConfigDir dir;
  ConfigStore config(dir.config_path());
  lan_test::ScriptedEngine engine;
  // With no file, the stored default has no devices, so scanned is 254 minus the host, 253, and
  // skipped_existing is 0.
  const Reply a = api_scan(fixed_ip("172.20.0.5"), config, engine);
  EXPECT_EQ(a.status, 200);
  const Json body = Json::parse(a.body);
  EXPECT_EQ(body["scanned"], 253);
  EXPECT_EQ(body["skipped_existing"], 0);
  EXPECT_TRUE(std::filesystem::exists(config.path()));
}

TEST(ScanRouteTest, UnusableConfigurationOrLateProbesFailTheRequest) {
  struct {
    const char* name;
    const char* config;
    bool expire;
  } cases[] = {
      {"not JSON", "{\"devices\": [", false},
      {"entry without ip", R"({"devices": [{"label": "x"}]})", false},
      {"collection limit passed", R"({"devices": []})", true},
  };
  for (const auto& c : cases) {
    ConfigDir dir;
    dir.write(c.config);
    ConfigStore config(dir.config_path());
    lan_test::ScriptedEngine engine;
    if (c.expire) engine.expire_after(0);
    // std::exception covers both the configuration errors and ScanTimeout. The configuration cases
    // throw before the engine is run, and the expiring case throws after its single run.
    EXPECT_THROW(api_scan(fixed_ip("192.168.0.2"), config, engine), std::exception) << c.name;
    EXPECT_EQ(engine.runs().size(), c.expire ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace tallyrig
