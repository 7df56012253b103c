/*
 * Projects world points around a station into equirectangular range rasters, in millimetres with 0
 * for an empty cell, and uses such a raster to plan which parts of a sweep a photo cannot reach.
 * The raster written as RVDP keeps its holes, while the working grid has small ones filled.
 * planSweep stores the tables and bounds for one photo, and runOutsideCone then tests runs of
 * columns against them. It needs the same depth grid the plan was made with, because the plan
 * holds column indices into it, and a plan made without a flow. Both skip tests lean to one side:
 * in doubt, a row or run is kept.
 */
#include "engine/georef/station_depth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/parallel.h"

namespace talvex::FixedStationImport {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double kNearest = 0.3, kFarthest = 60;  // metres kept in a range raster

}  // namespace

namespace {

// Rasters of the given sizes from one pass over the points: each point's
// direction and range worked out once, then its cell in every raster.
std::vector<RangeRaster> rangeRasters(const std::vector<Vec3>& worldPoints, const Vec3& tw,
                                      const std::vector<std::pair<int64_t, int64_t>>& sizes) {
    std::vector<RangeRaster> rasters(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
        // A negative size becomes an empty raster, which the bounds test below never lets a point
        // into.
        rasters[k].w = std::max<int64_t>(sizes[k].first, 0);
        rasters[k].h = std::max<int64_t>(sizes[k].second, 0);
        rasters[k].mm.assign(size_t(rasters[k].w * rasters[k].h), 0);
    }
    // Each point's cell and range side by side, then the nearest kept per
    // cell in one pass (the least of a cell's values, whatever their order).
    struct Hit {
        uint32_t cell;
        uint16_t value;
    };
    // Marks a point that falls in no cell. It cannot clash with a real cell as long as a raster
    // has fewer than 2^32 - 1 cells.
    constexpr uint32_t kNone = UINT32_MAX;
    const size_t n = worldPoints.size();
    // One block of n hits per raster, so each point writes only its own slots and the threads need
    // no lock.
    std::vector<Hit> hits(n * rasters.size());
    parallelFor(int64_t(n), [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            // Set before any early exit, since a fresh hit holds cell 0, which is a real cell.
            for (size_t j = 0; j < rasters.size(); ++j) hits[j * n + size_t(k)].cell = kNone;
            const Vec3 v = worldPoints[size_t(k)] - tw;
            const double rho = norm(v);
            if (!std::isfinite(rho) || rho < kNearest || rho > kFarthest) continue;
            // The +x direction lands in the middle of the raster (0.5) and +y at a quarter of its
            // width (0.25).
            const double x = std::atan2(-v.y, v.x) / (2 * pi) + 0.5;
            // Straight up gives row fraction 0, the horizon 0.5. The clamp keeps a ratio rounded
            // just past 1 from turning into NaN.
            const double y = std::asin(std::clamp(v.z / rho, -1.0, 1.0)) / -pi + 0.5;
            // Kept ranges give 300 to 60000, so the value fits 16 bits and is never 0, the mark of
            // an empty cell.
            const auto value = uint16_t(std::floor(std::min(rho * 1000, 65500.0)));
            for (size_t j = 0; j < rasters.size(); ++j) {
                const RangeRaster& r = rasters[j];
                const double fc = std::floor(x * double(r.w)), fr = std::floor(y * double(r.h));
                // Tested as doubles before the conversion to integers. A fraction of exactly 1, as
                // for a point straight down, lies one past the last row and is left out.
                if (!(fc >= 0 && fc < double(r.w) && fr >= 0 && fr < double(r.h))) continue;
                hits[j * n + size_t(k)] = {uint32_t(int64_t(fr) * r.w + int64_t(fc)), value};
            }
        }
    });
    for (size_t j = 0; j < rasters.size(); ++j)
        for (size_t k = 0; k < n; ++k) {
            const Hit& h = hits[j * n + k];
            if (h.cell == kNone) continue;
            uint16_t& cell = rasters[j].mm[h.cell];
            // 0 means nothing has landed yet, so the first value is taken as it is and later ones
            // only if nearer.
            if (cell == 0 || cell > h.value) cell = h.value;
        }
    return rasters;
}

}  // namespace

