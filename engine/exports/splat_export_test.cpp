// Fisheye splat-training dataset and photo export: the dataset writer on
// hand-made frames (stride, quota, poses, the exact transforms.json), then
// the C entries on a simulated scan checked with python3-rosbag, Python's
// json and Open3D.
#include "engine/exports/splat_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/rigid.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

using namespace talvex;
using namespace talvex::SplatExport;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Runs the callable with stderr held back and returns what it printed, so a test can attach an
// entry's log to a failing assertion. GoogleTest allows one stderr capture at a time, so calls
// must not be nested.
std::string captured(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

// The bytes are short texts such as "A" or "front#6", not JPEG data. Since the writer copies them
// unread, a test can read an image file back and tell which frame it came from.
ImageColorizer::Frame frame(double t, const std::string& cam, const std::string& bytes) {
    return {t, std::make_shared<const Bytes>(bytes.begin(), bytes.end()), cam};
}

// fx differs from fy, cx from cy and width from height, so a value left unswapped by the quarter
// turn shows up in the output. The turned cx is 4000 - 2000.25 = 1999.75 and the turned cy is the
// old cx, 1500. k3 and k4 exercise the number format: 1e-05 stays in exponent form and 0 is
// written 0.0.
CameraCalibration calib(const std::string& name) {
    CameraCalibration c;
    c.name = name;
    c.fx = 1000.5;
    c.fy = 1001;
    c.cx = 1500;
    c.cy = 2000.25;
    c.width = 3000;
    c.height = 4000;
    c.k1 = 0.1;
    c.k2 = -0.01;
    c.k3 = 1e-05;
    c.k4 = 0;
    return c;
}

// Poses at whole seconds 0..n-1, each moved to x = its time.
std::vector<TrajPose> walk(int n) {
    std::vector<TrajPose> t;
    for (int i = 0; i < n; ++i) t.push_back({double(i), SE3{Mat3{}, Vec3{double(i), 0, 0}}});
    return t;
}

PointCloud smallCloud() { return PointCloud({1, 2, 3}, {0, 0, 0}, {0, 1, 2}); }

// Sorted because directory_iterator gives no defined order. Subfolders are listed along with
// files, which lets a test compare the whole content of a dataset folder.
std::vector<std::string> listed(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Compares transforms.json byte for byte, so key order, spacing, number format and the missing
// final line feed are all fixed here. A change of any of them in the writer has to be made in this
// text too.
TEST(FisheyeDataset, ExactTransformsFile) {
    TempDir dir;
    CameraCalibration c = calib("front");
    c.extrinsicRotation = {0, 0, M_PI / 2};  // camera x along body y
    c.extrinsicTranslation = {0.1, 0, 0};
    // The times pick the two pose cases: 0.5 is exactly halfway between two poses, 2.0 falls right
    // on one.
    const auto frames = std::vector<ImageColorizer::Frame>{frame(0.5, "front", "A"), frame(2.0, "front", "B")};
    // Two frames against a quota of 300 give a stride of 1, so both are written.
    const int64_t n = writeBrushDataset(frames, {c}, walk(4), smallCloud(), dir.file("ds"), 300);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(readFile(dir.file("ds/images/front_0001.jpg")), "A");
    EXPECT_EQ(readFile(dir.file("ds/images/front_0002.jpg")), "B");
    // Frame 0.5 s lies between poses 0 and 1: the earlier (x = 0) wins. The
    // pose is pose · E⁻¹: E⁻¹ turns by -90° about z and moves by (0, 0.1, 0)
    // after the turn, i.e. R = Rz(-90°), t = pose.t + R·(-0.1, 0, 0).
    const std::string expected =
        "{\n"
        "  \"camera_model\": \"OPENCV_FISHEYE\",\n"
        "  \"fl_x\": 1001.0,\n"
        "  \"fl_y\": 1000.5,\n"
        "  \"cx\": 1999.75,\n"
        "  \"cy\": 1500.0,\n"
        "  \"w\": 4000,\n"
        "  \"h\": 3000,\n"
        "  \"k1\": 0.1,\n"
        "  \"k2\": -0.01,\n"
        "  \"k3\": 1e-05,\n"
        "  \"k4\": 0.0,\n"
        "  \"ply_file_path\": \"points3d.ply\",\n"
        "  \"frames\": [\n"
        "    {\n"
        "      \"file_path\": \"images/front_0001.jpg\",\n"
        "      \"fl_x\": 1001.0, \"fl_y\": 1000.5, \"cx\": 1999.75, \"cy\": 1500.0,\n"
        "      \"w\": 4000, \"h\": 3000,\n"
        "      \"k1\": 0.1, \"k2\": -0.01, \"k3\": 1e-05, \"k4\": 0.0,\n"
        "      \"transform_matrix\": [[-R01, -R00, -0.0, TX0], [-R11, -R10, -0.0, TY0], [-0.0, -0.0, -1.0, 0.0], "
        "[0.0, 0.0, 0.0, 1.0]]\n"
        "    },\n"
        "    {\n"
        "      \"file_path\": \"images/front_0002.jpg\",\n"
        "      \"fl_x\": 1001.0, \"fl_y\": 1000.5, \"cx\": 1999.75, \"cy\": 1500.0,\n"
        "      \"w\": 4000, \"h\": 3000,\n"
        "      \"k1\": 0.1, \"k2\": -0.01, \"k3\": 1e-05, \"k4\": 0.0,\n"
        "      \"transform_matrix\": [[-R01, -R00, -0.0, TX2], [-R11, -R10, -0.0, TY2], [-0.0, -0.0, -1.0, 0.0], "
        "[0.0, 0.0, 0.0, 1.0]]\n"
        "    }\n"
        "  ]\n"
        "}";
    // The rotation's entries as this machine's exp gives them.
    const SE3 e = SE3{expSO3(c.extrinsicRotation), c.extrinsicTranslation}.inverse();
    // Fills the placeholders of the expected text with numbers computed here. The cosine of a
    // rounded π/2 is a tiny non-zero value whose digits can depend on the math library, so those
    // entries cannot be spelled out as literals.
    auto fill = [&](std::string text) {
        // Replaces each occurrence, since the R keys stand in both frames. The loop ends because a
        // formatted number never contains a key.
        auto put = [&](const std::string& key, double v) {
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), formatShortest(v));
        };
        // "-R01" is -R(0, 1) written as a number (its own sign).
        auto putNeg = [&](const std::string& key, double v) { put("-" + key, -v); };
        // The minus sign belongs to the key, so a negative entry does not come out with two signs:
        // R(1, 0) = -1 turns "-R10" into "1.0", not "--1.0".
        putNeg("R01", e.R(0, 1));
        putNeg("R00", e.R(0, 0));
        putNeg("R11", e.R(1, 1));
        putNeg("R10", e.R(1, 0));
        // Pose 0 is the identity at the origin, so the first frame's translation is that of the
        // inverse mounting alone.
        put("TX0", e.t.x);
        put("TY0", e.t.y);
        // Pose 2 has no rotation and sits at x = 2, so it only adds 2 to x; y is the same as in
        // the first frame.
        put("TX2", 2 + e.t.x);
        put("TY2", e.t.y);
        return text;
    };
    EXPECT_EQ(readFile(dir.file("ds/transforms.json")), fill(expected));
    // The expected text was built from the same inverse(), so these two lines check that inverse
    // against values worked out by hand: undoing a +90° turn and a 0.1 shift along x leaves a
    // shift of 0.1 along y.
    EXPECT_NEAR(e.R(1, 0), -1, 1e-12);  // Rz(-90°): body x seen as camera -y
    EXPECT_NEAR(e.t.y, 0.1, 1e-12);

    // A separate parser confirms that the text is valid JSON, which the string comparison alone
    // would not show.
    const auto py = runPython(R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert d['camera_model'] == 'OPENCV_FISHEYE' and d['w'] == 4000 and d['h'] == 3000
assert len(d['frames']) == 2 and d['frames'][1]['transform_matrix'][3] == [0.0, 0.0, 0.0, 1.0]
)PY", {dir.file("ds/transforms.json")}, "python3");
    EXPECT_EQ(py.exitCode, 0) << py.err;
}

