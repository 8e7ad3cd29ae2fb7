/*
 * Validates a tune, preset, restart or session-reset request, contacts the miner at the given
 * address where the action needs it, and only after the miner accepts records an event and, for
 * tune and preset, restarts the session baseline. A refused address or setting answers 400 before
 * anything is contacted. A DeviceError from the miner answers 500 with cut_error's shortened text
 * and leaves the table untouched. Tune settings are read in the fixed kTuneKeys order, and that
 * order decides which refusal is reported and the key order of the PATCH body, the answer and the
 * event.
 */
#include "web/control.h"

#include <array>
#include <string_view>

#include "common/tuning.h"
#include "web/request_values.h"

namespace tallyrig {

namespace {

// The tune settings, in the fixed order of the PATCH body, the answer and the event.
constexpr std::array<std::string_view, 4> kTuneKeys{"frequency", "coreVoltage", "fanspeed",
                                                    "autofanspeed"};

// Firmware from v2.11 takes the manual fan speed under this key and ignores "fanspeed".
constexpr const char* kManualFanKey = "manualFanSpeed";

}  // namespace

// Each present, non-null tune key is turned into an integer and bounds-checked. The first refusal
// in kTuneKeys order ends the call before the miner is contacted. An ip that request_address
// rejects (missing, empty or not text) is refused first.
Reply api_device_tune(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  if (!ip) return error_reply(400, "IP required");

  Json settings = Json::object();
  for (const std::string_view key : kTuneKeys) {
    const auto it = body.find(key);
    // A null value counts as absent, so {"frequency": null} alone leaves settings empty and is
    // refused below.
    if (it == body.end() || it->is_null()) continue;
    const std::string name(key);
    // read_integer decides what counts as a number. Per the tests, 700.9 gives 700, " 575 " gives
    // 575 and true gives 1, while "575.0", arrays and 1e300 are refused.
    const std::optional<std::int64_t> value = read_integer(*it);
    if (!value) return error_reply(400, name + " must be a number");
    // The range test runs on the converted value, so 399.9 becomes 399 and is reported as
    // "frequency=399 outside safe range 400-700". A key without a bound, such as autofanspeed,
    // takes any integer.
    if (const Bound* b = find_bound(key); b != nullptr && (*value < b->low || *value > b->high)) {
      return error_reply(400, name + "=" + std::to_string(*value) + " outside safe range " +
                                  std::to_string(b->low) + "-" + std::to_string(b->high));
    }
    settings[name] = *value;
  }
  if (settings.empty()) return error_reply(400, "No settings to apply");

  // The PATCH body copies settings in order and adds manualFanSpeed right after fanspeed with the
  // same value, so {"fanspeed":50} goes out as {"fanspeed":50,"manualFanSpeed":50}. The answer and
  // the event use settings, without that key.
  Json patch = Json::object();
  for (const auto& [key, value] : settings.items()) {
    patch[key] = value;
    if (key == "fanspeed") patch[kManualFanKey] = value;
  }
  try {
    // No lock is held while the miner is contacted. On failure, no event is logged and no baseline
    // is touched.
    ctx.client.patch_device(*ip, patch);
  } catch (const DeviceError& e) {
    return error_reply(500, "Failed to apply: " + cut_error(e.what()));
  }

  // The settings are joined as key=value pairs separated by ", ", for example "Tuning applied:
  // frequency=575, coreVoltage=1137".
  std::string event = "Tuning applied: ";
  bool first = true;
  for (const auto& [key, value] : settings.items()) {
    if (!first) event += ", ";
    first = false;
    event += key + "=" + std::to_string(value.get<std::int64_t>());
  }
  ctx.table.log_event(*ip, event);
  // This is reached only after the miner took the settings, so a failed PATCH leaves session_start
  // where it was.
  ctx.table.restart_session_baseline(*ip);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["applied"] = std::move(settings);
  return json_reply(answer);
}

// The preset name must be a string matching a preset exactly, and case matters: "Balanced" is
// refused. A missing ip and an unknown preset both get the same "Bad preset" answer.
Reply api_device_preset(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  const auto name = body.find("preset");
  const Preset* preset = name != body.end() && name->is_string()
                             ? find_preset(name->get_ref<const std::string&>())
                             : nullptr;
  if (!ip || preset == nullptr) return error_reply(400, "Bad preset");

  // Only frequency and coreVoltage are sent; fan settings are not part of a preset.
  Json settings = Json::object();
  settings["frequency"] = preset->frequency;
  settings["coreVoltage"] = preset->coreVoltage;
  try {
    ctx.client.patch_device(*ip, settings);
  } catch (const DeviceError& e) {
    return error_reply(500, "Failed: " + cut_error(e.what()));
  }

  const std::string label(preset->label);
  ctx.table.log_event(*ip, "Preset applied: " + label + " (" + std::to_string(preset->frequency) +
                               " MHz / " + std::to_string(preset->coreVoltage) + " mV)");
  ctx.table.restart_session_baseline(*ip);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["applied"] = std::move(settings);
  answer["preset"] = label;
  return json_reply(answer);
}

// Unlike tune and preset, a restart logs its event but leaves the session baseline alone. Its 500
// answer carries the shortened text with no prefix.
Reply api_device_restart(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  if (!ip) return error_reply(400, "IP required");
  try {
    ctx.client.restart_device(*ip);
  } catch (const DeviceError& e) {
    return error_reply(500, cut_error(e.what()));
  }
  ctx.table.log_event(*ip, "Restart command sent");
  return json_reply(Json{{"ok", true}});
}

// The miner is never contacted, and an address outside the table still answers {"ok":true}.
Reply api_reset_session(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  if (!ip) return error_reply(400, "IP required");
  ctx.table.reset_benchmark_session(*ip);
  ctx.table.log_event(*ip, "Benchmark session reset");
  return json_reply(Json{{"ok", true}});
}

}  // namespace tallyrig