RangeRaster rangeRaster(const std::vector<Vec3>& worldPoints, const Vec3& tw, int64_t Wg, int64_t Hg) {
    return std::move(rangeRasters(worldPoints, tw, {{Wg, Hg}}).front());
}

// Refuses a raster of any other size before writing anything. The file is the four letters, width
// and height, then the ranges row by row.
bool writeRVDP(const RangeRaster& raster, const std::string& file) {
    if (raster.w != kRvdpWidth || raster.h != kRvdpHeight || int64_t(raster.mm.size()) != raster.w * raster.h)
        return false;
    std::string bytes;
    bytes.reserve(8 + raster.mm.size() * 2);
    bytes += "RVDP";
    // Low byte first whatever the machine: 0x1234 is written as 0x34, 0x12.
    const auto u16 = [&](uint16_t v) {
        bytes += char(v & 0xFF);
        bytes += char(v >> 8);
    };
    u16(uint16_t(raster.w));
    u16(uint16_t(raster.h));
    for (uint16_t v : raster.mm) u16(v);
    return writeFileAtomically(file, bytes);
}

// Each of three passes gives an empty cell the least range among its four neighbours, so filling
// reaches three cells in from an edge. Columns wrap around; the top and bottom rows are read but
// never filled.
void fillHoles(RangeRaster& grid) {
    const int64_t W = grid.w, H = grid.h;
    if (W <= 0 || H < 3) return;
    std::vector<uint16_t> before;
    for (int pass = 0; pass < 3; ++pass) {
        // Reading from a copy holds growth to one cell a pass. In place, a row 5 0 0 0 would
        // become 5 5 5 5 in a single pass instead of 5 5 0 0.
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
    // At most 2048 columns and half as many rows: a width of 8192 gives 2048 x 1024, a width of
    // 1000 gives 1000 x 500.
    const int64_t Wd = std::min<int64_t>(W, 2048);
    RangeRaster grid = rangeRaster(worldPoints, tw, Wd, Wd / 2);
    fillHoles(grid);
    return grid;
}

// The RVDP raster comes first and the working grid second, the latter equal to that of
// workingDepthGrid but made in the same pass over the points. Only the second is filled.
std::pair<RangeRaster, RangeRaster> depthAndWorkingGrids(const std::vector<Vec3>& worldPoints, const Vec3& tw,
                                                         int64_t W) {
    const int64_t Wd = std::min<int64_t>(W, 2048);
    std::vector<RangeRaster> r = rangeRasters(worldPoints, tw, {{kRvdpWidth, kRvdpHeight}, {Wd, Wd / 2}});
    fillHoles(r[1]);
    return {std::move(r[0]), std::move(r[1])};
}

namespace {

// The rows no pixel of which can lie within THETA of the optical axis: the
// angle between a row's directions and the axis is at least the difference
// of their elevations, less the parallax of the camera's offset at the
// nearest range the row looks at (as runOutsideCone does for runs).
void markRowsOutside(SweepPlan& p, const RangeRaster& depth, bool withFlow) {
    // Returning here leaves rowOutside unset, so no row is ruled out.
    if (withFlow || !(p.theta < pi) || depth.w <= 0 || depth.h <= 0) return;
    std::vector<uint16_t> nearest(size_t(depth.h));
    for (int64_t r = 0; r < depth.h; ++r) {
        const uint16_t* cells = &depth.mm[size_t(r * depth.w)];
        // Starting from the default range also caps it: a row with everything at 20 m counts as 6
        // m. That errs toward keeping rows, since a nearer range means more parallax.
        uint16_t m = uint16_t(kSweepDefaultRange * 1000);
        for (int64_t c = 0; c < depth.w; ++c) m = std::min(m, cells[c] != 0 ? cells[c] : m);
        nearest[size_t(r)] = m;
    }
    const double axisE = std::asin(std::clamp(p.axis.z, -1.0, 1.0));
    p.rowOutside.assign(size_t(p.Hg), 0);
    for (int64_t a = 0; a < p.Hg; ++a) {
        const int64_t dr = std::min<int64_t>(depth.h - 1, int64_t((double(a) + 0.5) * double(depth.h) / p.H));
        const double rho = double(nearest[size_t(dr)]) / 1000 - 0.001;
        // At or inside the camera's offset the arcsine has no value and any direction is possible,
        // so the row is kept.
        if (!(rho > p.offset)) continue;
        const double rowE = pi * (0.5 - (double(a) + 0.5) / p.H);
        // With the axis level, a row at 60 degrees, an offset of 0.1 m and a range of 2 m, the
        // parallax is 2.9 degrees and 57.1 remain: outside for a THETA of 50 degrees.
        p.rowOutside[size_t(a)] = std::abs(rowE - axisE) - std::asin(p.offset / rho) > p.theta + 1e-6;
    }
}

// Up to 80 degrees, in 1,024 steps up to THETA within 60 degrees and 4,096
// beyond, where the angle grows steeper in w toward a right angle: within a
// thousandth of a pixel at 1,400 pixels a radian either way.
void fillAngleTable(SweepPlan& p, const CameraCalibration& lens) {
    if (lens.model != CameraCalibration::Model::fisheyeKB || !(p.theta > 0 && p.theta <= 80 * pi / 180)) return;
    const int64_t kSteps = p.theta <= 60 * pi / 180 ? 1024 : 4096;
    p.wTheta = std::sin(p.theta) * std::sin(p.theta);
    // Steps are even in w, the squared sine of the angle: for THETA of 30 degrees wTheta is 0.25
    // and wStep 4096, so w = 0.125 is entry 512.
    p.wStep = double(kSteps) / p.wTheta;
    // Two values per entry, and one entry beyond THETA so that w = wTheta still has a right-hand
    // neighbour.
    p.angleTable.resize(size_t(2 * (kSteps + 2)));
    for (int64_t k = 0; k <= kSteps + 1; ++k) {
        const double w = double(k) / p.wStep, s = std::sqrt(w);
        const double alpha = std::asin(std::min(s, 1.0)), a2 = alpha * alpha;
        const double distorted = alpha * (1 + a2 * (lens.k1 + a2 * (lens.k2 + a2 * (lens.k3 + a2 * lens.k4))));
        // At the axis both ratios tend to 1.
        p.angleTable[size_t(2 * k)] = k == 0 ? 1.0 : alpha / s;
        p.angleTable[size_t(2 * k + 1)] = k == 0 ? 1.0 : distorted / s;
    }
}

}  // namespace

SweepPlan planSweep(int64_t Wg, int64_t Hg, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
                    const Mat3& C, const Vec3& t, const Mat3& RwT, const RangeRaster& depth, double THETA,
                    bool withFlow) {
    SweepPlan p;
    p.Wg = Wg;
    p.Hg = Hg;
    p.W = double(Wg);
    p.H = double(Hg);
    p.M = C.mul(RwT);
    p.t = t;
    p.theta = THETA;
    const double cosTheta = std::cos(THETA) - 1e-9;
    // Comparing squares works only below a right angle, where the cosine is positive; -1 marks the
    // other cases. The 1e-9 taken off above widens the cone slightly against rounding.
    p.cosTheta2 = THETA < pi / 2 && cosTheta > 0 ? cosTheta * cosTheta : -1;
    p.maxU = double(lens.width) - 1;
    p.maxV = double(lens.height) - 1;
    // Without a flow every row looks along the same azimuths.
    if (!withFlow) {
        p.cosPhi.resize(size_t(Wg));
        p.sinPhi.resize(size_t(Wg));
        p.depthCol.resize(size_t(Wg));
        for (int64_t i = 0; i < Wg; ++i) {
            // Azimuth of the column's centre: with 4 columns the first is at -3/4 pi.
            const double phi = 2 * pi * (double(i) + 0.5) / p.W - pi;
            p.cosPhi[size_t(i)] = std::cos(phi);
            p.sinPhi[size_t(i)] = std::sin(phi);
            p.depthCol[size_t(i)] = std::min<int64_t>(depth.w - 1, int64_t((double(i) + 0.5) * double(depth.w) / p.W));
        }
    }
    // The third row of M, which for a rotation is the world direction that M turns onto the
    // camera's z axis.
    p.axis = {p.M.c0.z, p.M.c1.z, p.M.c2.z};
    p.offset = norm(t);
    // The cone test on runs of columns measures angles through M: only for
    // a rotation.
    const Mat3 MtM = p.M.transpose().mul(p.M);
    double skew = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) skew = std::max(skew, std::abs(MtM(r, c) - (r == c ? 1.0 : 0.0)));
    // An infinite offset fails the range test in both markRowsOutside and runOutsideCone, so
    // nothing is skipped. It has to be set before the call below, which reads it.
    if (!(skew < 1e-9)) p.offset = std::numeric_limits<double>::infinity();
    markRowsOutside(p, depth, withFlow);
    fillAngleTable(p, lens);
    const PortraitRule rule = photo.portraitRule();
    // True only if the photo has the lens's size, holds three bytes for each pixel and is not to
    // be turned under the portrait rule.
    p.rawPixels = !rule.flip180 && lens.width == photo.w && lens.height == photo.h &&
                  photo.rgb.size() >= size_t(photo.w) * size_t(photo.h) * 3 &&
                  (rule.upright || rule.keepLandscape || !rule.landscape || lens.height < lens.width);
    return p;
}

