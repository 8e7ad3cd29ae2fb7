/*
 * Exercises the membership handlers against a webtest::Fixture whose configuration file, fake
 * client and device table the tests read back. spit writes the file, slurp reads it, order() lists
 * the table's addresses in order, and events_of gives a device's events. The tests pin several
 * behaviours. Refusals leave file and table untouched. Adds trim the address and default the
 * label, and the saved text is exact. A stale table entry is replaced. Concurrent adds of one
 * address yield one success. Remove and rename act on every matching entry, and re-adding after
 * removal starts afresh.
 */
#include "web/membership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "web/web_test_support.h"

namespace tallyrig {
namespace {

using webtest::Fixture;

Json body(const char* text) { return Json::parse(text); }

std::string error_of(const Reply& r) { return Json::parse(r.body).at("error").get<std::string>(); }

TEST(MembershipTest, AddRefusalsStoreNothing) {
  struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({})", "IP required"},
      {R"({"ip": "   "})", "IP required"},
      {R"({"ip": null, "label": "x"})", "IP required"},
      {R"({"ip": 0})", "IP required"},
      {R"({"ip": 42})", "IP required"},
      {R"({"ip": "10.0.0.9"})", "Could not reach 10.0.0.9: connection refused"},
      {R"({"ip": " 10.0.0.9 "})", "Could not reach 10.0.0.9: connection refused"},
      {R"({"ip": "10.0.0.1"})", "10.0.0.1 is already added"},
  };
  for (const auto& c : cases) {
    Fixture f;
    webtest::spit(f.config.path(), R"({"devices": [{"ip": "10.0.0.1", "label": "one"}]})");
    f.client.set_info("10.0.0.1", Json{{"ASICModel", "BM1370"}});
    const std::string before = webtest::slurp(f.config.path());
    const Reply r = api_device_add(f.ctx, body(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    // The file is compared as raw text. It was written compact, so any save would reformat it and
    // fail the case.
    EXPECT_EQ(webtest::slurp(f.config.path()), before) << c.body;
    // No refusal may create a table entry.
    EXPECT_TRUE(f.order().empty()) << c.body;
  }
}

// The address loses a trailing no-break space, and the label, an ideographic space, trims to
// empty, so it defaults to the address with dashes.
TEST(MembershipTest, AddTrimsDefaultsTheLabelAndStoresLast) {
  Fixture f;
  f.add_state("10.0.0.7", "first");
  f.client.set_info("192.168.1.50", Json{{"ASICModel", "BM1370"}, {"version", "v2.15.0"}});
  const Reply r =
      api_device_add(f.ctx, body(R"({"ip": " 192.168.1.50\u00a0", "label": " \u3000"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"ip":"192.168.1.50","label":"192-168-1-50","model":"BM1370"})");
  // The whole saved text is compared, so indentation and key order are pinned as well as content.
  EXPECT_EQ(webtest::slurp(f.config.path()),
            "{\n  \"devices\": [\n    {\n      \"ip\": \"192.168.1.50\",\n"
            "      \"label\": \"192-168-1-50\"\n    }\n  ],\n  \"poll_interval\": 5\n}");
  // The new device is placed after the one already in the table.
  EXPECT_EQ(f.order(), (std::vector<std::string>{"10.0.0.7", "192.168.1.50"}));
  EXPECT_EQ(f.events_of("192.168.1.50"),
            std::vector<std::string>{"Device added (model: BM1370, fw: v2.15.0)"});
  const auto calls = f.client.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "fetch");
  EXPECT_EQ(calls[0].ip, "192.168.1.50");
  // The reachability fetch is expected to use a 4-second timeout.
  EXPECT_EQ(calls[0].timeout, 4.0);
  const auto s = f.state_of("192.168.1.50");
  EXPECT_FALSE(s->online);
  EXPECT_FALSE(s->latest.has_value());
}

// Without ASICModel or version, the answer's model is null and the event shows "?" for both
// fields. The label's inner double space survives trimming.
TEST(MembershipTest, AddOfMinerWithoutModelAnswersNull) {
  Fixture f;
  f.client.set_info("10.0.0.5", Json::object());
  const Reply r = api_device_add(f.ctx, body(R"({"ip": "10.0.0.5", "label": " Rig  A "})"));
  EXPECT_EQ(r.body, R"({"ok":true,"ip":"10.0.0.5","label":"Rig  A","model":null})");
  EXPECT_EQ(f.events_of("10.0.0.5"), std::vector<std::string>{"Device added (model: ?, fw: ?)"});
}

// 130 two-byte characters are cut to 120, so the limit counts characters, not bytes.
TEST(MembershipTest, AddCutsTheFailureTextTo120Characters) {
  Fixture f;
  std::string text;
  for (int i = 0; i < 130; ++i) text += "\u00e9";
  f.client.fail("fetch", "10.0.0.5", text);
  const Reply r = api_device_add(f.ctx, body(R"({"ip": "10.0.0.5"})"));
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "\u00e9";
  EXPECT_EQ(error_of(r), "Could not reach 10.0.0.5: " + cut);
}

// The unknown keys "x" and "y" survive the rewrite. The table's stale entry, with its label and
// old event, is replaced by the new one.
TEST(MembershipTest, AddKeepsUnknownKeysAndReplacesAStaleState) {
  Fixture f;
  webtest::spit(f.config.path(), R"({"x": 1, "devices": [{"ip": "a", "label": "b", "y": 2}]})");
  f.add_state("10.0.0.5", "stale");  // in the table but not in the file
  f.table.log_event("10.0.0.5", "old event");
  f.client.set_info("10.0.0.5", Json{{"ASICModel", "BM1366"}});
  EXPECT_EQ(api_device_add(f.ctx, body(R"({"ip": "10.0.0.5", "label": "new"})")).status, 200);
  EXPECT_EQ(Json::parse(webtest::slurp(f.config.path())).dump(),
            R"({"x":1,"devices":[{"ip":"a","label":"b","y":2},{"ip":"10.0.0.5","label":"new"}]})");
  EXPECT_EQ(f.state_of("10.0.0.5")->label, "new");
  EXPECT_EQ(f.events_of("10.0.0.5"),
            std::vector<std::string>{"Device added (model: BM1366, fw: ?)"});
}

// Without a devices list the handler throws after the fetch, and no table entry is made.
TEST(MembershipTest, AddWithoutDevicesListIsAFailure) {
  Fixture f;
  webtest::spit(f.config.path(), R"({"poll_interval": 5})");
  f.client.set_info("10.0.0.5", Json::object());
  EXPECT_THROW(api_device_add(f.ctx, body(R"({"ip": "10.0.0.5"})")), std::runtime_error);
  EXPECT_TRUE(f.order().empty());
}

// Eight threads add one address at once. Exactly one gets 200, the rest see the duplicate refusal,
// and the file lists the address once.
TEST(MembershipTest, ConcurrentAddsOfOneAddressLetOneSucceed) {
  Fixture f;
  f.client.set_info("10.0.0.5", Json::object());
  std::vector<Reply> replies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back(
        [&, i] { replies[i] = api_device_add(f.ctx, body(R"({"ip": "10.0.0.5"})")); });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const Reply& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(error_of(r), "10.0.0.5 is already added");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Json::parse(webtest::slurp(f.config.path()))["devices"].size(), 1u);
}

// Two file entries share 10.0.0.1. The spaced remove matches nothing, and the second remove takes
// both entries.
TEST(MembershipTest, RemoveTakesEveryEntryOfTheExactAddress) {
  Fixture f;
  webtest::spit(
      f.config.path(),
      R"({"devices": [{"ip": "10.0.0.1", "label": "a"}, {"ip": "10.0.0.2", "label": "b"},)"
      R"( {"ip": "10.0.0.1", "label": "c"}], "poll_interval": 5})");
  f.add_state("10.0.0.1", "c");
  f.add_state("10.0.0.2", "b");
  EXPECT_EQ(api_device_remove(f.ctx, body(R"({"ip": " 10.0.0.2"})")).body, R"({"ok":true})");
  // The unchanged table count shows that the spaced address matched nothing.
  EXPECT_EQ(f.order().size(), 2u);
  EXPECT_EQ(api_device_remove(f.ctx, body(R"({"ip": "10.0.0.1"})")).body, R"({"ok":true})");
  EXPECT_EQ(Json::parse(webtest::slurp(f.config.path())).dump(),
            R"({"devices":[{"ip":"10.0.0.2","label":"b"}],"poll_interval":5})");
  EXPECT_EQ(f.order(), std::vector<std::string>{"10.0.0.2"});
}

TEST(MembershipTest, RemoveOfUnknownAddressRewritesTheFileUnchanged) {
  Fixture f;
  const std::string text =
      "{\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n      \"label\": \"caf\\u00e9\"\n"
      "    }\n  ],\n  \"poll_interval\": 5\n}";
  webtest::spit(f.config.path(), text);
  struct stat before {};
  ASSERT_EQ(::stat(f.config.path().c_str(), &before), 0);
  EXPECT_EQ(api_device_remove(f.ctx, body(R"({"ip": "10.9.9.9"})")).body, R"({"ok":true})");
  EXPECT_EQ(webtest::slurp(f.config.path()), text);
  struct stat after {};
  ASSERT_EQ(::stat(f.config.path().c_str(), &after), 0);
  // A new inode shows the file was replaced by a fresh one rather than left alone.
  EXPECT_NE(after.st_ino, before.st_ino) << "the file was not written again";
}

// Each refusal leaves the compact file text exactly as written, which any save would have
// reformatted.
TEST(MembershipTest, RenameAndRemoveRefusals) {
  struct {
    const char* body;
    bool rename;
    const char* error;
  } cases[] = {
      {R"({})", false, "IP required"},
      {R"({"ip": ""})", false, "IP required"},
      {R"({"ip": false})", false, "IP required"},
      {R"({"label": "x"})", true, "ip and label required"},
      {R"({"ip": "10.0.0.1"})", true, "ip and label required"},
      {R"({"ip": "10.0.0.1", "label": "   "})", true, "ip and label required"},
      {R"({"ip": "10.0.0.1", "label": 5})", true, "ip and label required"},
      {R"({"ip": [], "label": "x"})", true, "ip and label required"},
  };
  for (const auto& c : cases) {
    Fixture f;
    webtest::spit(f.config.path(), R"({"devices": [{"ip": "10.0.0.1", "label": "one"}]})");
    const Reply r =
        c.rename ? api_device_rename(f.ctx, body(c.body)) : api_device_remove(f.ctx, body(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    EXPECT_EQ(webtest::slurp(f.config.path()),
              R"({"devices": [{"ip": "10.0.0.1", "label": "one"}]})");
  }
}

TEST(MembershipTest, RenameRelabelsEveryEntryAndTheState) {
  Fixture f;
  webtest::spit(
      f.config.path(),
      R"({"devices": [{"ip": "10.0.0.1", "label": "a"}, {"ip": "10.0.0.1", "label": "b"}]})");
  f.add_state("10.0.0.1", "b");
  EXPECT_EQ(api_device_rename(f.ctx, body(R"({"ip": "10.0.0.1", "label": "  Rig \u00fc "})")).body,
            R"({"ok":true})");
  EXPECT_EQ(
      webtest::slurp(f.config.path()),
      "{\n  \"devices\": [\n    {\n      \"ip\": \"10.0.0.1\",\n      \"label\": \"Rig \\u00fc\"\n"
      "    },\n    {\n      \"ip\": \"10.0.0.1\",\n      \"label\": \"Rig \\u00fc\"\n    }\n  "
      "]\n}");
  EXPECT_EQ(f.state_of("10.0.0.1")->label, "Rig \u00fc");
  // Renaming an address that is neither in the file nor in the table still answers ok.
  EXPECT_EQ(api_device_rename(f.ctx, body(R"({"ip": "10.0.0.9", "label": "x"})")).body,
            R"({"ok":true})");
}

TEST(MembershipTest, RemovedAndAddedAgainStartsAfresh) {
  Fixture f;
  f.client.set_info("10.0.0.5", Json{{"ASICModel", "BM1370"}, {"version", "v2.10.1"}});
  f.add_state("10.0.0.4", "other");
  ASSERT_EQ(api_device_add(f.ctx, body(R"({"ip": "10.0.0.5"})")).status, 200);
  f.add_state("10.0.0.6", "later");
  f.table.log_event("10.0.0.5", "Restart command sent");
  ASSERT_EQ(api_device_remove(f.ctx, body(R"({"ip": "10.0.0.5"})")).status, 200);
  ASSERT_EQ(api_device_add(f.ctx, body(R"({"ip": "10.0.0.5"})")).status, 200);
  EXPECT_EQ(f.order(), (std::vector<std::string>{"10.0.0.4", "10.0.0.6", "10.0.0.5"}));
  EXPECT_EQ(f.events_of("10.0.0.5"),
            std::vector<std::string>{"Device added (model: BM1370, fw: v2.10.1)"});
}

}  // namespace
}  // namespace tallyrig
