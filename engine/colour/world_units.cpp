/*
 * Colours the points of a cloud from camera pictures, frame by frame, with the work split over a
 * fixed number of workers. FrameEntries::plan gives each worker its own stretch of the entry
 * arrays, projectCandidates turns candidate points into pixel entries and a private depth slice,
 * mergeDepth and depthEdges reduce the slices to one depth map, and accumulateFrame adds weighted
 * colours to PointSums. Each step reads what all workers of the step before wrote, so it must
 * start after they have finished. A recording pass also tallies the candidates it can do without,
 * and frameMemo packs them into bits that stageCandidates later jumps over. The remaining
 * functions parse settings, interpolate poses and format text.
 */
#include "engine/colour/world_units.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::world {

namespace {
// "%.2e" without the C library's locale.
std::string formatScientific(double v, int decimals) {
    // Infinity and NaN have no decimal exponent, so they leave before the logarithm.
    if (!std::isfinite(v)) return formatShortest(v);
    int exponent = 0;
    double m = std::fabs(v);
    if (m > 0) {
        exponent = int(std::floor(std::log10(m)));
        m /= std::pow(10.0, exponent);
        // Rounding can carry the mantissa to 10: 9.996 with two decimals prints as 10.00, so it
        // becomes 0.9996 with the exponent one higher and comes out as 1.00e+01.
        if (parseDouble(formatFixed(m, decimals)).value_or(0) >= 10) {
            m /= 10;
            ++exponent;
        }
    }
    const std::string e = formatInt(std::abs(exponent));
    // The exponent has at least two digits, as in printf: 0.00123 gives 1.23e-03.
    return (v < 0 ? "-" : "") + formatFixed(m, decimals) + (exponent < 0 ? "e-" : "e+") + (e.size() < 2 ? "0" : "") + e;
}
}  // namespace

// Pose at time t, interpolated between the two samples around it. The times must be sorted
// ascending and match the poses one for one, and there must be at least one pose. Outside the
// sampled span the first or last pose is returned; nothing is extrapolated.
SE3 sensorPose(std::span<const double> times, std::span<const SE3> poses, double t) {
    const size_t count = poses.size();
    if (count == 1) return poses[0];
    size_t lo = size_t(std::lower_bound(times.begin(), times.end(), t) - times.begin());
    if (lo >= count) lo = count - 1;
    if (lo == 0 || t >= times[lo]) return poses[lo];
    const SE3& p0 = poses[lo - 1];
    const SE3& p1 = poses[lo];
    // With samples at 10 and 20, t = 12.5 gives a = 0.25, and that fraction of the relative motion
    // from p0 to p1 is applied on top of p0. The floor on the divisor keeps samples with almost
    // equal times from dividing by zero.
    const double a = (t - times[lo - 1]) / std::max(times[lo] - times[lo - 1], 1e-9);
    return p0.compose(scaleSE3(p0.inverse().compose(p1), a));
}

// Accepts one optional sign followed by decimal digits and nothing else: an empty text, a lone
// sign, a space or a value beyond 64 bits gives nullopt.
std::optional<int64_t> parseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated negatively so that the smallest 64-bit value fits.
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tested before the multiplication, since signed overflow is undefined. The division
        // truncates towards zero: with v = -922337203685477580 a digit 8 still passes and gives
        // exactly the minimum, while a digit 9 is refused.
        if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (negative) return v;
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused here rather than negated.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -v;
}

// Reads a centre and a radius separated by commas. Pieces that parseDouble refuses are passed
// over, so it is the count of numbers understood, not of pieces, that must be four.
std::optional<std::array<float, 4>> parseProbe(std::string_view text) {
    std::vector<float> numbers;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (auto d = parseDouble(piece)) numbers.push_back(float(*d));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 4) return std::nullopt;
    // The radius is stored squared, so that printProbe can compare squared distances: "1,2,3,0.5"
    // gives {1, 2, 3, 0.25}.
    return std::array<float, 4>{numbers[0], numbers[1], numbers[2], numbers[3] * numbers[3]};
}

std::string fmtEta(double x) {
    if (x < 90) return formatFixed(x, 0) + " s";
    return formatFixed(x / 60, 0) + " min";
}

// Lowest bin at which the running count reaches the fraction f of total. With total 1000 and f =
// 0.5 it is the bin holding the 500th value. If the histogram holds fewer values than the target,
// the answer is 255.
double pct(std::span<const int64_t, 256> histogram, int64_t total, double f) {
    // The target is rounded down, so a small total can make it 0: 10 values at f = 0.05 return bin
    // 0 without looking at the histogram.
    const int64_t target = int64_t(double(total) * f);
    if (target <= 0) return 0;
    int64_t running = 0;
    for (int b = 0; b < 256; ++b) {
        running += histogram[size_t(b)];
        if (running >= target) return b;
    }
    return 255;
}

int64_t coeursRapides() { return int64_t(activeProcessorCount()) - 1; }

// By default one less than the processors, held between 2 and 64: 8 processors give 7 workers, a
// single one gives 2. The environment variable replaces this and may go down to 1 or up to 1024; a
// value that does not parse leaves the default.
int workerCount() {
    int64_t t = std::max<int64_t>(2, std::min<int64_t>(coeursRapides(), 64));
    if (auto v = getEnv("DODUZ_COLOR_THREADS"))
        if (auto i = parseInteger(*v)) t = *i;
    return int(std::clamp<int64_t>(t, 1, 1024));
}

