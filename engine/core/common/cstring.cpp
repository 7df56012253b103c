#include "engine/core/common/cstring.h"

#include <algorithm>
#include <cstring>

namespace talvex {

int32_t writeCString(std::string_view text, char* buf, int32_t cap) {
    if (cap <= 0) return int32_t(int64_t(cap) - 1 < INT32_MIN ? INT32_MIN : int64_t(cap) - 1);
    const int64_t m = std::min<int64_t>(int64_t(text.size()), int64_t(cap) - 1);
    if (m > 0) std::memcpy(buf, text.data(), size_t(m));
    buf[m] = '\0';
    return int32_t(m);
}

namespace {

// The length of the valid UTF-8 sequence at s[i], 0 when none starts there;
// `announced` is the length its first byte claims (0 for a stray byte).
size_t validSequence(std::string_view s, size_t i, size_t& announced) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return announced = 1;
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    announced = len;
    if (len == 0 || s.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

}  // namespace

std::string sanitizeUtf8(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        size_t len = 0;
        if (const size_t ok = validSequence(s, i, len)) {
            out.append(s.substr(i, ok));
            i += ok;
            continue;
        }
        out.append(kReplacement);
        // Skip the maximal prefix of a would-be sequence, at least one byte.
        size_t k = 1;
        while (len > 1 && k < len && i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
        i += k;
    }
    return out;
}

bool isValidUtf8(std::string_view s) {
    size_t announced = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t len = validSequence(s, i, announced);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string fromCString(const char* text) {
    if (text == nullptr) return {};
    return sanitizeUtf8(std::string_view(text, std::strlen(text)));
}

}  // namespace talvex
