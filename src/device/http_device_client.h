// DeviceClient over an HttpEngine: the miner's API spoken over HTTP/1.1 with kept-alive
// connections. No state of its own beyond the engine it borrows; every call is independent.
// Thread-safe: as thread-safe as the engine (CurlHttpEngine: fully).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/device_client.h"
#include "device/http_engine.h"

namespace tallyrig {

// Whether `ip` may stand in a URL's host part: not empty, and free of "/", "?", "#", "@", "\",
// white space and control characters (any Unicode space or control, and bytes that are not
// UTF-8). A port may follow after ":" ("127.0.0.1:18001").
bool is_valid_device_address(std::string_view ip);

// The text of the failure for an address that is_valid_device_address refuses.
std::string refused_address_text(std::string_view ip);

// What a reply to GET /api/system/info means: the telemetry record, or the failure's text.
FetchResult telemetry_from_reply(const std::string& ip, const HttpResponse& reply);

class HttpDeviceClient final : public DeviceClient {
 public:
  // `engine` must outlive the client.
  explicit HttpDeviceClient(HttpEngine& engine) : engine_(engine) {}

  Json fetch_device(const std::string& ip, double timeout = kPollTimeout) override;
  void patch_device(const std::string& ip, const Json& settings,
                    double timeout = kCommandTimeout) override;
  void restart_device(const std::string& ip, double timeout = kCommandTimeout) override;
  void fetch_all(const std::vector<std::string>& ips, double timeout,
                 const std::function<void(std::size_t, FetchResult)>& done) override;

 private:
  // Sends one request to a checked address and returns its reply; throws DeviceError when no
  // reply arrived or its status is from 400 to 599.
  HttpResponse exchange(const std::string& ip, HttpRequest request);

  HttpEngine& engine_;
};

}  // namespace tallyrig
