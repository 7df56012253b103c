/*
 * Reads a folder's entry names and sorts them with a comparison that works on bytes, so the order
 * does not depend on the locale.
 */
#include "engine/core/common/listing.h"

#include <algorithm>
#include <filesystem>

namespace talvex {

namespace {

unsigned char foldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

bool listingLess(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = foldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = foldAscii(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    // One name is a prefix of the other once case is folded; the shorter goes first.
    if (a.size() != b.size()) return a.size() < b.size();
    // Names that differ only in case still get a fixed order, whatever order the folder gave them
    // in.
    return a < b;
}

std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    // An error midway also drops the names already gathered, so a partial list is not returned.
    if (ec) return std::nullopt;
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return listingLess(a, b); });
    return names;
}

}  // namespace talvex
