#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "engine/core/geometry/dense.h"
#include "engine/odometry/icp/lidar_odometry.h"
#include "engine/odometry/icp/odometry_sweep.h"

namespace talvex {

namespace {

// Normal equations of one iteration. Point-to-point rows [-[w]x | I] are
// gathered as moments of w (their JtJ and Jt r have a closed form); plane rows
// go straight into the upper triangle. Parameters: rotation x, y, z, then
// translation x, y, z.
struct Normals {
    double s0 = 0;                        // sum of weights
    double s1[3] = {0, 0, 0};             // sum w * w_i
    double s2[6] = {0, 0, 0, 0, 0, 0};    // sum w * w_i w_j: xx xy xz yy yz zz
    double sww = 0;                       // sum w * |w|^2
    double H[36] = {};                    // plane rows, upper triangle
    double g[6] = {0, 0, 0, 0, 0, 0};

    void addPointToPoint(double wt, double wx, double wy, double wz, double rx, double ry, double rz) {
        s0 += wt;
        s1[0] += wt * wx;
        s1[1] += wt * wy;
        s1[2] += wt * wz;
        s2[0] += wt * wx * wx;
        s2[1] += wt * wx * wy;
        s2[2] += wt * wx * wz;
        s2[3] += wt * wy * wy;
        s2[4] += wt * wy * wz;
        s2[5] += wt * wz * wz;
        sww += wt * (wx * wx + wy * wy + wz * wz);
        // J^T r = (w x r, r)
        g[0] += wt * (wy * rz - wz * ry);
        g[1] += wt * (wz * rx - wx * rz);
        g[2] += wt * (wx * ry - wy * rx);
        g[3] += wt * rx;
        g[4] += wt * ry;
        g[5] += wt * rz;
    }

    void addPlane(double wt, const double a[6], double r) {
        for (int i = 0; i < 6; ++i) {
            const double wa = wt * a[i];
            for (int j = i; j < 6; ++j) H[i * 6 + j] += wa * a[j];
            g[i] += wa * r;
        }
    }

