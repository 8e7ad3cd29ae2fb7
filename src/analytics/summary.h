// The per-device summary served by the JSON API: identity, online state, latest readings,
// rolling averages, efficiency, share and error figures, pool settings, recommendations, a short
// chart history and the newest events.
// Thread-safe as a pure function; the caller holds the table's lock while it reads the state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "fleet/device_state.h"
#include "fleet/history_point.h"
#include "fleet/ring.h"

namespace tallyrig {

// A rolling-average window: a count of the newest history samples, not a duration.
struct RollingWindow {
  std::string_view name;
  std::size_t size;
};
inline constexpr std::array<RollingWindow, 4> ROLLING_WINDOWS = {{
    {"1m", 12},
    {"5m", 60},
    {"15m", 180},
    {"1h", 720},
}};

// The mean of `key` over the newest `window_size` points (all of them when there are fewer), 0
// for an empty history. A value that is not a number counts as 0.
double rolling_avg(const Ring<HistoryPoint>& history, std::size_t window_size,
                   HistoryPoint::Field key = HistoryPoint::kHashRate);

// A device's summary in parts: the members that come before "history", the chart history's text,
// the newest events, and the members after them. The fleet list keeps its points out of
// JSON values (a fleet has tens of thousands of them): each point's text is written once, when
// a reading first finds the point, and kept with the device's state (DeviceState::digest).
struct SummaryParts {
  Json head = Json::object();
  // The points' JSON text, each point preceded by a comma; never changed once made. None for no
  // points.
  std::shared_ptr<const std::string> history_text;
  std::vector<DeviceEvent> events;  // "events": the newest ones, newest first
  Json tail = Json::object();       // the members after "events"
};

// The parts of device_summary(s, clock), sharing only the unchangeable history text with `s`;
// brings s.digest up to date. REQUIRES: the table's lock held by the caller.
SummaryParts device_summary_parts(const DeviceState& s, const Clock& clock);

// The full summary of a device that has a latest record, else the reduced form. Shares nothing
// with `s`. REQUIRES: the table's lock held by the caller.
Json device_summary(const DeviceState& s, const Clock& clock);

// Appends the compact JSON text of the summary made of `parts`: the same text as write_json of
// the joined object.
void append_summary(std::string& out, const SummaryParts& parts);

}  // namespace tallyrig
