/*
 * Table-driven checks of the request-value readers: which bodies count as missing, and the strict
 * and saturating integer readings. Further tests cover the text form of each JSON kind, and how
 * optional_text and request_address tell missing, false-valued and non-text entries apart. Each
 * case parses its JSON literal first, so the readers see the same value types a request body would
 * give them.
 */
#include "web/request_values.h"

#include <gtest/gtest.h>

namespace tallyrig {
namespace {

TEST(RequestValuesTest, MissingMeansAbsentOrFalseValued) {
  struct {
    const char* body;
    bool missing;
  } cases[] = {
      {R"({})", true},
      {R"({"ip": null})", true},
      {R"({"ip": false})", true},
      {R"({"ip": 0})", true},
      {R"({"ip": 0.0})", true},
      {R"({"ip": -0.0})", true},
      {R"({"ip": ""})", true},
      {R"({"ip": []})", true},
      {R"({"ip": {}})", true},
      {R"({"ip": " "})", false},
      {R"({"ip": "0"})", false},
      {R"({"ip": true})", false},
      {R"({"ip": 0.1})", false},
      {R"({"ip": [0]})", false},
      {R"({"ip": {"a": null}})", false},
      {R"({"other": "x"})", true},
  };
  for (const auto& c : cases) {
    // Only "ip" is asked for, so a body holding just "other" is missing as well.
    EXPECT_EQ(is_missing(Json::parse(c.body), "ip"), c.missing) << c.body;
  }
}

TEST(RequestValuesTest, IntegerReading) {
  struct {
    const char* value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"700.9", 700},
      {"399.9", 399},
      {"-0.5", 0},
      {"-5.9", -5},
      {"1137.5", 1137},
      {"true", 1},
      {"false", 0},
      {"7", 7},
      {"-5", -5},
      {R"("50")", 50},
      {R"(" 575 ")", 575},
      {R"("\t+12\n")", 12},
      {R"("-3")", -3},
      {R"("007")", 7},
      {R"("50.5")", std::nullopt},
      {R"("575.0")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("")", std::nullopt},
      {R"(" ")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("--5")", std::nullopt},
      {R"("5 5")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {R"("99999999999999999999")", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every value that reads strictly must read the same when saturating: clamping may only turn
    // refusals into readings, never change a reading.
    EXPECT_EQ(read_integer(Json::parse(c.value)), c.expected) << c.value;
    if (c.expected) {
      EXPECT_EQ(read_integer_saturating(Json::parse(c.value)), c.expected) << c.value;
    }
  }
  // Saturating, a whole number too wide for 64 bits reads as the nearer end; nothing else changes.
  struct {
    const char* value;
    std::optional<std::int64_t> expected;
  } wide[] = {
      {"9223372036854775808", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {R"("99999999999999999999")", INT64_MAX},
      {R"(" -99999999999999999999 ")", INT64_MIN},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {R"("9999999999999999999.5")", std::nullopt},
      {R"("abc")", std::nullopt},
  };
  for (const auto& c : wide) {
    // Whole numbers past the range clamp to the end on their sign's side, whether written as
    // unsigned, float or text. Text holding a fraction or letters stays refused.
    EXPECT_EQ(read_integer_saturating(Json::parse(c.value)), c.expected) << c.value;
  }
}

TEST(RequestValuesTest, TextForm) {
  struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {R"("  pool.example ")", "  pool.example "},
      {"42", "42"},
      {"-7", "-7"},
      {"3.5", "3.5"},
      {"42.0", "42.0"},
      {"true", "true"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    // A number is never quoted: 42 comes back as its digits and 3.5 in its shortest form, while
    // true and arrays come back as compact JSON.
    EXPECT_EQ(text_form(Json::parse(c.value)), c.expected) << c.value;
  }
}

TEST(RequestValuesTest, OptionalTextTellsMissingFromNotText) {
  // "b" holds a false-valued 0 and "c" a non-text 5, which optional_text answers differently: ""
  // for the first and nullopt for the second.
  const Json body = Json::parse(R"({"a": "x", "b": 0, "c": 5, "d": ["x"]})");
  EXPECT_EQ(optional_text(body, "a"), "x");
  EXPECT_EQ(optional_text(body, "b"), "");
  EXPECT_EQ(optional_text(body, "absent"), "");
  EXPECT_EQ(optional_text(body, "c"), std::nullopt);
  EXPECT_EQ(optional_text(body, "d"), std::nullopt);
}

TEST(RequestValuesTest, RequestAddressIsTextAsGiven) {
  struct {
    const char* body;
    std::optional<std::string> ip;
  } cases[] = {
      {R"({"ip": " 10.0.0.1 "})", " 10.0.0.1 "},
      {R"({"ip": "127.0.0.1:18001"})", "127.0.0.1:18001"},
      {R"({"ip": ""})", std::nullopt},
      {R"({"ip": 0})", std::nullopt},
      {R"({"ip": 5})", std::nullopt},
      {R"({"ip": ["10.0.0.1"]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Surrounding spaces and a port stay in the address. Empty text, numbers, arrays and an absent
    // key all give nullopt.
    EXPECT_EQ(request_address(Json::parse(c.body)), c.ip) << c.body;
  }
}

}  // namespace
}  // namespace tallyrig
