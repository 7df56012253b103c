// The camera's gyroscope against a simulated scan's IMU: synchronisation, the
// fingerprint through the C interface, and the real clipsift's imu.csv.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "engine/colour/external360/build360.h"
#include "engine/colour/external360/camera360_imu.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/common/subprocess.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "talvex.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include <sys/stat.h>
#include <set>
#include "testing/build_paths.h"

using namespace talvex;
using namespace talvex::External360;
using quarlis::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The length of the rotation vector of A transposed times B, which is the angle of the one turn
// that leads from A to B. It does not depend on the order of the arguments; the identity against a
// turn of 0.1 rad gives 5.73 degrees.
double angleDeg(const Mat3& A, const Mat3& B) { return norm(logSO3(A.transpose().mul(B))) * 180.0 / M_PI; }

// Camera rates are these many degrees per second per radian per second.
constexpr double kDegrees = 180.0 / M_PI;
// Equals -125/2048, which a double holds exactly, so a whole count times this factor has no
// rounding error and the tests may compare rates with ==. The sign is negative: a positive rate is
// stored as a negative count.
constexpr double kCount = -2000.0 / 32768.0;  // camera unit per stored count
constexpr int64_t kT0 = 987654321;            // time base of the trailer, microseconds

// Truth and input files of one simulated recording. makeScan fills it once per test suite and the
// tests read it through a const reference, though several of them add files of their own under
// dir, so names there must not collide.
struct Scan {
    TempDir dir;
    std::string bag;
    std::vector<ImuSample> imu;
    std::vector<GyroSample> scan;  // ms, rad/s
    Mat3 Q;                        // camera rates = Q * scan rates (times the unit)
    double offsetMs = 0;           // scan time = camera time + offsetMs
    std::vector<GyroSample> camera;  // as stored, on the camera's clock
    std::string media;               // the two lens streams (MP4)
    std::string toolOnlyTrailer;     // the same gyroscope without a time base
    std::vector<TrajPose> trajectory;  // the walk's truth
    PointCloud cloud;
};

std::vector<TrajPose> scansimTrajectory(const std::string& tum) {
    std::vector<TrajPose> out;
    for (const auto& p : quarlis::scansim::readTum(tum)) out.push_back({p.time, p.pose});
    return out;
}

// Null except between SetUpTestSuite and TearDownTestSuite of a suite that uses the fixture.
Scan* scan_ = nullptr;

// A 75-second walk; the camera runs at 500 Hz for 60 s of it, on its own
// clock, turned, in degrees per second, noisy and quantised to counts.
Scan* makeScan() {
    // When the simulation fails, the early return leaves bag empty. That is the sign the tests
    // look for with their first ASSERT, because the trajectory, the cloud and the video are
    // missing too.
    auto* s = new Scan;
    quarlis::scansim::ScanSimOptions o;
    // The seeds here and in the generator below are fixed so that each run sees the same walk and
    // noise, and the tolerances in the tests keep their meaning.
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
    // Read back from the bag with the decoder the C entry also uses, so the samples here and there
    // are identical and the fingerprint test can ask for exact equality.
    s->imu = RosMessageDecoder::readLidarBag(reader).imu;
    s->scan = scanGyro(s->imu);
    // The extra turn has a length of sqrt(0.05² + 0.08² + 0.3²) = 0.314 rad, about 18 degrees. A
    // synchronisation that merely returned the nominal camFromImu would therefore miss the 0.5
    // degree tolerance.
    s->Q = expSO3({0.05, -0.08, 0.3}).mul(camFromImu);
    const double scanStart = s->scan.front().tMs;
    // Camera samples run from 5 s to 64.998 s of the 75 s scan, so interpolation below stays
    // inside the scan's samples, with room at both ends.
    s->offsetMs = scanStart + 5000.0 - 1234.567;  // the camera's 1234.567 ms is 5 s into the scan

    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0, 0.3);  // degrees per second
    std::vector<quarlis::testing::dido::Imu20> words;
    for (int i = 0; i < 30000; ++i) {
        const double tCam = 1234.567 + i * 2.0;
        // The rate is looked up on the scan's clock, turned into the camera's axes, and converted
        // to degrees before the noise is added, because the noise is given in degrees per second.
        const Vec3 g = s->Q.apply(interpVec(s->scan, tCam + s->offsetMs)) * kDegrees +
                       Vec3{noise(rng), noise(rng), noise(rng)};
        // Stored words: A, B, C with g = k (A, C, B).
        const int A = int(std::lround(g.x / kCount)), B = int(std::lround(g.z / kCount)),
                  C = int(std::lround(g.y / kCount));
        // The stamp carries the time base and the 168.4 ms that the engine's reader takes off
        // again. For i = 0 this is 987654321 + (1234.567 + 168.4) * 1000 = 989057288 microseconds.
        const int64_t t = kT0 + int64_t(std::llround((tCam + 168.4) * 1000.0));
        words.push_back({uint64_t(t), {0, 0, 0}, {A, B, C}});
        // The expected value is the quantised rate, not g itself, since the reader can return no
        // more than the stored counts. A rate of 10 becomes -163.84, is stored as -164 and comes
        // back as 10.009765625.
        s->camera.push_back({tCam, Vec3{A * kCount, C * kCount, B * kCount}});
    }
    // Two lens streams of a minute as the camera's media, the trailer after them.
    const auto ff = quarlis::testing::runPeer(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=64:size=192x192:rate=4", "-f", "lavfi",
         "-i", "testsrc2=duration=64:size=192x192:rate=4", "-map", "0", "-map", "1", "-c:v", "libx264", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "-y", s->dir.file("lenses.mp4")},
        "ffmpeg");
    // A failed ffmpeg is reported but does not stop the set-up, so the tests that need the trailer
    // alone can still give their own result.
    if (ff.exitCode != 0) ADD_FAILURE() << ff.err;
    // The streams last 64 s, longer than the telemetry, whose last sample is at 1.235 + 59.998 =
    // 61.233 s of camera time. Keeping the bytes in memory lets other tests append different
    // trailers to the same media.
    s->media = quarlis::testing::readFile(s->dir.file("lenses.mp4"));
    const auto trailer = quarlis::testing::dido::gyroTrailer(kT0, words);
    fs::create_directories(s->dir.file("scan/360"));
    quarlis::testing::writeFile(s->dir.file("scan/360/VID_0001.dido"), s->media + std::string(trailer.begin(), trailer.end()));

    // A trailer only clipsift reads (no time-base record; stamps from 0).
    std::vector<quarlis::testing::dido::Imu20> fromZero = words;
    // The stamps are unsigned, but each was made by adding a positive amount to kT0, so the
    // subtraction cannot wrap. The first one becomes 1402967 microseconds.
    for (auto& w : fromZero) w.timestamp -= uint64_t(kT0);
    quarlis::testing::dido::TrailerLayout layout;
    layout.withIndex = true;
    layout.indexEntries = 25;
    const auto toolOnly = quarlis::testing::dido::buildTrailer(
        {{1, quarlis::testing::dido::rawGyroMetadata()}, {3, quarlis::testing::dido::rawImuData(fromZero)}}, layout);
    s->toolOnlyTrailer = std::string(toolOnly.begin(), toolOnly.end());

    for (const auto& p : scansimTrajectory(s->dir.file("scan/truth/truth.tum"))) s->trajectory.push_back(p);
    // A cloud of 20 000 points around the walk.
    Vec3 lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
    // The box grows from an inverted start, so the first pose replaces both corners. The margin of
    // 5 on each side keeps the box from being flat along an axis in which the walk hardly moves.
    for (const TrajPose& p : s->trajectory)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p.pose.t[a] - 5);
            hi[a] = std::max(hi[a], p.pose.t[a] + 5);
        }
    // Uses the same generator as the gyroscope noise, so a draw added or removed earlier in this
    // function also changes the cloud.
    std::uniform_real_distribution<double> u(0, 1);
    // Twice the 10 000 points that FailureRows shows to be too few, so the shared cloud never ends
    // a build by its size.
    for (int i = 0; i < 20000; ++i) {
        s->cloud.x.push_back(float(lo.x + (hi.x - lo.x) * u(rng)));
        s->cloud.y.push_back(float(lo.y + (hi.y - lo.y) * u(rng)));
        s->cloud.z.push_back(float(lo.z + (hi.z - lo.z) * u(rng)));
    }
    return s;
}

