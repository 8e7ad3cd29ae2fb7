/*
 * Runs the polling loop and applies each poll's outcome to the device table. loop() repeats
 * run_cycle() until stop() sets the flag, waiting out each returned pause on a condition variable
 * that stop() can wake. run_cycle() gets a PollConfig from load(), asks the client to fetch every
 * device and hands each result to poll_result(). load() falls back to the last good configuration
 * when the file cannot be read or has the wrong shape. A success updates the state and appends a
 * CSV row. A failed fetch or a failed append goes to fail(), which counts errors and takes the
 * device offline.
 */
#include "fleet/poller.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/text.h"

namespace tallyrig {
namespace {

constexpr int kOfflineAfterFailures = 3;
constexpr std::size_t kLastErrorChars = 100;
constexpr std::size_t kOfflineEventChars = 60;
// Longer pauses are cut to this (about 115 days), which keeps the time arithmetic in range.
constexpr double kLongestPause = 1e7;

std::string compact(const Json& v) {
  // Dumps on one line with no indentation and keeps non-ASCII text as is; invalid UTF-8 is
  // replaced instead of making dump throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

PollConfig read_poll_config(const Json& cfg) {
  if (!cfg.is_object()) throw ConfigError("the top level is not a JSON object");
  PollConfig out;
  const auto interval = cfg.find("poll_interval");
  // Booleans and text are not numbers here, so "poll_interval": true keeps the default.
  if (interval != cfg.end() && interval->is_number()) out.interval = interval->get<double>();
  const auto devices = cfg.find("devices");
  if (devices == cfg.end()) return out;
  if (!devices->is_array()) throw ConfigError("\"devices\" is not an array");
  for (std::size_t i = 0; i < devices->size(); ++i) {
    const Json& e = (*devices)[i];
    const bool usable = e.is_object() && e.contains("ip") && e["ip"].is_string() &&
                        e.contains("label") && e["label"].is_string();
    if (!usable) {
      // Skipped entries are joined with ", " and numbered from 1, as in entry 1 {"ip":"a"}, entry
      // 3 7.
      out.skipped += out.skipped.empty() ? "" : ", ";
      out.skipped += "entry " + std::to_string(i + 1) + " " + compact(e);
      continue;
    }
    out.devices.push_back({e["ip"].get<std::string>(), e["label"].get<std::string>()});
  }
  return out;
}

double poll_pause(double interval, double elapsed) {
  // An interval of 5 after 0.3 s gives 4.7; after 7 s, or with an interval of 0 or below, the
  // floor of 0.5 applies.
  return std::max(kMinPollPause, interval - elapsed);
}

Poller::Poller(ConfigStore& config, DeviceTable& table, DeviceClient& client, CsvLog& csv,
               const Clock& clock, std::ostream& report)
    : config_(config), table_(table), client_(client), csv_(csv), clock_(clock), report_(report) {}

Poller::~Poller() { stop(); }

void Poller::start() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    // Cleared so that a poller stopped earlier can be started again.
    stop_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

void Poller::stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  // The wait predicate rechecks stop_ under the mutex, so a notify sent before the loop starts
  // waiting is not lost.
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Poller::loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      if (stop_) return;
    }
    // If the cycle throws, the loop still pauses kNoDevicePause instead of starting the next cycle
    // at once.
    double pause = kNoDevicePause;
    try {
      pause = run_cycle();
    } catch (const std::exception& e) {
      report_ << "[poller] poll cycle failed: " << e.what() << std::endl;
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::min(pause, kLongestPause)));
    std::unique_lock<std::mutex> lock(stop_mu_);
    // wait_until returns true only when stop_ was set, which ends the thread; a timeout returns
    // false and starts the next cycle.
    if (stop_cv_.wait_until(lock, until, [this] { return stop_; })) return;
  }
}

