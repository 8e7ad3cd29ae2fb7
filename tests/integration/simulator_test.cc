// The miner simulator over loopback: firmware generations, commands, faults and keep-alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>

#include "common/json.h"
#include "support/process.h"

namespace tallyrig::testing {
namespace {

// One raw keep-alive connection to 127.0.0.1:port, to see exactly what the simulator does with
// the socket.
class Connection {
 public:
  // The connect result is only recorded for connected(). The destructor closes the socket either
  // way.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  struct Reply {
    int status = 0;  // 0: the connection closed or the time-out passed first
    std::string head;
    std::string body;
    bool closed = false;
  };

  // Writes one HTTP/1.1 request by hand with no Connection header, so the connection stays open by
  // default. It then reads exactly one reply, and any extra bytes stay in buf_ for the next
  // exchange.
  Reply exchange(const std::string& method, const std::string& path, const std::string& body = "",
                 double timeout = 5) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Content-Type and Content-Length are sent only when there is a body, so a GET carries
    // neither.
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    return read_reply(timeout);
  }

  // True when the peer closed the connection within `timeout` seconds.
  bool closed_by_peer(double timeout) {
    // With no `want`, fill returns after the first successful read. If bytes arrive before a
    // close, this reports false even when the close follows.
    fill(timeout);
    return eof_;
  }

