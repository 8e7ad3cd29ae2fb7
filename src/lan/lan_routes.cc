/*
 * Serves the two LAN discovery routes. api_lan_info turns the freshly looked-up address into
 * LanInfo JSON. api_scan refuses a missing or non-private address, copies the configured device
 * addresses out under the config lock, then runs the probe scan. register_lan_routes picks those
 * two ids from the route table and wraps each in a handler holding its own copy of the context.
 * The handler copies the Reply into the response, or reports a std::exception with the route name
 * and rethrows it.
 */
#include "lan/lan_routes.h"

#include <exception>
#include <iostream>
#include <set>

#include "common/mutex.h"
#include "lan/scan.h"
#include "web/route_table.h"

namespace tallyrig {

Reply api_lan_info(const LanIpLookup& detect_lan_ip) {
  return json_reply(lan_info(detect_lan_ip()));
}

Reply api_scan(const LanIpLookup& detect_lan_ip, ConfigStore& config, HttpEngine& engine) {
  const std::optional<std::string> host = detect_lan_ip();
  if (!_is_private_v4(host)) return error_reply(400, kNoPrivateLanError);

  std::set<std::string> configured;
  {
    // The lock lives only in this block, so it is released before run_scan sends any probe.
    MutexLock lock(config.config_lock());
    configured = configured_addresses(config.load_config());
  }
  return json_reply(run_scan(*host, configured, engine));
}

void register_lan_routes(httplib::Server& server, LanRoutesContext context) {
  // With no reporter supplied, failures are written to standard error, one line each.
  if (!context.report_failure) {
    context.report_failure = [](const std::string& line) { std::cerr << line << std::endl; };
  }
  for (const Route& r : route_table()) {
    if (r.id != RouteId::kApiLanInfo && r.id != RouteId::kApiScan) continue;
    const RouteId id = r.id;
    const std::string name = std::string(r.method) + " " + std::string(r.path);
    // The scan is a POST that takes no body: whatever was sent is not read.
    auto handler = [context, id, name](const httplib::Request&, httplib::Response& res) {
      Reply reply;
      try {
        reply = id == RouteId::kApiLanInfo
                    ? api_lan_info(context.detect_lan_ip)
                    : api_scan(context.detect_lan_ip, context.config, context.engine);
      } catch (const std::exception& e) {
        // The server's exception handler answers with the generic error.
        context.report_failure("[web] " + name + " failed: " + e.what());
        // Rethrowing after the report leaves the response untouched, so the server's exception
        // handling produces the reply.
        throw;
      }
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    };
    if (r.method == "GET") {
      server.Get(route_regex(r), handler);
    } else {
      server.Post(route_regex(r), handler);
    }
  }
}

}  // namespace tallyrig
