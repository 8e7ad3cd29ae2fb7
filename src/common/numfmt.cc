#include "common/numfmt.h"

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
  return Json(x).dump();
}

std::string plain(const Json& v) {
  if (v.is_number_float()) return shortest(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace tallyrig
