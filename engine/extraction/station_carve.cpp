/*
 * Removes cloud points that stand where a station saw through to something farther away. For each
 * validated station, its own returns make a spherical map of nearest distances around its mean
 * position; erosion turns this into a cautious free range per direction. Every cloud point in
 * reach is then compared with both maps and collects votes, which add up over the stations while
 * the maps are rebuilt. The votes decide at the end, and the cloud is returned whole if too large
 * a share would go.
 */
#include "engine/extraction/station_carve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/binio.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/extraction/pose_checks.h"

namespace talvex::VaruBridge {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Both axes have the same step, 360/2048 = 180/1024, about 0.18 degrees. kCols must stay a power
// of two, because columns are wrapped with a mask of kCols - 1.
constexpr int64_t kCols = 2048, kRows = 1024;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Stops at 255; a plain increment would wrap to 0 and wipe out the votes of a point.
uint8_t bump(uint8_t v) { return v == 255 ? v : uint8_t(v + 1); }

// The station's own returns, nearest per direction, seen from its centre c.
void fillDepth(std::vector<float>& depth, const Vec3& c, const std::vector<LidarScan>& scans,
               const std::vector<TumPose>& traj, double t0, double t1) {
    size_t a = 0;  // lower pose of the pair found last: the walk only moves forward
    for (const LidarScan& scan : scans) {
        // The 0.2 s of slack lets in a scan whose header lies just outside the station but whose
        // points reach into it. The exact limits are applied per point below.
        if (scan.headerTime < t0 - 0.2 || scan.headerTime > t1 + 0.2) continue;
        const size_t n = std::min({scan.x.size(), scan.y.size(), scan.z.size(), scan.pointTime.size()});
        for (size_t i = 0; i < n; ++i) {
            const double v = scan.pointTime[i];
            // A value above 1e6 is taken as an absolute time, anything else as an offset from the
            // header: 0.05 in a scan stamped 100 gives 100.05.
            const double tau = v > 1e6 ? v : scan.headerTime + v;
            // Written as a negation so that a NaN time is dropped too.
            if (!(tau >= t0 && tau <= t1)) continue;
            if (tau < traj[a].t) continue;
            while (a + 1 < traj.size() && traj[a + 1].t < tau) ++a;
            if (a + 1 >= traj.size()) break;  // past the last pose: the rest of the scan too
            const TumPose& A = traj[a];
            const TumPose& B = traj[a + 1];
            // Two poses with equal times would give 0/0 here; with the floor, u is 0 and the lower
            // pose is used.
            const double u = (tau - A.t) / std::max(B.t - A.t, 1e-9);
            const Mat3 R = Mat3::fromQuaternion(slerp(A.q, B.q, u));
            const Vec3 w = R.apply(Vec3{scan.x[i], scan.y[i], scan.z[i]}) + A.p * (1 - u) + B.p * u;
            const Vec3 d = w - c;
            const double r = norm(d);
            // Drops returns closer than 0.3 m and non-finite ones, which also keeps a zero
            // distance out of carveRow.
            if (!std::isfinite(r) || !(r >= 0.3)) continue;
            const size_t k = size_t(carveRow(d.z, r) * kCols + carveColumn(d.x, d.y));
            depth[k] = std::min(depth[k], float(r));
        }
        // The next scan may start before the last point of this one, so the search restarts two
        // poses back. Without this its first points could precede traj[a] and be skipped.
        a = a >= 2 ? a - 2 : 0;
    }
}

// Vertical erosion over 15 rows into e, then horizontal over 5 columns
// (wrapping) into f.
void erode(const std::vector<float>& depth, std::vector<float>& e, std::vector<float>& f) {
    parallelFor(kRows, [&](int64_t b, int64_t end) {
        for (int64_t row = b; row < end; ++row) {
            // The window is cut at the poles and does not wrap: row 3 takes rows 0 to 10.
            const int64_t lo = std::max<int64_t>(0, row - 7), hi = std::min<int64_t>(kRows - 1, row + 7);
            float* out = &e[size_t(row * kCols)];
            std::copy_n(&depth[size_t(lo * kCols)], kCols, out);
            for (int64_t r = lo + 1; r <= hi; ++r) {
                const float* in = &depth[size_t(r * kCols)];
                for (int64_t col = 0; col < kCols; ++col) out[col] = std::min(out[col], in[col]);
            }
        }
    });
    // Needs the rows of e complete. After both passes a cell holds the nearest return of a patch
    // of 15 by 5 cells, so free space shrinks around edges. It stays infinite only where the whole
    // patch had no return.
    parallelFor(kRows, [&](int64_t b, int64_t end) {
        for (int64_t row = b; row < end; ++row) {
            const float* in = &e[size_t(row * kCols)];
            float* out = &f[size_t(row * kCols)];
            for (int64_t col = 0; col < kCols; ++col) {
                float m = in[col];
                // The mask wraps both ways: column 0 with k = -2 reads column 2046.
                for (int64_t k = -2; k <= 2; ++k) m = std::min(m, in[(col + k) & (kCols - 1)]);
                out[col] = m;
            }
        }
    });
}

}  // namespace

