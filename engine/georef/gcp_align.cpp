/*
 * Finds the least-squares rotation, translation and optional uniform scale that carry source
 * points onto target points, and can move a stored point cloud by the result. Both C entries catch
 * every exception and turn it into a return code. The alignment entry validates and fits through
 * fitAndReport, which calls GcpAlign::fit and fills the caller's result slots; only then, if
 * asked, does it transform the cloud, replace the shared projection origin and register the new
 * cloud. The self-test drives the same path with known numbers and puts the shared origin and
 * binding back afterwards.
 */
#include "engine/georef/gcp_align.h"

#include <algorithm>
#include <cmath>

#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/las_writer.h"
#include "engine/georef/crs_entries.h"
#include "talvex.h"

namespace talvex {

namespace GcpAlign {

namespace {

constexpr double kPi = 3.14159265358979323846;

Mat3 identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

// Matrices are stored row by row: element (i, j) sits at 3 * i + j, so a column is gathered with a
// stride of three.
Vec3d column(const Mat3& m, int j) { return {m[j], m[3 + j], m[6 + j]}; }

void setColumn(Mat3& m, int j, const Vec3d& v) {
    for (int i = 0; i < 3; ++i) m[3 * i + j] = v[i];
}

Vec3d cross(const Vec3d& a, const Vec3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3d point(const std::vector<double>& v, size_t i) { return {v[3 * i], v[3 * i + 1], v[3 * i + 2]}; }

}  // namespace

Mat3 transpose3(const Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

Mat3 matMul(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return c;
}

double det3(const Mat3& m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

Vec3d apply(const Mat3& m, const Vec3d& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Diagonalises a symmetric matrix by repeated plane rotations. Only the upper off-diagonal entries
// 1, 2 and 5 are inspected, so an asymmetric input would give meaningless results. Column i of the
// returned matrix belongs to value i, and the values come back unsorted.
Eigen3 jacobiEigen(const Mat3& input) {
    Mat3 a = input, v = identity();
    // Each pass zeroes the off-diagonal entry of largest magnitude. The cutoff is absolute, so a
    // matrix with large entries may never reach it through rounding; the cap of 64 passes
    // guarantees an end.
    for (int iter = 0; iter < 64; ++iter) {
        int p = 0, q = 1;
        if (std::fabs(a[2]) > std::fabs(a[1])) q = 2;
        if (std::fabs(a[5]) > std::max(std::fabs(a[1]), std::fabs(a[2]))) p = 1, q = 2;
        const double apq = a[3 * p + q];
        if (std::fabs(apq) < 1e-15) break;
        // This angle makes entry (p, q) vanish after the rotation. With both diagonal entries 2
        // and apq 1, atan2(2, 0) gives 90 degrees, so theta is 45 degrees and the diagonal becomes
        // 1 and 3. atan2 also copes with equal diagonal entries, where a plain division would
        // fail.
        const double theta = 0.5 * std::atan2(2 * apq, a[3 * q + q] - a[3 * p + p]);
        const double c = std::cos(theta), s = std::sin(theta);
        Mat3 j = identity();
        j[3 * p + p] = j[3 * q + q] = c;
        j[3 * p + q] = s;
        j[3 * q + p] = -s;
        a = matMul(transpose3(j), matMul(a, j));
        v = matMul(v, j);
    }
    return {v, {a[0], a[4], a[8]}};
}

// Takes v and the squared singular values from the eigenvectors of m transposed times m, then gets
// each column of u as m * v / s. Singular values are returned largest first, which fit relies on
// when it tests s[0] and s[1].
Svd3 svd3(const Mat3& m) {
    const Eigen3 eig = jacobiEigen(matMul(transpose3(m), m));
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3, [&](int x, int y) { return eig.values[x] > eig.values[y]; });
    Svd3 r{};
    for (int i = 0; i < 3; ++i) {
        const int k = order[i];
        // Rounding can leave a zero eigenvalue slightly negative, and its square root would be
        // NaN.
        r.s[i] = std::sqrt(std::max(eig.values[k], 0.0));
        const Vec3d vi = column(eig.vectors, k);
        setColumn(r.v, i, vi);
        Vec3d ui{0, 0, 0};
        if (r.s[i] > 1e-12) {
            ui = GcpAlign::apply(m, vi);
            for (double& c : ui) c /= r.s[i];
        }
        setColumn(r.u, i, ui);
    }
    // The third column is rebuilt from the first two, which gives coplanar points a usable axis
    // although their s[2] is zero. It also makes u right-handed, so any reflection in m no longer
    // shows in u.
    setColumn(r.u, 2, cross(column(r.u, 0), column(r.u, 1)));
    return r;
}

std::optional<GcpFit> fit(const std::vector<double>& src, const std::vector<double>& dst, GcpModel model) {
    const size_t m = std::min(src.size(), dst.size());
    // Counts are in coordinates: two points for yaw, three for the other models. Extra values in
    // the longer array, or an incomplete last triple, are ignored.
    if (m < (model == GcpModel::yaw ? 6u : 9u)) return std::nullopt;
    const size_t k = m / 3;
    Vec3d cs{0, 0, 0}, cd{0, 0, 0};
    for (size_t i = 0; i < k; ++i)
        for (int c = 0; c < 3; ++c) {
            cs[c] += src[3 * i + c];
            cd[c] += dst[3 * i + c];
        }
    for (int c = 0; c < 3; ++c) {
        cs[c] /= double(k);
        cd[c] /= double(k);
    }
    // Subtracting the centroids removes the translation from the problem, so the rotation can be
    // solved alone. It also keeps large map coordinates from swamping the small differences
    // between points.
    auto centred = [](const Vec3d& p, const Vec3d& c) { return Vec3d{p[0] - c[0], p[1] - c[1], p[2] - c[2]}; };

    GcpFit f;
    if (model == GcpModel::yaw) {
        double A = 0, B = 0;
        for (size_t i = 0; i < k; ++i) {
            const Vec3d s = centred(point(src, i), cs), d = centred(point(dst, i), cd);
            // A sums the horizontal dot products and B the cross products, so atan2(B, A) is the
            // best common angle. A source offset (1, 0) matched with (0, 1) gives A = 0 and B = 1,
            // a turn of +90 degrees. Heights influence only the translation.
            A += s[0] * d[0] + s[1] * d[1];
            B += s[0] * d[1] - s[1] * d[0];
        }
        // Without horizontal spread no direction is preferred, and atan2(0, 0) would report a zero
        // angle as if it had been measured.
        if (std::fabs(A) < 1e-12 && std::fabs(B) < 1e-12) return std::nullopt;
        const double th = std::atan2(B, A);
        f.r = {std::cos(th), -std::sin(th), 0, std::sin(th), std::cos(th), 0, 0, 0, 1};
    } else {
        Mat3 h{};
        for (size_t i = 0; i < k; ++i) {
            const Vec3d s = centred(point(src, i), cs), d = centred(point(dst, i), cd);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) h[3 * a + b] += s[a] * d[b];
        }
        Svd3 d = svd3(h);
        if (d.s[0] < 1e-9) return std::nullopt;
        // Collinear points leave the turn about their own line undetermined. Points at x = 0, 1, 2
        // matched with an equally spaced line give singular values 2, 0, 0, so the ratio is 0 and
        // the fit is refused. Coplanar points pass, because s[2] is not tested.
        if (d.s[1] / std::max(d.s[0], 1e-12) < 1e-8) return std::nullopt;
        f.r = matMul(d.v, transpose3(d.u));
        // A negative determinant means a mirror image, which no physical rotation can produce.
        // Flipping the column of v with the smallest singular value restores a proper rotation at
        // the least cost in fit quality.
        if (det3(f.r) < 0) {
            for (int i = 0; i < 3; ++i) d.v[3 * i + 2] = -d.v[3 * i + 2];
            f.r = matMul(d.v, transpose3(d.u));
        }
        if (model == GcpModel::similarity) {
            double num = 0, den = 0;
            for (size_t i = 0; i < k; ++i) {
                const Vec3d rs = GcpAlign::apply(f.r, centred(point(src, i), cs));
                const Vec3d dd = centred(point(dst, i), cd);
                num += dd[0] * rs[0] + dd[1] * rs[1] + dd[2] * rs[2];
                den += rs[0] * rs[0] + rs[1] * rs[1] + rs[2] * rs[2];
            }
            if (den < 1e-12) return std::nullopt;
            // With the rotation fixed, this is the least-squares scale: the projection of the
            // targets on the rotated sources, divided by the sources' own spread. The other models
            // leave scale at its default.
            f.scale = num / den;
        }
    }
    const Vec3d rc = GcpAlign::apply(f.r, cs);
    // Forces the source centroid to land exactly on the target centroid, so it must follow the
    // final rotation and scale.
    for (int c = 0; c < 3; ++c) f.t[c] = cd[c] - f.scale * rc[c];

    double sq = 0;
    f.residuals.reserve(3 * k);
    for (size_t i = 0; i < k; ++i) {
        const Vec3d rp = GcpAlign::apply(f.r, point(src, i));
        for (int c = 0; c < 3; ++c) {
            const double res = dst[3 * i + c] - (f.scale * rp[c] + f.t[c]);
            f.residuals.push_back(res);
            sq += res * res;
        }
    }
    // The divisor is the number of points, not coordinates, so this is a root mean square 3D
    // distance.
    f.rms = std::sqrt(sq / double(k));
    const auto& R = f.r;
    f.yawDeg = std::atan2(R[3], R[0]) * 180 / kPi;
    // The angles assume R = Rz(yaw) * Ry(pitch) * Rx(roll). Rounding can push R[6] just beyond 1
    // in magnitude, where asin would return NaN, hence the clamp.
    f.pitchDeg = std::asin(std::clamp(-R[6], -1.0, 1.0)) * 180 / kPi;
    f.rollDeg = std::atan2(R[7], R[8]) * 180 / kPi;
    return f;
}

}  // namespace GcpAlign

namespace {

struct Fitted {
    GcpFit fit;
    int32_t nFit = 0;
};

// The fit and every result slot that does not depend on applying it: slots
// 0 to 4, 5 to 8 zeroed then the check RMS in 8, 9, and the residuals.
std::optional<Fitted> fitAndReport(const double* srcIn, const double* dstIn, int32_t n, int32_t nFit, int32_t model,
                                   double* out) {
    // The unsigned cast turns a negative model into a huge value, so one comparison rejects both
    // ends. The caller's out needs 10 + 3 * n doubles; a refused input or failed fit leaves it
    // untouched.
    if (n <= 0 || uint32_t(model) > 2 || !srcIn || !dstIn || !out) return std::nullopt;
    const std::vector<double> src(srcIn, srcIn + 3 * size_t(n)), dst(dstIn, dstIn + 3 * size_t(n));
    // Zero, negative or oversized nFit means that all points are fitted and none is left for
    // checking.
    const int32_t used = (nFit <= 0 || nFit > n) ? n : nFit;
    const std::vector<double> fitSrc(src.begin(), src.begin() + 3 * size_t(used));
    const std::vector<double> fitDst(dst.begin(), dst.begin() + 3 * size_t(used));
    std::optional<GcpFit> f = GcpAlign::fit(fitSrc, fitDst, GcpModel(model));
    if (!f) return std::nullopt;

    out[0] = f->rms;
    out[1] = f->scale;
    out[2] = f->yawDeg;
    out[3] = f->rollDeg;
    out[4] = f->pitchDeg;
    std::fill(out + 5, out + 9, 0.0);
    out[9] = double(n - used);
    std::copy(f->residuals.begin(), f->residuals.end(), out + 10);
    double sq = 0;
    // Points after the first used ones had no say in the fit, so their residuals measure it
    // independently. They continue the same residual layout, point i starting at slot 10 + 3 * i.
    for (int32_t i = used; i < n; ++i) {
        const GcpAlign::Vec3d rp = GcpAlign::apply(f->r, {src[3 * i], src[3 * i + 1], src[3 * i + 2]});
        for (int c = 0; c < 3; ++c) {
            const double res = dst[3 * size_t(i) + c] - (f->scale * rp[c] + f->t[c]);
            out[10 + 3 * size_t(i) + c] = res;
            sq += res * res;
        }
    }
    if (n > used) out[8] = std::sqrt(sq / double(n - used));
    return Fitted{*f, used};
}

constexpr double kSelfR[9] = {0.9770455744352636, -0.21303038627497659, 0, 0.21303038627497659, 0.9770455744352636,
                              0, 0, 0, 1};
constexpr double kSelfT[3] = {512345.678, 6712345.432, 118.25};

int32_t gcpSelfTest(double* out) {
    const std::vector<double> src = {0, 0, 0, 40, 5, 1.2, 12, 33, -0.7, -25, 18, 2.5};
    auto targets = [&](double scale) {
        std::vector<double> d;
        for (size_t i = 0; i < 4; ++i)
            for (int r = 0; r < 3; ++r)
                d.push_back(scale * (kSelfR[3 * r] * src[3 * i] + kSelfR[3 * r + 1] * src[3 * i + 1] +
                                     kSelfR[3 * r + 2] * src[3 * i + 2]) +
                            kSelfT[r]);
        return d;
    };
    const std::vector<double> D = targets(1.0);

    // 1: the exact rotation about the vertical.
    const auto exact = GcpAlign::fit(src, D, GcpModel::yaw);
    if (!exact) return 0;
    double worst = 0;
    for (double r : exact->residuals) worst = std::max(worst, std::fabs(r));
    out[0] = worst;
    out[2] = exact->yawDeg;
    // 2: one target 5 cm off.
    std::vector<double> moved = D;
    moved[9] += 0.05;
    const auto perturbed = GcpAlign::fit(src, moved, GcpModel::yaw);
    if (!perturbed) return 0;
    out[1] = perturbed->rms;
    // 3: a scaled copy.
    const auto scaled = GcpAlign::fit(src, targets(1.002), GcpModel::similarity);
    if (!scaled) return 0;
    out[3] = scaled->scale;
    // 4 and 5: too few points, collinear points.
    if (GcpAlign::fit({0, 0, 0}, {1, 1, 1}, GcpModel::yaw)) return 0;
    if (GcpAlign::fit({0, 0, 0, 1, 0, 0, 2, 0, 0}, {10, 10, 0, 11, 10, 0, 12, 10, 0}, GcpModel::rigid)) return 0;

    // 6: the C entry applied to a cloud of the four sources.
    std::vector<float> x, y, z;
    for (size_t i = 0; i < 4; ++i) {
        x.push_back(float(src[3 * i]));
        y.push_back(float(src[3 * i + 1]));
        z.push_back(float(src[3 * i + 2]));
    }
    const int64_t sourceHandle = CloudStore::add(PointCloud(x, y, z));
    double slots[22] = {};
    const int64_t aligned = doduz_gcp_align(sourceHandle, src.data(), D.data(), 4, 4, 0, 1, slots);
    // A huge starting error makes the final comparison fail if the call returns no cloud or one
    // with the wrong count.
    out[4] = 1e9;
    if (aligned >= 1) {
        if (CloudRef c = CloudStore::get(aligned); c && c->count() == 4) {
            double d = 0;
            for (size_t i = 0; i < 4; ++i) {
                d = std::max(d, std::fabs(double(c->x[i]) + slots[5] - D[3 * i]));
                d = std::max(d, std::fabs(double(c->y[i]) + slots[6] - D[3 * i + 1]));
                d = std::max(d, std::fabs(double(c->z[i]) - D[3 * i + 2]));
            }
            out[4] = d;
        }
        CloudStore::remove(aligned);
    }
    CloudStore::remove(sourceHandle);

    // 7: three fit points and one check point 7 cm off.
    std::vector<double> check = D;
    check[9] += 0.07;
    double run[22] = {};
    const bool ran = fitAndReport(src.data(), check.data(), 4, 3, 0, run).has_value();
    out[5] = run[8];

    // The fourth point starts at residual slot 10 + 3 * 3 = 19. Being the only check point, its 7
    // cm shift in x must appear there and equally in the check RMS, while the RMS of the three
    // fitted points stays near zero.
    const bool pass = out[0] < 1e-6 && std::fabs(out[2] - 12.3) < 1e-6 && out[1] > 0.005 && out[1] < 0.05 &&
                      std::fabs(out[3] - 1.002) < 1e-9 && out[4] < 0.001 && ran && run[9] == 1 && run[0] < 1e-6 &&
                      std::fabs(run[8] - 0.07) < 1e-6 && std::fabs(run[19] - 0.07) < 1e-6;
    return pass ? 1 : 0;
}

}  // namespace

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_gcp_align(int64_t h, const double* src, const double* dst, int32_t n, int32_t nFit, int32_t model,
                        int32_t apply, double* out) {
    try {
        const std::optional<Fitted> fitted = fitAndReport(src, dst, n, nFit, model, out);
        if (!fitted) return -1;
        // A report-only call ends here with 0, before h is looked up, so it needs no valid cloud
        // handle.
        if (apply == 0) return 0;
        CloudRef source = CloudStore::get(h);
        if (!source || source->count() == 0) return -1;

        const GcpFit& f = fitted->fit;
        double mx = 0, my = 0;
        for (int32_t i = 0; i < fitted->nFit; ++i) {
            mx += dst[3 * size_t(i)];
            my += dst[3 * size_t(i) + 1];
        }
        // Cloud coordinates are floats, whose spacing near 6.7 million is 0.5, so the origin is
        // taken out while values are still doubles. The mean of the fitted targets is rounded down
        // to a multiple of 1000: 512345 becomes 512000, and floor sends -1500 to -2000.
        const double ox = std::floor(mx / fitted->nFit / 1000) * 1000;
        const double oy = std::floor(my / fitted->nFit / 1000) * 1000;

        PointCloud cloud = *source;
        source.reset();
        for (int64_t i = 0; i < cloud.count(); ++i) {
            const GcpAlign::Vec3d rp = GcpAlign::apply(f.r, {cloud.x[i], cloud.y[i], cloud.z[i]});
            cloud.x[i] = float(f.scale * rp[0] + f.t[0] - ox);
            cloud.y[i] = float(f.scale * rp[1] + f.t[1] - oy);
            cloud.z[i] = float(f.scale * rp[2] + f.t[2]);
        }
        if (cloud.normals.size() == 3 * size_t(cloud.count())) {
            for (size_t i = 0; i < cloud.normals.size(); i += 3) {
                // Normals are directions, so they take the rotation alone; scale or translation
                // would spoil their length or heading.
                const GcpAlign::Vec3d rn =
                    GcpAlign::apply(f.r, {cloud.normals[i], cloud.normals[i + 1], cloud.normals[i + 2]});
                for (int c = 0; c < 3; ++c) cloud.normals[i + c] = float(rn[c]);
            }
        }
        const std::optional<CRSOrigin> before = CRSStore::get();
        // The new origin must match the offsets just subtracted, or the cloud would be placed
        // wrongly. Height was not shifted, hence 0, and a unit already set is carried over.
        CRSStore::set(CRSOrigin{ox, oy, 0, before ? before->unit : 1.0});
        out[5] = ox;
        out[6] = oy;
        out[7] = 0;
        const int64_t made = CloudStore::add(std::move(cloud));
        markProjected(made);
        bindProjectedCloud(made);
        return made;
    } catch (...) {
        return -1;
    }
}

int32_t doduz_gcp_selftest(double* out) {
    if (!out) return 0;
    // A diagnostic leaves the user's projection origin as it found it, even
    // when it fails half-way.
    struct Restore {
        std::optional<CRSOrigin> crs = CRSStore::get();
        ProjectedBinding binding = projectedBinding();
        ~Restore() {
            CRSStore::set(crs);
            restoreProjectedBinding(binding);
        }
    };
    try {
        // Declared inside the try block so that its destructor runs on a normal return and also
        // during unwinding, before the handler returns 0.
        Restore restore;
        return gcpSelfTest(out);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
