#include "sim/profile.h"

#include <array>

namespace tallyrig::sim {
namespace {

// Temperatures follow from the thermal model in sim_miner.cc: at the stock 525 MHz / 1150 mV a
// healthy board settles near 57 °C ASIC and 44 °C VR with the fan at its 25 % floor.
constexpr std::array kProfiles = {
    //       name              hash   reject  err%  vr    amb   fan  fault
    Profile{"healthy",         0.995, 0.0005, 0.35, 1.0,  25.0, -1, Fault::kNone},
    Profile{"hot-vr",          0.995, 0.0005, 0.45, 3.13, 25.0, -1, Fault::kNone},
    Profile{"hot-asic",        0.99,  0.0008, 0.50, 1.0,  28.0, 10, Fault::kNone},
    Profile{"unstable",        0.93,  0.075,  6.5,  1.0,  25.0, -1, Fault::kNone},
    Profile{"underperforming", 0.70,  0.0008, 0.60, 1.0,  25.0, -1, Fault::kNone},
    Profile{"flaky",           0.995, 0.0005, 0.35, 1.0,  25.0, -1, Fault::kFlaky},
    Profile{"silent",          0.995, 0.0005, 0.35, 1.0,  25.0, -1, Fault::kSilent},
    Profile{"http500",         0.995, 0.0005, 0.35, 1.0,  25.0, -1, Fault::kHttp500},
    Profile{"notjson",         0.995, 0.0005, 0.35, 1.0,  25.0, -1, Fault::kNotJson},
};

}  // namespace

std::optional<Firmware> parse_firmware(std::string_view name) {
  if (name == "v2.10") return Firmware::kV2_10;
  if (name == "v2.14") return Firmware::kV2_14;
  if (name == "v2.15") return Firmware::kV2_15;
  return std::nullopt;
}

std::string_view firmware_name(Firmware fw) {
  switch (fw) {
    case Firmware::kV2_10: return "v2.10";
    case Firmware::kV2_14: return "v2.14";
    case Firmware::kV2_15: return "v2.15";
  }
  return "";
}

std::string_view firmware_version(Firmware fw) {
  switch (fw) {
    case Firmware::kV2_10: return "v2.10.0";
    case Firmware::kV2_14: return "v2.14.0";
    case Firmware::kV2_15: return "v2.15.0";
  }
  return "";
}

std::span<const Profile> all_profiles() { return kProfiles; }

const Profile* find_profile(std::string_view name) {
  for (const Profile& p : kProfiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace tallyrig::sim