// True for an empty list as well.
bool noUprightCamera(const std::vector<std::unique_ptr<ImageColorizer::Cam>>& cams) {
    return std::none_of(cams.begin(), cams.end(), [](const auto& c) { return c->upright; });
}

void lap(const std::string& label, std::vector<Lap>& laps, Clock::time_point& clock) {
    const auto now = Clock::now();
    laps.push_back({label, std::chrono::duration<double>(now - clock).count()});
    // The clock is read again after the push, so that the time spent storing this lap is not
    // charged to the next one.
    clock = Clock::now();
}

PointSums::PointSums(int64_t n)
    : sumR(size_t(n)), sumG(size_t(n)), sumB(size_t(n)), sumW(size_t(n)), best(size_t(n)), bestR(size_t(n)),
      bestG(size_t(n)), bestB(size_t(n)), seen(size_t(n)), consistent(size_t(n)), detail(size_t(n)),
      priorR(size_t(n)), priorG(size_t(n)), priorB(size_t(n)), hasPrior(size_t(n)) {}

// Moves the per-point values from working order to original order: with original = {2, 0, 1} the
// value at 0 goes to place 2. It must be a permutation of the point numbers, because the workers
// write to the targets without a lock and a repeated number would be written twice. Arrays are
// moved one after another, so only one extra copy exists at a time.
void PointSums::scatter(std::span<const int32_t> original) {
    const auto move = [&](auto& values) {
        std::decay_t<decltype(values)> out(values.size());
        parallelFor(int64_t(values.size()), [&](int64_t b, int64_t e) {
            for (int64_t p = b; p < e; ++p) out[size_t(original[size_t(p)])] = values[size_t(p)];
        });
        values.swap(out);
    };
    move(sumR), move(sumG), move(sumB), move(sumW), move(best);
    move(bestR), move(bestG), move(bestB), move(seen), move(consistent), move(detail);
    move(priorR), move(priorG), move(priorB), move(hasPrior);
}

// The grid has one cell per z by z pixels, at least 16 cells each way, and one depth slice per
// worker, so its memory grows with the worker count. The division drops the remainder: 1930 pixels
// at z = 4 give 482 columns, and the last two pixels fall beyond them. Members are initialised in
// the order of their declaration, so the sizes must be declared ahead of the arrays built from
// them.
DepthGrid::DepthGrid(int64_t width, int64_t height, int64_t zscale, int T)
    : z(std::clamp<int64_t>(zscale, 1, 32)),
      wd(std::max<int64_t>(16, width / z)),
      hd(std::max<int64_t>(16, height / z)),
      cells(wd * hd),
      workers(std::max(T, 1)),
      slices(size_t(cells) * size_t(workers), kEmptyDepth),
      merged(size_t(cells), kEmptyDepth),
      nearest(size_t(cells), std::numeric_limits<double>::infinity()),
      edges(size_t(cells), 1.0f) {}

void DepthGrid::release() {
    slices = {};
    merged = {};
    nearest = {};
    edges = {};
    mask = {};
}

// Prepares the arrays for one frame. The candidates must already be filled in, and no worker may
// be running, since the arrays are resized here and later written without locks.
void FrameEntries::plan(int T, bool oneBlockEach) {
    workers = std::max(T, 1);
    const int64_t n = int64_t(candidates.size());
    block = oneBlockEach ? std::max<int64_t>(1, (n + workers - 1) / workers) : 2048;
    const int64_t blocks = (n + block - 1) / block;
    offsets.assign(size_t(workers) + 1, 0);
    // Worker k projects blocks k, k + workers, k + 2 * workers and so on, and its range has room
    // for all their candidates. With 5000 candidates and 2 workers the blocks hold 2048, 2048 and
    // 904, so the offsets are 0, 2952 and 5000. projectCandidates must walk the blocks with the
    // same stride.
    for (int k = 0; k < workers; ++k) {
        int64_t mine = 0;
        for (int64_t b = k; b < blocks; b += workers) mine += std::min(b * block + block, n) - b * block;
        offsets[size_t(k) + 1] = offsets[size_t(k)] + mine;
    }
    // resize keeps the capacity of earlier frames: no allocation once the
    // largest frame has been seen.
    index.resize(size_t(n));
    u.resize(size_t(n));
    v.resize(size_t(n));
    d2.resize(size_t(n));
    if (record) {
        candidateOf.resize(size_t(n)), depthCell.resize(size_t(n)), needed.resize(size_t(n));
        leftOut.assign(size_t(workers), {0, 0, 0, 0, 0});
    }
    counts.assign(size_t(workers), 0);
    counters.assign(size_t(workers), {0, 0, 0, 0});
    blockEnds.assign(size_t(blocks), 0);
    for (auto& t : nextBlock) t.store(0, std::memory_order_relaxed);
}

// Entries actually written. They are not contiguous: each worker fills its range from the front
// and leaves the rest unused when candidates are refused.
int64_t FrameEntries::kept() const {
    int64_t s = 0;
    for (int64_t c : counts) s += c;
    return s;
}

