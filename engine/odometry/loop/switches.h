#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/common/numfmt.h"

namespace talvex::loopswitch {

// The loop-closure switches take only exact texts: a leading or trailing blank
// makes a value unparsable, which leaves the default.

// A decimal integer: an optional sign, then digits only.
inline std::optional<int64_t> integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    if (negative) {
        if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
        return int64_t(0 - v);
    }
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v);
}

// A text that is one complete floating-point number.
inline std::optional<double> decimal(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t')
        return std::nullopt;
    return parseDouble(s);
}

}  // namespace talvex::loopswitch