 private:
  // Reads until the buffer holds `want` bytes, the peer closes or the time-out passes.
  void fill(double timeout, std::size_t want = std::string::npos) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // With no target size, one successful read is enough. With a target size, reading continues
    // until buf_ holds `want` bytes.
    while (!eof_ && (want == std::string::npos || buf_.size() < want)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      // The remaining time is recomputed on each round, so the total wait never goes past the
      // deadline.
      if (left <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      // poll returns 0 on time-out and -1 on error. Both stop reading without marking end of
      // stream.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      char tmp[8192];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // recv returns 0 when the peer has closed and a negative value on error. Both count as end
      // of stream.
      if (n <= 0) {
        eof_ = true;
        return;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
      if (want == std::string::npos) return;
    }
  }

  // Takes one reply out of buf_: the head up to the blank line, then a body sized either by
  // Content-Length or by chunks. status stays 0 when the head or the chunked body is incomplete.
  Reply read_reply(double timeout) {
    Reply r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    auto left = [&] {
      return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    };
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (eof_ || left() <= 0) {
        r.closed = eof_;
        return r;
      }
      fill(left());
    }
    // The +4 keeps the blank line's CRLF in head, so header() can find the CRLF that ends the last
    // header.
    r.head = buf_.substr(0, head_end + 4);
    buf_.erase(0, head_end + 4);
    // Only this exact spelling of the header is recognised.
    const std::size_t cl = r.head.find("Content-Length: ");
    if (cl != std::string::npos) {
      // 16 is the length of "Content-Length: ". stoul stops reading at the CR.
      const std::size_t length = std::stoul(r.head.substr(cl + 16));
      while (buf_.size() < length && !eof_ && left() > 0) fill(left(), length);
      r.body = buf_.substr(0, length);
      buf_.erase(0, std::min(length, buf_.size()));
    } else {  // chunked: the simulator sends at most one data chunk
      std::size_t done;
      while ((done = buf_.find("0\r\n\r\n")) == std::string::npos && !eof_ && left() > 0) fill(left());
      // If the terminating zero-size chunk never arrives, the reply is returned with its head but
      // with status 0.
      if (done == std::string::npos) return r;
      const std::string chunks = buf_.substr(0, done);
      buf_.erase(0, done + 5);
      // The hex size line is skipped because the data start after its first CRLF. For example,
      // "5\r\nhello\r\n" becomes "hello\r\n", and the next line trims the trailing CRLF.
      if (!chunks.empty()) r.body = chunks.substr(chunks.find("\r\n") + 2, chunks.size());
      if (r.body.size() >= 2) r.body.resize(r.body.size() - 2);
    }
    // The three status digits sit at offset 9, right after "HTTP/1.1 ".
    r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Holds bytes received but not yet taken by a reply. They carry over from one exchange to the
  // next on the same connection.
  std::string buf_;
};

// Returns a header's value from a raw head, or "" when the header is absent. Searching with a
// leading CRLF means the status line is never matched, and header names must match case exactly.
std::string header(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The +4 skips the CRLF before the name and the ": " after it.
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

class SimulatorTest : public ::testing::Test {
 protected:
  // One simulator with a fixed seed serves the whole suite, and miner state persists between
  // tests. The spare miners are therefore kept for the tests that count restarts, connections or
  // requests.
  static void SetUpTestSuite() {
    sim_ = new ChildProcess({TALLYRIG_SIM_BIN, "--seed", "7", "--miners",
                             "healthy,healthy@v2.14,healthy@v2.10,silent,flaky,http500,notjson,"
                             "hot-vr,healthy,healthy"});
    // If this assertion fails, ports_ stays empty and every later port() call throws from at().
    ASSERT_TRUE(sim_->wait_for_output("ready\n", 10)) << sim_->stderr_text();
    std::istringstream lines(sim_->stdout_text());
    std::string word, address, profile, firmware;
    int index;
    while (lines >> word && word == "miner") {
      lines >> index >> address >> profile >> firmware;
      // Every miner listens on loopback, so substr(10) is always the port.
      ASSERT_EQ(address.substr(0, 10), "127.0.0.1:");
      ports_.push_back(std::stoi(address.substr(10)));
      names_.push_back(profile + "@" + firmware);
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // Miner ports by role, in the order given on the command line.
  static int port(int i) { return ports_.at(static_cast<std::size_t>(i)); }
  static Json info(int p) { return Json::parse(http_request(p, "GET", "/api/system/info").body); }
  static Json state(int p) { return Json::parse(http_request(p, "GET", "/__sim/state").body); }

  static inline ChildProcess* sim_ = nullptr;
  static inline std::vector<int> ports_;
  static inline std::vector<std::string> names_;
};

// These names are positions in the --miners list above and must stay in step with it.
enum { kV215 = 0, kV214, kV210, kSilent, kFlaky, kHttp500, kNotJson, kHotVr, kSpare1, kSpare2 };

TEST_F(SimulatorTest, PrintsOneLinePerMinerThenReady) {
  // Profiles given without "@" run the v2.15 firmware, as this listing shows.
  EXPECT_EQ(names_, (std::vector<std::string>{
                        "healthy@v2.15", "healthy@v2.14", "healthy@v2.10", "silent@v2.15",
                        "flaky@v2.15", "http500@v2.15", "notjson@v2.15", "hot-vr@v2.15",
                        "healthy@v2.15", "healthy@v2.15"}));
}

TEST_F(SimulatorTest, InfoFieldsAndTypesPerFirmware) {
  struct {
    int miner;
    const char* version;
    bool best_diff_is_number;
    bool has_pools;
    bool has_tls;
  } cases[] = {
      {kV215, "v2.15.0", true, true, true},
      {kV214, "v2.14.0", true, false, true},
      {kV210, "v2.10.0", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const HttpReply r = http_request(port(c.miner), "GET", "/api/system/info");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["version"], c.version);
    // bestDiff is a number on v2.14 and later and a string on v2.10.
    EXPECT_EQ(body["bestDiff"].is_number(), c.best_diff_is_number);
    EXPECT_EQ(body["bestDiff"].is_string(), !c.best_diff_is_number);
    EXPECT_EQ(body.contains("pools"), c.has_pools);
    EXPECT_EQ(body.contains("stratumTLS"), c.has_tls);
    if (c.has_tls) {
      EXPECT_TRUE(body["stratumTLS"].is_number_integer());
    }
    // expectedHashrate is fixed, while hashRate may vary within 15%, that is 469.35 ± about 70.4.
    EXPECT_NEAR(body["expectedHashrate"].get<double>(), 469.35, 0.01);
    EXPECT_NEAR(body["hashRate"].get<double>(), 469.35, 0.15 * 469.35);
    EXPECT_EQ(body["ASICModel"], "BM1366");
    EXPECT_TRUE(body["sharesAccepted"].is_number_integer());
  }
  EXPECT_GE(info(port(kHotVr))["vrTemp"].get<double>(), 82);
}

TEST_F(SimulatorTest, PatchTakesEffectOrIsRefusedPerFirmware) {
  // v2.15 applies a valid frequency with an empty body. A string value is refused with 400, and
  // the frequency stays at 600.
  HttpReply r = http_request(port(kV215), "PATCH", "/api/system", R"({"frequency":600})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(info(port(kV215))["frequency"], 600);
  r = http_request(port(kV215), "PATCH", "/api/system", R"({"frequency":"fast"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Wrong API input");
  EXPECT_EQ(info(port(kV215))["frequency"], 600);

  // v2.10 answers 200 but ignores the string frequency, which stays at 525. It still stores the
  // fan speed as manualFanSpeed.
  r = http_request(port(kV210), "PATCH", "/api/system", R"({"frequency":"fast","fanspeed":40})");
  EXPECT_EQ(r.status, 200);
  const Json old = info(port(kV210));
  EXPECT_EQ(old["frequency"], 525);
  EXPECT_EQ(state(port(kV210))["settings"]["manualFanSpeed"], 40);

  // v2.14 accepts a JSON body sent as text/plain. The simulator records each PATCH's content type
  // and raw body, so exactly one recorded patch shows that no earlier test patched this miner.
  r = http_request(port(kV214), "PATCH", "/api/system", R"({"coreVoltage":1175})",
                   {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 200);
  const Json s = state(port(kV214));
  EXPECT_EQ(s["settings"]["coreVoltage"], 1175);
  ASSERT_EQ(s["patches"].size(), 1u);
  EXPECT_EQ(s["patches"][0]["contentType"], "text/plain");
  EXPECT_EQ(s["patches"][0]["body"], R"({"coreVoltage":1175})");
}

TEST_F(SimulatorTest, RestartResetsCountersAndUptime) {
  const Json before = info(port(kSpare1));
  // These preconditions show the counters are high before the restart, so the drops checked after
  // it are meaningful.
  ASSERT_GT(before["uptimeSeconds"].get<int>(), 3600);
  ASSERT_GT(before["sharesAccepted"].get<int>(), 100);
  const HttpReply r = http_request(port(kSpare1), "POST", "/api/system/restart");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"System will restart shortly."})");
  const Json after = info(port(kSpare1));
  // Both bounds of 5 leave room for the time between the restart and the read.
  EXPECT_LE(after["uptimeSeconds"].get<int>(), 5);
  EXPECT_LE(after["sharesAccepted"].get<int>(), 5);
  EXPECT_EQ(state(port(kSpare1))["restarts"], 1);
}

TEST_F(SimulatorTest, SilentAcceptsAndNeverAnswers) {
  Connection c(port(kSilent));
  ASSERT_TRUE(c.connected());
  // A 1-second time-out is used. Status 0 with closed false means the connection stayed open and
  // no answer came.
  const auto reply = c.exchange("GET", "/api/system/info", "", 1.0);
  EXPECT_EQ(reply.status, 0);
  EXPECT_FALSE(reply.closed);
  EXPECT_GE(state(port(kSilent))["connectionsAccepted"].get<int>(), 1);
}

// A new connection is opened for each poll. The exact pattern assumes this miner sees its first
// requests in this test.
TEST_F(SimulatorTest, FlakyDropsOnePollInThree) {
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) {
    Connection c(port(kFlaky));
    const auto reply = c.exchange("GET", "/api/system/info");
    statuses.push_back(reply.status);
    if (reply.status == 0) {
      EXPECT_TRUE(reply.closed);
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 0, 200, 200, 0}));
}

TEST_F(SimulatorTest, BrokenMinersAnswerWithErrorsOrHtml) {
  HttpReply r = http_request(port(kHttp500), "GET", "/api/system/info");
  EXPECT_EQ(r.status, 500);
  r = http_request(port(kNotJson), "GET", "/api/system/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  // With exceptions off, parse returns a discarded value for invalid input instead of throwing.
  EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_discarded());
}

TEST_F(SimulatorTest, UnknownApiRouteIs404Json) {
  // A raw connection is used so the head can be inspected header by header.
  Connection c(port(kV215));
  const auto reply = c.exchange("GET", "/api/system/statistics/dashboard");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(header(reply.head, "Content-Type"), "application/json");
  EXPECT_EQ(header(reply.head, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.body, R"({"error":"unknown route"})");
}

TEST_F(SimulatorTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection c(port(kSpare2));
  EXPECT_EQ(c.exchange("GET", "/api/system/info").status, 200);
  const auto patch = c.exchange("PATCH", "/api/system", R"({"autofanspeed":0})");
  EXPECT_EQ(patch.status, 200);
  // The PATCH reply is chunked, which read_reply handles.
  EXPECT_EQ(header(patch.head, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.exchange("GET", "/api/system/info").status, 200);
  const auto s = c.exchange("GET", "/__sim/state");
  ASSERT_EQ(s.status, 200);
  const Json st = Json::parse(s.body);
  EXPECT_EQ(st["connectionsAccepted"], 1);
  // The counter excludes the /__sim/state request itself: info, patch and info make 3.
  // connectionsAccepted of 1 shows all four requests went over one connection.
  EXPECT_EQ(st["requests"], 3);
  EXPECT_EQ(st["settings"]["autofanspeed"], 0);
}

TEST_F(SimulatorTest, TwentyOneConnectionsCloseTheLeastRecentlyUsed) {
  std::vector<std::unique_ptr<Connection>> conns;
  // Each connection makes a request right away, so the order of last use follows the order of
  // creation. The 21st connection should make the simulator close the oldest one.
  for (int i = 0; i < 21; ++i) {
    conns.push_back(std::make_unique<Connection>(port(kV214)));
    ASSERT_EQ(conns.back()->exchange("GET", "/api/nope").status, 404) << i;
  }
  EXPECT_TRUE(conns[0]->closed_by_peer(2));
  // The second connection, the next oldest, must still serve requests.
  EXPECT_EQ(conns[1]->exchange("GET", "/api/nope").status, 404);
}

TEST(SimulatorProcessTest, FixedPortsAndCleanExitOnSigterm) {
  const int base = free_port();
  ChildProcess sim({TALLYRIG_SIM_BIN, "--count", "1", "--base-port", std::to_string(base)});
  ASSERT_TRUE(sim.wait_for_output("ready\n", 10)) << sim.stderr_text();
  // With --count 1 and no profile, one healthy v2.15 miner listens on exactly the base port.
  EXPECT_EQ(sim.stdout_text(),
            "miner 0 127.0.0.1:" + std::to_string(base) + " healthy v2.15\nready\n");
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(5), 0);

  ChildProcess bad({TALLYRIG_SIM_BIN, "--count", "1", "--profile", "lukewarm"});
  // An unknown profile ends the simulator with status 2 and a message naming the profile.
  EXPECT_EQ(bad.wait(5), 2);
  EXPECT_NE(bad.stderr_text().find("unknown profile 'lukewarm'"), std::string::npos);
}

}  // namespace
}  // namespace tallyrig::testing
