// The engine's version, progress, stage and notices, and read access to the
// clouds behind handles.
#include <algorithm>

#include "engine/core/common/cstring.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

using namespace talvex;

namespace {

constexpr const char* kVersion = "Talvex 0.2.0";

// Index of the k-th of m samples evenly spread over n points.
inline int64_t sampleIndex(int64_t n, int64_t k, int64_t m) {
    // Spreads the m picks by flooring n * k / m: 10 points in 4 samples give 0, 2, 5 and 7. With k
    // < m the result stays below n, and with m <= n no index comes twice. The product is formed in
    // 128 bits because n * k may pass the 64-bit range before the division brings it back.
    return int64_t((__int128)n * k / m);
}

}  // namespace

extern "C" {

int32_t doduz_version(char* buf, int32_t cap) { return writeCString(kVersion, buf, cap); }

double doduz_progress(void) {
    try {
        return Progress::get();
    } catch (...) {
        return 0;
    }
}

int32_t doduz_stage(char* buf, int32_t cap) {
    try {
        return writeCString(Progress::stage(), buf, cap);
    } catch (...) {
        return writeCString("", buf, cap);
    }
}

int32_t doduz_stages(char* buf, int32_t cap) {
    try {
        std::string joined;
        for (const std::string& stage : Progress::stagesPassed()) {
            // The separator goes in only once there is text before it, so an empty record gives ""
            // and the result has no trailing ';'.
            if (!joined.empty()) joined += ';';
            joined += stage;
        }
        return writeCString(joined, buf, cap);
    } catch (...) {
        return writeCString("", buf, cap);
    }
}

int32_t doduz_notice(char* buf, int32_t cap) {
    try {
        return writeCString(Notice::get(), buf, cap);
    } catch (...) {
        return writeCString("", buf, cap);
    }
}

int64_t doduz_cloud_count(int64_t h) {
    CloudRef c = CloudStore::get(h);
    return c ? c->count() : -1;
}

// Writes minimum x, y, z and then maximum x, y, z. For an unknown handle or a cloud without
// bounds, out keeps its contents, so the caller must preset it to notice that case.
void doduz_cloud_bounds(int64_t h, float* out) {
    CloudRef c = CloudStore::get(h);
    if (!c) return;
    auto b = c->bounds();
    if (!b) return;
    for (int a = 0; a < 3; ++a) {
        out[a] = b->min[a];
        out[3 + a] = b->max[a];
    }
}

int64_t doduz_cloud_fill(int64_t h, int64_t maxPoints, float* xyz, uint8_t* rgb) {
    CloudRef c = CloudStore::get(h);
    if (!c) return -1;
    const int64_t n = c->count();
    if (n == 0 || maxPoints <= 0) return 0;
    // The caller's arrays must hold three entries for each of these m points.
    const int64_t m = std::min(n, maxPoints);
    const bool color = c->hasColor(), inten = c->hasIntensity();
    for (int64_t k = 0; k < m; ++k) {
        const int64_t i = sampleIndex(n, k, m);
        xyz[3 * k] = c->x[size_t(i)];
        xyz[3 * k + 1] = c->y[size_t(i)];
        xyz[3 * k + 2] = c->z[size_t(i)];
        // Colour wins over intensity here, while doduz_cloud_intensity prefers intensity.
        if (color) {
            rgb[3 * k] = c->red[size_t(i)];
            rgb[3 * k + 1] = c->green[size_t(i)];
            rgb[3 * k + 2] = c->blue[size_t(i)];
        } else if (inten) {
            rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = c->intensity[size_t(i)];
        } else {
            rgb[3 * k] = 200;
            rgb[3 * k + 1] = 200;
            rgb[3 * k + 2] = 210;
        }
    }
    return m;
}

int64_t doduz_cloud_intensity(int64_t h, int64_t maxPoints, uint8_t* out) {
    CloudRef c = CloudStore::get(h);
    if (!c) return -1;
    const int64_t n = c->count();
    if (n == 0 || maxPoints <= 0) return 0;
    const int64_t m = std::min(n, maxPoints);
    const bool color = c->hasColor(), inten = c->hasIntensity();
    for (int64_t k = 0; k < m; ++k) {
        // The same index rule as doduz_cloud_fill: with equal maxPoints on an unchanged cloud,
        // entry k of both results is the same point.
        const size_t i = size_t(sampleIndex(n, k, m));
        if (inten) {
            out[k] = c->intensity[i];
        } else if (color) {
            // The weights add up to 256, so the shift by 8 keeps the grey within a byte: pure red
            // gives 77 * 255 = 19635, hence 76, and white gives 65280, hence 255.
            const int32_t l = 77 * int32_t(c->red[i]) + 150 * int32_t(c->green[i]) + 29 * int32_t(c->blue[i]);
            out[k] = uint8_t(l >> 8);
        } else {
            out[k] = 200;
        }
    }
    return m;
}

void doduz_close_cloud(int64_t h) { CloudStore::remove(h); }

}  // extern "C"
