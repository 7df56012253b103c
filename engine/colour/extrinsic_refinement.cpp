// A camera mounting corrected against the cloud: laser intensities rendered
// as the camera would see them, compared with its pictures.
#include "engine/colour/extrinsic_refinement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/colour/debug_pictures.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex {

namespace refine {

namespace {
// Marks a block or cell that no point has reached. As the largest float it loses the `<` test to
// any smaller squared distance, so the first point to arrive needs no special case.
constexpr float kEmpty = std::numeric_limits<float>::max();

double length3(double a, double b, double c) { return std::sqrt(a * a + b * b + c * c); }

// The search's bounds: the rotation increment's length (radians) and the
// translation increment's (metres).
constexpr double kMaxTurn = 0.06, kMaxShift = 0.15;

// atan on [0, 1] linear between the table's steps is within h²/8 ·
// max|atan''| = 7.8e-8 radians of the true value.
constexpr double kAtanError = 2e-7;

// Built at the first call and then only read, so a pointer into it stays valid for every
// GridCells, copies included. There is one entry more than the steps need: when rho equals Z the
// scaled ratio is exactly 1024, and the interpolation reads entries 1024 and 1025.
const std::vector<double>& atanTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(GridCells::kAtanSteps + 2);
        for (int i = 0; i <= GridCells::kAtanSteps + 1; ++i)
            t[size_t(i)] = std::atan(double(i) / GridCells::kAtanSteps);
        return t;
    }();
    return table;
}
}  // namespace

// Works out the cell of each pixel column and row once, so that placing a point takes two look-ups
// instead of two divisions. A size of zero or less gives empty tables, and the arctangent table
// then stays switched off.
GridCells::GridCells(const CameraCalibration& calib, GridSize grid) : calib_(calib) {
    column_.resize(size_t(std::max<int64_t>(calib.width, 0)));
    row_.resize(size_t(std::max<int64_t>(calib.height, 0)));
    // The product is taken before the division, so cells differ by at most one pixel in width:
    // with 300 pixels on 64 cells, x = 4 gives 256 / 300 = 0, x = 5 gives 320 / 300 = 1, and x =
    // 299 gives 63, the last cell.
    for (size_t x = 0; x < column_.size(); ++x) column_[x] = int32_t(int64_t(x) * grid.gw / calib.width);
    for (size_t y = 0; y < row_.size(); ++y) row_[y] = int32_t(int64_t(y) * grid.gh / calib.height);
    // How far a pixel can move for an angle off by the table's error: the
    // slope of the distorted angle, bounded over 0 to 90 degrees.
    const double h = std::numbers::pi / 2, h2 = h * h;
    // The derivative of θ(1 + k1θ² + k2θ⁴ + k3θ⁶ + k4θ⁸) with absolute coefficients at the largest
    // angle. Terms of opposite sign can't cancel here, so the bound holds for any smaller angle
    // too.
    const double slope = 1 + 3 * std::abs(calib.k1) * h2 + 5 * std::abs(calib.k2) * h2 * h2 +
                         7 * std::abs(calib.k3) * h2 * h2 * h2 + 9 * std::abs(calib.k4) * h2 * h2 * h2 * h2;
    // The margin in pixels: with fx = 700 and no distortion, 700 · 2e-7 + 1e-6 = 1.41e-4. The
    // added 1e-6 leaves room for rounding in the rest of the projection.
    marginU_ = std::abs(calib.fx) * slope * kAtanError + 1e-6;
    marginV_ = std::abs(calib.fy) * slope * kAtanError + 1e-6;
    // The table is used only for the lens formula that `tabled` evaluates, and only with finite
    // margins, since its border test compares against them. In the other cases the null pointer
    // makes `tabled` answer -1 and projectF places the point.
    if (calib.model == CameraCalibration::Model::fisheyeKB && !column_.empty() && !row_.empty() &&
        std::isfinite(marginU_) && std::isfinite(marginV_))
        atan_ = atanTable().data();
}

// Casting the pixel to an index cuts off its fraction, which is the floor for values from 0 up.
// The look-ups have no range check, so they rely on projectF giving pixels inside the image.
bool GridCells::exact(const Vec3& q, int32_t& cx, int32_t& cy) const {
    const auto uv = calib_.projectF(q);
    if (!uv) return false;
    cx = column_[size_t(uv->first)];
    cy = row_[size_t(uv->second)];
    return true;
}

