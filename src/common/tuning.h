// The safe operating ranges and the named operating points of the miners: the limits against which
// tuning values are checked and to which recommended values are clamped, and the five presets.
// Thread-safe: constants only.
#pragma once

#include <array>
#include <string_view>

namespace tallyrig {

// One safe range, inclusive at both ends.
struct Bound {
  std::string_view key;
  long long low;
  long long high;
};

// BOUNDS: frequency in MHz, core voltage in mV, fan speed in percent.
inline constexpr std::array<Bound, 3> BOUNDS{{
    {"frequency", 400, 700},
    {"coreVoltage", 1000, 1300},
    {"fanspeed", 0, 100},
}};

// The range of `key`, or nullptr for a key without one.
constexpr const Bound* find_bound(std::string_view key) {
  for (const Bound& b : BOUNDS) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

// One named operating point.
struct Preset {
  std::string_view key;
  std::string_view label;
  long long frequency;    // MHz
  long long coreVoltage;  // mV
};

// PRESETS, in their display order.
inline constexpr std::array<Preset, 5> PRESETS{{
    {"stock", "Stock", 525, 1150},
    {"mild", "Mild OC", 550, 1170},
    {"balanced", "Balanced", 575, 1185},
    {"aggressive", "Aggressive", 600, 1200},
    {"max", "Max (risky)", 625, 1225},
}};

// The preset named `key` (case-sensitive), or nullptr.
constexpr const Preset* find_preset(std::string_view key) {
  for (const Preset& p : PRESETS) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

}  // namespace tallyrig