// The direction +x gives column 1024 and +y gives 512. An angle of exactly -π gives 2048, which
// the mask brings back to 0, the same column as +π.
int64_t carveColumn(double dx, double dy) {
    const double v = std::trunc((kPi - std::atan2(dy, dx)) / (2 * kPi) * double(kCols));
    return int64_t(v) & (kCols - 1);
}

// Straight up is row 0 and level is row 512; straight down computes to 1024 and is clamped to
// 1023. The ratio is clamped as well, since rounding past 1 would make asin return NaN. r must not
// be 0; both callers here reject near points first.
int64_t carveRow(double dz, double r) {
    const double e = std::clamp(dz / r, -1.0, 1.0);
    const double v = std::trunc((kPi / 2 - std::asin(e)) / kPi * double(kRows));
    return int64_t(std::clamp(v, 0.0, double(kRows - 1)));
}

PointCloud stationCarve(PointCloud cloud, const std::vector<LidarScan>& scans, const std::vector<TumPose>& traj,
                        const std::vector<StationInfo>& stations) {
    const auto mode = getEnv("DODUZ_STATIONS_CARVE");
    // Past this line the cloud has at least one point, so the share below can divide by N, and
    // fillDepth has a pair of poses to interpolate between.
    if ((mode && *mode == "0") || stations.empty() || cloud.isEmpty() || traj.size() < 2) return cloud;
    const bool force = mode && *mode == "force";
    double margin = 0.2;
    if (const auto m = getEnv("DODUZ_STATIONS_CARVE_MARGIN"))
        if (const auto v = parseDouble(*m); v && std::isfinite(*v)) margin = *v;
    const auto started = std::chrono::steady_clock::now();
    const int64_t N = cloud.count();
    // Kept across stations, unlike the maps. Each worker touches just the entries of its own range
    // of points, so no locking is needed.
    std::vector<uint8_t> seen(size_t(N), 0), violations(size_t(N), 0);
    std::vector<float> excess(size_t(N), 0.0f);

    // One station's maps at a time, the same buffers for each.
    std::vector<float> depth, eroded, free;
    for (const StationInfo& st : stations) {
        if (!st.validee) continue;
        Vec3 c{0, 0, 0};
        int64_t poses = 0;
        for (const TumPose& p : traj)
            if (p.t >= st.t0 && p.t <= st.t1) {
                c = c + p.p;
                ++poses;
            }
        // Without a pose inside the station's interval there is no centre, and the mean would
        // divide by zero.
        if (poses == 0) continue;
        c = c / double(poses);
        // The depth map has to be reset to infinity, as fillDepth only lowers its cells. The other
        // two need the right size alone, since erode overwrites every cell.
        depth.assign(size_t(kCols * kRows), kInf);
        eroded.resize(depth.size());
        free.resize(depth.size());
        fillDepth(depth, c, scans, traj, st.t0, st.t1);
        erode(depth, eroded, free);
        parallelFor(N, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                const double dx = double(cloud.x[size_t(i)]) - c.x, dy = double(cloud.y[size_t(i)]) - c.y,
                             dz = double(cloud.z[size_t(i)]) - c.z;
                const double r2 = dx * dx + dy * dy + dz * dz;
                // Judges points from 0.5 to 20 m away, compared as squares; a NaN coordinate fails
                // the test too.
                if (!(r2 >= 0.25 && r2 <= 400)) continue;
                const double r = std::sqrt(r2);
                const size_t k = size_t(carveRow(dz, r) * kCols + carveColumn(dx, dy));
                const double D = depth[k], F = free[k];
                // Uses the raw map: the point is confirmed if the nearest return in its direction
                // is about as far. At 10 m the tolerance is 0.55 m.
                if (std::isfinite(D) && std::abs(D - r) < 0.03 * r + 0.25) seen[size_t(i)] = bump(seen[size_t(i)]);
                // Uses the eroded map. With the default margin, a point at 10 m needs a free range
                // above 10.3 m; below about 6.7 m the fixed 0.2 m is the larger term. A direction
                // without returns proves nothing and is skipped. One station can both confirm and
                // contradict a point, as at r = 10 with both maps at 10.4.
                if (std::isfinite(F) && r + std::max(0.03 * r, margin) < F) {
                    violations[size_t(i)] = bump(violations[size_t(i)]);
                    excess[size_t(i)] = std::max(excess[size_t(i)], float(F - r));
                }
            }
        });
    }

    std::vector<bool> removed(size_t(N), false);
    int64_t k = 0;
    // Two contradicting stations are enough, even if others confirmed the point. A single one must
    // exceed 1 m and meet no confirmation: with a free range of 12 m, an unconfirmed point at 10 m
    // goes, while at 10.8 m the excess is 0.8 m for the same point and it stays.
    for (size_t i = 0; i < size_t(N); ++i)
        if (violations[i] >= 2 || (violations[i] == 1 && seen[i] == 0 && excess[i] > 1.0f)) {
            removed[i] = true;
            ++k;
        }
    const double share = double(k) / double(N);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    elog("stations : nettoyage par l'espace libre — " + formatInt(k) + " points retirés sur " + formatInt(N) + " (" +
         formatFixed(100 * share, 1) + " %), " + formatInt((long long)stations.size()) + " stations, " +
         formatFixed(elapsed, 0) + " s");
    // Such a share points to misplaced stations more than to stray points: 130 points out of 1000
    // make 13 % and leave the cloud untouched unless the mode is "force".
    if (share > 0.12 && !force) {
        elog("stations : nettoyage REFUSÉ — " + formatFixed(100 * share, 1) +
             " % du nuage serait retiré, niveaux ou stations probablement mal recalés "
             "(DODUZ_STATIONS_CARVE=force pour passer outre)");
        return cloud;
    }
    if (k == 0) return cloud;
    if (const auto dump = getEnv("DODUZ_STATIONS_CARVE_DUMP"); dump && !dump->empty())
        writePlyBinary(*dump, cloud, removed);

    // An attribute is carried over only if its array matches the point count; otherwise it is left
    // empty in the result, never half filled.
    const bool withIntensity = cloud.intensity.size() == size_t(N);
    const bool withColour = cloud.red.size() == size_t(N) && cloud.green.size() == size_t(N) &&
                            cloud.blue.size() == size_t(N);
    const bool withNormals = cloud.normals.size() == 3 * size_t(N);
    const bool withTime = cloud.time.size() == size_t(N);
    PointCloud out;
    const size_t kept = size_t(N - k);
    out.x.reserve(kept);
    out.y.reserve(kept);
    out.z.reserve(kept);
    for (size_t i = 0; i < size_t(N); ++i) {
        if (removed[i]) continue;
        out.x.push_back(cloud.x[i]);
        out.y.push_back(cloud.y[i]);
        out.z.push_back(cloud.z[i]);
        if (withIntensity) out.intensity.push_back(cloud.intensity[i]);
        if (withColour) {
            out.red.push_back(cloud.red[i]);
            out.green.push_back(cloud.green[i]);
            out.blue.push_back(cloud.blue[i]);
        }
        // The end is formed by pointer arithmetic, because indexing element 3 * i + 3 would be out
        // of range for the last point.
        if (withNormals) out.normals.insert(out.normals.end(), &cloud.normals[3 * i], &cloud.normals[3 * i] + 3);
        if (withTime) out.time.push_back(cloud.time[i]);
    }
    // The bridge georeferences the cloud only after the carving.
    out.timeBase = cloud.timeBase;
    return out;
}

