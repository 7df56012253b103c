/*
 * Pulls the later part of a drifting trajectory back onto the map drawn by its earlier part.
 * DriftRestitch::run samples the sweeps into world points by 20 s segment, keeps a band of wall
 * heights, aligns the segments one after the other and then moves each pose by its segment's
 * correction. The order matters, because the map grows with each segment and the correction is
 * cumulative. With too little data, or when no alignment is accepted, the input comes back as it
 * was. The bridge functions at the end add the environment switch and the outcome's log lines.
 */
#include "engine/extraction/drift_restitch.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::DriftRestitch {

namespace {

using VaruBridge::TumPose;

constexpr double kPi = 3.14159265358979323846;
// Seconds per segment. Sampling, the correctOnlyAfter test and the final move of the poses all cut
// time from the first pose by this length, so a point and the pose it was seen from normally share
// a correction.
constexpr double kSegment = 20;

// Packs three indices into 21 bits each, x highest. The mask turns -1 into 0x1FFFFF, so negative
// cells get distinct keys, but indices 2^21 apart share one: at 0.35 m a cell that is about 734
// km.
int64_t cellKey(int64_t i, int64_t j, int64_t k) {
    return int64_t((uint64_t(i) & 0x1FFFFF) << 42 | (uint64_t(j) & 0x1FFFFF) << 21 | (uint64_t(k) & 0x1FFFFF));
}

// floor, not truncation: -0.1 must fall in cell -1, or cell 0 would be twice as wide as the
// others. The cast needs a finite value, which is why sampleSegments drops broken points.
int64_t cellIndex(double v, double size) { return int64_t(std::floor(v / size)); }

// A rigid move in world coordinates, the turn about the origin first. The code relies on a default
// one leaving points where they are, as the first four segments receive it.
struct Correction {
    Mat3 R;
    Vec3 t;
    Vec3 apply(const Vec3& p) const { return R.apply(p) + t; }
};

// Must turn the same way as alignPoint, because correctSegments rebuilds with it the move that
// alignSegment found.
Mat3 rotZ(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return Mat3({c, s, 0}, {-s, c, 0}, {0, 0, 1});
}

// 4-DoF image of a point about the centroid c.
Vec3 alignPoint(const Vec3& p, const Vec3& c, double cosT, double sinT, const Vec3& off) {
    // Turning about the centroid keeps the turn and the offset nearly independent. About an origin
    // 100 m away, a turn of 1 degree alone would shift the segment by some 1.7 m. Heights are only
    // offset: roll and pitch are left as they are.
    const double dx = p.x - c.x, dy = p.y - c.y;
    return {cosT * dx - sinT * dy + c.x + off.x, sinT * dx + cosT * dy + c.y + off.y, p.z + off.z};
}

}  // namespace

// The cell size is not part of the key, so keys made with different sizes must not be mixed in one
// container.
int64_t Grid::key(const Vec3& p, double cell) {
    return cellKey(cellIndex(p.x, cell), cellIndex(p.y, cell), cellIndex(p.z, cell));
}

void Grid::insert(const Vec3& p) {
    cells_[key(p)].push_back(p);
    ++count_;
}

