// A miner served by cpp-httplib on a free 127.0.0.1 port, for integration tests. Counts the
// connections it saw (by the client's port) and the requests. Thread-safe counters.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tallyrig::testing {

class FakeMiner {
 public:
  explicit FakeMiner(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    server_.set_keep_alive_max_count(100000);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      client_ports_.insert(req.remote_port);
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // A miner answering GET /api/system/info with `status` and `body`.
  FakeMiner(int status, std::string body)
      : FakeMiner([status, body](httplib::Server& s) {
          s.Get("/api/system/info", [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
          });
        }) {}
  ~FakeMiner() {
    server_.stop();
    thread_.join();
  }
  FakeMiner(const FakeMiner&) = delete;
  FakeMiner& operator=(const FakeMiner&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_ports_.size();
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> client_ports_;
  int requests_ = 0;
};

}  // namespace tallyrig::testing
