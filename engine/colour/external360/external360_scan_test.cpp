// The camera's gyroscope against a simulated scan's IMU: synchronisation, the
// fingerprint through the C interface, and the real clipsift's imu.csv.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "talvex.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

using namespace talvex;
using namespace talvex::External360;
using quarlis::testing::TempDir;
namespace fs = std::filesystem;

namespace {

double angleDeg(const Mat3& A, const Mat3& B) { return norm(logSO3(A.transpose().mul(B))) * 180.0 / M_PI; }

// Camera rates are these many degrees per second per radian per second.
constexpr double kDegrees = 180.0 / M_PI;
constexpr double kCount = -2000.0 / 32768.0;  // camera unit per stored count
constexpr int64_t kT0 = 987654321;            // time base of the trailer, microseconds

struct Scan {
    TempDir dir;
    std::string bag;
    std::vector<ImuSample> imu;
    std::vector<GyroSample> scan;  // ms, rad/s
    Mat3 Q;                        // camera rates = Q * scan rates (times the unit)
    double offsetMs = 0;           // scan time = camera time + offsetMs
    std::vector<GyroSample> camera;  // as stored, on the camera's clock
};

Scan* scan_ = nullptr;

// A 75-second walk; the camera runs at 500 Hz for 60 s of it, on its own
// clock, turned, in degrees per second, noisy and quantised to counts.
Scan* makeScan() {
    auto* s = new Scan;
    quarlis::scansim::ScanSimOptions o;
    o.seed = 5;
    o.durationSeconds = 75;
    o.pointsPerSweep = 1500;
    const auto r = quarlis::scansim::generateScan(s->dir.file("scan"), o);
    if (!r.ok) {
        ADD_FAILURE() << r.error;
        return s;
    }
    s->bag = r.bagPath;
    RosbagReader reader(s->bag);
    s->imu = RosMessageDecoder::readLidarBag(reader).imu;
    s->scan = scanGyro(s->imu);
    s->Q = expSO3({0.05, -0.08, 0.3}).mul(camFromImu);
    const double scanStart = s->scan.front().tMs;
    s->offsetMs = scanStart + 5000.0 - 1234.567;  // the camera's 1234.567 ms is 5 s into the scan

    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0, 0.3);  // degrees per second
    std::vector<quarlis::testing::dido::Imu20> words;
    for (int i = 0; i < 30000; ++i) {
        const double tCam = 1234.567 + i * 2.0;
        const Vec3 g = s->Q.apply(interpVec(s->scan, tCam + s->offsetMs)) * kDegrees +
                       Vec3{noise(rng), noise(rng), noise(rng)};
        // Stored words: A, B, C with g = k (A, C, B).
        const int A = int(std::lround(g.x / kCount)), B = int(std::lround(g.z / kCount)),
                  C = int(std::lround(g.y / kCount));
        const int64_t t = kT0 + int64_t(std::llround((tCam + 168.4) * 1000.0));
        words.push_back({uint64_t(t), {0, 0, 0}, {A, B, C}});
        s->camera.push_back({tCam, Vec3{A * kCount, C * kCount, B * kCount}});
    }
    std::vector<uint8_t> video(4096, 0x55);
    const auto trailer = quarlis::testing::dido::gyroTrailer(kT0, words);
    video.insert(video.end(), trailer.begin(), trailer.end());
    fs::create_directories(s->dir.file("scan/360"));
    quarlis::testing::writeFile(s->dir.file("scan/360/VID_0001.dido"), std::string(video.begin(), video.end()));
    return s;
}

class CameraAgainstScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scan_ = makeScan(); }
    static void TearDownTestSuite() {
        delete scan_;
        scan_ = nullptr;
    }
    static const Scan& s() { return *scan_; }
    static std::string folder() { return scan_->dir.file("scan"); }
    static std::string video() { return scan_->dir.file("scan/360/VID_0001.dido"); }
};

}  // namespace

