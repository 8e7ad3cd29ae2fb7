// What a handler answers: status, media type and body, independent of the HTTP server so that
// handlers are tested as plain functions. Thread-safe: values only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tallyrig {

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// The compact JSON text of `v` (write_json): floats in their shortest form, text that is not
// valid UTF-8 with U+FFFD in its place.
std::string json_text(const Json& v);

// `v` as an application/json answer.
Reply json_reply(const Json& v, int status = 200);

// The error answer: {"error": message} with `status`.
Reply error_reply(int status, std::string_view message);

Reply html_reply(std::string body, int status = 200);

// The server's own plain-text answers (bad body, unrouted method, unexpected failure).
Reply plain_reply(int status, std::string body);

// A failure's text as the answers quote it: its first 120 characters (code points).
std::string cut_error(std::string_view text);

// The JSON text of `v` safe to place inside an HTML <script> block: "<", ">", "&", U+2028 and
// U+2029 are written as \u escapes, so no data can end the block or the script's string.
std::string script_safe_json(const Json& v);

}  // namespace tallyrig