std::optional<Vec3> Grid::nearest(const Vec3& q, double radius) const {
    // A radius of 1.0 m gives ceil(1.0 / 0.35) = 3, up to 7 x 7 x 7 = 343 cells to visit; 0.15 m
    // gives 1, hence 27 cells.
    const int64_t w = int64_t(std::ceil(radius / kCell));
    const int64_t ci = cellIndex(q.x, kCell), cj = cellIndex(q.y, kCell), ck = cellIndex(q.z, kCell);
    double best = radius * radius;
    std::optional<Vec3> found;
    // Squared distance from the query to a cell's slab along one axis, a
    // hair short so that rounding never skips a cell holding a candidate.
    auto gap2 = [](double v, int64_t cell) {
        const double lo = double(cell) * kCell, hi = lo + kCell;
        const double g = std::max({0.0, lo - v, v - hi}) - 1e-9;
        return g > 0 ? g * g : 0.0;
    };
    // The query's own cell bounds the answer first: cells farther than that
    // cannot hold it, so the ordered visit below skips them.
    double bound = best;
    // This only lowers the bound and leaves the result unset, since the visiting order decides
    // between equally near points. For the same reason cells are skipped when beyond the bound but
    // not when exactly at it: such a cell may hold an equal point that is visited first.
    if (auto own = cells_.find(cellKey(ci, cj, ck)); own != cells_.end())
        for (const Vec3& m : own->second) bound = std::min(bound, dot(m - q, m - q));
    for (int64_t dx = -w; dx <= w; ++dx) {
        const double gx = gap2(q.x, ci + dx);
        if (gx >= best || gx > bound) continue;
        for (int64_t dy = -w; dy <= w; ++dy) {
            // The squared gaps of the axes add up to a lower bound on the squared distance to the
            // cell, so a whole column can be dropped before its cells are looked up.
            const double gxy = gx + gap2(q.y, cj + dy);
            if (gxy >= best || gxy > bound) continue;
            for (int64_t dz = -w; dz <= w; ++dz) {
                // No point of a cell farther than the best so far can win.
                const double g = gxy + gap2(q.z, ck + dz);
                if (g >= best || g > bound) continue;
                auto it = cells_.find(cellKey(ci + dx, cj + dy, ck + dz));
                if (it == cells_.end()) continue;
                for (const Vec3& m : it->second) {
                    const Vec3 d = m - q;
                    const double d2 = dot(d, d);
                    if (d2 < best) {
                        best = d2;
                        found = m;
                    }
                }
            }
        }
    }
    return found;
}

std::vector<Vec3> voxelize(const std::vector<Vec3>& points, double size) {
    // The set only tells whether a cell is new; its own order never reaches the output. The point
    // kept is an original one, not an average.
    std::unordered_set<int64_t> seen;
    seen.reserve(points.size());
    std::vector<Vec3> out;
    for (const Vec3& p : points)
        if (seen.insert(Grid::key(p, size)).second) out.push_back(p);
    return out;
}

namespace {

// The trajectory's times and rotation matrices, and the pose nearest a time.
struct PoseTable {
    explicit PoseTable(const std::vector<TumPose>& traj) : times(traj.size()), rotations(traj.size()) {
        for (size_t k = 0; k < traj.size(); ++k) {
            times[k] = traj[k].t;
            rotations[k] = Mat3::fromQuaternion(traj[k].q);
        }
    }
    // Times must ascend and the table must not be empty, which run ensures for the size. A time
    // outside the walk gets the first or last pose. With poses at 10.0 and 10.1, a query at 10.04
    // first lands on 10.1, then steps back to 10.0, which is 0.04 away against 0.06.
    size_t nearest(double t) const {
        size_t k = size_t(std::lower_bound(times.begin(), times.end(), t) - times.begin());
        if (k == times.size()) k = times.size() - 1;
        if (k > 0 && std::abs(times[k - 1] - t) < std::abs(times[k] - t)) --k;
        return k;
    }
    std::vector<double> times;
    std::vector<Mat3> rotations;
};

// Every 25th point of each sweep within 0.3 to 40 m, in the world, by 20 s
// segment of the walk; `heights` samples their heights.
std::vector<std::vector<Vec3>> sampleSegments(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
                                              const PoseTable& poses, long long S, const VaruBridge::SweepFile* file,
                                              std::vector<double>& heights) {
    const double t0 = traj.front().t;
    std::vector<std::vector<Vec3>> segments(static_cast<size_t>(S));
    constexpr size_t kMaxHeights = 200000;
    LidarScan buffer;
    for (size_t index = 0; index < scans.size(); ++index) {
        const double rel = std::floor((scans[index].headerTime - t0) / kSegment);
        // Written as a negation so that a NaN time is dropped too, and tested before the cast to
        // size_t, which a negative or huge value would not survive.
        if (!(rel >= 0 && rel < double(S))) continue;
        const LidarScan& scan = VaruBridge::sweepAt(scans, file, index, buffer);
        const size_t s = size_t(rel);
        const size_t k = poses.nearest(scan.headerTime);
        const Mat3& R = poses.rotations[k];
        const Vec3& t = traj[k].p;
        const size_t n = std::min({scan.x.size(), scan.y.size(), scan.z.size()});
        for (size_t i = 0; i < n; i += 25) {
            const Vec3 p{scan.x[i], scan.y[i], scan.z[i]};
            const double r2 = dot(p, p);
            // Squares of 0.3 m and 40 m, compared without a square root; the negation also drops
            // NaN coordinates.
            if (!(r2 > 0.09 && r2 < 1600)) continue;
            const Vec3 w = R.apply(p) + t;
            if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.z)) continue;  // a broken pose
            segments[s].push_back(w);
            // The cap bounds the sort in keepWallBand. Once it is reached the floor height rests
            // on the earlier sweeps, while the segments go on collecting points.
            if (heights.size() < kMaxHeights) heights.push_back(w.z);
        }
    }
    return segments;
}