// Works out once how a step in the view moves through the stored bytes, so that a sample needs no
// case distinction. The sampler keeps pointers into the picture, which must outlive it with its
// rgb buffer left in place.
ViewSampler::ViewSampler(const ImageColorizer::Decoded& image, int64_t viewW, int64_t viewH)
    : image_(&image), viewW_(viewW), viewH_(viewH) {
    const int64_t w = image.w, h = image.h;
    // A picture smaller than 2 by 2, or with fewer bytes than its size calls for, leaves the
    // sampler without a first pixel and without steps.
    if (w < 2 || h < 2 || image.rgb.size() < size_t(w) * size_t(h) * 3) return;
    // The view's pixel (x, y) as PortraitRule::source stores it, an affine
    // map: turned by 180 degrees, a landscape picture turned to portrait, or as stored.
    const PortraitRule rule = image.portraitRule();
    int64_t sx = 0, sy = 0, columns = w, rows = h;
    if (rule.flip180) {
        // The view starts at the last stored pixel and walks backwards. For a picture of 4 by 3
        // the start is byte 33, and view pixel (3, 2) lands at 33 - 9 - 24 = 0.
        sx = w - 1, sy = h - 1, stepX_ = -3, stepY_ = -3 * w;
    } else if (!rule.upright && !rule.keepLandscape && rule.landscape && viewH >= viewW) {
        // A step right in the view goes down one stored row, a step down goes one stored column to
        // the left, and the view has h columns and w rows. For 4 by 3, view pixel (0, 0) is stored
        // pixel (3, 0) and view pixel (2, 3) is stored pixel (0, 2).
        sx = w - 1, stepX_ = 3 * w, stepY_ = -3, columns = h, rows = w;
    } else {
        stepX_ = 3, stepY_ = 3 * w;
    }
    first_ = image.rgb.data() + (sy * w + sx) * 3;
    lastU_ = double(columns - 1), lastV_ = double(rows - 1);
}

// Pixels per radian near the picture's centre. An equirectangular picture spreads the full circle
// over its width, so 8000 pixels give about 1273. A model without a case of its own uses fx.
double splatFocal(const CameraCalibration& calib) {
    switch (calib.model) {
        case CameraCalibration::Model::fisheyeKB: return calib.fx;
        case CameraCalibration::Model::polyFisheye: return calib.a11;
        case CameraCalibration::Model::equirect: return double(calib.width) / (2 * std::numbers::pi);
    }
    return calib.fx;
}

namespace {

// A candidate the projection's first stage keeps (within range and, for a
// fisheye, in front): its place in the list, its point, its squared
// distance and where it lies in the camera's frame.
struct Staged {
    int64_t j;
    int32_t i;
    double dist2;
    Vec3 pc;
};

// Candidates are projected in groups of this many kept ones, each stage over
// the whole group: the fisheye's angles one after another, then the pixels,
// so that the processor overlaps the long chains of successive points.
constexpr int kGroup = 256;

// Entry `next` of a candidate that lands at pixel (u, v): its inputs to the
// sums, the first pass's notes and its depth cells (a splat's around them).
void writeEntry(const ProjectionInput& in, FrameEntries& e, DepthGrid& g, float* depth, const Staged& s, double u,
                double v, int64_t next) {
    const CameraCalibration& cal = *in.calib;
    // A double just under the width can round up to it as a float: 3999.99999 becomes 4000, which
    // is outside a picture 4000 wide. The cap at 3999.5 keeps the stored pixel in the last column.
    const float maxU = float(double(cal.width) - 0.5), maxV = float(double(cal.height) - 0.5);
    e.index[size_t(next)] = s.i;
    e.u[size_t(next)] = std::min(float(u), maxU);
    e.v[size_t(next)] = std::min(float(v), maxV);
    e.d2[size_t(next)] = float(s.dist2);
    const int64_t cu = g.cellCoord(DepthGrid::floorInt(u)), cv = g.cellCoord(DepthGrid::floorInt(v));
    if (e.record) {
        e.needed[size_t(s.j)] = 1;
        e.candidateOf[size_t(next)] = int32_t(s.j);
        // Pixels in the remainder beyond the last whole cell have no depth cell; -1 tells
        // noteLeftOut so.
        e.depthCell[size_t(next)] = cu < g.wd && cv < g.hd ? int32_t(cv * g.wd + cu) : -1;
    }
    // Half-width of the splat in cells, at most 12: either the fixed setting or the point spacing
    // as seen at this distance. With focal 1000, spacing 0.05, distance 2.5 and z = 8 it is 50 /
    // 20 = 2.5, hence 2, a square of 5 by 5 cells. Distances under 0.2 count as 0.2, which also
    // avoids a division by zero.
    int64_t rho = 0;
    if (in.splat >= 0)
        rho = std::min<int64_t>(12, in.splat);
    else
        rho = std::min<int64_t>(
            12, int64_t(std::floor(in.focal * in.spacing / (std::max(0.2, std::sqrt(s.dist2)) * double(g.z)))));
    const float df = float(s.dist2);
    for (int64_t b2 = -rho; b2 <= rho; ++b2) {
        const int64_t row = cv + b2;
        if (row < 0 || row >= g.hd) continue;
        for (int64_t a = -rho; a <= rho; ++a) {
            const int64_t col = cu + a;
            if (col < 0 || col >= g.wd) continue;
            // Depths stay squared until mergeDepth takes the root. The slice belongs to this
            // worker alone, so the minimum needs no atomic operation.
            float& cell = depth[row * g.wd + col];
            cell = std::min(cell, df);
        }
    }
}

// The next candidates of [j, end) within range and, for a fisheye, in front,
// up to kGroup of them, the memo's left-out ones passed over; j moves past
// the last one looked at.
int stageCandidates(const ProjectionInput& in, const FrameEntries& e, bool fisheye, int64_t& j, int64_t end,
                    Staged* out) {
    const CameraCalibration& cal = *in.calib;
    int m = 0;
    for (; j < end && m < kGroup; ++j) {
        if (e.skip) {
            // Over a run of left-out candidates at once, without a branch for each.
            const uint64_t todo = ~e.skip[size_t(j) >> 6] >> (j & 63);
            // No wanted candidate remains in this word of 64: j goes to its last bit and the
            // loop's increment moves on to the next word.
            if (todo == 0) {
                j |= 63;
                continue;
            }
            j += std::countr_zero(todo);
            // frameMemo leaves the bits past the last candidate at 0, which reads as wanted, and a
            // word can also span the end of the block, so the jump may land at or beyond the end.
            if (j >= end) break;
        }
        const int32_t i = e.candidates[size_t(j)];
        const Vec3 p(double(in.x[i]), double(in.y[i]), double(in.z[i]));
        const Vec3 d = p - in.centre;
        const double dist2 = d.x * d.x + d.y * d.y + d.z * d.z;
        if (dist2 > in.range2) continue;
        const Vec3 pc = cal.toCamera(in.worldToSensor.apply(p), in.rotation);
        if (fisheye && pc.z <= 0) continue;  // behind: refused before the projection's square root
        out[m++] = {j, i, dist2, pc};
    }
    return m;
}

}  // namespace

