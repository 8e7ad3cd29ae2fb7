/*
 * Serves the dashboard and device pages and the read endpoints for device summaries and the
 * configuration. Each page is a mustache template read from disk on every request and filled with
 * the address plus script-safe JSON of PRESETS and BOUNDS. The device page first checks under the
 * table lock that the address has a state. Summaries are collected under the table lock and turned
 * into text only after the lock is released.
 */
#include "web/read_handlers.h"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json_writer.h"
#include "common/tuning.h"

namespace tallyrig {

namespace {

// About the JSON text of one device's summary with a full chart history (it is near 14 kB).
constexpr std::size_t kFullSummaryBytes = 16 * 1024;

// Sent as the 404 body for an address that has no state.
constexpr const char* kDeviceNotFoundPage = "Device not found. <a href='/'>Back to overview</a>";

// Reading in binary mode keeps the template's bytes as stored. A file that cannot be opened
// throws.
std::string read_template(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read template " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Each preset is keyed by its `key` and holds frequency, coreVoltage and label.
Json presets_json() {
  Json out = Json::object();
  for (const Preset& p : PRESETS) {
    Json entry = Json::object();
    entry["frequency"] = p.frequency;
    entry["coreVoltage"] = p.coreVoltage;
    entry["label"] = std::string(p.label);
    out[std::string(p.key)] = std::move(entry);
  }
  return out;
}

Json bounds_json() {
  Json out = Json::object();
  for (const Bound& b : BOUNDS) out[std::string(b.key)] = Json::array({b.low, b.high});
  return out;
}

std::string render_page(const std::string& templates_dir, const std::string& name,
                        const std::string& ip) {
  const std::string path = templates_dir + "/" + name;
  kainjow::mustache::mustache tmpl(read_template(path));
  // Checked both after parsing and after rendering, so either kind of template error throws with
  // the path in its message, e.g. an unclosed section.
  if (!tmpl.is_valid()) {
    throw std::runtime_error("template " + path + ": " + tmpl.error_message());
  }
  kainjow::mustache::data data;
  // {{ip}} is HTML-escaped by the engine. The JSON values go in through triple braces without
  // escaping, so they pass through script_safe_json first.
  data.set("ip", ip);
  data.set("presets_json", script_safe_json(presets_json()));
  data.set("bounds_json", script_safe_json(bounds_json()));
  data.set("ip_json", script_safe_json(Json(ip)));
  std::string page = tmpl.render(data);
  if (!tmpl.is_valid()) {
    throw std::runtime_error("template " + path + ": " + tmpl.error_message());
  }
  return page;
}

Reply index(WebContext& ctx) {
  return html_reply(render_page(ctx.templates_dir, "dashboard.html", ""));
}

Reply device_detail(WebContext& ctx, const std::string& ip) {
  // Only the address's presence is checked under the lock. The page is rendered after the lock is
  // released.
  const bool known = ctx.table.with_lock([&](StateMap& state) { return state.contains(ip); });
  if (!known) return html_reply(kDeviceNotFoundPage, 404);
  return html_reply(render_page(ctx.templates_dir, "device.html", ip));
}

Reply api_devices(WebContext& ctx) {
  const Clock& clock = ctx.table.clock();
  // Held for the whole call, so only one caller at a time builds the fleet body, and any other
  // caller waits here.
  MutexLock one_at_a_time(ctx.fleet_read_lock);
  const std::vector<SummaryParts> summaries = ctx.table.with_lock([&](StateMap& state) {
    std::vector<SummaryParts> list;
    list.reserve(state.size());
    for (const DeviceState& s : state) list.push_back(ctx.summarize_parts(s, clock));
    return list;
  });
  // The fleet's answer runs to megabytes: written in one pass, after the lock, into room for a
  // full history's summary per device.
  std::string body;
  // Reserving this much up front avoids growing the string over and over as the summaries are
  // appended.
  body.reserve(summaries.size() * kFullSummaryBytes);
  body += '[';
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) body += ',';
    append_summary(body, summaries[i]);
  }
  body += ']';
  return Reply{200, "application/json", std::move(body), {}};
}

Reply api_device_one(WebContext& ctx, const std::string& ip) {
  const Clock& clock = ctx.table.clock();
  std::optional<Json> summary = ctx.table.with_lock([&](StateMap& state) -> std::optional<Json> {
    const DeviceState* s = state.find(ip);
    // An unknown address yields nullopt, which becomes the 404 JSON error below.
    if (s == nullptr) return std::nullopt;
    return ctx.summarize(*s, clock);
  });
  if (!summary) return error_reply(404, "device not found");
  return json_reply(*summary);
}

Reply api_config_get(WebContext& ctx) {
  Json cfg;
  {
    // load_config runs under config_lock, and per the tests it writes the default file when none
    // exists.
    MutexLock lock(ctx.config.config_lock());
    cfg = ctx.config.load_config();
  }
  return json_reply(cfg);
}

}  // namespace tallyrig