// Checks how many frames each calibration gets, which ones, and how the files are numbered, with
// several cameras sharing one maxImages.
TEST(FisheyeDataset, QuotaStrideAndNames) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> bag;  // camera, frames
        std::vector<std::string> calibs;
        int64_t maxImages;
        std::vector<int64_t> perCalib;  // images written per calibration
        // -1 where the calibration writes a single image and so has no second one to look at.
        std::vector<int64_t> firstIndex;  // bag index (by camera) of each calibration's second image
    };
    // In the first case each of two calibrations has a share of 300 / 2 = 150. The 1000 front
    // frames then give a stride of 1000 / 150 = 6 in whole division, so frames 0, 6, ... 996 make
    // 167 images, more than the share. In the last case both calibrations draw on all 60 frames
    // with a share of 10, again a stride of 6; the seventh interleaved frame is cam0's number 3.
    const Case cases[] = {
        {"quota is a divisor, not a cap", {{"front", 1000}, {"left", 100}}, {"front", "left"}, 300, {167, 100}, {6, 1}},
        {"fewer frames than the quota", {{"front", 20}}, {"front"}, 300, {20}, {1}},
        {"exactly the quota", {{"front", 300}}, {"front"}, 300, {300}, {1}},
        {"quota of one: the first frame only", {{"front", 50}, {"left", 50}}, {"front", "left"}, 3, {1, 1}, {-1, -1}},
        {"quota of zero", {{"front", 50}, {"left", 50}}, {"front", "left"}, 1, {1, 1}, {-1, -1}},
        {"no camera matches: all frames for each", {{"cam0", 40}, {"cam1", 20}}, {"front", "left"}, 20, {10, 10}, {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImageColorizer::Frame> frames;
        double t = 0;
        // Interleaved by time, as the bag gives them.
        size_t longest = 0;
        // The rounds below run as long as the camera with the most frames; a shorter camera drops
        // out once its frames are used up.
        for (const auto& [cam, count] : c.bag) longest = std::max(longest, size_t(count));
        // Each frame's bytes hold its camera and its index within that camera, as in "front#6",
        // and times rise by 0.01 s over all cameras together.
        for (size_t i = 0; i < longest; ++i)
            for (const auto& [cam, count] : c.bag)
                if (i < size_t(count)) frames.push_back(frame(t += 0.01, cam, cam + "#" + std::to_string(i)));
        std::vector<CameraCalibration> calibs;
        for (const auto& n : c.calibs) calibs.push_back(calib(n));
        // The folder is shared by the cases, so images left by the previous one would spoil the
        // file count below.
        fs::remove_all(dir.file("ds"));
        std::vector<double> progress;
        // The callback keeps each reported value, so both the number of calls and their order can
        // be checked.
        const int64_t n = writeBrushDataset(frames, calibs, walk(30), smallCloud(), dir.file("ds"), c.maxImages,
                                            [&](double p) { progress.push_back(p); });
        int64_t total = 0;
        for (auto k : c.perCalib) total += k;
        EXPECT_EQ(n, total);
        EXPECT_EQ(int64_t(listed(dir.file("ds/images")).size()), total);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        // One report per written image. This has to be an ASSERT, because back() on an empty
        // vector is undefined.
        ASSERT_EQ(int64_t(progress.size()), total);
        // Progress is measured against maxImages, not against the images really due: 20 images of
        // 300 end at 0.067, while two images with maxImages 1 are held at 1.
        EXPECT_EQ(progress.back(), std::min(1.0, double(total) / double(c.maxImages)));
        // The counter runs over all cameras.
        int64_t counter = 0;
        // Numbering carries on from one calibration to the next: after 167 front images the first
        // left one is left_0168.jpg, not left_0001.jpg.
        for (size_t k = 0; k < calibs.size(); ++k) {
            char name[64];
            std::snprintf(name, sizeof name, "ds/images/%s_%04lld.jpg", calibs[k].name.c_str(), (long long)(counter + 1));
            ASSERT_TRUE(fs::exists(dir.file(name))) << name;
            // The second image reveals the stride, because its content names the frame taken right
            // after frame 0.
            if (c.firstIndex[k] >= 0) {
                std::snprintf(name, sizeof name, "ds/images/%s_%04lld.jpg", calibs[k].name.c_str(), (long long)(counter + 2));
                const std::string content = readFile(dir.file(name));
                EXPECT_EQ(content.substr(content.find('#') + 1), std::to_string(c.firstIndex[k])) << name;
            }
            counter += c.perCalib[k];
        }
    }
}

TEST(FisheyeDataset, FailuresAndSafeNames) {
    TempDir dir;
    const auto frames = std::vector<ImageColorizer::Frame>{frame(1, "front", "A")};
    // Reduces the outcome of a call to a word. SplatError derives from std::runtime_error, so its
    // handler must come before the one for std::exception, or both kinds would be reported as
    // "io".
    auto kindOf = [&](const std::function<void()>& run) -> std::string {
        try {
            run();
        } catch (const SplatError& e) {
            return e.kind == SplatError::Kind::noFrames ? "noFrames" : "noTrajectory";
        } catch (const std::exception&) {
            return "io";
        }
        return "none";
    };
    // Calibrations and trajectory are both missing here, and noFrames is the answer expected: the
    // lack of images is reported ahead of the lack of poses.
    EXPECT_EQ(kindOf([&] { writeBrushDataset(frames, {}, {}, smallCloud(), dir.file("a"), 300); }), "noFrames");
    EXPECT_EQ(kindOf([&] { writeBrushDataset(frames, {calib("front")}, {}, smallCloud(), dir.file("a"), 300); }),
              "noTrajectory");
    EXPECT_EQ(kindOf([&] { writeBrushDataset(std::vector<ImageColorizer::Frame>{}, {calib("front")}, walk(2), smallCloud(), dir.file("a"), 300); }),
              "noFrames");
    EXPECT_EQ(SplatError(SplatError::Kind::noFrames).what(), std::string("Aucune image caméra trouvée dans le bag."));
    EXPECT_EQ(SplatError(SplatError::Kind::noTrajectory).what(), std::string("Aucune trajectoire (SLAM) disponible."));

    // A cloud file that cannot be written fails the dataset that names it.
    fs::create_directories(dir.file("b/points3d.ply/x"));
    EXPECT_EQ(kindOf([&] { writeBrushDataset(frames, {calib("front")}, walk(2), smallCloud(), dir.file("b"), 300); }),
              "io");
    // The index must not exist when the cloud it points to could not be written, or a half-made
    // dataset would look complete.
    EXPECT_FALSE(fs::exists(dir.file("b/transforms.json")));
    fs::create_directories(dir.file("c/transforms.json/x"));
    EXPECT_EQ(kindOf([&] { writeBrushDataset(frames, {calib("front")}, walk(2), smallCloud(), dir.file("c"), 300); }),
              "io");
    // Here the output folder itself cannot be created, because a plain file already has its name.
    writeFile(dir.file("d"), "a file where the folder goes");
    EXPECT_EQ(kindOf([&] { writeBrushDataset(frames, {calib("front")}, walk(2), smallCloud(), dir.file("d"), 300); }),
              "io");

    // Calibration names stay inside images/.
    struct Case {
        const char* calib;
        const char* file;
    };
    // Slashes and spaces become underscores while dots, hyphens and letter case stay, so
    // "../../evil" is one harmless file name with no folder part. A name that is empty or just
    // ".." is replaced by "camera".
    const Case cases[] = {{"../../evil", ".._.._evil_0001.jpg"}, {"..", "camera_0001.jpg"}, {"a b/c", "a_b_c_0001.jpg"},
                          {"", "camera_0001.jpg"}, {"Front-2.x", "Front-2.x_0001.jpg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calib);
        fs::remove_all(dir.file("e"));
        ASSERT_EQ(writeBrushDataset(frames, {calib(c.calib)}, walk(2), smallCloud(), dir.file("e"), 300), 1);
        EXPECT_EQ(listed(dir.file("e/images")), std::vector<std::string>{c.file});
        // Exactly these three entries: nothing temporary is left behind and no image has landed
        // outside images/.
        EXPECT_EQ(listed(dir.file("e")), (std::vector<std::string>{"images", "points3d.ply", "transforms.json"}));
    }
}

namespace {

// The simulated scan shared by the SplatScan tests, with the paths of its LiDAR and image bags.
// error stays empty when generation succeeded.
struct Scan {
    TempDir dir;
    std::string folder, bag, imageBag;
    std::string error;
};
// Set while the SplatScan suite runs, null before and after it.
Scan* scan_ = nullptr;

// A 20-second walk with a front and a left camera at 2 pictures a second.
Scan* makeScan() {
    auto* s = new Scan;
    s->folder = s->dir.file("scan");
    quarlis::scansim::ScanSimOptions o;
    o.seed = 3;
    o.durationSeconds = 20;
    o.pointsPerSweep = 1500;
    o.cameras.enabled = true;
    o.cameras.left = true;
    const auto r = quarlis::scansim::generateScan(s->folder, o);
    // A failure is only stored here, because ASSERT macros cannot be used in a function that
    // returns a value; SetUp turns it into a test failure.
    if (!r.ok) s->error = r.error;
    s->bag = r.bagPath;
    s->imageBag = r.imageBagPath;
    return s;
}

// The bag's pictures per camera in record order, compared with the files.
const char* kSameBytes = R"PY(
import sys, os, rosbag
bag, folder, mode = sys.argv[1:4]
per = {}
every = []
with rosbag.Bag(bag) as b:
    for topic, msg, t in b.read_messages():
        if not topic.endswith('/compressed'):
            continue
        cam = topic.split('/')[2][len('camera_'):]
        per.setdefault(cam, []).append(bytes(msg.data))
        every.append((t.to_nsec(), bytes(msg.data)))
if mode == 'photos':
    every.sort(key=lambda e: e[0])
    names = sorted(os.listdir(folder))
    assert names == ['%04d.jpg' % (k + 1) for k in range(len(every))], names[:3]
    for k, (_, data) in enumerate(every):
        assert open(os.path.join(folder, names[k]), 'rb').read() == data, names[k]
else:
    names = sorted(os.listdir(folder), key=lambda n: int(n.rsplit('_', 1)[1][:-4]))
    counts = {}
    for n in names:
        cam = n.rsplit('_', 1)[0]
        k = counts.get(cam, 0)
        counts[cam] = k + 1
        assert open(os.path.join(folder, n), 'rb').read() == per[cam][k], n
    assert counts == {c: len(v) for c, v in per.items()}, (counts, {c: len(v) for c, v in per.items()})
print(len(every))
)PY";

// Builds the scan once for all its tests. They share its folder, so each writes to an output
// folder of its own: photos, brush or brush-truth.
class SplatScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scan_ = makeScan(); }
    static void TearDownTestSuite() {
        delete scan_;
        scan_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use s()
        // without checking it.
        ASSERT_TRUE(scan_);
        ASSERT_EQ(scan_->error, "");
    }
    static Scan& s() { return *scan_; }
};

}  // namespace

