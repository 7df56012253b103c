// The free-space carving on the classic path: a station walk extracted through
// the C interface with the real runner replaying the truth and the station
// path switched off (DODUZ_STATIONS_MODE=0). The carved cloud is measured
// against the scene: points on its surfaces stay, points off them (a mirror's
// phantoms, dust) go.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <tuple>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/extraction/tum.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/scene.h"
#include "testing/station_walk.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::scansim::Scene;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// On (or within 6 cm of) a face of the scene.
bool nearSurface(const Scene& scene, const Vec3& p) {
    const Vec3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const Vec3& a : axes)
        if (scene.intersect(p, a, 0, 0.06) || scene.intersect(p + a * 0.06, a * -1.0, 0, 0.12)) return true;
    return false;
}

// The first surface along a ray, glass included (its own returns shorten what
// a station saw); whether it is a mirror (the station saw a folded path).
struct Seen {
    double t = std::numeric_limits<double>::infinity();
    bool mirror = false;
};
Seen firstSurface(const Scene& scene, const Vec3& origin, const Vec3& dir) {
    const auto h = scene.intersect(origin, dir, 1e-6, 60);
    if (!h) return {};
    return {h->t, scene.boxes()[size_t(h->box)].surface == quarlis::scansim::Surface::Mirror};
}

// What a station at c tells of p by the scene alone: 0 nothing, 1 free
// space beyond p over the whole erosion window (±1.4° up and down, ±0.5°
// across), 2 that and more than 1.3 m of it.
int freeBeyond(const Scene& scene, const Vec3& c, const Vec3& p) {
    const Vec3 d = p - c;
    const double r = norm(d);
    if (r < 0.5 || r > 20) return 0;
    const double az = std::atan2(d.y, d.x), el = std::asin(d.z / r);
    constexpr double deg = 3.14159265358979323846 / 180;
    // Where the tripod turn covers densely.
    if (el < -20 * deg || el > 55 * deg) return 0;
    double nearest = 1e9;
    for (int i = -3; i <= 3; ++i)
        for (int j = -1; j <= 1; ++j) {
            const double a = az + j * 0.5 * deg, e = el + i * 0.45 * deg;
            const Seen s = firstSurface(scene, c, {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)});
            if (s.mirror || !std::isfinite(s.t)) return 0;
            nearest = std::min(nearest, s.t);
        }
    if (nearest < r + std::max(0.03 * r, 0.2) + 0.3) return 0;
    return nearest > r + 1.3 ? 2 : 1;
}

struct Extracted {
    int64_t handle = -1;
    std::string err;
    PointCloud cloud;
};

struct Counts {
    int64_t on = 0, off = 0;
};

class CarveExtraction : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scans_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "carve";
        o.stations = 6;
        o.stationPresses = true;
        o.stationLeverArm = 0.07;
        o.stationStillSeconds = 1.5;
        o.pointsPerSweep = 3000;
        o.roomMirror = true;
        // A failing receiver between the first two stations: random returns,
        // untagged, some of them in the rooms' free space.
        o.randomReturnsStart = 42;
        o.randomReturnsSeconds = 2;
        const auto made = quarlis::scansim::generateScan(scans_->file("carve"), o);
        ASSERT_TRUE(made.ok) << made.error;
        std::printf("scansim: %lld points, %lld phantom, %lld dust\n", (long long)made.points,
                    (long long)made.labelCounts[int(quarlis::scansim::PointLabel::Phantom)],
                    (long long)made.labelCounts[int(quarlis::scansim::PointLabel::Noise)]);
        scene_ = new Scene(quarlis::scansim::makeBuilding(1, o.seed, false, {false, true}));
    }
    static void TearDownTestSuite() {
        delete scans_;
        scans_ = nullptr;
        delete scene_;
        scene_ = nullptr;
    }
    void SetUp() override {
        EngineOptions::reset();
        setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
        setEnvVar("XDG_DATA_HOME", home_.path());
        setEnvVar("DODUZ_STATIONS_MODE", "0");
        VaruBridge::resetUserRunnerSettingsForTesting();
        runner_ = home_.file("runner");
        fs::create_directories(runner_);
        fs::create_symlink(quarlis::testing::gorranProgram(), runner_ + "/gorran");
        fs::copy(quarlis::testing::varuConfigDir(), runner_ + "/config-doduz", fs::copy_options::recursive);
        replay(scans_->file("carve/truth/truth.tum"));
        setEnvVar("DODUZ_VARU_BIN", runner_ + "/gorran");
    }
    void TearDown() override {
        for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME", "DODUZ_STATIONS_MODE", "DODUZ_LIVOX_TAG",
                              "DODUZ_STATIONS_CARVE", "DODUZ_STATIONS_CARVE_DUMP"})
            setEnvVar(v, std::nullopt);
        VaruBridge::resetUserRunnerSettingsForTesting();
    }
    // The runner replays this trajectory.
    void replay(const std::string& tum) {
        quarlis::testing::replayTrajectory(runner_, tum);
    }
    static std::vector<quarlis::scansim::StationTruth> stations() {
        return quarlis::testing::readStationTruth(scans_->file("carve/truth/stations.txt"));
    }
    static Extracted extract() {
        Extracted r;
        ::testing::internal::CaptureStderr();
        r.handle = doduz_extract_bag(scans_->file("carve/LIDAR_carve.bag").c_str(), 0);
        r.err = ::testing::internal::GetCapturedStderr();
        if (r.handle >= 1)
            if (const CloudRef c = CloudStore::get(r.handle)) r.cloud = *c;
        return r;
    }
    // Whether point i lies on the scene's surfaces; the same for every point.
    static bool onSurface(const PointCloud& c, int64_t i) {
        return nearSurface(*scene_, {double(c.x[size_t(i)]) + c.geoOffsetX, double(c.y[size_t(i)]) + c.geoOffsetY,
                                     double(c.z[size_t(i)]) + c.geoOffsetZ});
    }
    static std::vector<bool> onSurfaces(const PointCloud& c) {
        std::vector<bool> on(size_t(c.count()));
        for (int64_t i = 0; i < c.count(); ++i) on[size_t(i)] = onSurface(c, i);
        return on;
    }
    static Counts classify(const std::vector<bool>& on) {
        Counts n;
        for (const bool o : on) (o ? n.on : n.off) += 1;
        return n;
    }
    static TempDir* scans_;
    static Scene* scene_;
    TempDir home_;
    std::string runner_;
};
TempDir* CarveExtraction::scans_ = nullptr;
Scene* CarveExtraction::scene_ = nullptr;

