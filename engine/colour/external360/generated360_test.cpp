// The whole 360 build on a generated scan: the simulator films the walk with
// a camera on a known mount and clock, and the build must find both again with
// the real ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/colour/external360/build360.h"
#include "engine/colour/external360/camera360_imu.h"
#include "engine/colour/external360/gyro_sync.h"
#include "engine/core/common/env.h"
#include "engine/core/io/jpeg_codec.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/truth_cloud.h"
#include "testing/scansim/walk.h"

using namespace talvex;
using quarlis::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Generated {
    TempDir dir;
    std::string folder;
    std::vector<ImuSample> imu;
    std::vector<TrajPose> trajectory;
    PointCloud cloud;
    Mat3 R;  // true mount, camera to LiDAR
    Vec3 t;  // true lever arm
    double offsetMs = 0;
};

quarlis::scansim::ScanSimOptions scanOptions() {
    quarlis::scansim::ScanSimOptions o;
    o.seed = 11;
    o.durationSeconds = 28;
    o.pointsPerSweep = 3000;
    o.operatorVisible = false;
    o.video360.enabled = true;
    // Four frames a second, the first gyroscope sample 135 ms in: the
    // stitching starts half a second after it and is taken as the middle of
    // each 1.25 s; ffmpeg's fps filter keeps the last frame before that
    // middle, here 10 ms before it (a sample exactly on a frame would get the
    // frame before, 250 ms early).
    o.video360.width = 1024;
    o.video360.fps = 4;
    o.video360.gyroStartMs = 135;
    o.video360.startSeconds = 1.3;
    return o;
}

Generated* generate() {
    auto* g = new Generated;
    auto o = scanOptions();
    // Upright over the walk (as the build's prior assumes), turned 26
    // degrees from the LiDAR's heading and tilted by a degree or two.
    o.video360.rotation = quarlis::scansim::uprightVideo360Mount(o, {0.03, 0.45, -0.02});
    g->R = expSO3(o.video360.rotation);
    o.video360.lever = {0.04, -0.03, 0.27};
    g->t = o.video360.lever;
    g->folder = g->dir.file("scan");
    const auto made = quarlis::scansim::generateScan(g->folder, o);
    if (!made.ok) {
        ADD_FAILURE() << made.error;
        return g;
    }
    const auto truth = nlohmann::json::parse(quarlis::testing::readFile(g->folder + "/truth/video360.json"));
    g->offsetMs = truth["offset_ms"].get<double>();

    RosbagReader reader(made.bagPath);
    auto bag = RosMessageDecoder::readLidarBag(reader);
    g->imu = std::move(bag.imu);
    const auto tum = quarlis::scansim::readTum(g->folder + "/truth/truth.tum");
    for (const auto& p : tum) g->trajectory.push_back({p.time, p.pose});
    // The cloud as a perfect odometry would place it: each point by the pose
    // at its own time.
    quarlis::scansim::appendOnTruth(g->cloud, bag.scans, tum, 2);
    return g;
}

Generated* g_ = nullptr;

class GeneratedScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_ = generate(); }
    static void TearDownTestSuite() {
        delete g_;
        g_ = nullptr;
    }
};

using Switches = quarlis::testing::EnvSwitches;

Vec3 vec3(const nlohmann::json& a) { return {a.at(0).get<double>(), a.at(1).get<double>(), a.at(2).get<double>()}; }

// The angle between two rotation vectors, by SciPy.
double scipyAngleDeg(const Vec3& a, const Vec3& b) {
    auto text = [](const Vec3& v) { return formatShortest(v.x) + "," + formatShortest(v.y) + "," + formatShortest(v.z); };
    const auto py = quarlis::testing::runPython(R"PY(
import sys, numpy as np
from scipy.spatial.transform import Rotation
a = Rotation.from_rotvec([float(v) for v in sys.argv[1].split(',')])
b = Rotation.from_rotvec([float(v) for v in sys.argv[2].split(',')])
print(repr(np.degrees((a.inv() * b).magnitude())))
)PY", {text(a), text(b)}, "python3-scipy python3-numpy");
    EXPECT_EQ(py.exitCode, 0) << py.err;
    return py.exitCode == 0 ? std::stod(py.out) : 1e9;
}

// How far the panoramas, placed by this mount, show the scene's true colours:
// the mean over cloud points the camera sees, away from painted edges, of the
// largest channel difference between the pixel and the albedo.
double colourError(const External360::BuiltCam& cam, const Mat3& R, const Vec3& t) {
    const auto o = scanOptions();
    const auto scene = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic, {o.street, o.roomMirror});
    std::vector<double> errors;
    for (size_t f = 0; f < cam.frames.size(); f += 3) {
        RgbImage img;
        const auto& bytes = *cam.frames[f].jpeg;
        if (!decodeJpeg(bytes.data(), int64_t(bytes.size()), img)) continue;
        const SE3& pose = External360::nearestPose(g_->trajectory, cam.frames[f].time);
        const Vec3 centre = pose.apply(t);
        for (int64_t i = int64_t(f); i < g_->cloud.count(); i += 97) {
            const Vec3 q{g_->cloud.x[size_t(i)], g_->cloud.y[size_t(i)], g_->cloud.z[size_t(i)]};
            double d = 0;
            const auto px = External360::panoramaPixel(pose, R, t, q, img.w, img.h, &d);
            if (!px || d < 0.5 || d > 8) continue;
            const auto albedo = quarlis::scansim::albedoAt(scene, q, 0.03);
            if (!albedo || albedo->edgeDistance < 0.08) continue;
            const auto hit = scene.intersect(centre, (q - centre) / d, 1e-6, 1e4);
            if (!hit || std::abs(hit->t - d) > 0.05) continue;  // hidden from the camera
            const uint8_t* c = img.rgb + *px * 3;
            double worst = 0;
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(double(c[k]) - albedo->rgb[size_t(k)]));
            errors.push_back(worst);
        }
        std::free(img.rgb);
    }
    if (errors.size() < 200) return 1e9;
    double mean = 0;
    for (double e : errors) mean += e;
    return mean / double(errors.size());
}

}  // namespace

