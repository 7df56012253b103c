// Grey-world white balance of the 360 camera's frames.
#include <algorithm>
#include <cmath>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

namespace {

struct Sample {
    double r, g, b;
};

}  // namespace

// Takes each channel's mean over the band and the gain that brings it to the common mean. Later
// passes repeat this over samples that look near grey under the previous gains; the sums use the
// raw values, so each pass replaces the gains rather than multiplying them. Too small a picture,
// too short an array or 500 usable samples or fewer give gains of 1.
ImageColorizer::Gains ImageColorizer::neutralGains(const Decoded& d) {
    const Gains none{1, 1, 1};
    const int64_t w = d.w, h = d.h;
    if (w <= 8 || h <= 8 || int64_t(d.rgb.size()) < w * h * 3) return none;
    const int64_t shorter = std::min(w, h);
    // About 300 samples along the shorter side: 1200 pixels give a stride of 4.
    const int64_t s = shorter < 300 ? 1 : shorter / 300;
    std::vector<Sample> samples;
    samples.reserve(40000);
    // The lower middle band: below the sky and the light fittings, above the
    // operator's own feet.
    for (int64_t y = h * 40 / 100; y < h * 92 / 100; y += s)
        for (int64_t x = 0; x <= w - 1; x += s) {
            const uint8_t* p = &d.rgb[size_t((y * w + x) * 3)];
            const uint8_t hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            if (hi < 245 && lo > 12) samples.push_back({double(p[0]), double(p[1]), double(p[2])});
        }
    if (samples.size() <= 500) return none;

    Gains g = none;
    for (int pass = 0; pass < 4; ++pass) {
        double sr = 0, sg = 0, sb = 0;
        int64_t n = 0;
        for (const Sample& q : samples) {
            if (pass > 0) {
                // Only near-grey samples steer the later passes.
                const double a = g[0] * q.r, b = g[1] * q.g, c = g[2] * q.b;
                const double hi = std::max({a, b, c}), lo = std::min({a, b, c});
                if (!(hi > 0) || (hi - lo) / hi > 0.12) continue;
            }
            sr += q.r;
            sg += q.g;
            sb += q.b;
            ++n;
        }
        // Too few near-grey samples: the gains of the pass before stay.
        if (n <= 200) break;
        const double mr = sr / double(n), mg = sg / double(n), mb = sb / double(n);
        const double t = (mr + mg + mb) / 3;
        g = {std::clamp(t / std::max(mr, 1.0), 0.5, 2.2), std::clamp(t / std::max(mg, 1.0), 0.5, 2.2),
             std::clamp(t / std::max(mb, 1.0), 0.5, 2.2)};
    }

    // The strength is an exponent: at 0.5 a gain of 1.44 becomes 1.2, at 0 every gain becomes 1.
    // Text that is no finite number leaves 0.5.
    double e = 0.5;
    if (const auto text = getEnv("DODUZ_360_WB_FORCE"))
        if (const auto v = parseDouble(*text); v && std::isfinite(*v)) e = *v;
    double sum = 0;
    for (double& x : g) sum += (x = std::pow(x, e));
    // Scaled to a sum of 3, so that the balance shifts the colours without a general change of
    // brightness.
    for (double& x : g) x *= 3 / sum;
    return g;
}

void ImageColorizer::applyGains(Decoded& d, const Gains& gains) {
    if (std::abs(gains[0] - 1) < 0.01 && std::abs(gains[1] - 1) < 0.01 && std::abs(gains[2] - 1) < 0.01) return;
    uint8_t table[3][256];
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) {
            const double v = std::round(i * gains[size_t(c)]);  // halves away from zero
            table[c][i] = uint8_t(v >= 255 ? 255 : v > 0 ? v : 0);
        }
    const size_t n = std::min(d.rgb.size(), size_t(d.w * d.h * 3));
    // A trailing incomplete pixel is left as it is.
    for (size_t i = 0; i + 2 < n; i += 3) {
        d.rgb[i] = table[0][d.rgb[i]];
        d.rgb[i + 1] = table[1][d.rgb[i + 1]];
        d.rgb[i + 2] = table[2][d.rgb[i + 2]];
    }
}

}  // namespace talvex