// Each segment cut to the walls' band (0.6 to 2.1 m over the floor, the
// heights' 3rd percentile) and thinned to 8 cm.
void keepWallBand(std::vector<std::vector<Vec3>>& segments, std::vector<double>& heights) {
    std::sort(heights.begin(), heights.end());
    // A low percentile passes over stray points under the floor: 1001 heights, the fewest run lets
    // through, give index 30. One floor serves the whole walk; at -1.2 m the band runs from -0.6
    // to 0.9 m. A segment with no point in it ends up empty and is not aligned.
    const double floorZ = heights[heights.size() * 3 / 100];
    for (auto& seg : segments) {
        std::vector<Vec3> band;
        for (const Vec3& p : seg)
            if (p.z > floorZ + 0.6 && p.z < floorZ + 2.1) band.push_back(p);
        seg = voxelize(band, 0.08);
    }
}

// A segment's 4-DoF alignment: a turn theta about its centroid c, then an offset.
struct Alignment {
    Vec3 c;
    double theta = 0;
    Vec3 off;
};

// Thirty iterations of point-to-point matching against the map, the
// search radius shrinking; none when the first finds too few matches.
std::optional<Alignment> alignSegment(const std::vector<Vec3>& moved, const Grid& grid) {
    Alignment a;
    for (const Vec3& p : moved) a.c += p;
    a.c = a.c / double(moved.size());
    const Vec3& c = a.c;
    bool updated = false;
    std::vector<Vec3> image(moved.size());
    std::vector<std::optional<Vec3>> match(moved.size());
    for (int it = 0; it < 30; ++it) {
        // The wide start catches large drifts and the narrow end settles on true neighbours: 1.0 m
        // at first, 0.5 m at iteration 15, held at 0.15 m from iteration 26.
        const double radius = std::max(0.15, 1.0 - double(it) / 30.0);
        const double ct = std::cos(a.theta), st = std::sin(a.theta);
        // The searches run in parallel; the sums stay in point order.
        parallelFor(int64_t(moved.size()), [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                // Each image is computed from the original point with the total turn and offset,
                // so rounding does not pile up. Each index writes its own slots and the grid is
                // only read, so no lock is needed.
                image[size_t(i)] = alignPoint(moved[size_t(i)], c, ct, st, a.off);
                match[size_t(i)] = grid.nearest(image[size_t(i)], radius);
            }
        });
        double sumDot = 0, sumCross = 0;
        Vec3 sumRes;
        size_t matches = 0;
        // Floating-point sums depend on their order; adding here, on one thread, keeps the result
        // the same whatever the number of threads.
        for (size_t i = 0; i < moved.size(); ++i) {
            const auto& m = match[i];
            if (!m) continue;
            const Vec3& q = image[i];
            ++matches;
            const double qx = q.x - c.x, qy = q.y - c.y, mx = m->x - c.x, my = m->y - c.y;
            sumDot += qx * mx + qy * my;
            sumCross += qx * my - qy * mx;
            sumRes += *m - q;
        }
        // A narrower radius can lose matches. With 400 or fewer the loop ends and keeps what
        // earlier iterations found, or nothing if this is the first.
        if (matches < 401) break;
        // The arctangent is the turn about c that best brings the images onto their matches. Only
        // 80 % of each step is taken, as the matches will change: with no turn and unchanged
        // matches, a mean residual of 0.30 m falls to 0.06, then 0.012.
        a.theta += 0.8 * std::atan2(sumCross, sumDot);
        a.off += sumRes * (0.8 / double(matches));
        updated = true;
    }
    if (!updated) return std::nullopt;
    return a;
}

