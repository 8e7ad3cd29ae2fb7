#include "web/web_server.h"

namespace tallyrig {

WebServer::WebServer() {
  server_.set_keep_alive_max_count(100);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
  // instance share a port that is already served instead of failing to bind it.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

void WebServer::bind(const std::string& host, long long port) {
  if (port < 0 || port > 65535) {
    throw BindError("cannot serve on port " + std::to_string(port) + ": not a TCP port (0-65535)");
  }
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
    if (port_ < 0) throw BindError("cannot bind " + host + " on any port");
    return;
  }
  if (!server_.bind_to_port(host, static_cast<int>(port))) {
    throw BindError("cannot bind " + host + ":" + std::to_string(port) +
                    " (is the port taken, privileged, or the address not of this host?)");
  }
  port_ = static_cast<int>(port);
}

void WebServer::run() { server_.listen_after_bind(); }

void WebServer::stop() { server_.stop(); }

}  // namespace tallyrig
