#include "lan/lan_routes.h"

#include <set>

#include "common/mutex.h"
#include "lan/scan.h"

namespace tallyrig {
namespace {

void send(httplib::Response& res, const LanAnswer& answer) {
  res.status = answer.status;
  res.set_content(answer.body.dump(), "application/json");
}

}  // namespace

LanAnswer api_lan_info(const LanIpLookup& detect_lan_ip) {
  return {200, lan_info(detect_lan_ip())};
}

LanAnswer api_scan(const LanIpLookup& detect_lan_ip, ConfigStore& config, HttpEngine& engine) {
  const std::optional<std::string> host = detect_lan_ip();
  if (!_is_private_v4(host)) return {400, Json{{"error", kNoPrivateLanError}}};

  std::set<std::string> configured;
  {
    MutexLock lock(config.config_lock());
    configured = configured_addresses(config.load_config());
  }
  return {200, run_scan(*host, configured, engine)};
}

void register_lan_routes(httplib::Server& server, LanRoutesContext context) {
  server.Get("/api/lan-info", [context](const httplib::Request&, httplib::Response& res) {
    send(res, api_lan_info(context.detect_lan_ip));
  });
  // A POST that takes no body: whatever was sent is not read.
  server.Post("/api/scan", [context](const httplib::Request&, httplib::Response& res) {
    send(res, api_scan(context.detect_lan_ip, context.config, context.engine));
  });
}

}  // namespace tallyrig
