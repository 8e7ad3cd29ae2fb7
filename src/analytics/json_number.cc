/*
 * Reads miner JSON values into Number, which holds an int64 and a double side by side plus a flag
 * for the value's kind, and does saturating arithmetic on them. Readers (from_json, from_point,
 * record_number) build Numbers, the operators combine them, and to_json, rounded and rounded_whole
 * turn them back into JSON of the matching kind. whole_number and truncated give plain int64s,
 * with text going through a private whole-decimal parser.
 */
#include "analytics/json_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/numfmt.h"

namespace tallyrig {
namespace {

// Arithmetic and truncation pin out-of-range results to these bounds instead of wrapping.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A text holding a whole decimal number: blanks, an optional sign, digits, blanks.
std::optional<std::int64_t> parse_whole(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  bool negative = false;
  if (b < e && (s[b] == '+' || s[b] == '-')) negative = s[b++] == '-';
  // Blank text and a lone sign such as "-" give none.
  if (b == e) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data() + b, s.data() + e, magnitude);
  if (ec != std::errc() || end != s.data() + e) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive: a magnitude of 2^63 is kMin
    // exactly, and larger ones saturate to kMin. Otherwise 0 - magnitude wraps in unsigned
    // arithmetic and converts back, so 7 gives -7.
    if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return kMin;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  return magnitude > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<Number> Number::from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return integer(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Within the signed range it stays an integer; above it, e.g. 2^64-1, it becomes the nearest
      // double.
      if (u <= static_cast<std::uint64_t>(kMax)) return integer(static_cast<std::int64_t>(u));
      return real(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return real(v.get<double>());
    case Json::value_t::boolean:
      return integer(v.get<bool>() ? 1 : 0);
    default:
      return std::nullopt;
  }
}

Number Number::from_json_or(const Json& v, Number fallback) {
  return from_json(v).value_or(fallback);
}

Number Number::from_point(const HistoryPoint& p, HistoryPoint::Field f, Number fallback) {
  if (!p.is_integer(f)) {
    if (const auto d = p.number(f)) return real(*d);
  }
  // Integers (exact beyond 2^53), booleans and the wrong kinds go through the JSON value.
  return from_json_or(p.get(f), fallback);
}

Number operator+(Number a, Number b) {
  if (a.is_int_ && b.is_int_) {
    std::int64_t r;
    // Overflow can only go past the side b pushes toward: a positive b means past kMax, so kMax +
    // 25 gives kMax.
    if (__builtin_add_overflow(a.i_, b.i_, &r)) r = b.i_ > 0 ? kMax : kMin;
    return Number::integer(r);
  }
  return Number::real(a.d_ + b.d_);
}

Number operator-(Number a, Number b) {
  if (a.is_int_ && b.is_int_) {
    std::int64_t r;
    // Subtracting a negative b overflows upward, a positive one downward: kMin - 15 stays kMin.
    if (__builtin_sub_overflow(a.i_, b.i_, &r)) r = b.i_ < 0 ? kMax : kMin;
    return Number::integer(r);
  }
  return Number::real(a.d_ - b.d_);
}

Json Number::to_json() const { return is_int_ ? Json(i_) : Json(d_); }

Number record_number(const Json& record, const char* key, Number fallback) {
  const auto it = record.find(key);
  return it == record.end() ? fallback : Number::from_json_or(*it, fallback);
}

std::int64_t whole_number(const Json* v) {
  if (v == nullptr) return 0;
  // Text must be a whole decimal; "1.5" gives 0, not a truncated 1.
  if (v->is_string()) return parse_whole(v->get_ref<const std::string&>()).value_or(0);
  const auto n = Number::from_json(*v);
  if (!n) return 0;
  return n->is_integer() ? n->int_value() : truncated(n->value());
}

std::int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  // kMax is not representable as a double and 2^63 is its nearest, so these bounds catch every
  // double whose cast would be out of range: 1e300 gives kMax, -2.7 gives -2.
  if (d <= -9223372036854775808.0) return kMin;
  if (d >= 9223372036854775808.0) return kMax;
  return static_cast<std::int64_t>(d);
}

Json rounded(Number n, int decimals) {
  return n.is_integer() ? Json(n.int_value()) : Json(round_to(n.value(), decimals));
}

Json rounded_whole(Number n) {
  // Rounded before truncation, so 45.5 becomes 46 and 44.5 becomes 44; truncated then only holds
  // huge values to the int64 range.
  return Json(n.is_integer() ? n.int_value() : truncated(round_half_even(n.value())));
}

}  // namespace tallyrig
