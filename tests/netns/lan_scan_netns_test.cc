// LAN info and subnet scan of the real binary, inside a network built for the test: two network
// namespaces joined by a veth pair. The service's side is 10.213.7.1/24 with a default route
// through the peer, so the service takes 10.213.7.1 for its LAN address; the peer side holds
// fake miners and hosts that are not miners, and no host at all at most addresses, so those
// probes run into their time-out. Nothing leaves the two namespaces.
//
// Needs root and iproute2's `ip`; without them the program prints why and exits 77, which ctest
// reports as skipped. The namespaces, and every process started in them, are removed at the end,
// also when a test fails; worlds left behind by a killed run are removed at the next start.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace tallyrig::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNetnsDir = "/var/run/netns";
constexpr const char* kPrefix = "trlan-";
constexpr const char* kHostIp = "10.213.7.1";
constexpr const char* kPeerIp = "10.213.7.2";
constexpr int kServicePort = 8080;

std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

CommandResult run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ip_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv);
  const auto status = p.wait(20);
  return {status.value_or(-1), p.stdout_text() + p.stderr_text()};
}

void must_ip(const std::vector<std::string>& args) {
  const CommandResult r = run_ip(args);
  if (r.status != 0) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error(cmd + " failed (" + std::to_string(r.status) + "): " + r.output);
  }
}

// Kills, by pid, every process still inside the namespace, then deletes it.
void delete_netns(const std::string& name) {
  std::istringstream pids(run_ip({"netns", "pids", name}).output);
  for (long pid; pids >> pid;) {
    if (pid > 1 && pid != getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  run_ip({"netns", "del", name});
}

// Removes the namespaces of earlier runs whose test process no longer exists.
void remove_stale_worlds() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const long owner = std::atol(name.c_str() + std::strlen(kPrefix));
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
      delete_netns(name);
    }
  }
}

// Runs fn on a thread that has joined the named network namespace; this thread stays where it is.
template <class F>
auto in_netns(const std::string& name, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> result;
  std::string error;
  std::thread t([&] {
    const std::string path = std::string(kNetnsDir) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + path + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    result = fn();
  });
  t.join();
  if (!result) throw std::runtime_error(error);
  return std::move(*result);
}

