// UTF-8 helpers. Lengths are counted in code points, as the product's limits are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyrig {

// The first `n` code points of `s` (all of it when shorter). Bytes that are not valid UTF-8
// count as one code point each.
std::string utf8_prefix(std::string_view s, std::size_t n);

// Number of code points in `s`, counted as utf8_prefix counts them.
std::size_t utf8_length(std::string_view s);

// `s` without leading and trailing white space (Unicode's, the no-break and ideographic spaces
// among it).
std::string_view trim(std::string_view s);

}  // namespace tallyrig
