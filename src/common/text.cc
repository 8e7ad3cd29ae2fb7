#include "common/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace tallyrig {
namespace {

// Length in bytes of the UTF-8 sequence starting at s[i]; 1 for an invalid lead or a cut tail.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// White space as Unicode defines it for text: the space separators and the characters of the
// blank, line and paragraph breaking classes (tab, line ends, NEL, the ideographic space, ...).
bool is_white_space(utf8proc_int32_t c) {
  if (utf8proc_category(c) == UTF8PROC_CATEGORY_ZS) return true;
  switch (utf8proc_get_property(c)->bidi_class) {
    case UTF8PROC_BIDI_CLASS_WS:
    case UTF8PROC_BIDI_CLASS_B:
    case UTF8PROC_BIDI_CLASS_S:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += sequence_length(s, i);
  return std::string(s.substr(0, i));
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += sequence_length(s, i);
  return count;
}

std::string_view trim(std::string_view s) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t first = s.size();  // the first code point kept
  std::size_t end = 0;           // one past the last one kept
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    const bool space = n > 0 && is_white_space(c);
    if (n <= 0) n = 1;  // a byte that is not UTF-8 is kept, as any other character
    if (!space) {
      first = std::min(first, i);
      end = i + static_cast<std::size_t>(n);
    }
    i += static_cast<std::size_t>(n);
  }
  return first < end ? s.substr(first, end - first) : std::string_view();
}

}  // namespace tallyrig
