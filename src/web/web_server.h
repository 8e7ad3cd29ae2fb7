// The HTTP server of the web service. Routes are registered on http() before run().
// Thread-safe: stop() may be called from any thread; handlers run concurrently on the server's
// worker threads.
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>

namespace tallyrig {

class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebServer {
 public:
  WebServer();
  httplib::Server& http() { return server_; }

  // Binds host:port (port 0 picks a free one). Throws BindError with a clear message.
  void bind(const std::string& host, long long port);
  // The bound port.
  int port() const { return port_; }
  // Serves until stop(). REQUIRES: bind() succeeded.
  void run();
  void stop();

 private:
  httplib::Server server_;
  int port_ = 0;
};

}  // namespace tallyrig
