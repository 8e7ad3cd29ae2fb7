/*
 * Implements the device table. StateMap keeps states in a list for insertion order, plus a hash
 * index from address to list iterator. Each DeviceTable method takes state_lock_, looks the state
 * up by address and changes it in place.
 */
#include "fleet/device_state.h"

namespace tallyrig {

DeviceState init_device_state(const std::string& ip, const std::string& label, const Clock& clock) {
  DeviceState s;
  s.ip = ip;
  s.label = label;
  s.session_start = clock.now();
  return s;
}

DeviceState* StateMap::find(const std::string& ip) {
  const auto it = index_.find(ip);
  // List iterators stay valid while other entries are added or erased, so the index never needs
  // rebuilding.
  return it == index_.end() ? nullptr : &*it->second;
}

const DeviceState* StateMap::find(const std::string& ip) const {
  const auto it = index_.find(ip);
  return it == index_.end() ? nullptr : &*it->second;
}

void StateMap::store(const std::string& ip, DeviceState s) {
  const auto it = index_.find(ip);
  if (it != index_.end()) {
    *it->second = std::move(s);
    return;
  }
  order_.push_back(std::move(s));
  // Indexes the element just appended.
  index_.emplace(ip, std::prev(order_.end()));
}

bool StateMap::erase(const std::string& ip) {
  const auto it = index_.find(ip);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

void set_share_baseline(DeviceState& s, const Json& record) {
  const auto accepted = record.find("sharesAccepted");
  const auto rejected = record.find("sharesRejected");
  // A missing counter defaults to 0; a present one is copied whatever its JSON type.
  s.session_shares_start = accepted != record.end() ? *accepted : Json(0);
  s.session_hwerrors_start = rejected != record.end() ? *rejected : Json(0);
}

void DeviceTable::log_event(const std::string& ip, const std::string& msg) {
  MutexLock lock(state_lock_);
  DeviceState* s = state_.find(ip);
  if (s == nullptr) return;
  s->events.push_front(DeviceEvent{clock_.now(), msg});
  // The log is newest first, so once it exceeds kEventCapacity (50), the 51st event pushes the
  // oldest off the back.
  if (s->events.size() > kEventCapacity) s->events.pop_back();
}

void DeviceTable::restart_session_baseline(const std::string& ip) {
  MutexLock lock(state_lock_);
  DeviceState* s = state_.find(ip);
  if (s == nullptr || !s->has_latest()) return;
  set_share_baseline(*s, *s->latest);
  s->session_start = clock_.now();
}

void DeviceTable::reset_benchmark_session(const std::string& ip) {
  MutexLock lock(state_lock_);
  DeviceState* s = state_.find(ip);
  // Unlike restart_session_baseline, this still clears the history and restarts the session time
  // when there is no latest record; only the share baselines are left as they were.
  if (s == nullptr) return;
  s->history.clear();
  if (s->has_latest()) set_share_baseline(*s, *s->latest);
  s->session_start = clock_.now();
}

}  // namespace tallyrig
