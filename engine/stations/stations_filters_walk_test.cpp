// The reflection and openings filters on a scansim station walk (ten stations
// on one storey, a mirror between rooms D and E, a street outside), measured
// against the generator's geometry: station clouds are voxel-reduced, so each
// sample is classed by the scene itself (on a surface or not, inside the
// building or not) rather than by its labels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "engine/core/common/env.h"
#include "engine/core/io/ply_reader.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/stations/stations_outside.h"
#include "engine/stations/stations_pipeline.h"
#include "engine/stations/stations_reflection.h"
#include "testing/peers.h"
#include "testing/scansim/scene.h"
#include "testing/station_walk.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::scansim::Scene;
using quarlis::scansim::Surface;
using quarlis::testing::TempDir;
constexpr double kPi = 3.14159265358979323846;

enum class Kind { building, outdoor, phantom };

// The first surface along a ray that is not glass (glass lets most of the
// beam through), with whether it is a mirror.
struct Seen {
    double t = std::numeric_limits<double>::infinity();
    bool mirror = false;
    bool glass = false;  // a pane on the way, whose own returns mix in
};
Seen firstOpaque(const Scene& scene, Vec3 origin, const Vec3& dir, double tMax) {
    double travelled = 0;
    bool glass = false;
    for (int i = 0; i < 8; ++i) {
        const auto h = scene.intersect(origin, dir, 1e-6, tMax - travelled);
        if (!h) return {std::numeric_limits<double>::infinity(), false, glass};
        const Surface s = scene.boxes()[size_t(h->box)].surface;
        if (s != Surface::Glass) return {travelled + h->t, s == Surface::Mirror, glass};
        glass = true;
        travelled += h->t + 1e-4;
        origin = origin + dir * (h->t + 1e-4);
    }
    return {};
}

// On (or within 6 cm of) a face of the scene.
bool nearSurface(const Scene& scene, const Vec3& p) {
    const Vec3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // From p outwards (p outside a box), and from 6 cm out back through p (p
    // just inside one: a ray starting inside a box misses it).
    for (const Vec3& a : axes)
        if (scene.intersect(p, a, 0, 0.06) || scene.intersect(p + a * 0.06, a * -1.0, 0, 0.12)) return true;
    return false;
}

bool outsideTheWalls(const Vec3& p) { return p.x < -0.05 || p.x > 18.05 || p.y < -0.05 || p.y > 10.05; }

Kind kindOf(const Scene& scene, const Vec3& p) {
    if (!nearSurface(scene, p)) return Kind::phantom;
    return outsideTheWalls(p) ? Kind::outdoor : Kind::building;
}

Vec3 direction(double az, double el) { return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)}; }

// Whether the station at c looks through p at a smooth surface clearly beyond
// it, by the scene alone (margins wider than the filter's own rules).
std::optional<Vec3> looksThrough(const Scene& scene, const Vec3& c, const Vec3& p) {
    const Vec3 d = p - c;
    const double W = norm(d);
    if (W < 0.6) return std::nullopt;
    const double az = std::atan2(d.y, d.x), el = std::asin(d.z / W);
    // Where the tripod turn covers densely with the scanner pitched on its support.
    if (el < -20 * kPi / 180 || el > 60 * kPi / 180) return std::nullopt;
    const Seen ahead = firstOpaque(scene, c, d / W, 80);
    if (ahead.t < W - 0.05) return std::nullopt;
    const double step = 0.5 * kPi / 180;
    double lo = 1e9, hi = 0;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) {
            const Seen s = firstOpaque(scene, c, direction(az + i * step, el + j * step), 80);
            if (s.mirror || s.glass || !std::isfinite(s.t)) return std::nullopt;
            lo = std::min(lo, s.t);
            hi = std::max(hi, s.t);
        }
    if (hi - lo > 0.2 || lo < W + std::max(0.5, 0.05 * W)) return std::nullopt;
    return d / W;
}

struct Walk {
    std::string folder;
    RosMessageDecoder::LidarBag bag;
    std::vector<VaruBridge::TumPose> traj;
    std::vector<StWindow> windows;
    std::vector<StCloud> clouds;  // built on the truth, all in one group
    Scene scene;
};

