/*
 * Checks the Reply builders by their exact bodies: the error shape, shortest float printing, and
 * the script escapes with a parse round trip. It also checks cutting by code points and the
 * replacement of invalid UTF-8.
 */
#include "web/reply.h"

#include <gtest/gtest.h>

namespace tallyrig {
namespace {

TEST(ReplyTest, ErrorReplyIsJsonWithOneKey) {
  const Reply r = error_reply(404, "device not found");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"error":"device not found"})");
}

TEST(ReplyTest, JsonRepliesPrintFloatsInTheirShortestForm) {
  const Reply r = json_reply(Json{{"a", 1798380162.2227}, {"b", 51435.10214350971}, {"c", 5}});
  EXPECT_EQ(r.body, R"({"a":1798380162.2227,"b":51435.10214350971,"c":5})");
}

TEST(ReplyTest, ScriptSafeJsonEscapesWhatCouldEndTheBlock) {
  struct {
    Json value;
    const char* expected;
  } cases[] = {
      {Json("</script><b>&amp;"), R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {Json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {Json("caf\u00e9 \u20ac"), "\"caf\u00e9 \u20ac\""},
      {Json{{"k", "<"}}, R"({"k":"\u003c"})"},
      {Json(""), R"("")"},
  };
  for (const auto& c : cases) {
    const std::string out = script_safe_json(c.value);
    EXPECT_EQ(out, c.expected) << c.value.dump();
    EXPECT_EQ(Json::parse(out), c.value) << "round trip of " << c.value.dump();
  }
}

TEST(ReplyTest, CutErrorCountsCodePoints) {
  const std::string ascii(130, 'x');
  EXPECT_EQ(cut_error(ascii), std::string(120, 'x'));
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\u00fc";  // two bytes each
  const std::string cut = cut_error(wide);
  // 130 two-byte characters cut to 120 code points leave 240 bytes, where a cut at 120 bytes would
  // leave only 120.
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_EQ(cut_error("short"), "short");
}

TEST(ReplyTest, InvalidUtf8InAnswersIsReplacedNotFatal) {
  const Reply r = error_reply(500, std::string("bad \xff byte"));
  // The lone invalid byte comes out as U+FFFD in the body instead of making json_text fail.
  EXPECT_EQ(r.body, "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace tallyrig