TEST_F(CarveExtraction, ClassicPathCarved) {
    setEnvVar("DODUZ_STATIONS_CARVE", "0");
    const Extracted plain = extract();
    ASSERT_GE(plain.handle, 1) << plain.err;
    EXPECT_FALSE(contains(plain.err, "chemin stations (")) << plain.err;
    EXPECT_FALSE(contains(plain.err, "nettoyage par l'espace libre")) << plain.err;

    setEnvVar("DODUZ_STATIONS_CARVE", std::nullopt);
    const std::string dump = home_.file("retires.ply");
    setEnvVar("DODUZ_STATIONS_CARVE_DUMP", dump);
    const Extracted carved = extract();
    ASSERT_GE(carved.handle, 1) << carved.err;
    const std::regex summary("stations : nettoyage par l'espace libre — (\\d+) points retirés sur (\\d+) "
                             "\\((\\d+\\.\\d) %\\), 6 stations, \\d+ s");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(carved.err, m, summary)) << carved.err;
    const int64_t removed = std::stoll(m[1]), of = std::stoll(m[2]);
    EXPECT_EQ(of, plain.cloud.count());
    EXPECT_EQ(carved.cloud.count(), of - removed);
    EXPECT_FALSE(contains(carved.err, "REFUSÉ")) << carved.err;

    // The carved cloud's points are the plain cloud's that stayed: each is
    // classed as its copy there was (the scene test is the slow part).
    using Key = std::tuple<float, float, float>;
    auto key = [](const PointCloud& c, int64_t i) { return Key{c.x[size_t(i)], c.y[size_t(i)], c.z[size_t(i)]}; };
    const std::vector<bool> plainOn = onSurfaces(plain.cloud);
    std::vector<bool> carvedOn;
    if (carved.cloud.geoOffsetX == plain.cloud.geoOffsetX && carved.cloud.geoOffsetY == plain.cloud.geoOffsetY &&
        carved.cloud.geoOffsetZ == plain.cloud.geoOffsetZ) {
        std::vector<std::pair<Key, bool>> plainSorted;
        plainSorted.reserve(size_t(plain.cloud.count()));
        for (int64_t i = 0; i < plain.cloud.count(); ++i) plainSorted.emplace_back(key(plain.cloud, i), plainOn[size_t(i)]);
        std::sort(plainSorted.begin(), plainSorted.end());
        for (int64_t i = 0; i < carved.cloud.count(); ++i) {
            const Key k = key(carved.cloud, i);
            const auto at = std::lower_bound(plainSorted.begin(), plainSorted.end(), std::pair<Key, bool>{k, false});
            carvedOn.push_back(at != plainSorted.end() && at->first == k ? at->second : onSurface(carved.cloud, i));
        }
    } else {
        carvedOn = onSurfaces(carved.cloud);
    }
    const Counts before = classify(plainOn), after = classify(carvedOn);
    const double offGone = double(before.off - after.off) / double(before.off);
    const double onGone = double(before.on - after.on) / double(before.on);
    std::printf("carving: %lld of %lld points removed; off the surfaces %lld → %lld (%.1f %% removed), on them "
                "%lld → %lld (%.2f %% removed)\n",
                (long long)removed, (long long)of, (long long)before.off, (long long)after.off, 100 * offGone,
                (long long)before.on, (long long)after.on, 100 * onGone);
    EXPECT_GT(before.off, 1000);
    EXPECT_LT(onGone, 0.01);

    // Off-surface points (every fifth) that the stations' free space clearly
    // contradicts by the scene: two stations, or one by more than 1.3 m.
    const auto stations = CarveExtraction::stations();
    ASSERT_EQ(stations.size(), 6u);
    std::vector<Key> kept;
    kept.reserve(size_t(carved.cloud.count()));
    for (int64_t i = 0; i < carved.cloud.count(); ++i) kept.push_back(key(carved.cloud, i));
    std::sort(kept.begin(), kept.end());
    const bool unshifted = plain.cloud.geoOffsetX == 0 && plain.cloud.geoOffsetY == 0 && plain.cloud.geoOffsetZ == 0;
    int64_t offSeen = 0, carvable = 0, carvableGone = 0;
    for (int64_t i = 0; i < plain.cloud.count(); ++i) {
        const Vec3 p(plain.cloud.x[size_t(i)], plain.cloud.y[size_t(i)], plain.cloud.z[size_t(i)]);
        if ((unshifted ? bool(plainOn[size_t(i)]) : nearSurface(*scene_, p)) || offSeen++ % 5) continue;
        int against = 0, far = 0;
        for (const auto& st : stations) {
            const int v = freeBeyond(*scene_, st.axis, p);
            against += v > 0;
            far += v == 2;
        }
        if (against < 2 && far < 1) continue;
        ++carvable;
        carvableGone += !std::binary_search(kept.begin(), kept.end(), key(plain.cloud, i));
    }
    std::printf("carving: %lld off-surface points in the stations' clear free space (of %lld sampled), %lld "
                "removed (%.1f %%)\n",
                (long long)carvable, (long long)(offSeen + 4) / 5, (long long)carvableGone,
                100.0 * double(carvableGone) / double(std::max<int64_t>(carvable, 1)));
    // Measured 76 %: the erosion and the stations' own dust and edges narrow
    // their free space below what the scene alone gives.
    ASSERT_GT(carvable, 200);
    EXPECT_GE(double(carvableGone), 0.7 * double(carvable));

    // The removed points, read by Open3D: as many as the line says.
    const auto run = quarlis::testing::runPython(R"PY(
import sys
import open3d as o3d
print(len(o3d.io.read_point_cloud(sys.argv[1]).points))
)PY",
                                                  {dump}, "python3-open3d");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, formatInt(removed) + "\n");
}