// Shares one scan among the tests of a suite, because the simulation and the video encoding are
// too slow to repeat per test. googletest runs the static set-up once for each suite, so the
// derived Build360 builds and frees a scan of its own.
class CameraAgainstScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scan_ = makeScan(); }
    static void TearDownTestSuite() {
        delete scan_;
        // Reset so that the next suite's set-up starts from null and a late use fails at once
        // instead of reading freed memory.
        scan_ = nullptr;
    }
    // Dereferences without a check, so it may be called from test bodies and their helpers but not
    // from static initialisers.
    static const Scan& s() { return *scan_; }
    static std::string folder() { return scan_->dir.file("scan"); }
    static std::string video() { return scan_->dir.file("scan/360/VID_0001.dido"); }
};

}  // namespace

// Checks the chain in two steps: first that the trailer gives back the stored samples, then that
// gyroSync recovers the clock offset and the rotation from them. A failure in the first step
// explains one in the second.
TEST_F(CameraAgainstScan, SynchronisesClockAndAxes) {
    ASSERT_FALSE(s().bag.empty());
    const auto camera = loadImuFromDidoTrailer(video());
    ASSERT_TRUE(camera);
    // Fatal, because the loop below indexes both vectors with one counter.
    ASSERT_EQ(camera->size(), s().camera.size());
    // A stride of 997 compares 31 samples spread over the whole minute, which is enough to show a
    // drifting clock without 30000 checks.
    for (size_t i = 0; i < camera->size(); i += 997) {
        // Stamps are stored in whole microseconds, so up to 0.0005 ms is lost in rounding; the
        // rates on the next line are exact multiples of kCount and must match fully.
        EXPECT_NEAR((*camera)[i].tMs, s().camera[i].tMs, 1e-3);
        EXPECT_EQ((*camera)[i].g, s().camera[i].g);
    }
    const auto sync = gyroSync(*camera, s().scan);
    ASSERT_TRUE(sync);
    // 2 ms is the distance between two camera samples, so the offset has to be right to within one
    // sample.
    EXPECT_NEAR(sync->offsetMs, s().offsetMs, 2.0);
    EXPECT_GE(sync->corr, 0.95);
    EXPECT_LT(angleDeg(sync->R, s().Q), 0.5) << "camera ~ R scan";

    // SciPy's answer on the true pairs.
    std::string pairs;
    // Every fifth sample gives 6000 pairs. They are formed with the true offset, so SciPy's
    // rotation does not depend on the offset that gyroSync found.
    for (size_t i = 0; i < s().camera.size(); i += 5) {
        // The camera's vector is in degrees and the scan's in radians. The common factor does not
        // matter, since scaling one whole set leaves the best-fitting rotation the same.
        const Vec3 a = s().camera[i].g, b = interpVec(s().scan, s().camera[i].tMs + s().offsetMs);
        for (const Vec3& v : {a, b}) pairs += formatShortest(v.x) + " " + formatShortest(v.y) + " " + formatShortest(v.z) + " ";
        pairs += "\n";
    }
    quarlis::testing::writeFile(s().dir.file("pairs.txt"), pairs);
    // align_vectors(a, b) finds the R with a ~ R b, so the camera columns go first to get the same
    // direction as sync->R. With the arguments swapped the script would print the inverse.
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
    // NumPy flattens row by row, so the nine numbers are read with the column index running
    // fastest.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) in >> scipy(r, c);
    // The stream is in a failed state if fewer than nine numbers could be read, which would
    // otherwise leave a half-filled matrix to compare.
    ASSERT_TRUE(in);
    EXPECT_LT(angleDeg(sync->R, scipy), 0.5);
}

