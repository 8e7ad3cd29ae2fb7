// Time source. Production code reads time only through a Clock so that tests can set it by hand
// (FakeClock). Thread-safe: SystemClock is stateless; FakeClock guards its readings with atomics.
#pragma once

#include <atomic>

namespace tallyrig {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since the Unix epoch.
  virtual double now() const = 0;
  // Seconds on a steady clock, for measuring durations.
  virtual double steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double steady() const override;
  // The process-wide instance.
  static const SystemClock& instance();
};

// A clock that only moves when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall = 1700000000.0) : wall_(wall), steady_(1000.0) {}
  double now() const override { return wall_.load(); }
  double steady() const override { return steady_.load(); }
  void set(double wall) { wall_.store(wall); }
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    steady_.store(steady_.load() + seconds);
  }

 private:
  std::atomic<double> wall_;
  std::atomic<double> steady_;
};

}  // namespace tallyrig
