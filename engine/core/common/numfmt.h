#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace talvex {

// Locale-independent number text. The desktop application sets the C locale
// from the user's environment in this process, so nothing here goes through
// printf or streams.

// Shortest text that reads back to the same double, in the style "1.0", "0.25",
// "1e-05", "1.5e+16", "nan", "inf", "-inf": scientific when the decimal
// exponent is below -4 or at least 16, always with a fraction part otherwise.
std::string formatShortest(double v);

// The same for a float (shortest for 32 bits).
std::string formatShortest(float v);

// Appends formatShortest(v): the same text, built in place for bulk writers.
void appendShortest(std::string& out, double v);
void appendShortest(std::string& out, float v);

// Fixed notation with `decimals` digits after the point ("%.{decimals}f").
std::string formatFixed(double v, int decimals);
// The same with a sign always written ("%+.{decimals}f"): "+0.50", "-1.25".
std::string formatFixedSigned(double v, int decimals);
// Fixed notation where an exact tie rounds away from zero ("0.063" for 0.0625
// at three decimals, where "%.3f" gives "0.062"); otherwise as formatFixed.
std::string formatFixedHalfAway(double v, int decimals);
void appendFixedHalfAway(std::string& out, double v, int decimals);

// Appends the integer in decimal.
std::string formatInt(long long v);

// Parses a whole decimal number (optional leading '+' or '-', leading and
// trailing ASCII blanks allowed); nothing for empty or malformed text.
std::optional<double> parseDouble(std::string_view text);
std::optional<long long> parseInt(std::string_view text);

// Parses the longest number prefix of `text`, like strtod in the C locale:
// returns the value and the count of characters used (0 when none).
std::pair<double, size_t> parseDoublePrefix(std::string_view text);

}  // namespace talvex