// Worker k's share of the projection. It takes its blocks in groups, works out the fisheye angles
// for a whole group, then the pixels, and appends what lands in the picture to its own range of
// the entries. plan must have run for the same candidates.
void projectCandidates(int k, const ProjectionInput& in, FrameEntries& e, DepthGrid& g) {
    float* depth = g.slices.data() + size_t(k) * size_t(g.cells);
    // Done even when the worker has no candidates: mergeDepth reads every slice, and an uncleared
    // one would bring back the depths of an earlier frame.
    std::fill(depth, depth + g.cells, kEmptyDepth);
    const int64_t n = int64_t(e.candidates.size());
    const int64_t blocks = (n + e.block - 1) / e.block;
    int64_t next = e.offsets[size_t(k)];
    const int64_t limit = e.offsets[size_t(k) + 1];
    const CameraCalibration& cal = *in.calib;
    const bool fisheye = cal.model == CameraCalibration::Model::fisheyeKB;
    const double width = double(cal.width), height = double(cal.height);
    Staged staged[kGroup];
    double theta[kGroup], radius[kGroup];
    for (int64_t b = k; b < blocks; b += e.workers) {
        const int64_t end = std::min(b * e.block + e.block, n);
        // resize keeps the flags of earlier frames, so each block's are cleared first. A candidate
        // that is out of range or misses the picture stays at 0, and frameMemo then marks it as
        // one to pass over.
        if (e.record) std::fill(e.needed.begin() + b * e.block, e.needed.begin() + end, uint8_t(0));
        bool full = false;
        for (int64_t j = b * e.block; j < end && !full;) {
            const int m = stageCandidates(in, e, fisheye, j, end, staged);
            if (fisheye)
                for (int q = 0; q < m; ++q)
                    theta[q] = cal.fisheyeAngle(staged[q].pc.x, staged[q].pc.y, staged[q].pc.z, radius[q]);
            for (int q = 0; q < m; ++q) {
                // projectF's steps, its angle already worked out for a fisheye.
                double u = 0, v = 0;
                if (fisheye) {
                    cal.fisheyePixel(staged[q].pc.x, staged[q].pc.y, radius[q], theta[q], u, v);
                    // Comparisons with NaN are false, so the bounds test below would let one
                    // through.
                    if (!std::isfinite(u) || !std::isfinite(v)) continue;
                    if (u < 0 || u >= width || v < 0 || v >= height) continue;
                } else {
                    const auto uv = cal.projectF(staged[q].pc);
                    if (!uv) continue;
                    u = uv->first, v = uv->second;
                }
                // A candidate gives at most one entry, so the range overflows only if it was
                // planned for other candidates. The rest of the block is dropped rather than
                // written into the next worker's range.
                if (next >= limit) {
                    std::fprintf(stderr, "!! proj: w hors borne %" PRId64 "/%" PRId64 " t=%d\n", next, limit, k);
                    full = true;
                    break;
                }
                writeEntry(in, e, g, depth, staged[q], u, v, next);
                ++next;
            }
        }
        // Written for blocks that kept nothing too, since accumulateFrame finds a block's entries
        // through these ends.
        e.blockEnds[size_t(b)] = next;
    }
    e.counts[size_t(k)] = next - e.offsets[size_t(k)];
}

