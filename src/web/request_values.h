// How the endpoints read values from a JSON request body: the "missing" test of required
// values, the integer reading of settings, and the text form of a value.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tallyrig {

// True when `v` is false-valued: null, false, the number 0, empty text, an empty array or object.
bool is_false_valued(const Json& v);

// True when `body` lacks `key` or holds a false-valued value under it.
bool is_missing(const Json& body, std::string_view key);

// The integer reading: a number truncated toward zero, true and false as 1 and 0, text holding
// a whole decimal number (optional sign, optional surrounding white space). Anything else, and a
// value outside the 64-bit range, is refused (nullopt).
std::optional<std::int64_t> read_integer(const Json& v);

// The integer reading for a setting whose only test is a range: a whole number beyond the 64-bit
// range reads as the range's nearer end, so it fails the test as the number itself would.
std::optional<std::int64_t> read_integer_saturating(const Json& v);

// The text form of a value: text as it is, a number as its decimal text (an integer as its
// digits, a fraction in its shortest form), anything else as its compact JSON text.
std::string text_form(const Json& v);

// The address ("ip") of a request: its text; nullopt when it is missing or not text (a
// non-text address is answered like a missing one).
std::optional<std::string> request_address(const Json& body);

// The value under `key` when it is text, "" when it is missing; nullopt for a present value that
// is not text.
std::optional<std::string> optional_text(const Json& body, std::string_view key);

}  // namespace tallyrig