// The reflection filter run on the walk's clouds, and which samples it took.
struct Reflected {
    std::vector<StCloud> clouds;
    StReflection::Result result;
    std::vector<std::vector<bool>> removed;
};

class FiltersWalk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        walk_ = new Walk;
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "rue";
        o.stations = 10;
        o.stationPresses = true;
        o.stationLeverArm = 0.07;
        o.stationStillSeconds = 7;
        o.accelBias = {0, 0, 0};
        o.pointsPerSweep = 4000;
        o.street = true;
        o.roomMirror = true;
        // Only the mirror leaves points off the surfaces.
        o.noiseFraction = 0;
        o.operatorVisible = false;
        walk_->folder = dir_->file("rue");
        const auto made = quarlis::scansim::generateScan(walk_->folder, o);
        ASSERT_TRUE(made.ok) << made.error;
        std::printf("scansim: %lld points, %lld outdoor, %lld phantom\n", (long long)made.points,
                    (long long)made.labelCounts[int(quarlis::scansim::PointLabel::Outdoor)],
                    (long long)made.labelCounts[int(quarlis::scansim::PointLabel::Phantom)]);
        EXPECT_GT(made.labelCounts[int(quarlis::scansim::PointLabel::Outdoor)], 10000);
        EXPECT_GT(made.labelCounts[int(quarlis::scansim::PointLabel::Phantom)], 10000);
        walk_->scene = quarlis::scansim::makeBuilding(1, o.seed, false, {true, true});
        RosbagReader reader(made.bagPath);
        walk_->bag = RosMessageDecoder::readLidarBag(reader);
        walk_->traj = quarlis::testing::truthPoses(walk_->folder);
        std::vector<StPose> poses;
        for (const auto& p : walk_->traj) poses.push_back({p.t, p.p, p.q});
        const auto truth = quarlis::testing::readStationTruth(walk_->folder + "/truth/stations.txt");
        const auto windows = StPipeline::applies(quarlis::testing::stationRows(truth), stReadPresses(walk_->folder), poses);
        ASSERT_TRUE(windows);
        walk_->windows = *windows;
        std::vector<double> references;
        for (const StWindow& w : *windows) references.push_back(w.referenceTime.value_or(w.t1));
        const auto transits = StBuild::transits(references, poses, walk_->bag.imu);
        walk_->clouds = StBuild::build(walk_->bag.scans, poses, *windows, transits, StOptions{}, nullptr, {});
        for (StCloud& c : walk_->clouds) c.component = 0;
    }
    static void TearDownTestSuite() {
        kinds_.clear();
        reflected_.reset();
        delete walk_;
        walk_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // Each sample's kind by the scene, per station: classing millions of
    // samples is the checks' longest step, so the tests share it.
    static const std::vector<std::vector<Kind>>& kinds() {
        if (kinds_.empty())
            for (const StCloud& c : walk_->clouds) {
                std::vector<Kind> k;
                k.reserve(c.samples.size());
                for (const StSample& s : c.samples) k.push_back(kindOf(walk_->scene, s.p));
                kinds_.push_back(std::move(k));
            }
        return kinds_;
    }
    static const Reflected& reflected();
    static TempDir* dir_;
    static Walk* walk_;
    static std::vector<std::vector<Kind>> kinds_;
    static std::optional<Reflected> reflected_;
};
TempDir* FiltersWalk::dir_ = nullptr;
Walk* FiltersWalk::walk_ = nullptr;
std::vector<std::vector<Kind>> FiltersWalk::kinds_;
std::optional<Reflected> FiltersWalk::reflected_;

// Per station, which of the samples `before` are gone from `after` (the kept
// ones stay in their order).
std::vector<std::vector<bool>> removedOf(const std::vector<StCloud>& before, const std::vector<StCloud>& after) {
    std::vector<std::vector<bool>> out;
    for (size_t i = 0; i < before.size(); ++i) {
        std::vector<bool> gone(before[i].samples.size(), true);
        size_t k = 0;
        for (size_t j = 0; j < before[i].samples.size() && k < after[i].samples.size(); ++j)
            if (norm(before[i].samples[j].p - after[i].samples[k].p) == 0) {
                gone[j] = false;
                ++k;
            }
        out.push_back(std::move(gone));
    }
    return out;
}

