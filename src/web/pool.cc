/*
 * Handles a request to change a miner's pool settings. read_pool_settings takes the twelve stratum
 * keys from the body in a fixed order, turns port, TLS and difficulty values into integers and
 * other values into trimmed text, and stops at the first bad value. api_device_pool then builds a
 * `pools` array with pools_for from the device's latest record while holding the table lock, and
 * sends the flat keys plus that array in one patch after the lock is released. It logs the key
 * names returned by safe_keys and restarts the miner unless is_missing reports "restart" as
 * missing.
 */
#include "web/pool.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"
#include "web/request_values.h"

namespace tallyrig {

namespace {

// POOL_FIELDS, in the order in which they are examined and sent.
constexpr std::array<std::string_view, 12> POOL_FIELDS{
    "stratumURL",          "stratumPort",
    "stratumUser",         "stratumPassword",
    "stratumTLS",          "stratumSuggestedDifficulty",
    "fallbackStratumURL",  "fallbackStratumPort",
    "fallbackStratumUser", "fallbackStratumPassword",
    "fallbackStratumTLS",  "fallbackStratumSuggestedDifficulty",
};

// Marks the six secondary-pool keys. Its length is what entry_name strips.
constexpr std::string_view kFallbackPrefix = "fallback";
// The password a pool entry carries to keep the password the miner has stored.
constexpr const char* kKeepPassword = "*****";

// The size check comes first, so substr is never asked to start before the beginning of `s`.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every POOL_FIELDS key without this prefix counts as a primary key in pools_for.
bool is_fallback_key(std::string_view key) { return key.starts_with(kFallbackPrefix); }

// The name of a setting inside a pool entry: "fallbackStratumPort" -> "stratumPort".
std::string entry_name(std::string_view key) {
  if (!is_fallback_key(key)) return std::string(key);
  // Stripping "fallback" leaves a name that begins with an upper-case 'S'. The next line
  // lowercases it to match the reported entry's key names. Every fallback key in POOL_FIELDS is
  // longer than the prefix, so name[0] exists.
  std::string name(key.substr(kFallbackPrefix.size()));
  name[0] = 's';
  return name;
}

// The entry of `pools` for slot `index`: the entry whose "id" is the index, else the entry at
// that position.
const Json* pool_entry(const Json& pools, const Json& index) {
  // An unreadable or negative index gives no entry, so that side of the patch is skipped.
  const std::optional<std::int64_t> slot = read_integer(index);
  if (!slot || *slot < 0) return nullptr;
  // A match on "id" wins over position, so an array ordered differently from its ids still finds
  // the right entry.
  for (const Json& e : pools) {
    if (e.is_object() && e.contains("id") && read_integer(e["id"]) == slot) return &e;
  }
  // The cast is only reached after the negative check above.
  if (static_cast<std::uint64_t>(*slot) < pools.size() && pools[*slot].is_object()) {
    return &pools[*slot];
  }
  return nullptr;
}

}  // namespace

// A missing key, a null or an empty string is skipped, so it is not sent. "   " is still taken and
// becomes "" after trimming. On a bad value the function returns at once with the settings filled
// so far, so callers must check `error` first.
PoolSettings read_pool_settings(const Json& body) {
  PoolSettings out;
  for (const std::string_view key : POOL_FIELDS) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null() ||
        (it->is_string() && it->get_ref<const std::string&>().empty())) {
      continue;
    }
    const std::string name(key);
    // Difficulty uses the plain read, so 1e20 fails as "must be an integer", while the same value
    // as a port fails as "out of range".
    if (ends_with(key, "Port") || ends_with(key, "TLS") || ends_with(key, "SuggestedDifficulty")) {
      // A port has a range to meet, so any wider whole number is simply out of it.
      const std::optional<std::int64_t> value =
          ends_with(key, "Port") ? read_integer_saturating(*it) : read_integer(*it);
      if (!value) {
        out.error = name + " must be an integer";
        return out;
      }
      // Accepts ports from 1 to 65535 only. For example, 0 and 65536 are both refused.
      if (ends_with(key, "Port") && (*value <= 0 || *value > 65535)) {
        out.error = name + " out of range";
        return out;
      }
      out.settings[name] = *value;
    } else {
      // text_form turns a non-string into text before trimming, e.g. 42 becomes "42".
      out.settings[name] = std::string(trim(text_form(*it)));
    }
  }
  return out;
}

