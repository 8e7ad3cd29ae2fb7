// HTTP/1.1 requests and responses as the simulated firmware sees and sends them: an incremental
// request parser (Content-Length bodies only, header limit as on the device) and the response
// writer. Plain values; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyrig::sim {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, with any query string
  std::string path;    // the target without its query string
  std::string content_type;
  std::string body;
};

// Limits of the device's HTTP server.
inline constexpr std::size_t kMaxHeaderBytes = 1024;   // all header lines together
inline constexpr std::size_t kMaxRequestLine = 2048 + 32;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;  // larger bodies end the connection

class RequestParser {
 public:
  enum class Status {
    kIncomplete,       // more bytes needed
    kComplete,         // take() returns the request
    kBadRequest,       // malformed request line or header
    kHeadersTooLarge,  // header lines over kMaxHeaderBytes
    kUriTooLong,
    kBodyTooLarge,
  };

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // Tries to cut one request from the bytes fed so far.
  Status parse();
  // The request found by the last parse() that returned kComplete.
  HttpRequest take() { return std::move(request_); }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  HttpRequest request_;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
  bool cors = false;     // add the firmware's three CORS headers
  std::string location;  // a Location header when not empty
};

// The bytes of a response, as the device's HTTP server lays them out.
std::string serialize(const HttpResponse& response);

}  // namespace tallyrig::sim