namespace {
// Worker k's half-open share of the cells. Neighbours compute the same boundary, so the shares
// meet without gap or overlap: 10 cells over 3 workers give 0 to 3, 3 to 6 and 6 to 10.
std::pair<int64_t, int64_t> cellRange(int k, const DepthGrid& g) {
    return {int64_t(k) * g.cells / g.workers, int64_t(k + 1) * g.cells / g.workers};
}
}  // namespace

// Takes the minimum over the slices of all workers for its share of the cells, so every
// projectCandidates call of the frame must have returned. A cell no point reached gets an infinite
// nearest distance, which geometryRefuses takes as hiding nothing.
void mergeDepth(int k, DepthGrid& g) {
    const auto [c0, c1] = cellRange(k, g);
    for (int64_t c = c0; c < c1; ++c) {
        float m = kEmptyDepth;
        for (int t = 0; t < g.workers; ++t) m = std::min(m, g.slices[size_t(t) * size_t(g.cells) + size_t(c)]);
        g.merged[size_t(c)] = m;
        g.nearest[size_t(c)] = m < kEmptyDepth ? std::sqrt(double(m)) : std::numeric_limits<double>::infinity();
    }
}

// Grades each cell by how close it lies to a hole in the depth map, for use as a factor in
// viewWeight. It reads merged cells of neighbouring shares, so mergeDepth must be finished on all
// workers.
void depthEdges(int k, DepthGrid& g) {
    const auto [c0, c1] = cellRange(k, g);
    auto holeWithin = [&](int64_t row, int64_t col, int64_t r) {
        for (int64_t y = row - r; y <= row + r; ++y)
            for (int64_t x = col - r; x <= col + r; ++x) {
                // Beyond the grid counts as a hole: a cell in row 1 reaches row -1 at radius 2 and
                // gets at most 0.4, one in row 0 gets 0.05.
                if (y < 0 || y >= g.hd || x < 0 || x >= g.wd) return true;
                if (g.merged[size_t(y * g.wd + x)] >= kEmptyDepth) return true;
            }
        return false;
    };
    for (int64_t c = c0; c < c1; ++c) {
        const int64_t row = c / g.wd, col = c % g.wd;
        g.edges[size_t(c)] = holeWithin(row, col, 1) ? 0.05f : holeWithin(row, col, 2) ? 0.4f : 1.0f;
    }
}

