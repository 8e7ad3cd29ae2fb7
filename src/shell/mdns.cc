/*
 * Builds, publishes and withdraws the dashboard's DNS-SD record. build_service_record checks the
 * address and port and fills an MdnsServiceRecord. start_mdns connects through the given
 * connector, registers the record and returns the publisher with the registered record. It turns
 * every failure into console output and an empty publication. stop_mdns unregisters and closes,
 * ignoring failures. Tests pass their own connector and streams; the short overload uses the
 * system responder, stdout and stderr.
 */
#include "shell/mdns.h"

#include <arpa/inet.h>

#include <cstring>
#include <iostream>
#include <ostream>

namespace tallyrig {
namespace {

constexpr char kServiceType[] = "_http._tcp.local.";
constexpr char kLocalSuffix[] = ".local.";

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// The suffix is stripped only when the name is longer than it, so "rig._http._tcp.local." gives
// "rig". A name without the suffix, or equal to it, is returned whole.
std::string MdnsServiceRecord::instance_label() const {
  const std::string suffix = "." + type;
  if (instance_name.size() > suffix.size() &&
      instance_name.compare(instance_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return instance_name.substr(0, instance_name.size() - suffix.size());
  }
  return instance_name;
}

// "rig.local." gives "rig"; a name without ".local." is returned unchanged.
std::string MdnsServiceRecord::host_label() const {
  const std::string suffix = kLocalSuffix;
  if (host_name.size() > suffix.size() &&
      host_name.compare(host_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return host_name.substr(0, host_name.size() - suffix.size());
  }
  return host_name;
}

MdnsServiceRecord build_service_record(const std::string& name, const std::string& lan_ip,
                                       long long port) {
  MdnsServiceRecord r;
  r.type = kServiceType;
  r.instance_name = name + "." + kServiceType;
  r.host_name = name + kLocalSuffix;
  in_addr addr{};
  if (inet_pton(AF_INET, lan_ip.c_str(), &addr) != 1) {
    throw MdnsError("AddressError", "not a dotted IPv4 address: " + in_quotes(lan_ip));
  }
  std::memcpy(r.address.data(), &addr.s_addr, 4);  // s_addr is already in network byte order
  // The address is checked first, so a bad address and a bad port together report AddressError.
  if (port < 0 || port > 65535) {
    throw MdnsError("PortError", "not a TCP port (0-65535): " + std::to_string(port));
  }
  r.port = static_cast<std::uint16_t>(port);
  r.txt = {{"path", "/"}};
  return r;
}

MdnsPublication start_mdns(const MdnsConnector& connect, const std::string& name,
                           const std::optional<std::string>& lan_ip, long long port,
                           std::ostream& out, std::ostream& err) {
  // Updated before each phase, so the trace names the step that failed.
  std::string step = "connect to the mDNS responder";
  std::unique_ptr<MdnsPublisher> publisher;
  try {
    // Availability comes first, so the notice appears even without a LAN address.
    try {
      // MdnsUnavailable is handled here with the install hint and never reaches the outer handler.
      // Any other connect failure leaves publisher null.
      publisher = connect();
    } catch (const MdnsUnavailable& e) {
      out << "[mdns] mDNS support is not installed (" << e.what()
          << "); skipping the mDNS publication. To install it: " << e.install_hint() << "\n";
      out.flush();
      return {};
    }
    // With no address, the open connection is closed quietly and an empty publication is returned.
    if (!lan_ip || lan_ip->empty()) {
      try {
        publisher->close();
      } catch (...) {
      }
      return {};
    }
    step = "build the service record";
    MdnsServiceRecord record = build_service_record(name, *lan_ip, port);
    step = "register " + in_quotes(record.instance_name) + " on host " + in_quotes(record.host_name);
    // The publisher may rename the record here, so the stored record and host_name() carry the
    // registered names.
    publisher->register_service(record);
    MdnsPublication publication;
    publication.publisher = std::move(publisher);
    publication.record = std::move(record);
    return publication;
  } catch (const std::exception& e) {
    // An MdnsError supplies its own kind and repr. Any other exception is labelled "Error" and its
    // repr is built from what().
    const auto* mdns = dynamic_cast<const MdnsError*>(&e);
    const std::string kind = mdns ? mdns->kind() : "Error";
    const std::string repr = mdns ? mdns->repr() : kind + "(" + e.what() + ")";
    out << "[mdns] failed to register: " << kind << ": " << repr << "\n";
    out.flush();
    err << "[mdns] trace (most recent step last):\n"
        << "  start_mdns(name=" << in_quotes(name)
        << ", lan_ip=" << (lan_ip ? in_quotes(*lan_ip) : std::string("none"))
        << ", port=" << port << ")\n"
        << "  step: " << step << "\n"
        << "  " << kind << ": " << e.what() << "\n";
    err.flush();
    // Only a connection that was opened is closed. A failing close is ignored, so start_mdns never
    // throws.
    if (publisher) {
      try {
        publisher->close();
      } catch (...) {
      }
    }
    return {};
  }
}

MdnsPublication start_mdns(const std::string& name, const std::optional<std::string>& lan_ip,
                           long long port) {
  return start_mdns(system_mdns_connector(), name, lan_ip, port, std::cout, std::cerr);
}

void stop_mdns(MdnsPublication& publication) {
  // Calling again after a stop does nothing, because stop leaves the publication empty.
  if (publication.empty()) return;
  try {
    // Each call has its own try, so a failed unregister still closes the connection.
    publication.publisher->unregister_service();
  } catch (...) {
  }
  try {
    publication.publisher->close();
  } catch (...) {
  }
  // Both are reset, so the record stays set exactly when the publisher is.
  publication.publisher.reset();
  publication.record.reset();
}

}  // namespace tallyrig
