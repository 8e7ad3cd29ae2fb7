// The web service's two LAN discovery endpoints: GET /api/lan-info and POST /api/scan.
//
// The handlers are plain functions returning a Reply, so they are tested without sockets;
// register_lan_routes puts them on the HTTP server under the route table's paths. A failure the
// handlers do not expect (configuration unreadable, collection limit passed) is thrown, reported
// on standard error with its reason, and ends the request with the server's generic error.
// Thread-safe: the handlers run on the server's request threads at the same time as each other,
// as the poller and as other scans.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>

#include "app/config_store.h"
#include "device/http_engine.h"
#include "web/reply.h"

namespace tallyrig {

// The host's LAN address, looked up afresh at every call (detect_lan_ip in production).
using LanIpLookup = std::function<std::optional<std::string>()>;

inline constexpr const char* kNoPrivateLanError = "couldn't detect a private LAN IP to scan";

// 200 with LanInfo.
Reply api_lan_info(const LanIpLookup& detect_lan_ip);

// 200 with ScanReport, or 400 with {"error": kNoPrivateLanError} before anything is probed.
// Reads the configured addresses under config_lock, releasing it before the first probe.
// Throws ConfigError / std::runtime_error for an unusable configuration, ScanTimeout when the
// probes did not all end within the collection limit.
Reply api_scan(const LanIpLookup& detect_lan_ip, ConfigStore& config, HttpEngine& engine);

// What the two routes use. Every referenced object must outlive the server.
struct LanRoutesContext {
  LanIpLookup detect_lan_ip;
  ConfigStore& config;
  HttpEngine& engine;
  // Where a failing request's reason is reported (one line each).
  std::function<void(const std::string&)> report_failure;
};

void register_lan_routes(httplib::Server& server, LanRoutesContext context);

}  // namespace tallyrig