// Keys containing "Password" are dropped. The byte-wise sort puts the "fallback…" keys ahead of
// the "stratum…" keys.
std::vector<std::string> safe_keys(const Json& settings) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) {
    if (key.find("Password") == std::string::npos) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<Json> pools_for(const Json& latest, const Json& settings) {
  const auto pools = latest.find("pools");
  if (pools == latest.end() || !pools->is_array()) return std::nullopt;

  Json out = Json::array();
  // The primary side is handled before the fallback side, so the primary entry comes first in the
  // output.
  for (const bool fallback : {false, true}) {
    // An entry is built only for a side that has at least one key in `settings`.
    const bool changed =
        std::any_of(settings.items().begin(), settings.items().end(),
                    [&](const auto& kv) { return is_fallback_key(kv.key()) == fallback; });
    if (!changed) continue;
    const auto index = latest.find(fallback ? "secondaryPoolIndex" : "primaryPoolIndex");
    if (index == latest.end()) continue;
    const Json* reported = pool_entry(*pools, *index);
    if (reported == nullptr) continue;

    // Works on a copy, so fields absent from `settings` (e.g. stratumDecodeCoinbase) pass through
    // as reported.
    Json entry = *reported;
    // This is set before the merge below, so a new password in `settings` replaces the
    // placeholder.
    entry["stratumPassword"] = kKeepPassword;
    for (const auto& [key, value] : settings.items()) {
      if (is_fallback_key(key) == fallback) entry[entry_name(key)] = value;
    }
    // Primary and fallback in one slot: one entry carries both changes.
    const auto same = std::find_if(out.begin(), out.end(), [&](const Json& e) {
      // Entries are merged only when both carry an "id". Without ids, both entries are appended.
      return e.contains("id") && entry.contains("id") && e["id"] == entry["id"];
    });
    // The fallback values are written into the earlier primary entry. Where the entry names are
    // the same, the fallback value replaces the primary one.
    if (same != out.end()) {
      for (const auto& [key, value] : settings.items()) {
        if (is_fallback_key(key) == fallback) (*same)[entry_name(key)] = value;
      }
    } else {
      out.push_back(std::move(entry));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Reply api_device_pool(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  // An address is required before any setting is read, and an empty "ip" is refused here too.
  if (!ip) return error_reply(400, "IP required");

  PoolSettings pool = read_pool_settings(body);
  if (!pool.error.empty()) return error_reply(400, pool.error);
  if (pool.settings.empty()) return error_reply(400, "No pool settings to apply");

  // The lock covers only the lookup and pools_for. The patch is sent after the lock is released.
  const std::optional<Json> pools =
      ctx.table.with_lock([&](StateMap& state) -> std::optional<Json> {
        const DeviceState* s = state.find(*ip);
        // A device with no state or no latest object record gets only the flat keys.
        if (s == nullptr || !s->has_latest() || !s->latest->is_object()) return std::nullopt;
        return pools_for(*s->latest, pool.settings);
      });
  // The flat keys come first, followed by "pools" when there is one.
  Json patch = pool.settings;
  if (pools) patch["pools"] = *pools;

  // If the patch fails, the function returns 500 before any event is logged or a restart is sent.
  try {
    ctx.client.patch_device(*ip, patch);
  } catch (const DeviceError& e) {
    return error_reply(500, "Failed to apply: " + cut_error(e.what()));
  }

  // If only password keys were sent, `applied` is empty and the event reads "Pool config updated:
  // ".
  const std::vector<std::string> applied = safe_keys(pool.settings);
  std::string event = "Pool config updated: ";
  for (std::size_t i = 0; i < applied.size(); ++i) {
    if (i > 0) event += ", ";
    event += applied[i];
  }
  ctx.table.log_event(*ip, event);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["applied"] = applied;
  if (!is_missing(body, "restart")) {
    try {
      ctx.client.restart_device(*ip);
    } catch (const DeviceError& e) {
      answer["restartError"] = cut_error(e.what());
      return json_reply(answer);
    }
    ctx.table.log_event(*ip, "Restart sent (pool config change)");
    answer["restarted"] = true;
  } else {
    answer["restarted"] = false;
  }
  return json_reply(answer);
}

}  // namespace tallyrig
