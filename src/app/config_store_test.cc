/*
 * Exercises ConfigStore against a real file in a fresh temporary folder for each test. The tests
 * cover the exact on-disk layout, ASCII escaping with a lossless read-back, preserved key order,
 * how numbers are rewritten, errors on unreadable documents, removal of temporary files, and an
 * intact old file after a failed save. A separate table checks validate_config_for_startup's
 * messages word for word.
 */
#include "app/config_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tallyrig {
namespace {

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique suffix, so each test gets its own folder, which
    // TearDown removes.
    char tmpl[] = "/tmp/tallyrig-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/config.json"; }
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const {
    // Writes raw text straight to the file, bypassing ConfigStore, to set up documents it would
    // never produce itself.
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
  }

  std::string dir_;
};

// The file ends without a final line end, and the loaded poll_interval stays an integer.
TEST_F(ConfigStoreTest, FirstLoadWritesTheDefaultDocumentInFourLines) {
  ConfigStore store(path());
  const Json cfg = store.load_config();
  EXPECT_EQ(read(), "{\n  \"devices\": [],\n  \"poll_interval\": 5\n}");
  EXPECT_EQ(cfg.dump(), R"({"devices":[],"poll_interval":5})");
  EXPECT_TRUE(cfg["poll_interval"].is_number_integer());
}

// The new entry's keys appear in the order they were set, and each nesting level adds two blanks.
TEST_F(ConfigStoreTest, AddingOneDeviceGivesNineLines) {
  ConfigStore store(path());
  Json cfg = store.load_config();
  Json entry = Json::object();
  entry["ip"] = "192.168.1.50";
  entry["label"] = "192-168-1-50";
  cfg["devices"].push_back(entry);
  store.save_config(cfg);
  EXPECT_EQ(read(),
            "{\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"ip\": \"192.168.1.50\",\n"
            "      \"label\": \"192-168-1-50\"\n"
            "    }\n"
            "  ],\n"
            "  \"poll_interval\": 5\n"
            "}");
}

TEST_F(ConfigStoreTest, TextIsWrittenInPrintableAsciiAndReadsBackTheSame) {
  struct {
    std::string label;
    std::string stored;
  } cases[] = {
      {"K\xC3\xBC" "che", "K\\u00fcche"},                 // ü
      {"rig \xF0\x9F\x9A\x80", "rig \\ud83d\\ude80"},      // emoji: surrogate pair
      {"a\"b\\c/d", "a\\\"b\\\\c/d"},                       // quote and backslash escaped, "/" not
      {"t\tn\nr\rb\bf\f", "t\\tn\\nr\\rb\\bf\\f"},
      {std::string("x\x01y\x7Fz"), "x\\u0001y\\u007fz"},
  };
  ConfigStore store(path());
  for (const auto& c : cases) {
    Json cfg = default_config();
    cfg["devices"].push_back(Json{{"ip", "10.0.0.1"}, {"label", c.label}});
    store.save_config(cfg);
    const std::string text = read();
    EXPECT_NE(text.find("\"label\": \"" + c.stored + "\""), std::string::npos) << text;
    // Only the line end and the bytes 0x20 to 0x7E are allowed.
    for (unsigned char ch : text) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << c.stored;
    EXPECT_EQ(store.load_config()["devices"][0]["label"], c.label);
  }
}

// After an edit and an append, keys keep their original order at both levels, and no poll_interval
// is added when the document lacked one.
TEST_F(ConfigStoreTest, UnknownKeysKeepTheirPlaceAndMissingPollIntervalStaysMissing) {
  write(R"({"theme":"dark","devices":[{"note":"shelf","ip":"10.0.0.2","label":"A","x":1}],"extra":[1,2.5]})");
  ConfigStore store(path());
  Json cfg = store.load_config();
  cfg["devices"][0]["label"] = "B";
  cfg["devices"].push_back(Json{{"ip", "10.0.0.3"}, {"label", "C"}});
  store.save_config(cfg);
  EXPECT_EQ(read(),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"note\": \"shelf\",\n"
            "      \"ip\": \"10.0.0.2\",\n"
            "      \"label\": \"B\",\n"
            "      \"x\": 1\n"
            "    },\n"
            "    {\n"
            "      \"ip\": \"10.0.0.3\",\n"
            "      \"label\": \"C\"\n"
            "    }\n"
            "  ],\n"
            "  \"extra\": [\n"
            "    1,\n"
            "    2.5\n"
            "  ]\n"
            "}");
}

