// A device client that hands every call to another one: benchmarks derive from it to watch one
// kind of call (when each poll cycle's fetches begin) and leave the others alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device/device_client.h"

namespace tallyrig::bench {

class ForwardingClient : public DeviceClient {
 public:
  explicit ForwardingClient(DeviceClient& inner) : inner_(inner) {}

  Json fetch_device(const std::string& ip, double timeout) override {
    return inner_.fetch_device(ip, timeout);
  }
  void patch_device(const std::string& ip, const Json& s, double timeout) override {
    inner_.patch_device(ip, s, timeout);
  }
  void restart_device(const std::string& ip, double timeout) override {
    inner_.restart_device(ip, timeout);
  }
  void fetch_all(const std::vector<std::string>& ips, double timeout,
                 const std::function<void(std::size_t, FetchResult)>& done) override {
    inner_.fetch_all(ips, timeout, done);
  }

 protected:
  DeviceClient& inner_;
};

}  // namespace tallyrig::bench
