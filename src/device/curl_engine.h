// HttpEngine on libcurl's multi interface: one event-loop thread per engine drives every request
// of every run() call, however many there are, and keeps one connection cache for all of them.
//
// Connections are kept alive between runs and reused for the next request to the same host and
// port, which the miners' small web servers need (they hang under frequent new connections).
// When a reused connection turns out to be closed by the peer before any reply byte arrived,
// the request goes out again once on a fresh connection (libcurl's own recovery); a fresh
// connection that fails is reported as it failed.
//
// Callbacks (on_done) run on the thread that called run(), never on the event loop, so a slow
// callback delays nothing but its own run() call.
//
// Thread-safe: run() may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "device/http_engine.h"

namespace tallyrig {

struct CurlBatch;
struct CurlTransfer;

struct CurlEngineOptions {
  // Idle keep-alive connections kept for reuse; beyond it the least recently used are closed.
  // A fleet needs one per miner.
  std::size_t max_cached_connections = 8192;
  // Receive buffer of each request. A miner's reply is a few KB; libcurl's default (16 KB per
  // request, thousands at once) mostly costs memory.
  long receive_buffer_bytes = 4096;
  // A reply body larger than this fails the request ("reply too large").
  std::size_t max_body_bytes = 1 << 20;
  // The kept connections are spread over this many caches by host. libcurl (7.88) walks the
  // whole cache of a request each time the request ends, so with one cache for a fleet of a
  // few thousand miners every cycle would cost the square of the fleet's size.
  std::size_t connection_caches = 64;
};

class CurlHttpEngine final : public HttpEngine {
 public:
  explicit CurlHttpEngine(CurlEngineOptions options = {});
  // Aborts whatever still runs and joins the event loop. No run() may be under way.
  ~CurlHttpEngine() override;
  CurlHttpEngine(const CurlHttpEngine&) = delete;
  CurlHttpEngine& operator=(const CurlHttpEngine&) = delete;

  bool run(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
           const std::function<void(std::size_t, HttpResponse)>& on_done,
           std::optional<double> overall_timeout = std::nullopt) override;

  // Aborts every run under way and refuses every later one: from now on run() returns false
  // at once without sending anything. For a prompt shutdown of the program.
  void shutdown();

 private:
  using Batch = CurlBatch;
  using Transfer = CurlTransfer;

  void loop();
  void start_transfers(Batch& batch);
  void finish(Transfer* transfer, int code);
  void end_batch(Batch& batch, bool aborted);

  const CurlEngineOptions options_;
  void* multi_ = nullptr;      // CURLM*, touched only by the event loop (save curl_multi_wakeup)
  std::vector<void*> caches_;  // CURLSH* sharing connections, touched only by the event loop

  Mutex mu_;
  std::deque<std::shared_ptr<Batch>> incoming_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;

  // Owned by the event loop.
  std::vector<std::shared_ptr<Batch>> active_;

  std::thread thread_;
};

// Raises this process's soft limit on open files to its hard limit, so that a fleet of a few
// thousand miners can hold one connection each. Returns the limit now in force.
long raise_open_file_limit();

}  // namespace tallyrig