namespace {

// Per-frame constants of the blending.
struct FrameLimits {
    bool limited;      // an incidence circle of radius rmax
    double rmax2;
    bool kb;           // Kannala-Brandt: the weight falls off towards the picture's rim
    double radialL;
    // Within this squared radius the rim's weight is 1 whatever the last bit
    // of the radius, so it is not worked out.
    double inner2;
};

// The first test that fails decides both this value and the counter raised, so the order of the
// tests matters to the tallies.
enum class Refusal { none, circle, elevation, occluded, masked };

// What the geometry refuses of a candidate: outside the incidence circle,
// seen too steeply from above, hidden behind a nearer surface, or under the mask.
Refusal geometryRefuses(const AccumulationInput& in, const FrameLimits& f, const DepthGrid& g, int64_t c, int32_t i,
                        float u, float v, float d2, double dist, int64_t& occl, int64_t& outlier) {
    const CameraCalibration& cal = *in.calib;
    if (f.limited) {
        const double du = double(u) - cal.cx, dv = double(v) - cal.cy;
        if (du * du + dv * dv > f.rmax2) {
            ++outlier;
            return Refusal::circle;
        }
    }
    // The index is checked here because z is read before accumulateFrame makes its own range
    // check.
    if (in.minElev > 0 && i >= 0 && i < in.points) {
        const double dz = in.camZ - double(in.z[i]);
        // dz / dist is the sine of the angle at which the camera looks down on the point, and the
        // view is refused when that angle is too flat. With sinMinElev = 0.1 and dist = 10, a
        // camera 0.5 above is refused and one 2 above is kept. Points less than 0.3 below the
        // camera or within 0.3 of it are exempt.
        if (dz > 0.3 && d2 > 0.09f && dist * in.sinMinElev > dz) {
            ++outlier;
            return Refusal::elevation;
        }
    }
    if (in.occlusion) {
        const double nearest = g.nearest[size_t(c)];
        // The ratio and margin leave room for the coarse cells and sloping surfaces: with 1.05 and
        // 0.1 a nearest depth of 10 hides only what lies beyond 10.6.
        if (nearest < std::numeric_limits<double>::infinity() && dist > nearest * in.occlRatio + in.occlMargin) {
            ++occl;
            return Refusal::occluded;
        }
    }
    if (!g.mask.empty() && g.mask[size_t(c)]) {
        ++outlier;
        return Refusal::masked;
    }
    return Refusal::none;
}

// A sampled colour that is sky (bright grey or blue) or too dark to tell.
bool colourRefuses(double r, double gr, double b, double mu, double mx, double mn, int64_t& sky, int64_t& dark) {
    if (mu > 225 && mx - mn < 22) {
        ++sky;
        return true;
    }
    // Blue sky: (100, 130, 170) has a mean of 133 and blue 70 above red.
    if (b > 130 && b > r + 40 && mu > 80) {
        ++sky;
        return true;
    }
    if (mu < 15) {
        ++dark;
        return true;
    }
    return false;
}

// Whether the colour strays from the point's first-pass colour, in chroma or in level.
bool strayFromPrior(const PointSums& s, size_t p, double ccR, double ccG, double ccB) {
    const double pR = s.priorR[p], pG = s.priorG[p], pB = s.priorB[p];
    // The sums are kept at 1 or more so that black does not divide by zero.
    const double sc = std::max(ccR + ccG + ccB, 1.0), sp = std::max(pR + pG + pB, 1.0);
    const double chroma =
        std::max({std::fabs(ccR / sc - pR / sp), std::fabs(ccG / sc - pG / sp), std::fabs(ccB / sc - pB / sp)});
    const double level = std::max({std::fabs(ccR - pR), std::fabs(ccG - pG), std::fabs(ccB - pB)});
    // The chroma limit is a change of about 0.052 in a channel's share of the sum. Against a prior
    // of (100, 100, 100), the colour (120, 100, 80) shifts a share by 0.067 and strays, while
    // (150, 150, 150) has the same shares and is only 50 off in level, so it stays.
    return 3 * 255 * chroma > 40 || level > 110;
}

// The view's weight in the blend: the time gap in photo mode, else the
// distance with the frame's sharpness and exposure, then the edges of the
// depth map, the rim of a fisheye and the optional power and saturation terms.
float viewWeight(const AccumulationInput& in, const FrameLimits& f, int32_t i, float u, float v, float d2, double dist,
                 double mu, float W, double ccR, double ccG, double ccB) {
    const CameraCalibration& cal = *in.calib;
    float lambda = 1;
    if (const double du = double(u) - cal.cx, dv = double(v) - cal.cy; f.kb && du * du + dv * dv >= f.inner2) {
        const double rp = std::hypot(du, dv);
        // Falls linearly from 1 at 85 percent of radialL and is held at 0.1 near the rim. With fx
        // = 1000, radialL is 1380 and a radius of 1276.5 gives 0.5.
        const double tau = (f.radialL - rp) / (0.15 * f.radialL);
        lambda = tau >= 1 ? 1.0f : tau >= 0.1 ? float(tau) : 0.1f;
    }
    float w;
    if (in.photo) {
        double dt = 0.75;
        // A point without a time, or with a negative one, counts as 0.75 away from the frame.
        if (in.time && in.time[i] >= 0) dt = std::fabs(double(in.time[i]) + in.timeBase - in.frameTime);
        w = lambda * W / float(0.01 * dist + dt + 0.001);
    } else if (in.pureDistance) {
        // The added 0.25 bounds the distance factor at 4 for a point right at the camera.
        w = (1.0f / (d2 + 0.25f)) * W * lambda;
    } else {
        // Favours mid-tones, judged on the picture's colour before the gain: a mean of 127.5 gives
        // 1, a mean of 255 about 0.04.
        const float phi = in.mertens ? float(std::exp(-(mu / 255 - 0.5) * (mu / 255 - 0.5) / 0.08)) : 1.0f;
        w = (1.0f / (d2 + 0.25f)) * in.sharp * phi * W * lambda;
    }
    if (in.wpow != 1) w = std::pow(w, in.wpow);
    if (in.satW > 0) {
        const double mx2 = std::max({ccR, ccG, ccB}), mn2 = std::min({ccR, ccG, ccB});
        // The added 0.05 keeps a grey sample from losing its whole weight.
        const float sat = mx2 > 1 ? float((mx2 - mn2) / mx2 + 0.05) : 0.05f;
        w = w * std::pow(sat, in.satW);
    }
    return w;
}

// The probe's line for a point within its sphere.
void printProbe(const AccumulationInput& in, int32_t i, float u, float v, double dist, double ccR, double ccG,
                double ccB, float w) {
    const auto& P = *in.probe;
    const float dx = in.x[i] - P[0], dy = in.y[i] - P[1], dzp = in.z[i] - P[2];
    // P[3] is already squared. Written as a negation so that a NaN coordinate is refused too.
    if (!(dx * dx + dy * dy + dzp * dzp < P[3])) return;
    const double elev =
        dist <= 0.01 ? 0.0
                     : std::asin(std::clamp((in.camZ - double(in.z[i])) / dist, -1.0, 1.0)) * 180 / std::numbers::pi;
    // Taken only for points inside the sphere, and held until the line is out, so that the
    // workers' lines do not mix.
    std::lock_guard<std::mutex> hold(*in.probeLock);
    // Numbers through numfmt: the engine process runs under the user's locale.
    const std::string line = "PROBE i=" + formatInt(in.original ? in.original[i] : i) + " cam=" + in.calib->name +
                             " f=" + formatInt((long long)in.frameIndex) + " uv=(" + formatFixed(u, 0) + "," +
                             formatFixed(v, 0) + ") d=" + formatFixed(dist, 1) + " elev=" + formatFixed(elev, 1) +
                             " rgb=(" + formatFixed(ccR, 0) + "," + formatFixed(ccG, 0) + "," + formatFixed(ccB, 0) +
                             ") w=" + formatScientific(double(w), 2) + "\n";
    std::fputs(line.c_str(), stderr);
}

// A first-pass refusal of entry j that the final pass need not see again,
// unless the entry is its depth cell's nearest: its candidate left out, and
// counted in `out` (the worker's own until its last entry: the workers'
// tallies share cache lines) with the counter it went to.
void noteLeftOut(FrameEntries& e, const DepthGrid& g, int64_t j, Verdict v, std::array<int64_t, 5>& out) {
    const int32_t cell = e.depthCell[size_t(j)];
    // An entry no farther than its cell's merged depth is kept although its colour was refused:
    // the pass that uses the memo builds its depth map anew and still needs this surface to hide
    // what lies behind it.
    if (cell >= 0 && !(e.d2[size_t(j)] > g.merged[size_t(cell)])) return;
    e.needed[size_t(e.candidateOf[size_t(j)])] = 0;
    ++out[0];
    if (v != Verdict::quiet) ++out[size_t(v)];  // occluded 1, sky 2, dark 3, masked 4
}

// The view's weight into the point's detail sum where its pixel lies on a strong edge.
void addDetail(const AccumulationInput& in, const PortraitRule& rule, const ImageColorizer::GradMap& grad, float u,
               float v, float w, float& detail) {
    const CameraCalibration& cal = *in.calib;
    int64_t sx = 0, sy = 0;
    const int64_t fu = int64_t(std::floor(u)), fv = int64_t(std::floor(v));
    if (!rule.source(fu, fv, cal.width, cal.height, sx, sy)) return;
    // The gradient map has a quarter of the picture's resolution: column 1001 falls in cell 250.
    // The bounds test below covers columns and rows left over by the division.
    const int64_t gx = sx / 4, gy = sy / 4;
    if (gx < grad.gw && gy < grad.gh && grad.m[size_t(gy * grad.gw + gx)] > in.detail) detail += w;
}

// Entry j's colour in the picture: the harmonisation's when it sampled it.
std::optional<std::array<double, 3>> sampledColour(const AccumulationInput& in, const ViewSampler& sample,
                                                   int64_t j, float u, float v) {
    // The first channel doubles as a marker: kOutside settles that there is no colour, kUnsampled
    // sends the entry on to the sampler. The array is indexed by entry, so it must come from this
    // same projection.
    if (in.sampled) {
        const std::array<double, 3>& c = in.sampled[j];
        if (c[0] == kOutside) return std::nullopt;
        if (c[0] != kUnsampled) return c;
    }
    return sample(u, v);
}

}  // namespace

