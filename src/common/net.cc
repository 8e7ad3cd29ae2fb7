/*
 * Turns a host and a port into an IPv4 socket address through the system resolver.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace tallyrig {

std::optional<sockaddr_in> ipv4_address(const std::string& host, long long port) {
  if (port < 0 || port > 65535) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  sockaddr_in addr{};
  // Only the first result is used. The list is freed before returning, and the port is stored in
  // network byte order.
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace tallyrig
