// Arithmetic on the numbers a miner sends, keeping their JSON kind: a reading that arrived as an
// integer stays an integer through additions and subtractions (1150 - 15 is 1135, printed "1135"),
// a floating-point reading stays floating-point (1150.5 - 15 is 1135.5). Also the conversions the
// summary applies to raw miner values ("whole number", "rounded to N decimals").
//
// Miner values of the wrong kind (null, text, arrays, objects where a number is expected) never
// throw here: each conversion takes a default that the caller gives for the field, so one odd
// miner cannot fail a whole fleet's answer. Booleans count as the integers 1 and 0.
// Thread-safe: values and pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "common/json.h"
#include "fleet/history_point.h"

namespace tallyrig {

class Number {
 public:
  constexpr Number() = default;
  static constexpr Number integer(std::int64_t i) {
    return Number(true, i, static_cast<double>(i));
  }
  static constexpr Number real(double d) { return Number(false, 0, d); }

  // The value of a JSON number or boolean (true 1, false 0); none for every other kind.
  // An unsigned integer beyond the signed range becomes floating-point.
  static std::optional<Number> from_json(const Json& v);
  // from_json(v), or `fallback` when v is of another kind.
  static Number from_json_or(const Json& v, Number fallback);
  // The field of a history point, read in place; `fallback` when it holds no number.
  static Number from_point(const HistoryPoint& p, HistoryPoint::Field f, Number fallback);

  bool is_integer() const { return is_int_; }
  double value() const { return d_; }
  std::int64_t int_value() const { return i_; }  // REQUIRES: is_integer()

  // Integer op integer stays an integer (saturating at the int64 range), anything with a float
  // is a float.
  friend Number operator+(Number a, Number b);
  friend Number operator-(Number a, Number b);

  // An integer as a JSON integer, a float as a JSON float.
  Json to_json() const;

 private:
  constexpr Number(bool is_int, std::int64_t i, double d) : is_int_(is_int), i_(i), d_(d) {}

  bool is_int_ = true;
  std::int64_t i_ = 0;
  double d_ = 0;  // the value as a double, also for integers
};

// The value of the record's `key`, `fallback` when the key is missing or holds no number.
Number record_number(const Json& record, const char* key, Number fallback);

// "Whole number": a number truncated toward zero, true 1, false 0, a text holding a whole decimal
// number (blanks around it allowed) its value. A missing key (nullptr), null, empty text, or a
// value of any other kind gives 0.
std::int64_t whole_number(const Json* v);

// d truncated toward zero, held to the int64 range.
std::int64_t truncated(double d);

// "Rounded to N decimals": an integer stays the same integer, a float becomes the double nearest
// to it rounded to `decimals` places (ties to even, from the exact double).
Json rounded(Number n, int decimals);

// "Rounded to a whole number": nearest integer, exact ties to the even one, as a JSON integer.
Json rounded_whole(Number n);

}  // namespace tallyrig