TEST_F(SplatScan, PhotosAreTheBagsBytes) {
    // None of these nested folders exists yet, so the export has to create the parents as well.
    const std::string out = s().dir.file("photos/a/b");
    // Starts from a value other than 1, so that the 1.0 checked below can only come from the call.
    Progress::set(0.5);
    const int64_t n = doduz_export_photos(s().imageBag.c_str(), out.c_str());
    // Two cameras at 2 pictures a second over 20 seconds give about 80 pictures; 60 leaves some
    // margin.
    ASSERT_GT(n, 60);
    EXPECT_EQ(Progress::get(), 1.0);
    const auto py = runPython(kSameBytes, {s().imageBag, out, "photos"}, "python3-rosbag");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // The script prints the number of pictures it read from the bag, which ties the returned count
    // to an independent reader.
    EXPECT_EQ(std::stoll(py.out), n);

    // LZ4 chunks: the pictures come through the chunk reader.
    TempDir lz4;
    quarlis::scansim::ScanSimOptions o;
    o.seed = 4;
    o.durationSeconds = 4;
    o.pointsPerSweep = 500;
    o.cameras.enabled = true;
    o.cameras.lz4 = true;
    const auto small = quarlis::scansim::generateScan(lz4.file("scan"), o);
    ASSERT_TRUE(small.ok) << small.error;
    const int64_t m = doduz_export_photos(small.imageBagPath.c_str(), lz4.file("photos").c_str());
    ASSERT_GT(m, 4);
    const auto pyLz4 = runPython(kSameBytes, {small.imageBagPath, lz4.file("photos"), "photos"}, "python3-rosbag");
    ASSERT_EQ(pyLz4.exitCode, 0) << pyLz4.err;
    EXPECT_EQ(std::stoll(pyLz4.out), m);

    TempDir other;
    writeFile(other.file("IMAGE_empty.bag"), "not a bag");
    struct Case {
        const char* name;
        std::string bag, out;
    };
    writeFile(other.file("plain"), "a file");
    const Case cases[] = {
        {"no frames", other.file("IMAGE_empty.bag"), other.file("o1")},
        {"missing bag", other.file("none.bag"), other.file("o2")},
        {"output folder cannot be made", s().imageBag, other.file("plain/sub")},
        {"a picture cannot be written", s().imageBag, other.file("o3")},
    };
    // Only the second picture is blocked, by a folder of its name, so the export fails after one
    // file has been written.
    fs::create_directories(other.file("o3/0002.jpg/x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Progress must reach 1 after a failure too; otherwise a caller polling it would wait for
        // an end that does not come.
        Progress::set(0.5);
        int64_t r = 0;
        captured([&] { r = doduz_export_photos(c.bag.c_str(), c.out.c_str()); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(Progress::get(), 1.0);
    }
    EXPECT_EQ(readFile(other.file("o3/0001.jpg")), readFile(out + "/0001.jpg"));  // written before the failure stays
    // A null path is answered with the error code, not a crash.
    EXPECT_EQ(doduz_export_photos(nullptr, "x"), -1);
}

// Runs the whole path from the LiDAR bag to the dataset through the C entry, watching progress
// from a second thread, then goes through the failure codes.
TEST_F(SplatScan, DatasetThroughTheCInterface) {
    setEnvVar("DODUZ_VARU", "0");
    const std::string out = s().dir.file("brush");
    // Reset before the polling thread starts: a 1.0 left by an earlier test would be its first
    // sample and break the rising order checked below.
    Progress::set(0);
    std::atomic<bool> done{false};
    std::vector<double> seen;
    // Only this thread touches seen until it is joined, so the vector needs no lock; done is
    // atomic because both threads use it.
    std::thread poll([&] {
        while (!done) {
            seen.push_back(doduz_progress());
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int64_t n = 0;
    const std::string log = captured([&] { n = doduz_export_brush(s().bag.c_str(), out.c_str()); });
    // The thread is stopped and joined ahead of the first ASSERT. A failing ASSERT returns from
    // the test, and destroying a thread that is still joinable ends the program.
    done = true;
    poll.join();
    ASSERT_GT(n, 60) << log;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(doduz_progress(), 1.0);

    // In this mode the script demands each picture of each camera, so it also shows that the quota
    // thinned nothing here.
    const auto same = runPython(kSameBytes, {s().imageBag, out + "/images", "dataset"}, "python3-rosbag");
    ASSERT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(std::stoll(same.out), n);
    // The determinant check guards the change of axes: swapping two columns flips its sign and
    // negating three flips it back, so the result must still be a rotation with determinant +1,
    // not a mirror image.
    const auto check = runPython(R"PY(
import json, sys
import numpy as np
import open3d as o3d
out, n = sys.argv[1], int(sys.argv[2])
d = json.load(open(out + '/transforms.json'))
assert d['camera_model'] == 'OPENCV_FISHEYE' and d['ply_file_path'] == 'points3d.ply', d.keys()
assert len(d['frames']) == n
calib = json.load(open(sys.argv[3]))
for f in d['frames']:
    m = np.array(f['transform_matrix'])
    assert m.shape == (4, 4) and list(m[3]) == [0, 0, 0, 1]
    assert abs(np.linalg.det(m[:3, :3]) - 1) < 1e-9
    assert f['w'] == d['w'] and f['h'] == d['h']
pc = o3d.io.read_point_cloud(out + '/points3d.ply')
assert len(pc.points) > 10000 and not pc.has_colors(), len(pc.points)
print(len(pc.points))
)PY", {out, std::to_string(n), s().folder + "/calibration/calib.json"}, "python3-numpy python3-open3d");
    EXPECT_EQ(check.exitCode, 0) << check.err;

    // Failures of the C entry.
    TempDir other;
    // Each folder below lacks or spoils one input and is otherwise complete, so the code returned
    // can be traced to that input.
    fs::create_directories(other.file("nocal"));
    fs::create_symlink(s().bag, other.file("nocal/LIDAR_a.bag"));
    fs::copy(s().imageBag, other.file("nocal/IMAGE_a.bag"));
    fs::create_directories(other.file("noimage/calibration"));
    fs::create_symlink(s().bag, other.file("noimage/LIDAR_a.bag"));
    fs::copy(s().folder + "/calibration/calib.json", other.file("noimage/calibration/calib.json"));
    fs::create_directories(other.file("empty/calibration"));
    fs::create_symlink(s().bag, other.file("empty/LIDAR_a.bag"));
    fs::copy(s().folder + "/calibration/calib.json", other.file("empty/calibration/calib.json"));
    // The bag exists but holds no pictures, and its prefix is in lower case. The code expected is
    // -1, unlike the -2 of the folder with no image bag.
    writeFile(other.file("empty/image_a.bag"), "no pictures");
    writeFile(other.file("bad/LIDAR_a.bag"), "not a bag");
    struct Case {
        const char* name;
        const char* bag;
        // The table expects -2 when the calibration or the image bag is absent, and -1 when the
        // files are there but cannot be used.
        int64_t expected;
    };
    const Case cases[] = {
        {"no calibration", "nocal/LIDAR_a.bag", -2},
        {"no image bag", "noimage/LIDAR_a.bag", -2},
        {"an image bag without pictures", "empty/LIDAR_a.bag", -1},
        {"unreadable LiDAR bag", "bad/LIDAR_a.bag", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Progress::set(0.5);
        int64_t r = 0;
        const std::string l = captured([&] { r = doduz_export_brush(other.file(c.bag).c_str(), other.file("o").c_str()); });
        EXPECT_EQ(r, c.expected) << l;
        EXPECT_EQ(Progress::get(), 1.0);
    }
    setEnvVar("DODUZ_VARU", std::nullopt);
}

// The dataset posed on the simulator's true trajectory: every written matrix
// is the nearest pose times the inverse of the camera's mounting, as the
// dataset's convention has it. How far that puts what the camera sees from
// its pixels is measured and reported (points 3 m ahead of the camera on a
// 5 x 5 grid of directions, projected through the calibration with the
// mounting as the calibration defines it, camera to body, and with the
// written pose).
TEST_F(SplatScan, WrittenPosesAndWhereTheyPutThePixels) {
    const auto calibs = CameraCalibration::loadAll(s().folder);
    // Fatal, because the loops below walk the file's entries on the assumption that both cameras
    // are present.
    ASSERT_EQ(calibs.size(), 2u);
    const auto frames = ImageColorizer::extractFrames(s().imageBag);
    std::vector<TrajPose> truth;
    for (const auto& p : quarlis::scansim::readTum(s().folder + "/truth/truth.tum")) truth.push_back({p.time, p.pose});
    ASSERT_GT(truth.size(), 100u);
    const std::string out = s().dir.file("brush-truth");
    // The cloud is a single point since only the poses matter here. With 300 images for two
    // cameras each has a share of 150, above its roughly 40 frames, so no frame is skipped and the
    // entries line up one to one with the loop below.
    const int64_t n = writeBrushDataset(frames, calibs, truth, PointCloud({0}, {0}, {0}), out, 300);
    const auto parsed = nlohmann::json::parse(readFile(out + "/transforms.json"));
    ASSERT_EQ(int64_t(parsed["frames"].size()), n);

    // entry walks the file in the order it was written: all frames of the first calibration by
    // time, then those of the next.
    size_t entry = 0, inside = 0, total = 0;
    std::vector<double> offsets;
    for (const auto& c : calibs) {
        const SE3 E{expSO3(c.extrinsicRotation), c.extrinsicTranslation};
        for (const auto& f : frames) {
            if (f.cam != c.name) continue;
            ASSERT_LT(entry, parsed["frames"].size());
            const auto& m = parsed["frames"][entry++]["transform_matrix"];
            // Columns back from the file's axes: x = -col1, y = -col0, z = -col2.
            SE3 written;
            // Undoes the quarter turn and the axis flips to get the camera pose back. The file's
            // first column is minus the camera's y axis and its second is minus x, so the two are
            // exchanged here and all three change sign.
            for (int r = 0; r < 3; ++r) {
                written.R(r, 0) = -m[r][1].get<double>();
                written.R(r, 1) = -m[r][0].get<double>();
                written.R(r, 2) = -m[r][2].get<double>();
                written.t[r] = m[r][3].get<double>();
            }
            // The strict comparison keeps the earlier pose when two are equally near, the same
            // choice the writer makes for a frame halfway between them.
            size_t best = 0;
            for (size_t i = 1; i < truth.size(); ++i)
                if (std::fabs(truth[i].time - f.time) < std::fabs(truth[best].time - f.time)) best = i;
            const SE3 expected = truth[best].pose.compose(E.inverse());
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(written.t[r], expected.t[r], 1e-9);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(written.R(r, k), expected.R(r, k), 1e-12);
            }
            // The mounting taken as camera to body, without the inverse used in the written pose.
            // The difference between the two is what the pixel offsets measure.
            const SE3 camToWorld = truth[best].pose.compose(E);
            // The limit is 0.41 because repeated steps of 0.2 gather rounding errors, and a limit
            // of 0.4 could lose the last value. The five values run from -0.4 to 0.4.
            for (double u = -0.4; u <= 0.41; u += 0.2)
                for (double v = -0.4; v <= 0.41; v += 0.2) {
                    // The direction is scaled by the 3 m depth: u = -0.4 puts the point 1.2 m to
                    // the side.
                    const Vec3 pc{3 * u, 3 * v, 3};
                    const auto seen = c.projectF(pc);
                    ASSERT_TRUE(seen);
                    ++total;
                    // The point goes out to the world with the mounting as defined and comes back
                    // through the written pose. Were the two the same, it would land on its
                    // starting pixel.
                    const auto there = c.projectF(written.inverse().apply(camToWorld.apply(pc)));
                    // A point that no longer projects counts in total but not in inside, and adds
                    // no offset.
                    if (!there) continue;
                    ++inside;
                    offsets.push_back(std::hypot(there->first - seen->first, there->second - seen->second));
                }
        }
    }
    // No entry of the file is left over, so each one has been compared.
    ASSERT_EQ(int64_t(entry), n);
    std::sort(offsets.begin(), offsets.end());
    // -1 stands for no measurement, when no point stayed in the picture.
    const double median = offsets.empty() ? -1 : offsets[offsets.size() / 2];
    const double worst = offsets.empty() ? -1 : offsets.back();
    // These figures go to the test report and the console only; no assertion sets a limit on them.
    RecordProperty("points", int(total));
    RecordProperty("in_picture_with_written_pose", int(inside));
    RecordProperty("median_px", std::to_string(median));
    std::printf("written poses: %zu of %zu points stay in the picture, offset median %.1f px, worst %.1f px\n",
                inside, total, median, worst);
}
