#include "engine/georef/station_depth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/parallel.h"

namespace talvex::FixedStationImport {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double kNearest = 0.3, kFarthest = 60;  // metres kept in a range raster
constexpr double kDefaultRange = 6.0;             // where the working grid is empty
constexpr double kCameraNearest = 0.05;           // metres in front of a camera

}  // namespace

RangeRaster rangeRaster(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t Wg, int64_t Hg) {
    RangeRaster r;
    r.w = std::max<int64_t>(Wg, 0);
    r.h = std::max<int64_t>(Hg, 0);
    r.mm.assign(size_t(r.w * r.h), 0);
    for (const Vec3& p : worldPoints) {
        const Vec3 v = p - tw;
        const double rho = norm(v);
        if (!std::isfinite(rho) || rho < kNearest || rho > kFarthest) continue;
        const double fc = std::floor((std::atan2(-v.y, v.x) / (2 * pi) + 0.5) * double(r.w));
        const double fr = std::floor((std::asin(std::clamp(v.z / rho, -1.0, 1.0)) / -pi + 0.5) * double(r.h));
        if (!(fc >= 0 && fc < double(r.w) && fr >= 0 && fr < double(r.h))) continue;
        const auto value = uint16_t(std::floor(std::min(rho * 1000, 65500.0)));
        uint16_t& cell = r.mm[size_t(int64_t(fr) * r.w + int64_t(fc))];
        if (cell == 0 || cell > value) cell = value;
    }
    return r;
}

bool writeRVDP(const RangeRaster& raster, const std::string& file) {
    if (raster.w != kRvdpWidth || raster.h != kRvdpHeight || int64_t(raster.mm.size()) != raster.w * raster.h)
        return false;
    std::string bytes;
    bytes.reserve(8 + raster.mm.size() * 2);
    bytes += "RVDP";
    const auto u16 = [&](uint16_t v) {
        bytes += char(v & 0xFF);
        bytes += char(v >> 8);
    };
    u16(uint16_t(raster.w));
    u16(uint16_t(raster.h));
    for (uint16_t v : raster.mm) u16(v);
    return writeFileAtomically(file, bytes);
}

void fillHoles(RangeRaster& grid) {
    const int64_t W = grid.w, H = grid.h;
    if (W <= 0 || H < 3) return;
    std::vector<uint16_t> before;
    for (int pass = 0; pass < 3; ++pass) {
        before = grid.mm;
        for (int64_t r = 1; r + 1 < H; ++r) {
            for (int64_t c = 0; c < W; ++c) {
                uint16_t& cell = grid.mm[size_t(r * W + c)];
                if (cell != 0) continue;
                uint16_t best = 0;
                const auto take = [&](int64_t rr, int64_t cc) {
                    const uint16_t v = before[size_t(rr * W + cc)];
                    if (v != 0 && (best == 0 || v < best)) best = v;
                };
                take(r - 1, c);
                take(r + 1, c);
                take(r, c == 0 ? W - 1 : c - 1);
                take(r, c + 1 == W ? 0 : c + 1);
                cell = best;
            }
        }
    }
}

RangeRaster workingDepthGrid(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t W) {
    const int64_t Wd = std::min<int64_t>(W, 2048);
    RangeRaster grid = rangeRaster(worldPoints, tw, Wd, Wd / 2);
    fillHoles(grid);
    return grid;
}

