// The poller: the background thread that keeps the device states current. Cycle after cycle it
// re-reads the configuration, reads every configured miner at the same time, and turns each
// answer into the device's latest record, a history point and a CSV row, and each failure into
// an error count that takes the device offline at the third failure in a row.
//
// A configuration that cannot be read or has no usable shape never stops the polling: the last
// good one is used, and one line on the report stream says when the problem starts and one when
// it clears. Entries without text "ip" and "label" are skipped, with one report.
//
// Thread-safe: start() and stop() from one owner thread; poll_one(), poll_result() and
// run_cycle() may be called from any thread (tests drive them directly, without the thread).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/config_store.h"
#include "common/clock.h"
#include "device/device_client.h"
#include "fleet/csv_log.h"
#include "fleet/device_state.h"

namespace tallyrig {

inline constexpr double kMinPollPause = 0.5;   // seconds between the end of one cycle and the next
inline constexpr double kNoDevicePause = 2.0;  // seconds between reads of an empty device list

struct PollEntry {
  std::string ip;
  std::string label;
};

// What one cycle works from.
struct PollConfig {
  double interval = DEFAULT_POLL;  // "poll_interval"; DEFAULT_POLL when missing or not a number
  std::vector<PollEntry> devices;  // "devices", in the file's order
  std::string skipped;             // the entries left out (no text "ip" and "label"), or ""
};

// Reads the configuration document. Throws ConfigError when it is not an object or its
// "devices" is not an array.
PollConfig read_poll_config(const Json& cfg);

// Seconds to pause after a cycle that took `elapsed` seconds: max(0.5, interval - elapsed).
double poll_pause(double interval, double elapsed);

class Poller {
 public:
  // Every collaborator must outlive the poller. Configuration problems are reported on `report`.
  Poller(ConfigStore& config, DeviceTable& table, DeviceClient& client, CsvLog& csv,
         const Clock& clock, std::ostream& report);
  ~Poller();  // stop()
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the polling thread; its first cycle begins at once.
  void start();
  // Ends the polling thread: a pause ends at once, a cycle under way is waited for.
  void stop();

  // One cycle: reads the configuration, polls every entry at the same time and returns when all
  // polls have ended, with the pause to keep before the next cycle.
  double run_cycle();

  // Polls one miner once and applies the result. Never throws.
  void poll_one(const std::string& ip, const std::string& label);

  // Applies the outcome of a poll that began at wall-clock time `t` to the state of `ip`
  // (nothing when `ip` has no state), logs the events and appends the CSV row for `label`.
  // Never throws.
  void poll_result(const std::string& ip, const std::string& label, double t, FetchResult result);

 private:
  void fail(const std::string& ip, const std::string& text);
  PollConfig load();
  void loop();

  ConfigStore& config_;
  DeviceTable& table_;
  DeviceClient& client_;
  CsvLog& csv_;
  const Clock& clock_;
  std::ostream& report_;

  // Used by the cycle (one at a time).
  std::optional<PollConfig> last_good_;
  std::string config_problem_;  // the problem reported and not yet cleared, or ""
  std::string skipped_reported_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread thread_;
};

}  // namespace tallyrig