// The share of the segment's points that the alignment brings within 12 cm
// of the map, less the share already there.
double alignmentGain(const std::vector<Vec3>& moved, const Grid& grid, const Alignment& a) {
    const double ct = std::cos(a.theta), st = std::sin(a.theta);
    // One counter per chunk spares the threads a shared one, and whole numbers add up the same in
    // any order.
    std::vector<size_t> befores(size_t(filterChunkCount()), 0), afters(befores.size(), 0);
    parallelChunks(int64_t(moved.size()), filterChunkCount(), [&](int chunk, int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const Vec3& p = moved[size_t(i)];
            if (grid.nearest(p, 0.12)) ++befores[size_t(chunk)];
            if (grid.nearest(alignPoint(p, a.c, ct, st, a.off), 0.12)) ++afters[size_t(chunk)];
        }
    });
    size_t before = 0, after = 0;
    for (size_t k = 0; k < befores.size(); ++k) {
        before += befores[k];
        after += afters[k];
    }
    return (double(after) - double(before)) / double(moved.size());
}

// The corrections taken segment after segment: each segment, moved by the
// correction so far, is aligned on the map of those before it and joins it.
std::vector<Correction> correctSegments(const std::vector<std::vector<Vec3>>& segments, double t0,
                                        std::optional<double> correctOnlyAfter, int& accepted) {
    Grid grid;
    for (size_t s = 0; s < 4 && s < segments.size(); ++s)
        for (const Vec3& p : segments[s]) grid.insert(p);
    // One correction per segment, at the segment's index. This and the four above assume at least
    // four segments; run asks for six.
    std::vector<Correction> corrections(4);
    Correction C;
    for (size_t s = 4; s < segments.size(); ++s) {
        const std::vector<Vec3>& raw = segments[s];
        // Segment ends only grow, so this branch is taken before any alignment: C is still the
        // identity and the raw points can join the map directly. With correctOnlyAfter at t0 +
        // 100, segment 4 ends right there and is skipped, and segment 5 is the first that may
        // move.
        if (correctOnlyAfter && t0 + kSegment * double(s + 1) <= *correctOnlyAfter) {
            for (const Vec3& p : raw) grid.insert(p);
            corrections.push_back(C);
            continue;
        }
        std::vector<Vec3> moved(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) moved[i] = C.apply(raw[i]);
        const std::optional<Alignment> a = moved.size() > 1200 ? alignSegment(moved, grid) : std::nullopt;
        if (a) {
            const double gain = alignmentGain(moved, grid, *a);
            const double shift = norm(a->off);
            // All three limits apply to this segment's own step, on top of C, so the accumulated
            // correction may exceed them. With 2000 points, 900 near the map before and 1000 after
            // give a gain of 0.05, which passes.
            if (gain >= 0.04 && std::abs(a->theta) <= 6 * kPi / 180 && shift <= 0.35) {
                ++accepted;
                const Mat3 Rz = rotZ(a->theta);
                C.R = Rz.mul(C.R);
                // The alignment applied after C: turning C's image of p about the centroid and
                // offsetting it gives Rz(C.R p + C.t - c) + c + off, whose constant part is this.
                C.t = Rz.apply(C.t - a->c) + a->c + a->off;
                elog("recollage : segment t0+" + formatFixed(kSegment * double(s), 0) + "s corrigé de " +
                     formatFixedSigned(a->theta * 180 / kPi, 2) + "° / " + formatFixed(shift, 2) + " m (gain " +
                     formatFixedSigned(100 * gain, 1) + " pts)");
                // The map must receive the points as corrected, otherwise the drift just measured
                // would be drawn into it and later segments would align on it.
                for (size_t i = 0; i < raw.size(); ++i) moved[i] = C.apply(raw[i]);
            }
        }
        for (const Vec3& p : moved) grid.insert(p);
        corrections.push_back(C);
    }
    return corrections;
}

}  // namespace