void balayer(int64_t Wg, int64_t Hg, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
             const Mat3& C, const Vec3& t, const Mat3& RwT, const RangeRaster& depth, double THETA,
             const FlowField* flow, const PixelConsumer& consumer) {
    if (Wg <= 0 || Hg <= 0 || depth.w <= 0 || depth.h <= 0) return;
    const Mat3 M = C.mul(RwT);
    const double W = double(Wg), H = double(Hg);
    const bool hasFlow = flow && int64_t(flow->d.size()) >= 2 * kFlowW * kFlowH;
    // Without a flow every row looks along the same azimuths.
    std::vector<double> cosPhi, sinPhi;
    if (!hasFlow) {
        cosPhi.resize(size_t(Wg));
        sinPhi.resize(size_t(Wg));
        for (int64_t i = 0; i < Wg; ++i) {
            const double phi = 2 * pi * (double(i) + 0.5) / W - pi;
            cosPhi[size_t(i)] = std::cos(phi);
            sinPhi[size_t(i)] = std::sin(phi);
        }
    }
    const auto flowAt = [&](double cxf, double cyf, float& fx, float& fy) {
        const double x0 = std::floor(cxf), y0 = std::floor(cyf);
        const double ax = cxf - x0, ay = cyf - y0;
        const auto col = [](double c) { return int64_t(((int64_t(c) % kFlowW) + kFlowW) % kFlowW); };
        const auto row = [](double r) { return std::clamp<int64_t>(int64_t(r), 0, kFlowH - 1); };
        const int64_t c0 = col(x0), c1 = col(x0 + 1), r0 = row(y0), r1 = row(y0 + 1);
        const float* d = flow->d.data();
        for (int k = 0; k < 2; ++k) {
            const double v00 = d[2 * (r0 * kFlowW + c0) + k], v10 = d[2 * (r0 * kFlowW + c1) + k];
            const double v01 = d[2 * (r1 * kFlowW + c0) + k], v11 = d[2 * (r1 * kFlowW + c1) + k];
            const double v = (1 - ax) * (1 - ay) * v00 + ax * (1 - ay) * v10 + (1 - ax) * ay * v01 + ax * ay * v11;
            (k == 0 ? fx : fy) = float(v);
        }
    };
    const double maxU = double(lens.width) - 1, maxV = double(lens.height) - 1;
    // Most directions lie far outside a photo's cone: a cosine test rejects
    // them before the arc cosine (only clear cases, the exact test follows).
    const double cosTheta = THETA >= std::numbers::pi ? -2.0 : std::cos(THETA) - 1e-9;
    parallelFor(Hg, [&](int64_t begin, int64_t end) {
        for (int64_t a = begin; a < end; ++a) {
            const double rowE = pi * (0.5 - (double(a) + 0.5) / H);
            const double rowCe = std::cos(rowE), rowSe = std::sin(rowE);
            for (int64_t i = 0; i < Wg; ++i) {
                double x = double(i) + 0.5, y = double(a) + 0.5;
                double cp, sp;
                if (hasFlow) {
                    float fx = 0, fy = 0;
                    flowAt(x / W * double(kFlowW) - 0.5, y / H * double(kFlowH) - 0.5, fx, fy);
                    x += double(fx) * W / 1536;
                    x = std::fmod(x, W);
                    if (x < 0) x += W;
                    if (x >= W) x = 0;
                    y = std::clamp(y + double(fy) * H / 768, 0.001, H - 0.001);
                    const double phi = 2 * pi * x / W - pi;
                    cp = std::cos(phi);
                    sp = std::sin(phi);
                } else {
                    cp = cosPhi[size_t(i)];
                    sp = sinPhi[size_t(i)];
                }
                double ce = rowCe, se = rowSe;
                if (hasFlow) {
                    const double e = pi * (0.5 - y / H);
                    ce = std::cos(e);
                    se = std::sin(e);
                }
                const Vec3 d{cp * ce, -sp * ce, se};
                const int64_t dr = std::min<int64_t>(depth.h - 1, int64_t(y * double(depth.h) / H));
                const int64_t dc = std::min<int64_t>(depth.w - 1, int64_t(x * double(depth.w) / W));
                const uint16_t mm = depth.at(dr, dc);
                const double rho = mm != 0 ? double(mm) / 1000 : kDefaultRange;
                const Vec3 q = M.apply(d * rho) + t;
                if (q.z <= kCameraNearest) continue;
                const double cosAlpha = q.z / norm(q);
                if (cosAlpha < cosTheta) continue;
                const double alpha = std::acos(std::min(cosAlpha, 1.0));
                if (alpha > THETA) continue;
                const auto uv = lens.projectF(q);
                if (!uv) continue;
                const auto [u, v] = *uv;
                if (!(u >= 0 && u < maxU && v >= 0 && v < maxV)) continue;
                const auto rgb = photo.sampleBilinear(u, v, lens.width, lens.height);
                if (!rgb) continue;
                consumer(a * Wg + i, alpha, rho, (*rgb)[0], (*rgb)[1], (*rgb)[2]);
            }
        }
    });
}

}  // namespace talvex::FixedStationImport
