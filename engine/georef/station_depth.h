#pragma once
// Range rasters around a station's head, its tour depth file (RVDP) and the
// reprojection of one photo onto an equirectangular grid.
//
// Equirectangular grid Wg x Hg: pixel (column c, row r) looks at azimuth
// phi = 2 pi (c + 0.5) / Wg - pi and elevation e = pi (0.5 - (r + 0.5) / Hg),
// direction (cos phi cos e, -sin phi cos e, sin e) in world axes.
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/parallel.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::FixedStationImport {

// Millimetres, row-major from row 0; 0 means no point.
struct RangeRaster {
    int64_t w = 0, h = 0;
    std::vector<uint16_t> mm;
    uint16_t at(int64_t row, int64_t col) const { return mm[size_t(row * w + col)]; }
};

// The nearest point of each cell seen from tw (0.3 to 60 m).
RangeRaster rangeRaster(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t Wg, int64_t Hg);

inline constexpr int64_t kRvdpWidth = 1024, kRvdpHeight = 512;
// "RVDP", width and height (16-bit little-endian), then the 1024 x 512
// raster; false when the raster has another size or the file cannot be
// written (an existing file is then left as it was).
bool writeRVDP(const RangeRaster& raster, const std::string& file);

// Three passes: an empty cell of rows 1 .. h-2 takes the smallest non-zero
// value among its four neighbours (columns wrap) as they were at the pass's
// start.
void fillHoles(RangeRaster& grid);

// min(W, 2048) x half that, filled and hole-filled; W is the panorama width.
RangeRaster workingDepthGrid(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t W);
// The RVDP's raster (kRvdpWidth x kRvdpHeight, not hole-filled) and the
// working grid of a panorama W wide, from one pass over the points.
std::pair<RangeRaster, RangeRaster> depthAndWorkingGrids(const std::vector<Vec3>& worldPoints, const Vec3& tw,
                                                         int64_t W);

// 192 x 96 cells of (dx, dy) in pixels of a 1536 x 768 grid.
inline constexpr int64_t kFlowW = 192, kFlowH = 96;
struct FlowField {
    std::vector<float> d;  // dx, dy per cell, row-major
};

// What a sweep needs of the grid, the photo and its pose, worked out once.
struct SweepPlan {
    int64_t Wg = 0, Hg = 0;
    double W = 0, H = 0;
    Mat3 M;  // C RwT: world directions into the camera
    Vec3 t;
    double theta = 0, cosTheta2 = -1;  // cosTheta2 < 0: no early cone test
    double maxU = 0, maxV = 0;
    std::vector<double> cosPhi, sinPhi;  // per column (no flow)
    std::vector<int64_t> depthCol;       // per column (no flow)
    bool rawPixels = false;              // the photo's pixels stored as seen
    Vec3 axis;                           // the optical axis in world directions
    double offset = 0;                   // |t|, metres
    std::vector<uint8_t> rowOutside;     // per row (no flow): 1 when no pixel can be seen
    // The fisheye's angle and its distorted angle, each over the sine of
    // the angle, as functions of w = sine squared: both are smooth in w,
    // where the angle itself is not, so a table read linearly holds them
    // within a thousandth of a pixel without an atan2 per pixel. Pairs
    // (angle / s, distorted / s) at w = k / wStep for k = 0 .. wTheta * wStep
    // and one beyond; empty when the lens is not a fisheye or THETA is
    // beyond 80 degrees.
    std::vector<double> angleTable;
    double wStep = 0, wTheta = 0;  // wTheta: sine squared of THETA
};
// Whether no pixel of a run of columns [i0, i1) of a row (no flow) can lie
// within THETA of the optical axis: from the angle of the run's first
// direction, the run's span and the parallax of the camera's offset at the
// run's nearest range. Conservative: a run it keeps may still see nothing.
bool runOutsideCone(const SweepPlan& plan, const RangeRaster& depth, int64_t dr, double rowCe,
                    double rowSe, int64_t i0, int64_t i1);
inline constexpr int64_t kSweepRun = 32;
SweepPlan planSweep(int64_t Wg, int64_t Hg, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
                    const Mat3& C, const Vec3& t, const Mat3& RwT, const RangeRaster& depth, double THETA,
                    bool withFlow);
// The flow at cell coordinates (cx, cy), bilinear, columns wrapping and rows clamped.
void flowAt(const FlowField& flow, double cx, double cy, float& fx, float& fy);

inline constexpr double kSweepDefaultRange = 6.0;  // metres, where the working grid is empty
inline constexpr double kCameraNearest = 0.05;      // metres in front of a camera

// Rows 0 .. Hg - 1 in parallel, dealt out to the workers in blocks of 8: a
// photo sees a band of the sphere, and one range of rows per worker would
// leave most without a row it sees; a block's rows share the photo's cache
// lines. row(a) is called once per row, from several threads at once.
template <class Row>
void forRowBlocks(int64_t Hg, Row&& row) {
    constexpr int64_t kBlock = 8;
    const int chunks = int(std::clamp<int64_t>((Hg + kBlock - 1) / kBlock, 1, filterChunkCount()));
    parallelChunks(chunks, chunks, [&](int chunk, int64_t, int64_t) {
        for (int64_t a = chunk * kBlock; a < Hg; a += (a % kBlock == kBlock - 1) ? kBlock * (chunks - 1) + 1 : 1)
            row(a);
    });
}

// The photo's pixel (u, v) and the angle from the optical axis of the world
// point at range rho along direction d; false behind the camera or beyond
// THETA (the pixel may still lie outside the picture).
inline bool projectRay(const SweepPlan& plan, const CameraCalibration& lens, const Vec3& d, double rho, double& alpha,
                       double& u, double& v) {
    const Vec3 q = plan.M.apply(d * rho) + plan.t;
    if (q.z <= kCameraNearest) return false;
    // Most directions lie far outside a photo's cone: rejected before any
    // square root (clear cases only, with a margin).
    if (plan.cosTheta2 >= 0 && q.z * q.z < plan.cosTheta2 * dot(q, q)) return false;
    if (!plan.angleTable.empty()) {
        // q.z > 0 here: the angle grows with w below a right angle.
        const double a = q.x * q.x + q.y * q.y, n2 = a + q.z * q.z, w = a / n2;
        if (!(w <= plan.wTheta)) return false;
        const double at = w * plan.wStep;
        const auto k = int64_t(at);
        const double f = at - double(k);
        const double* e = &plan.angleTable[size_t(2 * k)];
        const double overS = e[0] + f * (e[2] - e[0]), distortedOverS = e[1] + f * (e[3] - e[1]);
        alpha = std::sqrt(w) * overS;
        const double g = distortedOverS / std::sqrt(n2);
        u = lens.fx * g * q.x + lens.cx;
        v = lens.fy * g * q.y + lens.cy;
        return true;
    }
    if (lens.model == CameraCalibration::Model::fisheyeKB) {
        // projectF's steps in line (q.z > 0 here), its angle tested first;
        // a pixel that is not finite fails the picture's bounds.
        double r = 0;
        alpha = lens.fisheyeAngle(q.x, q.y, q.z, r);
        if (alpha > plan.theta) return false;
        lens.fisheyePixel(q.x, q.y, r, alpha, u, v);
        return true;
    }
    const auto uv = lens.projectF(q, alpha);
    if (alpha > plan.theta || !uv) return false;
    std::tie(u, v) = *uv;
    return true;
}

// The photo's colour at (u, v), bilinear, handed to the consumer with grid
// pixel `pixel`; nothing outside the picture or beyond THETA.
template <class Consumer>
void samplePixel(const SweepPlan& plan, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
                 int64_t pixel, double alpha, double rho, double u, double v, Consumer&& consumer) {
    if (!(alpha <= plan.theta && u >= 0 && u < plan.maxU && v >= 0 && v < plan.maxV)) return;
    if (plan.rawPixels) {
        // Inside the picture by the test above: its four pixels exist, and
        // u, v >= 0 truncate to their floors (without a call to floor).
        const int64_t stride = photo.w * 3;
        const int64_t x0 = int64_t(u), y0 = int64_t(v);
        const uint8_t* p00 = photo.rgb.data() + y0 * stride + x0 * 3;
        const uint8_t* p10 = p00 + 3;
        const uint8_t* p01 = p00 + stride;
        const uint8_t* p11 = p01 + 3;
        const double gx = u - double(x0), gy = v - double(y0);
        double c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = (1 - gx) * (1 - gy) * p00[k] + gx * (1 - gy) * p10[k] + (1 - gx) * gy * p01[k] + gx * gy * p11[k];
        consumer(pixel, alpha, rho, c[0], c[1], c[2]);
    } else {
        const auto rgb = photo.sampleBilinear(u, v, lens.width, lens.height);
        if (!rgb) return;
        consumer(pixel, alpha, rho, (*rgb)[0], (*rgb)[1], (*rgb)[2]);
    }
}

// One row `a` of a sweep with a flow: each pixel's direction moved by the
// flow, projected on its own.
template <class Consumer>
void sweepRowWithFlow(const SweepPlan& plan, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
                      const RangeRaster& depth, const FlowField& flow, int64_t a, Consumer&& consumer) {
    constexpr double pi = 3.14159265358979323846;
    const double W = plan.W, H = plan.H;
    for (int64_t i = 0; i < plan.Wg; ++i) {
        double x = double(i) + 0.5, y = double(a) + 0.5;
        float fx = 0, fy = 0;
        flowAt(flow, x / W * double(kFlowW) - 0.5, y / H * double(kFlowH) - 0.5, fx, fy);
        x += double(fx) * W / 1536;
        x = std::fmod(x, W);
        if (x < 0) x += W;
        if (x >= W) x = 0;
        y = std::clamp(y + double(fy) * H / 768, 0.001, H - 0.001);
        const double phi = 2 * pi * x / W - pi, e = pi * (0.5 - y / H);
        const double ce = std::cos(e);
        const Vec3 d{std::cos(phi) * ce, -std::sin(phi) * ce, std::sin(e)};
        const int64_t dr = std::min<int64_t>(depth.h - 1, int64_t(y * double(depth.h) / H));
        const int64_t dc = std::min<int64_t>(depth.w - 1, int64_t(x * double(depth.w) / W));
        const uint16_t mm = depth.at(dr, dc);
        const double rho = mm != 0 ? double(mm) / 1000 : kSweepDefaultRange;
        double alpha = 0, u = 0, v = 0;
        if (projectRay(plan, lens, d, rho, alpha, u, v)) samplePixel(plan, photo, lens, a * plan.Wg + i, alpha, rho, u, v, consumer);
    }
}

// One row `a` of a sweep (see balayer): the consumer takes each pixel of the
// row that the photo sees, in column order.
template <class Consumer>
void sweepRow(const SweepPlan& plan, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
              const RangeRaster& depth, const FlowField* flow, int64_t a, Consumer&& consumer) {
    constexpr double pi = 3.14159265358979323846;
    if (!plan.rowOutside.empty() && plan.rowOutside[size_t(a)]) return;
    if (flow) {
        sweepRowWithFlow(plan, photo, lens, depth, *flow, a, consumer);
        return;
    }
    const int64_t Wg = plan.Wg;
    const double rowE = pi * (0.5 - (double(a) + 0.5) / plan.H);
    const double rowCe = std::cos(rowE), rowSe = std::sin(rowE);
    const int64_t dr = std::min<int64_t>(depth.h - 1, int64_t((double(a) + 0.5) * double(depth.h) / plan.H));
    for (int64_t i = 0; i < Wg; ++i) {
        if (i % kSweepRun == 0 && runOutsideCone(plan, depth, dr, rowCe, rowSe, i, std::min(Wg, i + kSweepRun))) {
            i += kSweepRun - 1;
            continue;
        }
        const uint16_t mm = depth.at(dr, plan.depthCol[size_t(i)]);
        const double rho = mm != 0 ? double(mm) / 1000 : kSweepDefaultRange;
        const Vec3 d{plan.cosPhi[size_t(i)] * rowCe, -plan.sinPhi[size_t(i)] * rowCe, rowSe};
        double alpha = 0, u = 0, v = 0;
        if (projectRay(plan, lens, d, rho, alpha, u, v)) samplePixel(plan, photo, lens, a * Wg + i, alpha, rho, u, v, consumer);
    }
}

// Sweeps the Wg x Hg grid: each direction's range from the working grid
// (6 m where empty) gives a world point that is carried into the camera
// (q = C (RwT (rho d)) + t) and sampled in the photo. `lens` has the decoded
// photo's size; rows run in parallel. The consumer takes (pixel index
// a * Wg + i, angle from the optical axis, range in metres, red, green, blue)
// for each grid pixel that the photo sees; it is called from several threads
// at once, each time for a pixel of the calling row only.
// balayerRows sweeps rows [a0, a1) of the grid only, the pixels numbered as
// in the whole grid.
template <class Consumer>
void balayerRows(int64_t Wg, int64_t Hg, int64_t a0, int64_t a1, const ImageColorizer::Decoded& photo,
                 const CameraCalibration& lens, const Mat3& C, const Vec3& t, const Mat3& RwT,
                 const RangeRaster& depth, double THETA, const FlowField* flow, Consumer&& consumer) {
    a0 = std::max<int64_t>(a0, 0);
    a1 = std::min(a1, Hg);
    if (Wg <= 0 || Hg <= 0 || depth.w <= 0 || depth.h <= 0 || a1 <= a0) return;
    const bool hasFlow = flow && int64_t(flow->d.size()) >= 2 * kFlowW * kFlowH;
    const SweepPlan plan = planSweep(Wg, Hg, photo, lens, C, t, RwT, depth, THETA, hasFlow);
    forRowBlocks(a1 - a0, [&](int64_t j) {
        sweepRow(plan, photo, lens, depth, hasFlow ? flow : nullptr, a0 + j, consumer);
    });
}
template <class Consumer>
void balayer(int64_t Wg, int64_t Hg, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
             const Mat3& C, const Vec3& t, const Mat3& RwT, const RangeRaster& depth, double THETA,
             const FlowField* flow, Consumer&& consumer) {
    balayerRows(Wg, Hg, 0, Hg, photo, lens, C, t, RwT, depth, THETA, flow, consumer);
}

}  // namespace talvex::FixedStationImport
