// The device client's own logic over a fake engine: the address rule, what a reply means, and
// the requests each operation sends. (The libcurl engine is tested against loopback servers in
// tests/integration/device_client_test.cc.)
#include "device/http_device_client.h"

#include <gtest/gtest.h>

#include <map>

namespace tallyrig {
namespace {

// Answers every request from a table keyed by URL and records what it was asked.
class FakeEngine final : public HttpEngine {
 public:
  // Keyed by the full URL; any request without an entry gets a "connection refused" failure.
  std::map<std::string, HttpResponse> replies;
  // Every request in the order it reached the engine, so tests can check both what was sent and
  // that nothing was.
  std::vector<HttpRequest> sent;

  // Answers each request on the caller's thread, in order and before returning. It ignores the
  // in-flight cap and the overall timeout and always reports a complete run.
  bool run(const std::vector<HttpRequest>& requests, std::size_t,
           const std::function<void(std::size_t, HttpResponse)>& on_done,
           std::optional<double>) override {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      sent.push_back(requests[i]);
      const auto it = replies.find(requests[i].url);
      on_done(i,
              it != replies.end() ? it->second : HttpResponse{false, 0, "", "connection refused"});
    }
    return true;
  }
};

// A reply that arrived, with the given status and body and no error text.
HttpResponse reply(long status, std::string body) { return {true, status, std::move(body), ""}; }

// Ports, host names and bracketed addresses pass. Delimiters, white space at either end, control
// characters and bytes that are not UTF-8 are refused.
TEST(DeviceAddressTest, RefusesWhatCannotStandInAUrlHost) {
  const struct {
    const char* ip;
    bool valid;
  } cases[] = {
      {"192.168.1.50", true},
      {"192.168.1.50:8080", true},
      {"127.0.0.1:18001", true},
      {"miner-3.local", true},
      {"[::1]:80", true},
      {"", false},
      {"192.168.1.50/admin", false},
      {"10.0.0.1?x=1", false},
      {"10.0.0.1#frag", false},
      {"user@10.0.0.1", false},
      {"10.0.0.1\\x", false},
      {"10.0.0.1 ", false},
      {" 10.0.0.1", false},
      {"10.0.0.1\t", false},
      {"10.0.0.1\n", false},
      {"10.0.0.1\r", false},
      {"10.0.\x01"
       "0.1",
       false},
      {"10.0.0.1\x7f", false},
      {"10.0.0.1\xc2\xa0", false},      // no-break space
      {"10.0.0.1\xe3\x80\x80", false},  // ideographic space
      {"10.0.0.1\xe2\x80\xa8", false},  // line separator
      {"10.0.0.1\xc2\x85", false},      // next line (C1 control)
      {"10.0.0.1\xff", false},          // not UTF-8
  };
  for (const auto& c : cases) {
    // The quoted address names the failing case.
    EXPECT_EQ(is_valid_device_address(c.ip), c.valid) << "address: \"" << c.ip << "\"";
  }
}

// Each operation must throw before the engine is used, so `sent` stays empty across all three.
TEST(DeviceAddressTest, RefusedAddressIsAFailureWithoutTraffic) {
  FakeEngine engine;
  HttpDeviceClient client(engine);
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"fetch", [&] { client.fetch_device("192.168.1.50/admin"); }},
      {"patch",
       [&] {
         client.patch_device("10.0.0.1?x=1", Json{{"frequency", 525}});
       }},
      {"restart", [&] { client.restart_device(""); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), DeviceError) << c.name;
  }
  EXPECT_TRUE(engine.sent.empty());
  try {
    client.fetch_device("10.0.0.1?x=1");
  } catch (const DeviceError& e) {
    // The address comes back in JSON quotes.
    EXPECT_STREQ(e.what(), "refused address \"10.0.0.1?x=1\"");
  }
  // The newline shows as an escape, not as a line break in the text.
  EXPECT_EQ(refused_address_text("a\nb"), "refused address \"a\\nb\"");
}

