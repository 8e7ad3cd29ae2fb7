/*
 * Adds, removes and renames miners by rewriting the configuration's "devices" list and then
 * updating the device table. Each handler checks the request, then loads, edits and saves the
 * whole configuration while holding config_lock. It touches the table only after that lock is
 * released, through with_lock. Adding first fetches the miner's information with no lock held, so
 * an unreachable address is refused before the file is read. Entries are matched by exact string
 * equality of their "ip", and all other keys of the file and of each entry are kept.
 */
#include "web/membership.h"

#include <algorithm>
#include <stdexcept>

#include "common/text.h"
#include "web/request_values.h"

namespace tallyrig {

namespace {

// The configuration's "devices" list; a document without one cannot be changed.
Json& devices_of(Json& cfg) {
  // A configuration without a devices list throws instead of answering 400. The caller's MutexLock
  // is released as the exception unwinds.
  if (!cfg.is_object()) throw std::runtime_error("configuration is not a JSON object");
  const auto it = cfg.find("devices");
  if (it == cfg.end() || !it->is_array()) {
    throw std::runtime_error("configuration has no \"devices\" list");
  }
  return *it;
}

// An entry that is not an object, or whose ip is not a string, never matches, so remove keeps it
// and rename skips it.
bool has_ip(const Json& entry, const std::string& ip) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("ip");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == ip;
}

// A telemetry field as the "Device added" event shows it: "?" when absent or null.
std::string event_field(const Json& info, const char* key) {
  // Any present non-null value is shown through text_form, for example {"version":"v2.15.0"} gives
  // "fw: v2.15.0".
  const auto it = info.find(key);
  if (it == info.end() || it->is_null()) return "?";
  return text_form(*it);
}

}  // namespace

std::string default_label(const std::string& ip) {
  std::string label = ip;
  std::replace(label.begin(), label.end(), '.', '-');
  return label;
}

Reply api_device_add(WebContext& ctx, const Json& body) {
  const std::optional<std::string> raw_ip = optional_text(body, "ip");
  if (!raw_ip) return error_reply(400, "IP required");
  // The trimmed address is what gets fetched, stored and compared. Per the tests, trim also
  // removes Unicode spaces such as a no-break space. A non-text ip is refused above.
  const std::string ip(trim(*raw_ip));
  if (ip.empty()) return error_reply(400, "IP required");
  const std::optional<std::string> raw_label = optional_text(body, "label");
  // A label that is present but not text throws instead of answering 400. An absent label
  // continues and is defaulted below, as the tests add without one.
  if (!raw_label) throw std::runtime_error("\"label\" is not text");
  std::string label(trim(*raw_label));
  if (label.empty()) label = default_label(ip);

  Json info;
  // The miner is contacted with kAddTestTimeout before any lock is taken. Any DeviceError answers
  // 400 with the file untouched. Because the fetch comes first, an address that is already added
  // is still contacted.
  try {
    info = ctx.client.fetch_device(ip, kAddTestTimeout);
  } catch (const DeviceError& e) {
    return error_reply(400, "Could not reach " + ip + ": " + cut_error(e.what()));
  }

  {
    MutexLock lock(ctx.config.config_lock());
    Json cfg = ctx.config.load_config();
    Json& devices = devices_of(cfg);
    if (std::any_of(devices.begin(), devices.end(), [&](const Json& e) { return has_ip(e, ip); })) {
      return error_reply(400, ip + " is already added");
    }
    Json entry = Json::object();
    entry["ip"] = ip;
    entry["label"] = label;
    devices.push_back(std::move(entry));
    // On a duplicate, the return above leaves without saving, so the file keeps its exact text.
    ctx.config.save_config(cfg);
  }

  ctx.table.with_lock([&](StateMap& state) {
    // Per the tests, a stale table entry for this address is replaced together with its label and
    // old events, and a new address goes after the existing ones.
    state.store(ip, init_device_state(ip, label, ctx.table.clock()));
    return 0;
  });
  // The event is logged after the store, so it belongs to the fresh state.
  ctx.table.log_event(ip, "Device added (model: " + event_field(info, "ASICModel") +
                              ", fw: " + event_field(info, "version") + ")");

  Json answer = Json::object();
  answer["ok"] = true;
  answer["ip"] = ip;
  answer["label"] = label;
  const auto model = info.find("ASICModel");
  // The model is the fetched ASICModel value as it came, or null when the miner sent none.
  answer["model"] = model != info.end() ? *model : Json(nullptr);
  return json_reply(answer);
}

Reply api_device_remove(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  if (!ip) return error_reply(400, "IP required");

  {
    MutexLock lock(ctx.config.config_lock());
    Json cfg = ctx.config.load_config();
    Json& devices = devices_of(cfg);
    // The rebuilt list drops every entry with this exact ip, duplicates included, and keeps all
    // others in their order.
    Json kept = Json::array();
    for (Json& e : devices) {
      if (!has_ip(e, *ip)) kept.push_back(std::move(e));
    }
    devices = std::move(kept);
    // The file is saved even when nothing was removed.
    ctx.config.save_config(cfg);
  }

  // The table entry is erased whether or not the file listed the address.
  ctx.table.with_lock([&](StateMap& state) { return state.erase(*ip); });
  return json_reply(Json{{"ok", true}});
}

Reply api_device_rename(WebContext& ctx, const Json& body) {
  const std::optional<std::string> ip = request_address(body);
  const std::optional<std::string> raw_label = optional_text(body, "label");
  // A missing, non-text or blank label becomes empty and is refused the same way as a bad ip.
  const std::string label = raw_label ? std::string(trim(*raw_label)) : std::string();
  if (!ip || label.empty()) return error_reply(400, "ip and label required");

  {
    MutexLock lock(ctx.config.config_lock());
    Json cfg = ctx.config.load_config();
    // Every entry with this ip is relabelled. An address with no entry still saves the file and
    // answers ok.
    for (Json& e : devices_of(cfg)) {
      if (has_ip(e, *ip)) e["label"] = label;
    }
    ctx.config.save_config(cfg);
  }

  ctx.table.with_lock([&](StateMap& state) {
    // Only a device already in the table is relabelled; no entry is created.
    if (DeviceState* s = state.find(*ip)) s->label = label;
    return 0;
  });
  return json_reply(Json{{"ok", true}});
}

}  // namespace tallyrig
