// The configuration file config.json: the persistent list of miners and the poll interval.
//
// The document is handled whole and keeps unknown keys in their place. It is written in a fixed
// layout (two-blank indent, ASCII only, no final line end) by replacing the file atomically:
// a temporary file beside it is written, flushed and renamed into place, so a crash or a full
// disk never leaves a half-written configuration.
//
// Thread-safe only under config_lock(): every read and read-modify-write after start-up holds it.
#pragma once

#include <stdexcept>
#include <string>

#include "common/json.h"
#include "common/mutex.h"

namespace tallyrig {

inline constexpr int DEFAULT_POLL = 5;

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"devices": [], "poll_interval": 5}, a fresh document each call.
Json default_config();

// The document in the file's layout.
std::string serialize_config(const Json& cfg);

class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}

  // Reads CONFIG_PATH; writes the default document first when no file exists. Throws
  // ConfigError (naming the file and the problem) when it cannot be read or is not JSON.
  Json load_config();

  // Replaces the file with `cfg` in the file's layout. Throws ConfigError on failure; the old
  // file is then left as it was.
  void save_config(const Json& cfg);

  const std::string& path() const { return path_; }
  Mutex& config_lock() { return config_lock_; }

 private:
  std::string path_;
  Mutex config_lock_;
};

// Checks the document's shape for start-up: an object whose "devices" (when present) is an
// array of objects that each hold text "ip" and "label". Throws ConfigError naming the entry.
void validate_config_for_startup(const Json& cfg, const std::string& path);

}  // namespace tallyrig
