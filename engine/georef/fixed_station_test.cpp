// The tripod scanner's calibration, chain, solver and station reconstruction
// on small hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "engine/core/common/numfmt.h"
#include "engine/georef/fixed_station.h"
#include "testing/peers.h"
#include "testing/scansim/tripod.h"

namespace talvex::FixedStationImport {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
using nlohmann::json;

constexpr double pi = std::numbers::pi;

// One camera_info entry. K is a row-major 3 x 3 matrix, so fx, cx, fy and cy sit at places 0, 2, 4
// and 5; coeff holds the four fisheye coefficients.
json camera(json K = {1000.0, 0, 2000, 0, 1000.0, 1500, 0, 0, 1}) {
    return {{"K", K}, {"coeff", {0.01, -0.002, 0.0003, -0.00004}}, {"image_width", 4000}, {"image_height", 3000}};
}

json pose(json rows = {{1, 0, 0, 0.1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}) { return {{"transform_matrix", rows}}; }

// A complete calibration that loads with all three cameras; each case spoils one part of a fresh
// one. json sorts its keys, so the text holds bottom, middle, top, and the order top, middle,
// bottom that the cases expect has to come from the loader.
json baseCalib() {
    return {{"device", {{"model", "JMK8"}}},
            {"theta_vec", {0.0, 0.0, 0.0}},
            {"trans_vec", {0.01, 0.02, 0.03}},
            {"camera_info", {{"bottom", camera()}, {"top", camera()}, {"middle", camera()}}},
            {"out_put", {{"top", pose()}, {"middle", pose()}, {"bottom", pose()}}}};
}

// Puts the text where loadCalibration looks for it: the function takes the project folder and
// finds calibration/calib.json below it. The text is written as it is, so it need not be JSON.
std::optional<Calibration> loadText(const std::string& text) {
    TempDir dir;
    fs::create_directories(dir.file("calibration"));
    writeFile(dir.file("calibration/calib.json"), text);
    return loadCalibration(dir.path());
}

std::vector<std::string> names(const Calibration& c) {
    std::vector<std::string> out;
    for (const Camera& cam : c.cameras) out.push_back(cam.name);
    return out;
}

// Two kinds of damage are told apart. Without three numbers in theta_vec or trans_vec nothing
// loads and one line is logged; a damaged camera entry or pose only leaves out that camera,
// without a word.
TEST(FixedStationCalibration, FileCases) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool loads;
        // The names expected, in order; left unchecked when loads is false.
        std::vector<std::string> cameras;
        std::string log;  // a line expected on standard error
    };
    const std::vector<std::string> all{"top", "middle", "bottom"};
    // The vectors count numbers, not entries: {"x", 0.1, 0.2, 0.3} holds three and loads, {0.1,
    // "y", 0.3} holds two and fails. Without out_put no camera has a pose, and the calibration
    // still loads with none; an unknown camera name is passed over.
    const std::vector<Case> cases = {
        {"as written", [](json&) {}, true, all, ""},
        {"integer K", [](json& j) { j["camera_info"]["top"]["K"] = {1000, 0, 2000, 0, 1000, 1500, 0, 0, 1}; }, true, all, ""},
        {"text then three numbers", [](json& j) { j["theta_vec"] = {"x", 0.1, 0.2, 0.3}; }, true, all, ""},
        {"theta_vec too short", [](json& j) { j["theta_vec"] = {0.1, "y", 0.3}; }, false, {},
         "stations fixes : theta_vec / trans_vec absents de calib.json"},
        {"no trans_vec", [](json& j) { j.erase("trans_vec"); }, false, {},
         "stations fixes : theta_vec / trans_vec absents de calib.json"},
        {"K of eight numbers", [](json& j) { j["camera_info"]["middle"]["K"] = {1, 0, 2, 0, 1, 3, 0, 0}; }, true,
         {"top", "bottom"}, ""},
        {"coeff of three", [](json& j) { j["camera_info"]["bottom"]["coeff"] = {0.1, 0.2, 0.3}; }, true,
         {"top", "middle"}, ""},
        {"a row of three entries", [](json& j) { j["out_put"]["top"]["transform_matrix"][1] = {0, 1, 0}; }, true,
         {"middle", "bottom"}, ""},
        {"two rows", [](json& j) { j["out_put"]["top"]["transform_matrix"] = {{1, 0, 0, 0}, {0, 1, 0, 0}}; }, true,
         {"middle", "bottom"}, ""},
        {"no out_put", [](json& j) { j.erase("out_put"); }, true, {}, ""},
        {"camera_info not an object", [](json& j) { j["camera_info"] = json::array(); }, true, {}, ""},
        {"camera entry not an object", [](json& j) { j["camera_info"]["top"] = 3; }, true, {"middle", "bottom"}, ""},
        {"unknown camera name", [](json& j) { j["camera_info"]["left"] = camera(); j["out_put"]["left"] = pose(); },
         true, all, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json j = baseCalib();
        c.edit(j);
        ::testing::internal::CaptureStderr();
        const auto calib = loadText(j.dump());
        // Collected before the ASSERT below: returning with the capture still open would break the
        // next CaptureStderr.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(calib.has_value(), c.loads);
        if (calib) {
            EXPECT_EQ(names(*calib), c.cameras);
        }
        if (c.log.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err, c.log + "\n");
    }
}

// Text that is no JSON, or JSON that is no object, fails without a line, unlike an object that
// lacks its vectors. The last step asks a folder with no calibration at all.
TEST(FixedStationCalibration, UnreadableFilesGiveNothingQuietly) {
    for (const char* text : {"", "not json", "[1, 2, 3]", "\"JMK8\"", "{\"theta_vec\": "}) {
        SCOPED_TRACE(text);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(loadText(text));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    TempDir empty;
    EXPECT_FALSE(loadCalibration(empty.path()));
}

TEST(FixedStationCalibration, Values) {
    json j = baseCalib();
    // theta_vec is a rotation vector in radians, taken from the numbers after the text; expSO3 of
    // them must equal axisR.
    j["theta_vec"] = {"text", 0.1, 0.2, 0.3};
    j["trans_vec"] = {0.5, -0.25, 2};
    j["camera_info"]["top"]["K"] = {900, 0, 2001, 0, 950, 1499, 0, 0, 1};
    j["camera_info"]["top"]["coeff"] = {0.1, 0.2, 0.3, 0.4, 0.5};
    // A missing or fractional size falls back to 8000 by 6000, each side on its own: middle loses
    // only its width and keeps a height of 3000.
    j["camera_info"]["middle"].erase("image_width");
    j["camera_info"]["bottom"]["image_height"] = 3000.5;
    const auto calib = loadText(j.dump());
    ASSERT_TRUE(calib);
    const Mat3 expected = expSO3({0.1, 0.2, 0.3});
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(calib->axisR(r, c), expected(r, c));
    EXPECT_EQ(calib->axisT, (Vec3{0.5, -0.25, 2}));
    const CameraCalibration& top = calib->cameras[0].calib;
    EXPECT_EQ((std::array{top.fx, top.fy, top.cx, top.cy}), (std::array{900.0, 950.0, 2001.0, 1499.0}));
    EXPECT_EQ((std::array{top.k1, top.k2, top.k3, top.k4}), (std::array{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(top.width, 4000);
    EXPECT_EQ(top.height, 3000);
    EXPECT_EQ(top.model, CameraCalibration::Model::fisheyeKB);
    EXPECT_EQ(top.convention, CameraCalibration::Convention::rotationOnly);
    EXPECT_EQ(top.name, "front");
    EXPECT_EQ(top.maxIncidentAngle, 120);
    EXPECT_EQ(calib->cameras[1].calib.width, 8000);  // absent
    EXPECT_EQ(calib->cameras[1].calib.height, 3000);
    EXPECT_EQ(calib->cameras[2].calib.width, 4000);
    EXPECT_EQ(calib->cameras[2].calib.height, 6000);  // not an integer
    // theta_vec [0, 0, 0] gives the identity.
    const auto zero = loadText(baseCalib().dump());
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->axisR, Mat3::identity());
}

// matrix4 reads the upper three rows of four entries into R and t. A missing fourth row is
// accepted; a row of three entries or a flat list is not.
TEST(FixedStationCalibration, Matrix4AndInverse) {
    const auto m = matrix4(json{{1, 0, 0, 0.1}, {0, 1, 0, 0}, {0, 0, 1, 0}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->R, Mat3::identity());
    EXPECT_EQ(m->t, (Vec3{0.1, 0, 0}));
    EXPECT_FALSE(matrix4(json{{1, 0, 0, 0.1}, {0, 1, 0}, {0, 0, 1, 0}}));
    EXPECT_FALSE(matrix4(json{1, 2, 3}));
    EXPECT_FALSE(matrix4(json::object()));
    // Non-numbers read as 0, a fourth row ignored.
    const auto odd = matrix4(json{{"a", 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, nullptr, 99}, {"x"}});
    ASSERT_TRUE(odd);
    // "a" stands at R(0, 0) and null at t.z, so both become 0; the fifth entry 99 is not read.
    EXPECT_EQ(odd->R(0, 0), 0);
    EXPECT_EQ(odd->R(2, 2), 11);
    EXPECT_EQ(odd->t, (Vec3{4, 8, 0}));

    // A pose with both turn and shift, so that an inverse with R transposed but t merely negated
    // would fail.
    Camera cam;
    cam.headFromCam = {expSO3({0.3, -0.2, 0.9}), {0.1, -0.05, 0.2}};
    const SE3 id = cam.camFromHead().compose(cam.headFromCam);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(id.R(r, c), r == c ? 1 : 0, 1e-12);
        EXPECT_NEAR(id.t[r], 0, 1e-12);
    }
}

// model comes first; SN is taken when model is missing, empty or not text. The result is four
// characters in upper case, as jmk8-2231 gives JMK8; an SN as short as jm gives an empty string.
TEST(FixedStationCalibration, DeviceModel) {
    struct Case {
        json j;
        std::string model;
    };
    const std::vector<Case> cases = {
        {{{"device", {{"model", "jmk8"}}}}, "JMK8"},
        {{{"device", {{"model", ""}, {"SN", "jmk8-2231"}}}}, "JMK8"},
        {{{"device", {{"SN", "jm"}}}}, ""},
        {{{"device", {{"model", 5}, {"SN", "diz7x"}}}}, "DIZ7"},
        {{{"device", "JMK8"}}, ""},
        {json::object(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.j.dump());
        EXPECT_EQ(deviceModel(c.j), c.model);
    }
}

TEST(FixedStationCalibration, FrameChanges) {
    // device x = -head z, device y = head y, device z = head x.
    EXPECT_EQ(deviceFromHead().apply({1, 2, 3}), (Vec3{-3, 2, 1}));
    // up x = device x, up y = device z, up z = -device y.
    EXPECT_EQ(upFromDevice().apply({1, 2, 3}), (Vec3{1, 3, -2}));
    // The same address twice: the function hands out one lasting object, so a reference to it may
    // be kept.
    EXPECT_EQ(&deviceFromHead(), &deviceFromHead());
}

// The Kannala-Brandt cameras of a generated calibration project as OpenCV's
// fisheye model does, across their field of view.
TEST(FixedStationCalibration, ProjectionAgainstOpenCv) {
    TempDir dir;
    quarlis::scansim::TripodOptions o;
    o.photoWidth = 4000;
    o.photoHeight = 3000;
    // Only the calibration is used, so photos are switched off and the scan is cut to one station,
    // a 0.2 s turn and 10 points a sweep.
    o.photos = false;
    o.stations = 1;
    o.turnSeconds = 0.2;
    o.pointsPerSweep = 10;
    ASSERT_TRUE(quarlis::scansim::generateTripodScan(dir.path(), o).ok);
    const auto calib = loadCalibration(dir.path());
    ASSERT_TRUE(calib);
    ASSERT_EQ(calib->cameras.size(), 3u);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const Camera& cam : calib->cameras) {
        SCOPED_TRACE(cam.name);
        const CameraCalibration& c = cam.calib;
        std::string pts;
        std::vector<std::pair<double, double>> ours;
        // Angles from the axis up to 89 degrees, all around.
        while (ours.size() < 2000) {
            const double th = unit(rng) * 89 * pi / 180, az = unit(rng) * 2 * pi, r = 0.5 + 10 * unit(rng);
            const Vec3 p{r * std::sin(th) * std::cos(az), r * std::sin(th) * std::sin(az), r * std::cos(th)};
            const auto uv = c.projectF(p);
            // A point without a projection is skipped before both lists grow, so row n of pts.txt
            // stays the partner of ours[n].
            if (!uv) continue;
            ours.push_back(*uv);
            pts += formatShortest(p.x) + " " + formatShortest(p.y) + " " + formatShortest(p.z) + "\n";
        }
        writeFile(dir.file("pts.txt"), pts);
        // Passes the eight lens values as one comma-separated argument in the order fx, fy, cx,
        // cy, k1 to k4, which the script unpacks by position; a changed order here needs the same
        // change there.
        const auto run = runPython(R"(
import sys, numpy as np, cv2
pts = np.loadtxt(sys.argv[1], ndmin=2)
p = [float(v) for v in sys.argv[2].split(',')]
K = np.array([[p[0], 0, p[2]], [0, p[1], p[3]], [0, 0, 1]], dtype=np.float64)
D = np.array(p[4:8], dtype=np.float64).reshape(4, 1)
uv, _ = cv2.fisheye.projectPoints(pts.reshape(-1, 1, 3), np.zeros((3, 1)), np.zeros((3, 1)), K, D)
for a, b in uv.reshape(-1, 2):
    print(repr(float(a)), repr(float(b)))
)",
                                   {dir.file("pts.txt"), formatShortest(c.fx) + "," + formatShortest(c.fy) + "," +
                                                             formatShortest(c.cx) + "," + formatShortest(c.cy) + "," +
                                                             formatShortest(c.k1) + "," + formatShortest(c.k2) + "," +
                                                             formatShortest(c.k3) + "," + formatShortest(c.k4)},
                                   "python3-opencv python3-numpy");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::istringstream in(run.out);
        double worst = 0;
        for (const auto& [u, v] : ours) {
            double a = 0, b = 0;
            in >> a >> b;
            worst = std::max({worst, std::abs(a - u), std::abs(b - v)});
        }
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(FixedStationChain, Solve6AgainstNumpy) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    std::string text;
    std::vector<std::array<double, 6>> ours;
    for (int s = 0; s < 20; ++s) {
        std::array<double, 36> A{};
        std::array<double, 6> b{};
        for (double& v : A) v = g(rng);
        for (double& v : b) v = g(rng);
        if (s % 2 == 0) {  // symmetric positive definite, as the ICP's normal equations
            std::array<double, 36> S{};
            // S = A transposed times A. The odd systems keep the plain random A, whose lack of
            // symmetry would show a matrix read by columns.
            for (int i = 0; i < 6; ++i)
                for (int j = 0; j < 6; ++j)
                    for (int k = 0; k < 6; ++k) S[size_t(6 * i + j)] += A[size_t(6 * k + i)] * A[size_t(6 * k + j)];
            A = S;
        }
        const auto x = solve6(A, b);
        ASSERT_TRUE(x);
        ours.push_back(*x);
        // solve6 adds 1e-9 to the diagonal, places 0, 7, 14 and so on to 35, so numpy must be
        // given the same matrix for the answers to agree.
        for (int k = 0; k < 36; ++k) text += formatShortest(A[size_t(k)] + (k % 7 == 0 ? 1e-9 : 0.0)) + " ";
        for (double v : b) text += formatShortest(v) + " ";
        text += "\n";
    }
    TempDir dir;
    writeFile(dir.file("systems.txt"), text);
    const auto run = runPython(R"(
import sys, numpy as np
for row in np.loadtxt(sys.argv[1], ndmin=2):
    x = np.linalg.solve(row[:36].reshape(6, 6), row[36:])
    print(' '.join(repr(float(v)) for v in x))
)",
                               {dir.file("systems.txt")}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream in(run.out);
    for (const auto& x : ours)
        for (double v : x) {
            double ref = 0;
            in >> ref;
            // The tolerance is relative for answers above 1 and absolute below, where a relative
            // one would shrink towards zero.
            EXPECT_NEAR(v, ref, 1e-9 * std::max(1.0, std::abs(ref)));
        }

    // A zero column is lifted by the 1e-9 added to the diagonal; one whose
    // pivot still falls below 1e-12 is singular.
    std::array<double, 36> A{};
    for (int k = 0; k < 5; ++k) A[size_t(7 * k)] = 1;
    const auto lifted = solve6(A, {1, 1, 1, 1, 1, 1});
    ASSERT_TRUE(lifted);
    EXPECT_NEAR((*lifted)[5], 1e9, 1);
    A[35] = -1e-9;  // cancels the added 1e-9
    EXPECT_FALSE(solve6(A, {1, 1, 1, 1, 1, 1}));
    A[35] = 1;
    // With the identity the lift costs next to nothing: 6 / (1 + 1e-9) misses 6 by about 6e-9,
    // within the 1e-8 allowed.
    const auto x = solve6(A, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)[5], 6, 1e-8);
}

// Covers a file with a fourth row, one without, one that is absent and one too short, in a single
// chain of five stations.
TEST(FixedStationChain, LoadChain) {
    TempDir dir;
    fs::create_directories(dir.file("filtered"));
    const SE3 a{expSO3({0, 0, 0.5}), {1, 2, 0}};
    const SE3 b{expSO3({0.1, 0, 0}), {0, -1, 0.5}};
    // Writes the pose by rows with tabs, double blanks and CR LF, so the reader may rely on no
    // single separator.
    const auto text = [](const SE3& T, bool lastRow) {
        std::string s;
        for (int r = 0; r < 3; ++r)
            s += formatShortest(T.R(r, 0)) + "\t" + formatShortest(T.R(r, 1)) + "  " + formatShortest(T.R(r, 2)) +
                 " " + formatShortest(T.t[r]) + "\r\n";
        return lastRow ? s + "0 0 0 1\n" : s;
    };
    writeFile(dir.file("filtered/filter2_to_filter1.txt"), text(a, true));
    writeFile(dir.file("filtered/filter3_to_filter2.txt"), text(b, false));
    writeFile(dir.file("filtered/filter5_to_filter4.txt"), "1 0 0 5\n0 1 0 x 0 0 1 7 junk\n");  // 11 numbers

    // Station 1 needs no file, so counts of 0 and 1 both give the identity alone.
    EXPECT_EQ(loadChain(dir.path(), 0).size(), 1u);
    EXPECT_EQ(loadChain(dir.path(), 1).size(), 1u);
    ::testing::internal::CaptureStderr();
    const auto chain = loadChain(dir.path(), 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The absent file is the only one logged; the short one for station 5 repeats a pose silently.
    EXPECT_EQ(err, "stations fixes : filter4_to_filter3.txt absent — station 4 non recalée\n");
    ASSERT_EQ(chain.size(), 5u);
    EXPECT_EQ(chain[0].R, Mat3::identity());
    // Station 3 goes to 2 by b and on to 1 by a, hence a.compose(b); the turns are about different
    // axes, so the reverse order would give another result.
    const SE3 ab = a.compose(b);
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(chain[1].t[r], a.t[r], 1e-12);
        EXPECT_NEAR(chain[2].t[r], ab.t[r], 1e-12);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(chain[2].R(r, c), ab.R(r, c), 1e-12);
    }
    // Missing (4) and short (5) files repeat the pose before them.
    EXPECT_EQ(chain[3].t, chain[2].t);
    EXPECT_EQ(chain[4].t, chain[2].t);
    EXPECT_EQ(chain[4].R, chain[2].R);
}

// Counting starts at the first point, so 5 points by 2 give 0, 2 and 4, and a step longer than the
// list still gives one.
TEST(FixedStationChain, Subsample) {
    const std::vector<Vec3> pts{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    EXPECT_EQ(subsample(pts, 1), pts);
    EXPECT_EQ(subsample(pts, 2), (std::vector<Vec3>{{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}));
    EXPECT_EQ(subsample(pts, 25), (std::vector<Vec3>{{0, 0, 0}}));
    EXPECT_TRUE(subsample({}, 25).empty());
}

// A set matched with itself gives zero residuals, so the first step is zero and the loop ends
// after one iteration with the identity exactly.
TEST(FixedStationChain, RefineOfASetAgainstItself) {
    std::vector<Vec3> pts;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) {
            pts.push_back({0.1 * i, 0.1 * j, 0});
            pts.push_back({0.1 * i, 0, 0.1 * j});
            pts.push_back({0, 0.1 * i, 0.1 * j});
        }
    ::testing::internal::CaptureStderr();
    const auto T = refine(pts, pts);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "stations fixes : recalage fin 0.000°, 0.0 mm\n");
    ASSERT_TRUE(T);
    EXPECT_EQ(T->R, Mat3::identity());
    EXPECT_EQ(T->t, (Vec3{0, 0, 0}));
    // Fewer than 200 matches: nothing, and no line.
    ::testing::internal::CaptureStderr();
    // 150 points can make at most 150 matches. refine gives up before its first solve and so
    // before the log line.
    EXPECT_FALSE(refine(std::vector<Vec3>(pts.begin(), pts.begin() + 150), pts));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Hand-made station bags.
struct BagFixture {
    TempDir dir;
    Calibration calib;  // axis transform left as the identity
    // Writes the bag and returns its path. The error is checked with EXPECT because an ASSERT
    // cannot return from a function with a result.
    std::string write(const std::vector<quarlis::scansim::TripodSweep>& sweeps,
                      const std::vector<quarlis::scansim::MotorSample>& motor, const std::string& name = "task1.bag") {
        const std::string path = dir.file(name);
        const std::string err = quarlis::scansim::writeTripodBag(path, sweeps, motor);
        EXPECT_EQ(err, "");
        return path;
    }
};

// Well above 1,000,000, so point times built on it are taken as absolute and the sweep's header is
// not added.
constexpr double T0 = 1700000000;

// A cloud point in LiDAR axes. The coordinates are cut to float, so the results can be compared to
// about 1e-6 only.
quarlis::scansim::CloudPoint at(double x, double y, double z, double time, float intensity = 50) {
    quarlis::scansim::CloudPoint p;
    p.x = float(x);
    p.y = float(y);
    p.z = float(z);
    p.intensity = intensity;
    p.timestamp = time;
    return p;
}

// 0, 90, 180 degrees at 0, 1, 2 s, then 180 held to 10 s (more than ten samples).
std::vector<quarlis::scansim::MotorSample> motorRamp() {
    // With the eight held samples that makes eleven, the least that reconstruct accepts; the ramp
    // of 90 degrees a second keeps the expected angles easy to follow.
    std::vector<quarlis::scansim::MotorSample> m{{T0, 0}, {T0 + 1, 90}, {T0 + 2, 180}};
    for (int k = 3; k <= 10; ++k) m.push_back({T0 + k, 180});
    return m;
}

// Runs points with known angles through the motor's turn and both range limits. The calibration is
// the identity, so each result is the turn about y alone.
TEST(FixedStationReconstruct, MotorAngleAndRanges) {
    BagFixture f;
    // Sine and cosine of 45 degrees. At 1.5 s the motor is halfway from 90 to 180, at 135: the
    // point (1, 0, 0) gets x = cos 135 = -0.707 and z = -sin 135 = -0.707.
    const double r2 = std::sqrt(0.5);
    struct Case {
        const char* name;
        quarlis::scansim::CloudPoint point;
        std::optional<Vec3> expected;  // none: dropped
    };
    const std::vector<Case> cases = {
        {"90 degrees at 1 s", at(1, 0, 0, T0 + 1), Vec3{0, 0, -1}},
        {"135 degrees at 1.5 s", at(1, 0, 0, T0 + 1.5), Vec3{-r2, 0, -r2}},
        {"y is the axis", at(0, 2, 0, T0 + 1.5), Vec3{0, 2, 0}},
        {"0.8 m kept", at(0, 0.8, 0, T0 + 3), Vec3{0, 0.8, 0}},
        {"60 m kept", at(0, 60, 0, T0 + 3), Vec3{0, 60, 0}},
        {"0.79 m dropped", at(0, 0.79, 0, T0 + 3), std::nullopt},
        {"60.01 m dropped", at(0, 60.01, 0, T0 + 3), std::nullopt},
        {"after the last sample", at(1, 0, 0, T0 + 10.05), Vec3{-1, 0, 0}},
    };
    quarlis::scansim::TripodSweep sweep{T0 + 0.9, {}};
    for (const Case& c : cases) sweep.points.push_back(c.point);
    // A sweep wholly before the motor's first sample adds nothing; one that
    // starts before it keeps its points, at the first angle.
    const std::vector<quarlis::scansim::TripodSweep> sweeps = {
        {T0 - 1, {at(1, 0, 0, T0 - 1), at(2, 0, 0, T0 - 0.5)}},
        {T0 - 0.2, {at(3, 0, 0, T0 - 0.2), at(3, 0, 0, T0 + 0)}},
        sweep,
        {T0 + 11, {at(5, 0, 0, T0 + 11), at(5, 0, 0, T0 + 11.1)}},
    };
    // The last sweep begins at 11 s, after the final sample at 10 s, and is dropped whole. The
    // point at 10.05 s stays, because its sweep began earlier, and takes the held 180 degrees.
    const Station st = reconstruct(f.write(sweeps, motorRamp()), f.calib, nullptr);
    std::vector<Vec3> expected{{3, 0, 0}, {3, 0, 0}};
    for (const Case& c : cases)
        if (c.expected) expected.push_back(*c.expected);
    ASSERT_EQ(st.points.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(st.points[i][k], expected[i][k], 1e-6);
    }
    EXPECT_EQ(st.intensity.size(), st.points.size());
    EXPECT_EQ(st.rgb, std::vector<uint8_t>(3 * st.points.size(), 0));
    EXPECT_EQ(st.colored, std::vector<bool>(st.points.size(), false));
}

TEST(FixedStationReconstruct, TimesAxisAndIntensity) {
    BagFixture f;
    // A turn about z leaves the points (0, 0, 1) in place, so only axisT moves them.
    f.calib.axisR = expSO3({0, 0, pi / 2});  // LiDAR x along head y
    f.calib.axisT = {0.5, 0, 0};
    // Equal sample times: the segment search never divides by their gap.
    std::vector<quarlis::scansim::MotorSample> motor{{T0, 0}, {T0 + 1, 90}, {T0 + 1, 100}, {T0 + 2, 180}};
    for (int k = 3; k <= 10; ++k) motor.push_back({T0 + k, 180});
    const std::vector<quarlis::scansim::TripodSweep> sweeps = {
        // Relative times (below 1e6) are counted from the header.
        {T0 + 1, {at(0, 0, 1, 0.5, 300), at(0, 0, 1, 0.0, -5), at(0, 0, 1, 0.5, 12.7)}},
    };
    const Station st = reconstruct(f.write(sweeps, motor), f.calib, nullptr);
    ASSERT_EQ(st.points.size(), 3u);
    // Head point (0.5, 0, 1); at 1.5 s the angle is 140 degrees. The point at
    // 1 s comes after it: the search stays on the segment of the second 1 s
    // sample, where the factor is 0 (100 degrees).
    const auto turned = [](double deg) {
        const double a = deg * pi / 180;
        return Vec3{std::cos(a) * 0.5 + std::sin(a) * 1, 0, -std::sin(a) * 0.5 + std::cos(a) * 1};
    };
    for (auto [i, deg] : {std::pair{0, 140.0}, {1, 100.0}, {2, 140.0}})
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(st.points[size_t(i)][k], turned(deg)[k], 1e-6) << i;
    // 300 is capped at 255, -5 raised to 0, and 12.7 truncated, not rounded, to 12.
    EXPECT_EQ(st.intensity, (std::vector<uint8_t>{255, 0, 12}));
}

// Too few samples or no cloud means badStation, with the bag's file name as the text; a file that
// is missing or no bag throws as well, of whichever type.
TEST(FixedStationReconstruct, UnusableBags) {
    BagFixture f;
    std::vector<quarlis::scansim::MotorSample> ten;
    for (int k = 0; k < 10; ++k) ten.push_back({T0 + k, 10.0 * k});
    const std::vector<quarlis::scansim::TripodSweep> one = {{T0 + 1, {at(1, 0, 0, T0 + 1)}}};
    struct Case {
        const char* name;
        std::vector<quarlis::scansim::TripodSweep> sweeps;
        std::vector<quarlis::scansim::MotorSample> motor;
    };
    const std::vector<Case> cases = {{"ten motor samples", one, ten}, {"no sweep", {}, motorRamp()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bag = f.write(c.sweeps, c.motor, "TASK7.bag");
        try {
            reconstruct(bag, f.calib, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const ImportError& e) {
            EXPECT_EQ(e.kind(), ImportError::Kind::badStation);
            EXPECT_STREQ(e.what(), "TASK7.bag");
        }
    }
    EXPECT_ANY_THROW(reconstruct(f.dir.file("missing.bag"), f.calib, nullptr));
    writeFile(f.dir.file("junk.bag"), "not a bag at all");
    EXPECT_ANY_THROW(reconstruct(f.dir.file("junk.bag"), f.calib, nullptr));
}

// Reserved from the decoded points: many empty sweeps reserve nothing.
TEST(FixedStationReconstruct, EmptySweepsReserveNothing) {
    BagFixture f;
    std::vector<quarlis::scansim::TripodSweep> sweeps(3000);
    for (size_t k = 0; k < sweeps.size(); ++k) sweeps[k].headerTime = T0 + 0.001 * double(k);
    // 200 is a multiple of 50, so this sweep brings the single report, 0.4 * 200 / 3000, about
    // 0.027. The empty sweeps return before the progress call.
    sweeps[200].points = {at(1, 0, 0, T0 + 0.2), at(2, 0, 0, T0 + 0.2)};
    std::vector<double> reported;
    const Station st = reconstruct(f.write(sweeps, motorRamp()), f.calib, [&](double v) { reported.push_back(v); });
    EXPECT_EQ(st.points.size(), 2u);
    EXPECT_LE(st.points.capacity(), 2u);
    // Progress after kept sweeps whose index is a multiple of 50 only.
    EXPECT_EQ(reported, (std::vector<double>{0.4 * 200 / 3000}));
}


// Colour from hand-made photos: uniform pictures per camera and head angle.
struct PhotoFixture {
    TempDir dir;
    Calibration calib;
    static constexpr int W = 64, H = 48;

    // The order of the calls matters: at equal distance the camera added first keeps the point.
    // The pose stays at its default.
    void addCamera(const std::string& name, CameraCalibration lens = kb()) {
        Camera cam;
        cam.name = name;
        cam.calib = lens;
        calib.cameras.push_back(cam);
    }
    static CameraCalibration kb() {
        CameraCalibration c;
        c.fx = c.fy = 20;
        c.cx = 32;
        c.cy = 24;
        c.width = 8000;  // the photo's own size counts
        c.height = 6000;
        return c;
    }
    // One colour over the whole picture, so the colour a point takes names the photo it came from,
    // whichever pixel was read.
    void photo(const std::string& camera, int angle, quarlis::scansim::Rgb8 rgb) {
        quarlis::scansim::RenderedPicture pic;
        pic.w = W;
        pic.h = H;
        for (int i = 0; i < W * H; ++i) pic.rgb.insert(pic.rgb.end(), rgb.begin(), rgb.end());
        fs::create_directories(dir.file("camera_" + camera));
        writeFile(photoPath(dir.path(), camera, angle), quarlis::scansim::encodePicture(pic, 100));
    }
    Station station(std::vector<Vec3> pts) {
        Station st;
        st.points = std::move(pts);
        st.intensity.assign(st.points.size(), 0);
        st.rgb.assign(3 * st.points.size(), 0);
        st.colored.assign(st.points.size(), false);
        return st;
    }
};

// A point in the head's x-z plane, turned from z towards x: 0 degrees is (0, 0, r), 90 degrees (r,
// 0, 0).
Vec3 atHeadAngle(double deg, double r) { return {std::sin(deg * pi / 180) * r, 0, std::cos(deg * pi / 180) * r}; }

// -1 stands for no colour, since black is a colour a photo can give.
std::array<int, 3> colourOf(const Station& st, size_t j) {
    if (!st.colored[j]) return {-1, -1, -1};
    return {st.rgb[3 * j], st.rgb[3 * j + 1], st.rgb[3 * j + 2]};
}

// A negative first channel in want asks for an uncoloured point. The 3 levels of slack take up the
// loss of JPEG compression.
void expectColour(const Station& st, size_t j, std::array<int, 3> want) {
    const auto got = colourOf(st, j);
    for (int k = 0; k < 3; ++k)
        if (want[0] < 0)
            EXPECT_EQ(got[size_t(k)], -1) << "point " << j;
        else
            EXPECT_NEAR(got[size_t(k)], want[size_t(k)], 3) << "point " << j;
}

// A point takes its colour from the photo in which it falls nearest the centre, unless it is too
// close or hidden.
TEST(FixedStationColour, WhichPhotoColoursAPoint) {
    const quarlis::scansim::Rgb8 red{220, 30, 30}, green{30, 200, 40}, blue{30, 40, 220};
    const std::array<int, 3> R{220, 30, 30}, G{30, 200, 40}, B{30, 40, 220}, none{-1, -1, -1};
    CameraCalibration shortLens = PhotoFixture::kb();
    shortLens.fx = shortLens.fy = 10;  // the same point falls nearer its centre
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, CameraCalibration>> cameras;  // top: red (blue at 60), middle: green
        std::vector<Vec3> points;
        std::vector<std::array<int, 3>> colours;
    };
    const auto kb = PhotoFixture::kb();
    // At 20 degrees the photo at 0 is 20 away and the one at 60 is 40 away; at 45 it is 45 against
    // 15. Behind a nearest point at 2.0 m, one 0.55 m farther keeps its colour and one 0.65 m
    // farther loses it.
    const std::vector<Case> cases = {
        {"equal distances: the earlier camera keeps it", {{"top", kb}, {"middle", kb}}, {{0, 0, 5}}, {R}},
        {"nearer the centre at 0 degrees", {{"top", kb}}, {atHeadAngle(20, 5)}, {R}},
        {"nearer the centre at 60 degrees replaces it", {{"top", kb}}, {atHeadAngle(45, 5)}, {B}},
        {"nearer the centre of a later camera", {{"top", kb}, {"middle", shortLens}}, {atHeadAngle(10, 5)}, {G}},
        {"0.2 m in front", {{"top", kb}}, {{0.02, 0, 0.2}, {0.02, 0, 0.2001}}, {none, R}},
        {"hidden behind the nearest of its cell",
         {{"top", kb}},
         {{0.05, 0.05, 2.0}, {0.06, 0.05, 2.55}, {0.07, 0.05, 2.65}},
         {R, R, none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhotoFixture f;
        for (const auto& [name, lens] : c.cameras) {
            f.addCamera(name, lens);
            for (int a : kPhotoAngles) f.photo(name, a, name == "middle" ? green : a == 60 ? blue : red);
        }
        Station st = f.station(c.points);
        std::vector<double> reported;
        const Exposure e = applyColor(st, f.dir.path(), f.calib, [&](double v) { reported.push_back(v); });
        EXPECT_EQ(e, (Exposure{1, 1}));
        EXPECT_EQ(reported.size(), 6 * c.cameras.size());
        for (size_t j = 0; j < c.points.size(); ++j) expectColour(st, j, c.colours[j]);
    }
}

TEST(FixedStationColour, LensModels) {
    struct Case {
        const char* name;
        std::function<void(CameraCalibration&)> lens;
        Vec3 point;
        bool coloured;
    };
    // The coefficients are all 0, so the cases differ only in their number and in the widest angle
    // allowed.
    const auto poly = [](size_t n, double maxDeg) {
        return [=](CameraCalibration& c) {
            c.model = CameraCalibration::Model::polyFisheye;
            c.poly.assign(n, 0.0);
            c.a11 = c.a22 = 20;
            c.maxIncidentAngle = maxDeg;
        };
    };
    const auto equirect = [](CameraCalibration& c) { c.model = CameraCalibration::Model::equirect; };
    // With 20 pixels a radian, 85 degrees sideways is 29.7 pixels from the centre, within the half
    // width of 32. (0, 5, 0.3) lies 86.6 degrees off along the height, 30.2 pixels, past the half
    // height of 24.
    const std::vector<Case> cases = {
        {"fisheye, 85 degrees off the axis", [](CameraCalibration&) {}, atHeadAngle(85, 5), true},
        {"fisheye, off the picture", [](CameraCalibration&) {}, {0, 5, 0.3}, false},
        {"polynomial, six coefficients", poly(6, 120), atHeadAngle(20, 5), true},
        {"polynomial, five coefficients", poly(5, 120), atHeadAngle(20, 5), false},
        {"polynomial, beyond its angle", poly(6, 15), atHeadAngle(20, 5), false},
        {"equirectangular", equirect, {0.3, -0.2, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhotoFixture f;
        CameraCalibration lens = PhotoFixture::kb();
        c.lens(lens);
        f.addCamera("top", lens);
        f.photo("top", 0, {200, 100, 50});
        Station st = f.station({c.point});
        applyColor(st, f.dir.path(), f.calib, nullptr);
        EXPECT_EQ(st.colored[0], c.coloured);
    }
}

TEST(FixedStationColour, NothingToColour) {
    PhotoFixture f;
    f.addCamera("top");
    Station none = f.station({});
    EXPECT_EQ(applyColor(none, f.dir.path(), f.calib, nullptr), (Exposure{1, 1}));
    Station st = f.station({{0, 0, 5}});
    // No photo at all, and a photo that does not decode.
    fs::create_directories(f.dir.file("camera_top"));
    writeFile(photoPath(f.dir.path(), "top", 0), "not a jpeg");
    std::vector<double> reported;
    EXPECT_EQ(applyColor(st, f.dir.path(), f.calib, [&](double v) { reported.push_back(v); }), (Exposure{1, 1}));
    EXPECT_FALSE(st.colored[0]);
    EXPECT_EQ(reported.size(), 6u);
    Calibration noCamera;
    EXPECT_EQ(applyColor(st, f.dir.path(), noCamera, nullptr), (Exposure{1, 1}));
}

TEST(FixedStationColour, NightTest) {
    // A station whose coloured points have these largest channels.
    const auto station = [](std::vector<uint8_t> maxima, size_t uncoloured = 0) {
        Station st;
        const size_t n = maxima.size() + uncoloured;
        st.points.assign(n, Vec3{});
        st.rgb.assign(3 * n, 0);
        st.colored.assign(n, false);
        for (size_t i = 0; i < maxima.size(); ++i) {
            // The largest value moves round red, green and blue while the other two stay 0, so
            // reading one fixed channel would give wrong figures.
            st.rgb[3 * i + i % 3] = maxima[i];
            st.colored[i] = true;
        }
        return st;
    };
    const auto repeat = [](std::vector<std::pair<size_t, uint8_t>> runs) {
        std::vector<uint8_t> v;
        for (auto [n, x] : runs) v.insert(v.end(), n, x);
        return v;
    };
    struct Case {
        const char* name;
        Station st;
        Exposure expected;
        std::string log;
    };
    // Even entries are 10, odd ones 255. A gain of 25.5 = 255 / 10 is possible only if the 255s
    // are passed over, that is if every second point is read.
    std::vector<uint8_t> alternating(400'000);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 255 : 10;
    // The gain is 255 over the high value, which counts as at least 8: 255 / 100 = 2.55, and 255 /
    // 8 = 31.875, shown as 31.9. A median of 10 is night and one of 50 is not; below 100 coloured
    // points nothing is judged. 2.55 prints as 2.5 because the double lies just under it.
    const std::vector<Case> cases = {
        {"99 coloured", station(repeat({{99, 5}}), 50), {1, 1}, ""},
        {"high 100", station(repeat({{150, 10}, {50, 100}})), {2.55, 0.45},
         "stations fixes : photos de nuit (médiane 10) — niveaux étirés ×2.5, gamma 0,45\n"},
        {"high 255", station(repeat({{150, 10}, {50, 255}})), {1, 0.45},
         "stations fixes : photos de nuit (médiane 10) — niveaux étirés ×1.0, gamma 0,45\n"},
        {"high below 8", station(repeat({{200, 3}})), {255.0 / 8, 0.45},
         "stations fixes : photos de nuit (médiane 3) — niveaux étirés ×31.9, gamma 0,45\n"},
        {"median 50", station(repeat({{100, 20}, {101, 50}})), {1, 1}, ""},
        {"every second of 400,000 points", station(alternating), {25.5, 0.45},
         "stations fixes : photos de nuit (médiane 10) — niveaux étirés ×25.5, gamma 0,45\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const Exposure e = exposure(c.st);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_NEAR(e.gain, c.expected.gain, 1e-12);
        EXPECT_EQ(e.gamma, c.expected.gamma);
    }
}

// The results follow 255 * (c * gain / 255) ^ gamma, cut to a whole number: 50 at 2.55 gives
// 127.5, half of 255, and 0.5 ^ 0.45 = 0.732 makes 186. Past 255 it is capped. A gain of 1 leaves
// the value alone even with gamma 0.45: 77 stays 77.
TEST(FixedStationColour, Stretch) {
    struct Case {
        double c;
        Exposure e;
        int out;
    };
    const std::vector<Case> cases = {
        {100, {2, 0.45}, 228}, {0, {2.55, 0.45}, 0},   {100, {2.55, 0.45}, 255}, {50, {2.55, 0.45}, 186},
        {255, {2.55, 0.45}, 255}, {77, {1, 0.45}, 77}, {200, {1, 1}, 200},
    };
    for (const Case& c : cases) EXPECT_EQ(int(stretched(c.c, c.e)), c.out) << c.c << " x" << c.e.gain;
    // The angle appears in the name as ten times the degrees: 300 becomes 3000.
    EXPECT_EQ(photoPath("/s/station3", "middle", 300), "/s/station3/camera_middle/camera_middle_3000_2000.jpg");
}

}  // namespace
}  // namespace talvex::FixedStationImport
