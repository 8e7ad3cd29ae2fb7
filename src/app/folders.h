// Where the program finds its resources (templates, static assets) and keeps its data
// (config.json, logs/), for each run mode and platform. choose_folders is pure; locate_folders
// gathers the inputs from the running process. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace tallyrig {

enum class Platform { kMacOS, kWindows, kOther };

struct FolderInputs {
  bool frozen = false;             // packaged (installed) mode
  Platform platform = Platform::kOther;
  std::string exe_dir;             // folder holding the running program file
  std::string bundle_resource_dir; // packaged mode: where the resources were installed; may be empty
  std::string source_root;         // source mode: the checkout root (holds templates/ and static/)
  std::string home;                // the user's home folder
  std::optional<std::string> appdata;       // APPDATA, Windows only
  std::optional<std::string> data_override; // TALLYRIG_DATA_DIR
};

struct Folders {
  std::string resource_dir;  // app_resource_dir
  std::string data_dir;      // app_data_dir
  std::string templates_dir() const { return resource_dir + "/templates"; }
  std::string static_dir() const { return resource_dir + "/static"; }
  std::string config_path() const { return data_dir + "/config.json"; }  // CONFIG_PATH
  std::string log_dir() const { return data_dir + "/logs"; }             // LOG_DIR
};

Folders choose_folders(const FolderInputs& in);

// The folder of the running executable.
std::string executable_dir();

// True when the program runs from an installed layout: <prefix>/bin/tallyrig next to
// <prefix>/share/tallyrig/templates.
bool _is_frozen(const std::string& exe_dir);

// Inputs for this process (environment, executable location, home folder).
FolderInputs locate_folders();

// Creates the data folder and its logs folder (with parents). Throws std::runtime_error naming
// the folder on failure.
void prepare_folders(const Folders& folders);

}  // namespace tallyrig
