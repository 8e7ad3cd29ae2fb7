#include "common/numfmt.h"

#include <gtest/gtest.h>

namespace tallyrig {
namespace {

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

TEST(NumfmtTest, PlainFormKeepsIntegersAndPrintsShortestFloats) {
  EXPECT_EQ(plain(Json(1135)), "1135");
  EXPECT_EQ(plain(Json(1135.0)), "1135.0");
  EXPECT_EQ(plain(Json(1137.5)), "1137.5");
  EXPECT_EQ(plain(Json(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(plain(Json(-3)), "-3");
}

}  // namespace
}  // namespace tallyrig
