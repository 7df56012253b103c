/*
 * Renders a point cloud as an orbit video by adding up the light of its points pixel by pixel.
 * cinemaRender calls sceneOf once for the point weights and the orbit, then for each frame
 * projects the points into acc with gatherLight and turns acc into bytes with shadeFrame.
 * exposureOf reads acc on frame 0 only, and must do so between these two steps because shadeFrame
 * overwrites acc. The float and byte buffers are allocated once and reused for each frame. The
 * frames go to an AtomicFile, whose commit at the end decides the result.
 */
#include "engine/colour/cinema_render.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

namespace {

struct V3 {
    float x, y, z;
};

// Element floor((count - 1) q) of a sorted list, the product in single precision.
float pct(const std::vector<float>& sorted, float q) {
    // With 11 values and q = 0.92 the product is 9.2, so element 9 is returned. The list must not
    // be empty, because size() - 1 would wrap around.
    return sorted[size_t(float(sorted.size() - 1) * q)];
}

float envNumber(const char* name, float fallback) {
    const auto text = getEnv(name);
    if (!text) return fallback;
    const auto v = parseDouble(*text);
    return v ? float(*v) : fallback;
}

// Mean of the values at i - 2 .. i + 2 that lie inside [0, n), along a line of
// n values `stride` apart.
void boxMean5(const float* in, float* out, int64_t n, int64_t stride) {
    // A running sum: each value is added once and removed once. The divisor is the number of
    // values really inside, so for a long line it is 3 at i = 0, 4 at i = 1 and 5 from i = 2. in
    // and out must be different buffers, since values are read again when they leave the window.
    float sum = 0;
    int64_t lo = 0, hi = 0;  // the window [lo, hi)
    for (int64_t i = 0; i < n; ++i) {
        while (hi < n && hi <= i + 2) sum += in[hi++ * stride];
        while (lo < i - 2) sum -= in[lo++ * stride];
        out[i * stride] = sum / float(hi - lo);
    }
}

// Every point's brightness as a weight, and the orbit's centre and radius,
// from a sample.
struct Scene {
    std::vector<float> weight;
    V3 centre;
    float radius;
};

Scene sceneOf(const PointCloud& cloud) {
    const int64_t n = cloud.count();
    Scene sc;
    std::vector<float>& weight = sc.weight;
    // 0.5 stays for a cloud with neither intensity nor colour; where both exist, intensity wins.
    weight.assign(size_t(n), 0.5f);
    if (cloud.hasIntensity())
        for (int64_t i = 0; i < n; ++i) weight[size_t(i)] = float(cloud.intensity[size_t(i)]) / 255.0f;
    else if (cloud.hasColor())
        for (int64_t i = 0; i < n; ++i)
            weight[size_t(i)] = (0.299f * cloud.red[size_t(i)] + 0.587f * cloud.green[size_t(i)] +
                                 0.114f * cloud.blue[size_t(i)]) /
                                255.0f;
    // Thins the cloud for the percentiles: 250000 points give step 2 and 125000 samples, while
    // 199999 points still give step 1 and are all used.
    const int64_t step = n < 100000 ? 1 : n / 100000;
    std::vector<float> sb, sx, sy, sz;
    for (int64_t i = 0; i < n; i += step) {
        sb.push_back(weight[size_t(i)]);
        sx.push_back(cloud.x[size_t(i)]);
        sy.push_back(cloud.y[size_t(i)]);
        sz.push_back(cloud.z[size_t(i)]);
    }
    // Each list is sorted by itself, so equal indexes no longer mean the same point; only
    // percentiles may be read from here on.
    for (auto* list : {&sb, &sx, &sy, &sz}) std::sort(list->begin(), list->end());
    float ref = pct(sb, 0.92f);
    // Keeps the division below away from zero for a black cloud; the negated test catches NaN too.
    if (!(ref > 1e-4f)) ref = 1e-4f;
    // The lower bound lets dark points still add a little light, about 0.015, and the upper one
    // holds bright points to about 1.76. A cloud of equal brightness above the floor gets weight 1
    // throughout.
    for (float& w : weight) w = std::pow(std::clamp(w / ref, 0.03f, 1.6f), 1.2f);
    // The outer 2 % on each side are left out so that a few stray points can't shift the centre or
    // widen the orbit.
    const V3 lo{pct(sx, 0.02f), pct(sy, 0.02f), pct(sz, 0.02f)};
    const V3 hi{pct(sx, 0.98f), pct(sy, 0.98f), pct(sz, 0.98f)};
    sc.centre = {(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    sc.radius = 0.55f * std::sqrt(dx * dx + dy * dy + dz * dz);
    return sc;
}

// The camera of frame L of the orbit, looking at the centre.
struct OrbitCamera {
    V3 cam, F, right, up;
};

OrbitCamera orbitCamera(const Scene& sc, int32_t L, int32_t frames) {
    // The last frame stops one step short of the full circle, so a looped video doesn't show frame
    // 0 twice.
    const float theta = (float(L) / float(frames)) * 6.283185f;
    OrbitCamera o;
    o.cam = {sc.centre.x + sc.radius * std::cos(theta), sc.centre.y + sc.radius * std::sin(theta),
             sc.centre.z + sc.radius * (0.55f + 0.12f * std::sin(theta))};
    V3 F{sc.centre.x - o.cam.x, sc.centre.y - o.cam.y, sc.centre.z - o.cam.z};
    const float len = std::sqrt(F.x * F.x + F.y * F.y + F.z * F.z);
    // When the radius is 0 the camera sits on the centre and this gives NaN. cinemaLight then
    // returns 0 for each depth, and the frames come out black.
    F = {F.x / len, F.y / len, F.z / len};
    // S is the horizontal share of the view direction. With a positive radius the camera stands
    // aside from the centre, at 0.43 to 0.67 radii above it, so S can't reach zero and right and
    // up are well defined.
    const float S = std::sqrt(F.x * F.x + F.y * F.y);
    o.F = F;
    o.right = {F.y / S, -F.x / S, 0};
    o.up = {-F.x * F.z / S, -F.y * F.z / S, S};
    return o;
}

// The light of every point gathered in its pixel.
void gatherLight(const PointCloud& cloud, const std::vector<float>& weight, const OrbitCamera& o, int32_t width,
                 int32_t height, std::vector<float>& acc) {
    const int64_t n = cloud.count(), W = width;
    const float f = (float(width) / 2) / 0.5773502f;  // 60 degrees across
    const float halfW = float(width) / 2, halfH = float(height) / 2;
    const float* X = cloud.x.data();
    const float* Y = cloud.y.data();
    const float* Z = cloud.z.data();
    const V3 &cam = o.cam, &F = o.F, &right = o.right, &up = o.up;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        const float px = X[i] - cam.x, py = Y[i] - cam.y, pz = Z[i] - cam.z;
        const float depth = F.x * px + F.y * py + F.z * pz;
        const float light = cinemaLight(depth);
        if (light == 0) continue;
        const float u = (right.x * px + right.y * py) * f / depth + halfW;
        // Tested on the float before the cast: -0.4 would otherwise truncate to column 0, and the
        // negated form rejects NaN as well.
        if (!(u >= 0 && u < float(width))) continue;
        const float v = halfH - (up.x * px + up.y * py + up.z * pz) * f / depth;
        if (!(v >= 0 && v < float(height))) continue;
        acc[size_t(int64_t(v) * W + int64_t(u))] += light * weight[size_t(i)];
    }
}

// The exposure from the first frame: lowered so that its 99th percentile of
// lit pixels meets the reference.
float exposureOf(const std::vector<float>& acc, float expo, float refP99, bool debug) {
    float k = expo;
    std::vector<float> lit;
    for (float a : acc)
        if (a > 1e-6f) lit.push_back(a);
    if (lit.empty()) return k;
    const size_t at = size_t(float(lit.size() - 1) * 0.99f);
    std::nth_element(lit.begin(), lit.begin() + ptrdiff_t(at), lit.end());
    const float p99 = lit[at];
    // Only ever lowers the exposure: with 0.38 and 4.95, a p99 of 9.9 gives 0.19, while a p99 of 3
    // leaves 0.38.
    if (p99 > 1e-6f && expo * refP99 / p99 < expo) k = expo * refP99 / p99;
    if (debug)
        elog("cinema: p99_acc=" + formatShortest(p99) + " refP99=" + formatShortest(refP99) +
             " expoK=" + formatShortest(k));
    return k;
}

// The frame's pixels: the light exposed, a glow of two 5-pixel boxes added, in the style's colours.
void shadeFrame(std::vector<float>& acc, std::vector<float>& across, std::vector<float>& glow, float k, int32_t style,
                int64_t W, int64_t H, std::vector<uint8_t>& rgb) {
    for (float& a : acc) a = 1.0f - std::exp(-k * a);
    // Rows first, then columns of that result, which equals a 5 by 5 box mean; a corner pixel
    // averages the 9 pixels it has.
    for (int64_t r = 0; r < H; ++r) boxMean5(acc.data() + r * W, across.data() + r * W, W, 1);
    for (int64_t c = 0; c < W; ++c) boxMean5(across.data() + c, glow.data() + c, H, W);
    for (int64_t p = 0; p < W * H; ++p) {
        const float v = std::clamp(acc[size_t(p)] + 0.3f * glow[size_t(p)], 0.0f, 1.0f);
        const auto colour = cinemaPixel(v, style);
        std::copy(colour.begin(), colour.end(), rgb.begin() + 3 * p);
    }
}

}  // namespace

int64_t cinemaRender(const PointCloud& cloud, const std::string& outPath, int32_t style, int32_t frames, int32_t width,
                     int32_t height, const std::function<void(double)>& progress) {
    if (width < 1 || height < 1) return -2;
    if (frames < 25) frames = 24;
    const int64_t W = width, H = height, pixels = W * H;
    AtomicFile file(outPath);
    // Opened before the costly scene work, so a path that can't be written fails at once.
    if (!file.ok()) return -2;
    const Scene scene = sceneOf(cloud);

    const float expo = envNumber("DODUZ_CINEMA_EXPO", 0.38f);
    const float refP99 = envNumber("DODUZ_CINEMA_REFP99", 4.95f);
    const bool debug = envIs("DODUZ_CINEMA_DEBUG", "1");
    float k = expo;

    const size_t count = static_cast<size_t>(pixels);
    std::vector<float> acc(count), glow(count), across(count);
    std::vector<uint8_t> rgb(count * 3);
    for (int32_t L = 0; L < frames; ++L) {
        gatherLight(cloud, scene.weight, orbitCamera(scene, L, frames), width, height, acc);
        // Kept for the later frames, so the brightness doesn't flicker as the camera moves.
        if (L == 0) k = exposureOf(acc, expo, refP99, debug);
        shadeFrame(acc, across, glow, k, style, W, H, rgb);
        // A frame that cannot be written ends the render: no partial video.
        if (!file.write(rgb.data(), rgb.size())) return -2;
        progress(double(L + 1) / double(frames));
    }
    progress(1.0);
    return file.commit() ? 0 : -2;
}

}  // namespace talvex
