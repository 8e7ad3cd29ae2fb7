// The web service's routes on the real HTTP server (in this process, port 0, fake miners
// behind a fake device client): methods, content types, body conventions, static files and
// path traversal, the cross-site refusal, and keep-alive after an early refusal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "web/routes.h"
#include "web/web_server.h"
#include "web/web_test_support.h"

namespace tallyrig::testing {
namespace {

// Result of one raw exchange. The status is 0 when the connect fails or the reply has no blank
// line ending its head. The head is everything before that blank line, and the body is every byte
// after it, taken as read.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends `request` as it stands on a fresh connection and reads until the server closes it.
RawReply raw_exchange(int port, const std::string& request) {
  // Each call opens a fresh loopback connection, so no state carries over from an earlier case in
  // the same test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  // Reading stops when the server closes the socket, when recv fails, or after 10 seconds with no
  // data. A request without "Connection: close" therefore takes up to the whole timeout.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The head and body are split at the first CRLF CRLF. The text must also hold at least 12
  // characters so the three status digits can be read.
  const std::size_t end = text.find("\r\n\r\n");
  if (text.size() < 12 || end == std::string::npos) return reply;
  // "HTTP/1.1 " is nine characters long. In "HTTP/1.1 405 Method Not Allowed", substr(9, 3) is
  // "405".
  reply.status = std::stoi(text.substr(9, 3));
  reply.head = text.substr(0, end);
  reply.body = text.substr(end + 4);
  return reply;
}

// Asks for "Connection: close" so that raw_exchange returns as soon as the server closes, not at
// the poll timeout.
std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

class WebServerTest : public ::testing::Test {
 protected:
  // Writes two templates and the stylesheet, plus secret.txt one level above the static folder as
  // the target of the traversal test. Routes are registered before bind. Port 0 lets the kernel
  // choose a port, which server.port() then reports. run() goes on its own thread, and the test
  // waits until the port accepts connections.
  void SetUp() override {
    std::filesystem::create_directories(f.ctx.templates_dir);
    webtest::spit(f.ctx.templates_dir + "/dashboard.html", "<p>dash {{{bounds_json}}}</p>");
    webtest::spit(f.ctx.templates_dir + "/device.html", "<p>device {{ip}}</p>");
    std::filesystem::create_directories(f.dir.file("static/css"));
    webtest::spit(f.dir.file("static/css/site.css"), "body{}");
    webtest::spit(f.dir.file("secret.txt"), "SECRET");
    register_routes(server, f.ctx, f.dir.file("static"));
    server.bind("127.0.0.1", 0);
    port = server.port();
    thread = std::thread([this] { server.run(); });
    ASSERT_TRUE(wait_for_port("127.0.0.1", port, 10));
  }
  // stop() comes before join() so the thread running server.run() can return and be joined.
  void TearDown() override {
    server.stop();
    thread.join();
  }

