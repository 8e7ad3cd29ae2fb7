// Concurrent HTTP requests to miners: the one machinery behind the poller's fetches and the
// subnet scan's probes. Requests run at the same time from a bounded number of threads (never a
// thread per request), with a time-out each, optionally a limit on how many are in flight and an
// overall time limit.
// Thread-safe: run() may be called from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallyrig {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  double timeout = 3.0;  // seconds, for the whole exchange
};

struct HttpResponse {
  bool ok = false;     // a reply arrived (whatever its status)
  long status = 0;     // the reply's status when ok
  std::string body;    // the reply's body when ok
  std::string error;   // what went wrong when !ok: short and human-readable
};

class HttpEngine {
 public:
  virtual ~HttpEngine() = default;

  // Runs every request, at most `max_in_flight` at once (0: all at once), and calls
  // on_done(i, response) for request i as it ends. Returns true once all have ended. With an
  // `overall_timeout` (seconds), requests still running when it passes are aborted and not
  // reported, and run() returns false.
  virtual bool run(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
                   const std::function<void(std::size_t, HttpResponse)>& on_done,
                   std::optional<double> overall_timeout = std::nullopt) = 0;
};

}  // namespace tallyrig
