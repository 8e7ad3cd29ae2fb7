// The client side of the miner's HTTP API: read the telemetry record, send settings, restart.
//
// DeviceClient is the seam the rest of the program uses (the poller, the endpoints); the real
// implementation speaks HTTP with libcurl, tests substitute a fake. Every failure is a
// DeviceError whose text says what happened (refused address, cannot resolve, connection
// refused, timed out, HTTP status, not a JSON object). Nothing is retried.
// Thread-safe: every method may be called from any thread at the same time.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace tallyrig {

class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double kPollTimeout = 3.0;
inline constexpr double kAddTestTimeout = 4.0;
inline constexpr double kCommandTimeout = 5.0;

// The outcome of one fetch: the telemetry record, or the failure's text.
using FetchResult = std::variant<Json, std::string>;

class DeviceClient {
 public:
  virtual ~DeviceClient() = default;

  // GET http://<ip>/api/system/info; the JSON object. Throws DeviceError.
  virtual Json fetch_device(const std::string& ip, double timeout = kPollTimeout) = 0;
  // PATCH http://<ip>/api/system with `settings` as the JSON body. Throws DeviceError.
  virtual void patch_device(const std::string& ip, const Json& settings,
                            double timeout = kCommandTimeout) = 0;
  // POST http://<ip>/api/system/restart with an empty body. Throws DeviceError.
  virtual void restart_device(const std::string& ip, double timeout = kCommandTimeout) = 0;

  // Fetches every address at the same time and calls done(i, result) for the i-th address as
  // each ends (from any thread, possibly several at once). Returns when every fetch has ended.
  virtual void fetch_all(const std::vector<std::string>& ips, double timeout,
                         const std::function<void(std::size_t, FetchResult)>& done) = 0;
};

}  // namespace tallyrig
