/*
 * Checks Number's readers, arithmetic and JSON forms against tables of inputs and expected JSON,
 * comparing integer-ness separately each time so that an integer and a float of equal value cannot
 * pass for each other.
 */
#include "analytics/json_number.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallyrig {
namespace {

// Cases cover kind preservation (1150.0 - 15 stays the float 1135.0), booleans as integers (true +
// 1 is 2), saturation at both ends of int64, and an unsigned value beyond int64 that turns float
// before the addition.
TEST(JsonNumberTest, ArithmeticKeepsTheKind) {
  struct {
    Json a;
    Json b;
    bool subtract;
    Json want;
  } cases[] = {
      {1150, 15, true, 1135},
      {1150.5, 15, true, 1135.5},
      {1150.0, 15, true, 1135.0},
      {650, 25, false, 675},
      {true, 1, false, 2},
      {std::numeric_limits<std::int64_t>::min(), 15, true,
       std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<std::int64_t>::max(), 25, false,
       std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), 0, false, 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    const Number a = *Number::from_json(c.a);
    const Number b = *Number::from_json(c.b);
    const Json got = (c.subtract ? a - b : a + b).to_json();
    EXPECT_EQ(got, c.want) << c.a << (c.subtract ? " - " : " + ") << c.b;
    EXPECT_EQ(got.is_number_integer(), c.want.is_number_integer()) << c.a << " " << c.b;
  }
}

// Null, text, arrays and objects all fall back, including "600", which from_json does not parse;
// record_number falls back both for a null value and for a missing key.
TEST(JsonNumberTest, WrongKindsTakeTheFallback) {
  const Number fallback = Number::integer(525);
  for (const Json& v : {Json(nullptr), Json("600"), Json::array({600}), Json::object()}) {
    EXPECT_FALSE(Number::from_json(v).has_value()) << v;
    EXPECT_EQ(Number::from_json_or(v, fallback).to_json(), Json(525)) << v;
  }
  const Json record = {{"frequency", nullptr}, {"coreVoltage", 1200}};
  EXPECT_EQ(record_number(record, "frequency", fallback).to_json(), Json(525));
  EXPECT_EQ(record_number(record, "temp", fallback).to_json(), Json(525));
  EXPECT_EQ(record_number(record, "coreVoltage", fallback).to_json(), Json(1200));
}

TEST(JsonNumberTest, HistoryPointFieldsKeepTheirKind) {
  // vrTemp holds text and voltage holds null, so both take the zero fallback; power true reads as
  // 1, and hashRate must come out still an integer.
  const HistoryPoint p = HistoryPoint::from_record(1.0, {{"hashRate", 1000},
                                                         {"temp", 55.5},
                                                         {"vrTemp", "hot"},
                                                         {"power", true},
                                                         {"voltage", nullptr}});
  const Number zero = Number::integer(0);
  EXPECT_EQ(Number::from_point(p, HistoryPoint::kHashRate, zero).to_json(), Json(1000));
  EXPECT_TRUE(Number::from_point(p, HistoryPoint::kHashRate, zero).is_integer());
  EXPECT_EQ(Number::from_point(p, HistoryPoint::kTemp, zero).to_json(), Json(55.5));
  EXPECT_EQ(Number::from_point(p, HistoryPoint::kVrTemp, zero).to_json(), Json(0));
  EXPECT_EQ(Number::from_point(p, HistoryPoint::kPower, zero).to_json(), Json(1));
  EXPECT_EQ(Number::from_point(p, HistoryPoint::kVoltage, zero).to_json(), Json(0));
}

// Floats truncate toward zero (-2.7 to -2); texts must be whole decimals with an optional sign and
// blanks around them, so "1.5", "abc" and a lone "-" give 0; 1e300 saturates to the int64 maximum.
TEST(JsonNumberTest, WholeNumber) {
  struct {
    Json v;
    std::int64_t want;
  } cases[] = {
      {3000.9, 3000},
      {-2.7, -2},
      {true, 1},
      {false, 0},
      {nullptr, 0},
      {0, 0},
      {"", 0},
      {"12", 12},
      {" -7 ", -7},
      {"+3", 3},
      {"1.5", 0},
      {"abc", 0},
      {"-", 0},
      {2, 2},
      {Json::array(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_number(&c.v), c.want) << c.v;
  EXPECT_EQ(whole_number(nullptr), 0);
}

// 1050.25 is exact in binary, so it is a true tie and goes to the even digit, 1050.2; an integer
// input stays an integer whatever the number of decimals.
TEST(JsonNumberTest, RoundedFormsKeepIntegersAndRoundFloatsTiesToEven) {
  struct {
    Number n;
    int decimals;
    Json want;
  } cases[] = {
      {Number::real(1050.25), 1, 1050.2},
      {Number::real(1062.8699951), 1, 1062.9},
      {Number::real(18.8294678), 2, 18.83},
      {Number::integer(1000), 1, 1000},
  };
  for (const auto& c : cases) {
    const Json got = rounded(c.n, c.decimals);
    EXPECT_EQ(got, c.want) << c.n.value();
    EXPECT_EQ(got.is_number_integer(), c.want.is_number_integer()) << c.n.value();
  }
  struct {
    Number n;
    std::int64_t want;
  } whole[] = {
      {Number::real(45.5), 46},  {Number::real(44.5), 44}, {Number::real(47.830001831054688), 48},
      {Number::integer(38), 38}, {Number::real(-0.5), 0},
  };
  // Halves go to the even neighbour: 45.5 to 46, 44.5 to 44, -0.5 to 0; the result is a JSON
  // integer in every case.
  for (const auto& c : whole) {
    const Json got = rounded_whole(c.n);
    EXPECT_TRUE(got.is_number_integer()) << c.n.value();
    EXPECT_EQ(got, Json(c.want)) << c.n.value();
  }
}

}  // namespace
}  // namespace tallyrig
