/*
 * Builds the Reply values that handlers return. JSON answers go through json_text, and errors wrap
 * their message as a one-key object before taking that same path. HTML and plain-text answers
 * carry their body unchanged. cut_error shortens failure text by code points, and script_safe_json
 * rewrites JSON text so it can sit inside a script block.
 */
#include "web/reply.h"

#include "common/json_writer.h"
#include "common/text.h"

namespace tallyrig {

namespace {
constexpr std::size_t kErrorCut = 120;
}  // namespace

std::string json_text(const Json& v) { return write_json(v); }

Reply json_reply(const Json& v, int status) {
  return Reply{status, "application/json", json_text(v), {}};
}

Reply error_reply(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return json_reply(body, status);
}

Reply html_reply(std::string body, int status) {
  return Reply{status, "text/html; charset=utf-8", std::move(body), {}};
}

Reply plain_reply(int status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

std::string cut_error(std::string_view text) { return utf8_prefix(text, kErrorCut); }

std::string script_safe_json(const Json& v) {
  const std::string text = json_text(v);
  std::string out;
  // Sixteen spare bytes leave room for a few escapes before the string must grow; each escape adds
  // five bytes over the character it replaces.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // These three bytes are the UTF-8 form of U+2028 or U+2029, and the last one picks the
      // escape. i then skips the two bytes already consumed. The i + 2 bound makes a cut-off
      // sequence at the end be copied byte by byte.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tallyrig
