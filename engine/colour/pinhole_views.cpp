// Square pinhole views cut out of a fisheye picture or a panorama, for the
// exports that want plain pictures.
#include <algorithm>
#include <cmath>

#include "engine/colour/image_colorizer.h"

namespace talvex {

namespace {

// The pixel that holds position v: pixel i covers [i, i + 1), as the
// calibration counts them (rounding would read every view half a source pixel
// off the pose it is stored with).
int64_t holding(double v) { return int64_t(std::floor(v)); }

// Anything this far out lies outside every picture and stays clear of overflow.
bool reasonable(double v) { return std::isfinite(v) && std::fabs(v) < 4.0e15; }

}  // namespace

std::optional<ImageColorizer::PinholeView> ImageColorizer::undistortToPinhole(std::span<const uint8_t> jpeg,
                                                                              const CameraCalibration& calib,
                                                                              int64_t out, double fovDeg,
                                                                              const std::optional<Mat3>& virtualToCam) {
    std::shared_ptr<Decoded> d = decode(jpeg);
    if (!d) return std::nullopt;
    d->flip180 = calib.flip180;
    const PortraitRule rule = d->portraitRule();
    const int64_t n = std::max<int64_t>(out, 0);
    PinholeView view;
    view.focal = double(n) / (2 * std::tan(fovDeg * M_PI / 360));
    view.rgb.assign(size_t(n) * size_t(n) * 3, 0);
    const double half = double(n) / 2, f = view.focal;
    const uint8_t* src = d->rgb.data();
    // In 32 x 32 tiles: neighbouring view pixels read neighbouring source
    // pixels, also when the stored picture is read turned.
    constexpr int64_t kTile = 32;
    for (int64_t ty = 0; ty < n; ty += kTile)
        for (int64_t tx = 0; tx < n; tx += kTile)
            for (int64_t y = ty; y < std::min(n, ty + kTile); ++y)
                for (int64_t x = tx; x < std::min(n, tx + kTile); ++x) {
            double a = (double(x) - half) / f, b = (double(y) - half) / f;
            if (virtualToCam) {
                const Vec3 dir = virtualToCam->apply({a, b, 1});
                if (dir.z <= 1e-6) continue;
                a = dir.x / dir.z;
                b = dir.y / dir.z;
            }
            const double r = std::sqrt(a * a + b * b);
            const double th = std::atan(r), t2 = th * th;
            const double s =
                r > 1e-9 ? th * (1 + calib.k1 * t2 + calib.k2 * t2 * t2 + calib.k3 * t2 * t2 * t2 +
                                 calib.k4 * t2 * t2 * t2 * t2) / r
                         : 0.0;
            const double u = calib.fx * s * a + calib.cx, v = calib.fy * s * b + calib.cy;
            if (!reasonable(u) || !reasonable(v)) continue;
            int64_t sx = 0, sy = 0;
            if (!rule.source(holding(u), holding(v), calib.width, calib.height, sx, sy)) continue;
            const size_t from = (size_t(sy) * size_t(d->w) + size_t(sx)) * 3;
            if (from + 3 > d->rgb.size()) continue;
            std::copy(src + from, src + from + 3, view.rgb.begin() + ptrdiff_t((size_t(y) * size_t(n) + size_t(x)) * 3));
                }
    return view;
}

std::optional<Bytes> ImageColorizer::equirectToPinhole(std::span<const uint8_t> jpeg, const CameraCalibration& calib,
                                                       const Mat3& Q, int64_t out, double fovDeg) {
    if (calib.model != CameraCalibration::Model::equirect) return std::nullopt;
    std::shared_ptr<Decoded> d = decode(jpeg);
    if (!d) return std::nullopt;
    d->upright = true;
    const int64_t n = std::max<int64_t>(out, 0);
    Bytes rgb(size_t(n) * size_t(n) * 3, 0);
    const double f = double(n) / (2 * std::tan(fovDeg * M_PI / 360)), half = double(n) / 2;
    const double W = double(calib.width), H = double(calib.height);
    for (int64_t y = 0; y < n; ++y)
        for (int64_t x = 0; x < n; ++x) {
            const Vec3 dir = Q.apply({(double(x) - half) / f, (double(y) - half) / f, 1});
            const double len = norm(dir);
            if (!(len >= 1e-9)) continue;
            double u = (std::atan2(dir.x, dir.z) / (2 * M_PI) + 0.5) * W;
            if (u >= W) u -= W;
            const double v = (0.5 - std::asin(std::clamp(dir.y / len, -1.0, 1.0)) / M_PI) * H;
            if (!(u >= 0 && u < W && v >= 0 && v < H)) continue;
            const auto s = d->sampleBilinear(u, v, calib.width, calib.height);
            if (!s) continue;
            uint8_t* px = &rgb[(size_t(y) * size_t(n) + size_t(x)) * 3];
            for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::clamp((*s)[size_t(c)], 0.0, 255.0));
        }
    return rgb;
}

}  // namespace talvex
