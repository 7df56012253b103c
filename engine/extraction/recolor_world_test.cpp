// Recolouring an extracted cloud through the C interface, measured against
// the simulator's albedo, and the entry's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "engine/colour/world_recolor.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/albedo_errors.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

using quarlis::testing::ColourFigures;

// The cloud carried onto the world by its first trajectory pose against the
// truth at that time, one global gain fitted.
ColourFigures colourFigures(const PointCloud& cloud, const std::vector<TrajPose>& estimate,
                            const std::vector<quarlis::testing::TimedPose>& truth,
                            const quarlis::scansim::Scene& scene, const std::vector<bool>* only = nullptr) {
    return quarlis::testing::colourFigures(
        cloud, quarlis::testing::cloudToWorld(truth, estimate.front().time, estimate.front().pose), scene, true, only);
}

// Points with a camera colour, not their intensity grey.
std::vector<bool> colouredPoints(const PointCloud& cloud) {
    std::vector<bool> out(cloud.x.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = !(cloud.red[i] == cloud.green[i] && cloud.green[i] == cloud.blue[i] && cloud.red[i] == cloud.intensity[i]);
    return out;
}

struct Info {
    double pct, colored, total, frames, candidates, occlusion, sky, dark, outlier;
};
Info colourInfo() {
    double o[9] = {};
    EXPECT_EQ(doduz_color_info(o), 1);
    return {o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8]};
}

class RecolorWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.durationSeconds = 8;
        o.pointsPerSweep = 6000;
        o.scanName = "monde";
        // All three cameras, the right one turned half a turn from the LiDAR.
        o.cameras.enabled = o.cameras.left = o.cameras.right = true;
        o.cameras.width = 360;
        o.cameras.height = 480;
        o.cameras.supersample = 1;
        // A darkened stretch of frames: the dark counter must see it.
        o.cameras.exposure = {{5.0, 0.04}, {5.6, 1.0}};
        // The operator's head and hands stand in the side cameras' view but
        // not in the cloud (the operator's trail is removed), so nothing can
        // tell the recolouring they hide what lies behind.
        o.operatorVisible = false;
        options_ = new quarlis::scansim::ScanSimOptions(o);
        scan_ = new quarlis::scansim::ScanSimResult(quarlis::scansim::generateScan(dir_->file("scan"), o));
        if (scan_->ok) handle_ = extract();
        if (handle_ > 0) perScan_ = new PointCloud(*CloudStore::get(handle_));
    }
    static void TearDownTestSuite() {
        if (handle_ > 0) doduz_close_cloud(handle_);
        delete perScan_;
        delete scan_;
        delete options_;
        delete dir_;
    }
    // The built-in extraction of the walk, coloured scan by scan as it goes
    // (kept in perScan_ for the comparison), shared by the tests.
    static int64_t extract() {
        EngineOptions::reset();
        StationStore::setColored(false);
        setEnvVar("DODUZ_VARU", "0");
        setEnvVar("XDG_DATA_HOME", dir_->file("home"));
        const int64_t h = doduz_extract_bag(scan_->bagPath.c_str(), 1);
        setEnvVar("DODUZ_VARU", std::nullopt);
        setEnvVar("XDG_DATA_HOME", std::nullopt);
        return h;
    }
    static ColourFigures figures(const PointCloud& cloud, const std::vector<bool>* only = nullptr) {
        return colourFigures(cloud, TrajStore::get(), quarlis::testing::readTum(dir_->file("scan/truth/truth.tum")),
                             quarlis::scansim::makeBuilding(options_->storeys, options_->seed, options_->attic), only);
    }
    ColourFigures figures(int64_t h) {
        const CloudRef cloud = CloudStore::get(h);
        EXPECT_TRUE(cloud && cloud->hasColor());
        if (!cloud) return {};
        return figures(*cloud);
    }
    static TempDir* dir_;
    static quarlis::scansim::ScanSimOptions* options_;
    static quarlis::scansim::ScanSimResult* scan_;
    static PointCloud* perScan_;
    static int64_t handle_;
};
int64_t RecolorWorld::handle_ = -1;
TempDir* RecolorWorld::dir_ = nullptr;
quarlis::scansim::ScanSimOptions* RecolorWorld::options_ = nullptr;
quarlis::scansim::ScanSimResult* RecolorWorld::scan_ = nullptr;
PointCloud* RecolorWorld::perScan_ = nullptr;

