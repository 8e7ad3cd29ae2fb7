/*
 * RequestParser::parse() works on everything fed so far: it finds the request line and the blank
 * line that ends the headers, applies the size limits, splits the request line, keeps only
 * Content-Length and Content-Type among the headers, and waits for the whole body. Only a complete
 * request is removed from the buffer, so pipelined requests come out one per call; every other
 * status leaves the bytes in place and the next parse() starts over from the buffer's start.
 * serialize() writes the status line and headers in a fixed order, then the body as is or as one
 * chunk.
 */
#include "sim/http_message.h"

#include <cctype>
#include <charconv>

namespace tallyrig::sim {
namespace {

// ASCII case-insensitive comparison, used for header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reason phrase for the status line; codes not listed here still serialize, with "Unknown".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

}  // namespace

RequestParser::Status RequestParser::parse() {
  const std::size_t line_end = buffer_.find("\r\n");
  if (line_end == std::string::npos) {
    // Without a full request line, more than kMaxRequestLine buffered bytes can only be an
    // overlong line.
    return buffer_.size() > kMaxRequestLine ? Status::kUriTooLong : Status::kIncomplete;
  }
  if (line_end > kMaxRequestLine) return Status::kUriTooLong;
  // Searching from line_end lets a request with no headers match: its request-line CRLF is the
  // first half of the blank line, so head_end equals line_end and the header loop below runs zero
  // times.
  const std::size_t head_end = buffer_.find("\r\n\r\n", line_end);
  const std::size_t headers_start = line_end + 2;
  if (head_end == std::string::npos) {
    // The block length counts every header line with its CRLF. While the blank line is still
    // missing, the +2 leaves room for its CRLF, so a block exactly at the limit is not rejected
    // before its end arrives.
    return buffer_.size() - headers_start > kMaxHeaderBytes + 2 ? Status::kHeadersTooLarge
                                                                 : Status::kIncomplete;
  }
  // Example: "X: " plus 1019 letters plus CRLF is 1024 bytes and passes; one byte more is too
  // large.
  if (head_end + 2 - headers_start > kMaxHeaderBytes) return Status::kHeadersTooLarge;

  // Request line: METHOD SP target SP HTTP/1.x
  const std::string_view line(buffer_.data(), line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Rejects an empty method (sp1 == 0), a missing second space, an empty target and a version not
  // starting with HTTP/; "GARBAGE" has no space at all.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      line.substr(sp2 + 1).substr(0, 5) != "HTTP/") {
    return Status::kBadRequest;
  }
  HttpRequest req;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));

  std::size_t content_length = 0;
  std::size_t pos = headers_start;
  // Each pass takes one header line ending at the next CRLF; the last one ends at head_end.
  while (pos < head_end + 2) {
    const std::size_t eol = buffer_.find("\r\n", pos);
    const std::string_view header(buffer_.data() + pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return Status::kBadRequest;
    const std::string_view name = header.substr(0, colon);
    const std::string_view value = trim(header.substr(colon + 1));
    // Each Content-Length replaces the one before and is checked against the body limit at once,
    // so an oversized length is reported before any body bytes arrive; an empty value fails
    // from_chars.
    if (iequals(name, "Content-Length")) {
      const auto [ptr, ec] =
          std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (ec != std::errc() || ptr != value.data() + value.size()) return Status::kBadRequest;
      if (content_length > kMaxBodyBytes) return Status::kBodyTooLarge;
    } else if (iequals(name, "Content-Type")) {
      req.content_type = value;
    }
  }
  const std::size_t body_start = head_end + 4;
  if (buffer_.size() - body_start < content_length) return Status::kIncomplete;
  req.body = buffer_.substr(body_start, content_length);
  // Dropping the consumed bytes puts the next pipelined request at the buffer's start.
  buffer_.erase(0, body_start + content_length);
  request_ = std::move(req);
  return Status::kComplete;
}

std::string serialize(const HttpResponse& r) {
  std::string out;
  out.reserve(r.body.size() + 256);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason(r.status);
  out += "\r\nContent-Type: ";
  out += r.content_type;
  out += "\r\n";
  if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  if (!r.location.empty()) {
    out += "Location: ";
    out += r.location;
    out += "\r\n";
  }
  if (r.cors) {
    out +=
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n";
  }
  out += "\r\n";
  // The whole body goes out as one chunk with its length in lowercase hex, 26 bytes as "1a"; an
  // empty body writes only the terminating zero chunk, since a zero-length data chunk would itself
  // end the body.
  if (r.chunked) {
    if (!r.body.empty()) {
      char size[20];
      const auto [end, ec] = std::to_chars(size, size + sizeof size, r.body.size(), 16);
      out.append(size, end);
      out += "\r\n";
      out += r.body;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += r.body;
  }
  return out;
}

}  // namespace tallyrig::sim
