/*
 * Cuts the text into copied lines in one forward pass; a break at the very end adds no empty line
 * after it.
 */
#include "engine/core/common/lignes.h"

namespace talvex {

std::vector<std::string> lignes(std::string_view text, bool dropEmpty) {
    std::vector<std::string> out;
    size_t start = 0, i = 0;
    const size_t n = text.size();
    auto emit = [&](size_t end) {
        if (!dropEmpty || end > start) out.emplace_back(text.substr(start, end - start));
    };
    while (i < n) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            emit(i);
            // "a\r\nb" gives two lines: stepping over both characters keeps the LF from ending an
            // empty line.
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) emit(n);
    return out;
}

}  // namespace talvex
