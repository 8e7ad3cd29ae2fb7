// The per-device summary served by the JSON API: identity, online state, latest readings,
// rolling averages, efficiency, share and error figures, pool settings, recommendations, a short
// chart history and the newest events.
// Thread-safe as a pure function; the caller holds the table's lock while it reads the state.
#pragma once

#include "common/clock.h"
#include "common/json.h"
#include "fleet/device_state.h"

namespace tallyrig {

// The full summary of a device that has a latest record, else the reduced form. Shares nothing
// with `s`. REQUIRES: the table's lock held by the caller.
Json device_summary(const DeviceState& s, const Clock& clock);

}  // namespace tallyrig
