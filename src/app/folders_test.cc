/*
 * Tests choose_folders with a table of run modes and platforms on fixed paths. It also checks the
 * derived path helpers, installed-layout detection on real temporary folders, and prepare_folders
 * on real folders, including one blocked by a file.
 */
#include "app/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tallyrig {
namespace {

// Each row sets the mode, platform, bundle folder, APPDATA and override, and names the expected
// resource and data folders; home is always /home/u.
TEST(FoldersTest, TableOfRunModesAndPlatforms) {
  struct {
    const char* name;
    bool frozen;
    Platform platform;
    const char* bundle;
    std::optional<std::string> appdata;
    std::optional<std::string> override_dir;
    const char* resource;
    const char* data;
  } cases[] = {
      {"source", false, Platform::kOther, "", {}, {}, "/src/rig", "/src/rig"},
      {"source, override", false, Platform::kOther, "", {}, "/tmp/d", "/src/rig", "/tmp/d"},
      {"source, empty override", false, Platform::kOther, "", {}, "", "/src/rig", "/src/rig"},
      {"linux", true, Platform::kOther, "/usr/share/tallyrig", {}, {}, "/usr/share/tallyrig",
       "/home/u/.config/tallyrig"},
      {"linux, no bundle folder", true, Platform::kOther, "", {}, {}, "/usr/bin",
       "/home/u/.config/tallyrig"},
      {"macos", true, Platform::kMacOS, "/App/Res", {}, {}, "/App/Res",
       "/home/u/Library/Application Support/Tallyrig"},
      {"windows", true, Platform::kWindows, "/b", "/appdata", {}, "/b", "/appdata/Tallyrig"},
      {"windows, APPDATA empty", true, Platform::kWindows, "/b", "", {}, "/b", "/home/u/Tallyrig"},
      {"windows, APPDATA unset", true, Platform::kWindows, "/b", {}, {}, "/b", "/home/u/Tallyrig"},
      {"packaged, override", true, Platform::kOther, "/b", {}, "/tmp/d", "/b", "/tmp/d"},
  };
  for (const auto& c : cases) {
    FolderInputs in;
    in.frozen = c.frozen;
    in.platform = c.platform;
    // The executable folder matters only for packaged rows with an empty bundle folder, where it
    // becomes the resource folder.
    in.exe_dir = c.frozen ? "/usr/bin" : "/src/rig/build";
    in.bundle_resource_dir = c.bundle;
    in.source_root = "/src/rig";
    in.home = "/home/u";
    in.appdata = c.appdata;
    in.data_override = c.override_dir;
    const Folders f = choose_folders(in);
    EXPECT_EQ(f.resource_dir, c.resource) << c.name;
    EXPECT_EQ(f.data_dir, c.data) << c.name;
  }
}

TEST(FoldersTest, DerivedPaths) {
  // Aggregate order is resource folder, then data folder.
  Folders f{"/r", "/d"};
  EXPECT_EQ(f.templates_dir(), "/r/templates");
  EXPECT_EQ(f.static_dir(), "/r/static");
  EXPECT_EQ(f.config_path(), "/d/config.json");
  EXPECT_EQ(f.log_dir(), "/d/logs");
}

TEST(FoldersTest, OnlyAnInstalledLayoutIsFrozen) {
  char tmpl[] = "/tmp/tallyrig-prefix-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path prefix(tmpl);
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "build");
  // A bin folder without share/tallyrig/templates beside it is not an installed layout.
  EXPECT_FALSE(_is_frozen((prefix / "bin").string()));
  std::filesystem::create_directories(prefix / "share" / "tallyrig" / "templates");
  EXPECT_TRUE(_is_frozen((prefix / "bin").string()));
  // The same prefix, but from a folder not named bin, stays in source mode.
  EXPECT_FALSE(_is_frozen((prefix / "build").string()));
  EXPECT_FALSE(_is_frozen("/nonexistent/bin"));
  std::filesystem::remove_all(prefix);
}

TEST(FoldersTest, PrepareCreatesDataAndLogFoldersOrSaysWhy) {
  char tmpl[] = "/tmp/tallyrig-data-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  Folders f{"/r", root + "/a/b"};
  prepare_folders(f);
  // A second call with existing folders must not throw.
  prepare_folders(f);  // existing folders are fine
  EXPECT_TRUE(std::filesystem::is_directory(root + "/a/b/logs"));
  std::ofstream(root + "/file") << "x";
  // root/file is a regular file, so no folder can be created beneath it, and the error must name
  // the requested path.
  Folders blocked{"/r", root + "/file/data"};
  try {
    prepare_folders(blocked);
    ADD_FAILURE() << "created a folder below a file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(root + "/file/data"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tallyrig
