#include "engine/core/io/xyz_reader.h"

#include <cmath>

#include "engine/core/common/huge_pages.h"
#include "engine/core/io/cloud_files.h"

namespace talvex::CloudReader {

namespace {

// 0.1, 0.1*0.1, ...: the fraction weights exactly as repeated multiplication
// gives them, so a table lookup matches the digit-by-digit rule.
struct FractionWeights {
    static constexpr int kCount = 40;
    double w[kCount];
    FractionWeights() {
        double f = 0.1;
        for (int i = 0; i < kCount; ++i) {
            w[i] = f;
            f *= 0.1;
        }
    }
};
const FractionWeights kWeights;

inline double powerOfTen(int e) {
    static const double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (e >= 0 && e <= 22) return exact[e];
    return std::pow(10.0, double(e));
}

inline bool isDigit(uint8_t c) { return uint8_t(c - '0') < 10; }

// Reads a number from the token starting at p (ending at `end`): sign, digits,
// fraction, exponent, stopping at the first byte that does not fit. A token
// without digits reads as 0. Returns the position after the bytes used and
// whether a digit was seen.
inline const uint8_t* parseNumber(const uint8_t* p, const uint8_t* end, double& out, bool& sawDigit) {
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    // Whole part: exact in 64-bit integers while below 2^53, where the
    // double accumulation value * 10 + digit is exact too.
    uint64_t whole = 0;
    int wholeDigits = 0;
    const uint8_t* q = p;
    while (q < end && isDigit(*q) && wholeDigits < 15) {
        whole = whole * 10 + (*q - '0');
        ++q;
        ++wholeDigits;
    }
    double v = double(whole);
    while (q < end && isDigit(*q)) {
        v = v * 10 + double(*q - '0');
        ++q;
        ++wholeDigits;
    }
    bool any = wholeDigits > 0;
    if (q < end && *q == '.') {
        ++q;
        int k = 0;
        double f = 0;
        while (q < end && isDigit(*q)) {
            if (k < FractionWeights::kCount) {
                f = kWeights.w[k];
            } else {
                f *= 0.1;
            }
            v += double(*q - '0') * f;
            ++q;
            ++k;
        }
        any = any || k > 0;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        const uint8_t* r = q + 1;
        bool eneg = false;
        if (r < end && (*r == '+' || *r == '-')) {
            eneg = *r == '-';
            ++r;
        }
        int e = 0;
        bool edigits = false;
        while (r < end && isDigit(*r)) {
            // Saturate: past a few hundred every result is 0 or infinite.
            if (e < 100000) e = e * 10 + (*r - '0');
            ++r;
            edigits = true;
        }
        if (edigits) {
            // 0 stays 0 however large the exponent (never 0 * inf).
            if (v != 0) v *= powerOfTen(eneg ? -e : e);
            q = r;
        } else {
            // "2e" and "2e+": the exponent marker alone multiplies by 10^0.
            q = r;
        }
    }
    out = neg ? -v : v;
    sawDigit = any;
    return q;
}

inline uint8_t clampByte(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 255) return 255;
    return uint8_t(v);
}

inline bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }
inline bool isLineEnd(uint8_t c) { return c == '\n' || c == '\r'; }

}  // namespace

PointCloud parseXYZ(std::span<const uint8_t> bytes) {
    PointCloud cloud;
    const uint8_t* p = bytes.data();
    const uint8_t* const end = p + bytes.size();
    // A guess (lines of three coordinates rarely take fewer than 24 bytes);
    // the arrays grow past it when needed.
    const size_t guess = bytes.size() / 24;
    reserveLarge(cloud.x, guess);
    reserveLarge(cloud.y, guess);
    reserveLarge(cloud.z, guess);

    // Lines may carry different columns; an attribute first seen on a later
    // line is back-filled (intensity 0, the default colour) so every array
    // stays empty or as long as the positions.
    bool withIntensity = false, withColor = false;
    const RGB8 fill = RGB8::doduzDefault();
    double vals[8];

    while (p < end) {
        const uint8_t c = *p;
        if (isLineEnd(c)) {
            ++p;
            continue;
        }
        if (c == '#') {
            while (p < end && *p != '\n') ++p;
            continue;
        }
        int k = 0;
        bool anyDigit = false;
        while (p < end && !isLineEnd(*p)) {
            if (isBlank(*p)) {
                ++p;
                continue;
            }
            if (k < 8) {
                bool digit = false;
                p = parseNumber(p, end, vals[k], digit);
                anyDigit = anyDigit || digit;
                ++k;
            }
            // The rest of the token (or a ninth token onward) is skipped.
            while (p < end && !isBlank(*p) && !isLineEnd(*p)) ++p;
        }
        // Fewer than three numbers (a PTS count line), or only words without
        // digits (column titles): no point.
        if (k < 3 || !anyDigit) continue;

        const size_t n = cloud.x.size();
        cloud.x.push_back(float(vals[0]));
        cloud.y.push_back(float(vals[1]));
        cloud.z.push_back(float(vals[2]));

        const bool lineColor = k >= 6;
        const bool lineIntensity = k == 4 || k >= 7;
        if (lineColor && !withColor) {
            withColor = true;
            cloud.red.assign(n, fill.r);
            cloud.green.assign(n, fill.g);
            cloud.blue.assign(n, fill.b);
        }
        if (lineIntensity && !withIntensity) {
            withIntensity = true;
            cloud.intensity.assign(n, 0);
        }
        if (withColor) {
            if (lineColor) {
                cloud.red.push_back(clampByte(vals[3]));
                cloud.green.push_back(clampByte(vals[4]));
                cloud.blue.push_back(clampByte(vals[5]));
            } else {
                cloud.red.push_back(fill.r);
                cloud.green.push_back(fill.g);
                cloud.blue.push_back(fill.b);
            }
        }
        if (withIntensity) {
            cloud.intensity.push_back(lineIntensity ? clampByte(k == 4 ? vals[3] : vals[6]) : 0);
        }
    }
    return cloud;
}

PointCloud readXYZ(const std::string& path) {
    const MappedFile file = mapCloudFile(path);
    return parseXYZ(file.bytes());
}

}  // namespace talvex::CloudReader
