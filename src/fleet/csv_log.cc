/*
 * Turns telemetry samples into CSV rows and appends them to per-label daily files. csv_row builds
 * the twelve columns from the sample's time, the fixed-point readings of kFixedColumns and the raw
 * values of kPlainColumns, while iso_local_time and sanitize_label supply the time text and the
 * file-name stem. CsvLog::append_csv formats the row outside the lock, then under mu_ opens the
 * file, writes the header only when that same open created it, and writes the row with one write()
 * so that concurrent appends never split a line.
 */
#include "fleet/csv_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/numfmt.h"

namespace tallyrig {
namespace {

using Field = HistoryPoint::Field;

// Pairs a sample field with how many decimals fixed() rounds it to in its column.
struct FixedColumn {
  Field field;
  int decimals;
};

// Columns 3 to 9, in order.
constexpr std::array<FixedColumn, 7> kFixedColumns = {{
    {HistoryPoint::kHashRate, 2},
    {HistoryPoint::kTemp, 1},
    {HistoryPoint::kVrTemp, 1},
    {HistoryPoint::kPower, 2},
    {HistoryPoint::kVoltage, 0},
    {HistoryPoint::kCoreVoltage, 0},
    {HistoryPoint::kFrequency, 0},
}};

// Columns 10 to 12, in order.
constexpr std::array<Field, 3> kPlainColumns = {
    HistoryPoint::kSharesAccepted, HistoryPoint::kSharesRejected, HistoryPoint::kUptime};

std::string errno_text(int err) { return std::system_category().message(err); }

// A value of columns 10 to 12 that is not a number, in a form that keeps the row's fields.
std::string non_number_field(const Json& v) {
  if (v.is_null()) return {};
  std::string text =
      v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Replacing commas, quotes and control bytes keeps the row at twelve fields, while bytes from
    // 0x80 up pass through so UTF-8 text survives. For example, 1,2"x" followed by a line feed
    // becomes 1_2_x__.
    if (c == ',' || c == '"' || u < 0x20 || u == 0x7f) c = '_';
  }
  return text;
}

// Writes all of `text` with one write() call.
void write_once(int fd, std::string_view text, const std::string& name) {
  ssize_t n;
  // Retries only when interrupted before anything was written. A short write is reported rather
  // than resumed, so each row is always exactly one write().
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw CsvError("CSV log: cannot write " + name + ": " + errno_text(errno));
  if (static_cast<std::size_t>(n) != text.size()) {
    throw CsvError("CSV log: cannot write " + name + ": short write");
  }
}

// Closes the descriptor on every way out of append_csv, including throws. close() lets the normal
// path see a failed close, and setting fd_ to -1 stops the destructor from closing it a second
// time.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes now, reporting a failure.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::time_t SystemLocalTime::now() const { return std::time(nullptr); }

std::tm SystemLocalTime::local(std::time_t t) const {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

const SystemLocalTime& SystemLocalTime::instance() {
  static const SystemLocalTime clock;
  return clock;
}

std::string sanitize_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(label.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    bool keep = false;
    // An invalid byte is replaced on its own and the walk moves on by one byte, so each bad byte
    // yields exactly one "_".
    if (n <= 0) {
      n = 1;  // a byte that is not UTF-8
    } else if (c == '-' || c == '_') {
      keep = true;
    } else {
      // Only the letter and number categories are kept. Marks, punctuation, symbols and spaces all
      // become "_", so a combining accent after "e" gives "e_", and "." or "/" each give "_".
      switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    } else {
      out += '_';
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string iso_local_time(double t, const LocalTime& local) {
  if (!std::isfinite(t)) throw CsvError("CSV log: the sample's time is not a number");
  // Split off the fraction exactly and round it to six digits from the exact double.
  double seconds = std::floor(t);
  // Rounding to six places can carry a fraction just under one up to "1.000000". For example,
  // 1700000000.9999996 moves to second 1700000001 with micros 0, so no fraction is printed.
  const std::string fraction = fixed(t - seconds, 6);  // "0.dddddd" or "1.000000"
  long micros = 0;
  if (fraction[0] == '1') {
    seconds += 1;
  } else {
    micros = std::strtol(fraction.c_str() + 2, nullptr, 10);
  }
  const std::tm tm = local.local(static_cast<std::time_t>(seconds));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06ld", micros);
  return buf;
}

std::string csv_row(const HistoryPoint& point, const LocalTime& local) {
  // Whole seconds rounded by fixed(), so 1700000000.6 writes 1700000001 while iso_time keeps
  // .600000.
  std::string row = fixed(point.t, 0);
  row += ',';
  row += iso_local_time(point.t, local);
  for (const FixedColumn& col : kFixedColumns) {
    // A boolean reading is taken as the number it stands for (1 or 0), as elsewhere.
    std::optional<double> x = point.number(col.field);
    if (!x) {
      if (const Json v = point.get(col.field); v.is_boolean()) x = v.get<bool>() ? 1.0 : 0.0;
    }
    if (!x) {
      throw CsvError(
          "CSV log: " + std::string(HistoryPoint::kKeys[col.field]) + " is not a number (" +
          point.get(col.field).dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
    }
    row += ',';
    row += fixed(*x, col.decimals);
  }
  for (const Field f : kPlainColumns) {
    const Json v = point.get(f);
    row += ',';
    row += v.is_number() ? plain(v) : non_number_field(v);
  }
  return row;
}

CsvLog::CsvLog(std::string log_dir, const LocalTime& local)
    : log_dir_(std::move(log_dir)), local_(local) {}

std::string CsvLog::file_name(std::string_view label) const {
  // Uses the clock's current day, not the sample's time, so a sample appended after midnight lands
  // in the new day's file.
  const std::tm today = local_.local(local_.now());
  char date[32];
  std::snprintf(date, sizeof date, "_%04d-%02d-%02d.csv", today.tm_year + 1900, today.tm_mon + 1,
                today.tm_mday);
  return sanitize_label(label) + date;
}

void CsvLog::append_csv(const std::string& label, const HistoryPoint& point) {
  const std::string name = file_name(label);
  const std::string path = log_dir_ + "/" + name;
  // The row is formatted before the lock is taken; a value without a form fails the append only
  // after the file has been opened, as a failed write would.
  std::string row;
  std::string bad_value;
  try {
    row = csv_row(point, local_);
    row += '\n';
  } catch (const CsvError& e) {
    bad_value = e.what();
  }

  MutexLock lock(mu_);
  // O_EXCL ties creation to the header decision: only the call whose open created the file writes
  // the header, and an existing file, even an empty one, gets none. On EEXIST the file is reopened
  // for appending without O_CREAT.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw CsvError("CSV log: cannot open " + name + ": " + errno_text(errno));
  FileCloser file(fd);
  if (created) {
    std::string header(kCsvHeader);
    header += '\n';
    write_once(fd, header, name);
  }
  // The header is already written, so a file created by a failing call still starts with it and a
  // later append never adds a second one.
  if (!bad_value.empty()) throw CsvError(bad_value);
  write_once(fd, row, name);
  // Errors that close() reports are checked here rather than lost in the destructor.
  if (file.close() != 0) throw CsvError("CSV log: cannot write " + name + ": " + errno_text(errno));
}

}  // namespace tallyrig