// Blends the frame's entries into the per-point sums, refusing by geometry first, then by colour.
// It needs the merged depth and edges of the same frame. The sums are updated without locks while
// other workers handle other blocks, so a frame's candidate list must not name a point twice.
void accumulateFrame(int k, const AccumulationInput& in, FrameEntries& e, const DepthGrid& g, PointSums& s) {
    int64_t occl = 0, sky = 0, dark = 0, outlier = 0;
    const CameraCalibration& cal = *in.calib;
    // The largest finite double stands for no circle at all; its square would overflow, so 0 is
    // stored instead.
    const bool limited = in.rmax < 1.7976931348623157e308;
    const double radialL = 1.38 * cal.fx, inner = 0.85 * radialL * (1 - 1e-6);
    const FrameLimits f{limited, limited ? in.rmax * in.rmax : 0, cal.model == CameraCalibration::Model::fisheyeKB,
                        radialL, inner * inner};
    const bool probing = in.finalPass && in.probe.has_value();
    const PortraitRule rule = in.image->portraitRule();
    const ViewSampler sample(*in.image, cal.width, cal.height);
    const ImageColorizer::GradMap* grad = in.finalPass && in.detail > 0 ? &in.image->gradMap() : nullptr;
    std::array<int64_t, 5> leftOut{};
    const int64_t blocks = int64_t(e.blockEnds.size());
    // Blocks are handed out on demand, not by the projection's stride, so a worker with costly
    // blocks does not hold up the others.
    for (int64_t block; (block = e.take(FrameEntries::accumulating)) < blocks;) {
        const auto [first, last] = e.blockEntries(block);
        for (int64_t j = first; j < last; ++j) {
            const int32_t i = e.index[size_t(j)];
            const float u = e.u[size_t(j)], v = e.v[size_t(j)], d2 = e.d2[size_t(j)];
            const int64_t c = g.cellOf(u, v);
            if (c < 0 || c >= g.cells) {
                std::fprintf(stderr, "!! accum: k hors borne %" PRId64 "/%" PRId64 " u=%g v=%g c=%" PRId64 "\n", c,
                             g.cells, double(u), double(v), j);
                continue;
            }
            // The harmonisation samples what the circle, the elevation and a
            // blue sky under 225 refuse: those stay for the final pass.
            const auto note = [&](Verdict v) {
                if (e.record) noteLeftOut(e, g, j, v, leftOut);
            };
            // Compared by original number. These points were projected all the same, so they still
            // hide what lies behind them.
            if (in.onlyFrom > 0 && (in.original ? in.original[i] : i) < in.onlyFrom) {
                note(Verdict::quiet);
                continue;
            }
            const double dist = std::sqrt(double(d2));
            const Refusal no = geometryRefuses(in, f, g, c, i, u, v, d2, dist, occl, outlier);
            if (no != Refusal::none) {
                if (no == Refusal::occluded) note(Verdict::occluded);
                if (no == Refusal::masked) note(Verdict::masked);
                continue;
            }
            const auto rgb = sampledColour(in, sample, j, u, v);
            if (!rgb) {
                note(Verdict::quiet);
                continue;
            }
            const double r = (*rgb)[0], gr = (*rgb)[1], b = (*rgb)[2];
            const double mu = (r + gr + b) / 3, mx = std::max({r, gr, b}), mn = std::min({r, gr, b});
            if (colourRefuses(r, gr, b, mu, mx, mn, sky, dark)) {
                if (mu > 225) note(Verdict::sky);
                if (mu < 15) note(Verdict::dark);
                continue;
            }
            if (i < 0 || i >= in.points) {
                std::fprintf(stderr, "!! accum: i hors borne %d/%" PRId64 " c=%" PRId64 " t=%d\n", i, in.points, j, k);
                continue;
            }
            double a = in.gain;
            if (in.upright && mx * in.gain > 190) {
                const double m = mx * in.gain;
                // Compresses highlights smoothly towards 250. A brightest channel of 250 after the
                // gain becomes 190 + 60 * (1 - 1/e), about 228, and all three channels share the
                // factor, which keeps their proportions.
                a = in.gain * (190 + 60 * (1 - std::exp(-(m - 190) / 60))) / m;
            }
            const double cR = r * a, cG = gr * a, cB = b * a;
            const double ccR = std::min(cR, 255.0), ccG = std::min(cG, 255.0), ccB = std::min(cB, 255.0);
            const size_t pi_ = size_t(i);
            auto setBest = [&](float w) {
                s.best[pi_] = w;
                s.bestR[pi_] = uint8_t(std::clamp(cR, 0.0, 255.0));
                s.bestG[pi_] = uint8_t(std::clamp(cG, 0.0, 255.0));
                s.bestB[pi_] = uint8_t(std::clamp(cB, 0.0, 255.0));
            };
            if (in.finalPass) {
                // seen counts strays as well, consistent only the views that agree with the prior;
                // both stop rising at 65000.
                if (s.seen[pi_] < 65000) ++s.seen[pi_];
                if (s.hasPrior[pi_] && !in.photo) {
                    if (strayFromPrior(s, pi_, ccR, ccG, ccB)) {
                        ++outlier;
                        // A stray view stays out of the sums but can still become the best one,
                        // weighted by distance and sharpness alone, so a point whose views all
                        // stray still has a colour.
                        const float w = float(1.0f / (d2 + 0.25f)) * in.sharp;
                        if (w > s.best[pi_]) setBest(w);
                        continue;
                    }
                    if (s.consistent[pi_] < 65000) ++s.consistent[pi_];
                }
            }
            const float w = viewWeight(in, f, i, u, v, d2, dist, mu, g.edges[size_t(c)], ccR, ccG, ccB);
            if (probing) printProbe(in, i, u, v, dist, ccR, ccG, ccB, w);
            s.sumR[pi_] += float(ccR) * w;
            s.sumG[pi_] += float(ccG) * w;
            s.sumB[pi_] += float(ccB) * w;
            s.sumW[pi_] += w;
            if (in.finalPass) {
                if (grad) addDetail(in, rule, *grad, u, v, w, s.detail[pi_]);
                if (w > s.best[pi_]) setBest(w);
            }
        }
    }
    // Tallied in locals and stored once per worker, as the neighbouring slots belong to other
    // workers.
    e.counters[size_t(k)] = {occl, sky, dark, outlier};
    if (e.record) e.leftOut[size_t(k)] = leftOut;
}