// Integers and decimals are written back as read, while 1e300 is rewritten as 1e+300.
TEST_F(ConfigStoreTest, NumbersKeepTheirFormThroughARewrite) {
  write(R"({"devices": [], "poll_interval": 2.5, "a": 0.1, "b": 1e300, "c": -7})");
  ConfigStore store(path());
  store.save_config(store.load_config());
  EXPECT_EQ(read(),
            "{\n  \"devices\": [],\n  \"poll_interval\": 2.5,\n  \"a\": 0.1,\n"
            "  \"b\": 1e+300,\n  \"c\": -7\n}");
}

// Empty text, cut-off JSON, plain words and trailing content each fail with a message naming the
// file, and load_config leaves the bad file byte for byte as it was.
TEST_F(ConfigStoreTest, UnreadableDocumentsFailAndAreLeftUntouched) {
  const char* bad[] = {"", "{\"devices\": [", "not json", "{\"a\":1} trailing"};
  ConfigStore store(path());
  for (const char* text : bad) {
    write(text);
    try {
      store.load_config();
      ADD_FAILURE() << "loaded: " << text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(path()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read(), text);
  }
}

// Three saves leave only config.json in the folder, so each temporary file was renamed away.
TEST_F(ConfigStoreTest, SaveLeavesNoTemporaryFilesBehind) {
  ConfigStore store(path());
  for (int i = 0; i < 3; ++i) store.save_config(default_config());
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ConfigStoreTest, FailedSaveKeepsThePreviousFile) {
  ConfigStore store(path());
  store.load_config();
  const std::string before = read();
  // The temporary file cannot be created inside a folder that does not exist, so open fails and
  // ConfigError is thrown.
  ConfigStore elsewhere(dir_ + "/missing-folder/config.json");
  EXPECT_THROW(elsewhere.save_config(default_config()), ConfigError);
  Json huge = default_config();
  // A label that is not UTF-8 makes saving throw. Because the text is built before any file is
  // opened, the earlier file stays unchanged.
  huge["devices"].push_back(Json{{"ip", "1"}, {"label", std::string("\xff")}});  // not UTF-8
  EXPECT_ANY_THROW(store.save_config(huge));
  EXPECT_EQ(read(), before);
}

// Each invalid case must give exactly this message after the "cfg: " path prefix. Entries are
// numbered from 1 and shown in compact JSON.
TEST(ConfigValidationTest, StartupNeedsTextIpAndLabelInEveryEntry) {
  struct {
    const char* doc;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({})", nullptr},
      {R"({"devices": []})", nullptr},
      {R"({"devices": [{"ip": "1.2.3.4", "label": "a"}]})", nullptr},
      {R"([])", "the top level must be a JSON object"},
      {R"({"devices": {}})", "\"devices\" must be an array"},
      {R"({"devices": [{"ip": "1.2.3.4"}]})",
       "device entry 1 ({\"ip\":\"1.2.3.4\"}) needs text \"ip\" and \"label\""},
      {R"({"devices": [{"ip": "1.2.3.4", "label": "a"}, {"label": "b"}]})",
       "device entry 2 ({\"label\":\"b\"}) needs text \"ip\" and \"label\""},
  };
  for (const auto& c : cases) {
    const Json doc = Json::parse(c.doc);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(validate_config_for_startup(doc, "cfg")) << c.doc;
      continue;
    }
    try {
      validate_config_for_startup(doc, "cfg");
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("cfg: ") + c.error);
    }
  }
}

}  // namespace
}  // namespace tallyrig
