#include "common/numfmt.h"

#include <algorithm>
#include <charconv>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace tallyrig {

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // glibc's printf converts the exact binary value and rounds ties to even.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
  big.resize(static_cast<size_t>(n));
  return big;
}

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // Fast path, same result: scale by an exact power of ten. Below 2^52 every k + 1/2 is a double
  // and rounding is monotonic, so the computed product lies on the same side of k + 1/2 as the
  // exact x * 10^n, or on it. Off the half, its nearest integer k is the exact one, and k / 10^n
  // is correctly rounded by the division as the decimal text is by strtod. On it, print.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (decimals >= 0 && decimals < static_cast<int>(std::size(kPow10))) {
    const double p = kPow10[decimals];
    const double y = x * p;
    if (std::fabs(y) < 0x1p52) {
      const double floor_y = std::floor(y);
      const double frac = y - floor_y;  // exact below 2^52
      if (frac != 0.5) {
        const double k = frac < 0.5 ? floor_y : floor_y + 1;
        return k == 0 ? std::copysign(0.0, x) : k / p;
      }
    }
  }
  return std::strtod(fixed(x, decimals).c_str(), nullptr);
}

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  const int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(x);
  std::fesetround(old);
  return r;
}

std::string shortest(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[kShortestChars];
  return std::string(buf, put_shortest(buf, x));
}

char* put_shortest(char* first, double x) {
  if (std::signbit(x)) {
    *first++ = '-';
    x = -x;
  }
  if (x == 0) return std::copy_n("0.0", 3, first);
  // The shortest digits that read back to x, as d.ddde[+-]XX.
  char sci[kShortestChars];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* const e = std::find(static_cast<const char*>(sci), sci_end, 'e');
  char digits[kShortestChars];
  int k = 0;  // number of digits
  for (const char* c = sci; c != e; ++c) {
    if (*c != '.') digits[k++] = *c;
  }
  int exp10 = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), sci_end, exp10);
  const int n = exp10 + 1;  // position of the decimal point after the first digit
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {  // digits[000].0
    first = std::copy_n(digits, k, first);
    first = std::fill_n(first, n - k, '0');
    return std::copy_n(".0", 2, first);
  }
  if (0 < n && n <= kMaxExp) {  // dig.its
    first = std::copy_n(digits, n, first);
    *first++ = '.';
    return std::copy_n(digits + n, k - n, first);
  }
  if (kMinExp < n && n <= 0) {  // 0.[000]digits
    first = std::copy_n("0.", 2, first);
    first = std::fill_n(first, -n, '0');
    return std::copy_n(digits, k, first);
  }
  *first++ = digits[0];  // d[.igits]e+XX
  if (k > 1) {
    *first++ = '.';
    first = std::copy_n(digits + 1, k - 1, first);
  }
  *first++ = 'e';
  int shown = n - 1;
  *first++ = shown < 0 ? '-' : '+';
  if (shown < 0) shown = -shown;
  if (shown < 10) *first++ = '0';
  return std::to_chars(first, first + 4, shown).ptr;
}

std::string plain(const Json& v) {
  if (v.is_number_float()) return shortest(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace tallyrig
