// Re-projection of a georeferenced cloud into the CRS the user picked.
#include "engine/georef/crs_entries.h"

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/io/las_writer.h"
#include "engine/georef/crs_projection.h"
#include "engine/georef/georef_fit.h"
#include "engine/interface/stores.h"
#include "talvex.h"

namespace talvex {

namespace {

// lock guards handles; both functions below take it for their whole access.
struct ProjectedHandles {
    std::mutex lock;
    std::unordered_set<int64_t> handles;
};

// Allocated once and never deleted, so the set stays usable while other static objects are
// destroyed at exit.
ProjectedHandles& projectedHandles() {
    static ProjectedHandles* p = new ProjectedHandles();
    return *p;
}

}  // namespace

void markProjected(int64_t handle) {
    auto& p = projectedHandles();
    std::lock_guard<std::mutex> g(p.lock);
    p.handles.insert(handle);
}

bool isProjected(int64_t handle) {
    auto& p = projectedHandles();
    std::lock_guard<std::mutex> g(p.lock);
    return p.handles.count(handle) != 0;
}

}  // namespace talvex

using namespace talvex;

extern "C" {

// Returns 1 when the cloud was projected, 0 when there is no georeference, and -1 for a refused
// argument, an unknown or already projected cloud, or any exception, none of which may cross the C
// boundary.
int32_t doduz_project_crs(int64_t h, int32_t method, double a, double invf, double p1, double p2, double p3,
                          double p4, double falseE, double falseN, double unit) {
    try {
        const std::optional<Georeference::Info> geo = GeoStore::get();
        if (!geo) return 0;
        CloudRef source = CloudStore::get(h);
        if (!source) return -1;
        if (!CRSProjection::methodFromRaw(method)) return -1;
        // The negated comparison also refuses NaN; isfinite refuses infinity.
        if (!(unit > 0) || !std::isfinite(unit)) return -1;
        // After one pass x and y are offsets from a projected origin, no longer local metres, so
        // the degree conversion below would misread them.
        if (isProjected(h)) {
            elog("projection : le nuage " + formatInt((long long)h) +
                 " est déjà en coordonnées projetées, nouvelle projection refusée");
            return -1;
        }

        const std::pair<double, double> perDegree = Georeference::metersPerDegree(geo->lat0);
        const double mLat = perDegree.first, mLon = perDegree.second;
        const CRSProjection::Projector project(method, a, invf, p1, p2, p3, p4, falseE, falseN, unit);
        // The work is done on this copy, and the store receives it only once every point is
        // projected.
        PointCloud cloud = *source;
        source.reset();
        const int64_t n = cloud.count();
        // The first point fixes the origin before the others are projected.
        double e0 = 0, n0 = 0;
        if (n > 0) {
            const auto [e, nn] = project(double(cloud.y[0]) / mLat + geo->lat0, double(cloud.x[0]) / mLon + geo->lon0);
            // Rounds down to a multiple of 1000: 652345.7 gives the origin 652000 and leaves
            // 345.7, small enough for a float to keep its decimals. An empty cloud keeps the
            // origin 0, 0.
            e0 = std::floor(e / 1000) * 1000;
            n0 = std::floor(nn / 1000) * 1000;
        }
        const double alt0 = geo->alt0, lat0 = geo->lat0, lon0 = geo->lon0;
        float* xs = cloud.x.data();
        float* ys = cloud.y.data();
        float* zs = cloud.z.data();
        parallelChunks(n, activeProcessorCount(), [&](int, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                // Both results are computed before xs[i] and ys[i] are overwritten, since each
                // depends on both inputs. A chunk touches only its own indices.
                const auto [e, nn] = project(double(ys[i]) / mLat + lat0, double(xs[i]) / mLon + lon0);
                xs[i] = float(e - e0);
                ys[i] = float(nn - n0);
                zs[i] = float((double(zs[i]) + alt0) / unit);
            }
        });
        CloudStore::replace(h, std::move(cloud));
        // Marked only after the replacement, so a failure while projecting leaves the handle free
        // for another try.
        markProjected(h);
        CRSStore::set(CRSOrigin{e0, n0, 0, unit});
        bindProjectedCloud(h);
        // Keeps e0 and n0 with the parameters, because the stored coordinates mean nothing without
        // the origin taken off them.
        CrsXformStore::set(CrsXform{method, a, invf, p1, p2, p3, p4, falseE, falseN, unit, e0, n0});
        return 1;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
