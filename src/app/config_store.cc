/*
 * Reads, writes and checks config.json as one JSON document. load_config creates the file from
 * default_config on first use and then parses it. save_config serialises with serialize_config
 * into a uniquely named temporary file beside the target, flushes it and renames it over the
 * target, removing the temporary on each failure. validate_config_for_startup checks only the
 * shape of the entries, not their values.
 */
#include "app/config_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tallyrig {

Json default_config() {
  Json cfg = Json::object();
  cfg["devices"] = Json::array();
  cfg["poll_interval"] = DEFAULT_POLL;
  return cfg;
}

std::string serialize_config(const Json& cfg) {
  return cfg.dump(2, ' ', /*ensure_ascii=*/true);
}

Json ConfigStore::load_config() {
  std::error_code ec;
  // A missing file is first created with the default document, so the read below finds it after a
  // successful save.
  if (!std::filesystem::exists(path_, ec)) save_config(default_config());
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw ConfigError(path_ + ": cannot read: " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    return Json::parse(buf.str());
  } catch (const Json::parse_error& e) {
    throw ConfigError(path_ + ": not valid JSON: " + e.what());
  }
}

void ConfigStore::save_config(const Json& cfg) {
  // Process id plus a per-process counter keep temporary names apart across processes and across
  // saves in one process, e.g. config.json.tmp-4321-0 then config.json.tmp-4321-1.
  static std::atomic<unsigned> counter{0};
  const std::string text = serialize_config(cfg);
  const std::string tmp =
      path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw ConfigError(path_ + ": cannot write: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried; short writes loop until every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw ConfigError(path_ + ": cannot write: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before rename so the new content is on disk before it replaces the old file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw ConfigError(path_ + ": cannot write: " + why);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw ConfigError(path_ + ": cannot replace: " + why);
  }
}

void validate_config_for_startup(const Json& cfg, const std::string& path) {
  if (!cfg.is_object()) throw ConfigError(path + ": the top level must be a JSON object");
  const auto devices = cfg.find("devices");
  if (devices == cfg.end()) return;
  if (!devices->is_array()) throw ConfigError(path + ": \"devices\" must be an array");
  // i + 1 gives 1-based entry numbers in the error message.
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const Json& e = (*devices)[i];
    const bool ok = e.is_object() && e.contains("ip") && e["ip"].is_string() &&
                    e.contains("label") && e["label"].is_string();
    if (!ok) {
      throw ConfigError(path + ": device entry " + std::to_string(i + 1) + " (" + e.dump() +
                        ") needs text \"ip\" and \"label\"");
    }
  }
}

}  // namespace tallyrig
