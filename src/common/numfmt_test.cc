/*
 * Checks that fixed rounds the exact binary value with ties to even, that round_to equals that
 * text read back, and that plain keeps integers while giving floats their shortest form.
 */
#include "common/numfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace tallyrig {
namespace {

// 0.125 and 55.25 are exact binary ties that go to the even digit. 2.675 lies just below its tie
// in binary, so it rounds down. -0.5 keeps its sign.
TEST(NumfmtTest, FixedRoundsTheExactDoubleTiesToEven) {
  struct {
    double x;
    int decimals;
    const char* want;
  } cases[] = {
      {0.125, 2, "0.12"}, {55.25, 1, "55.2"}, {54.75, 1, "54.8"}, {2.675, 2, "2.67"},
      {1.5, 0, "2"},      {2.5, 0, "2"},      {-0.5, 0, "-0"},    {1000.0, 1, "1000.0"},
      {15.0, 2, "15.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.x, c.decimals), c.want) << c.x << " " << c.decimals;
}

TEST(NumfmtTest, RoundHalfEvenAndRoundTo) {
  EXPECT_EQ(round_half_even(45.5), 46);
  EXPECT_EQ(round_half_even(44.5), 44);
  EXPECT_EQ(round_half_even(-2.5), -2);
  EXPECT_DOUBLE_EQ(round_to(55.25, 1), 55.2);
  EXPECT_DOUBLE_EQ(round_to(83.4725, 1), 83.5);
}

TEST(NumfmtTest, RoundToAgreesWithTheDecimalText) {
  // round_to must give the double that the fixed-point text reads back as, ties included.
  const unsigned seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> magnitude(-6, 7);
  std::uniform_int_distribution<int> decimals(0, 9);
  std::uniform_int_distribution<long long> ticks(-100000000, 100000000);
  // i % 3 picks the input: a spread power of ten, a multiple of 1/8 giving exact ties, or a value
  // near a half at n places, which exercises the printed fallback. n up to 9 also goes beyond the
  // fast table.
  for (int i = 0; i < 60000; ++i) {
    const int n = decimals(rng);
    double x = std::pow(10.0, magnitude(rng)) * (i % 2 ? 1 : -1);
    if (i % 3 == 1) x = static_cast<double>(ticks(rng)) / 8;  // exact binary ties
    if (i % 3 == 2) x = (static_cast<double>(ticks(rng)) + 0.5) / std::pow(10.0, n);  // near ties
    const double want = std::strtod(fixed(x, n).c_str(), nullptr);
    const double got = round_to(x, n);
    // The sign is checked on its own because -0.0 equals 0.0.
    ASSERT_EQ(std::signbit(got), std::signbit(want))
        << "seed " << seed << " x " << shortest(x) << " n " << n;
    ASSERT_EQ(got, want) << "seed " << seed << " x " << shortest(x) << " n " << n;
  }
}

// 0.1 + 0.2 needs all seventeen digits to read back.
TEST(NumfmtTest, PlainFormKeepsIntegersAndPrintsShortestFloats) {
  EXPECT_EQ(plain(Json(1135)), "1135");
  EXPECT_EQ(plain(Json(1135.0)), "1135.0");
  EXPECT_EQ(plain(Json(1137.5)), "1137.5");
  EXPECT_EQ(plain(Json(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(plain(Json(-3)), "-3");
}

}  // namespace
}  // namespace tallyrig
