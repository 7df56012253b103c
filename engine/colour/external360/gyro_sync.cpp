#include "engine/colour/external360/gyro_sync.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/common/parallel.h"

namespace talvex::External360 {

namespace {

constexpr double kDayMs = 86400000.0;

// |g| on the grid first.tMs + k * stepMs, k < count, the norms interpolated
// linearly with a cursor that only moves forward.
std::vector<double> magnitudes(std::span<const GyroSample> s, double stepMs, int64_t count) {
    std::vector<double> out(size_t(std::max<int64_t>(count, 0)));
    const double t0 = s.front().tMs;
    size_t j = 0;
    const size_t last = s.size() - 1;
    for (int64_t k = 0; k < count; ++k) {
        const double t = t0 + stepMs * double(k);
        while (j < last && t > s[j + 1].tMs) ++j;
        if (j == last) {
            out[size_t(k)] = norm(s[last].g);
            continue;
        }
        const double span = s[j + 1].tMs - s[j].tMs;
        const double alpha = span > 0 ? (t - s[j].tMs) / span : 0.0;
        out[size_t(k)] = (1 - alpha) * norm(s[j].g) + alpha * norm(s[j + 1].g);
    }
    return out;
}

// Index of the first strictly greatest score, from -inf.
size_t firstBest(const std::vector<double>& scores) {
    size_t best = scores.size();
    double bestScore = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < scores.size(); ++k)
        if (scores[k] > bestScore) {
            bestScore = scores[k];
            best = k;
        }
    return best;
}

// Lags are independent, so they are shared out between threads; each lag's
// sums keep the plain sequential order, so the scores (and the chosen lag)
// are those of a direct single-threaded run.
template <typename ScoreOf>
std::vector<double> scoresOfLags(int64_t lagCount, const ScoreOf& scoreOf) {
    std::vector<double> scores(static_cast<size_t>(lagCount));
    // Every worker takes every T-th lag: lags near the ends overlap less, so
    // contiguous ranges would leave the outer workers idle.
    const int workers = int(std::min<int64_t>(projectorWorkerCount(), std::max<int64_t>(lagCount, 1)));
    parallelChunks(workers, workers, [&](int, int64_t begin, int64_t end) {
        for (int64_t w = begin; w < end; ++w)
            for (int64_t k = w; k < lagCount; k += workers) scores[size_t(k)] = scoreOf(k);
    });
    return scores;
}

}  // namespace

LagScore bestLag(std::span<const double> x, std::span<const double> y, int64_t maxLag, int64_t step) {
    LagScore best{0, -std::numeric_limits<double>::infinity()};
    if (maxLag < 0) return best;
    step = std::max<int64_t>(step, 1);
    const int64_t n = int64_t(x.size()), m = int64_t(y.size());
    double mx = 0, my = 0;
    for (double v : x) mx += v;
    for (double v : y) my += v;
    if (n > 0) mx /= double(n);
    if (m > 0) my /= double(m);
    std::vector<double> dx(x.size()), dy(y.size());
    for (int64_t i = 0; i < n; ++i) dx[size_t(i)] = x[size_t(i)] - mx;
    for (int64_t j = 0; j < m; ++j) dy[size_t(j)] = y[size_t(j)] - my;

    const int64_t lagCount = (2 * maxLag) / step + 1;
    // Four lags at a time share each pass over x: twelve independent sums
    // instead of three. Each lag still adds its terms in increasing i.
    constexpr int64_t kGroup = 4;
    std::vector<double> scores(static_cast<size_t>(lagCount));
    const std::vector<double> groups = scoresOfLags((lagCount + kGroup - 1) / kGroup, [&](int64_t g) {
        const int64_t k0 = g * kGroup;
        const int cnt = int(std::min(kGroup, lagCount - k0));
        int64_t lo[kGroup], hi[kGroup];
        const double* py[kGroup];
        double sxy[kGroup] = {}, sxx[kGroup] = {}, syy[kGroup] = {};
        int64_t cLo = 0, cHi = n;
        for (int j = 0; j < cnt; ++j) {
            const int64_t lag = -maxLag + (k0 + j) * step;
            lo[j] = std::max<int64_t>(0, -lag);
            hi[j] = std::max(lo[j], std::min<int64_t>(n, m - lag));
            py[j] = dy.data() + lag;
            cLo = std::max(cLo, lo[j]);
            cHi = std::min(cHi, hi[j]);
        }
        const double* px = dx.data();
        auto span = [&](int j, int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) {
                sxy[j] += px[i] * py[j][i];
                sxx[j] += px[i] * px[i];
                syy[j] += py[j][i] * py[j][i];
            }
        };
        if (cnt < kGroup || cLo >= cHi) {
            for (int j = 0; j < cnt; ++j) span(j, lo[j], hi[j]);
        } else {
            for (int j = 0; j < kGroup; ++j) span(j, lo[j], cLo);
            for (int64_t i = cLo; i < cHi; ++i) {
                const double x = px[i], xx = x * x;
                const double y0 = py[0][i], y1 = py[1][i], y2 = py[2][i], y3 = py[3][i];
                sxy[0] += x * y0;
                sxy[1] += x * y1;
                sxy[2] += x * y2;
                sxy[3] += x * y3;
                sxx[0] += xx;
                sxx[1] += xx;
                sxx[2] += xx;
                sxx[3] += xx;
                syy[0] += y0 * y0;
                syy[1] += y1 * y1;
                syy[2] += y2 * y2;
                syy[3] += y3 * y3;
            }
            for (int j = 0; j < kGroup; ++j) span(j, cHi, hi[j]);
        }
        for (int j = 0; j < cnt; ++j)
            scores[size_t(k0 + j)] = sxx[j] > 0 && syy[j] > 0 ? sxy[j] / std::sqrt(sxx[j] * syy[j]) : 0.0;
        return 0.0;
    });
    const size_t k = firstBest(scores);
    if (k < scores.size()) best = {-maxLag + int64_t(k) * step, scores[k]};
    return best;
}

