/*
 * Cuts the points lying on the person who carries the scanner out of a cloud, in place. A first
 * pass clears one byte per doomed point, testing it either against the scanner's position at the
 * point's own time or against a horizontal grid of the trajectory's positions. A second pass
 * closes up the attribute arrays from those bytes, so it has to run after the marking, which reads
 * the original coordinates. The threads need no locks: each one writes its own indices, and the
 * grid is complete before they start reading it.
 */
#include "engine/extraction/operator_trail.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex {

namespace {

// Below and above the scanner's height, the band of the operator's body.
constexpr float kBelow = 1.35f, kAbove = 0.45f;

// floor(v / cell) computed in single precision; none when it is not a finite
// 32-bit index (such a point is kept, such a position skipped).
std::optional<int32_t> cellIndex(float v, float cell) {
    const float f = std::floor(v / cell);
    // The negated test also rejects NaN, which fails both comparisons. The upper limit is an
    // exclusive 2^31 because INT32_MAX has no exact float and would round up to it.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return std::nullopt;
    return int32_t(f);
}

// Passing through uint32_t stops a negative index from sign-extending over the other half: (-1, 0)
// gives 0xFFFFFFFF00000000, (0, -1) gives 0x00000000FFFFFFFF. The indices must already fit in 32
// bits, or distant cells would share a key.
uint64_t cellKey(int64_t cx, int64_t cy) { return (uint64_t(uint32_t(int32_t(cx))) << 32) | uint32_t(int32_t(cy)); }

// Scanner position at time t: linear between the poses around t, clamped to
// the first and last.
Vec3 positionAt(const std::vector<TrajPose>& traj, const std::vector<double>& T, double t) {
    const size_t n = T.size();
    if (n < 2) return traj[0].pose.t;
    size_t lo = 0, hi = n - 1;
    // Binary search for the first pose not earlier than t, or the last pose if there is none; T
    // must ascend. With T = {100, 102} and t = 101 it ends on 1, f becomes 0.5 and the result is
    // the midpoint.
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (t > T[mid]) lo = mid + 1;
        else hi = mid;
    }
    const size_t i = lo;
    if (i == 0) return traj[0].pose.t;
    const size_t k = i - 1;
    if (T[k] >= t) return traj[k].pose.t;
    if (t >= T[i]) return traj[i].pose.t;
    // The floor on the divisor keeps f finite when two poses carry almost the same time.
    const double f = (t - T[k]) / std::max(T[i] - T[k], 1e-9);
    return traj[k].pose.t * (1 - f) + traj[i].pose.t * f;
}

// Clears keep for each point closer than radius, in 3D, to the interpolated scanner position. The
// trajectory must not be empty, since positionAt falls back on its first pose.
void markPerInstant(const PointCloud& c, const std::vector<TrajPose>& traj, double radius,
                    std::vector<uint8_t>& keep) {
    std::vector<double> T;
    T.reserve(traj.size());
    for (const auto& p : traj) T.push_back(p.time);
    const float r2 = float(radius * radius);
    parallelFor(c.count(), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            // A negative time gives no usable instant, so the point stays.
            if (c.time[size_t(i)] < 0) continue;
            // The sum is made in double: a float could not hold a large base plus a small offset.
            const Vec3 p = positionAt(traj, T, double(c.time[size_t(i)]) + c.timeBase);
            const float dx = c.x[size_t(i)] - float(p.x), dy = c.y[size_t(i)] - float(p.y),
                        dz = c.z[size_t(i)] - float(p.z);
            if (dx * dx + dy * dy + dz * dz < r2) keep[size_t(i)] = 0;
        }
    });
}

void markCylinder(const PointCloud& c, const std::vector<TrajPose>& traj, double radius, std::vector<uint8_t>& keep) {
    // With cells as wide as the radius, a position within reach of a point is in the point's own
    // cell or one of the eight around it. For r = 0.55, a point at x = -0.1 falls in cell -1 and a
    // position at x = 0 in cell 0.
    const float cell = float(radius);
    const float r2 = cell * cell;
    // Each cell's positions and the span of their heights: a point above or
    // below every band of a cell needs none of its positions.
    struct Cell {
        float zmin = 0, zmax = 0;
        std::vector<std::array<float, 3>> positions;
    };
    std::unordered_map<uint64_t, Cell> grid;
    // Cells with a position in them or in one of their eight neighbours: most
    // points lie far from the walked line and are passed over with one lookup.
    std::unordered_set<uint64_t> near;
    for (const auto& p : traj) {
        const float px = float(p.pose.t.x), py = float(p.pose.t.y), pz = float(p.pose.t.z);
        const auto cx = cellIndex(px, cell), cy = cellIndex(py, cell);
        if (!cx || !cy) continue;
        Cell& g = grid[cellKey(*cx, *cy)];
        // Both spans must be updated before the push: an empty list is what marks the first
        // position, whose height replaces the initial zeros.
        g.zmin = g.positions.empty() ? pz : std::min(g.zmin, pz);
        g.zmax = g.positions.empty() ? pz : std::max(g.zmax, pz);
        g.positions.push_back({px, py, pz});
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b) {
                // 64-bit sums let a neighbour of the outermost cell go past the int32 range and be
                // dropped, instead of overflowing.
                const int64_t nx = int64_t(*cx) + a, ny = int64_t(*cy) + b;
                if (nx >= INT32_MIN && nx <= INT32_MAX && ny >= INT32_MIN && ny <= INT32_MAX)
                    near.insert(cellKey(nx, ny));
            }
    }
    parallelFor(c.count(), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const float x = c.x[size_t(i)], y = c.y[size_t(i)], z = c.z[size_t(i)];
            const auto cx = cellIndex(x, cell), cy = cellIndex(y, cell);
            if (!cx || !cy || !near.count(cellKey(*cx, *cy))) continue;
            bool hit = false;
            for (int a = -1; a <= 1 && !hit; ++a)
                for (int bb = -1; bb <= 1 && !hit; ++bb) {
                    const int64_t nx = int64_t(*cx) + a, ny = int64_t(*cy) + bb;
                    if (nx < INT32_MIN || nx > INT32_MAX || ny < INT32_MIN || ny > INT32_MAX) continue;
                    const auto it = grid.find(cellKey(nx, ny));
                    if (it == grid.end()) continue;
                    const Cell& g = it->second;
                    // Same strict limits as the test per position, taken at the cell's extremes,
                    // so this shortcut never loses a hit.
                    if (!(z > g.zmin - kBelow && z < g.zmax + kAbove)) continue;
                    for (const auto& P : g.positions) {
                        const float dx = x - P[0], dy = y - P[1];
                        if (dx * dx + dy * dy < r2 && z > P[2] - kBelow && z < P[2] + kAbove) {
                            hit = true;
                            break;
                        }
                    }
                }
            if (hit) keep[size_t(i)] = 0;
        }
    });
}

