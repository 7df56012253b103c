/*
 * Turns numbers into text and back, with the digits coming from std::to_chars and std::from_chars,
 * which ignore the locale. The shortest writers keep just enough digits to read the same value
 * back, while the fixed ones write a given number of decimals. Parsing a whole double runs the
 * prefix reader on the trimmed text and accepts the result only if nothing is left over.
 */
#include "engine/core/common/numfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace talvex {

namespace {

// Takes the shortest digits and the exponent from the scientific form, then places the point by
// hand, because here the exponent alone decides between the two notations.
template <typename T>
std::string shortestImpl(T v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci is like "-1.2345e+06": split digits and exponent.
    const auto epos = sci.find('e');
    const int exp10 = std::atoi(sci.c_str() + epos + 1);
    std::string mant = sci.substr(0, epos);
    const bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    if (exp10 < -4 || exp10 >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += e;
        return out;
    }
    // 0.00025 has digits "25" and exponent -4, so three zeros go between the point and the digits.
    if (exp10 < 0) {
        out += "0." + std::string(size_t(-exp10 - 1), '0') + digits;
    } else if (size_t(exp10) + 1 >= digits.size()) {
        // 1500 has digits "15" and exponent 3: two zeros fill it up to four places, giving
        // "1500.0".
        out += digits + std::string(size_t(exp10) + 1 - digits.size(), '0') + ".0";
    } else {
        // 12.5 has digits "125" and exponent 1, so the point goes after the second digit.
        out += digits.substr(0, size_t(exp10) + 1) + "." + digits.substr(size_t(exp10) + 1);
    }
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string formatShortest(double v) { return shortestImpl(v); }
std::string formatShortest(float v) { return shortestImpl(v); }

namespace {

// From 1e-4 up to where the type still holds every whole number, the
// shortest text is the shortest fixed notation (no exponent below -4 or of 16
// there, and every digit before the point significant).
template <typename T>
void appendShortestImpl(std::string& out, T v) {
    const T a = std::fabs(v);
    // 1e7 lies below 2^24 and 1e15 below 2^53, up to which float and double hold every whole
    // number.
    const T top = sizeof(T) == 4 ? T(1e7) : T(1e15);
    // Written as a negation so that NaN, which fails both comparisons, also goes to shortestImpl,
    // along with zero and the infinities.
    if (!(a >= T(1e-4) && a < top)) {
        out += shortestImpl(v);
        return;
    }
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    // Fixed notation writes a whole number without a point: 3 comes out as "3" and becomes "3.0".
    if (std::find(buf, r.ptr, '.') == r.ptr) out += ".0";
}

}  // namespace

void appendShortest(std::string& out, double v) { appendShortestImpl(out, v); }
void appendShortest(std::string& out, float v) { appendShortestImpl(out, v); }

std::string formatFixed(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    // A text too long for the buffer gives "nan" rather than a cut number.
    if (r.ec != std::errc()) return "nan";
    return std::string(buf, r.ptr);
}

std::string formatFixedSigned(double v, int decimals) {
    const std::string s = formatFixed(v, decimals);
    // The sign is read from the text, so -0.001 at two decimals stays "-0.00" and gets no plus.
    if (!s.empty() && s[0] == '-') return s;
    std::string out(1, '+');
    out.append(s);
    return out;
}

void appendFixedHalfAway(std::string& out, double v, int decimals) {
    // v lies exactly halfway between two texts when v * 10^d is a whole
    // number and a half, that is when v * 2^(d+1) is an odd whole number
    // (the power of five divides out); scaling by two is exact.
    const double twice = std::ldexp(std::fabs(v), decimals + 1);
    // 0.0625 at three decimals gives 0.0625 x 2^4 = 1, which is odd, hence a tie. From 2^53 up
    // every double is an even whole number, so no tie is possible there; NaN and infinity fail the
    // comparison and take this branch too.
    if (!(decimals >= 0 && decimals <= 40 && twice < 0x1p53 && std::fmod(twice, 2.0) == 1.0)) {
        if (!std::isfinite(v)) {
            out += formatFixed(v, decimals);
            return;
        }
        char buf[512];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        if (r.ec != std::errc()) {
            out += "nan";
            return;
        }
        out.append(buf, r.ptr);
        return;
    }
    // A tie: the magnitude has exactly d+1 decimals, the last a 5; drop it and
    // add one unit of the last kept place.
    char buf[96];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, decimals + 1);
    // For 0.0625 at three decimals, "0.0625" loses its last digit and becomes "0.062", which the
    // loop raises to "0.063".
    std::string digits(buf, r.ptr - 1);
    // With no decimals, 2.5 leaves "2." once the 5 is gone, so the point goes as well.
    if (digits.back() == '.') digits.pop_back();
    int i = int(digits.size()) - 1;
    // Adds one from the right: each 9 turns to 0 and carries on, stepping over the point, until
    // another digit takes the carry.
    for (; i >= 0; --i) {
        if (digits[size_t(i)] == '.') continue;
        if (digits[size_t(i)] != '9') {
            ++digits[size_t(i)];
            break;
        }
        digits[size_t(i)] = '0';
    }
    // The carry ran off the front: 9.5 at no decimals has become "0" and needs a leading 1 to read
    // "10".
    if (i < 0) digits.insert(digits.begin(), '1');
    if (std::signbit(v)) out += '-';
    out += digits;
}

std::string formatFixedHalfAway(double v, int decimals) {
    std::string out;
    appendFixedHalfAway(out, v, decimals);
    return out;
}

std::string formatInt(long long v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // A long long takes at most 20 characters with its sign, so the buffer cannot run out.
    return std::string(buf, r.ptr);
}

std::pair<double, size_t> parseDoublePrefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
        // from_chars would accept a minus of its own, so without this test "--5" would read as 5.
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) return {0.0, 0};
    }
    // from_chars rejects a leading '+', and handles "inf"/"nan" itself.
    double v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Keep strtod's answer for overflow and underflow: +-HUGE_VAL or 0.
        std::string tmp(s.substr(i, size_t(r.ptr - (s.data() + i))));
        bool tiny = tmp.find_first_of("123456789") != std::string::npos &&
                    (tmp.find("e-") != std::string::npos || tmp.find("E-") != std::string::npos);
        v = tiny ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
        return {0.0, 0};
    }
    (void)start;
    // The count runs from the start of s, so it includes the skipped blanks and the sign.
    return {neg ? -v : v, size_t(r.ptr - s.data())};
}

std::optional<double> parseDouble(std::string_view text) {
    std::string_view s = trimBlanks(text);
    if (s.empty()) return std::nullopt;
    auto [v, used] = parseDoublePrefix(s);
    // "12x" uses two of its three characters and is refused.
    if (used == 0 || used != s.size()) return std::nullopt;
    return v;
}

std::optional<long long> parseInt(std::string_view text) {
    std::string_view s = trimBlanks(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value out of range gives nothing, as do leftovers: "12.0" stops at the point.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace talvex