void writePlyBinary(const std::string& path, const PointCloud& cloud, const std::vector<bool>& mask) {
    const size_t n = std::min(size_t(cloud.count()), mask.size());
    // Counts over the same first n entries as the loop below, so the vertex count in the header
    // equals the records written even when mask and cloud differ in length.
    const int64_t count = std::count(mask.begin(), mask.begin() + std::ptrdiff_t(n), true);
    const size_t all = size_t(cloud.count());
    const bool colour = cloud.red.size() == all && cloud.green.size() == all && cloud.blue.size() == all;
    const bool grey = !colour && cloud.intensity.size() == all;
    ByteWriter w;
    w.text("ply\nformat binary_little_endian 1.0\nelement vertex " + formatInt(count) +
           "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n");
    // A record takes 15 bytes, three floats and three colour bytes. The writes below must keep the
    // order of the properties in the header.
    w.reserve(w.size() + size_t(count) * 15);
    for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        w.f32(cloud.x[i]);
        w.f32(cloud.y[i]);
        w.f32(cloud.z[i]);
        // Falls back from colour to intensity repeated on the three channels, then to a mid grey
        // of 128.
        w.u8(colour ? cloud.red[i] : grey ? cloud.intensity[i] : 128);
        w.u8(colour ? cloud.green[i] : grey ? cloud.intensity[i] : 128);
        w.u8(colour ? cloud.blue[i] : grey ? cloud.intensity[i] : 128);
    }
    // A failed write or commit is logged and nothing more, so the caller carries on with its
    // carving.
    AtomicFile file(path);
    if (!file.write(w.buffer().data(), w.size()) || !file.commit()) elog("stations : écriture impossible de " + path);
}

}  // namespace talvex::VaruBridge
