#pragma once
#include <string_view>

namespace talvex {

// One line to standard error in a single write call; a failed write is ignored.
void elog(std::string_view text);

}  // namespace talvex
