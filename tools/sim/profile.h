// Simulated miner profiles and firmware generations: the names the command line takes and the
// traits that shape each simulated miner. Immutable tables; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tallyrig::sim {

// Firmware generations whose HTTP API the simulator reproduces.
enum class Firmware { kV2_10, kV2_14, kV2_15 };

std::optional<Firmware> parse_firmware(std::string_view name);  // "v2.10", "v2.14", "v2.15"
std::string_view firmware_name(Firmware fw);                      // "v2.10", ...
std::string_view firmware_version(Firmware fw);                   // "v2.10.0", ...

// How a miner fails at the transport or HTTP level, whatever its telemetry.
enum class Fault {
  kNone,
  kFlaky,    // every third info poll: the connection is dropped without an answer
  kSilent,   // accepts connections and never answers under /api
  kHttp500,  // 500 to everything under /api
  kNotJson,  // 200 with an HTML page to everything under /api
};

struct Profile {
  std::string_view name;
  double hash_factor;     // share of the expected hashrate the chip delivers
  double reject_rate;     // fraction of shares the pool rejects
  double error_pct;       // centre of errorPercentage (hashrate lost to ASIC errors), %
  double vr_heat;         // multiplier on the voltage regulator's temperature rise
  double ambient;         // °C around the board
  int manual_fan;         // -1: automatic fan control; else the manual fan duty in %
  Fault fault;
};

std::span<const Profile> all_profiles();
const Profile* find_profile(std::string_view name);

}  // namespace tallyrig::sim
