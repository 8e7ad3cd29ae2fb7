/*
 * Reads values from request bodies that the endpoints accept loosely. is_false_valued decides what
 * counts as missing. integer_reading turns numbers, booleans and decimal text into an int64, and
 * out-of-range whole numbers are either refused or clamped. text_form, request_address and
 * optional_text pull text out of a body; the last two call is_missing first, so a false-valued
 * entry is treated like an absent key before any type test.
 */
#include "web/request_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/numfmt.h"
#include "common/text.h"

namespace tallyrig {

bool is_false_valued(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // -0.0 compares equal to 0.0, so it is false-valued too.
      return v.get<double>() == 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      // Text is tested on its characters directly, so " " and "0" count as present and only "" is
      // missing. Arrays and objects are missing only when they have no elements.
      return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty());
    default:
      // Any other kind of value counts as present.
      return false;
  }
}

bool is_missing(const Json& body, std::string_view key) {
  const auto it = body.find(key);
  return it == body.end() || is_false_valued(*it);
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The integer reading; a whole number beyond the 64-bit range is refused, or with `saturate` read
// as the range's nearer end.
std::optional<std::int64_t> integer_reading(const Json& v, bool saturate) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      // Above INT64_MAX there is no int64 reading. For example, 18446744073709551615 reads as kMax
      // when saturating and nullopt otherwise.
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(kMax))
        return saturate ? std::optional(kMax) : std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Truncation goes toward zero: -5.9 gives -5 and -0.5 gives 0.
      const double t = std::trunc(v.get<double>());
      // [-2^63, 2^63): the doubles that convert to int64 without overflow.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        // NaN fails every comparison, so it lands here and is refused even when saturating. 1e300
        // saturates to kMax and -1e300 to kMin.
        if (!saturate || std::isnan(t)) return std::nullopt;
        return t < 0 ? kMin : kMax;
      }
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: {
      std::string_view s = trim(v.get_ref<const std::string&>());
      const bool signed_text = !s.empty() && (s.front() == '+' || s.front() == '-');
      const std::string_view digits = signed_text ? s.substr(1) : s;
      // Only one optional sign followed by decimal digits gets through. "+-5", "1e3", "0x10",
      // "50.5", a bare sign and blank text are all refused before parsing.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      if (s.front() == '+') s.remove_prefix(1);  // from_chars takes '-' but not '+'
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // Text made only of digits can fail here only by overflow, as with "99999999999999999999".
      // After a '+' is dropped, the front character is a digit or '-', and that choice picks kMax
      // or kMin.
      if (ec == std::errc::result_out_of_range && saturate) return s.front() == '-' ? kMin : kMax;
      if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
      return n;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> read_integer(const Json& v) { return integer_reading(v, false); }

std::optional<std::int64_t> read_integer_saturating(const Json& v) {
  return integer_reading(v, true);
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Numbers go through plain, so a fraction keeps its shortest form and 42.0 stays "42.0" instead
  // of being requoted as JSON.
  if (v.is_number()) return plain(v);
  // An indent of -1 gives compact text, and the replace handler puts a substitute in place of
  // invalid UTF-8 instead of failing the dump.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> request_address(const Json& body) {
  // is_missing comes first, so "" and 0 answer nullopt just like an absent key. Text that is
  // present is returned untrimmed.
  if (is_missing(body, "ip")) return std::nullopt;
  const Json& v = *body.find("ip");
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const Json& body, std::string_view key) {
  // A false-valued entry reads as "" here, so 0 gives "" while 5 gives nullopt.
  if (is_missing(body, key)) return std::string();
  const Json& v = *body.find(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace tallyrig
