#include "common/numfmt.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