// The walk replayed with every station's stop placed 1 m higher than the walk
// around it, as misregistered stations would be: the ceilings the walk saw
// float in the stations' free space, and the carving would remove far too much.
TEST_F(CarveExtraction, MisplacedStationsRefused) {
    const auto truth = VaruBridge::loadTUM(scans_->file("carve/truth/truth.tum"));
    ASSERT_TRUE(truth && truth->size() > 100);
    const auto stops = stations();
    std::string text;
    for (const auto& p : *truth) {
        const bool stopped = std::any_of(stops.begin(), stops.end(), [&](const auto& s) { return p.t >= s.t0 && p.t <= s.t1; });
        const double dz = stopped ? 1.0 : 0.0;
        text += formatFixed(p.t, 6) + " " + formatFixed(p.p.x, 6) + " " + formatFixed(p.p.y, 6) + " " +
                formatFixed(p.p.z + dz, 6) + " " + formatFixed(p.q.x, 9) + " " + formatFixed(p.q.y, 9) + " " +
                formatFixed(p.q.z, 9) + " " + formatFixed(p.q.w, 9) + "\n";
    }
    writeFile(home_.file("moved.tum"), text);
    replay(home_.file("moved.tum"));
    const Extracted r = extract();
    ASSERT_GE(r.handle, 1) << r.err;
    const std::regex refused("stations : nettoyage REFUSÉ — (\\d+\\.\\d) % du nuage serait retiré, niveaux ou stations "
                             "probablement mal recalés \\(DODUZ_STATIONS_CARVE=force pour passer outre\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, refused)) << r.err;
    EXPECT_GT(std::stod(m[1]), 12.0);
    std::printf("refused: %s %%\n", std::string(m[1]).c_str());
}

}  // namespace
}  // namespace talvex