// The two branches meet at 384 = 6 · 64. Above it the division rounds down: 1080 gives 180 and
// 4000 gives 666.
GridSize gridSize(int64_t width, int64_t height) {
    return {width < 384 ? 64 : width / 6, height < 384 ? 64 : height / 6};
}

// The result is a loop step and must not be 0, hence the separate case below 3 million. Rounding
// down keeps every point up to 5,999,999; from 6,000,000 on, every second one is taken.
int64_t pointStride(int64_t points) { return points < 3000000 ? 1 : points / 3000000; }

// `t` is not limited to 0 … 1. The simplex search passes -1 to get 2a − b, the mirror image of b
// in a, and -2 to go twice as far beyond a.
Correction lerp(const Correction& a, const Correction& b, double t) {
    Correction r;
    for (size_t i = 0; i < 6; ++i) r[i] = a[i] + t * (b[i] - a[i]);
    return r;
}

// The increment is multiplied on the right, so it turns about the camera's own axes. The detour
// through the rotation vector looks idle, but the calibration stores a rotation vector: the cost
// thereby judges the same matrix that applyCorrection leaves in `Rt`.
Mat3 candidateRotation(const Vec3& extrinsicRotation, const Vec3& increment) {
    return expSO3(logSO3(expSO3(extrinsicRotation).mul(expSO3(increment)).orthonormalized()));
}

// The block counts round up, so that a grid side that is no multiple of 4 still has its last cells
// covered: 170 rows give 43 blocks, the last one with two rows. `buffers_` takes its size from the
// member `keyframes_`, which must therefore stay declared before it.
RefinementCost::RefinementCost(const CameraCalibration& calib, GridSize grid, std::vector<KeyFrame> keyframes,
                               std::vector<uint8_t> mask, int workers)
    : calib_(calib),
      grid_(grid),
      cellsOf_(calib, grid),
      bw_((grid.gw + 3) / 4),
      bh_((grid.gh + 3) / 4),
      keyframes_(std::move(keyframes)),
      mask_(std::move(mask)),
      workers_(std::max(1, workers)),
      buffers_(keyframes_.size()) {
    const size_t cells = size_t(grid_.gw * grid_.gh);
    // A mask of another size is replaced by one that hides nothing, because `term` indexes it by
    // cell without a check.
    if (mask_.size() != cells) mask_.assign(cells, 0);
    for (size_t k = 0; k < keyframes_.size(); ++k) {
        buffers_[k].blocks.resize(size_t(bw_ * bh_));
        buffers_[k].cells.resize(cells);
        buffers_[k].cellIt.resize(cells);
        // Done once against the starting mounting, which holds for the whole search because each
        // correction is measured from that mounting and bounded. Reserving for the points that
        // remain lets `term` fill its candidates without allocating.
        dropHidden(calib_, keyframes_[k]);
        buffers_[k].candidates.reserve(keyframes_[k].it.size());
    }
}

// The turn moves a direction by at most kMaxTurn, the shift by at most
// asin(kMaxShift / distance).
void dropHidden(const CameraCalibration& calib, KeyFrame& kf) {
    // Only the two lens models below have a limiting angle here; a keyframe of another model is
    // left whole.
    double beyond = 0;  // radians from the optical axis past which the model shows nothing
    if (calib.model == CameraCalibration::Model::fisheyeKB) beyond = std::numbers::pi / 2;
    else if (calib.model == CameraCalibration::Model::polyFisheye)
        beyond = calib.maxIncidentAngle * std::numbers::pi / 180;
    else return;
    const Mat3 Rt = calib.R().transpose();
    const bool translate = calib.convention == CameraCalibration::Convention::rotationTranslation;
    size_t kept = 0;
    // Compacts the arrays in place: `kept` is never ahead of `j`, so no point is overwritten
    // before it is read. The order survives, which matters because `term` gives equal distances to
    // the earlier point.
    for (size_t j = 0; j < kf.it.size(); ++j) {
        Vec3 p(kf.ps[3 * j], kf.ps[3 * j + 1], kf.ps[3 * j + 2]);
        if (translate) p = p - calib.extrinsicTranslation;
        const Vec3 q = Rt.apply(p);
        const double r = norm(q);
        double slack = kMaxTurn + 1e-6;
        // A shift moves a near point through a larger angle than a far one: at 1 m it is
        // asin(0.15) = 0.151, which makes 0.211 radians with the turn. Within 0.15 m the camera
        // may pass the point, so the slack becomes π and nothing there is dropped.
        if (translate) slack += r > kMaxShift ? std::asin(kMaxShift / r) : std::numbers::pi;
        const double angle = std::atan2(std::sqrt(q.x * q.x + q.y * q.y), q.z);
        // An angle that is not finite proves nothing, so such a point stays and the projection
        // decides on it.
        if (std::isfinite(angle) && angle - slack > beyond) continue;
        for (size_t c = 0; c < 3; ++c) kf.ps[3 * kept + c] = kf.ps[3 * j + c];
        kf.it[kept++] = kf.it[j];
    }
    kf.ps.resize(3 * kept);
    kf.it.resize(kept);
}

