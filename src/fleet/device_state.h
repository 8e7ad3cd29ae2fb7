// The in-memory table of device states: identity, online status, latest telemetry record,
// history ring, event log and benchmark-session baseline of every miner.
//
// Thread-safe: DeviceTable owns `state_lock`, which guards the table and every DeviceState in it.
// Callers reach the states only through with_lock(); log_event, restart_session_baseline and
// reset_benchmark_session take the lock themselves and must not be called with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "common/json.h"
#include "common/mutex.h"
#include "fleet/history_point.h"
#include "fleet/ring.h"

namespace tallyrig {

inline constexpr std::size_t HISTORY_POINTS = 720;
inline constexpr std::size_t kEventCapacity = 50;

struct DeviceEvent {
  double t = 0;
  std::string msg;
};

// What a reader derives from the history's points, kept between readings so that each point is
// read once: a history changes only by points added at the end (each with the next ring serial,
// Ring::pushed()) and by being emptied, so a point's serial names it for good.
struct HistoryDigest {
  // Text of the newest points, oldest first, in a form its writer can cut between points; the
  // text is never changed in place, so a reader may keep it after releasing the lock.
  std::uint64_t text_first = 0;   // serial of the first point in `text`
  std::uint32_t text_points = 0;  // how many points `text` holds
  std::shared_ptr<const std::string> text;
  // One number per point (the summary's hashrate), oldest first: the values of the serials
  // [numbers_end - numbers.size(), numbers_end), read without touching the points again.
  std::uint64_t numbers_end = 0;
  std::deque<double> numbers;
};

struct DeviceState {
  std::string ip;
  std::string label;
  Ring<HistoryPoint> history{HISTORY_POINTS};  // oldest first
  std::optional<Json> latest;                  // the latest telemetry record, as received
  bool online = false;
  std::int64_t consecutive_errors = 0;
  std::string last_error;
  double session_start = 0;
  Json session_shares_start = nullptr;    // number, or null for none
  Json session_hwerrors_start = nullptr;  // number, or null for none
  std::deque<DeviceEvent> events;         // newest first, at most kEventCapacity
  // Filled by whoever reads the history, also through a const state: it changes no reading.
  // Guarded by state_lock like everything else here.
  mutable HistoryDigest digest;

  // A latest record that holds no field counts as none.
  bool has_latest() const { return latest.has_value() && !latest->empty(); }
};

// A new device state: offline, no telemetry, a session starting now.
DeviceState init_device_state(const std::string& ip, const std::string& label, const Clock& clock);

// Insertion-ordered map from device address to state. Storing under an address already held
// replaces the state in its place; erasing and storing again puts it last.
class StateMap {
 public:
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  bool contains(const std::string& ip) const { return index_.count(ip) != 0; }
  DeviceState* find(const std::string& ip);
  const DeviceState* find(const std::string& ip) const;
  void store(const std::string& ip, DeviceState s);
  bool erase(const std::string& ip);

  auto begin() { return order_.begin(); }
  auto end() { return order_.end(); }
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  std::list<DeviceState> order_;
  std::unordered_map<std::string, std::list<DeviceState>::iterator> index_;
};

class DeviceTable {
 public:
  // `clock` must outlive the table.
  explicit DeviceTable(const Clock& clock) : clock_(clock) {}

  // Runs fn(StateMap&) with state_lock held and returns its result.
  template <typename Fn>
  auto with_lock(Fn&& fn) EXCLUDES(state_lock_) {
    MutexLock lock(state_lock_);
    return fn(state_);
  }

  // Puts an event at the front of the device's log (dropping the oldest beyond 50).
  // An address without a state is ignored.
  void log_event(const std::string& ip, const std::string& msg) EXCLUDES(state_lock_);

  // Moves the session baseline to the latest record and now; nothing without a latest record.
  void restart_session_baseline(const std::string& ip) EXCLUDES(state_lock_);

  // Empties the history and starts a new session (baselines from the latest record, if any).
  void reset_benchmark_session(const std::string& ip) EXCLUDES(state_lock_);

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  Mutex state_lock_;
  StateMap state_ GUARDED_BY(state_lock_);
};

// The record's share counters as a session baseline: {sharesAccepted, sharesRejected}, 0 for a
// missing field, each as sent.
void set_share_baseline(DeviceState& s, const Json& record);

}  // namespace tallyrig