// The C entry must give the same numbers as the direct calls, in a fixed order and with the offset
// in seconds instead of milliseconds.
TEST_F(CameraAgainstScan, FingerprintThroughTheCInterface) {
    ASSERT_FALSE(s().bag.empty());
    const auto sync = gyroSync(*loadImuFromDidoTrailer(video()), s().scan);
    ASSERT_TRUE(sync);
    // One element more than the entry writes; the last one shows a write past the eleventh value.
    double out[12];
    for (double& v : out) v = -7;
    ASSERT_EQ(doduz_360_empreinte(s().bag.c_str(), folder().c_str(), out), 1);
    const double expected[11] = {sync->corr,   sync->offsetMs / 1000, sync->R.c0.x, sync->R.c0.y,
                                 sync->R.c0.z, sync->R.c1.x,         sync->R.c1.y, sync->R.c1.z,
                                 sync->R.c2.x, sync->R.c2.y,         sync->R.c2.z};
    // Exact equality is right here because both sides run the same computation on the same bag and
    // the same video.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(out[11], -7);
    EXPECT_NEAR(out[1], s().offsetMs / 1000, 0.002);

    // A folder without a video: 0, out untouched.
    for (double& v : out) v = -7;
    // The bag is the good one and the 360 folder sits one level lower, in scan/, so the missing
    // video is the only reason for the 0.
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
    command.argv = {quarlis::testing::clipsiftProgram(), video(), out, "5", "1"};
    command.err = ChildCommand::Err::Discard;
    const ChildResult r = runChild(command);
    // Only the start of the program is required. Its exit code is printed for information, and
    // whether a readable imu.csv exists decides the test.
    ASSERT_TRUE(r.started);
    const auto csv = loadImuCsv(out + "/imu.csv");
    ASSERT_TRUE(csv) << "clipsift exit " << r.exitCode;
    EXPECT_EQ(csv->size(), s().camera.size());
    const auto fromCsv = gyroSync(*csv, s().scan);
    const auto fromTrailer = gyroSync(*loadImuFromDidoTrailer(video()), s().scan);
    ASSERT_TRUE(fromCsv && fromTrailer);
    EXPECT_GE(fromCsv->corr, 0.95);
    // Scan time is the same on both sides, so an offset shrinks by what its clock is ahead. The
    // csv clock is ahead of the trailer reader's by 987654.321 + 168.4 = 987822.721 ms, and that
    // amount is subtracted.
    EXPECT_NEAR(fromCsv->offsetMs, fromTrailer->offsetMs - (double(kT0) / 1000.0 + 168.4), 2.0);
}

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Switches = quarlis::testing::EnvSwitches;

// Result of one build: cam is empty when the build gave up, and log holds what it wrote to stderr,
// which is where the reason for giving up is found.
struct BuildRun {
    std::optional<External360::BuiltCam> cam;
    std::string log;
};