// Renders keyframe k in two passes over its points: the first finds the nearest distance in each 4
// × 4 block of cells, the second the nearest point of each cell that is not far behind its block.
// One pass over the cells then correlates the intensities with the picture. It writes only to
// `buffers_[k]`, so calls for different keyframes can run at the same time.
double RefinementCost::term(size_t k, const Mat3& Rt, const Vec3& t) {
    const KeyFrame& kf = keyframes_[k];
    Buffers& b = buffers_[k];
    const int64_t gw = grid_.gw, gh = grid_.gh;
    const bool translate = calib_.convention == CameraCalibration::Convention::rotationTranslation;
    // The buffers live on from one evaluation to the next, so the distances are cleared first.
    // `cellIt` may keep old values, because it is read only where `cells` was set in this call.
    std::fill(b.blocks.begin(), b.blocks.end(), kEmpty);
    b.candidates.clear();
    const size_t n = kf.it.size();
    for (size_t j = 0; j < n; ++j) {
        Vec3 p(kf.ps[3 * j], kf.ps[3 * j + 1], kf.ps[3 * j + 2]);
        if (translate) p = p - t;
        const Vec3 q = Rt.apply(p);
        int32_t cx = 0, cy = 0;
        if (!cellsOf_.locate(q, cx, cy)) continue;
        // With 64 columns and 16 blocks a row, the cell (10, 5) lies in block 1 · 16 + 2 = 18 and
        // has index 5 · 64 + 10 = 330.
        const int64_t block = (cy / 4) * bw_ + cx / 4;
        const float d2 = float(dot(q, q));
        if (d2 < b.blocks[size_t(block)]) b.blocks[size_t(block)] = d2;
        b.candidates.push_back({int32_t(cy * gw + cx), int32_t(block), d2, kf.it[j]});
    }
    std::fill(b.cells.begin(), b.cells.end(), kEmpty);
    // Needs the finished block minima, hence a loop of its own. It drops points of a far surface
    // that show through the gaps between points of a near one: the factor 1.25 is on squared
    // distances, so with the nearest point at 2 m (4) a point is kept up to √5 = 2.24 m.
    for (const Candidate& c : b.candidates)
        if (double(c.d2) <= 1.25 * double(b.blocks[size_t(c.block)]) && c.d2 < b.cells[size_t(c.cell)]) {
            b.cells[size_t(c.cell)] = c.d2;
            b.cellIt[size_t(c.cell)] = c.it;
        }
    double cnt = 0, sq = 0, sr = 0, sq2 = 0, sr2 = 0, sqr = 0;
    const size_t cells = b.cells.size();
    for (size_t c = 0; c < cells; ++c) {
        if (b.cells[c] == kEmpty || mask_[c]) continue;
        const double q = kf.real[c];
        // Very dark and very bright cells are left out, the values 15 and 225 themselves included.
        if (!(q > 15 && q < 225)) continue;
        const double r = b.cellIt[c];
        cnt += 1;
        sq += q;
        sr += r;
        sq2 += q * q;
        sr2 += r * r;
        sqr += q * r;
    }
    // The threshold is an integer division: a 64 × 64 grid gives 4096 / 20 = 204, so at least 205
    // cells must compare.
    if (!(cnt > double(gw * gh / 20))) return -1;
    const double mq = sq / cnt, mr = sr / cnt;
    const double vr = sr2 / cnt - mr * mr, vq = sq2 / cnt - mq * mq;
    // With a flat picture or flat intensities the correlation has no meaning and its denominator
    // goes to zero. The form `!(a && b)` also refuses variances that are not numbers.
    if (!(vr > 1e-6 && vq > 1e-6)) return -1;
    const double zncc = (sqr / cnt - mq * mr) / std::sqrt(vr * vq);
    return 1 - zncc;
}