Vec3 interpVec(std::span<const GyroSample> s, double tMs) {
    if (tMs <= s.front().tMs) return s.front().g;
    if (tMs >= s.back().tMs) return s.back().g;
    size_t lo = 0, hi = s.size() - 1;
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (s[mid].tMs < tMs) lo = mid;
        else hi = mid;
    }
    const double span = s[hi].tMs - s[lo].tMs;
    const double alpha = span > 0 ? (tMs - s[lo].tMs) / span : 0.0;
    return s[lo].g * (1 - alpha) + s[hi].g * alpha;
}

Mat3 wahba(std::span<const Vec3> a, std::span<const Vec3> b) {
    // Davenport's q-method: the quaternion (w, x, y, z) of R is the eigenvector
    // of K with the largest eigenvalue.
    double B[3][3] = {};
    for (size_t i = 0; i < a.size(); ++i)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) B[r][c] += b[i][r] * a[i][c];
    const double sigma = B[0][0] + B[1][1] + B[2][2];
    const double z[3] = {B[1][2] - B[2][1], B[2][0] - B[0][2], B[0][1] - B[1][0]};
    Eigen::Matrix4d K;
    K(0, 0) = sigma;
    for (int r = 0; r < 3; ++r) {
        K(0, r + 1) = K(r + 1, 0) = z[r];
        for (int c = 0; c < 3; ++c) K(r + 1, c + 1) = B[r][c] + B[c][r] - (r == c ? sigma : 0.0);
    }
    if (!K.allFinite() || K.cwiseAbs().maxCoeff() == 0) return Mat3::identity();
    // The symmetric solver finds the dominant eigenvector even when the motion
    // is mostly about one axis, where plain power steps stop short of it.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(K);
    if (solver.info() != Eigen::Success) return Mat3::identity();
    Eigen::Vector4d q = solver.eigenvectors().col(3);
    q.normalize();
    const double w = q[0], x = q[1], y = q[2], zq = q[3];
    return Mat3({1 - 2 * (y * y + zq * zq), 2 * (x * y + w * zq), 2 * (x * zq - w * y)},
                {2 * (x * y - w * zq), 1 - 2 * (x * x + zq * zq), 2 * (y * zq + w * x)},
                {2 * (x * zq + w * y), 2 * (y * zq - w * x), 1 - 2 * (x * x + y * y)});
}

std::optional<Sync> gyroSync(std::span<const GyroSample> a, std::span<const GyroSample> b) {
    if (a.size() < 501 || b.size() < 501) return std::nullopt;
    const double a0 = a.front().tMs, b0 = b.front().tMs;
    const double D = std::min(a.back().tMs - a0, b.back().tMs - b0);
    if (!(D > 20000.0) || !(D <= kDayMs) || !std::isfinite(a0) || !std::isfinite(b0)) return std::nullopt;

    // Coarse: 50 Hz magnitudes, lags over half the common duration.
    const int64_t n20 = int64_t(std::floor(D / 20.0));
    const std::vector<double> A20 = magnitudes(a, 20.0, n20), B20 = magnitudes(b, 20.0, n20);
    const int64_t L = bestLag(A20, B20, n20 / 2, 1).lag;

    // Fine: 1 ms magnitudes, 401 lags around the coarse one, every third sample,
    // no mean removed.
    const int64_t n1 = int64_t(std::floor(D));
    const std::vector<double> A1 = magnitudes(a, 1.0, n1), B1 = magnitudes(b, 1.0, n1);
    const int64_t firstLag = 20 * L - 200;
    const std::vector<double> fine = scoresOfLags(401, [&](int64_t k) {
        const int64_t lag = firstLag + k;
        double sab = 0, saa = 0, sbb = 0;
        for (int64_t i = 0; i < n1; i += 3) {
            const int64_t j = i + lag;
            if (j < 0 || j >= n1) continue;
            const double va = A1[size_t(i)], vb = B1[size_t(j)];
            sab += va * vb;
            saa += va * va;
            sbb += vb * vb;
        }
        return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
    });
    const size_t bestK = firstBest(fine);
    if (bestK >= fine.size()) return std::nullopt;  // scores that are not numbers
    Sync sync;
    sync.corr = fine[bestK];
    sync.offsetMs = double(firstLag + int64_t(bestK)) + (b0 - a0);

    // Vector pairs every 10 ms where the camera turns.
    std::vector<Vec3> va, vb;
    for (int64_t k = 0;; ++k) {
        const double t = a0 + 10.0 * double(k);
        if (!(t < a0 + D)) break;
        const Vec3 ga = interpVec(a, t);
        if (!(norm(ga) > 0.05)) continue;
        va.push_back(ga);
        vb.push_back(interpVec(b, t + sync.offsetMs));
    }
    if (va.size() <= 200) return std::nullopt;
    double sa = 0, sb = 0;
    for (size_t i = 0; i < va.size(); ++i) {
        sa += dot(va[i], va[i]);
        sb += dot(vb[i], vb[i]);
    }
    const double rmsA = std::sqrt(sa / double(va.size())), rmsB = std::sqrt(sb / double(vb.size()));
    const double s = rmsA > 1e-9 ? rmsB / rmsA : 1.0;
    for (Vec3& v : va) v *= s;
    sync.R = wahba(va, vb);
    return sync;
}

}  // namespace talvex::External360