// A network namespace, deleted (with whatever still runs in it) on destruction.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) { must_ip({"netns", "add", name_}); }
  ~Netns() { delete_netns(name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

struct FakeSpec {
  int last;  // 10.213.7.<last>
  std::vector<std::string> args;
};

// The fakes on the peer side. Every other address of 10.213.7.0/24 has no host: probes of it
// find no neighbour and end at their time-out.
const FakeSpec kFakes[] = {
    {9, {"--mode", "miner", "--hashrate", "513.5", "--hostname", "bitaxe-9"}},
    {10, {"--mode", "miner", "--hashrate", "900", "--hostname", "bitaxe-10"}},
    {20, {"--mode", "miner", "--hashrate", "512.5", "--bare"}},
    {30, {"--mode", "204"}},
    {31, {"--mode", "no-asic"}},
    {32, {"--mode", "null-hashrate"}},
    {33, {"--mode", "silent"}},
    {40, {"--mode", "miner", "--hostname", "configured"}},  // in the configuration: never probed
};

// The configured miner at .40 twice, and an address outside the subnet.
constexpr const char* kConfig = R"({"devices": [{"ip": "10.213.7.40", "label": "mine"},)"
                                R"( {"ip": "10.99.0.5", "label": "elsewhere"},)"
                                R"( {"ip": "10.213.7.40", "label": "again"}], "poll_interval": 5})";

std::string addr(int last) { return "10.213.7." + std::to_string(last); }

// The service inside namespace `ns`; where util-linux's setpriv is at hand it also dies with
// this test process, even when the test is killed outright.
std::vector<std::string> app_argv(const std::string& ns) {
  std::vector<std::string> argv = {ip_tool(), "netns", "exec", ns};
  if (access("/usr/bin/setpriv", X_OK) == 0) {
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
  }
  argv.push_back(TALLYRIG_BIN);
  return argv;
}

// The whole test network with the service running in it. Members are destroyed in reverse:
// processes first, then the namespaces.
class LanWorld {
 public:
  LanWorld()
      : svc_(kPrefix + std::to_string(getpid()) + "-svc"),
        lan_(kPrefix + std::to_string(getpid()) + "-lan") {
    const std::string s = svc_.name();
    const std::string l = lan_.name();
    must_ip({"-n", s, "link", "add", "tr0", "type", "veth", "peer", "name", "tr1", "netns", l});
    must_ip({"-n", s, "addr", "add", std::string(kHostIp) + "/24", "dev", "tr0"});
    must_ip({"-n", s, "link", "set", "lo", "up"});
    must_ip({"-n", s, "link", "set", "tr0", "up"});
    must_ip({"-n", s, "route", "add", "default", "via", kPeerIp});
    must_ip({"-n", l, "addr", "add", std::string(kPeerIp) + "/24", "dev", "tr1"});
    for (const FakeSpec& f : kFakes) {
      must_ip({"-n", l, "addr", "add", addr(f.last) + "/24", "dev", "tr1"});
    }
    must_ip({"-n", l, "link", "set", "lo", "up"});
    must_ip({"-n", l, "link", "set", "tr1", "up"});

    for (const FakeSpec& f : kFakes) {
      std::vector<std::string> argv = {
          ip_tool(), "netns", "exec", l, TALLYRIG_FAKE_MINER_BIN, "--bind", addr(f.last) + ":80"};
      argv.insert(argv.end(), f.args.begin(), f.args.end());
      fakes_.push_back(std::make_unique<ChildProcess>(argv));
      if (!fakes_.back()->wait_for_output("ready", 10)) {
        throw std::runtime_error("fake at " + addr(f.last) +
                                 " did not start: " + fakes_.back()->stderr_text());
      }
    }

    write_file(config_path(), kConfig);
    app_ = std::make_unique<ChildProcess>(
        app_argv(s),
        std::map<std::string, std::optional<std::string>>{{"TALLYRIG_DATA_DIR", data_.path()},
                                                          {"HOST", "0.0.0.0"},
                                                          {"PORT", std::to_string(kServicePort)},
                                                          {"MDNS_ENABLED", "0"},
                                                          {"TALLYRIG_OPEN_BROWSER", "0"}});
    if (!in_netns(s, [] { return wait_for_port("127.0.0.1", kServicePort, 15); })) {
      throw std::runtime_error("the service did not start: " + app_->stderr_text());
    }
  }

  ~LanWorld() {
    app_.reset();
    fakes_.clear();
  }

  // One request to the service, from inside its namespace.
  HttpReply request(const std::string& method, const std::string& path) {
    return in_netns(svc_.name(), [&] { return http_request(kServicePort, method, path); });
  }

  // The requests a fake has received, asked from inside the service's namespace.
  Json fake_requests(int last) {
    return in_netns(svc_.name(), [&] {
      httplib::Client cli(addr(last), 80);
      cli.set_connection_timeout(5);
      auto res = cli.Get("/__fake/requests");
      return res ? Json::parse(res->body) : Json();
    });
  }

  std::string config_path() const { return data_.file("config.json"); }
  std::string app_output() const { return app_->stdout_text() + app_->stderr_text(); }

 private:
  Netns svc_;
  Netns lan_;
  TempDir data_;
  std::vector<std::unique_ptr<ChildProcess>> fakes_;
  std::unique_ptr<ChildProcess> app_;
};

class LanScanNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    remove_stale_worlds();
    try {
      world_ = new LanWorld();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(world_, nullptr) << "building the test network failed: " << setup_error_;
  }

  static LanWorld* world_;
  static std::string setup_error_;
};

LanWorld* LanScanNetnsTest::world_ = nullptr;
std::string LanScanNetnsTest::setup_error_;

TEST_F(LanScanNetnsTest, LanInfoDescribesTheNamespaceSubnet) {
  const HttpReply r = world_->request("GET", "/api/lan-info");
  ASSERT_EQ(r.status, 200) << r.error << r.body << world_->app_output();
  EXPECT_EQ(Json::parse(r.body),
            Json::parse(R"({"lan_ip": "10.213.7.1", "subnet_prefix": "10.213.7",)"
                        R"( "subnet": "10.213.7.0/24"})"));
}

TEST_F(LanScanNetnsTest, ScanListsOnlyTheMinersInAddressOrder) {
  const auto start = std::chrono::steady_clock::now();
  const HttpReply r = world_->request("POST", "/api/scan");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "[ timing ] scan of 10.213.7.0/24 (252 probes; 6 hosts answer, 1 accepts and "
      "stays silent, the rest have no host): %.2f s\n",
      seconds);
  std::fflush(stdout);
  EXPECT_LT(seconds, 15.0);

  ASSERT_EQ(r.status, 200) << r.error << r.body << world_->app_output();
  const Json report = Json::parse(r.body);
  const Json expected = Json::parse(R"({
      "found": [
        {"ip": "10.213.7.9", "hostname": "bitaxe-9", "model": "BM1370", "version": "v2.15.0",
         "hashRate": 514.0},
        {"ip": "10.213.7.10", "hostname": "bitaxe-10", "model": "BM1370", "version": "v2.15.0",
         "hashRate": 900},
        {"ip": "10.213.7.20", "hostname": "", "model": "BM1370", "version": "",
         "hashRate": 512.0}],
      "scanned": 252, "subnet": "10.213.7.0/24", "host": "10.213.7.1",
      "skipped_existing": 2})");
  EXPECT_EQ(report, expected) << report.dump(2);
  EXPECT_TRUE(report["found"][1]["hashRate"].is_number_integer());
  EXPECT_TRUE(report["found"][2]["hashRate"].is_number_float());

  const Json seen = world_->fake_requests(9);
  ASSERT_TRUE(seen.is_array()) << seen.dump();
  EXPECT_EQ(seen, Json::parse(R"([{"method": "GET", "path": "/api/system/info",
                                   "user_agent": "Tallyrig-Scanner"}])"));
  // The configured miner is polled by the service but never probed by the scan.
  for (const Json& req : world_->fake_requests(40)) {
    EXPECT_NE(req["user_agent"], "Tallyrig-Scanner") << req.dump();
  }
}