    // The full symmetric matrix.
    std::array<double, 36> matrix() const {
        std::array<double, 36> M{};
        for (int i = 0; i < 6; ++i)
            for (int j = i; j < 6; ++j) M[size_t(i * 6 + j)] = H[i * 6 + j];
        // -[w]x[w]x = |w|^2 I - w w^T
        const double rr[6] = {sww - s2[0], -s2[1], -s2[2], sww - s2[3], -s2[4], sww - s2[5]};
        M[0] += rr[0];
        M[1] += rr[1];
        M[2] += rr[2];
        M[7] += rr[3];
        M[8] += rr[4];
        M[14] += rr[5];
        // Rotation-translation block: [s1]x (rows (0,-z,y), (z,0,-x), (-y,x,0)).
        M[0 * 6 + 4] += -s1[2];
        M[0 * 6 + 5] += s1[1];
        M[1 * 6 + 3] += s1[2];
        M[1 * 6 + 5] += -s1[0];
        M[2 * 6 + 3] += -s1[1];
        M[2 * 6 + 4] += s1[0];
        M[3 * 6 + 3] += s0;
        M[4 * 6 + 4] += s0;
        M[5 * 6 + 5] += s0;
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < i; ++j) M[size_t(i * 6 + j)] = M[size_t(j * 6 + i)];
        return M;
    }
};

Mat3 translationBlock(const std::array<double, 36>& M) {
    Mat3 T = Mat3::zero();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T(i, j) = M[size_t((3 + i) * 6 + 3 + j)];
    return T;
}

// Visiting order of the neighbour searches: source points grouped by coarse
// cells, so that consecutive searches touch the same map voxels. Only the
// searches follow it; the sums are still taken in source order.
std::vector<uint32_t> searchOrder(const std::vector<Vec3>& source, double voxelSize) {
    std::vector<std::pair<int64_t, uint32_t>> keyed;
    keyed.reserve(source.size());
    const double cell = 4 * voxelSize;
    for (size_t i = 0; i < source.size(); ++i) {
        const Vec3& p = source[i];
        const double fx = std::floor(p.x / cell), fy = std::floor(p.y / cell), fz = std::floor(p.z / cell);
        const bool ok = std::fabs(fx) < 1e6 && std::fabs(fy) < 1e6 && std::fabs(fz) < 1e6;
        keyed.push_back({ok ? VoxelHashMap::packKey(int64_t(fx), int64_t(fy), int64_t(fz)) : -1, uint32_t(i)});
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> order;
    order.reserve(source.size());
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

// The nearest map point of one source point across the iterations of a
// registration. A full search keeps the kKeep nearest points of the query's
// neighbourhood and the distance D of the next one. The map does not change
// during a registration, so while the query stays in its voxel and has moved
// by m from where that search ran, every point left out is at least D - m
// away; when the nearest kept point is closer than that, it is the nearest of
// all, with the same tie order among the kept ones, and the answer is that of
// a full search.
struct SearchTrack {
    static constexpr int kKeep = 6;
    Vec3 at;           // query position of the last full search
    int64_t key = -1;  // its voxel (-1: no search yet, or not representable)
    Vec3 lo, hi;       // a box inside that voxel: a query within it has the same key
    double far = 0;    // D, infinite when the neighbourhood held no more points
    int kept = 0;
    VoxelHashMap::Candidate cands[kKeep + 1];

    // The nearest point whatever its distance; null when the neighbourhood is empty.
    const VoxelHashMap::Candidate* nearest(const VoxelHashMap& map, const Vec3& w) {
        bool same = key != -1 && w.x > lo.x && w.x < hi.x && w.y > lo.y && w.y < hi.y && w.z > lo.z && w.z < hi.z;
        std::optional<int64_t> k;
        if (!same) {
            k = map.keyOf(w);
            if (!k) {
                key = -1;
                return nullptr;
            }
            same = *k == key;
        }
        if (same) {
            if (kept == 0) return nullptr;  // an empty neighbourhood stays empty
            const VoxelHashMap::Candidate* win = nullptr;
            double winD2 = 0;
            for (int i = 0; i < kept; ++i) {
                const VoxelHashMap::Candidate& c = cands[i];
                const double dx = c.point.x - w.x, dy = c.point.y - w.y, dz = c.point.z - w.z;
                const double d2 = dx * dx + dy * dy + dz * dz;
                if (!win || d2 < winD2 || (d2 == winD2 && c.order < win->order)) {
                    win = &c;
                    winD2 = d2;
                }
            }
            const double tol = 1e-9 + 1e-12 * (std::fabs(w.x) + std::fabs(w.y) + std::fabs(w.z));
            if (std::sqrt(winD2) + norm(w - at) + tol < far) return win;
        }
        if (!k) k = map.keyOf(w);
        const int n = map.findNearestK(w, kKeep + 1, cands);
        at = w;
        key = *k;
        // Shrunk by far more than a rounding of w / voxelSize can move it.
        const double s = map.voxelSize();
        auto bounds = [&](double v, double& l, double& h) {
            const double i = std::floor(v / s), eps = 1e-9 * (std::fabs(v) + s);
            l = i * s + eps;
            h = (i + 1) * s - eps;
        };
        bounds(w.x, lo.x, hi.x);
        bounds(w.y, lo.y, hi.y);
        bounds(w.z, lo.z, hi.z);
        kept = std::min(n, kKeep);
        far = n > kKeep ? std::sqrt(cands[kKeep].d2) : std::numeric_limits<double>::infinity();
        return n > 0 ? &cands[0] : nullptr;
    }
};

// Correspondences by source index, with the map point and its voxel's
// normal copied out, so that the sums (in source order) touch no map memory.
struct Match {
    Vec3 q, n;
    int32_t slot = -1;
    bool hit = false, plane = false;
};

// What the iterations carry: each source point in the world under the current
// pose, its match, and its search track (in visiting order).
struct IcpPoints {
    std::vector<Vec3> world;
    std::vector<Match> hits;
    std::vector<SearchTrack> tracks;
};

// The searches only read the map and each writes its own point's slots,
// so they run in chunks of the visiting order on all processors; the sums
// after stay sequential, which keeps every bit whatever the worker count.
void findMatches(VoxelHashMap& map, const std::vector<Vec3>& source, const std::vector<uint32_t>& order,
                 const Mat3& R, const Vec3& t, double maxDist2, int chunks, IcpPoints& pts) {
    parallelChunks(int64_t(order.size()), chunks, [&](int, int64_t b, int64_t e) {
        for (size_t pos = size_t(b); pos < size_t(e); ++pos) {
            const uint32_t i = order[pos];
            const Vec3& p = source[i];
            const Vec3 w(R.c0.x * p.x + R.c1.x * p.y + R.c2.x * p.z + t.x,
                         R.c0.y * p.x + R.c1.y * p.y + R.c2.y * p.z + t.y,
                         R.c0.z * p.x + R.c1.z * p.y + R.c2.z * p.z + t.z);
            pts.world[i] = w;
            Match& m = pts.hits[i];
            m.hit = false;
            m.plane = false;
            // Tracks are kept in visiting order, so that they stream through the cache.
            const VoxelHashMap::Candidate* c = pts.tracks[pos].nearest(map, w);
            if (!c) continue;
            const double dx = c->point.x - w.x, dy = c->point.y - w.y, dz = c->point.z - w.z;
            if (dx * dx + dy * dy + dz * dz < maxDist2) {
                m.q = c->point;
                m.slot = c->slot;
                m.hit = true;
            }
        }
    });
}

// The normal cache is not thread-safe: the missing normals are computed apart
// (in parallel, each into its own voxel's entry), then read in visiting order.
void attachNormals(VoxelHashMap& map, const std::vector<uint32_t>& order, std::vector<Match>& hits,
                   std::vector<int32_t>& slots) {
    slots.clear();
    for (const uint32_t i : order)
        if (hits[i].hit) slots.push_back(hits[i].slot);
    map.fillNormals(slots);
    for (const uint32_t i : order) {
        Match& m = hits[i];
        if (!m.hit) continue;
        const Vec3* n = map.slotNormal(m.slot);
        m.plane = n != nullptr;
        if (n) m.n = *n;
    }
}

// The robust-kernel normal equations of the matches, in source order.
struct MatchSums {
    Normals ne;
    int64_t count = 0;
    double total = 0;
};

MatchSums sumMatches(const IcpPoints& pts, double kernel) {
    MatchSums s;
    for (size_t i = 0; i < pts.hits.size(); ++i) {
        const Match& hit = pts.hits[i];
        if (!hit.hit) continue;
        const Vec3& q = hit.q;
        const double wx = pts.world[i].x, wy = pts.world[i].y, wz = pts.world[i].z;
        const Vec3* n = hit.plane ? &hit.n : nullptr;
        double e;
        if (n) {
            const double r = n->x * (wx - q.x) + n->y * (wy - q.y) + n->z * (wz - q.z);
            e = std::fabs(r);
            const double a[6] = {wy * n->z - wz * n->y, wz * n->x - wx * n->z, wx * n->y - wy * n->x,
                                 n->x, n->y, n->z};
            s.ne.addPlane(kernel >= e ? 1.0 : kernel / e, a, r);
        } else {
            const double rx = wx - q.x, ry = wy - q.y, rz = wz - q.z;
            e = std::sqrt(rx * rx + ry * ry + rz * rz);
            s.ne.addPointToPoint(kernel >= e ? 1.0 : kernel / e, wx, wy, wz, rx, ry, rz);
        }
        ++s.count;
        s.total += e;
    }
    return s;
}

}  // namespace

IcpResult LidarOdometry::icpAgainst(VoxelHashMap& map, const std::vector<Vec3>& source, const SE3& initial,
                                    const Config& config) {
    IcpResult out;
    out.pose = initial;
    if (config.maxICPIterations <= 0) return out;
    SE3 T = initial;
    Mat3 hPrev = Mat3::zero();
    const double maxDist2 = config.maxCorrDistance * config.maxCorrDistance;
    const double kernel = config.kernelScale;
    const std::vector<uint32_t> order = searchOrder(source, map.voxelSize());
    IcpPoints pts{std::vector<Vec3>(source.size()), std::vector<Match>(source.size()),
                  std::vector<SearchTrack>(source.size())};
    const int chunks = perPointChunks(order.size());
    std::vector<int32_t> slots;
    for (int64_t k = 1; k <= config.maxICPIterations; ++k) {
        if (source.empty()) return {T, 0, 0, Mat3::zero()};
        findMatches(map, source, order, T.R, T.t, maxDist2, chunks, pts);
        if (config.usePointToPlane) attachNormals(map, order, pts.hits, slots);
        MatchSums sums = sumMatches(pts, kernel);
        const int64_t count = sums.count;
        const double residual = count > 0 ? sums.total / double(count) : 0.0;
        if (count <= 5) return {T, count, residual, hPrev};
        std::array<double, 36> H = sums.ne.matrix();
        const Mat3 htt = translationBlock(H);
        hPrev = htt;
        for (int i = 0; i < 6; ++i) H[size_t(i * 7)] += 1e-9;
        const Normals& ne = sums.ne;
        const std::array<double, 6> rhs = {-ne.g[0], -ne.g[1], -ne.g[2], -ne.g[3], -ne.g[4], -ne.g[5]};
        const auto delta = solveSPD6(H, rhs);
        if (!delta) return {T, count, residual, htt};
        const Vec3 phi((*delta)[0], (*delta)[1], (*delta)[2]);
        const Vec3 tau((*delta)[3], (*delta)[4], (*delta)[5]);
        T = T.leftPerturb(phi, tau);
        out = {T, count, residual, htt};
        if (norm(tau) < config.convergenceTrans && norm(phi) < config.convergenceRot) break;
    }
    return out;
}

PointCloud LidarOdometry::downsampleCloud(const PointCloud& cloud, double voxelSize) {
    PointCloud out;
    const size_t n = cloud.x.size();
    const bool withIntensity = cloud.intensity.size() == n && n > 0;
    const bool withColor = cloud.red.size() == n && cloud.green.size() == n && cloud.blue.size() == n && n > 0;
    out.x.reserve(n / 2);
    out.y.reserve(n / 2);
    out.z.reserve(n / 2);
    if (withIntensity) out.intensity.reserve(n / 2);
    std::vector<Vec3> pts;
    pts.reserve(n);
    for (size_t i = 0; i < n; ++i) pts.push_back({double(cloud.x[i]), double(cloud.y[i]), double(cloud.z[i])});
    for (size_t i : voxelDownsampleIndices(pts, voxelSize)) {
        out.x.push_back(cloud.x[i]);
        out.y.push_back(cloud.y[i]);
        out.z.push_back(cloud.z[i]);
        if (withIntensity) out.intensity.push_back(cloud.intensity[i]);
        if (withColor) {
            out.red.push_back(cloud.red[i]);
            out.green.push_back(cloud.green[i]);
            out.blue.push_back(cloud.blue[i]);
        }
    }
    return out;
}

}  // namespace talvex