const Reflected& FiltersWalk::reflected() {
    if (!reflected_) {
        Reflected r;
        r.clouds = walk_->clouds;
        r.result = StReflection::run(r.clouds);
        r.removed = removedOf(walk_->clouds, r.clouds);
        reflected_ = std::move(r);
    }
    return *reflected_;
}

TEST_F(FiltersWalk, ReflectionsAgainstTheScene) {
    const Walk& w = *walk_;
    ASSERT_EQ(w.clouds.size(), 10u);
    const auto& result = reflected().result;
    const auto& removed = reflected().removed;
    const auto& kind = kinds();
    int64_t scene = 0, sceneRemoved = 0, phantoms = 0, judgeable = 0, judgeableRemoved = 0, total = 0;
    for (size_t v = 0; v < w.clouds.size(); ++v) {
        const StCloud& c = w.clouds[v];
        EXPECT_EQ(int64_t(std::count(removed[v].begin(), removed[v].end(), true)), result.counts[v]);
        for (size_t j = 0; j < c.samples.size(); ++j) {
            const Vec3& p = c.samples[j].p;
            ++total;
            if (kind[v][j] != Kind::phantom) {
                ++scene;
                sceneRemoved += removed[v][j];
                continue;
            }
            ++phantoms;
            std::vector<Vec3> witnesses;
            for (size_t i = 0; i < w.clouds.size(); ++i) {
                const double apart = norm(w.clouds[i].center - c.center);
                if (i == v || !(apart > 0.5 && apart < 12)) continue;
                if (auto d = looksThrough(w.scene, w.clouds[i].center, p)) witnesses.push_back(*d);
            }
            bool twoApart = false;
            for (size_t a = 0; a < witnesses.size(); ++a)
                for (size_t b = a + 1; b < witnesses.size(); ++b) twoApart |= dot(witnesses[a], witnesses[b]) < std::cos(20 * kPi / 180);
            if (!twoApart) continue;
            ++judgeable;
            judgeableRemoved += removed[v][j];
        }
    }
    std::printf("reflections: %lld samples, %lld phantoms of which %lld judgeable by two stations; removed %lld "
                "(%.1f %%) of those and %lld (%.3f %%) of %lld scene samples; %lld suspects, %zu warnings\n",
                (long long)total, (long long)phantoms, (long long)judgeable, (long long)judgeableRemoved,
                100.0 * double(judgeableRemoved) / double(std::max<int64_t>(judgeable, 1)), (long long)sceneRemoved,
                100.0 * double(sceneRemoved) / double(scene), (long long)scene, (long long)result.suspects,
                result.warnings.size());
    ASSERT_GT(judgeable, 200);
    EXPECT_GE(double(judgeableRemoved), 0.8 * double(judgeable));
    EXPECT_LT(double(sceneRemoved), 0.005 * double(scene));
}

TEST_F(FiltersWalk, OpeningsAgainstTheScene) {
    const Walk& w = *walk_;
    const std::vector<StCloud>& clouds = reflected().clouds;
    ASSERT_TRUE(StOutside::indoor(clouds));
    testing::internal::CaptureStderr();
    const auto split = StOutside::split(clouds, 8);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(split) << log;
    int64_t outdoor = 0, building = 0, outdoorApart = 0, buildingApart = 0;
    // The samples the reflections left, classed as before the filter.
    const auto& kind = kinds();
    const auto& removed = reflected().removed;
    for (size_t v = 0; v < w.clouds.size(); ++v)
        for (size_t j = 0; j < w.clouds[v].samples.size(); ++j) {
            if (removed[v][j]) continue;
            outdoor += kind[v][j] == Kind::outdoor;
            building += kind[v][j] == Kind::building;
        }
    for (const StSample& s : split->outside) {
        const Kind k = kindOf(w.scene, s.p);
        outdoorApart += k == Kind::outdoor;
        buildingApart += k == Kind::building;
    }
    std::printf("openings: %lld outdoor samples, %lld set apart (%.1f %%); %lld building samples, %lld set apart "
                "(%.2f %%)\n%s",
                (long long)outdoor, (long long)outdoorApart, 100.0 * double(outdoorApart) / double(outdoor),
                (long long)building, (long long)buildingApart, 100.0 * double(buildingApart) / double(building),
                log.c_str());
    ASSERT_GT(outdoor, 1000);
    // The ground just outside a window, within 8 m of the station that sees it
    // through, stays inside by distance: on this walk 89.9 % are set apart
    // (13,064 of the 16,048 kept lie within 8 m of their station).
    EXPECT_GE(double(outdoorApart), 0.88 * double(outdoor));
    EXPECT_LT(double(buildingApart), 0.02 * double(building));
}

