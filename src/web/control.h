// The tuning and control endpoints: tune, preset, restart and session reset. They act on any
// address the request names (configured or not, used exactly as given); the event and the
// baseline change take effect only for an address in the device table.
// Thread-safe: no lock is held while a miner is contacted; the table's operations take
// state_lock themselves and are called one after the other.
#pragma once

#include "common/json.h"
#include "web/reply.h"
#include "web/web_context.h"

namespace tallyrig {

// POST /api/devices/tune {"ip"; any of "frequency", "coreVoltage", "fanspeed", "autofanspeed"}.
Reply api_device_tune(WebContext& ctx, const Json& body);
// POST /api/devices/preset {"ip", "preset"}.
Reply api_device_preset(WebContext& ctx, const Json& body);
// POST /api/devices/restart {"ip"}.
Reply api_device_restart(WebContext& ctx, const Json& body);
// POST /api/devices/reset_session {"ip"}.
Reply api_reset_session(WebContext& ctx, const Json& body);

}  // namespace tallyrig
