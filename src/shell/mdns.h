// mDNS / DNS-SD announcement of the dashboard on the LAN.
// Thread-safe: start_mdns and stop_mdns may be called from any thread, once each per publication.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tallyrig {

// What start_mdns published; empty when nothing was.
struct MdnsPublication {
  struct Impl;
  std::shared_ptr<Impl> impl;  // null when empty
  std::string host_name;       // the host name the service record carries, as registered

  bool empty() const { return impl == nullptr; }
};

// Publishes "_http._tcp" under `name` for `lan_ip`:`port`. Nothing is published without an
// address; failures print one "[mdns] " line and give an empty publication.
MdnsPublication start_mdns(const std::string& name, const std::optional<std::string>& lan_ip,
                           long long port);

// Withdraws the publication; nothing for an empty one; failures are ignored.
void stop_mdns(MdnsPublication& publication);

}  // namespace tallyrig