// Tests columns i0 up to but not including i1, which must hold at least one, in a row given by the
// cosine and sine of its elevation. True means that no pixel of the run can lie within THETA of
// the axis.
bool runOutsideCone(const SweepPlan& plan, const RangeRaster& depth, int64_t dr, double rowCe,
                    double rowSe, int64_t i0, int64_t i1) {
    if (!(plan.theta < pi)) return false;
    // The nearest range the run looks at (6 m where the grid is empty).
    uint16_t nearest = 0;
    const uint16_t* cells = &depth.mm[size_t(dr * depth.w)];
    for (int64_t c = plan.depthCol[size_t(i0)]; c <= plan.depthCol[size_t(i1 - 1)]; ++c) {
        const uint16_t v = cells[c] != 0 ? cells[c] : uint16_t(kSweepDefaultRange * 1000);
        if (nearest == 0 || v < nearest) nearest = v;
    }
    // Rounding of the range to millimetres is below a millimetre.
    const double rho = double(nearest) / 1000 - 0.001;
    if (!(rho > plan.offset)) return false;
    const double parallax = std::asin(plan.offset / rho);
    // The minus on y matches the azimuth used in rangeRasters.
    const Vec3 first{plan.cosPhi[size_t(i0)] * rowCe, -plan.sinPhi[size_t(i0)] * rowCe, rowSe};
    // The arc along the row bounds the angle from the first column to any other: 64 of 8192
    // columns at the horizon span 2.8 degrees.
    const double span = double(i1 - i0) * 2 * pi / plan.W * rowCe;
    const double fromAxis = std::acos(std::clamp(dot(first, plan.axis), -1.0, 1.0));
    return fromAxis - span - parallax > plan.theta + 1e-6;
}

