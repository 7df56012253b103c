/*
 * Assembles a coloured cloud and station list from a simulated walk, and writes them as a PLY and
 * a nodes.json. tourScan builds each storey count once and hands out a shared reference, which
 * thinnedTour copies from and writeTour exports. distanceToScene measures a point against the same
 * scene's boxes.
 */
#include "testing/tour_scansim.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_writers.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/sweep_points.h"
#include "testing/scansim/walk.h"

namespace quarlis::testing {

using namespace quarlis::scansim;

namespace {

std::unique_ptr<TourScan> build(int storeys) {
    auto t = std::make_unique<TourScan>();
    t->scene = makeBuilding(storeys, 1, false);
    ScanSimOptions o;
    o.storeys = storeys;
    o.stations = storeys == 1 ? 2 : 7;
    const Walk walk = makeWalk(o);
    for (const StationTruth& s : walk.stations()) t->stations.push_back(s.position);
    // Steps of 0.1 s, ending 3 s before the walk does: a 63 s walk gives 600.
    const int count = int((walk.duration() - 3) / 0.1);
    talvex::PointCloud& c = t->cloud;
    for (const Sweep& sw : castSweeps(t->scene, walk, count, 2500, 3, 1, 0.12))
        for (const SweepPoint& p : sw.points) {
            // Sweep points are relative to the sweep's pose; applying it brings them all into one
            // frame.
            const talvex::Vec3 w = sw.pose.apply(talvex::Vec3(p.x, p.y, p.z));
            c.x.push_back(float(w.x)), c.y.push_back(float(w.y)), c.z.push_back(float(w.z));
            // A pattern of 0.5 m squares, so that colours follow the points.
            const int k = int(std::floor(w.x * 2) + std::floor(w.y * 2) + std::floor(w.z * 2));
            // Crossing one square face changes k by 1, so red alternates. At (0.6, 1.2, 0.25) k is
            // 1 + 2 + 0 = 3, giving red 200 and green 160.
            c.red.push_back(uint8_t(k & 1 ? 200 : 60)), c.green.push_back(uint8_t(100 + 20 * (k & 3)));
            c.blue.push_back(uint8_t(w.z * 30));
        }
    return t;
}

}  // namespace

const TourScan& tourScan(int storeys) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<TourScan>> built;
    // Held through the build, so a second caller waits instead of building again. If the build
    // throws, the entry stays null and the next call retries.
    std::lock_guard<std::mutex> lock(mutex);
    auto& t = built[storeys];
    if (!t) t = build(storeys);
    // The scan lives behind a pointer that is never replaced once set, so the reference stays
    // valid while other storey counts are added.
    return *t;
}

TourScan thinnedTour(const TourScan& scan, size_t step) {
    TourScan t;
    t.scene = scan.scene;
    t.stations = scan.stations;
    const talvex::PointCloud& all = scan.cloud;
    // step must be at least 1, or the loop never advances. A step of 3 over ten points keeps 0, 3,
    // 6 and 9.
    for (size_t i = 0; i < all.x.size(); i += step) {
        t.cloud.x.push_back(all.x[i]), t.cloud.y.push_back(all.y[i]), t.cloud.z.push_back(all.z[i]);
        t.cloud.red.push_back(all.red[i]), t.cloud.green.push_back(all.green[i]), t.cloud.blue.push_back(all.blue[i]);
    }
    return t;
}

std::string writeTour(const TourScan& scan, const std::string& folder) {
    // Also creates `folder` itself, which the cloud file needs before it is written.
    std::filesystem::create_directories(folder + "/tour");
    const std::string cloud = folder + "/cloud.ply";
    talvex::PointCloudExporter::writePLY(scan.cloud, cloud, talvex::PLYAttributes::rgb({}));
    std::string nodes = "{\"standard\":1,\"nodes\":[";
    for (size_t i = 0; i < scan.stations.size(); ++i) {
        const talvex::Vec3& p = scan.stations[i];
        // The station's index serves as both "i" and "t", and every node gets the identity
        // rotation.
        nodes += std::string(i ? ",\n" : "\n") + "{\"i\":" + talvex::formatInt((long long)i) + ",\"t\":" +
                 talvex::formatInt((long long)i) + ",\"img\":\"pano.jpg\",\"d\":\"pano.depth\",\"p\":[" +
                 talvex::formatShortest(p.x) + "," + talvex::formatShortest(p.y) + "," + talvex::formatShortest(p.z) +
                 "],\"q\":[0,0,0,1]}";
    }
    nodes += "\n],\"trajectory\":[]}";
    writeFile(folder + "/tour/nodes.json", nodes);
    return cloud;
}

double distanceToScene(const Scene& scene, const talvex::Vec3& p) {
    double best = HUGE_VAL;
    for (const Box& b : scene.boxes()) {
        const double lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z}, q[3] = {p.x, p.y, p.z};
        double outside = 0, inside = HUGE_VAL;
        for (int a = 0; a < 3; ++a) {
            const double d = std::max({lo[a] - q[a], 0.0, q[a] - hi[a]});
            outside += d * d;
            inside = std::min({inside, q[a] - lo[a], hi[a] - q[a]});
        }
        // Outside a box this is the straight distance to it, inside it the gap to the nearest of
        // six faces. For a unit box, (1.3, 1.4, 0.5) gives 0.5 and (0.5, 0.5, 0.9) gives 0.1. A
        // scene without boxes gives HUGE_VAL.
        best = std::min(best, outside > 0 ? std::sqrt(outside) : inside);
    }
    return best;
}

}  // namespace quarlis::testing
