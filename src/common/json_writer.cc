#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "common/numfmt.h"

namespace tallyrig {
namespace {

// True for the bytes a string can hold as they are: printable ASCII other than '"' and '\'.
bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

template <typename Int>
void append_digits(std::string& out, Int i) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && plain_byte(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and non-ASCII text (with its invalid sequences replaced): the library's writer.
  out += Json(std::string(s)).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

void append_integer(std::string& out, std::int64_t i) { append_digits(out, i); }

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[kShortestChars];
  out.append(buf, put_shortest(buf, d));
}

void append_rounded_float(std::string& out, double d, int decimals) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  // Numbers of at most 15 significant digits and their doubles correspond one to one, so when d
  // is the double nearest to k / 10^decimals (k below 10^15), the shortest digits that read back
  // to d are those of k without its trailing zeros, printed in plain decimal form at this size.
  if (decimals >= 0 && decimals < static_cast<int>(std::size(kPow10)) && std::isfinite(d) &&
      d != 0) {
    const double p = kPow10[decimals];
    const double scaled = std::nearbyint(d * p);
    if (std::fabs(scaled) < 1e15 && scaled / p == d) {
      char digits[24];
      const bool negative = scaled < 0;
      const auto k = static_cast<std::int64_t>(std::fabs(scaled));
      const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, k).ptr - digits);
      const int whole = n - decimals;  // digits before the point (may be <= 0)
      if (whole < -3) {
        // Below 1e-4 the shortest form takes an exponent.
        append_float(out, d);
        return;
      }
      int frac = decimals;  // digits after the point, before trimming zeros
      int last = n;         // end of the digits kept
      while (frac > 0 && digits[last - 1] == '0') {
        --last;
        --frac;
      }
      char buf[48];
      char* w = buf;
      if (negative) *w++ = '-';
      if (whole <= 0) {
        *w++ = '0';
        *w++ = '.';
        w = std::fill_n(w, -whole, '0');
        w = std::copy(digits, digits + last, w);
      } else {
        w = std::copy(digits, digits + whole, w);
        *w++ = '.';
        if (frac == 0) {
          *w++ = '0';
        } else {
          w = std::copy(digits + whole, digits + last, w);
        }
      }
      out.append(buf, w);
      return;
    }
  }
  append_float(out, d);
}

void append_members(std::string& out, const Json& object) {
  bool first = true;
  for (const auto& [key, item] : object.get_ref<const Json::object_t&>()) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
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
      append_json_string(out, v.get_ref<const std::string&>());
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