TEST_F(RecolorWorld, ColoursMatchTheAlbedo) {
    ASSERT_TRUE(scan_->ok) << scan_->error;
    const int64_t h = handle_;
    ASSERT_GT(h, 0);
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool strict;
    };
    // The extraction's cloud has no point times, so these runs take two
    // passes (photo mode needs the times).
    const std::vector<Case> cases{
        {"tone and white balance off", {{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"}}, true},
        {"tone and white balance on", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.env) setEnvVar(k, std::string(v));
        ::testing::internal::CaptureStderr();
        std::vector<std::string> stages;
        Progress::observeStages([&](const std::string& s) { stages.push_back(s); });
        Progress::set(0.5);
        EXPECT_EQ(doduz_recolor_world(scan_->bagPath.c_str(), h), h);
        Progress::observeStages({});
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (const auto& [k, v] : c.env) setEnvVar(k, std::nullopt);
        EXPECT_NE(log.find("Colorisation multi-vue : "), std::string::npos) << log;
        EXPECT_GT(Progress::get(), 0.5);  // from its value at entry towards 0.99, never to 1
        EXPECT_LE(Progress::get(), 0.99 + 1e-12);
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(stages.front(), "colorize");
        EXPECT_EQ(stages.back(), "");
        const Info info = colourInfo();
        EXPECT_GT(info.colored, 0.5 * info.total);
        EXPECT_GT(info.frames, 10);
        EXPECT_GT(info.dark, 0);  // the darkened frames
        const ColourFigures f = figures(h);
        std::printf("[ recolour ] %s: %.1f %% of %.0f coloured, %.0f frames; rejections occlusion %.0f sky %.0f dark %.0f "
                    "outlier %.0f; %lld compared, gain %.3f: median %.1f levels, %.1f %% within 20\n",
                    c.name, info.pct, info.total, info.frames, info.occlusion, info.sky, info.dark, info.outlier,
                    (long long)f.compared, f.gain, f.median, 100 * f.within20);
        ASSERT_GT(f.compared, 1000);
        if (c.strict) {
            EXPECT_LE(f.median, 6);
            EXPECT_GE(f.within20, 0.95);
        }

        // Against the quick colouring scan by scan on the same points: those
        // both coloured, each with its own fitted gain. Its nearest pixel of
        // the simulator's pictures is exact wherever it is right (median about
        // 1 level, under the blend of many views); its faults are the tail:
        // the darkened frames and occluders' colours, which the mean and the
        // share within 20 levels show.
        const CloudRef world = CloudStore::get(h);
        ASSERT_TRUE(world && perScan_);
        ASSERT_EQ(world->x, perScan_->x);
        std::vector<bool> both = colouredPoints(*world);
        const std::vector<bool> quick = colouredPoints(*perScan_);
        for (size_t i = 0; i < both.size(); ++i) both[i] = both[i] && quick[i];
        const ColourFigures w = figures(*world, &both), q = figures(*perScan_, &both);
        std::printf("[ recolour ] %s, against the per-scan colouring on the %lld points both compare: world gain %.3f, "
                    "median %.1f, mean %.1f, %.1f %% within 20; per scan gain %.3f, median %.1f, mean %.1f, %.1f %% "
                    "within 20\n",
                    c.name, (long long)w.compared, w.gain, w.median, w.mean, 100 * w.within20, q.gain, q.median, q.mean,
                    100 * q.within20);
        ASSERT_GT(w.compared, 1000);
        EXPECT_EQ(w.compared, q.compared);
        EXPECT_LT(w.mean, q.mean);
        EXPECT_GT(w.within20, q.within20);
    }
}

// The recolouring alone: the extracted cloud carried onto the world and the
// simulator's true trajectory.
TEST_F(RecolorWorld, TruthTrajectoryColours) {
    ASSERT_TRUE(scan_->ok) << scan_->error;
    const int64_t h = handle_;
    ASSERT_GT(h, 0);
    const auto truth = quarlis::testing::readTum(dir_->file("scan/truth/truth.tum"));
    const std::vector<TrajPose> estimate = TrajStore::get();
    const auto t0 = std::lower_bound(truth.begin(), truth.end(), estimate.front().time,
                                     [](const auto& p, double time) { return p.time < time; });
    const SE3 toWorld = t0->pose.compose(estimate.front().pose.inverse());
    PointCloud cloud = *CloudStore::get(h);
    for (size_t i = 0; i < cloud.x.size(); ++i) {
        const Vec3 w = toWorld.apply(Vec3(cloud.x[i], cloud.y[i], cloud.z[i]));
        cloud.x[i] = float(w.x);
        cloud.y[i] = float(w.y);
        cloud.z[i] = float(w.z);
    }
    std::vector<TrajPose> traj;
    for (const auto& p : truth) traj.push_back({p.time, p.pose});
    auto colorizer = ImageColorizer::create(scan_->imageBagPath, CameraCalibration::loadAll(dir_->file("scan")), 0.4);
    ASSERT_TRUE(colorizer);
    {
        // The projection unit's positions of one frame against OpenCV's fisheye
        // model fed the camera-frame points, and the picture there against the albedo.
        ImageColorizer::Cam& cam = *colorizer->cams().front();
        const CameraCalibration& cal = cam.calib;
        const int64_t fi = 6;
        std::vector<double> times;
        std::vector<SE3> poses;
        for (const auto& p : traj) {
            times.push_back(p.time);
            poses.push_back(p.pose);
        }
        const SE3 pose = world::sensorPose(times, poses, cam.frames[size_t(fi)].time);
        world::ProjectionInput pin;
        pin.x = cloud.x.data();
        pin.y = cloud.y.data();
        pin.z = cloud.z.data();
        pin.worldToSensor = pose.inverse();
        pin.centre = pose.apply(cal.extrinsicTranslation);
        pin.rotation = cam.Rt;
        pin.calib = &cal;
        pin.range2 = 400;
        world::FrameEntries e;
        for (int32_t i = 0; i < int32_t(cloud.x.size()); i += 97) e.candidates.push_back(i);
        e.plan(2, false);
        world::DepthGrid grid(cal.width, cal.height, 4, 2);
        world::runWorkers(2, [&](int k) { world::projectCandidates(k, pin, e, grid); });
        std::string pts;
        std::vector<int64_t> js;
        for (int k = 0; k < 2; ++k)
            for (int64_t j = e.offsets[size_t(k)]; j < e.offsets[size_t(k)] + e.counts[size_t(k)]; ++j) {
                const int32_t i = e.index[size_t(j)];
                const Vec3 pc = cam.Rt.apply(pose.inverse().apply(Vec3(cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)])) -
                                             cal.extrinsicTranslation);
                pts += formatShortest(pc.x) + " " + formatShortest(pc.y) + " " + formatShortest(pc.z) + "\n";
                js.push_back(j);
            }
        ASSERT_GT(js.size(), 200u);
        TempDir tmp;
        quarlis::testing::writeFile(tmp.file("pts.txt"), pts);
        const char* script = R"(import sys, numpy as np, cv2
p = np.loadtxt(sys.argv[1]).reshape(-1, 1, 3)
fx, fy, cx, cy, k1, k2, k3, k4 = map(float, sys.argv[2:10])
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
uv, _ = cv2.fisheye.projectPoints(p, np.zeros(3), np.zeros(3), K, np.array([k1, k2, k3, k4]))
for u, v in uv.reshape(-1, 2):
    print(repr(float(u)), repr(float(v)))
)";
        const auto peer = quarlis::testing::runPython(
            script,
            {tmp.file("pts.txt"), formatShortest(cal.fx), formatShortest(cal.fy), formatShortest(cal.cx),
             formatShortest(cal.cy), formatShortest(cal.k1), formatShortest(cal.k2), formatShortest(cal.k3),
             formatShortest(cal.k4)},
            "python3-opencv python3-numpy");
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        std::istringstream lines(peer.out);
        const auto scene = quarlis::scansim::makeBuilding(options_->storeys, options_->seed, options_->attic);
        const auto image = cam.decoded(fi);
        ASSERT_TRUE(image);
        std::vector<double> errors;
        for (int64_t j : js) {
            std::string a, b;
            ASSERT_TRUE(lines >> a >> b);
            const double u = *parseDouble(a), v = *parseDouble(b);
            EXPECT_NEAR(e.u[size_t(j)], std::min(u, cal.width - 0.5), 2e-3);
            EXPECT_NEAR(e.v[size_t(j)], std::min(v, cal.height - 0.5), 2e-3);
            const int32_t i = e.index[size_t(j)];
            const auto al = quarlis::scansim::albedoAt(scene, Vec3(cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]), 0.06);
            const auto rgb = image->sampleBilinear(u, v, cal.width, cal.height);
            if (!al || al->edgeDistance < 0.1 || !rgb) continue;
            errors.push_back((std::fabs((*rgb)[0] - al->rgb[0]) + std::fabs((*rgb)[1] - al->rgb[1]) +
                              std::fabs((*rgb)[2] - al->rgb[2])) / 3);
        }
        ASSERT_GT(errors.size(), 100u);
        std::nth_element(errors.begin(), errors.begin() + ptrdiff_t(errors.size() / 2), errors.end());
        EXPECT_LE(errors[errors.size() / 2], 3) << "the picture at OpenCV's pixel is not the point's albedo";
    }
    setEnvVar("DODUZ_COLOR_TONE", "0");
    setEnvVar("DODUZ_COLOR_WB", "0");
    ::testing::internal::CaptureStderr();
    recolorWorld(*colorizer, cloud, traj, 20, 0, {});
    ::testing::internal::GetCapturedStderr();
    setEnvVar("DODUZ_COLOR_TONE", std::nullopt);
    setEnvVar("DODUZ_COLOR_WB", std::nullopt);
    const std::vector<TrajPose> identity{{traj.front().time, SE3{}}};
    const ColourFigures f = colourFigures(cloud, identity, {{traj.front().time, SE3{}}},
                                          quarlis::scansim::makeBuilding(options_->storeys, options_->seed, options_->attic));
    const auto& s = colorizer->lastStats();
    std::printf("[ recolour ] truth trajectory: %lld/%lld coloured, occlusion %lld sky %lld dark %lld outlier %lld; %lld compared, gain %.3f: median %.1f, %.1f %% within 20\n",
                (long long)s.colored, (long long)s.total, (long long)s.rejOcclusion, (long long)s.rejSky, (long long)s.rejDark, (long long)s.rejOutlier,
                (long long)f.compared, f.gain, f.median, 100 * f.within20);
    EXPECT_LE(f.median, 6);
    EXPECT_GE(f.within20, 0.95);
    // Points hidden from every camera (truth by ray casting). The occlusion
    // test lets a point through up to 18 % + 30 cm behind the depth map's
    // nearest point, so with the default switches a point just behind a box
    // takes the box's colour; tightened switches must keep hidden points off
    // their occluders' colours, which shows the occlusion rejection works.
    const auto scene = quarlis::scansim::makeBuilding(options_->storeys, options_->seed, options_->attic);
    std::vector<double> times;
    std::vector<SE3> poses;
    for (const auto& p : traj) {
        times.push_back(p.time);
        poses.push_back(p.pose);
    }
    struct HiddenFigures {
        int64_t seen = 0, hidden = 0, coloured = 0, occluderColoured = 0;
    };
    const auto hiddenFigures = [&](const PointCloud& c) {
        const auto levels = [&](size_t i, const std::array<uint8_t, 3>& rgb) {
            const double v[3] = {double(c.red[i]), double(c.green[i]), double(c.blue[i])};
            double e = 0;
            for (int k = 0; k < 3; ++k) e += std::fabs(std::min(255.0, v[k] * f.gain) - rgb[size_t(k)]);
            return e / 3;
        };
        HiddenFigures h;
        for (size_t i = 0; i < c.x.size(); i += 11) {
            const Vec3 p(c.x[i], c.y[i], c.z[i]);
            const auto own = quarlis::scansim::albedoAt(scene, p, 0.06);
            if (!own) continue;
            bool visible = false;
            std::vector<Vec3> occluders;
            for (const auto& cam : colorizer->cams()) {
                for (const auto& frame : cam->frames) {
                    const SE3 pose = world::sensorPose(times, poses, frame.time);
                    const Vec3 C = pose.apply(cam->calib.extrinsicTranslation);
                    const double d = norm(p - C);
                    if (d > 20 || !cam->calib.projectF(cam->calib.toCamera(pose.inverse().apply(p), cam->Rt))) continue;
                    const auto hit = scene.intersect(C, (p - C) / d, 1e-6, d - 0.15);
                    if (!hit) {
                        visible = true;
                        break;
                    }
                    occluders.push_back(C + (p - C) / d * hit->t);
                }
                if (visible) break;
            }
            if (visible) {
                ++h.seen;
                continue;
            }
            if (occluders.empty()) continue;
            ++h.hidden;
            if (c.red[i] == c.green[i] && c.green[i] == c.blue[i] && c.red[i] == c.intensity[i]) continue;
            ++h.coloured;
            // An occluder's colour: far from the point's own albedo, close to one it hides behind.
            if (levels(i, own->rgb) < 40) continue;
            for (const Vec3& q : occluders) {
                const auto a = quarlis::scansim::albedoAt(scene, q, 0.06);
                if (a && levels(i, a->rgb) < 20) {
                    ++h.occluderColoured;
                    break;
                }
            }
        }
        return h;
    };
    const HiddenFigures byDefault = hiddenFigures(cloud);
    PointCloud strict = *CloudStore::get(h);
    strict.x = cloud.x;
    strict.y = cloud.y;
    strict.z = cloud.z;
    {
        quarlis::testing::EnvSwitches tight({{"DODUZ_COLOR_TONE", "0"}, {"DODUZ_COLOR_WB", "0"},
                                             {"DODUZ_COLOR_OCCL", "1.02"}, {"DODUZ_COLOR_OCCL_M", "0.05"}});
        ::testing::internal::CaptureStderr();
        recolorWorld(*colorizer, strict, traj, 20, 0, {});
        ::testing::internal::GetCapturedStderr();
    }
    const HiddenFigures tight = hiddenFigures(strict);
    for (const auto& [name, g] : {std::pair{"default", byDefault}, std::pair{"ratio 1.02, margin 5 cm", tight}})
        std::printf("[ recolour ] occlusion %s: %lld sampled points seen by a camera, %lld in view but hidden from "
                    "every camera, %lld of them coloured, %lld with an occluder's colour\n",
                    name, (long long)g.seen, (long long)g.hidden, (long long)g.coloured, (long long)g.occluderColoured);
    ASSERT_GT(tight.hidden, 20);
    EXPECT_EQ(tight.hidden, byDefault.hidden);
    EXPECT_GT(byDefault.occluderColoured, 0) << "the default margin should let close occluders through";
    // One in the three-camera walk still slips through a hole of the depth map.
    EXPECT_LE(tight.occluderColoured * 10, byDefault.occluderColoured);
    EXPECT_LT(tight.coloured * 5, tight.hidden);
}