double RefinementCost::operator()(const Correction& d) {
    ++evaluations_;
    // Tested before any point is touched, so a step out of bounds costs almost nothing. The search
    // sees a huge value there and contracts back. A length exactly at a bound is still allowed.
    if (length3(d[0], d[1], d[2]) > kMaxTurn || length3(d[3], d[4], d[5]) > kMaxShift) return kNoCost;
    const Mat3 Rt = candidateRotation(calib_.extrinsicRotation, {d[0], d[1], d[2]}).transpose();
    const Vec3 t = calib_.extrinsicTranslation + Vec3(d[3], d[4], d[5]);
    const int64_t K = int64_t(keyframes_.size());
    // Each thread writes only the slots of its own keyframes, and the sum below is taken after
    // they have finished. More threads than keyframes would have nothing to do, hence the smaller
    // of the two.
    std::vector<double> terms(size_t(K), -1);
    const int chunks = int(std::min<int64_t>(K, workers_));
    if (chunks <= 1) {
        for (int64_t k = 0; k < K; ++k) terms[size_t(k)] = term(size_t(k), Rt, t);
    } else {
        parallelChunks(K, chunks, [&](int, int64_t b, int64_t e) {
            for (int64_t k = b; k < e; ++k) terms[size_t(k)] = term(size_t(k), Rt, t);
        });
    }
    double sum = 0;
    int64_t counted = 0;
    // Keyframes that did not compare are left out of both sum and count: terms 0.4, -1 and 0.6
    // give 0.5. A plain sum would fall whenever a keyframe dropped out and so reward losing
    // overlap.
    for (double v : terms)
        if (v >= 0) {
            sum += v;
            ++counted;
        }
    return counted > 0 ? sum / double(counted) : kNoCost;
}

std::optional<std::string> startVerdict(const std::string& name, double c0) {
    // Catches kNoCost; a real cost is at most 2, as a correlation is at least -1. It must come
    // before the next test, which such a value would pass as well.
    if (c0 >= 1e8) return "raffinement extrinsèque " + name + " : recouvrement virtuel/réel insuffisant — ignoré";
    // 1 − ZNCC₀ ≥ 0.85 rather than ZNCC₀ ≤ 0.15: the round trip through
    // 1 − x would let a correlation of exactly 0.15 pass.
    if (c0 >= 0.85)
        return "raffinement extrinsèque " + name + " : ZNCC de départ " + formatFixed(1 - c0, 3) +
               " < 0,15 — signal insuffisant sur ce porteur, calibration constructeur conservée";
    return std::nullopt;
}

bool keepsCorrection(double c0, double best, const Correction& d) {
    // Radians and metres are simply added, which is enough to tell a real move from none. Both
    // comparisons are strict: a gain of exactly 0.005 is refused.
    return c0 - best > 0.005 && length3(d[0], d[1], d[2]) + length3(d[3], d[4], d[5]) > 1e-5;
}

void applyCorrection(CameraCalibration& calib, Mat3& Rt, const Correction& d) {
    // The same expression as in candidateRotation, so the stored mounting is the one the cost was
    // measured for. `Rt` is derived from the stored vector and has to be renewed whenever that
    // vector changes.
    calib.extrinsicRotation = logSO3(expSO3(calib.extrinsicRotation).mul(expSO3({d[0], d[1], d[2]})).orthonormalized());
    calib.extrinsicTranslation = calib.extrinsicTranslation + Vec3(d[3], d[4], d[5]);
    Rt = expSO3(calib.extrinsicRotation).transpose();
}

std::string verdictLine(const std::string& name, bool kept, double c0, double best, const Correction& d,
                        int64_t keyframes, double seconds) {
    if (kept)
        return "raffinement extrinsèque " + name + " : rotation " +
               formatFixed(length3(d[0], d[1], d[2]) * 180 / std::numbers::pi, 2) + "°, translation " +
               formatFixed(length3(d[3], d[4], d[5]) * 100, 1) + " cm · ZNCC " + formatFixed(1 - c0, 3) + " → " +
               formatFixed(1 - best, 3) + " · " + formatInt(keyframes) + " keyframes · " + formatFixed(seconds, 0) +
               " s";
    return "raffinement extrinsèque " + name + " : calibration déjà optimale (ZNCC " + formatFixed(1 - c0, 3) +
           ", gain " + formatFixed(c0 - best, 4) + ") · " + formatFixed(seconds, 0) + " s";
}

