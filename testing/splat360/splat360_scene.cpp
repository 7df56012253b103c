#include "testing/splat360/splat360_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/core/common/parallel.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/dido_trailer/dido_video.h"

namespace quarlis::testing::splat360 {

namespace {

constexpr double kDeg = M_PI / 180;

struct V3 {
    double x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double norm(V3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// The room around the rig's start (y up): walls, floor and ceiling, its
// corners 8 degrees clear of every marker.
constexpr double kX = 3.5, kYLow = -1.4, kYHigh = 1.6, kZ = 3.5;

double hit(V3 o, V3 d) {
    double best = 1e9;
    auto plane = [&](double oc, double dc, double bound) {
        if (std::abs(dc) < 1e-12) return;
        const double s = (bound - oc) / dc;
        if (s > 1e-9) best = std::min(best, s);
    };
    plane(o.x, d.x, kX);
    plane(o.x, d.x, -kX);
    plane(o.y, d.y, kYLow);
    plane(o.y, d.y, kYHigh);
    plane(o.z, d.z, kZ);
    plane(o.z, d.z, -kZ);
    return best;
}

uint32_t hash3(int64_t a, int64_t b, int64_t c, uint32_t salt) {
    uint64_t h = uint64_t(a) * 0x9E3779B97F4A7C15ull ^ uint64_t(b) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(c) * 0x165667B19E3779F9ull ^ salt;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return uint32_t(h);
}

double unit(uint32_t h) { return double(h & 0xFFFF) / 65535.0; }

// Trilinear value noise of cell `size` metres.
double noise(V3 p, double size, uint32_t salt) {
    const double fx = p.x / size, fy = p.y / size, fz = p.z / size;
    const int64_t ix = int64_t(std::floor(fx)), iy = int64_t(std::floor(fy)), iz = int64_t(std::floor(fz));
    const double tx = fx - double(ix), ty = fy - double(iy), tz = fz - double(iz);
    double v = 0;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c)
                v += unit(hash3(ix + a, iy + b, iz + c, salt)) * (a ? tx : 1 - tx) * (b ? ty : 1 - ty) *
                     (c ? tz : 1 - tz);
    return v;
}

// Big patches of colour (so that a turn shows at a glance) with fine detail
// for feature matching, never dark.
void albedo(V3 q, double rgb[3]) {
    const uint32_t cell = hash3(int64_t(std::floor(q.x / 0.6)), int64_t(std::floor(q.y / 0.6)),
                                int64_t(std::floor(q.z / 0.6)), 7);
    const double base[3] = {60 + 190 * unit(cell), 110 + 100 * unit(cell >> 8), 40 + 160 * unit(cell >> 16)};
    const double detail = 0.65 + 0.5 * noise(q, 0.04, 11) + 0.25 * noise(q, 0.13, 13) - 0.2;
    for (int k = 0; k < 3; ++k) rgb[k] = std::clamp(base[k] * detail, 0.0, 255.0);
    rgb[1] = std::max(rgb[1], 100.0);
}

V3 direction(double lonDeg, double latDeg) {
    const double lon = lonDeg * kDeg, lat = latDeg * kDeg;
    return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

// A turn about the vertical, its cosine and sine worked out once per frame.
struct Turn {
    double c, s;
    explicit Turn(double yawDeg) : c(std::cos(yawDeg * kDeg)), s(std::sin(yawDeg * kDeg)) {}
    V3 operator()(V3 d) const { return {c * d.x + s * d.z, d.y, -s * d.x + c * d.z}; }
};

struct Painted {
    V3 centre;
    double radius;
};

}  // namespace

std::vector<Marker> markers() {
    // The views look at these longitudes (lens 0 at 180 ± 45, lens 1 at 0 ± 45).
    std::vector<Marker> out;
    for (double lon : {-45.0, 0.0, 45.0, 135.0, 180.0, -135.0})
        for (double lat : {12.0, -18.0}) out.push_back({lon + 8, lat + 6});
    return out;
}

namespace {

// The colour seen along `d` (the rig's frame) from `centre`, the rig turned by `turn`.
void shade(const SceneVideo& v, const std::vector<Painted>& painted, V3 centre, const Turn& turn, V3 d,
           double pixelAngle, double c[3]) {
    if (v.operatorShape && d.y < std::sin(kOperatorLat * kDeg)) {
        c[0] = 45, c[1] = 40, c[2] = 50;  // dark, yet not the masks' black
        return;
    }
    const V3 w = turn(d);
    const double dist = hit(centre, w);
    const V3 q = centre + w * dist;
    albedo(q, c);
    // Edges blended by the share of the pixel inside the disc and the ring.
    const double footprint = dist * pixelAngle;
    for (const Painted& p : painted) {
        // Well beyond the ring and its blended edge: nothing to paint.
        const V3 e = q - p.centre;
        const double reach = 2 * p.radius + footprint;
        if (e.x * e.x + e.y * e.y + e.z * e.z > reach * reach) continue;
        const double r = norm(e);
        const double ring = std::clamp((2 * p.radius - r) / footprint + 0.5, 0.0, 1.0);
        const double disc = std::clamp((p.radius - r) / footprint + 0.5, 0.0, 1.0);
        if (ring <= 0) continue;
        for (int i = 0; i < 3; ++i) c[i] = (c[i] * (1 - ring) + 255 * ring) * (1 - disc);
    }
}

}  // namespace

std::string writeSceneVideo(const std::string& path, const SceneVideo& v) {
    // Each lens N x N, equidistant over 193 degrees as ffmpeg's v360 reads a
    // fisheye: pixel centres at (i + 0.5), x to the right, y down; lens 1
    // looks along the middle column, lens 0 the other way.
    const int N = v.width / 4 * 2;
    const int n = int(std::floor(v.seconds * v.fps + 1e-9));
    if (n < 2 || N < 32) return "the video needs two frames and a width of 64";
    std::vector<Painted> painted;
    for (const Marker& m : markers()) {
        const V3 d = direction(m.lon, m.lat);
        const double s = hit({}, d);
        painted.push_back({d * s, s * std::tan(kMarkerRadiusDeg * kDeg)});
    }
    const double half = 96.5 * kDeg, pixelAngle = 2 * half / N;
    dido::Frames lenses[2];
    for (dido::Frames& f : lenses) {
        f.width = f.height = N;
        f.rgb.resize(size_t(n));
    }
    // Lens 1's ray through each pixel, the same in every frame (lens 0's is
    // it turned half a turn); none outside the lens, which stays black.
    std::vector<V3> rays(size_t(N) * size_t(N));
    std::vector<char> inside(rays.size(), 0);
    talvex::parallelFor(N, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row)
            for (int col = 0; col < N; ++col) {
                const double uf = 2 * (col + 0.5) / N - 1, vf = 2 * (row + 0.5) / N - 1;
                const double r = std::hypot(uf, vf);
                if (r > 1) continue;
                const double th = r * half, ph = std::atan2(vf, uf);
                const size_t at = size_t(row) * size_t(N) + size_t(col);
                rays[at] = {std::sin(th) * std::cos(ph), -std::sin(th) * std::sin(ph), std::cos(th)};
                inside[at] = 1;
            }
    });
    for (int k = 0; k < n; ++k) {
        const double t = k / v.fps;
        const double s = std::clamp((t - v.stillUntil) / std::max(1e-9, v.moveUntil - v.stillUntil), 0.0, 1.0);
        const Turn turn(v.turnDegrees * s);
        const V3 centre{0, 0, v.walkMetres * s};
        for (int lens = 0; lens < 2; ++lens) {
            std::string& rgb = lenses[lens].rgb[size_t(k)];
            rgb.assign(size_t(N) * size_t(N) * 3, '\0');
            talvex::parallelFor(N, [&](int64_t begin, int64_t end) {
                for (int64_t row = begin; row < end; ++row)
                    for (int col = 0; col < N; ++col) {
                        const size_t at = size_t(row) * size_t(N) + size_t(col);
                        if (!inside[at]) continue;
                        V3 d = rays[at];
                        if (lens == 0) d = {-d.x, d.y, -d.z};
                        double c[3];
                        shade(v, painted, centre, turn, d, pixelAngle, c);
                        char* px = &rgb[at * 3];
                        for (int i = 0; i < 3; ++i) px[i] = char(uint8_t(std::lround(c[i])));
                    }
            });
        }
    }
    // A still gyroscope: clipsift reads the camera's trailer before any frame.
    std::vector<dido::Imu20> words;
    for (int i = 0; i < 20; ++i) words.push_back({uint64_t(1000000 + i * 2000), {0, 0, 0}, {0, 0, 0}});
    return dido::writeDidoVideo(path, lenses[0], lenses[1], dido::gyroTrailer(1000000, words), {v.fps, true});
}

}  // namespace quarlis::testing::splat360