// A stand-in for ffmpeg that copies prepared panoramas where the output
// pattern points and keeps its arguments.
std::string fakeFfmpeg(const TempDir& dir, const std::string& name, int panoramas, int status = 0) {
    // Each fake gets its own picture folder named after the script, so several fakes can live in
    // one directory without mixing their panoramas.
    const std::string pano = dir.file(name + "_panos");
    fs::create_directories(pano);
    for (int i = 1; i <= panoramas; ++i) {
        const auto jpeg = talvex::testpics::encode(talvex::testpics::pattern(256, 128, i), 80);
        char file[32];
        // Numbering starts at 1 with five digits, as in eq_00001.jpg, so that name order is also
        // time order.
        std::snprintf(file, sizeof file, "/eq_%05d.jpg", i);
        quarlis::testing::writeFile(pano + file, std::string(jpeg.begin(), jpeg.end()));
    }
    const std::string script = dir.file(name);
    // The loop leaves the last argument, the output pattern, in $last, and its directory receives
    // the pictures. The arguments go one per line to a file beside the script, which each run
    // overwrites. With no panoramas the cp is left out, because its pattern would match nothing
    // and print an error into the log.
    quarlis::testing::writeFile(script, "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" +
                                            std::string(panoramas > 0 ? "cp \"" + pano + "\"/*.jpg \"$(dirname \"$last\")/\"\n" : "") +
                                            "exit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

}  // namespace

// Runs whole builds on the shared scan, replacing one input at a time: the tools, the cloud, the
// trajectory or the scan folder.
class Build360 : public CameraAgainstScan {
protected:
    static BuildRun runBuild(const std::string& folder, const External360::ToolFinder& tools,
                             const PointCloud* cloud = nullptr, std::optional<std::vector<TrajPose>> trajectory = {}) {
        // A temporary folder of this build's own, which must be left empty
        // (the shared one may hold other tests' work folders).
        TempDir tmp;
        // Must be set before the build starts, since the build looks up its temporary folder while
        // running.
        Switches sw(std::vector<std::pair<std::string, std::string>>{{"TMPDIR", tmp.path()}});
        CaptureStderr();
        BuildRun r;
        // A null cloud or an absent trajectory means the shared one. An empty vector is a value,
        // not an absence, and reaches the build as an empty trajectory; FailureRows relies on this
        // difference.
        r.cam = External360::build(folder, s().imu, cloud ? *cloud : s().cloud, trajectory ? *trajectory : s().trajectory,
                                   tools);
        // Ends the capture started above. Nothing between the two may return early, or stderr
        // would stay redirected for later tests.
        r.log = GetCapturedStderr();
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "a work folder was left behind";
        return r;
    }
    static External360::ToolFinder tools(std::optional<std::string> ffmpeg, std::optional<std::string> clipsift = {}) {
        // Captures by value, as the finder is used after the arguments are gone. An empty optional
        // stands for a tool that is not installed, and a name other than ffmpeg gets the clipsift
        // answer.
        return [=](const std::string& name) { return name == "ffmpeg" ? ffmpeg : clipsift; };
    }
    // A scan folder holding this video under 360/.
    static std::string scanWith(const std::string& name, const std::string& bytes) {
        // The video is always called v.dido here, which is why the expected log lines for these
        // folders carry that name.
        const std::string folder = s().dir.file(name);
        fs::create_directories(folder + "/360");
        quarlis::testing::writeFile(folder + "/360/v.dido", bytes);
        return folder;
    }
};

// The real ffmpeg stitches the minute of video; the mount stays the estimate.
TEST_F(Build360, StitchesSynchronisedPanoramasWithTheRealFfmpeg) {
    ASSERT_FALSE(s().bag.empty());
    TempDir home;
    // Small panoramas keep the real encoding quick, and an empty data folder keeps a mount library
    // on the developer's machine from changing the result.
    Switches sw({{"DODUZ_360_W", "256"}, {"XDG_DATA_HOME", home.path()}});
    std::vector<std::string> stages;
    // The observer writes to a local vector, so it is removed right after the build and before the
    // first ASSERT that could leave the test.
    Progress::observeStages([&](const std::string& st) { stages.push_back(st); });
    const BuildRun r = runBuild(folder(), tools(std::string("/usr/bin/ffmpeg")));
    Progress::observeStages({});
    ASSERT_TRUE(r.cam) << r.log;
    const auto sync = gyroSync(*loadImuFromDidoTrailer(video()), s().scan);
    const double off = sync->offsetMs / 1000;
    EXPECT_NEAR(off, s().offsetMs / 1000, 0.002);
    const std::string head = "360 externe : VID_0001.dido — télémétrie lue dans la remorque (30000 mesures)\n"
                             "360 externe : synchro OK (corrélation " + formatFixed(sync->corr, 2) + ", décalage " +
                             formatFixed(off, 3) + " s)\n";
    // Comparing the beginning of the log, not searching in it, also fixes that these two lines
    // come first and in this order.
    EXPECT_EQ(r.log.substr(0, head.size()), head) << r.log;
    // Video seconds 1.73 .. 60.73 (the camera's samples less half a second at each end).
    const double start = 1.234567 + 0.5, duration = 1.234567 + 29999 * 0.002 - 0.5 - start;
    EXPECT_NE(r.log.find("360 externe : assemblage équirect " + formatFixed(duration, 0) +
                         " s de vidéo (256×128, 0.8 img/s)…\n"), std::string::npos) << r.log;
    // 58.998 * 0.8 = 47.2 gives 48 frames. The small amount taken off keeps a product that should
    // be whole, but came out a hair above, from being rounded up to one more. ffmpeg may still
    // differ by one at the end, hence the tolerance below.
    const size_t expectedFrames = size_t(std::ceil(duration * 0.8 - 1e-9));
    EXPECT_NEAR(double(r.cam->frames.size()), double(expectedFrames), 1.0);
    EXPECT_NE(r.log.find("360 externe : " + std::to_string(r.cam->frames.size()) +
                         " frames équirect — raffinement du montage…\n"), std::string::npos);
    // Each frame stands for the middle of its 1.25 s slot, moved to the scan's clock: frame 0 lies
    // at 1.734567 + 0.625 = 2.359567 s of video plus the offset.
    for (size_t i = 0; i < r.cam->frames.size(); ++i)
        EXPECT_NEAR(r.cam->frames[i].time, start + (double(i) + 0.5) / 0.8 + off, 1e-9);
    const auto first = ImageColorizer::decode(*r.cam->frames.front().jpeg);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->w, 256);
    EXPECT_EQ(first->h, 128);
    EXPECT_EQ(r.cam->calib.width, 256);
    EXPECT_EQ(r.cam->calib.height, 128);
    EXPECT_EQ(r.cam->calib.model, CameraCalibration::Model::equirect);
    EXPECT_EQ(r.cam->calib.convention, CameraCalibration::Convention::rotationTranslation);
    EXPECT_EQ(r.cam->calib.name, "insta360");
    EXPECT_EQ(r.cam->corr, sync->corr);
    EXPECT_NE(r.log.find("360 externe : polissage des poses par frame…\n"), std::string::npos);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "video360");
    EXPECT_EQ(stages.back(), "video360");
    // ffmpeg's own progress in between (the last panorama ends short of the overlap's end).
    EXPECT_TRUE(std::any_of(stages.begin(), stages.end(), [](const std::string& st) {
        return st.rfind("video360|", 0) == 0 && st.find(" %") != std::string::npos;
    }));
    // The build leaves a record of the mount it used beside the video, and here it must say that
    // refinement took place.
    const std::string used = quarlis::testing::readFile(folder() + "/360/montage_utilise.json");
    EXPECT_NE(used.find("\"video\": \"VID_0001.dido\""), std::string::npos) << used;
    EXPECT_NE(used.find("\"raffine\": true"), std::string::npos) << used;
}

