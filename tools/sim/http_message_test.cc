/*
 * Feeds fixed byte streams to RequestParser and checks the status of one parse() call and the
 * fields of any request cut, then checks pipelined input fed one byte at a time and the exact
 * bytes serialize() produces for plain, chunked and redirect responses.
 */
#include "sim/http_message.h"

#include <gtest/gtest.h>

namespace tallyrig::sim {
namespace {

using Status = RequestParser::Status;

// The limit cases sit on both sides of kMaxHeaderBytes: "X-Big: " plus 1024 letters plus CRLF
// makes a 1033-byte block, while "X: " plus 1019 letters plus CRLF makes exactly 1024. The
// still-arriving case has no blank line yet and already holds 1041 header bytes, over the limit
// plus two. The URI case has no CRLF at all and buffers 2085 bytes, more than kMaxRequestLine.
TEST(RequestParserTest, CutsRequestsFromTheStream) {
  struct {
    const char* name;
    std::string bytes;
    Status status;
    const char* method;
    const char* path;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"plain GET", "GET /api/system/info HTTP/1.1\r\nHost: x\r\n\r\n", Status::kComplete, "GET",
       "/api/system/info", "", ""},
      {"query ignored for the path", "GET /api/system/info?x=1 HTTP/1.1\r\n\r\n",
       Status::kComplete, "GET", "/api/system/info", "", ""},
      {"body by Content-Length, header names in any case",
       "PATCH /api/system HTTP/1.1\r\ncontent-TYPE:  application/json \r\nCONTENT-LENGTH: 4\r\n\r\n{}{}",
       Status::kComplete, "PATCH", "/api/system", "application/json", "{}{}"},
      {"body not all there", "PATCH /api/system HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}",
       Status::kIncomplete, "", "", "", ""},
      {"headers not all there", "GET / HTTP/1.1\r\nHost: x\r\n", Status::kIncomplete, "", "", "",
       ""},
      {"bad request line", "GARBAGE\r\n\r\n", Status::kBadRequest, "", "", "", ""},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", Status::kBadRequest, "", "", "", ""},
      {"header without colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", Status::kBadRequest, "", "",
       "", ""},
      {"bad length", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Status::kBadRequest, "", "",
       "", ""},
      {"headers over the limit",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       Status::kHeadersTooLarge, "", "", "", ""},
      {"headers over the limit, still arriving",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes + 10, 'a'),
       Status::kHeadersTooLarge, "", "", "", ""},
      {"headers just within the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes - 5, 'a') + "\r\n\r\n",
       Status::kComplete, "GET", "/", "", ""},
      {"body too large", "PATCH / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
       Status::kBodyTooLarge, "", "", "", ""},
      {"URI too long", "GET /" + std::string(kMaxRequestLine, 'a'), Status::kUriTooLong, "", "",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    parser.feed(c.bytes);
    ASSERT_EQ(parser.parse(), c.status);
    // Other statuses carry no request, so only complete requests are checked further.
    if (c.status != Status::kComplete) continue;
    const HttpRequest r = parser.take();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
}

// Calling parse() after every byte passes through each incomplete state, including a body not yet
// all there; the inner loop drains every request that is complete.
TEST(RequestParserTest, PipelinedRequestsFedByteByByte) {
  const std::string stream =
      "PATCH /api/system HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
      "GET /api/system/info HTTP/1.1\r\n\r\n";
  RequestParser parser;
  std::vector<std::string> seen;
  for (char c : stream) {
    parser.feed(std::string_view(&c, 1));
    while (parser.parse() == Status::kComplete) {
      const HttpRequest r = parser.take();
      seen.push_back(r.method + " " + r.path + " " + r.body);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PATCH /api/system {}", "GET /api/system/info "}));
  // Zero bytes left shows each complete request was erased from the buffer.
  EXPECT_EQ(parser.buffered(), 0u);
}

// The aggregate order follows HttpResponse: status, content type, body, chunked, cors, location.
// Content-Length counts body bytes, 30 for the redirect text; the chunked cases show the
// zero-chunk-only form for an empty body and 26 bytes written as hex "1a".
TEST(SerializeTest, LaysOutResponsesAsTheDevice) {
  HttpResponse json{200, "application/json", "{}", false, true, ""};
  EXPECT_EQ(serialize(json),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n\r\n{}");
  HttpResponse empty_chunked{200, "text/html", "", true, false, ""};
  EXPECT_EQ(serialize(empty_chunked),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
            "0\r\n\r\n");
  HttpResponse chunked{200, "text/html", std::string(26, 'x'), true, false, ""};
  EXPECT_EQ(serialize(chunked),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1a\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n");
  HttpResponse redirect{302, "text/html", "Redirect to the captive portal", false, false, "/"};
  EXPECT_EQ(serialize(redirect),
            "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nContent-Length: 30\r\n"
            "Location: /\r\n\r\nRedirect to the captive portal");
}

}  // namespace
}  // namespace tallyrig::sim