  webtest::Fixture f;
  WebServer server;
  int port = 0;
  std::thread thread;
};

// A known path with a method it does not take gives 405, while an unknown path gives 404. Non-GET
// cases send "{}" as the body.
TEST_F(WebServerTest, MethodsOutsideTheTableAreNotAllowed) {
  struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/devices/tune", 405},     {"POST", "/api/devices", 405},
      {"PUT", "/api/devices/add", 405},      {"DELETE", "/api/device/10.0.0.1", 405},
      {"POST", "/static/css/site.css", 405}, {"GET", "/api/scan", 405},
      {"GET", "/api/devices", 200},          {"GET", "/api/nothing", 404},
  };
  for (const auto& c : cases) {
    const HttpReply r =
        http_request(port, c.method, c.path, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(WebServerTest, AnswersAndContentTypes) {
  f.add_state("10.0.0.1", "rig");
  struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* content_type;
    // Entries with nullptr are checked for status and content type only.
    const char* answer;  // nullptr: not checked
  } cases[] = {
      {"GET", "/api/devices", "", 200, "application/json",
       R"([{"ip":"10.0.0.1","label":"rig","points":0,"history":[],"events":[]}])"},
      {"GET", "/api/device/10.0.0.1", "", 200, "application/json", nullptr},
      {"GET", "/api/device/10.0.0.99", "", 404, "application/json",
       R"({"error":"device not found"})"},
      {"GET", "/api/config", "", 200, "application/json", R"({"devices":[],"poll_interval":5})"},
      {"GET", "/device/10.0.0.1", "", 200, "text/html; charset=utf-8", "<p>device 10.0.0.1</p>"},
      {"GET", "/device/10.0.0.99", "", 404, "text/html; charset=utf-8",
       "Device not found. <a href='/'>Back to overview</a>"},
      {"GET", "/", "", 200, "text/html; charset=utf-8", nullptr},
      {"GET", "/static/css/site.css", "", 200, "text/css", "body{}"},
      {"POST", "/api/devices/reset_session", R"({"ip": "10.0.0.1"})", 200, "application/json",
       R"({"ok":true})"},
      {"POST", "/api/devices/tune", R"({"ip": "10.0.0.1"})", 400, "application/json",
       R"({"error":"No settings to apply"})"},
  };
  for (const auto& c : cases) {
    const HttpReply r = http_request(port, c.method, c.path, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    if (c.answer) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

// Each request is built by hand so the test controls the Content-Type line exactly, or leaves it
// out. A valid JSON object is accepted under every declared type. Text that is not JSON, including
// the empty body, gives 400, while a JSON array gives 500.
TEST_F(WebServerTest, BodiesAreJsonWhateverTheirType) {
  struct {
    const char* body;
    const char* content_type;  // nullptr: none declared
    int status;
  } cases[] = {
      {R"({"ip": "10.0.0.1", "frequency": 575})", "text/plain", 200},
      {R"({"ip": "10.0.0.1", "frequency": 575})", "application/x-www-form-urlencoded", 200},
      {R"({"ip": "10.0.0.1", "frequency": 575})", nullptr, 200},
      {R"({"ip": "10.0.0.1", "frequency": 575})", "multipart/form-data; boundary=x", 200},
      {R"({"ip": "10.0.0.1", "frequency": 575})", "multipart/form-data", 200},
      {"not json", "application/json", 400},
      {"", "application/json", 400},
      {"[1, 2]", "application/json", 500},
  };
  for (const auto& c : cases) {
    std::string req = "POST /api/devices/tune HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (c.content_type) req += std::string("Content-Type: ") + c.content_type + "\r\n";
    // Content-Length is the strlen of the body, so the empty-body case declares 0.
    req += "Content-Length: " + std::to_string(std::strlen(c.body)) + "\r\n\r\n" + c.body;
    EXPECT_EQ(raw_exchange(port, req).status, c.status)
        << c.body << " as " << (c.content_type ? c.content_type : "-");
  }
  // The service runs on after the failure.
  EXPECT_EQ(http_request(port, "GET", "/api/devices").status, 200);
}

// A request that declares no length has no body: it is answered at once, not after the server
// has waited for more.
TEST_F(WebServerTest, APostWithoutALengthHasAnEmptyBody) {
  struct {
    const char* path;
    int status;
  } cases[] = {
      {"/api/devices/tune", 400},  // empty body: not JSON
      {"/nowhere", 404},
  };
  for (const auto& c : cases) {
    // The three-second bound sits well under the 10-second poll in raw_exchange. A server that
    // waited for a body that never comes would fail this check.
    const auto start = std::chrono::steady_clock::now();
    const RawReply r =
        raw_exchange(port, std::string("POST ") + c.path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.path;
  }
}

// Covers plain "..", percent-encoded dots in either case, an encoded slash, nested climbs, a
// doubled slash and a half-encoded "..". The body is checked as well as the status, so an answer
// other than 200 that still carries the file fails.
TEST_F(WebServerTest, StaticPathsCannotLeaveTheFolder) {
  for (const char* path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                           "/static/%2E%2E%2Fsecret.txt", "/static/..%2fsecret.txt",
                           "/static/css/../../secret.txt", "/static/css/%2e%2e/%2e%2e/secret.txt",
                           "/static//../secret.txt", "/static/.%2e/secret.txt"}) {
    const RawReply r = raw_exchange(port, get_request(path));
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << path;
  }
  // The legitimate file is still served after the refusals.
  EXPECT_EQ(raw_exchange(port, get_request("/static/css/site.css")).body, "body{}");
  // Only paths under "/static/" name files of the folder.
  for (const char* path : {"/staticcss/site.css", "/static", "/static-css/site.css"}) {
    EXPECT_EQ(raw_exchange(port, get_request(path)).status, 404) << path;
  }
}

// The refused request uses a foreign Origin and text/plain, a type a browser can send cross-site
// without a preflight. The empty call list shows the refusal comes before the fake device client
// is reached.
TEST_F(WebServerTest, CrossSitePostIsRefused) {
  const HttpReply refused =
      http_request(port, "POST", "/api/devices/restart", R"({"ip": "10.0.0.1"})",
                   {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"cross-origin request refused"})");
  EXPECT_TRUE(f.client.calls().empty());

  // The same-origin value is the scheme, host and port of this server, and it yields exactly one
  // recorded client call.
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const HttpReply same = http_request(port, "POST", "/api/devices/restart", R"({"ip": "10.0.0.1"})",
                                      {{"Origin", self}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(f.client.calls().size(), 1u);
}

// The keep-alive client reuses one connection. The GET after the 403 must succeed on it, and it
// answers "[]" because this test adds no device.
TEST_F(WebServerTest, ARefusedPostDoesNotSpoilTheConnection) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  httplib::Headers cross{{"Origin", "http://evil.example"}};
  const auto refused =
      cli.Post("/api/devices/restart", cross, R"({"ip": "10.0.0.1"})", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  const auto next = cli.Get("/api/devices");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "[]");
}

}  // namespace
}  // namespace tallyrig::testing
