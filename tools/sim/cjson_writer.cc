/*
 * Builds JSON text into one string as calls arrive, with a stack holding one Level per open object
 * or array. Every value writer first calls before_value(), which adds the separator unless key()
 * has already written it; key() writes the comma, newline and indent for an object member itself.
 * depth_ alone sets the tab indent, and only objects break lines, so array items stay on one line.
 */
#include "sim/cjson_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tallyrig::sim {

// A top-level value and the first item of a level get no separator; items is counted here only for
// values that follow no key.
void CJsonWriter::before_value() {
  if (keyed_) {  // an object member: key() wrote the separator
    keyed_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back().items++ > 0) out_ += formatted_ ? ", " : ",";
}

// Needs an open level on the stack. In formatted mode the leading tabs follow the newline that
// begin_object() or the previous member wrote.
CJsonWriter& CJsonWriter::key(std::string_view name) {
  Level& level = stack_.back();
  if (level.items++ > 0) {
    out_ += ',';
    if (formatted_) out_ += '\n';
  }
  if (formatted_) out_.append(static_cast<std::size_t>(depth_), '\t');
  write_string(name);
  out_ += ':';
  if (formatted_) out_ += '\t';
  keyed_ = true;
  return *this;
}

void CJsonWriter::begin_object() {
  before_value();
  out_ += '{';
  if (formatted_) out_ += '\n';
  ++depth_;
  stack_.push_back({true, 0});
}

// In formatted mode the closing brace goes on its own line, one level less indented; for the
// objects inside items in the formatted test depth_ is 3 here, so it gets two tabs. An empty
// object gets no extra newline.
void CJsonWriter::end_object() {
  const bool any = stack_.back().items > 0;
  stack_.pop_back();
  if (formatted_) {
    if (any) out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_ - 1), '\t');
  }
  --depth_;
  out_ += '}';
}

void CJsonWriter::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;  // arrays count as a level for the indent of objects inside them
  stack_.push_back({false, 0});
}

void CJsonWriter::end_array() {
  stack_.pop_back();
  --depth_;
  out_ += ']';
}

void CJsonWriter::number(double value) {
  before_value();
  out_ += format_number(value);
}

void CJsonWriter::string(std::string_view value) {
  before_value();
  write_string(value);
}

void CJsonWriter::write_string(std::string_view value) {
  out_ += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out_ += buf;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

void CJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void CJsonWriter::null() {
  before_value();
  out_ += "null";
}

std::string format_number(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%1.15g", value);
  // Round-trip check: 0.1 reads back from 15 digits, but as_float32(47.83) does not and prints as
  // 47.830001831054688.
  if (std::strtod(buf, nullptr) != value) std::snprintf(buf, sizeof buf, "%1.17g", value);
  return buf;
}

double as_float32(double value) { return static_cast<double>(static_cast<float>(value)); }

// Example: 41.3 as a float is 41.29999923..., times 1e7 rounds to 412999992, giving 41.2999992.
double round7(double value) { return std::round(as_float32(value) * 1e7) / 1e7; }

std::string suffix_string_v210(std::uint64_t value) {
  static constexpr char kSuffixes[] = "kMGTPE";
  if (value < 1000) return std::to_string(value) + " ";
  double scaled = static_cast<double>(value);
  int unit = -1;
  // The bound on unit keeps the index inside the six suffix letters; 284510000 leaves the loop as
  // 284.51 with unit 1 and prints 284.51 M.
  while (scaled >= 1000.0 && unit < 5) {
    scaled /= 1000.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %c", scaled, kSuffixes[unit]);
  return buf;
}

}  // namespace tallyrig::sim
