/*
 * Checks the one-pass writer against the library's compact dump. Fixed cases pin exact text,
 * including escapes, invalid UTF-8 and extreme numbers. Random floats can only be checked for
 * reading back and for length, since the library's digits are sometimes longer. Rounded floats
 * must match the general float path exactly.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "common/numfmt.h"

namespace tallyrig {
namespace {

// These options match the writer's own fallback: no ASCII escaping of non-ASCII text, and invalid
// bytes replaced by U+FFFD instead of throwing.
std::string library_text(const Json& v) {
  return v.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

TEST(JsonWriterTest, WritesTheLibrarysCompactText) {
  // Covers every value type, integer extremes of both kinds, floats at the edges of the plain
  // decimal range (1e15, 1e-5), subnormals, non-finite values that must become null, strings
  // needing escapes or replacement, and nested objects whose member order must survive.
  const Json cases[] = {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(-42),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(1135.0),
      Json(-0.0),
      Json(0.1 + 0.2),
      Json(1e15),
      Json(1e16),
      Json(123456789012345.6),
      Json(0.0001),
      Json(0.00001),
      Json(1.5e-300),
      Json(5e-324),
      Json(std::numeric_limits<double>::max()),
      Json(std::nan("")),
      Json(-std::numeric_limits<double>::infinity()),
      Json(""),
      Json("rig \"one\" \\ tab\t nl\n bell\x07 del\x7f"),
      Json("caf\xc3\xa9 \xe2\x80\xa8"),
      Json("bad \xff\xfe utf8 \xc3"),
      Json::array(),
      Json::object(),
      Json{{"t", 1700000000.0},
           {"h", 1062.9},
           {"vr", 49},
           {"tags", {"a", nullptr, false}},
           {"nested", {{"k\"ey", Json::array({Json::object(), 2.5})}}}},
  };
  for (const Json& v : cases) EXPECT_EQ(write_json(v), library_text(v)) << library_text(v);
}

TEST(JsonWriterTest, AppendsToWhatIsThere) {
  std::string out = "x=";
  append_json(out, Json{{"a", 1}});
  EXPECT_EQ(out, "x={\"a\":1}");
}

TEST(JsonWriterTest, FloatsReadBackExactlyInTheLibrarysForm) {
  // The library's digits read back exactly but are not always the shortest, nor always the
  // closest of the shortest: the writer's must read back to the same double, be as short or
  // shorter, and take the same form.
  const unsigned seed = std::random_device{}();
  // The seed changes each run and is printed with every failure so that it can be replayed.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> magnitude(-8, 18);
  std::uniform_int_distribution<std::uint64_t> bits;
  // i % 4 picks the input: 0 and 3 take a power of ten between 1e-8 and 1e18, 1 the same rounded
  // to one decimal, 2 a raw bit pattern reaching every exponent. Odd i is positive.
  for (int i = 0; i < 50000; ++i) {
    double x = std::pow(10.0, magnitude(rng)) * (i % 2 ? 1 : -1);
    if (i % 4 == 1) x = std::round(x * 10) / 10;  // one decimal, like the rounded readings
    if (i % 4 == 2) {
      const std::uint64_t b = bits(rng);
      std::memcpy(&x, &b, sizeof x);
      // Non-finite patterns are skipped, because both writers print null, which strtod cannot read
      // back.
      if (!std::isfinite(x)) continue;
    }
    const std::string want = Json(x).dump();
    const std::string got = write_json(Json(x));
    // Reading back must give exactly x, whatever the number of digits.
    ASSERT_EQ(std::strtod(got.c_str(), nullptr), x) << "seed " << seed << " " << want;
    if (got.size() == want.size()) {
      // Same length: the same form, digit for digit where the library's are the closest too.
      const auto shape = [](std::string t) {
        for (char& c : t) c = std::isdigit(static_cast<unsigned char>(c)) ? 'd' : c;
        return t;
      };
      ASSERT_EQ(shape(got), shape(want)) << "seed " << seed;
    } else {
      // A different length may only be shorter, with the writer dropping a digit the library
      // keeps.
      ASSERT_LT(got.size(), want.size()) << "seed " << seed << " " << got << " vs " << want;
    }
  }
}

// Both paths must print the same text for each case. The cases cover ".0" on whole numbers,
// trimmed zeros, the exponent below 1e-4 and from 1e15, and signed zero. They also include values
// off their decimals grid (12.5 to 0 places scales to 12, not 12.5) and NaN, which take the
// general path.
TEST(JsonWriterTest, RoundedFloatsInTheGeneralForm) {
  const auto general = [](double d) {
    std::string out;
    append_float(out, d);
    return out;
  };
  const auto rounded = [](double d, int decimals) {
    std::string out;
    append_rounded_float(out, d, decimals);
    return out;
  };
  struct {
    double d;
    int decimals;
    const char* text;
  } cases[] = {
      {1050.3, 1, "1050.3"},     {58.0, 1, "58.0"},
      {18.45, 2, "18.45"},       {0.1, 2, "0.1"},
      {-0.05, 2, "-0.05"},       {0.0001, 8, "0.0001"},
      {0.00001, 8, "1e-05"},     {-0.0, 1, "-0.0"},
      {0.0, 2, "0.0"},           {1e14, 1, "100000000000000.0"},
      {1e15, 1, "1e+15"},        {0.3333333333333333, 1, "0.3333333333333333"},
      {std::nan(""), 1, "null"}, {12.5, 0, "12.5"},
      {120.0, 0, "120.0"},       {-987654.321, 3, "-987654.321"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rounded(c.d, c.decimals), c.text) << c.d << " to " << c.decimals;
    EXPECT_EQ(general(c.d), c.text) << c.d;
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> any(-2e6, 2e6);
  std::uniform_int_distribution<int> places(0, 8);
  // Dividing by a second random power of ten spreads magnitudes into small fractions before
  // round_to puts them on the grid. The fixed seed keeps the run reproducible.
  for (int i = 0; i < 20000; ++i) {
    const int decimals = places(rng);
    const double d = round_to(any(rng) / std::pow(10.0, places(rng)), decimals);
    ASSERT_EQ(rounded(d, decimals), general(d)) << d << " to " << decimals;
  }
}

}  // namespace
}  // namespace tallyrig
