/*
 * Turns values into report text and setting text into numbers, keeping no state between calls
 * except one cached locale. The three number readers first strip blanks through skipSpace; the
 * floating-point ones then hand the rest to talvex::parseDoublePrefix, while leadingInt
 * accumulates digits itself. Text that doesn't parse yields zero or is skipped, so no error is
 * reported.
 */
#include "tools/varu/text.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "engine/core/common/numfmt.h"

namespace gorran {

std::string cfmt(const char* format, ...) {
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    // uselocale switches the calling thread only, so other threads keep their locale; the previous
    // one must be put back before returning.
    const locale_t previous = ::uselocale(cLocale);
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so a second pass needs its own copy.
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string out;
    // n excludes the terminator: 511 characters fit, 512 take the second pass. A negative n leaves
    // the result empty.
    if (n >= 0 && size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else if (n >= 0) {
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(size_t(n));
    }
    va_end(again);
    va_end(args);
    ::uselocale(previous);
    return out;
}

std::string cleanMessage(const char* text) {
    if (!text) return "?";
    std::string s(text);
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    constexpr size_t kMax = 220;
    if (s.size() > kMax) {
        size_t cut = kMax;
        // Step back over continuation bytes so that no character is split.
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

namespace {

std::string_view skipSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

}  // namespace

double leadingDouble(std::string_view text) {
    auto [v, used] = talvex::parseDoublePrefix(skipSpace(text));
    return used == 0 ? 0.0 : v;
}

int leadingInt(std::string_view text) {
    std::string_view s = skipSpace(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    long long v = 0;
    bool any = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        any = true;
        // Further digits are consumed but ignored once another could overflow; v is by then far
        // beyond the int range, so the clamp still saturates.
        if (v < LLONG_MAX / 10) v = v * 10 + (s.front() - '0');
        s.remove_prefix(1);
    }
    if (!any) return 0;
    if (negative) v = -v;
    return int(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
}

std::vector<double> parsePresses(std::string_view text) {
    std::vector<double> out;
    for (;;) {
        const size_t comma = text.find(',');
        // At the last piece comma is npos, so substr takes all that remains.
        const std::string_view piece = skipSpace(text.substr(0, comma));
        auto [v, used] = talvex::parseDoublePrefix(piece);
        if (used > 0 && std::isfinite(v)) out.push_back(v);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace gorran