PollConfig Poller::load() {
  Json cfg;
  std::string problem;
  {
    // The config lock is held only while the file is read; checking its shape happens after the
    // lock is released.
    MutexLock lock(config_.config_lock());
    try {
      cfg = config_.load_config();
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  PollConfig next;
  if (problem.empty()) {
    try {
      next = read_poll_config(cfg);
    } catch (const ConfigError& e) {
      problem = config_.path() + ": " + e.what();
    }
  }
  if (!problem.empty()) {
    // A problem is reported only when it starts. While config_problem_ holds text, later problems,
    // even different ones, only replace it. With no good configuration yet, the empty PollConfig
    // has no devices, so the cycle pauses kNoDevicePause.
    if (config_problem_.empty()) {
      report_ << "[poller] " << problem << "; polling goes on with the last good configuration"
              << std::endl;
    }
    config_problem_ = problem;
    return last_good_.value_or(PollConfig{});
  }
  if (!config_problem_.empty()) {
    report_ << "[poller] " << config_.path() << " is usable again" << std::endl;
    config_problem_.clear();
  }
  // The skipped list is reported when it changes. Storing "" once the list clears lets the same
  // list be reported again if it comes back.
  if (!next.skipped.empty() && next.skipped != skipped_reported_) {
    report_ << "[poller] " << config_.path() << ": device " << next.skipped
            << " not polled: an entry needs text \"ip\" and \"label\"" << std::endl;
  }
  skipped_reported_ = next.skipped;
  last_good_ = next;
  return next;
}

double Poller::run_cycle() {
  const PollConfig cfg = load();
  if (cfg.devices.empty()) return kNoDevicePause;
  const double t0 = clock_.steady();
  // t0 on the steady clock measures the cycle's length, while t on the wall clock stamps every
  // point of this cycle with the same start time.
  const double t = clock_.now();
  std::vector<std::string> ips;
  ips.reserve(cfg.devices.size());
  for (const PollEntry& e : cfg.devices) ips.push_back(e.ip);
  client_.fetch_all(ips, kPollTimeout, [&](std::size_t i, FetchResult result) {
    // The callback may run on several threads at once. Index i matches ips[i] because both follow
    // cfg.devices.
    poll_result(cfg.devices[i].ip, cfg.devices[i].label, t, std::move(result));
  });
  return poll_pause(cfg.interval, clock_.steady() - t0);
}

void Poller::poll_one(const std::string& ip, const std::string& label) {
  const double t = clock_.now();
  FetchResult result;
  try {
    result = client_.fetch_device(ip);
  } catch (const std::exception& e) {
    // An exception from the fetch becomes a failure text, so poll_one takes the same path as a
    // failed entry of fetch_all.
    result = std::string(e.what());
  }
  poll_result(ip, label, t, std::move(result));
}

void Poller::poll_result(const std::string& ip, const std::string& label, double t,
                         FetchResult result) {
  try {
    if (auto* failure = std::get_if<std::string>(&result)) {
      fail(ip, *failure);
      return;
    }
    Json& record = std::get<Json>(result);
    std::optional<HistoryPoint> point;
    bool was_offline = false;
    table_.with_lock([&](StateMap& state) {
      DeviceState* s = state.find(ip);
      if (s == nullptr) return;
      // A new state starts offline, so the first answer also logs "Device back online".
      was_offline = !s->online;
      s->online = true;
      s->consecutive_errors = 0;
      s->last_error.clear();
      // The share baselines are taken once, from the first answer after they were cleared.
      if (s->session_shares_start.is_null()) set_share_baseline(*s, record);
      // The point is built from the record before the record is moved into latest.
      point = HistoryPoint::from_record(t, record);
      s->history.push_back(*point);
      s->latest = std::move(record);
    });
    if (!point) return;  // removed while it was polled
    try {
      // The event and the CSV row are written after with_lock returns, outside the table lock.
      if (was_offline) table_.log_event(ip, "Device back online");
      csv_.append_csv(label, *point);
    } catch (const std::exception& e) {
      // A CSV failure counts as a failed poll. Since the answer has just reset the count, it stays
      // at 1 each cycle and never takes the device offline.
      fail(ip, e.what());
    }
  } catch (...) {
    // A poll never fails to its caller; what could not be recorded is lost.
  }
}

void Poller::fail(const std::string& ip, const std::string& text) {
  bool went_offline = false;
  table_.with_lock([&](StateMap& state) {
    DeviceState* s = state.find(ip);
    if (s == nullptr) return;
    const bool was_online = s->online;
    s->consecutive_errors += 1;
    s->last_error = utf8_prefix(text, kLastErrorChars);
    if (s->consecutive_errors >= kOfflineAfterFailures) s->online = false;
    // The event fires only on the poll that makes the count exactly three while the device was
    // online. A fourth failure, or failures of a device that never answered, log nothing.
    went_offline = was_online && s->consecutive_errors == kOfflineAfterFailures;
  });
  if (went_offline) {
    table_.log_event(ip, "Device went offline: " + utf8_prefix(text, kOfflineEventChars));
  }
}

}  // namespace tallyrig