// Through the driver: the complete cloud keeps the outdoor points, the
// openings file holds them, the report counts the suspects; with both
// filters off nothing is removed or set apart.
TEST_F(FiltersWalk, ThroughTheRun) {
    const Walk& w = *walk_;
    StPipeline::Stages stages = StPipeline::engineStages();
    stages.registration = [](std::vector<StCloud>& clouds, double, const std::vector<StTransit>&,
                             const std::function<void(double)>&) {
        for (StCloud& c : clouds) c.component = 0;
        return std::vector<StLink>{};
    };
    const std::string out = w.folder + "/Point clouds/";
    int64_t before = 0;
    for (const StCloud& c : w.clouds) before += int64_t(c.samples.size());
    auto outdoorIn = [&](const PointCloud& cloud) {
        int64_t n = 0;
        for (int64_t i = 0; i < cloud.count(); ++i) {
            // kindOf's outdoor, the cheap half first.
            const Vec3 p{cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]};
            n += outsideTheWalls(p) && nearSurface(w.scene, p);
        }
        return n;
    };
    std::vector<double> progress;
    const auto on = StPipeline::run(w.bag.scans, w.bag.imu, w.traj, w.windows, w.folder, StOptions{},
                                    [&](double p) { progress.push_back(p); }, stages);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return std::abs(p - 0.92) < 1e-12; }));
    int64_t suspects = 0;
    for (const auto& s : on.report.stations) suspects += s.suspectPoints;
    EXPECT_GT(on.report.suspectCount, 0);
    EXPECT_EQ(suspects, on.report.suspectCount);
    const PointCloud apart = CloudReader::readPLY(out + "LIDAR_rue_stations_vu_par_ouverture.ply");
    const int64_t outdoorKept = outdoorIn(on.cloud), outdoorApart = outdoorIn(apart);
    std::printf("run: %lld points, %lld suspects, %lld outdoor in the complete cloud, %lld in the openings file "
                "(%lld points)\n",
                (long long)on.cloud.count(), (long long)on.report.suspectCount, (long long)outdoorKept,
                (long long)outdoorApart, (long long)apart.count());
    EXPECT_GE(outdoorKept, outdoorApart);
    EXPECT_TRUE(fs::exists(out + "LIDAR_rue_stations_interieur.ply"));
    EXPECT_TRUE(std::any_of(on.report.warnings.begin(), on.report.warnings.end(), [](const std::string& s) {
        return s.starts_with("fichiers par niveau filtrés : ");
    }));

    StOptions off;
    off.reflections = false;
    setEnvVar("DODUZ_STATIONS_FENETRE", "0");
    const auto plain = StPipeline::run(w.bag.scans, w.bag.imu, w.traj, w.windows, w.folder, off, {}, stages);
    setEnvVar("DODUZ_STATIONS_FENETRE", std::nullopt);
    EXPECT_EQ(plain.report.suspectCount, 0);
    int64_t points = 0;
    for (const auto& s : plain.report.stations) {
        EXPECT_EQ(s.suspectPoints, 0);
        points += s.points;
    }
    EXPECT_EQ(points, before);
    EXPECT_GT(plain.cloud.count(), on.cloud.count());
    EXPECT_FALSE(fs::exists(out + "LIDAR_rue_stations_vu_par_ouverture.ply"));
    EXPECT_FALSE(fs::exists(out + "LIDAR_rue_stations_interieur.ply"));
}

}  // namespace
}  // namespace talvex
