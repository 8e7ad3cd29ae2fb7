// Number forms shared by every output of the program (API answers, recommendation texts, CSV
// rows, banner). All rounding works from the exact binary value of the double, exact ties going
// to the even digit. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"

namespace tallyrig {

// Fixed-point text with `decimals` digits after the point: fixed(0.125, 2) == "0.12",
// fixed(54.75, 1) == "54.8", fixed(2.0, 0) == "2". NaN and infinities print as "nan", "inf", "-inf".
std::string fixed(double x, int decimals);

// x rounded to `decimals` digits after the point, as a double (round(55.25, 1) == 55.2).
double round_to(double x, int decimals);

// x rounded to a whole number, ties to even (44.5 -> 44, 45.5 -> 46).
double round_half_even(double x);

// Shortest text that reads back to the same double, always with a fraction or an exponent:
// 1135.0 -> "1135.0", 1137.5 -> "1137.5", 1e+16 -> "1e+16".
std::string shortest(double x);

// Room that put_shortest() needs: sign, 17 digits, point, zeros or an exponent.
inline constexpr std::size_t kShortestChars = 32;

// Writes shortest(x) for a finite x at `first` (kShortestChars of room) and returns its end.
// The form is the one JSON numbers take in every answer: digits with ".0" when whole, plain
// decimals from 1e-5 to below 1e15, an exponent of at least two digits beyond ("1e+16", "1e-05").
char* put_shortest(char* first, double x);

// "Plain form" of a JSON number: an integer as its digits, a float as shortest(). Any other JSON
// value prints as its compact JSON text (a string without quotes).
std::string plain(const Json& v);

}  // namespace tallyrig
