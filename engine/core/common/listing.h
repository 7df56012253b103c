#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// The order in which the exports meet a folder's entries: by name ignoring
// ASCII case, then by bytes ("lidarA.BAG" before "LIDARB.bag", "A" before "a").
bool listingLess(std::string_view a, std::string_view b);

// The names of a folder's entries (no recursion, no "." or ".."), in listing
// order; none when the folder cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder);

}  // namespace talvex
