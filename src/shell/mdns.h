// mDNS / DNS-SD announcement of the dashboard on the LAN: one "_http._tcp" service record with
// its own host name and IPv4 address record, published at start-up and withdrawn at the end of
// the run. The responder is reached through an MdnsPublisher (Avahi in production, a fake in
// tests). Thread-compatible: start_mdns and stop_mdns run on the main thread, once each per run;
// the publisher answers the network on threads of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tallyrig {

// The service record, as built and then as registered (the publisher may rename it).
struct MdnsServiceRecord {
  std::string type;           // "_http._tcp.local."
  std::string instance_name;  // "<name>._http._tcp.local."
  std::string host_name;      // "<name>.local."
  std::array<std::uint8_t, 4> address{};  // network byte order
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // exactly {"path", "/"}

  // The instance label: the instance name without the service type.
  std::string instance_label() const;
  // The host label: the host name without ".local.".
  std::string host_label() const;
};

// A failure while publishing. kind() names the failure for the console ("AddressError",
// "AvahiError", ...); what() holds its details.
class MdnsError : public std::runtime_error {
 public:
  MdnsError(std::string kind, const std::string& details)
      : std::runtime_error(details), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }
  // The full representation: kind name, then the details in parentheses.
  std::string repr() const { return kind_ + "(" + what() + ")"; }

 private:
  std::string kind_;
};

// The system has no reachable mDNS responder (or the program was built without support).
class MdnsUnavailable : public std::runtime_error {
 public:
  MdnsUnavailable(const std::string& reason, std::string install_hint)
      : std::runtime_error(reason), install_hint_(std::move(install_hint)) {}
  const std::string& install_hint() const { return install_hint_; }

 private:
  std::string install_hint_;
};

// One connection to the system's mDNS responder, restricted to IPv4.
class MdnsPublisher {
 public:
  virtual ~MdnsPublisher() = default;
  // Registers `record`. When its instance or host name is already taken on the network the
  // publisher picks other names instead of failing and writes them into `record`.
  // Throws MdnsError.
  virtual void register_service(MdnsServiceRecord& record) = 0;
  // Withdraws the registered record. May throw.
  virtual void unregister_service() = 0;
  // Closes the connection. May throw.
  virtual void close() = 0;
};

// Opens a publisher. Throws MdnsUnavailable when no responder can be reached, MdnsError when
// opening fails otherwise.
using MdnsConnector = std::function<std::unique_ptr<MdnsPublisher>()>;

// The system's responder: Avahi over the system D-Bus.
MdnsConnector system_mdns_connector();

// What start_mdns published; empty when nothing was.
struct MdnsPublication {
  std::shared_ptr<MdnsPublisher> publisher;  // null when nothing is published
  std::optional<MdnsServiceRecord> record;   // as registered; set exactly when publisher is

  bool empty() const { return publisher == nullptr; }
  // The host name the record carries as registered ("" when empty).
  std::string host_name() const { return record ? record->host_name : std::string(); }
};

// Builds the record for `name`, `lan_ip` (dotted IPv4) and `port`. Throws MdnsError
// ("AddressError", "PortError") when the address or port does not fit.
MdnsServiceRecord build_service_record(const std::string& name, const std::string& lan_ip,
                                       long long port);

// Publishes the dashboard as "<name>._http._tcp.local." on host "<name>.local." at
// `lan_ip`:`port`. Never throws: an unreachable responder prints one "[mdns] " notice on `out`;
// no address gives an empty publication silently; any other failure prints the
// "[mdns] failed to register: " line on `out` and its trace on `err`.
MdnsPublication start_mdns(const MdnsConnector& connect, const std::string& name,
                           const std::optional<std::string>& lan_ip, long long port,
                           std::ostream& out, std::ostream& err);
// The same with the system's responder, standard output and standard error.
MdnsPublication start_mdns(const std::string& name, const std::optional<std::string>& lan_ip,
                           long long port);

// Withdraws the publication and closes the publisher; nothing for an empty one. Failures are
// ignored. The publication is empty afterwards.
void stop_mdns(MdnsPublication& publication);

}  // namespace tallyrig