void writeStdoutLine(const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // write may accept just part of the line, so the loop resumes after the bytes already
        // taken. A zero or an error ends it without a report.
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

}  // namespace

void removeOperatorTrail(PointCloud& cloud, const std::vector<TrajPose>& trajectory, double radius) {
    const size_t n = size_t(cloud.count());
    if (n == 0 || trajectory.empty()) return;
    // A time array of another length cannot be paired with the points, so it selects the cylinder.
    const bool perInstant = cloud.time.size() == n;
    std::vector<uint8_t> keep(n, 1);
    if (perInstant) markPerInstant(cloud, trajectory, radius, keep);
    else markCylinder(cloud, trajectory, radius, keep);
    // An attribute array too short to cover the points is left out here and does not survive a
    // removal.
    const bool intensity = !cloud.intensity.empty() && cloud.intensity.size() >= n;
    const bool colour = cloud.red.size() == n && cloud.green.size() >= n && cloud.blue.size() >= n;
    // The kept points close up in place, without a second cloud: each chunk
    // closes up its own side by side, then the chunks move down in order.
    const int chunks = std::max(1, filterChunkCount());
    std::vector<size_t> first(size_t(chunks), 0), keptIn(size_t(chunks), 0);
    // The write index never passes the read index, so copying forwards overwrites no value still
    // to be read.
    auto closeUp = [&](auto& v, size_t from, size_t to, size_t at) {
        for (size_t i = from; i < to; ++i)
            if (keep[i]) v[at++] = v[i];
    };
    parallelChunks(int64_t(n), chunks, [&](int c, int64_t b, int64_t e) {
        const size_t from = size_t(b), to = size_t(e);
        first[size_t(c)] = from;
        closeUp(cloud.x, from, to, from);
        closeUp(cloud.y, from, to, from);
        closeUp(cloud.z, from, to, from);
        if (intensity) closeUp(cloud.intensity, from, to, from);
        if (colour) {
            closeUp(cloud.red, from, to, from);
            closeUp(cloud.green, from, to, from);
            closeUp(cloud.blue, from, to, from);
        }
        if (perInstant) closeUp(cloud.time, from, to, from);
        // Counted from keep rather than from the arrays, as the same figure then serves each
        // attribute in moveDown.
        size_t k = 0;
        for (size_t i = from; i < to; ++i) k += keep[i];
        keptIn[size_t(c)] = k;
    });
    size_t kept = 0;
    // Joins the chunks' kept runs. If two chunks of 5 keep 3 and 4 points, the second run moves
    // from 5 to 3 and the array shrinks to 7. Chunks must go in ascending order, and memmove is
    // needed because source and destination can overlap.
    auto moveDown = [&](auto& v) {
        size_t at = 0;
        for (int c = 0; c < chunks; ++c) {
            if (keptIn[size_t(c)] > 0 && first[size_t(c)] != at)
                std::memmove(&v[at], &v[first[size_t(c)]], keptIn[size_t(c)] * sizeof(v[0]));
            at += keptIn[size_t(c)];
        }
        v.resize(at);
        kept = at;
    };
    for (int c = 0; c < chunks; ++c) kept += keptIn[size_t(c)];
    const size_t removed = n - kept;
    // With nothing removed, closeUp has copied each value onto itself, so the cloud can be left as
    // it is, normals included.
    if (removed == 0) return;
    // Starts from default values: a field not moved across below is reset in the result.
    PointCloud out;
    moveDown(cloud.x), out.x = std::move(cloud.x);
    moveDown(cloud.y), out.y = std::move(cloud.y);
    moveDown(cloud.z), out.z = std::move(cloud.z);
    if (intensity) moveDown(cloud.intensity), out.intensity = std::move(cloud.intensity);
    if (colour) {
        moveDown(cloud.red), out.red = std::move(cloud.red);
        moveDown(cloud.green), out.green = std::move(cloud.green);
        moveDown(cloud.blue), out.blue = std::move(cloud.blue);
    }
    if (perInstant) moveDown(cloud.time), out.time = std::move(cloud.time);
    if (perInstant) out.timeBase = cloud.timeBase;
    cloud = std::move(out);

    const std::string count = formatInt((long long)removed);
    writeStdoutLine(perInstant ? "Trace opérateur : " + count + " points supprimés (proximité par instant, r=" +
                                     formatShortest(radius) + " m)"
                               : "Trace opérateur : " + count + " points supprimés (cylindre r=" +
                                     formatShortest(radius) + " m le long de la trajectoire)");
}

}  // namespace talvex
