#include "common/text.h"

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

// The code point of one sequence as sequence_length() delimits it; a lone invalid byte stands
// for itself (and so is never white space above 0x7F).
char32_t code_point(std::string_view seq) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(seq[i]));
  };
  switch (seq.size()) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0) < 0x80 ? b(0) : 0xFFFD;
  }
}

// Unicode white space: the space separators and the characters of the blank, line and
// paragraph breaking classes (tab, line ends, the ASCII separators 0x1C to 0x1F, NEL, ...).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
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
  std::size_t first = 0;
  while (first < s.size()) {
    const std::size_t len = sequence_length(s, first);
    if (!is_white_space(code_point(s.substr(first, len)))) break;
    first += len;
  }
  std::size_t last = s.size();  // one past the last code point kept
  while (last > first) {
    // The last sequence: back over up to three continuation bytes to a lead that spans to here.
    std::size_t start = last - 1;
    while (start > first && last - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (start + sequence_length(s, start) != last) start = last - 1;
    if (!is_white_space(code_point(s.substr(start, last - start)))) break;
    last = start;
  }
  return s.substr(first, last - first);
}

}  // namespace tallyrig
