// The daily telemetry CSV log: one row per successful poll, appended to
// LOG_DIR/<sanitised label>_<local YYYY-MM-DD>.csv. Files are only ever appended to; the header
// line is written by the append that creates a file.
//
// Thread-safe: appends from any number of threads are serialised by the log's own lock, so each
// new file gets exactly one header and every row lands whole (one write of the complete line).
// No file stays open between appends.
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "fleet/history_point.h"

namespace tallyrig {

class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Local calendar time as the log reads it: today's date for file names, and the local time of a
// sample for its iso_time column. Thread-safe.
class LocalTime {
 public:
  virtual ~LocalTime() = default;
  // Wall-clock seconds since the epoch, now.
  virtual std::time_t now() const = 0;
  // `t` as calendar time in the zone whose dates the log uses.
  virtual std::tm local(std::time_t t) const = 0;
};

// The host's clock and time zone.
class SystemLocalTime final : public LocalTime {
 public:
  std::time_t now() const override;
  std::tm local(std::time_t t) const override;
  static const SystemLocalTime& instance();
};

inline constexpr std::string_view kCsvHeader =
    "timestamp,iso_time,hashrate_ghs,asic_temp_c,vr_temp_c,power_w,voltage_mv,core_voltage_mv,"
    "frequency_mhz,shares_accepted,shares_rejected,uptime_s";

// `label` with every code point that is not a letter, a number, "-" or "_" replaced by "_"
// (one "_" per code point; a byte that is not UTF-8 counts as one code point).
std::string sanitize_label(std::string_view label);

// `t` as local time "YYYY-MM-DDTHH:MM:SS.ffffff", rounded to the microsecond, without the
// fraction when it is zero.
std::string iso_local_time(double t, const LocalTime& local);

// The row for `point`, without its line feed. Throws CsvError when a fixed-point column holds
// anything but a number. The three share/uptime columns write a number in its plain form; any
// other value has a form of its own: null as an empty field, text as it is, anything else as its
// compact JSON text, with ",", '"' and control characters replaced by "_" so that the row keeps
// its twelve fields.
std::string csv_row(const HistoryPoint& point, const LocalTime& local);

class CsvLog {
 public:
  // `log_dir` must exist (it is never created here); `local` must outlive the log.
  explicit CsvLog(std::string log_dir, const LocalTime& local = SystemLocalTime::instance());

  // Appends the row for `point` to today's file of `label`, creating the file with its header
  // when absent. Throws CsvError (naming the file and the reason) when the file cannot be
  // written or a value has no form in its column; a file created by the failing call keeps its
  // header line.
  void append_csv(const std::string& label, const HistoryPoint& point) EXCLUDES(mu_);

  // The file name that an append for `label` would write to now.
  std::string file_name(std::string_view label) const;

  const std::string& log_dir() const { return log_dir_; }

 private:
  const std::string log_dir_;
  const LocalTime& local_;
  Mutex mu_;
};

}  // namespace tallyrig