// The build on the filmed walk: the clock found to the millisecond, the
// panoramas stitched at the right times and the right way round (they show
// the albedo through the true mount, and worse through a mount a little off),
// the mount found again and written beside the video, nothing left in the
// temporary folder.
TEST_F(GeneratedScan, BuildSynchronisesAndStitchesTheFilmedWalk) {
    ASSERT_FALSE(g_->trajectory.empty());
    TempDir home, tmp;
    Switches sw({{"DODUZ_360_W", "1024"}, {"XDG_DATA_HOME", home.path()}, {"TMPDIR", tmp.path()}});
    CaptureStderr();
    const auto cam = External360::build(g_->folder, g_->imu, g_->cloud, g_->trajectory);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(cam) << log;
    EXPECT_NE(log.find("VID_0001.dido — télémétrie lue dans la remorque"), std::string::npos) << log;
    EXPECT_GE(cam->corr, 0.95);

    // "décalage S s": the video's clock against the scan's, to the millisecond.
    const std::string key = "décalage ";
    const size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << log;
    const auto offset = parseDouble(log.substr(at + key.size(), log.find(' ', at + key.size()) - at - key.size()));
    ASSERT_TRUE(offset);
    EXPECT_NEAR(*offset * 1000, g_->offsetMs, 5.0);
    // The camera's gyroscope turns with the camera: its axes are the
    // panorama's through camFromImu.
    const auto camera = External360::loadImuFromDidoTrailer(g_->folder + "/360/VID_0001.dido");
    ASSERT_TRUE(camera);
    const auto sync = External360::gyroSync(*camera, External360::scanGyro(g_->imu));
    ASSERT_TRUE(sync);
    EXPECT_LT(scipyAngleDeg(logSO3(sync->R.transpose().mul(External360::camFromImu.transpose())), logSO3(g_->R)), 1.0);

    ASSERT_GE(cam->frames.size(), 10u);
    EXPECT_EQ(cam->calib.width, 1024);
    // The informative line: the gyroscope's mount against the upright prior,
    // i.e. the true mount's turn from the level.
    const std::string gap = "écart au repère du gyroscope ";
    const size_t gapAt = log.find(gap);
    ASSERT_NE(gapAt, std::string::npos) << log;
    const auto gapDeg = parseDouble(log.substr(gapAt + gap.size(), log.find("°", gapAt) - gapAt - gap.size()));
    ASSERT_TRUE(gapDeg);
    const Mat3 level = External360::levelPrior(cam->frames, g_->trajectory);
    EXPECT_NEAR(*gapDeg, norm(logSO3(level.transpose().mul(g_->R))) * 180 / M_PI, 2.0) << log;
    const double truth = colourError(*cam, g_->R, g_->t);
    EXPECT_LT(truth, 6) << "panoramas against the albedo through the true mount";
    struct Off {
        const char* what;
        Mat3 R;
        Vec3 t;
    };
    for (const Off& off : {Off{"turned 3 degrees", g_->R.mul(expSO3({0, 0.0524, 0})), g_->t},
                           Off{"tilted 3 degrees", g_->R.mul(expSO3({0.0524, 0, 0})), g_->t},
                           Off{"raised 20 cm", g_->R, g_->t + Vec3{0, 0, 0.2}},
                           Off{"lowered 20 cm", g_->R, g_->t - Vec3{0, 0, 0.2}},
                           Off{"moved 20 cm ahead", g_->R, g_->t + Vec3{0.2, 0, 0}},
                           Off{"moved 20 cm back", g_->R, g_->t - Vec3{0.2, 0, 0}}})
        EXPECT_GT(colourError(*cam, off.R, off.t), truth + 2) << off.what;

    const auto used = nlohmann::json::parse(quarlis::testing::readFile(g_->folder + "/360/montage_utilise.json"));
    EXPECT_EQ(used["video"], "VID_0001.dido");
    EXPECT_EQ(used["raffine"], true);
    const Vec3 rotation = vec3(used["rotation_axis_angle"]), lever = vec3(used["translation_lidar"]);
    EXPECT_EQ(rotation, cam->calib.extrinsicRotation);
    EXPECT_EQ(lever, cam->calib.extrinsicTranslation);
    // The mount found again: within 1.5 degrees (SciPy) and 15 cm, and
    // showing the albedo nearly as well as the true one.
    const double mountError = scipyAngleDeg(rotation, logSO3(g_->R)), leverError = norm(lever - g_->t);
    const double built = colourError(*cam, expSO3(rotation), lever);
    EXPECT_LT(mountError, 1.5) << log;
    EXPECT_LT(leverError, 0.15) << log;
    EXPECT_LT(built, truth + 8);
    // Each frame's polished rotation, body to camera as the colouriser and
    // the exports take it, near the true mount's.
    ASSERT_TRUE(cam->perFrameRt);
    ASSERT_EQ(cam->perFrameRt->size(), cam->frames.size());
    for (const Mat3& m : *cam->perFrameRt) EXPECT_LT(norm(logSO3(m.mul(g_->R))) * 180 / M_PI, 4.0);
    RecordProperty("mount_error_deg", formatFixed(mountError, 2));
    RecordProperty("lever_error_m", formatFixed(leverError, 3));
    RecordProperty("colour_error_truth", formatFixed(truth, 2));
    RecordProperty("colour_error_built", formatFixed(built, 2));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a work folder was left behind";
}