TEST_F(RecolorWorld, AnswersOfTheEntry) {
    ASSERT_TRUE(scan_->ok) << scan_->error;
    const int64_t h = handle_;
    ASSERT_GT(h, 0);
    const std::string bag = scan_->bagPath;
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h + 1000), -1);

    // Another scan folder's cloud never takes this trajectory.
    TempDir other;
    fs::create_directories(other.file("scan"));
    EXPECT_EQ(doduz_recolor_world(other.file("scan/LIDAR_x.bag").c_str(), h), -2);
    // The scan folder itself given as path looks in the folder above.
    EXPECT_EQ(doduz_recolor_world(dir_->file("scan").c_str(), h), -2);
    const std::vector<TrajPose> saved = TrajStore::get();
    const std::string savedDir = TrajStore::scanDir();
    TrajStore::set({}, savedDir);
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h), -2);
    TrajStore::set(saved, savedDir);

    // No calibration, then no image bag.
    const fs::path calib = dir_->file("scan/calibration"), hidden = dir_->file("calibration.off");
    fs::rename(calib, hidden);
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h), -3);
    fs::rename(hidden, calib);
    const fs::path images = scan_->imageBagPath, away = dir_->file("IMAGE.off");
    fs::rename(images, away);
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h), -3);
    fs::rename(away, images);
    // The listing's match is any case of image*.bag.
    const fs::path lower = dir_->file("scan/image_monde.BAG");
    fs::rename(images, lower);

    // Twice in place: the second replaces the first's colours with the same.
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h), h);
    const PointCloud first = *CloudStore::get(h);
    const Info info1 = colourInfo();
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h), h);
    const PointCloud second = *CloudStore::get(h);
    EXPECT_EQ(first.red, second.red);
    EXPECT_EQ(first.blue, second.blue);
    EXPECT_EQ(first.x, second.x);
    EXPECT_EQ(colourInfo().colored, info1.colored);
    fs::rename(lower, images);

    // After the station path coloured the cloud, nothing is done.
    StationStore::setColored(true);
    ColorStatStore::set(std::nullopt);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(doduz_recolor_world(bag.c_str(), h), h);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("déjà faite par le chemin stations"), std::string::npos);
    EXPECT_FALSE(ColorStatStore::get());
    StationStore::setColored(false);
}

}  // namespace
}  // namespace talvex
