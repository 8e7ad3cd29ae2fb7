// One telemetry sample of a device's history, stored compactly (112 bytes) because a fleet
// keeps up to 720 of them per device. Each field holds what the miner sent, with its JSON kind
// (null, boolean, integer, float, text, or any other JSON value) kept exactly.
// Not thread-safe by itself: points live inside a DeviceState, guarded by the table's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace tallyrig {

class HistoryPoint {
 public:
  enum Field : std::uint8_t {
    kHashRate,
    kTemp,
    kVrTemp,
    kPower,
    kVoltage,
    kCoreVoltage,
    kFrequency,
    kSharesAccepted,
    kSharesRejected,
    kBestDiff,
    kBestSessionDiff,
    kUptime,
  };
  static constexpr int kFieldCount = 12;
  // Key of each field in a point, in the point's order (after "t").
  static constexpr std::array<std::string_view, kFieldCount> kKeys = {
      "hashRate",  "temp",           "vrTemp",         "power",    "voltage",         "coreVoltage",
      "frequency", "sharesAccepted", "sharesRejected", "bestDiff", "bestSessionDiff", "uptime"};
  // Key of each field in the miner's telemetry record.
  static constexpr std::array<std::string_view, kFieldCount> kRecordKeys = {
      "hashRate",       "temp",        "vrTemp",          "power",
      "voltage",        "coreVoltage", "frequency",       "sharesAccepted",
      "sharesRejected", "bestDiff",    "bestSessionDiff", "uptimeSeconds"};

  HistoryPoint();
  ~HistoryPoint();
  HistoryPoint(const HistoryPoint& other);
  HistoryPoint(HistoryPoint&& other) noexcept;
  HistoryPoint& operator=(const HistoryPoint& other);
  HistoryPoint& operator=(HistoryPoint&& other) noexcept;

  // The point for a telemetry record taken at time t: each field copied as sent, a missing one
  // defaulting to 0 (the two difficulty fields to the text "0").
  static HistoryPoint from_record(double t, const Json& record);

  double t = 0;

  // The field as a JSON value, exactly as it was stored.
  Json get(Field f) const;
  void set(Field f, const Json& value);

  // The field's value when it is a JSON number (integer or float); none for anything else.
  std::optional<double> number(Field f) const;
  // True when the field holds a JSON integer.
  bool is_integer(Field f) const;

  // {"t": t, "hashRate": ..., ..., "uptime": ...} in the point's key order.
  Json to_json() const;

 private:
  enum Tag : std::uint8_t {
    kNull,
    kFalse,
    kTrue,
    kInt,
    kUint,
    kFloat,
    kHeap,        // payload points to a heap-held Json (long text, arrays, objects)
    kShortText0,  // kShortText0 + n: text of n <= 8 bytes held in the payload itself
  };
  static_assert(kShortText0 + 8 < 16, "a tag fits in four bits");

  std::uint8_t tag(int f) const { return (tags_ >> (4 * f)) & 0xF; }
  void set_tag(int f, std::uint8_t tag) {
    tags_ = (tags_ & ~(std::uint64_t{0xF} << (4 * f))) | (std::uint64_t{tag} << (4 * f));
  }
  void clear(Field f);
  void copy_from(const HistoryPoint& other);

  // Four bits of tag per field (all zero: every field null). The tags come first, so a reading
  // of the first field touches one cache line of the point, not two.
  std::uint64_t tags_ = 0;
  std::array<std::uint64_t, kFieldCount> payload_{};
};

}  // namespace tallyrig