// Each failure row gives none with its line; nothing is left in the
// temporary folder.
TEST_F(Build360, FailureRows) {
    ASSERT_FALSE(s().bag.empty());
    TempDir dir;
    TempDir home;
    Switches sw({{"XDG_DATA_HOME", home.path()}});
    // A decimal-comma locale in the process must not reach ffmpeg's arguments.
    ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr) << "the fr_FR.UTF-8 locale is missing";
    const std::string twelve = fakeFfmpeg(dir, "ffmpeg12", 12);
    const std::string nine = fakeFfmpeg(dir, "ffmpeg9", 9);
    const std::string failing = fakeFfmpeg(dir, "ffmpegfail", 0, 1);
    const std::string clipsift = quarlis::testing::clipsiftProgram();
    // A flat grid of 100 by 100 gives exactly 10 000 points, and justEnough adds one more, so the
    // two rows stand on either side of the limit.
    PointCloud small;
    for (int i = 0; i < 10000; ++i) {
        small.x.push_back(float(i % 100));
        small.y.push_back(float(i / 100));
        small.z.push_back(1);
    }
    PointCloud justEnough = small;
    justEnough.x.push_back(0);
    justEnough.y.push_back(0);
    justEnough.z.push_back(0);
    // Trajectories covering 14.9 s and 15.2 s of the video.
    auto window = [&](double seconds) {
        std::vector<TrajPose> t;
        // Video second 10 on the scan's clock. Starting well inside the video makes the length of
        // the trajectory alone decide the overlap.
        const double from = s().offsetMs / 1000 + 10;
        for (const TrajPose& p : s().trajectory)
            if (p.time >= from && p.time <= from + seconds + 1e-6) t.push_back(p);
        return t;
    };
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> counts(-3000, 3000);
    // The stamps equal those of the good trailer, 168400 + 1234567 + 2000 i after the time base,
    // so the file reads normally. Only the rates are unrelated to the scan, which makes the
    // correlation the cause of the failure.
    std::vector<quarlis::testing::dido::Imu20> noise;
    for (int i = 0; i < 30000; ++i)
        noise.push_back({uint64_t(kT0 + 168400 + 1234567 + i * 2000), {0, 0, 0}, {counts(rng), counts(rng), counts(rng)}});
    const auto noiseTrailer = quarlis::testing::dido::gyroTrailer(kT0, noise);
    const std::string noScan = s().dir.file("empty-scan");
    fs::create_directories(noScan);

    // Three videos with the same media: one whose trailer needs clipsift, one without any trailer,
    // and one with a readable trailer full of noise.
    const std::string toolOnly = scanWith("tool-only", s().media + s().toolOnlyTrailer);
    const std::string plain = scanWith("plain", s().media);
    const std::string weak = scanWith("weak", s().media + std::string(noiseTrailer.begin(), noiseTrailer.end()));
    const std::string ffmpegLine = "360 externe : ffmpeg introuvable → caméra Doduz\n";
    struct Case {
        const char* name;
        std::string folder;
        External360::ToolFinder tools;
        const PointCloud* cloud;
        std::optional<std::vector<TrajPose>> trajectory;
        std::string lastLine;  // empty: no line at all
        bool built = false;
    };
    const std::string csvLine = "360 externe : v.dido — remorque illisible, extraction IMU par clipsift…\n";
    // A row that must pass a check is given a later fault, whose line proves it got that far: 10
    // 001 points ends at the missing ffmpeg, and 15.2 s at the failing one. No video, too few
    // points and an empty trajectory end without a word, as such a scan simply has no usable
    // camera.
    const Case cases[] = {
        {"no video", noScan, tools(twelve), nullptr, {}, ""},
        {"10 000 points", folder(), tools(twelve), &small, {}, ""},
        {"10 001 points go on", folder(), tools(std::nullopt), &justEnough, {}, ffmpegLine},
        {"empty trajectory", folder(), tools(twelve), nullptr, std::vector<TrajPose>{}, ""},
        {"no ffmpeg", folder(), tools(std::nullopt), nullptr, {}, ffmpegLine},
        {"trailer for clipsift only, no clipsift", toolOnly, tools(twelve), nullptr, {},
         csvLine + "360 externe : échec extraction IMU → caméra Doduz\n"},
        {"trailer for clipsift only, with clipsift", toolOnly, tools(twelve, clipsift), nullptr, {}, "", true},
        {"no telemetry", plain, tools(twelve, clipsift), nullptr, {},
         csvLine + "360 externe : échec extraction IMU → caméra Doduz\n"},
        {"weak synchronisation", weak, tools(twelve), nullptr, {},
         "360 externe : synchro gyro insuffisante → caméra Doduz\n"},
        {"14.9 s overlap", folder(), tools(twelve), nullptr, window(14.9),
         "360 externe : recouvrement vidéo/scan trop court → caméra Doduz\n"},
        {"15.2 s overlap goes on", folder(), tools(failing), nullptr, window(15.2),
         "360 externe : échec assemblage ffmpeg → caméra Doduz\n"},
        {"ffmpeg fails", folder(), tools(failing), nullptr, {}, "360 externe : échec assemblage ffmpeg → caméra Doduz\n"},
        {"nine panoramas", folder(), tools(nine), nullptr, {},
         "360 externe : trop peu de frames assemblées → caméra Doduz\n"},
        {"twelve panoramas", folder(), tools(twelve), nullptr, {}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuildRun r = runBuild(c.folder, c.tools, c.cloud, c.trajectory);
        EXPECT_EQ(r.cam.has_value(), c.built) << r.log;
        if (c.built) {
            // Both rows that succeed use the fake with twelve panoramas, so each picture must have
            // become a frame.
            EXPECT_EQ(r.cam->frames.size(), 12u);
            continue;
        }
        if (c.lastLine.empty()) {
            EXPECT_EQ(r.log, "");
        } else {
            ASSERT_GE(r.log.size(), c.lastLine.size()) << r.log;
            // Compares the end of the log, since earlier steps may have written their own lines
            // before the one that gives the reason.
            EXPECT_EQ(r.log.substr(r.log.size() - c.lastLine.size()), c.lastLine) << r.log;
        }
    }
    // Time arguments in the C locale, the video as a file: URL.
    const std::string args = quarlis::testing::readFile(twelve + ".args");
    EXPECT_NE(args.find("\n-i\nfile:" + video() + "\n"), std::string::npos) << args;
    // rfind with position 0 tests for a prefix. The start 1.734567 is passed as 1.735, with a
    // point although the process uses decimal commas.
    EXPECT_EQ(args.rfind("-progress\npipe:1\n-nostats\n-y\n-loglevel\nerror\n-ss\n1.735\n-t\n58.998\n", 0), 0u)
        << args;
    // The locale belongs to the whole process, and later tests expect decimal points.
    std::setlocale(LC_ALL, "C");
}