// Blends the four nodes around the point, wrapping columns and holding rows at the edge. The field
// must hold two floats for each of its kFlowW * kFlowH nodes.
void flowAt(const FlowField& flow, double cx, double cy, float& fx, float& fy) {
    const double x0 = std::floor(cx), y0 = std::floor(cy);
    const double ax = cx - x0, ay = cy - y0;
    // The added width brings negative columns back into range: cx = -0.25 blends the last column
    // at weight 0.25 with column 0 at 0.75.
    const auto col = [](double c) { return int64_t(((int64_t(c) % kFlowW) + kFlowW) % kFlowW); };
    const auto row = [](double r) { return std::clamp<int64_t>(int64_t(r), 0, kFlowH - 1); };
    const int64_t c0 = col(x0), c1 = col(x0 + 1), r0 = row(y0), r1 = row(y0 + 1);
    const float* d = flow.d.data();
    for (int k = 0; k < 2; ++k) {
        const double v00 = d[2 * (r0 * kFlowW + c0) + k], v10 = d[2 * (r0 * kFlowW + c1) + k];
        const double v01 = d[2 * (r1 * kFlowW + c0) + k], v11 = d[2 * (r1 * kFlowW + c1) + k];
        const double v = (1 - ax) * (1 - ay) * v00 + ax * (1 - ay) * v10 + (1 - ax) * ay * v01 + ax * ay * v11;
        (k == 0 ? fx : fy) = float(v);
    }
}

}  // namespace talvex::FixedStationImport
