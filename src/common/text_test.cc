#include "common/text.h"

#include <gtest/gtest.h>

namespace tallyrig {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\x1c" "5" "\x1f", "5"},
      {"\u00a0127.0.0.1\u3000", "127.0.0.1"},       // no-break and ideographic spaces
      {"\u2003rig\u2028\u2029\u202f\u205f", "rig"},  // em space, separators
      {"\u3000\u3000", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {" \u00e9t\u00e9 ", "\u00e9t\u00e9"},
      {"\xa0x\xc2", "\xa0x\xc2"},  // bytes that are not UTF-8 stay
      {" \xe3\x80", "\xe3\x80"},   // a cut sequence is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tallyrig
