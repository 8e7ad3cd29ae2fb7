// The two pages and the three read endpoints.
// Thread-safe: each handler takes the lock it needs (state_lock or config_lock, never both) for
// the duration of its reads; rendering and serialising happen after the lock is released.
#pragma once

#include <string>

#include "web/reply.h"
#include "web/web_context.h"

namespace tallyrig {

// GET / : the dashboard page.
Reply index(WebContext& ctx);
// GET /device/<ip> : the device page, or 404 with an HTML text for an address without a state.
Reply device_detail(WebContext& ctx, const std::string& ip);
// GET /api/devices : every device's summary, in the table's order.
Reply api_devices(WebContext& ctx);
// GET /api/device/<ip> : one device's summary, or 404 {"error": "device not found"}.
Reply api_device_one(WebContext& ctx, const std::string& ip);
// GET /api/config : the configuration document (the default one is written when missing).
Reply api_config_get(WebContext& ctx);

// The page parameters: PRESETS as {key: {"frequency", "coreVoltage", "label"}} and BOUNDS as
// {name: [low, high]}.
Json presets_json();
Json bounds_json();

// Renders templates/<name> with {{ip}} (HTML-escaped) and the script-safe JSON texts
// {{{presets_json}}}, {{{bounds_json}}} and {{{ip_json}}}. Throws std::runtime_error when the
// template cannot be read or parsed.
std::string render_page(const std::string& templates_dir, const std::string& name,
                        const std::string& ip);

}  // namespace tallyrig