// The status is judged before the body: a 404 carrying a JSON object fails, while 399 with "{}"
// yields the record. Bodies that are not a JSON object (HTML, empty, array, number, cut off) fail
// with one shared text.
TEST(HttpDeviceClientTest, WhatATelemetryReplyMeans) {
  const struct {
    const char* name;
    HttpResponse reply;
    const char* record;   // the record returned, or nullptr
    const char* failure;  // the failure text, or nullptr
  } cases[] = {
      {"object", reply(200, R"({"hashRate":1050.5,"frequency":525})"),
       R"({"hashRate":1050.5,"frequency":525})", nullptr},
      {"object lacking most fields", reply(200, R"({"version":"v2.4.0"})"),
       R"({"version":"v2.4.0"})", nullptr},
      {"status 404", reply(404, R"({"error":"unknown route"})"), nullptr,
       "HTTP status 404 (10.0.0.7)"},
      {"status 500", reply(500, "{}"), nullptr, "HTTP status 500 (10.0.0.7)"},
      {"status 599", reply(599, "{}"), nullptr, "HTTP status 599 (10.0.0.7)"},
      {"status 399 with an object", reply(399, "{}"), "{}", nullptr},
      {"HTML", reply(200, "<html><body>AxeOS</body></html>"), nullptr,
       "reply is not a JSON object (10.0.0.7)"},
      {"empty", reply(200, ""), nullptr, "reply is not a JSON object (10.0.0.7)"},
      {"array", reply(200, "[1,2]"), nullptr, "reply is not a JSON object (10.0.0.7)"},
      {"number", reply(200, "42"), nullptr, "reply is not a JSON object (10.0.0.7)"},
      {"cut object", reply(200, "{\"temp\": 5"), nullptr, "reply is not a JSON object (10.0.0.7)"},
      {"no reply", HttpResponse{false, 0, "", "timed out after 3 s"}, nullptr,
       "timed out after 3 s (10.0.0.7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchResult r = telemetry_from_reply("10.0.0.7", c.reply);
    if (c.record != nullptr) {
      // On a wrong outcome the failure text is printed.
      ASSERT_TRUE(std::holds_alternative<Json>(r)) << std::get<std::string>(r);
      EXPECT_EQ(std::get<Json>(r).dump(), c.record);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.failure);
    }
  }
}

// Each number keeps its kind from the reply: 525 stays an integer, 1150.0 a float that dumps back
// as 1150.0, the largest 64-bit value an unsigned integer and -1 a signed one, so the dump matches
// the reply byte for byte.
TEST(HttpDeviceClientTest, IntegersStayIntegersAndFloatsStayFloats) {
  const FetchResult r = telemetry_from_reply(
      "m",
      reply(
          200,
          R"({"frequency":525,"coreVoltage":1150.0,"sharesAccepted":18446744073709551615,"temp":-1})"));
  const Json& j = std::get<Json>(r);
  EXPECT_TRUE(j["frequency"].is_number_integer());
  EXPECT_TRUE(j["coreVoltage"].is_number_float());
  EXPECT_TRUE(j["sharesAccepted"].is_number_unsigned());
  EXPECT_TRUE(j["temp"].is_number_integer());
  EXPECT_EQ(
      j.dump(),
      R"({"frequency":525,"coreVoltage":1150.0,"sharesAccepted":18446744073709551615,"temp":-1})");
}