Result run(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
           std::optional<double> correctOnlyAfter, const VaruBridge::SweepFile* file) {
    Result unchanged{traj, 0};
    if (traj.size() <= 50 || scans.size() <= 50) return unchanged;
    const double t0 = traj.front().t;
    const double span = (traj.back().t - t0) / kSegment;
    if (!(span >= 0) || !std::isfinite(span)) return unchanged;
    // Beyond a million segments (eight months) the times are not a walk's.
    if (span > 1e6) return unchanged;
    // A span of exactly 100 s gives 5 + 1 = 6 segments, the fewest accepted; 99.9 s gives 5 and is
    // refused.
    const long long S = (long long)(std::floor(span)) + 1;
    if (S < 6) return unchanged;

    const PoseTable poses(traj);
    std::vector<double> heights;
    std::vector<std::vector<Vec3>> segments = sampleSegments(scans, traj, poses, S, file, heights);
    // Also guards keepWallBand, which indexes into the heights.
    if (heights.size() < 1001) return unchanged;
    keepWallBand(segments, heights);
    int accepted = 0;
    const std::vector<Correction> corrections = correctSegments(segments, t0, correctOnlyAfter, accepted);
    if (accepted == 0) return unchanged;

    Result out{traj, accepted};
    for (size_t k = 0; k < out.traj.size(); ++k) {
        TumPose& p = out.traj[k];
        const double rel = std::floor((p.t - t0) / kSegment);
        // Keeps the index inside the corrections for a pose timed before the first one or after
        // the last.
        const size_t seg = size_t(std::clamp(rel, 0.0, double(S - 1)));
        const Correction& Ck = corrections[seg];
        if (Ck.R == Mat3::identity() && Ck.t == Vec3{}) continue;  // the map and what never moved
        p.p = Ck.apply(traj[k].p);
        // The correction acts in the world, so it multiplies the pose's rotation from the left.
        p.q = Ck.R.mul(poses.rotations[k]).toQuaternion();
    }
    return out;
}

}  // namespace talvex::DriftRestitch

namespace talvex::VaruBridge {

bool segmentRestitchWanted(bool restitchAsked, bool fineIndoorProfile) {
    if (envIs("DODUZ_RESTITCH", "0")) return false;
    if (envIs("DODUZ_RESTITCH", "1")) return true;
    // Other values of the variable, "2" for instance, count as if it were unset.
    return restitchAsked && fineIndoorProfile;
}

std::vector<TumPose> restitchSegments(const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
                                      const SweepFile* file) {
    DriftRestitch::Result r = DriftRestitch::run(scans, traj, std::nullopt, file);
    if (r.accepted < 1) {
        elog("recollage : rien à recoller (aucun gain mesurable)");
        return traj;
    }
    elog("recollage : " + formatInt(r.accepted) + " segment(s) recalé(s) sur la carte");
    // A member of a local is not moved implicitly on return; without std::move the trajectory
    // would be copied.
    return std::move(r.traj);
}

}  // namespace talvex::VaruBridge
