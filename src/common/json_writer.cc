#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/numfmt.h"

namespace tallyrig {
namespace {

// True for the bytes a string can hold as they are: printable ASCII other than '"' and '\'.
bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_string(std::string& out, const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && plain_byte(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and non-ASCII text (with its invalid sequences replaced): the library's writer.
  out += Json(s).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

template <typename Int>
void append_digits(std::string& out, Int i) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

}  // namespace

void append_integer(std::string& out, std::int64_t i) { append_digits(out, i); }

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[kShortestChars];
  out.append(buf, put_shortest(buf, d));
}

void append_members(std::string& out, const Json& object) {
  bool first = true;
  for (const auto& [key, item] : object.get_ref<const Json::object_t&>()) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_json(out, item);
  }
}

void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_digits(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_digits(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object:
      out += '{';
      append_members(out, v);
      out += '}';
      return;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += v.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
      return;
  }
}

std::string write_json(const Json& v, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  append_json(out, v);
  return out;
}

}  // namespace tallyrig