// Keeps seven corrections, the corners of a simplex in six dimensions, and replaces the worst one
// step by step. The best corner is given up only for a better one, so the result costs no more
// than the zero correction it starts from.
SimplexResult downhillSimplex(const std::function<double(const Correction&)>& cost) {
    struct Vertex {
        Correction x;
        double f;
    };
    std::vector<Vertex> v(7);
    for (size_t i = 0; i < 7; ++i) {
        v[i].x.fill(0);
        // Corner 0 is the zero correction; corners 1 to 3 move one rotation component each,
        // corners 4 to 6 one translation component each.
        if (i >= 1) v[i].x[i - 1] = i <= 3 ? 0.008 : 0.03;
        v[i].f = cost(v[i].x);
    }
    // A stable sort leaves equal costs in their earlier order, so a run gives the same result each
    // time. Ties do occur: corners out of bounds share one cost, as do pure shifts under the
    // rotation-only convention.
    const auto order = [&] { std::stable_sort(v.begin(), v.end(), [](const Vertex& a, const Vertex& b) { return a.f < b.f; }); };
    SimplexResult res;
    for (int iter = 0; iter < 140; ++iter) {
        order();
        if (v[6].f - v[0].f < 1e-5) break;
        res.iterations = iter + 1;
        // The centre of the six best corners; the worst, `v[6]`, is left out and then moved along
        // the line through this centre.
        Correction c{};
        for (size_t i = 0; i < 6; ++i)
            for (size_t q = 0; q < 6; ++q) c[q] += v[i].x[q];
        for (double& q : c) q /= 6;
        const Correction w = v[6].x;
        // Mirrors the worst corner in the centre. If that beats the best corner, the step below
        // tries twice as far and keeps the better of the two.
        const Correction xr = lerp(c, w, -1);
        const double fr = cost(xr);
        if (fr < v[0].f) {
            const Correction xe = lerp(c, w, -2);
            const double fe = cost(xe);
            v[6] = fe < fr ? Vertex{xe, fe} : Vertex{xr, fr};
        } else if (fr < v[5].f) {
            v[6] = {xr, fr};
        } else {
            // The mirrored corner is no better than the second worst, so a point halfway between
            // the centre and the worst corner is tried instead.
            const Correction xc = lerp(c, w, 0.5);
            const double fc = cost(xc);
            if (fc < v[6].f) {
                v[6] = {xc, fc};
            } else {
                // Nothing on the line helped: the six other corners move halfway to the best one,
                // which keeps its place and cost. This takes six evaluations.
                for (size_t i = 1; i < 7; ++i) {
                    v[i].x = lerp(v[0].x, v[i].x, 0.5);
                    v[i].f = cost(v[i].x);
                }
            }
        }
    }
    // The last iteration may have left a new best corner in the last place, so the corners are
    // sorted once more before the first is read.
    order();
    res.best = v[0].x;
    res.cost = v[0].f;
    return res;
}

}  // namespace refine

