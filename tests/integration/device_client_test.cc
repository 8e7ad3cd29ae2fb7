// The device client and its libcurl engine against fake miners on 127.0.0.1: small cpp-httplib
// servers on port 0, and raw sockets where a miner must misbehave at the TCP level.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "device/curl_engine.h"
#include "device/http_device_client.h"
#include "support/fake_miner.h"
#include "support/process.h"

namespace tallyrig {
namespace {

using testing::FakeMiner;

// Elapsed time on the steady clock, which system clock changes do not move, for the timing bounds
// below.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A listening socket on a free loopback port that never accepts: connections complete in the
// kernel's backlog and then hear nothing, like a miner that has hung.
class SilentMiner {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads the chosen port back with
  // getsockname. A backlog of 64 lets connections complete without any accept.
  SilentMiner() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentMiner() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The exact text must come back from dump() byte for byte, so 525 has to stay an integer and
// 59.875 a float after the round trip.
const char* const kInfo =
    R"({"hashRate":1062.87,"temp":59.875,"frequency":525,"version":"v2.15.0"})";

TEST(DeviceClientTest, FetchesTheRecordThroughAPort) {
  FakeMiner miner([](httplib::Server& s) {
    s.Get("/api/system/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kInfo, "application/json");
    });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  // The address is "host:port". The record must equal the sent text, with keys in the same order
  // and numbers in the same form.
  const Json record = client.fetch_device(miner.address());
  EXPECT_EQ(record.dump(), kInfo);
  EXPECT_TRUE(record["frequency"].is_number_integer());
  EXPECT_TRUE(record["temp"].is_number_float());
}

TEST(DeviceClientTest, RepliesThatFailAFetch) {
  const struct {
    const char* name;
    int status;
    const char* body;
    const char* content_type;
    const char* failure;  // after the address; nullptr: the fetch returns `body`
  } cases[] = {
      {"404", 404, R"({"error":"unknown route"})", "application/json", "HTTP status 404"},
      {"500", 500, "Internal Server Error", "text/plain", "HTTP status 500"},
      {"HTML", 200, "<html><body>AxeOS</body></html>", "text/html", "reply is not a JSON object"},
      {"empty", 200, "", "application/json", "reply is not a JSON object"},
      {"array", 200, "[1,2,3]", "application/json", "reply is not a JSON object"},
      {"object lacking most fields", 200, R"({"version":"v2.4.0"})", "application/json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures `c` by reference, which holds because the miner is destroyed at the end
    // of each iteration, before `c` changes.
    FakeMiner miner([&](httplib::Server& s) {
      s.Get("/api/system/info", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, c.content_type);
      });
    });
    CurlHttpEngine engine;
    HttpDeviceClient client(engine);
    try {
      const Json record = client.fetch_device(miner.address());
      // Reached only for the case that must succeed: an object missing most fields is still
      // accepted, because the fetch asks only for a JSON object.
      EXPECT_EQ(c.failure, nullptr);
      EXPECT_EQ(record.dump(), c.body);
    } catch (const DeviceError& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_EQ(e.what(), std::string(c.failure) + " (" + miner.address() + ")");
    }
  }
}

TEST(DeviceClientTest, CommandsSendTheirRequests) {
  std::mutex mu;
  std::vector<std::string> seen;
  FakeMiner miner([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req) {
      // Server handlers run on the miner's own threads, so appends to `seen` are made under the
      // mutex.
      std::lock_guard<std::mutex> lock(mu);
      // get_header_value yields an empty string for an absent header. The "[]" in the expected
      // lines therefore means no such header was sent.
      seen.push_back(req.method + " " + req.path + " [" + req.get_header_value("Content-Type") +
                     "] [" + req.get_header_value("Expect") + "] " + req.body);
    };
    s.Patch("/api/system", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    s.Post("/api/system/restart", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 204;
    });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  client.patch_device(miner.address(), Json{{"frequency", 550}, {"coreVoltage", 1170}});
  client.restart_device(miner.address());
  std::string big(3000, 'x');  // no "Expect: 100-continue" for a larger body either
  client.patch_device(miner.address(), Json{{"stratumUser", big}});
  // The PATCH carries a JSON Content-Type; the restart POST carries neither a Content-Type nor a
  // body. The order of the lines shows the calls reached the miner in the order made.
  const std::vector<std::string> expected = {
      R"(PATCH /api/system [application/json] [] {"frequency":550,"coreVoltage":1170})",
      "POST /api/system/restart [] [] ",
      R"(PATCH /api/system [application/json] [] {"stratumUser":")" + big + "\"}",
  };
  EXPECT_EQ(seen, expected);
}

TEST(DeviceClientTest, CommandAnsweredWithAnErrorStatusFails) {
  FakeMiner miner([](httplib::Server& s) {
    s.Patch("/api/system", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content("Wrong API input", "text/plain");
    });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  try {
    client.patch_device(miner.address(), Json{{"frequency", 9999}});
    ADD_FAILURE() << "no failure";
  } catch (const DeviceError& e) {
    // A 400 from the device becomes a DeviceError with the status and address, the same shape as a
    // failed fetch.
    EXPECT_EQ(e.what(), "HTTP status 400 (" + miner.address() + ")");
  }
  EXPECT_THROW(client.restart_device(miner.address()), DeviceError);  // 404: no such route
}

TEST(DeviceClientTest, RefusedAddressSendsNothing) {
  FakeMiner miner([](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  // A path, a query, user info and a trailing space each make the address refused before any
  // connection is opened.
  const std::string addresses[] = {miner.address() + "/admin", miner.address() + "?x=1",
                                   "x@" + miner.address(), miner.address() + " "};
  for (const std::string& ip : addresses) {
    try {
      client.fetch_device(ip);
      ADD_FAILURE() << "no failure for " << ip;
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.what(), refused_address_text(ip));
    }
    EXPECT_THROW(client.patch_device(ip, Json::object()), DeviceError) << ip;
    EXPECT_THROW(client.restart_device(ip), DeviceError) << ip;
  }
  // Zero requests and zero connections show the refusal happened in the client, not at the miner.
  EXPECT_EQ(miner.requests(), 0);
  EXPECT_EQ(miner.connections(), 0u);
}

TEST(DeviceClientTest, RefusedConnectionFailsAtOnce) {
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  // Nothing listens on a free port, so the kernel refuses the connection at once. The one-second
  // bound shows no retry or time-out wait is added.
  const std::string ip = "127.0.0.1:" + std::to_string(testing::free_port());
  const auto start = std::chrono::steady_clock::now();
  try {
    client.fetch_device(ip);
    ADD_FAILURE() << "no failure";
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.what(), "connection refused (" + ip + ")");
  }
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(DeviceClientTest, SilentMinerFailsAfterItsTimeOutAndDelaysNoOther) {
  SilentMiner silent;
  FakeMiner healthy([](httplib::Server& s) {
    s.Get("/api/system/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kInfo, "application/json");
    });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> ended(2);
  std::vector<std::string> failures(2);
  // Both fetches share a 1 s time-out, and the callback gets each result at its index in the
  // address list. A string result is a failure text; the healthy one leaves its slot empty.
  client.fetch_all({silent.address(), healthy.address()}, 1.0, [&](std::size_t i, FetchResult r) {
    ended[i] = seconds_since(start);
    if (auto* f = std::get_if<std::string>(&r)) failures[i] = *f;
  });
  EXPECT_EQ(failures[0], "timed out after 1 s (" + silent.address() + ")");
  EXPECT_EQ(failures[1], "");
  // The silent miner fails at about its 1 s time-out. The healthy one finishes under 0.5 s, so it
  // was not queued behind the hung one.
  EXPECT_GE(ended[0], 0.95);
  EXPECT_LT(ended[0], 1.8);
  EXPECT_LT(ended[1], 0.5);

  // The single call with its own time-out.
  const auto again = std::chrono::steady_clock::now();
  // An explicit 0.5 s time-out on the single call replaces the 1 s one, hence the 0.45–1.3 s
  // window.
  EXPECT_THROW(client.fetch_device(silent.address(), 0.5), DeviceError);
  EXPECT_GE(seconds_since(again), 0.45);
  EXPECT_LT(seconds_since(again), 1.3);
}

TEST(DeviceClientTest, KeepsOneConnectionAliveAcrossCalls) {
  FakeMiner miner([](httplib::Server& s) {
    s.Get("/api/system/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kInfo, "application/json");
    });
    s.Patch("/api/system",
            [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  for (int i = 0; i < 10; ++i) {
    client.fetch_all({miner.address()}, kPollTimeout, [](std::size_t, FetchResult) {});
    client.fetch_device(miner.address());
  }
  client.patch_device(miner.address(), Json{{"fanspeed", 50}});
  // Ten rounds of one fetch_all and one fetch_device make 20 GETs, plus the PATCH, for 21. A
  // single connection means one kept-alive connection serves batch calls, single calls and other
  // methods alike.
  EXPECT_EQ(miner.requests(), 21);
  EXPECT_EQ(miner.connections(), 1u);
}

// Reads one request head from `fd` (waiting at most 5 s); false when the peer closed first.
bool read_request(int fd) {
  // Only the request head is read, up to the blank line; request bodies are not consumed.
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Each wait for more data is bounded by 5 s, so a stuck client cannot hang the scripted
    // miner's thread.
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int accept_within(int listen_fd, int ms) {
  pollfd p{listen_fd, POLLIN, 0};
  // Returns -1 when no connection arrives within `ms` or poll fails; otherwise the accepted
  // socket.
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept(listen_fd, nullptr, nullptr);
}

TEST(DeviceClientTest, RecoversWhenTheMinerDroppedAKeptConnection) {
  // The miner answers one request on a connection, keeps it open, and closes it when the next
  // request arrives on it, without a reply (as a miner does that purged the socket just then).
  SilentMiner listener;
  std::atomic<int> accepted{0};
  std::thread script([&] {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
        "{\"temp\":1}";
    // The second read_request waits for the client's next request on this connection, then the
    // socket is closed without a reply. This forces the client to notice the drop and reconnect.
    const int first = accept_within(listener.fd(), 5000);
    if (first < 0) return;
    ++accepted;
    if (read_request(first)) (void)!::write(first, reply.data(), reply.size());
    read_request(first);
    ::close(first);
    const int second = accept_within(listener.fd(), 5000);
    if (second < 0) return;
    ++accepted;
    if (read_request(second)) (void)!::write(second, reply.data(), reply.size());
    // This read returns false when the client closes the connection, which happens when the engine
    // and client are destroyed at the end of the scope below.
    read_request(second);  // until the client closes it
    ::close(second);
  });
  {
    CurlHttpEngine engine;
    HttpDeviceClient client(engine);
    EXPECT_EQ(client.fetch_device(listener.address()).dump(), R"({"temp":1})");
    EXPECT_EQ(client.fetch_device(listener.address()).dump(), R"({"temp":1})");
  }
  // The join comes after that scope, because the script's last read ends only when the client's
  // connection closes.
  script.join();
  // Two accepts mean the second fetch was retried on exactly one new connection and still got its
  // record.
  EXPECT_EQ(accepted, 2);
}

TEST(CurlEngineTest, KeepsToTheLimitOfRequestsInFlight) {
  // Each request waits at the miner until a third one is there too (or 0.2 s have passed): an
  // engine that let more than 2 run at once would be caught with 3 at the miner.
  std::mutex mu;
  std::condition_variable cv;
  int current = 0;
  int most = 0;
  FakeMiner miner([&](httplib::Server& s) {
    s.Get("/api/system/info", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu);
      ++current;
      most = std::max(most, current);
      cv.notify_all();
      // wait_for releases the lock while waiting. With a limit of 2, the third arrival never
      // comes, so each pair holds for 200 ms: six requests in three waves.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return current >= 3; });
      --current;
      res.set_content("{}", "application/json");
    });
  });
  CurlHttpEngine engine;
  std::vector<HttpRequest> requests(6);
  for (auto& r : requests) r.url = "http://" + miner.address() + "/api/system/info";
  std::vector<long> statuses(6, 0);
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_TRUE(engine.run(requests, 2, [&](std::size_t i, HttpResponse r) {
    EXPECT_EQ(std::this_thread::get_id(), caller);  // callbacks run on the caller's thread
    statuses[i] = r.status;
  }));
  EXPECT_EQ(statuses, std::vector<long>(6, 200));
  // A peak of exactly 2 shows the limit was both reached and never exceeded.
  EXPECT_EQ(most, 2);
}

TEST(CurlEngineTest, OverallTimeOutAbortsWhatStillRuns) {
  SilentMiner silent;
  FakeMiner healthy([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
  });
  CurlHttpEngine engine;
  std::vector<HttpRequest> requests(2);
  requests[0].url = "http://" + healthy.address() + "/";
  requests[1].url = "http://" + silent.address() + "/";
  std::vector<std::size_t> reported;
  const auto start = std::chrono::steady_clock::now();
  // With a 0.5 s overall time-out, run returns false. The still-silent request is aborted without
  // a callback, so only index 0 is reported.
  EXPECT_FALSE(engine.run(
      requests, 0, [&](std::size_t i, HttpResponse) { reported.push_back(i); }, 0.5));
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_EQ(reported, std::vector<std::size_t>{0});

  // After shutdown nothing is sent any more.
  engine.shutdown();
  // After shutdown, run returns false and calls back for no request, leaving `reported` unchanged.
  EXPECT_FALSE(
      engine.run(requests, 0, [&](std::size_t i, HttpResponse) { reported.push_back(i); }));
  EXPECT_EQ(reported, std::vector<std::size_t>{0});
}

TEST(CurlEngineTest, ManyRunsAtOnceFromManyThreads) {
  FakeMiner miner([](httplib::Server& s) {
    s.Get("/api/system/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kInfo, "application/json");
    });
  });
  CurlHttpEngine engine;
  HttpDeviceClient client(engine);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four threads each make ten fetches through one shared client and engine at the same time. All
  // 40 must succeed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (client.fetch_device(miner.address()).contains("temp")) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace tallyrig