// The fetch passes kAddTestTimeout (4.0) explicitly, while patch and restart use the
// kCommandTimeout default (5.0). Only the PATCH carries a header and a body.
TEST(HttpDeviceClientTest, EachOperationSendsItsRequest) {
  FakeEngine engine;
  engine.replies["http://10.0.0.7:8080/api/system/info"] = reply(200, R"({"temp":55})");
  engine.replies["http://10.0.0.7:8080/api/system"] = reply(200, "");
  engine.replies["http://10.0.0.7:8080/api/system/restart"] = reply(204, "");
  HttpDeviceClient client(engine);

  // The record comes back as the reply's JSON, compact.
  EXPECT_EQ(client.fetch_device("10.0.0.7:8080", kAddTestTimeout).dump(), R"({"temp":55})");
  client.patch_device("10.0.0.7:8080", Json{{"frequency", 525}, {"coreVoltage", 1150}});
  client.restart_device("10.0.0.7:8080");

  ASSERT_EQ(engine.sent.size(), 3u);
  const struct {
    const char* method;
    const char* url;
    std::vector<std::string> headers;
    const char* body;
    double timeout;
  } expected[] = {
      {"GET", "http://10.0.0.7:8080/api/system/info", {}, "", 4.0},
      {"PATCH",
       "http://10.0.0.7:8080/api/system",
       {"Content-Type: application/json"},
       R"({"frequency":525,"coreVoltage":1150})",
       5.0},
      {"POST", "http://10.0.0.7:8080/api/system/restart", {}, "", 5.0},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].url);
    EXPECT_EQ(engine.sent[i].method, expected[i].method);
    EXPECT_EQ(engine.sent[i].url, expected[i].url);
    EXPECT_EQ(engine.sent[i].headers, expected[i].headers);
    EXPECT_EQ(engine.sent[i].body, expected[i].body);
    // Exact comparison holds because each timeout is copied straight from a constant.
    EXPECT_EQ(engine.sent[i].timeout, expected[i].timeout);
  }
}

// 200, 204 and 302 pass and 400, 500 and 599 throw "HTTP status N (m)". The patch reply's text
// body plays no part in the outcome.
TEST(HttpDeviceClientTest, CommandsFailOnErrorStatusesOnly) {
  const struct {
    long status;
    bool fails;
  } cases[] = {{200, false}, {204, false}, {302, false}, {400, true}, {500, true}, {599, true}};
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.replies["http://m/api/system"] = reply(c.status, "Wrong API input");
    engine.replies["http://m/api/system/restart"] = reply(c.status, "");
    HttpDeviceClient client(engine);
    const std::string text = "HTTP status " + std::to_string(c.status) + " (m)";
    // Both commands are tried for each status against the same fake.
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (restart ? " restart" : " patch"));
      try {
        restart ? client.restart_device("m") : client.patch_device("m", Json::object());
        EXPECT_FALSE(c.fails);
      } catch (const DeviceError& e) {
        EXPECT_TRUE(c.fails);
        EXPECT_EQ(e.what(), text);
      }
    }
  }
}

// Four addresses cover every path: a record, a refused address, an error status and an address the
// fake has no reply for.
TEST(HttpDeviceClientTest, FetchAllReportsEveryAddressOnce) {
  FakeEngine engine;
  engine.replies["http://a/api/system/info"] = reply(200, R"({"temp":1})");
  engine.replies["http://c/api/system/info"] = reply(500, "");
  HttpDeviceClient client(engine);
  std::map<std::size_t, std::string> got;
  client.fetch_all({"a", "b/x", "c", "d"}, kPollTimeout, [&](std::size_t i, FetchResult r) {
    // A second report for the same index fails the test at once.
    ASSERT_EQ(got.count(i), 0u);
    got[i] = std::holds_alternative<Json>(r) ? std::get<Json>(r).dump() : std::get<std::string>(r);
  });
  const std::map<std::size_t, std::string> expected = {
      {0, R"({"temp":1})"},
      {1, "refused address \"b/x\""},
      {2, "HTTP status 500 (c)"},
      {3, "connection refused (d)"},
  };
  EXPECT_EQ(got, expected);
  // Three requests for four addresses: the refused one is reported without reaching the engine.
  ASSERT_EQ(engine.sent.size(), 3u);  // nothing for the refused address
  // fetch_all passes its timeout to every request.
  for (const HttpRequest& r : engine.sent) EXPECT_EQ(r.timeout, kPollTimeout);
}

}  // namespace
}  // namespace tallyrig
