/*
 * Decides the resource and data folders. locate_folders gathers facts from the process into
 * FolderInputs: the executable folder, whether it sits in an installed prefix, the platform
 * macros, HOME, APPDATA and TALLYRIG_DATA_DIR. choose_folders turns these into Folders without
 * touching the disk, and prepare_folders then creates the data and logs folders.
 */
#include "app/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tallyrig {

#ifndef TALLYRIG_SOURCE_DIR
// Without a build-supplied value, find_source_root's last fallback is the empty string, and
// choose_folders then uses the executable folder.
#define TALLYRIG_SOURCE_DIR ""
#endif

Folders choose_folders(const FolderInputs& in) {
  Folders f;
  if (in.frozen) {
    // Packaged resources come from the installed share folder, or from the executable's own folder
    // when that is empty.
    f.resource_dir = in.bundle_resource_dir.empty() ? in.exe_dir : in.bundle_resource_dir;
    switch (in.platform) {
      case Platform::kMacOS:
        f.data_dir = in.home + "/Library/Application Support/Tallyrig";
        break;
      case Platform::kWindows:
        // An unset or empty APPDATA falls back to the home folder, e.g. home /home/u gives
        // /home/u/Tallyrig.
        f.data_dir = (in.appdata && !in.appdata->empty() ? *in.appdata : in.home) + "/Tallyrig";
        break;
      case Platform::kOther:
        f.data_dir = in.home + "/.config/tallyrig";
        break;
    }
  } else {
    f.resource_dir = in.source_root.empty() ? in.exe_dir : in.source_root;
    // In source mode data lives beside the resources, so config.json sits in the checkout.
    f.data_dir = f.resource_dir;
  }
  // A non-empty override wins in every mode; an empty one is ignored.
  if (in.data_override && !in.data_override->empty()) f.data_dir = *in.data_override;
  return f;
}

std::string executable_dir() {
  std::error_code ec;
  // When /proc/self/exe cannot be read, the current working folder is used instead.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

bool _is_frozen(const std::string& exe_dir) {
  const fs::path bin(exe_dir);
  std::error_code ec;
  // Both conditions must hold: the executable folder is named "bin" and a share/tallyrig/templates
  // folder exists beside it.
  return bin.filename() == "bin" &&
         fs::is_directory(bin.parent_path() / "share" / "tallyrig" / "templates", ec);
}

namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return ".";
}

// The checkout root in source mode: the nearest folder at or above the executable's that holds
// templates/ and static/, else the source folder this program was built from.
std::string find_source_root(const std::string& exe_dir) {
  std::error_code ec;
  for (fs::path p(exe_dir); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / "templates", ec) && fs::is_directory(p / "static", ec)) return p.string();
    // At the filesystem root the parent is the path itself, so the loop stops there.
    if (p == p.parent_path()) break;
  }
  return TALLYRIG_SOURCE_DIR;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

FolderInputs locate_folders() {
  FolderInputs in;
  in.exe_dir = executable_dir();
  in.frozen = _is_frozen(in.exe_dir);
#if defined(__APPLE__)
  in.platform = Platform::kMacOS;
#elif defined(_WIN32)
  in.platform = Platform::kWindows;
#endif
  if (in.frozen) {
    in.bundle_resource_dir = (fs::path(in.exe_dir).parent_path() / "share" / "tallyrig").string();
  } else {
    in.source_root = find_source_root(in.exe_dir);
  }
  in.home = home_dir();
  in.appdata = env("APPDATA");
  in.data_override = env("TALLYRIG_DATA_DIR");
  return in;
}

void prepare_folders(const Folders& folders) {
  for (const std::string& dir : {folders.data_dir, folders.log_dir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // When no error code was set, the is_directory check still catches a path that exists but is
    // not a folder.
    if (ec || !fs::is_directory(dir)) {
      throw std::runtime_error("cannot create folder " + dir + ": " +
                               (ec ? ec.message() : std::string("a file is in the way")));
    }
  }
}

}  // namespace tallyrig
