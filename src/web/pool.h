// The pool configuration endpoint: checks and converts the stratum settings of a request, sends
// them to the miner in one PATCH, logs which settings changed (never a value, never a password
// name) and restarts the miner when asked.
// Thread-safe: reads the device's latest record under state_lock, releases it, and only then
// contacts the miner.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "web/reply.h"
#include "web/web_context.h"

namespace tallyrig {

// POST /api/devices/pool {"ip"; any of the twelve pool keys; optional "restart"}.
Reply api_device_pool(WebContext& ctx, const Json& body);

// Outcome of reading the pool keys of a request: the converted settings in the fixed key
// order, or the 400 message of the first bad value.
struct PoolSettings {
  Json settings = Json::object();
  std::string error;
};
PoolSettings read_pool_settings(const Json& body);

// The names of the taken keys without the password keys, sorted.
std::vector<std::string> safe_keys(const Json& settings);

// The `pools` array that firmware from v2.15 takes in place of the flat keys: the primary entry
// (at "primaryPoolIndex") when a primary key is set and the fallback entry (at
// "secondaryPoolIndex") when a fallback key is set, each as the miner reported it in `latest`,
// with the new values merged in under their entry names and "*****" as the password unless a
// new one is set. nullopt when `latest` holds no `pools` array or no entry applies.
std::optional<Json> pools_for(const Json& latest, const Json& settings);

}  // namespace tallyrig
