// The simulator's network side: one listening socket per simulated miner on one Asio
// io_context run by a few threads. Every miner's connections and its model run on that miner's
// strand, so the model needs no lock. Keep-alive as on the device: connections stay open, at
// most kMaxOpenSockets per miner, the least recently used closed when another arrives.
#pragma once

#include <memory>
#include <vector>

#include "sim/cli.h"

namespace tallyrig::sim {

class SimServer {
 public:
  // Creates the miners and binds their ports. Throws std::runtime_error naming the port when a
  // port cannot be bound.
  explicit SimServer(const Options& options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // The bound port of each miner, in order.
  std::vector<int> ports() const;
  // Serves until SIGINT or SIGTERM (or stop()), then returns.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyrig::sim