// The mount library and the switches, with prepared panoramas.
TEST_F(Build360, MountLibraryAndSwitches) {
    // One library folder goes through successive states, and each block depends on what the
    // previous one or clear() left there, so the order of the blocks matters.
    ASSERT_FALSE(s().bag.empty());
    TempDir dir;
    TempDir home;
    const std::string twelve = fakeFfmpeg(dir, "ffmpeg", 12);
    const std::string library = home.file("Quarlis/montages_360");
    fs::create_directories(library);
    const Mat3 syncR = gyroSync(*loadImuFromDidoTrailer(video()), s().scan)->R;
    auto mountText = [&](double deviationDeg, const std::string& extra) {
        // The axis (0.6, 0, 0.8) has length 1, so the fingerprint lies exactly deviationDeg from
        // the measured rotation, and the limit can be approached from both sides.
        const Vec3 e = logSO3(syncR.mul(expSO3(Vec3{0.6, 0.0, 0.8} * (deviationDeg * M_PI / 180))));
        return "{\"rotation_axis_angle\": [0.1, 0.2, 0.3], \"translation_lidar\": [0.01, 0.02, 0.4], "
               "\"empreinte_axis_angle\": [" + formatShortest(e.x) + ", " + formatShortest(e.y) + ", " +
               formatShortest(e.z) + "]" + extra + "}";
    };
    // Also resets the notice, which is kept for the process and would otherwise carry over from
    // the block before.
    auto clear = [&] {
        fs::remove_all(home.file("Quarlis"));
        fs::create_directories(library);
        Notice::reset();
    };
    Switches sw({{"XDG_DATA_HOME", home.path()}, {"DODUZ_360_W", "abc"}});

    // Recognised at 9.9 degrees, applied as it is.
    quarlis::testing::writeFile(library + "/perche.json", mountText(9.9, ", \"raffiner\": false"));
    // Has two numbers where three are needed; it must be skipped without spoiling the good file
    // next to it.
    quarlis::testing::writeFile(library + "/broken.json", "{\"rotation_axis_angle\": [1, 2]}");
    // Its fingerprint is at 0 degrees, so it would win over perche if it were read. The expected
    // name in the log shows that it was not.
    quarlis::testing::writeFile(library + "/other.JSON", mountText(0, ""));  // not a library file
    BuildRun r = runBuild(folder(), tools(twelve));
    ASSERT_TRUE(r.cam) << r.log;
    EXPECT_NE(r.log.find("360 externe : montage « perche » RECONNU (empreinte à 9.9°) — appliqué tel quel\n"),
              std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("raffinement — rotation"), std::string::npos);
    EXPECT_NE(r.log.find("360 externe : polissage des poses par frame…\n"), std::string::npos);
    // The file asked for no refinement, so the frames have no poses of their own and the
    // calibration must be what the file says. The rotation gets a tolerance, while the translation
    // is compared exactly.
    EXPECT_FALSE(r.cam->perFrameRt);
    EXPECT_LT(norm(r.cam->calib.extrinsicRotation - Vec3{0.1, 0.2, 0.3}), 1e-12);
    EXPECT_EQ(r.cam->calib.extrinsicTranslation, (Vec3{0.01, 0.02, 0.4}));
    EXPECT_EQ(r.cam->calib.width, 2400);  // "abc" is no width
    EXPECT_NE(quarlis::testing::readFile(folder() + "/360/montage_utilise.json").find("\"raffine\": false"),
              std::string::npos);
    EXPECT_NE(quarlis::testing::readFile(twelve + ".args").find(":w=2400:h=1200,hflip[out]"), std::string::npos);

    // Forced refinement.
    {
        // The library file still says raffiner false, so this shows that the switch outranks the
        // file.
        Switches force(std::vector<std::pair<std::string, std::string>>{{"DODUZ_360_RAFFINER", "1"}});
        r = runBuild(folder(), tools(twelve));
        ASSERT_TRUE(r.cam);
        EXPECT_NE(r.log.find("360 externe : raffinement — rotation résiduelle "), std::string::npos) << r.log;
        EXPECT_TRUE(r.cam->perFrameRt);
    }

    // Unknown at 10.0 degrees: the notice only when none was set.
    clear();
    // Exactly at the limit counts as unknown, where 9.9 degrees was still recognised.
    quarlis::testing::writeFile(library + "/perche.json", mountText(10.0, ""));
    r = runBuild(folder(), tools(twelve));
    ASSERT_TRUE(r.cam);
    EXPECT_NE(r.log.find("360 externe : montage INCONNU (le plus proche : « perche » à 10°) → estimation automatique ; "
                         "étalonnez ce montage avec les cibles RSCAL\n"), std::string::npos) << r.log;
    EXPECT_EQ(Notice::get(), "montage_360_inconnu");
    Notice::reset();
    // A notice that is already set must survive, so an earlier message is not replaced by this
    // one.
    Notice::set("autre");
    r = runBuild(folder(), tools(twelve));
    EXPECT_EQ(Notice::get(), "autre");
    Notice::reset();

    // Library switched off.
    {
        // The perche file at 10 degrees is still in the folder, so the absence of the
        // unknown-mount line shows that the library was not consulted. The lever drops the word
        // "a" and keeps three numbers, and with refinement off it reaches the calibration
        // unchanged.
        Switches off({{"DODUZ_360_MONTAGE", "0"}, {"DODUZ_360_RAFFINER", "0"}, {"DODUZ_360_W", "3000"},
                      {"DODUZ_360_HFLIP", "0"}, {"DODUZ_360_LEVIER", " 0.1 ,a,0.2,0.3"}});
        r = runBuild(folder(), tools(twelve));
        ASSERT_TRUE(r.cam);
        EXPECT_EQ(r.log.find("montage INCONNU"), std::string::npos);
        EXPECT_EQ(r.log.find("raffinement — rotation"), std::string::npos);
        EXPECT_NE(r.log.find("360 externe : bras de levier IMPOSÉ (0.100, 0.200, 0.300) m\n"), std::string::npos);
        EXPECT_EQ(r.cam->calib.extrinsicTranslation, (Vec3{0.1, 0.2, 0.3}));
        EXPECT_EQ(r.cam->calib.width, 3000);
        EXPECT_EQ(r.cam->calib.height, 1500);
        // Without the flip the filter ends right after the height, which is half the width.
        EXPECT_NE(quarlis::testing::readFile(twelve + ".args").find(":w=3000:h=1500[out]"), std::string::npos);
    }

    // A malformed library only: the single calibrated mount, the heading unmeasured.
    clear();
    // The fingerprint has two numbers left once "x" is dropped, so the file is unusable. A library
    // without a usable file counts as no library, and the single file below gets its turn.
    quarlis::testing::writeFile(library + "/broken.json",
                                "{\"rotation_axis_angle\": [0.1, 0.2, 0.3], \"translation_lidar\": [0, 0, 0.4], "
                                "\"empreinte_axis_angle\": [0.1, \"x\", 0.3]}");
    quarlis::testing::writeFile(home.file("Quarlis/montage_360.json"),
                                "{\"rotation_axis_angle\": [0, 1.5, 0], \"translation_lidar\": [0.2, 0, 0.3]}");
    {
        // Refinement is off so that the translation can be compared exactly with the one in the
        // file.
        Switches noRefine(std::vector<std::pair<std::string, std::string>>{{"DODUZ_360_RAFFINER", "0"}});
        r = runBuild(folder(), tools(twelve));
        ASSERT_TRUE(r.cam);
        // Since the heading could not be measured, the measurement has no say against the file,
        // however far apart they are; MountChoice tests that rule by itself.
        EXPECT_NE(r.log.find("360 externe : cap NON mesurable"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("360 externe : montage CALIBRÉ chargé (montage_360.json, écart à la mesure "),
                  std::string::npos) << r.log;
        EXPECT_EQ(r.cam->calib.extrinsicTranslation, (Vec3{0.2, 0, 0.3}));
    }
}

// Text handling only, without a simulated scan.
TEST(Build360Texts, LeverFilterAndMountFiles) {
    struct Lever {
        std::string text;
        std::optional<Vec3> value;
    };
    // Pieces between commas that are empty, not numbers or not finite are dropped, and exactly
    // three must remain. "1,nan,2,3" gives 1, 2, 3, whereas "1,2,3,4" has one too many and "1;2;3"
    // is a single piece that is no number.
    const Lever levers[] = {{" 0.1 ,a,0.2,0.3", Vec3{0.1, 0.2, 0.3}}, {"0.1,0.2", std::nullopt},
                            {",,1,,2,3,", Vec3{1, 2, 3}},            {"1,2,3,4", std::nullopt},
                            {"1;2;3", std::nullopt},                  {"1,nan,2,3", Vec3{1, 2, 3}}};
    for (const Lever& l : levers) {
        SCOPED_TRACE(l.text);
        EXPECT_EQ(External360::imposedLever(l.text), l.value);
    }
    // The filter is compared whole because the order of its steps matters: the frame rate is cut
    // to 0.8 before the projection, so the costly remapping is done just for frames that are kept.
    EXPECT_EQ(External360::stitchFilter(3000, 1500, true),
              "[0:0][0:1]hstack[du];[du]fps=0.8,v360=input=dfisheye:output=equirect:ih_fov=193:iv_fov=193:w=3000:"
              "h=1500,hflip[out]");
    EXPECT_EQ(External360::stitchFilter(2400, 1200, false),
              "[0:0][0:1]hstack[du];[du]fps=0.8,v360=input=dfisheye:output=equirect:ih_fov=193:iv_fov=193:w=2400:"
              "h=1200[out]");

    TempDir dir;
    struct File {
        const char* name;
        std::string text;
        bool valid;
        bool raffiner;
    };
    // The rotation has a stray "x" among its numbers, so each valid row also checks that
    // non-numbers are skipped and 1, 2, 3 remain.
    const std::string base = "\"rotation_axis_angle\": [1, \"x\", 2, 3], \"translation_lidar\": [0, 0, 1], "
                             "\"empreinte_axis_angle\": [0, 0, 0]";
    // Only a real false turns refinement off; the number 0 is not a flag and leaves the default of
    // true. In rows marked invalid the last column is not looked at.
    const File files[] = {
        {"plain", "{" + base + "}", true, true},
        {"raffiner false", "{" + base + ", \"raffiner\": false}", true, false},
        {"raffiner not a flag", "{" + base + ", \"raffiner\": 0}", true, true},
        {"two numbers", "{\"rotation_axis_angle\": [1, 2], \"translation_lidar\": [0, 0, 1], "
                        "\"empreinte_axis_angle\": [0, 0, 0]}", false, true},
        {"no fingerprint", "{\"rotation_axis_angle\": [1, 2, 3], \"translation_lidar\": [0, 0, 1]}", false, true},
        {"an array", "[1, 2, 3]", false, true},
        {"not JSON", "{", false, true},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        quarlis::testing::writeFile(dir.file("m.json"), f.text);
        // Passing true makes the fingerprint compulsory, which is why the row without one is
        // refused. The mount's name comes from the file name, hence "m" for each row.
        const auto m = External360::readMountFile(dir.file("m.json"), true);
        ASSERT_EQ(m.has_value(), f.valid);
        if (!m) continue;
        EXPECT_EQ(m->nom, "m");
        EXPECT_EQ(m->rotation, (Vec3{1, 2, 3}));
        EXPECT_EQ(m->raffiner, f.raffiner);
    }
}

// Which mount step 16 keeps: the library first, the single calibrated file
// only without a usable library file, and that file refused when a measured
// heading contradicts it by more than 15 degrees.
TEST(Build360Texts, MountChoice) {
    // syncR is the measured fingerprint that library files are compared with, and R1 the estimated
    // mount that the single file is compared with. They differ widely, so using one in place of
    // the other would show.
    const Mat3 syncR = expSO3({0.2, -0.4, 1.1});
    const Mat3 R1 = expSO3({0.05, 1.2, -0.1});
    const Vec3 t0{0, 0, 0.5};
    auto vec = [](const Vec3& v) {
        return "[" + formatShortest(v.x) + ", " + formatShortest(v.y) + ", " + formatShortest(v.z) + "]";
    };
    // A mount turned `deg` about an oblique axis from `base`.
    auto turned = [](const Mat3& base, double deg) { return base.mul(expSO3(Vec3{0.48, 0.6, 0.64} * (deg * M_PI / 180))); };
    struct Case {
        const char* name;
        std::optional<double> libraryDeg;  // the library's fingerprint this far from syncR
        std::optional<double> singleDeg;   // the single file this far from R1
        bool measured;
        const char* montage;  // DODUZ_360_MONTAGE
        std::string line;     // the log, whole
        enum { estimate, library, single } kept;
    };
    const std::string refused = "360 externe : montage calibré (montage_360.json) contredit par la mesure de cap ";
    const std::string loaded = "360 externe : montage CALIBRÉ chargé (montage_360.json, écart à la mesure ";
    // The limits are crossed one at a time: 14.9 and 15.2 degrees for the single file, 3 and 12
    // for the library. The refusal prints whole degrees, so 15.2 appears as 15°, while an accepted
    // file is shown with one decimal. At 12 degrees the single file would fit at 1 degree, yet the
    // unknown library mount keeps it from being read.
    const Case cases[] = {
        {"single file at 20 degrees, heading measured", {}, 20.0, true, nullptr, refused + "(écart 20°) → ignoré\n",
         Case::estimate},
        {"single file at 20 degrees, heading not measured", {}, 20.0, false, nullptr, loaded + "20.0°)\n", Case::single},
        {"single file at 14.9 degrees, heading measured", {}, 14.9, true, nullptr, loaded + "14.9°)\n", Case::single},
        {"single file at 15.2 degrees, heading measured", {}, 15.2, true, nullptr, refused + "(écart 15°) → ignoré\n",
         Case::estimate},
        {"recognised library mount before the single file", 3.0, 1.0, true, nullptr,
         "360 externe : montage « perche » RECONNU (empreinte à 3.0°) — raffiné\n", Case::library},
        {"unknown library mount: the single file is not read", 12.0, 1.0, true, nullptr,
         "360 externe : montage INCONNU (le plus proche : « perche » à 12°) → estimation automatique ; étalonnez ce "
         "montage avec les cibles RSCAL\n", Case::estimate},
        {"no files at all", {}, {}, true, nullptr, "", Case::estimate},
        {"mount files switched off", 3.0, 1.0, false, "0", "", Case::estimate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const Mat3 libraryR = expSO3({0.1, 0.2, 0.3});
        if (c.libraryDeg) {
            fs::create_directories(home.file("Quarlis/montages_360"));
            quarlis::testing::writeFile(home.file("Quarlis/montages_360/perche.json"),
                                        "{\"rotation_axis_angle\": " + vec(logSO3(libraryR)) +
                                            ", \"translation_lidar\": [0.01, 0.02, 0.4], \"empreinte_axis_angle\": " +
                                            vec(logSO3(turned(syncR, *c.libraryDeg))) + "}");
        }
        const Mat3 singleR = turned(R1, c.singleDeg.value_or(0));
        fs::create_directories(home.file("Quarlis"));
        if (c.singleDeg)
            quarlis::testing::writeFile(home.file("Quarlis/montage_360.json"),
                                        "{\"rotation_axis_angle\": " + vec(logSO3(singleR)) +
                                            ", \"translation_lidar\": [0.2, 0, 0.3], \"note\": 1}");
        std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", home.path()}};
        // Set in each case, so a value in the developer's own environment cannot switch the mount
        // files off.
        env.emplace_back("DODUZ_360_MONTAGE", c.montage ? c.montage : "1");
        Switches sw(env);
        Notice::reset();
        CaptureStderr();
        const MountChoice m = chooseMount(syncR, R1, t0, c.measured);
        // The whole log is compared, so a row with an empty line also shows that nothing was
        // printed.
        EXPECT_EQ(GetCapturedStderr(), c.line);
        switch (c.kept) {
            case Case::estimate:
                // The estimate must come back untouched, so it is compared exactly. A rotation
                // from a file has gone through a rotation vector and text, and gets a small
                // tolerance in the branches below.
                EXPECT_EQ(m.R, R1);
                EXPECT_EQ(m.t, t0);
                EXPECT_FALSE(m.known);
                break;
            case Case::library:
                EXPECT_LT(angleDeg(m.R, libraryR), 1e-9);
                EXPECT_EQ(m.t, (Vec3{0.01, 0.02, 0.4}));
                EXPECT_TRUE(m.known);
                break;
            case Case::single:
                EXPECT_LT(angleDeg(m.R, singleR), 1e-9);
                EXPECT_EQ(m.t, (Vec3{0.2, 0, 0.3}));
                EXPECT_TRUE(m.known);
                break;
        }
        // None of the files written here asks to skip refinement, so the flag stays false
        // whichever mount is kept.
        EXPECT_FALSE(m.skipRefine);
    }
    // Several rows may leave a notice behind, which later tests must not find.
    Notice::reset();
}

// The gyroscope's heading on the level prior: the turn about the prior's up
// axis that brings it closest to the gyroscope's mount, whatever that
// mount's own small tilt; the prior's up axis is kept.
TEST(Build360Texts, GyroscopeHeadingOnTheLevelPrior) {
    // An oblique starting rotation, so that its up axis, the column c1, does not coincide with an
    // axis of the frame and a mix-up of the two would show.
    const Mat3 level = expSO3({0.3, -1.1, 0.4});
    struct Case {
        double headingDeg;
        Vec3 tilt;  // the gyroscope mount's own tilt, rotation vector
    };
    // The headings include 179, -179.5 and 180 degrees, where an angle taken from a ratio or
    // wrapped wrongly would jump to the other side. The last three rows add a small tilt that must
    // not pass into the result.
    const Case cases[] = {{0, {}},           {26, {}},          {-90, {}},        {179, {}},
                          {-179.5, {}},      {26, {0.02, 0, 0}}, {-120, {0, 0, -0.03}}, {180, {0.01, 0, 0.01}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headingDeg);
        // Multiplying on the right by a turn about y leaves the column c1 unchanged, so this is
        // the level prior with the wanted heading and serves as the expected answer.
        const Mat3 turned = level.mul(expSO3({0, c.headingDeg * M_PI / 180, 0}));
        const Mat3 got = withHeadingOf(level, turned.mul(expSO3(c.tilt)));
        // A tilt can shift the best heading a little, so the bound grows with it: 0.02 rad allows
        // 2.29 degrees, and no tilt leaves just the rounding margin.
        EXPECT_LT(angleDeg(got, turned), 2 * norm(c.tilt) * 180 / M_PI + 1e-7);
        // Holds for the tilted rows as well: the prior decides what is up, and the gyroscope
        // contributes the heading alone.
        EXPECT_LT(norm(got.c1 - level.c1), 1e-12);
    }
}