TEST_F(CameraAgainstScan, SynchronisesClockAndAxes) {
    ASSERT_FALSE(s().bag.empty());
    const auto camera = loadImuFromDidoTrailer(video());
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->size(), s().camera.size());
    for (size_t i = 0; i < camera->size(); i += 997) {
        EXPECT_NEAR((*camera)[i].tMs, s().camera[i].tMs, 1e-3);
        EXPECT_EQ((*camera)[i].g, s().camera[i].g);
    }
    const auto sync = gyroSync(*camera, s().scan);
    ASSERT_TRUE(sync);
    EXPECT_NEAR(sync->offsetMs, s().offsetMs, 2.0);
    EXPECT_GE(sync->corr, 0.95);
    EXPECT_LT(angleDeg(sync->R, s().Q), 0.5) << "camera ~ R scan";

    // SciPy's answer on the true pairs.
    std::string pairs;
    for (size_t i = 0; i < s().camera.size(); i += 5) {
        const Vec3 a = s().camera[i].g, b = interpVec(s().scan, s().camera[i].tMs + s().offsetMs);
        for (const Vec3& v : {a, b}) pairs += formatShortest(v.x) + " " + formatShortest(v.y) + " " + formatShortest(v.z) + " ";
        pairs += "\n";
    }
    quarlis::testing::writeFile(s().dir.file("pairs.txt"), pairs);
    const auto py = quarlis::testing::runPython(R"PY(
import sys, numpy as np
from scipy.spatial.transform import Rotation
m = np.loadtxt(sys.argv[1])
R = Rotation.align_vectors(m[:, 0:3], m[:, 3:6])[0].as_matrix()
print(' '.join(repr(v) for v in R.flatten()))
)PY", {s().dir.file("pairs.txt")}, "python3-scipy python3-numpy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::istringstream in(py.out);
    Mat3 scipy;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) in >> scipy(r, c);
    ASSERT_TRUE(in);
    EXPECT_LT(angleDeg(sync->R, scipy), 0.5);
}

TEST_F(CameraAgainstScan, FingerprintThroughTheCInterface) {
    ASSERT_FALSE(s().bag.empty());
    const auto sync = gyroSync(*loadImuFromDidoTrailer(video()), s().scan);
    ASSERT_TRUE(sync);
    double out[12];
    for (double& v : out) v = -7;
    ASSERT_EQ(doduz_360_empreinte(s().bag.c_str(), folder().c_str(), out), 1);
    const double expected[11] = {sync->corr,   sync->offsetMs / 1000, sync->R.c0.x, sync->R.c0.y,
                                 sync->R.c0.z, sync->R.c1.x,         sync->R.c1.y, sync->R.c1.z,
                                 sync->R.c2.x, sync->R.c2.y,         sync->R.c2.z};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(out[11], -7);
    EXPECT_NEAR(out[1], s().offsetMs / 1000, 0.002);

    // A folder without a video: 0, out untouched.
    for (double& v : out) v = -7;
    EXPECT_EQ(doduz_360_empreinte(s().bag.c_str(), s().dir.path().c_str(), out), 0);
    for (double v : out) EXPECT_EQ(v, -7);
}

// The real extraction tool reads the same trailer into imu.csv on its own
// clock: microseconds to milliseconds, without the time base and the 168.4 ms
// of the engine's reader.
TEST_F(CameraAgainstScan, ClipsiftsImuCsvSynchronisesToo) {
    ASSERT_FALSE(s().bag.empty());
    const std::string out = s().dir.file("clipsift");
    ChildCommand command;
    command.argv = {CLIPSIFT_PROGRAM, video(), out, "5", "1"};
    command.err = ChildCommand::Err::Discard;
    const ChildResult r = runChild(command);
    ASSERT_TRUE(r.started);
    const auto csv = loadImuCsv(out + "/imu.csv");
    ASSERT_TRUE(csv) << "clipsift exit " << r.exitCode;
    EXPECT_EQ(csv->size(), s().camera.size());
    const auto fromCsv = gyroSync(*csv, s().scan);
    const auto fromTrailer = gyroSync(*loadImuFromDidoTrailer(video()), s().scan);
    ASSERT_TRUE(fromCsv && fromTrailer);
    EXPECT_GE(fromCsv->corr, 0.95);
    EXPECT_NEAR(fromCsv->offsetMs, fromTrailer->offsetMs - (double(kT0) / 1000.0 + 168.4), 2.0);
}
