#pragma once
// Text helpers of the runner: its report lines and the settings it reads.
#include <string>
#include <string_view>
#include <vector>

namespace gorran {

// printf-style formatting in the C locale, whatever the process locale.
std::string cfmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An exception's text made fit for one report line: none reads "?", carriage
// returns and line feeds become spaces, and a text over 220 bytes is cut at
// the last whole UTF-8 character within them.
std::string cleanMessage(const char* text);

// The longest leading floating-point number of the text (leading blanks
// allowed); 0 when there is none.
double leadingDouble(std::string_view text);
// The longest leading decimal integer (leading blanks and a sign allowed),
// saturated to the int range; 0 when there is none.
int leadingInt(std::string_view text);

// STATION press times: the text split at each comma; each piece's leading
// number (after blanks) in order; pieces without a finite one are skipped.
std::vector<double> parsePresses(std::string_view text);

}  // namespace gorran
