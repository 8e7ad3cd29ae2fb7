// Compact JSON text written in one pass into one buffer: the same text as the library's own
// compact dump with invalid UTF-8 replaced by U+FFFD (json_text), several times faster on large
// answers such as the whole fleet's summaries. Numbers take their forms from numfmt.
// Thread-safe: pure functions.
#pragma once

#include <string>

#include "common/json.h"

namespace tallyrig {

// Appends the compact JSON text of `v` to `out`.
void append_json(std::string& out, const Json& v);

// The compact JSON text of `v`.
std::string write_json(const Json& v);

}  // namespace tallyrig
