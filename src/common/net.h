// Small socket helpers shared by the start-up port test and the window's port wait.
// Thread-safe: no state.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

namespace tallyrig {

// The IPv4 socket address of `host` (a dotted address or a name) and `port`; none when the port
// is outside 0-65535 or the host does not resolve to an IPv4 address.
std::optional<sockaddr_in> ipv4_address(const std::string& host, long long port);

}  // namespace tallyrig