// Packs the outcome of a recording pass: one bit per candidate, set where it was not needed, with
// the workers' tallies summed. All accumulateFrame calls of the frame must have returned, since
// they still clear needed flags.
FrameMemo frameMemo(const FrameEntries& e) {
    FrameMemo m;
    const int64_t n = int64_t(e.candidates.size());
    m.candidates = n;
    for (const auto& t : e.leftOut) {
        m.entries += t[0];
        for (size_t q = 0; q < 4; ++q) m.refused[q] += t[q + 1];
    }
    m.skip.assign(size_t((n + 63) / 64), 0);
    const uint8_t* needed = e.needed.data();
    parallelFor(int64_t(m.skip.size()), [&](int64_t b, int64_t end) {
        for (int64_t w = b; w < end; ++w) {
            uint64_t bits = 0;
            if (w * 64 + 64 <= n) {
                // Eight 0/1 bytes to eight bits by one product.
                for (int q = 0; q < 8; ++q) {
                    // The product moves the lowest bit of byte i to bit 56 + i, so the top byte
                    // collects all eight: bytes 1, 0, 1 followed by zeros give 5. This holds only
                    // for bytes of 0 or 1 read in little-endian order.
                    uint64_t eight = 0;
                    std::memcpy(&eight, needed + w * 64 + q * 8, 8);
                    bits |= ((eight * 0x0102040810204080ull) >> 56) << (8 * q);
                }
            } else {
                for (int64_t q = 0; w * 64 + q < n; ++q) bits |= uint64_t(needed[w * 64 + q]) << q;
            }
            // The last word is cut to the candidates that exist: with 100 of them the second word
            // keeps 36 bits. A full word takes the other branch because a shift by 64 is
            // undefined.
            m.skip[size_t(w)] = ~bits & (w * 64 + 64 <= n ? ~uint64_t(0) : (uint64_t(1) << (n - w * 64)) - 1);
        }
    });
    return m;
}

}  // namespace talvex::world