TEST_F(LanScanNetnsTest, UnreadableConfigurationFailsTheScanWithoutAReport) {
  write_file(world_->config_path(), "{\"devices\": [");
  const HttpReply r = world_->request("POST", "/api/scan");
  write_file(world_->config_path(), kConfig);
  EXPECT_EQ(r.status, 500) << r.error << r.body;
  EXPECT_EQ(r.body.find("found"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("config.json"), std::string::npos) << r.body;  // the reason stays inside
  EXPECT_NE(world_->app_output().find("[web] POST /api/scan failed: " + world_->config_path()),
            std::string::npos)
      << world_->app_output();
  EXPECT_EQ(world_->request("GET", "/api/lan-info").status, 200);
}

}  // namespace
}  // namespace tallyrig::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::cout << "SKIPPED: the LAN scan namespace test needs root to build network namespaces "
                 "(running as uid "
              << geteuid() << ")\n";
    return 77;
  }
  if (tallyrig::testing::ip_tool().empty()) {
    std::cout << "SKIPPED: the LAN scan namespace test needs the `ip` tool (Debian iproute2)\n";
    return 77;
  }
  const std::string probe =
      std::string(tallyrig::testing::kPrefix) + std::to_string(getpid()) + "-probe";
  const auto made = tallyrig::testing::run_ip({"netns", "add", probe});
  if (made.status != 0) {
    std::cout << "SKIPPED: cannot create a network namespace here: " << made.output << "\n";
    return 77;
  }
  tallyrig::testing::delete_netns(probe);
  return RUN_ALL_TESTS();
}
