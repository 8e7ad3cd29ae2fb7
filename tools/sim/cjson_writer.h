// Writes JSON text the way the miner firmware's JSON library prints it: keys in insertion order,
// either compact (one line) or "formatted" (a newline after each object member, one tab of indent
// per level of objects and arrays, "key":<TAB>value, array items on one line separated by ", "). Numbers print as %1.15g,
// or %1.17g when 15 digits do not read back; NaN and infinities print as null.
// Not thread-safe; one writer per body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyrig::sim {

class CJsonWriter {
 public:
  explicit CJsonWriter(bool formatted) : formatted_(formatted) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Names the next value; only inside an object.
  CJsonWriter& key(std::string_view name);

  void number(double value);
  void string(std::string_view value);
  void boolean(bool value);
  void null();

  // Shorthands for one object member.
  void num(std::string_view name, double value) { key(name).number(value); }
  void str(std::string_view name, std::string_view value) { key(name).string(value); }
  void flag(std::string_view name, bool value) { key(name).boolean(value); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    int items;
  };
  void before_value();
  void write_string(std::string_view value);

  bool formatted_;
  int depth_ = 0;  // nesting of objects and arrays, as the indent counts it
  std::vector<Level> stack_;
  bool keyed_ = false;
  std::string out_;
};

// The text of one number as the firmware prints it.
std::string format_number(double value);

// A float32 reading as the firmware stores it: the value rounded to float precision.
double as_float32(double value);
// A float32 reading rounded to 7 decimals, as firmware v2.12 and later print most floats.
double round7(double value);

// The old text form of a difficulty (v2.10): two decimals, a space and an SI suffix
// ("4.29 G"); below 1000 the whole number and a space ("512 ").
std::string suffix_string_v210(std::uint64_t value);

}  // namespace tallyrig::sim
