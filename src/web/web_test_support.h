// Test doubles for the endpoint handlers: a scripted device client that records every call, a
// summary stand-in, a temporary data folder and a context wiring them to a device table on a
// FakeClock. For unit tests only; no sockets.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_store.h"
#include "common/clock.h"
#include "device/device_client.h"
#include "fleet/device_state.h"
#include "web/web_context.h"

namespace tallyrig::webtest {

// A device client answering from tables: telemetry per address, a failure text per address and
// operation. Records every call. Thread-safe.
class FakeDeviceClient : public DeviceClient {
 public:
  struct Call {
    std::string op;  // "fetch", "patch", "restart"
    std::string ip;
    Json body;  // the settings of a patch
    double timeout = 0;
  };

  void set_info(const std::string& ip, Json info) {
    std::lock_guard lock(mu_);
    infos_[ip] = std::move(info);
  }
  // Makes `op` ("fetch", "patch", "restart") to `ip` fail with `text`.
  void fail(const std::string& op, const std::string& ip, const std::string& text) {
    std::lock_guard lock(mu_);
    failures_[op + " " + ip] = text;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Json fetch_device(const std::string& ip, double timeout) override {
    record({"fetch", ip, nullptr, timeout});
    std::lock_guard lock(mu_);
    throw_if_failing("fetch", ip);
    const auto it = infos_.find(ip);
    if (it == infos_.end()) throw DeviceError("connection refused");
    return it->second;
  }
  void patch_device(const std::string& ip, const Json& settings, double timeout) override {
    record({"patch", ip, settings, timeout});
    std::lock_guard lock(mu_);
    throw_if_failing("patch", ip);
  }
  void restart_device(const std::string& ip, double timeout) override {
    record({"restart", ip, nullptr, timeout});
    std::lock_guard lock(mu_);
    throw_if_failing("restart", ip);
  }
  void fetch_all(const std::vector<std::string>& ips, double timeout,
                 const std::function<void(std::size_t, FetchResult)>& done) override {
    for (std::size_t i = 0; i < ips.size(); ++i) {
      try {
        done(i, fetch_device(ips[i], timeout));
      } catch (const DeviceError& e) {
        done(i, std::string(e.what()));
      }
    }
  }

 private:
  void record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  void throw_if_failing(const std::string& op, const std::string& ip) {
    const auto it = failures_.find(op + " " + ip);
    if (it != failures_.end()) throw DeviceError(it->second);
  }

  mutable std::mutex mu_;
  std::map<std::string, Json> infos_;
  std::map<std::string, std::string> failures_;
  std::vector<Call> calls_;
};

// Stands in for the analytics summary: identity, label, history size and event texts.
inline Json fake_summary(const DeviceState& s, const Clock&) {
  Json events = Json::array();
  for (const DeviceEvent& e : s.events) events.push_back(Json{{"t", e.t}, {"msg", e.msg}});
  return Json{{"ip", s.ip}, {"label", s.label}, {"points", s.history.size()}, {"events", events}};
}

// The same stand-in in parts, as the fleet list takes it: the label's members, no chart points
// and the events after them.
inline SummaryParts fake_summary_parts(const DeviceState& s, const Clock& clock) {
  Json whole = fake_summary(s, clock);
  whole.erase("events");
  SummaryParts parts;
  parts.head = std::move(whole);
  parts.events.assign(s.events.begin(), s.events.end());
  return parts;
}

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallyrig-web-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A device table on a FakeClock, a configuration file in a scratch folder, a fake client and
// the context handing them to the handlers.
struct Fixture {
  FakeClock clock;
  ScratchDir dir;
  DeviceTable table{clock};
  ConfigStore config{dir.file("config.json")};
  FakeDeviceClient client;
  WebContext ctx{table,
                 config,
                 client,
                 fake_summary,
                 fake_summary_parts,
                 dir.file("templates"),
                 [this](const std::string& line) { failures.push_back(line); }};
  std::vector<std::string> failures;  // lines reported by the generic-500 path

  // Adds a device state (as start-up does), optionally with a latest record.
  void add_state(const std::string& ip, const std::string& label,
                 std::optional<Json> latest = std::nullopt) {
    table.with_lock([&](StateMap& state) {
      DeviceState s = init_device_state(ip, label, clock);
      s.latest = std::move(latest);
      state.store(ip, std::move(s));
      return 0;
    });
  }
  // A copy of the device's state; nullopt when the table holds none.
  std::optional<DeviceState> state_of(const std::string& ip) {
    return table.with_lock([&](StateMap& state) -> std::optional<DeviceState> {
      const DeviceState* s = state.find(ip);
      if (s == nullptr) return std::nullopt;
      return *s;
    });
  }
  std::vector<std::string> events_of(const std::string& ip) {
    std::vector<std::string> out;
    if (auto s = state_of(ip)) {
      for (const DeviceEvent& e : s->events) out.push_back(e.msg);
    }
    return out;
  }
  std::vector<std::string> order() {
    return table.with_lock([](StateMap& state) {
      std::vector<std::string> ips;
      for (const DeviceState& s : state) ips.push_back(s.ip);
      return ips;
    });
  }
};

}  // namespace tallyrig::webtest
