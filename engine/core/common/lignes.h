#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// Splits at LF, CRLF (one break) and lone CR; drops empty lines when asked.
std::vector<std::string> lignes(std::string_view text, bool dropEmpty);

}  // namespace talvex
