// Compact JSON text written in one pass into one buffer, as every answer of the service is
// written: the library's compact form with invalid UTF-8 replaced by U+FFFD, except that a float
// takes the truly shortest digits that read back to it (numfmt), where the library's own writer
// now and then prints one more. Several times faster than the library on large answers such as
// the whole fleet's summaries.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tallyrig {

// Appends the compact JSON text of `v` to `out`.
void append_json(std::string& out, const Json& v);

// Appends the members of the object `object` as they stand inside its braces ("k":v,"k2":v2),
// for text that adds members of its own. REQUIRES: object.is_object().
void append_members(std::string& out, const Json& object);

// Appends `s` as a JSON string value, quoted and escaped.
void append_json_string(std::string& out, std::string_view s);

// Appends a number as a JSON value of its kind prints: an integer's digits; a float's shortest
// form ("1135.0"), null for NaN and infinities.
void append_integer(std::string& out, std::int64_t i);
void append_float(std::string& out, double d);

// append_float(out, d) for a d that is usually a number of at most `decimals` (0 to 8) places,
// as round_to() gives: such a number is printed from its scaled integer without the general
// shortest-digits search; any other d takes the general way.
void append_rounded_float(std::string& out, double d, int decimals);

// The compact JSON text of `v`, in a buffer first given room for `expected_size` bytes (a large
// answer then grows without being copied along the way; untouched room costs no memory).
std::string write_json(const Json& v, std::size_t expected_size = 0);

}  // namespace tallyrig
