// The JSON API through the real binary against simulated miners (tallyrig-sim) and small fake
// miners on 127.0.0.1: every failure text of the endpoints, the membership flows, the exact
// PATCH bodies the miners receive, the session baseline, concurrency, the cross-site refusal
// and the firmware generations' fan and pool keys.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "support/process.h"

#ifdef TALLYRIG_SIM_BIN

namespace tallyrig::testing {
namespace {

// Waits, checking every 50 ms, until `done()` holds; false after `timeout` seconds.
template <typename Fn>
bool eventually(Fn done, double timeout) {
  // Same scheme as a fixed deadline with a final check after it, but the condition is checked
  // every 50 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A miner of our own on 127.0.0.1 whose answers each test sets: telemetry, PATCH and restart
// statuses. Records the PATCH bodies it receives.
class FakeMiner {
 public:
  // Serves `info` unchanged, records each PATCH body and answers it with patch_status, and answers
  // restart with restart_status and a short text body.
  explicit FakeMiner(std::string info, int patch_status = 200, int restart_status = 200)
      : info_(std::move(info)) {
    server_.Get("/api/system/info", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(info_, "application/json");
    });
    server_.Patch("/api/system",
                  [this, patch_status](const httplib::Request& req, httplib::Response& res) {
                    // httplib runs handlers on worker threads, so patches_ is guarded by mu_ both
                    // here and in patches().
                    std::lock_guard lock(mu_);
                    patches_.push_back(req.body);
                    res.status = patch_status;
                  });
    server_.Post("/api/system/restart",
                 [restart_status](const httplib::Request&, httplib::Response& res) {
                   res.status = restart_status;
                   res.set_content(restart_status == 200 ? "ok" : "restart refused", "text/plain");
                 });
    // The server binds a free loopback port here. listen then runs on its own thread until stop().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The constructor returns once the port accepts connections, so address() can be used
    // immediately.
    wait_for_port("127.0.0.1", port_, 5);
  }
  ~FakeMiner() {
    // stop() must come first, because listen_after_bind only returns after the server stops and
    // join would otherwise block.
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> patches() {
    std::lock_guard lock(mu_);
    return patches_;
  }

 private:
  std::string info_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> patches_;
};

enum Miner { kV215 = 0, kV214, kV210, kHttp500, kFlakyUnused };

class WebApiTest : public ::testing::Test {
 protected:
  // One simulator serves the suite. Each test starts its own service in start(), since data_ and
  // app_ are per-test members.
  static void SetUpTestSuite() {
    sim_ = new ChildProcess({TALLYRIG_SIM_BIN, "--seed", "11", "--miners",
                             "healthy@v2.15,healthy@v2.14,healthy@v2.10,http500"});
    ASSERT_TRUE(sim_->wait_for_output("ready\n", 10)) << sim_->stderr_text();
    std::istringstream lines(sim_->stdout_text());
    std::string word, address, profile, firmware;
    int index = 0;
    while (lines >> word && word == "miner") {
      lines >> index >> address >> profile >> firmware;
      addresses_.push_back(address);
    }
    ASSERT_EQ(addresses_.size(), 4u);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // Starts the service on a fresh data folder holding `config` (none: no file).
  void start(const std::optional<std::string>& config = std::nullopt) {
    // The file is written before the process starts, so the program's first read already sees it.
    if (config) write_file(data_.file("config.json"), *config);
    port_ = free_port();
    app_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TALLYRIG_BIN},
        std::map<std::string, std::optional<std::string>>{{"TALLYRIG_DATA_DIR", data_.path()},
                                                          {"HOST", "127.0.0.1"},
                                                          {"PORT", std::to_string(port_)},
                                                          {"MDNS_ENABLED", "0"},
                                                          {"TALLYRIG_OPEN_BROWSER", "0"}});
    // A start that fails the port check ends the test, and the service's stderr is shown.
    ASSERT_TRUE(wait_for_port("127.0.0.1", port_, 10)) << app_->stderr_text();
  }

  // A configuration listing `ips` (label = ip) polled every second.
  static std::string config_of(const std::vector<std::string>& ips) {
    Json cfg = Json::object();
    cfg["devices"] = Json::array();
    // Each device's label is its own address.
    for (const std::string& ip : ips) cfg["devices"].push_back({{"ip", ip}, {"label", ip}});
    cfg["poll_interval"] = 1;
    return cfg.dump(2);
  }

  static const std::string& sim(Miner m) { return addresses_.at(static_cast<std::size_t>(m)); }
  static int sim_port(Miner m) { return std::stoi(sim(m).substr(10)); }
  static Json sim_state(Miner m) {
    return Json::parse(http_request(sim_port(m), "GET", "/__sim/state").body);
  }
  // The number of PATCH requests the simulator has recorded. It shows whether a refused request
  // reached the miner.
  static std::size_t sim_patch_count(Miner m) { return sim_state(m)["patches"].size(); }

  HttpReply post(const std::string& path, const Json& body) {
    return http_request(port_, "POST", path, body.dump());
  }
  HttpReply post_text(const std::string& path, const std::string& body) {
    return http_request(port_, "POST", path, body);
  }
  Json summary(const std::string& ip) {
    return Json::parse(http_request(port_, "GET", "/api/device/" + ip).body);
  }
  // Waits until the device's summary has telemetry and returns it.
  Json polled_summary(const std::string& ip) {
    Json s;
    // On time-out, the last summary is returned without metrics. Callers that need telemetry have
    // to check for it themselves.
    eventually([&] { return (s = summary(ip)).contains("metrics"); }, 15);
    return s;
  }
  std::vector<std::string> events(const std::string& ip) {
    const Json s = summary(ip);
    std::vector<std::string> out;
    // A summary without events gives an empty list.
    for (const Json& e : s.value("events", Json::array()))
      out.push_back(e["msg"].get<std::string>());
    return out;
  }
  std::string config_text() { return read_file(data_.file("config.json")); }

  static inline ChildProcess* sim_ = nullptr;
  static inline std::vector<std::string> addresses_;
  TempDir data_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(WebApiTest, EveryFailureText) {
  start(config_of({sim(kV215)}));
  const std::string bad = sim(kHttp500);
  const std::string ok = sim(kV215);
  // Several cases rely on how input is parsed. 399.9 is reported as 399 and false as 0, so numbers
  // are truncated before the range check. The frequency error is reported in both key orders, even
  // when coreVoltage is "abc", so frequency is checked first.
  struct {
    const char* path;
    std::string body;
    int status;
    std::string error;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  } cases[] = {
      {"/api/devices/add", R"({"label": "x"})", 400, "IP required"},
      {"/api/devices/add", R"({"ip": "  "})", 400, "IP required"},
      {"/api/devices/add", R"({"ip": ")" + bad + R"("})", 400, "Could not reach " + bad + ": ",
       true},
      {"/api/devices/add", R"({"ip": " 127.0.0.1/x "})", 400,
       "Could not reach 127.0.0.1/x: ", true},
      {"/api/devices/add", R"({"ip": ")" + ok + R"("})", 400, ok + " is already added"},
      {"/api/devices/remove", R"({"ip": ""})", 400, "IP required"},
      {"/api/devices/rename", R"({"ip": "x", "label": " "})", 400, "ip and label required"},
      {"/api/devices/rename", R"({"label": "x"})", 400, "ip and label required"},
      {"/api/devices/tune", R"({"frequency": "abc"})", 400, "IP required"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "fanspeed": "50.5"})", 400,
       "fanspeed must be a number"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "fanspeed": ""})", 400,
       "fanspeed must be a number"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "frequency": 399.9})", 400,
       "frequency=399 outside safe range 400-700"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "frequency": false})", 400,
       "frequency=0 outside safe range 400-700"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "coreVoltage": "abc", "frequency": 800})",
       400, "frequency=800 outside safe range 400-700"},
      {"/api/devices/tune", R"({"frequency": 800, "ip": ")" + ok + R"(", "coreVoltage": "abc"})",
       400, "frequency=800 outside safe range 400-700"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "coreVoltage": 1301})", 400,
       "coreVoltage=1301 outside safe range 1000-1300"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"(", "fanspeed": -5})", 400,
       "fanspeed=-5 outside safe range 0-100"},
      {"/api/devices/tune", R"({"ip": ")" + ok + R"("})", 400, "No settings to apply"},
      {"/api/devices/tune", R"({"ip": ")" + bad + R"(", "frequency": 600})", 500,
       "Failed to apply: ", true},
      {"/api/devices/preset", R"({"ip": ")" + ok + R"(", "preset": "Balanced"})", 400,
       "Bad preset"},
      {"/api/devices/preset", R"({"preset": "balanced"})", 400, "Bad preset"},
      {"/api/devices/preset", R"({"ip": ")" + bad + R"(", "preset": "max"})", 500,
       "Failed: ", true},
      {"/api/devices/restart", R"({})", 400, "IP required"},
      {"/api/devices/reset_session", R"({"ip": null})", 400, "IP required"},
      {"/api/devices/pool", R"({"stratumPort": 1})", 400, "IP required"},
      {"/api/devices/pool", R"({"ip": ")" + ok + R"(", "stratumPort": " "})", 400,
       "stratumPort must be an integer"},
      {"/api/devices/pool", R"({"ip": ")" + ok + R"(", "stratumPort": 65536})", 400,
       "stratumPort out of range"},
      {"/api/devices/pool", R"({"ip": ")" + ok + R"(", "stratumPort": 0})", 400,
       "stratumPort out of range"},
      {"/api/devices/pool", R"({"ip": ")" + ok + R"(", "fallbackStratumTLS": "on"})", 400,
       "fallbackStratumTLS must be an integer"},
      {"/api/devices/pool", R"({"ip": ")" + ok + R"(", "stratumURL": "", "stratumUser": null})",
       400, "No pool settings to apply"},
      {"/api/devices/pool", R"({"ip": ")" + bad + R"(", "stratumUser": "w"})", 500,
       "Failed to apply: ", true},
  };
  // The count is taken before the cases and compared after them. This shows that no refused
  // request patched the healthy miner.
  const std::size_t patches_before = sim_patch_count(kV215);
  for (const auto& c : cases) {
    // Bodies are sent as raw text, so values of the wrong type reach the service exactly as
    // written.
    const HttpReply r = post_text(c.path, c.body);
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    const std::string error = Json::parse(r.body).value("error", "");
    if (c.prefix_only) {
      // For prefix cases, the text must start with the prefix and carry a reason after it.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_GT(error.size(), c.error.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(sim_patch_count(kV215), patches_before) << "a refused request reached the miner";

  // The restart's failure text stands alone, without a prefix, and names the status.
  const HttpReply restart = post("/api/devices/restart", {{"ip", bad}});
  EXPECT_EQ(restart.status, 500);
  const std::string text = Json::parse(restart.body)["error"];
  EXPECT_NE(text.find("500"), std::string::npos) << text;
  // The restart's error text must not start with "Failed".
  EXPECT_EQ(text.rfind("Failed", 0), std::string::npos) << text;
}

TEST_F(WebApiTest, AddFlow) {
  start();
  // The spaces around the address are trimmed before the device is stored.
  const HttpReply r = post("/api/devices/add", {{"ip", " " + sim(kV215) + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string label = "127-0-0-1:" + sim(kV215).substr(10);
  const Json info = Json::parse(http_request(sim_port(kV215), "GET", "/api/system/info").body);
  const std::string model = info["ASICModel"], version = info["version"];
  EXPECT_EQ(r.body,
            Json({{"ok", true}, {"ip", sim(kV215)}, {"label", label}, {"model", model}}).dump());
  // The file is written with two-space indentation. poll_interval stays at the default 5 because
  // start() was called with no file.
  EXPECT_EQ(config_text(), "{\n  \"devices\": [\n    {\n      \"ip\": \"" + sim(kV215) +
                               "\",\n      \"label\": \"" + label +
                               "\"\n    }\n  ],\n  \"poll_interval\": 5\n}");
  EXPECT_EQ(events(sim(kV215)),
            std::vector<std::string>{"Device added (model: " + model + ", fw: " + version + ")"});

  // A miner without ASICModel or version can still be added. The model comes back as null and the
  // event shows "?" for both.
  FakeMiner bare("{\"hashRate\": 1}");
  const HttpReply nomodel = post("/api/devices/add", {{"ip", bare.address()}, {"label", " Shed "}});
  EXPECT_EQ(
      nomodel.body,
      Json({{"ok", true}, {"ip", bare.address()}, {"label", "Shed"}, {"model", nullptr}}).dump());
  EXPECT_EQ(events(bare.address()), std::vector<std::string>{"Device added (model: ?, fw: ?)"});

  const Json list = Json::parse(http_request(port_, "GET", "/api/devices").body);
  ASSERT_EQ(list.size(), 2u);
  // The list keeps the order in which devices were added.
  EXPECT_EQ(list[0]["ip"], sim(kV215));
  EXPECT_EQ(list[1]["ip"], bare.address());
  EXPECT_EQ(http_request(port_, "GET", "/device/" + bare.address()).status, 200);
}

TEST_F(WebApiTest, RemoveAndRenameUseTheAddressAsGiven) {
  const std::string a = sim(kV215), b = sim(kV214);
  // Address a appears twice, and b has an extra key "x". Both must survive the rewrites below.
  const std::string cfg =
      "{\n  \"devices\": [\n    {\n      \"ip\": \"" + a +
      "\",\n      \"label\": \"one\"\n    },\n    {\n      \"ip\": \"" + b +
      "\",\n      \"label\": \"two\",\n      \"x\": 1\n    },\n    {\n      \"ip\": \"" + a +
      "\",\n      \"label\": \"three\"\n    }\n  ],\n  \"poll_interval\": 5\n}";
  start(cfg);
  // An address that is not listed still answers ok, and the file is left byte for byte unchanged.
  EXPECT_EQ(post("/api/devices/remove", {{"ip", "10.255.0.1"}}).body, R"({"ok":true})");
  EXPECT_EQ(config_text(), cfg);
  EXPECT_EQ(post("/api/devices/rename", {{"ip", "10.255.0.1"}, {"label", "n"}}).body,
            R"({"ok":true})");
  EXPECT_EQ(config_text(), cfg);

  // The label is trimmed and applied to every entry with that address, at index 0 and index 2.
  EXPECT_EQ(post("/api/devices/rename", {{"ip", a}, {"label", "  Rig \u00fc  "}}).body,
            R"({"ok":true})");
  EXPECT_EQ(summary(a)["label"], "Rig \u00fc");
  const Json renamed = Json::parse(config_text());
  EXPECT_EQ(renamed["devices"][0]["label"], "Rig \u00fc");
  EXPECT_EQ(renamed["devices"][2]["label"], "Rig \u00fc");
  EXPECT_NE(config_text().find("Rig \\u00fc"), std::string::npos);

  // Remove does not trim the address, so " " + a matches nothing and all three entries remain.
  EXPECT_EQ(post("/api/devices/remove", {{"ip", " " + a}}).body, R"({"ok":true})");
  EXPECT_EQ(Json::parse(config_text())["devices"].size(), 3u);
  // The exact address removes both of a's entries. b keeps its extra key "x".
  EXPECT_EQ(post("/api/devices/remove", {{"ip", a}}).body, R"({"ok":true})");
  EXPECT_EQ(config_text(), "{\n  \"devices\": [\n    {\n      \"ip\": \"" + b +
                               "\",\n      \"label\": \"two\",\n      \"x\": 1\n    }\n  ],\n"
                               "  \"poll_interval\": 5\n}");
  EXPECT_EQ(http_request(port_, "GET", "/api/device/" + a).status, 404);
  EXPECT_EQ(Json::parse(http_request(port_, "GET", "/api/devices").body).size(), 1u);
}

TEST_F(WebApiTest, PatchBodiesTheMinerReceives) {
  start();
  const std::string ip = sim(kV214);
  // Cases show how input becomes the PATCH body. 700.9 becomes 700 and true becomes 1. Strings
  // such as " 575 " and "50" become numbers. A fanspeed is also sent as manualFanSpeed. A null
  // field is left out. The preset "balanced" sends 575 and 1185. The pool URL is trimmed, false
  // becomes 0, and hostname is not forwarded.
  struct {
    const char* path;
    const char* body;  // "ip" added
    const char* patch;
  } cases[] = {
      {"/api/devices/tune", R"({"frequency": 700.9, "autofanspeed": true})",
       R"({"frequency":700,"autofanspeed":1})"},
      {"/api/devices/tune",
       R"({"autofanspeed": 0, "fanspeed": "50", "coreVoltage": 1137.5, "frequency": " 575 "})",
       R"({"frequency":575,"coreVoltage":1137,"fanspeed":50,"manualFanSpeed":50,"autofanspeed":0})"},
      {"/api/devices/tune", R"({"frequency": null, "coreVoltage": 1150})",
       R"({"coreVoltage":1150})"},
      {"/api/devices/preset", R"({"preset": "balanced"})",
       R"({"frequency":575,"coreVoltage":1185})"},
      {"/api/devices/pool",
       R"({"stratumURL": " pool.example ", "stratumPort": "3333", "stratumPassword": "pw", "fallbackStratumTLS": false, "hostname": "h"})",
       R"({"stratumURL":"pool.example","stratumPort":3333,"stratumPassword":"pw","fallbackStratumTLS":0})"},
  };
  for (const auto& c : cases) {
    Json body = Json::parse(c.body);
    body["ip"] = ip;
    // The request is sent as text/plain, yet the miner must still receive application/json.
    const HttpReply r =
        http_request(port_, "POST", c.path, body.dump(), {{"Content-Type", "text/plain"}});
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    // back() is the most recent patch, the one this case caused.
    const Json last = sim_state(kV214)["patches"].back();
    EXPECT_EQ(last["body"], c.patch) << c.body;
    EXPECT_EQ(last["contentType"], "application/json") << c.body;
  }
}

TEST_F(WebApiTest, PoolAnswersAndEventsNeverShowPasswords) {
  // This fake miner takes patches but answers restart with 500.
  FakeMiner refuses_restart("{\"ASICModel\": \"BM1366\"}", 200, 500);
  start();
  ASSERT_EQ(post("/api/devices/add", {{"ip", refuses_restart.address()}}).status, 200);
  const HttpReply r = post("/api/devices/pool", {{"ip", refuses_restart.address()},
                                                 {"stratumUser", "w"},
                                                 {"stratumPassword", "hunter2"},
                                                 {"restart", true}});
  EXPECT_EQ(r.status, 200);
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["ok"], true);
  // Only stratumUser is listed as applied. The password is sent to the miner but never named in
  // the answer.
  EXPECT_EQ(answer["applied"], Json::array({"stratumUser"}));
  // A failed restart does not fail the request. The answer has no "restarted" key and carries
  // restartError naming the 500.
  EXPECT_FALSE(answer.contains("restarted"));
  EXPECT_NE(answer["restartError"].get<std::string>().find("500"), std::string::npos);
  EXPECT_EQ(events(refuses_restart.address()).front(), "Pool config updated: stratumUser");
  EXPECT_EQ(refuses_restart.patches(),
            std::vector<std::string>{R"({"stratumUser":"w","stratumPassword":"hunter2"})"});

  const HttpReply only_password = post(
      "/api/devices/pool", {{"ip", refuses_restart.address()}, {"stratumPassword", "hunter2"}});
  // A change of the password alone lists nothing as applied. restarted is false because no restart
  // was asked for.
  EXPECT_EQ(only_password.body, R"({"ok":true,"applied":[],"restarted":false})");
  EXPECT_EQ(events(refuses_restart.address()).front(), "Pool config updated: ");
  const std::string everything =
      http_request(port_, "GET", "/api/devices").body + app_->stdout_text() + app_->stderr_text();
  EXPECT_EQ(everything.find("hunter2"), std::string::npos);
}

TEST_F(WebApiTest, SessionBaselineAfterTuneAndAfterReset) {
  const std::string ip = sim(kV215);
  start(config_of({ip}));
  // Two samples or more in the history.
  ASSERT_TRUE(eventually([&] { return polled_summary(ip)["history"].size() >= 2; }, 15));
  const std::size_t before = summary(ip)["history"].size();

  ASSERT_EQ(post("/api/devices/tune", {{"ip", ip}, {"frequency", 550}}).status, 200);
  const Json tuned = summary(ip);
  EXPECT_GE(tuned["history"].size(), before) << "a tune keeps the history";
  // A tune restarts the session clock, which must read at most 2 seconds, but keeps the history.
  EXPECT_LE(tuned["shares"]["sessionSecs"].get<double>(), 2);
  EXPECT_EQ(tuned["events"][0]["msg"], "Tuning applied: frequency=550");

  ASSERT_EQ(post("/api/devices/reset_session", {{"ip", ip}}).body, R"({"ok":true})");
  const Json reset = summary(ip);
  // A reset empties the history. A bound of 1 allows for one poll landing before the read.
  EXPECT_LE(reset["history"].size(), 1u) << "a reset empties the history";
  EXPECT_EQ(reset["events"][0]["msg"], "Benchmark session reset");
  EXPECT_TRUE(reset.contains("metrics")) << "the latest record stays";
}

TEST_F(WebApiTest, ConcurrentAddsOfOneAddressLetExactlyOneSucceed) {
  start();
  std::vector<HttpReply> replies(6);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    // Each thread writes only its own element of replies, and all are joined before replies is
    // read.
    threads.emplace_back([&] { reply = post("/api/devices/add", {{"ip", sim(kV210)}}); });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const HttpReply& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(r.body, Json({{"error", sim(kV210) + " is already added"}}).dump());
    }
  }
  EXPECT_EQ(ok, 1);
  // Both the file and the list must hold one entry, so the losing adds left no trace.
  EXPECT_EQ(Json::parse(config_text())["devices"].size(), 1u);
  EXPECT_EQ(Json::parse(http_request(port_, "GET", "/api/devices").body).size(), 1u);
}

TEST_F(WebApiTest, CrossSiteRequestsAndTraversalAreRefused) {
  start(config_of({sim(kV215)}));
  const std::size_t restarts = sim_state(kV215)["restarts"];
  // A foreign Origin with a text/plain body is refused with 403, and the miner's restart counter
  // must not change.
  const HttpReply cross =
      http_request(port_, "POST", "/api/devices/restart", Json({{"ip", sim(kV215)}}).dump(),
                   {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, R"({"error":"cross-origin request refused"})");
  EXPECT_EQ(sim_state(kV215)["restarts"], restarts);

  // An Origin equal to the service's own host and port is accepted.
  const HttpReply same =
      http_request(port_, "POST", "/api/devices/restart", Json({{"ip", sim(kV215)}}).dump(),
                   {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(events(sim(kV215)).front(), "Restart command sent");

  // Plain and percent-encoded ".." segments must never serve a file from outside the static
  // folder.
  for (const char* path : {"/static/../config.json", "/static/%2e%2e/config.json",
                           "/static/..%2fconfig.json", "/static/%2e%2e%2f%2e%2e%2fREADME.md"}) {
    const HttpReply r = http_request(port_, "GET", path);
    EXPECT_NE(r.status, 200) << path;
  }
  // A known route called with the wrong method answers 405.
  EXPECT_EQ(http_request(port_, "GET", "/api/devices/tune").status, 405);
  EXPECT_EQ(http_request(port_, "POST", "/api/devices", "{}").status, 405);
}

// Firmware generations: the manual fan key from v2.11 and the pools array of v2.15 both reach
// the miner, and the next summary shows the change; v2.10 keeps working as before.
TEST_F(WebApiTest, FanAndPoolSettingsTakeEffectOnEveryFirmware) {
  start(config_of({sim(kV210), sim(kV214), sim(kV215)}));
  for (const Miner m : {kV210, kV214, kV215}) {
    SCOPED_TRACE(sim_state(m)["firmware"].get<std::string>());
    const std::string ip = sim(m);
    // The test waits for the first poll, so the summary has a record before anything changes.
    polled_summary(ip);
    ASSERT_EQ(post("/api/devices/tune", {{"ip", ip}, {"autofanspeed", 0}, {"fanspeed", 37}}).body,
              R"({"ok":true,"applied":{"fanspeed":37,"autofanspeed":0}})");
    EXPECT_EQ(sim_state(m)["settings"]["manualFanSpeed"], 37);
    EXPECT_EQ(events(ip).front(), "Tuning applied: fanspeed=37, autofanspeed=0");

    const HttpReply pool = post("/api/devices/pool", {{"ip", ip},
                                                      {"stratumURL", "pool.example.org"},
                                                      {"stratumPort", 4334},
                                                      {"stratumPassword", "s3cret"}});
    // The password is applied but never listed among the applied keys.
    ASSERT_EQ(pool.body, R"({"ok":true,"applied":["stratumPort","stratumURL"],"restarted":false})");
    const Json settings = sim_state(m)["settings"];
    EXPECT_EQ(settings["stratumURL"], "pool.example.org");
    EXPECT_EQ(settings["stratumPort"], 4334);
    EXPECT_EQ(settings["stratumPassword"], "s3cret");
    EXPECT_EQ(settings["fallbackStratumURL"], "solo.ckpool.org") << "the fallback pool stays";

    // The summary only shows the change after a later poll, hence the wait.
    EXPECT_TRUE(eventually(
        [&] {
          const Json s = summary(ip);
          return s["stratum"]["url"] == "pool.example.org" && s["stratum"]["port"] == 4334 &&
                 s["metrics"]["fanPercent"] == 37;
        },
        15))
        << summary(ip).dump();

    // A change to the fallback pool alone must leave the primary URL as set above.
    const HttpReply fallback =
        post("/api/devices/pool", {{"ip", ip}, {"fallbackStratumUser", "backup.worker"}});
    ASSERT_EQ(fallback.status, 200) << fallback.body;
    EXPECT_EQ(sim_state(m)["settings"]["fallbackStratumUser"], "backup.worker");
    EXPECT_EQ(sim_state(m)["settings"]["stratumURL"], "pool.example.org");
  }
}

TEST_F(WebApiTest, PoolRefusedByTheMinerIsAFailedApply) {
  start(config_of({sim(kV215)}));
  polled_summary(sim(kV215));
  // An empty user is taken (only blanks) but the firmware refuses a pool entry without one.
  const HttpReply r = post("/api/devices/pool", {{"ip", sim(kV215)}, {"stratumUser", "   "}});
  EXPECT_EQ(r.status, 500);
  const std::string error = Json::parse(r.body)["error"];
  EXPECT_EQ(error.rfind("Failed to apply: ", 0), 0u) << error;
  EXPECT_NE(error.find("400"), std::string::npos) << error;
  // The refused change must not have emptied the miner's user.
  EXPECT_NE(sim_state(kV215)["settings"]["stratumUser"], "");
}

}  // namespace
}  // namespace tallyrig::testing

#endif  // TALLYRIG_SIM_BIN