namespace {

using Cam = ImageColorizer::Cam;

// What stays the same in every picture: the operator, the mount, a plain sky.
// None when too few pictures decode to tell.
std::optional<std::vector<uint8_t>> staticMask(const Cam& cam, refine::GridSize grid) {
    const int64_t F = int64_t(cam.frames.size());
    const int64_t gw = grid.gw, gh = grid.gh, cells = gw * gh;
    const int64_t K = std::min<int64_t>(F, 24);
    std::vector<double> sz(size_t(cells), 0), sz2(size_t(cells), 0);
    int64_t decoded = 0;
    for (int64_t l = 0; l < K; ++l) {
        // Takes the middles of K equal stretches: 100 pictures give 2 for the first and 97 for the
        // last. With 24 pictures or fewer the formula reduces to `l`, each picture once.
        const auto g = cameraGreyGrid(cam, (2 * l + 1) * F / (2 * K), gw, gh);
        if (!g) continue;
        double mean = 0, sq = 0;
        for (uint8_t v : *g) mean += v;
        mean /= double(cells);
        for (uint8_t v : *g) sq += (v - mean) * (v - mean);
        // Each picture is brought to mean 0 and spread 1, so a change of exposure does not count
        // as movement. The floor of 1 keeps an almost uniform picture from dividing by zero.
        const double sigma = std::max(std::sqrt(sq / double(cells)), 1.0);
        for (int64_t c = 0; c < cells; ++c) {
            const double z = ((*g)[size_t(c)] - mean) / sigma;
            sz[size_t(c)] += z;
            sz2[size_t(c)] += z * z;
        }
        ++decoded;
    }
    if (decoded < 8) return std::nullopt;
    std::vector<uint8_t> mask(size_t(cells), 0);
    for (int64_t c = 0; c < cells; ++c) {
        const double m = sz[size_t(c)] / double(decoded);
        // The standard deviation of the cell over the pictures. Rounding can push the variance of
        // a constant cell slightly below zero, which the 0.0 catches before the root.
        mask[size_t(c)] = std::sqrt(std::max(sz2[size_t(c)] / double(decoded) - m * m, 0.0)) < 0.35;
    }
    return mask;
}

void reportMask(const std::vector<uint8_t>& mask, refine::GridSize grid, const std::string& name,
                const std::optional<std::string>& debug, const std::string& stem) {
    const int64_t cells = grid.gw * grid.gh;
    int64_t masked = 0;
    for (int64_t c = 0; c < cells; ++c) masked += mask[size_t(c)];
    if (debug) {
        std::vector<uint8_t> pic(static_cast<size_t>(cells));
        for (int64_t c = 0; c < cells; ++c) pic[size_t(c)] = mask[size_t(c)] ? 255 : 0;
        writeGreyMap(*debug, stem + "_masque.pgm", grid.gw, grid.gh, pic);
    }
    elog("raffinement " + name + " : masque statique (opérateur/monture/ciel uni) = " +
         formatFixed(100.0 * double(masked) / double(cells), 0) + " % de l'image");
}

// Six pictures spread over the walk, each with the cloud's points within 20 m
// of the camera in the sensor frame of its time; those with too few are left out.
std::vector<refine::KeyFrame> keyframesOf(const Cam& cam, const PointCloud& cloud,
                                          const std::function<SE3(double)>& sensorPose, refine::GridSize grid) {
    const int64_t F = int64_t(cam.frames.size());
    const int64_t n = cloud.count(), s = refine::pointStride(n);
    std::vector<refine::KeyFrame> keyframes;
    for (int64_t l = 0; l < 6; ++l) {
        // The middles of six equal stretches: 12 pictures give 1, 3, 5, 7, 9 and 11. The caller's
        // minimum of 6 pictures makes the six indices distinct.
        const int64_t idx = F * (2 * l + 1) / 12;
        const auto g = cameraGreyGrid(cam, idx, grid.gw, grid.gh);
        if (!g) continue;
        const SE3 P = sensorPose(cam.frames[size_t(idx)].time);
        const SE3 Pinv = P.inverse();
        const Vec3 C = P.apply(cam.calib.extrinsicTranslation);
        refine::KeyFrame kf;
        for (int64_t i = 0; i < n; i += s) {
            const Vec3 p(cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]);
            const Vec3 d = p - C;
            if (!(dot(d, d) < 400)) continue;
            // Stored in the sensor frame, without the mounting, so that the cost can apply a
            // different mounting to the same points at each evaluation.
            const Vec3 q = Pinv.apply(p);
            kf.ps.insert(kf.ps.end(), {q.x, q.y, q.z});
            kf.it.push_back(float(cloud.intensity[size_t(i)]));
        }
        if (kf.it.size() < 8001) continue;
        kf.real.assign(g->begin(), g->end());
        keyframes.push_back(std::move(kf));
    }
    return keyframes;
}

