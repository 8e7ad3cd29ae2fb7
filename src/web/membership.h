// The fleet membership endpoints: add, remove and rename a miner. Each changes the configuration
// file under config_lock first, then, after releasing it, the device table under state_lock.
// Thread-safe: handlers may run concurrently; the duplicate test of add is made under
// config_lock, so of two concurrent adds of one address at most one succeeds.
#pragma once

#include "common/json.h"
#include "web/reply.h"
#include "web/web_context.h"

namespace tallyrig {

// POST /api/devices/add {"ip", optional "label"}.
Reply api_device_add(WebContext& ctx, const Json& body);
// POST /api/devices/remove {"ip"}.
Reply api_device_remove(WebContext& ctx, const Json& body);
// POST /api/devices/rename {"ip", "label"}.
Reply api_device_rename(WebContext& ctx, const Json& body);

// The label given to a miner added without one: the address with every "." turned into "-".
std::string default_label(const std::string& ip);

}  // namespace tallyrig
