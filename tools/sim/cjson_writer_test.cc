/*
 * Pins the writer's output to exact strings: number text through format_number(), one compact and
 * one formatted document, and the old difficulty text.
 */
#include "sim/cjson_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallyrig::sim {
namespace {

// The float cases cover both digit counts: a plain float32 reading needs the 17-digit fallback,
// while the round7 values read back from 15 digits.
TEST(CJsonWriterTest, NumbersPrintAsTheFirmwarePrintsThem) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {1071, "1071"},
      {-1, "-1"},
      {0, "0"},
      {5096.25, "5096.25"},
      {2840512379, "2840512379"},
      {148127486219803, "148127486219803"},
      {1.18760439578624e+18, "1.18760439578624e+18"},
      {0.1, "0.1"},
      {as_float32(47.83), "47.830001831054688"},
      {round7(41.3), "41.2999992"},
      {round7(433.59), "433.5899963"},
      {round7(0.81), "0.81"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_number(c.value), c.text) << "value " << c.value;
  }
}

TEST(CJsonWriterTest, CompactLayout) {
  CJsonWriter w(false);
  w.begin_object();
  w.num("a", 1);
  w.str("s", "x\"y\\\n\x01");
  w.key("list").begin_array();
  w.number(1);
  w.number(2.5);
  w.begin_object();
  w.flag("b", true);
  w.key("n").null();
  w.end_object();
  w.end_array();
  w.key("empty").begin_object();
  w.end_object();
  w.key("none").begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"a":1,"s":"x\"y\\\n\u0001","list":[1,2.5,{"b":true,"n":null}],"empty":{},"none":[]})");
}

// Array items follow each other on one line with ", ", yet each array still adds a depth level, so
// the objects inside items indent their members three tabs and close at two.
TEST(CJsonWriterTest, FormattedLayoutUsesTabsPerObjectLevel) {
  CJsonWriter w(true);
  w.begin_object();
  w.str("error", "unknown route");
  w.key("nums").begin_array();
  w.number(1);
  w.number(2);
  w.end_array();
  w.key("items").begin_array();
  w.begin_object();
  w.num("id", 0);
  w.end_object();
  w.begin_object();
  w.num("id", 1);
  w.end_object();
  w.end_array();
  w.key("inner").begin_object();
  w.num("x", 1);
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "\t\"error\":\t\"unknown route\",\n"
            "\t\"nums\":\t[1, 2],\n"
            "\t\"items\":\t[{\n"
            "\t\t\t\"id\":\t0\n"
            "\t\t}, {\n"
            "\t\t\t\"id\":\t1\n"
            "\t\t}],\n"
            "\t\"inner\":\t{\n"
            "\t\t\"x\":\t1\n"
            "\t}\n"
            "}");
}

// Covers the edge at 999 and 1000, where the plain number with a trailing space turns into two
// decimals and a suffix letter.
TEST(CJsonWriterTest, OldDifficultyText) {
  struct {
    std::uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0 "},
      {512, "512 "},
      {999, "999 "},
      {1000, "1.00 k"},
      {12345, "12.35 k"},
      {284510000, "284.51 M"},
      {4290000000ULL, "4.29 G"},
      {1500000000000ULL, "1.50 T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suffix_string_v210(c.value), c.text) << "value " << c.value;
  }
}

}  // namespace
}  // namespace tallyrig::sim
