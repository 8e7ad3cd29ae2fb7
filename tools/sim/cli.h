// The simulator's command line. Pure parsing; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/profile.h"

namespace tallyrig::sim {

struct MinerSpec {
  const Profile* profile;
  Firmware firmware;
};

struct Options {
  std::vector<MinerSpec> miners;
  std::string host = "127.0.0.1";
  int base_port = 0;  // 0: a free port chosen by the kernel for every miner
  int threads = 0;    // 0: min(4, hardware threads)
  std::optional<std::uint64_t> seed;
  double speed = 1.0;  // simulated seconds per real second
  bool help = false;
};

// Parses the arguments after the program name. Throws std::invalid_argument with a message for
// the user when they are unusable.
Options parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace tallyrig::sim
