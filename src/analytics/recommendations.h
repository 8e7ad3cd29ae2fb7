// Tuning advice for one device: rules over its latest telemetry and its figures since the session
// baseline yield up to three recommendations, most severe first, some with a one-click action
// that the pages carry out through the tuning endpoints. `_max_severity` folds the list into the
// one severity that colours the device's card.
// Thread-safe: pure computations apart from one reading of the clock; they run inside the summary,
// under the table's lock.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/json_number.h"
#include "common/clock.h"
#include "common/json.h"
#include "fleet/device_state.h"

namespace tallyrig {

// Rank of each severity for choosing the highest; any other text ranks 0.
inline constexpr std::array<std::pair<std::string_view, int>, 4> _SEVERITY_RANK = {{
    {"crit", 4},
    {"warn", 3},
    {"good", 2},
    {"info", 1},
}};
int severity_rank(std::string_view severity);

struct RecommendationAction {
  std::string type;                                      // "tune" or "reset_session"
  std::optional<std::pair<std::string, Number>> params;  // one setting, only for "tune"
  std::string label;                                     // the button's caption
};

struct Recommendation {
  std::string id;
  std::string severity;
  std::string title;
  std::string body;
  std::optional<RecommendationAction> action;

  // {"id", "severity", "title", "body"[, "action": {"type"[, "params": {key: n}], "label"}]}
  Json to_json() const;
};

// A rolling hashrate average by window name ("1m", "5m", ...).
struct WindowAverage {
  std::string_view name;
  double value = 0;
};

// `val` held to the safe range of `key` ("frequency", "coreVoltage" or "fanspeed"): itself when
// strictly inside, else the bound it reached, as an integer. Throws std::out_of_range for another
// key.
Number _clamp(Number val, std::string_view key);

// The recommendations for `s` (none without a latest record). `hist` is only counted; `avgs` are
// read for "5m" and "15m" (0 when missing); the other figures come from the summary. The session's
// age is measured on `clock`.
std::vector<Recommendation> compute_recommendations(const DeviceState& s,
                                                    const Ring<HistoryPoint>& hist,
                                                    std::span<const WindowAverage> avgs,
                                                    double hw_rate_pct, double shares_delta,
                                                    double j_per_th, double ghs,
                                                    double expected_ghs, const Clock& clock);

// The severity of the first record with the highest rank, leaving out "warming_up"; none when
// nothing else is listed.
std::optional<std::string> _max_severity(const std::vector<Recommendation>& recs);

}  // namespace tallyrig