// The factory mounting, nearest point per cell, no block test.
void writeFactoryViews(const std::vector<refine::KeyFrame>& keyframes, const CameraCalibration& cal,
                       refine::GridSize grid, const std::vector<uint8_t>& mask, const std::string& folder,
                       const std::string& stem) {
    const int64_t gw = grid.gw, gh = grid.gh, cells = gw * gh;
    const Mat3 Rt = cal.R().transpose();
    const bool translate = cal.convention == CameraCalibration::Convention::rotationTranslation;
    for (size_t k = 0; k < keyframes.size(); ++k) {
        const refine::KeyFrame& kf = keyframes[k];
        std::vector<float> depth(size_t(cells), std::numeric_limits<float>::max()), value(size_t(cells), 0);
        for (size_t j = 0; j < kf.it.size(); ++j) {
            Vec3 p(kf.ps[3 * j], kf.ps[3 * j + 1], kf.ps[3 * j + 2]);
            if (translate) p = p - cal.extrinsicTranslation;
            const Vec3 q = Rt.apply(p);
            const auto uv = cal.projectF(q);
            if (!uv) continue;
            const int64_t c = (int64_t(std::floor(uv->second)) * gh / cal.height) * gw +
                              int64_t(std::floor(uv->first)) * gw / cal.width;
            const float d2 = float(dot(q, q));
            if (d2 < depth[size_t(c)]) {
                depth[size_t(c)] = d2;
                value[size_t(c)] = kf.it[j];
            }
        }
        // Starts inverted, so that the first filled cell sets both ends. If no cell is filled they
        // are not used, since the picture then stays black.
        float lo = 255, hi = 0;
        for (int64_t c = 0; c < cells; ++c)
            if (depth[size_t(c)] < std::numeric_limits<float>::max()) {
                lo = std::min(lo, value[size_t(c)]);
                hi = std::max(hi, value[size_t(c)]);
            }
        std::vector<uint8_t> virt(size_t(cells), 0), real(size_t(cells), 0);
        for (int64_t c = 0; c < cells; ++c) {
            if (depth[size_t(c)] < std::numeric_limits<float>::max())
                virt[size_t(c)] = uint8_t(std::clamp(
                    double(value[size_t(c)] - lo) / std::max(1.0, double(hi - lo)) * 255, 0.0, 255.0));
            real[size_t(c)] = mask[size_t(c)] ? 0 : uint8_t(std::clamp(double(kf.real[size_t(c)]), 0.0, 255.0));
        }
        const std::string base = stem + "_k" + formatInt(int64_t(k));
        writeGreyMap(folder, base + "_virtuel.pgm", gw, gh, virt);
        writeGreyMap(folder, base + "_reel.pgm", gw, gh, real);
    }
}

}  // namespace

void ImageColorizer::refineExtrinsic(Cam& cam, const PointCloud& cloud, const std::function<SE3(double)>& sensorPose,
                                     int workers, RefineStats* stats) {
    using namespace refine;
    const int64_t F = int64_t(cam.frames.size());
    // Both returns down to the mask are silent; from the mask on, each outcome writes a line to
    // the log.
    if (F < 6 || !cloud.hasIntensity()) return;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const CameraCalibration& cal = cam.calib;
    const std::string& name = cal.name;
    const GridSize grid = gridSize(cal.width, cal.height);
    const auto debug = getEnv("DODUZ_REFINE_DEBUG");
    const std::string stem = safeFileStem(name);

    std::optional<std::vector<uint8_t>> mask = staticMask(cam, grid);
    if (!mask) return;
    reportMask(*mask, grid, name, debug, stem);
    std::vector<KeyFrame> keyframes = keyframesOf(cam, cloud, sensorPose, grid);
    if (keyframes.size() < 3) {
        elog("raffinement extrinsèque " + name + " : keyframes exploitables insuffisants — calibration constructeur conservée");
        return;
    }
    const int64_t used = int64_t(keyframes.size());
    // The cost receives a copy of the keyframes, as it drops hidden points from its own;
    // writeFactoryViews below still draws the full set.
    RefinementCost cost(cal, grid, keyframes, *mask, workers > 0 ? workers : activeProcessorCount());
    const Correction zero{};
    const double c0 = cost(zero);
    if (const auto line = startVerdict(name, c0)) {
        elog(*line);
        return;
    }
    if (debug) writeFactoryViews(keyframes, cal, grid, *mask, *debug, stem);

    const auto searchStart = std::chrono::steady_clock::now();
    const SimplexResult best = downhillSimplex([&](const Correction& d) { return cost(d); });
    // Filled only when a search has run; after an earlier return the caller's values are
    // untouched. The evaluation count includes the one for c0.
    if (stats) {
        stats->evaluations = cost.evaluations();
        stats->searchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - searchStart).count();
        stats->seconds = elapsed();
    }
    const bool kept = keepsCorrection(c0, best.cost, best.best);
    // `cal` refers to `cam.calib` and changes here as well, while the cost has worked on its own
    // copy of the calibration.
    if (kept) applyCorrection(cam.calib, cam.Rt, best.best);
    elog(verdictLine(name, kept, c0, best.cost, best.best, used, elapsed()));
}

}  // namespace talvex
