// The COLMAP text model and the pinhole splat-training files: strides, pose
// rules, camera lines, file names, failures, the seed selection; the model
// read back by COLMAP itself.
#include "engine/exports/colmap_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <random>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/rigid.h"
#include "engine/interface/options.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double kPi = 3.14159265358979323846;

// The bytes step by 31 modulo 251, so neighbouring channels and rows differ and the JPEG holds
// real content instead of one flat colour. The result is shared, so a whole list of frames can
// point at one encoded picture.
std::shared_ptr<const Bytes> pictureOf(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 31) % 251);
    return std::make_shared<const Bytes>(*E57Export::encodeJPEG(rgb.data(), w, h, 90));
}

// The calibration used by the model tests: the principal point (40, 60) is the middle of the 80 x
// 120 picture and k1 is the one distortion term set. The extrinsic keeps its default, which the
// pose checks rely on being the identity. Changing a number here changes the OPENCV_FISHEYE line
// expected below.
CameraCalibration camera(const std::string& name) {
    CameraCalibration c;
    c.name = name;
    c.fx = c.fy = 30;
    c.cx = 40;
    c.cy = 60;
    c.k1 = 0.01;
    c.width = 80;
    c.height = 120;
    return c;
}

std::vector<std::string> linesOf(const std::string& path) { return lignes(readFile(path), false); }

// Image lines of images.txt (the empty 2D-point lines left out).
std::vector<std::vector<std::string>> imageRows(const std::string& dir) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : linesOf(dir + "/sparse/0/images.txt")) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        // Splits on single spaces. The min() turns "not found" into the line's length, so the last
        // field is taken too and the next start lies past the end: "1 0.5" gives [0,1) and [2,5),
        // then a = 6 stops the loop. Two spaces in a row would give an empty field, which shows up
        // as a wrong field count.
        for (size_t a = 0, b; a <= line.size(); a = b + 1) {
            b = std::min(line.find(' ', a), line.size());
            f.push_back(line.substr(a, b - a));
        }
        rows.push_back(f);
    }
    return rows;
}

TEST(ColmapExport, NumbersAndNames) {
    EXPECT_EQ(ColmapExport::number(1.0), "1.0");
    EXPECT_EQ(ColmapExport::number(0.5), "0.5");
    EXPECT_EQ(ColmapExport::number(1e-05), "1e-05");
    EXPECT_EQ(ColmapExport::number(0.1f), "0.1");
    struct Case {
        const char* in;
        const char* out;
    };
    // Dots survive, so "../x" loses just its slash, while a name made of dots alone falls back to
    // "camera". Replacement goes byte by byte: "é" is two bytes in UTF-8 and becomes two
    // underscores.
    const Case cases[] = {{"front", "front"}, {"../x", ".._x"}, {"..", "camera"}, {"", "camera"},
                          {"a/b c", "a_b_c"},  {"cam-1.v2", "cam-1.v2"}, {"é", "__"}};
    for (const Case& c : cases) EXPECT_EQ(ColmapExport::fileSafeName(c.in), c.out) << c.in;
}

// Writes one dataset per case and recovers the camera centres from images.txt. The walk goes from
// x = 0 to x = 10 in 10 s, so an interpolated centre has x equal to the frame's time, while a
// nearest-pose centre is 0 or 10.
TEST(ColmapExport, StridesPosesAndCameras) {
    // Poses at t = 0 (origin) and t = 10 (x = 10, turned 90 degrees).
    const Trajectory traj = {{0, {Mat3(), {0, 0, 0}}}, {10, {expSO3({0, 0, kPi / 2}), {10, 0, 0}}}};
    const auto pic = pictureOf(80, 120);
    auto framesAt = [&](std::vector<double> times, const std::string& cam = "front") {
        std::vector<ImageColorizer::Frame> f;
        for (double t : times) f.push_back({t, pic, cam});
        return f;
    };
    std::vector<double> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(i);
    struct Case {
        const char* name;
        std::vector<ImageColorizer::Frame> frames;
        int64_t maxImages;
        double fov;
        std::vector<double> expectedTx;  // the camera centre's x of each written image
    };
    // Ten frames with maxImages 4 give a stride of 10 / 4 = 2, hence five images: the limit sets
    // the stride and is not a hard cap. A field of view of 0 selects the fisheye path with the
    // nearest pose, a positive one the interpolated pose. Times outside the walk take its end
    // poses, so -1 gives x = 0 and 12 gives x = 10.
    const Case cases[] = {
        {"maxImages 1: the first frame", framesAt(ten), 1, 60, {0}},
        {"maxImages 0: the first frame", framesAt(ten), 0, 60, {0}},
        {"10 frames, maxImages 4: stride 2", framesAt(ten), 4, 60, {0, 2, 4, 6, 8}},
        {"nearest pose: halfway takes the later", framesAt({5}), 10, 0, {10}},
        {"nearest pose: before and after", framesAt({-3, 14}), 10, 0, {0, 10}},
        {"interpolated pose (splat mode)", framesAt({2.5, -1, 12}), 10, 60, {2.5, 0, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<int64_t> progress;
        // Two cameras are calibrated but the frames come from "front" alone, so the checks below
        // also show that an unused camera stays out of cameras.txt. The empty cloud is a
        // consistent one and does not stop the export.
        const auto w = ColmapExport::write(traj, c.frames, {camera("front"), camera("left")}, PointCloud{}, dir.path(),
                                           c.maxImages, 100, c.fov, 64,
                                           [&](int64_t done, int64_t) { progress.push_back(done); });
        EXPECT_TRUE(w.unwritten.empty());
        ASSERT_EQ(w.images, int64_t(c.expectedTx.size()));
        const auto rows = imageRows(dir.path());
        ASSERT_EQ(rows.size(), c.expectedTx.size());
        for (size_t k = 0; k < rows.size(); ++k) {
            ASSERT_EQ(rows[k].size(), 10u);
            // The file stores the quaternion as w, x, y, z in fields 1 to 4, while this
            // constructor takes w last, hence field 1 in the final place.
            const Quaternion q{std::stod(rows[k][2]), std::stod(rows[k][3]), std::stod(rows[k][4]), std::stod(rows[k][1])};
            const SE3 w2c{Mat3::fromQuaternion(q), {std::stod(rows[k][5]), std::stod(rows[k][6]), std::stod(rows[k][7])}};
            // The stored translation is not the camera's position, so the pose has to be inverted
            // first. For the pose at x = 10 turned 90 degrees the file holds a translation of (0,
            // 10, 0), and the inverse gives back the centre (10, 0, 0).
            const Vec3 centre = w2c.inverse().t;
            // Poses differ by the extrinsic (identity rotation, zero translation here).
            EXPECT_NEAR(centre.x, c.expectedTx[k], 1e-9);
            // Ids and file names count the written images from 1, not the input frames: with
            // stride 2 the frame at t = 8 is image 5, "front_00005.jpg". The fixed "front_0000"
            // prefix holds as long as a case writes fewer than ten images.
            EXPECT_EQ(rows[k][0], std::to_string(k + 1));
            EXPECT_EQ(rows[k][9], "front_0000" + std::to_string(k + 1) + ".jpg");
            EXPECT_TRUE(fs::exists(dir.file("images/" + rows[k][9])));
            // Pinhole: every image on camera 1; fisheye: front is the first used camera.
            EXPECT_EQ(rows[k][8], "1");
        }
        EXPECT_EQ(progress.size(), c.expectedTx.size());
        const auto cams = linesOf(dir.file("sparse/0/cameras.txt"));
        // Two comment lines, then a single camera.
        ASSERT_EQ(cams.size(), 3u);
        // The focal length is half the side over the tangent of half the angle: 32 / tan(30
        // degrees), about 55.43 pixels. The expected text goes through number() as well, so the
        // comparison is exact to the last digit and depends on the same order of operations.
        if (c.fov > 0) {
            EXPECT_EQ(cams[2], "1 PINHOLE 64 64 " + ColmapExport::number(32 / std::tan(kPi * 60 / 360)) + " " +
                                   ColmapExport::number(32 / std::tan(kPi * 60 / 360)) + " 32.0 32.0");
            EXPECT_TRUE(fs::exists(dir.file("transforms.json")));
        } else {
            // Landscape-stored portrait picture 80 x 120 read as calibrated.
            EXPECT_EQ(cams[2], "1 OPENCV_FISHEYE 80 120 30.0 30.0 40.0 60.0 0.01 0.0 0.0 0.0");
            EXPECT_FALSE(fs::exists(dir.file("transforms.json")));
        }
        const auto images = linesOf(dir.file("sparse/0/images.txt"));
        EXPECT_EQ(images[2], "# (+ une ligne vide de points 2D par image)");
    }
}

// Three independent blocks, each with its own folder: frames without a calibration, inputs that
// give no image at all, and failures part way through an export. The five-point cloud has no
// colour and no intensity, and its z of 1e-5 makes the point lines use exponent notation.
TEST(ColmapExport, SkippedCamerasEmptyInputsAndFailures) {
    const Trajectory traj = {{0, {}}, {10, {}}};
    const auto pic = pictureOf(80, 120);
    PointCloud cloud;
    for (int i = 0; i < 5; ++i) {
        cloud.x.push_back(float(i));
        cloud.y.push_back(0.5f);
        cloud.z.push_back(1e-5f);
    }
    {
        SCOPED_TRACE("no calibration matches a frame");
        TempDir dir;
        // None of these names is calibrated. "back" comes twice so that the log has to count three
        // frames but name that camera once.
        std::vector<ImageColorizer::Frame> frames = {{1, pic, "back"}, {2, pic, "up"}, {3, pic, "back"}};
        ::testing::internal::CaptureStderr();
        const auto w = ColmapExport::write(traj, frames, {camera("front"), camera("left")}, cloud, dir.path(), 10, 10, 0, 64);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.images, 0);
        const auto cams = linesOf(dir.file("sparse/0/cameras.txt"));
        // With no frame matched, the calibrations are all listed instead of none: two comment
        // lines and two cameras, "left" being number 2.
        ASSERT_EQ(cams.size(), 4u);
        EXPECT_EQ(cams[3].substr(0, 17), "2 OPENCV_FISHEYE ");
        EXPECT_EQ(log, "COLMAP : 0 images écrites, 3 frames sans calibration (caméras back, up ; calibrées : front, "
                       "left), 0 échecs d'écriture JPEG dans " + dir.file("images") + "\n");
        // No colour, no intensity: 200 200 210 for every point.
        const auto points = linesOf(dir.file("sparse/0/points3D.txt"));
        // Two comment lines and five points, since a cap of 10 keeps them all. The last field of a
        // point line is COLMAP's reprojection error, written as 0.
        ASSERT_EQ(points.size(), 7u);
        EXPECT_EQ(points[2], "1 0.0 0.5 1e-05 200 200 210 0");
        EXPECT_EQ(points[6], "5 4.0 0.5 1e-05 200 200 210 0");
    }
    {
        SCOPED_TRACE("empty trajectory or no calibration");
        TempDir dir;
        fs::create_directories(dir.file("images"));
        // A leftover from an earlier export. Even when the trajectory is empty and no image can be
        // written, images/ must end up empty, so that a dataset cannot mix old and new pictures.
        // The sparse/0 folder is created but gets no model file.
        writeFile(dir.file("images/old.jpg"), "x");
        EXPECT_EQ(ColmapExport::write({}, {{1, pic, "front"}}, {camera("front")}, cloud, dir.path(), 10, 10, 60, 64).images, 0);
        EXPECT_TRUE(fs::is_empty(dir.file("images")));
        EXPECT_TRUE(fs::is_empty(dir.file("sparse/0")));
        EXPECT_EQ(ColmapExport::write(traj, {{1, pic, "front"}}, {}, cloud, dir.path(), 10, 10, 60, 64).images, 0);
    }
    {
        SCOPED_TRACE("an undecodable frame and an unwritable model file");
        TempDir dir;
        auto bad = std::make_shared<const Bytes>(Bytes{1, 2, 3});
        std::vector<ImageColorizer::Frame> frames = {{1, bad, "front"}, {2, pic, "front"}};
        ::testing::internal::CaptureStderr();
        // Turns the splat files off although the field of view is positive, which the last check
        // of this block confirms. The variable is process-wide, so it is unset right after the
        // call, before any check, to keep it from reaching the other tests.
        setEnvVar("DODUZ_BRUSH_DATASET", "0");
        // The progress callback runs after the output folders are set up and before the model is
        // written. Creating a non-empty directory named points3D.txt at that moment makes that one
        // file impossible to replace, while images.txt is still written and read back below.
        const auto w = ColmapExport::write(traj, frames, {camera("front")}, cloud, dir.path(), 10, 10, 60, 64,
                                           [&](int64_t, int64_t) { fs::create_directories(dir.file("sparse/0/points3D.txt/x")); });
        setEnvVar("DODUZ_BRUSH_DATASET", std::nullopt);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.images, 1);
        EXPECT_EQ(imageRows(dir.path())[0][9], "front_00001.jpg");  // the failed frame's id is reused
        EXPECT_NE(log.find("1 échecs d'écriture JPEG"), std::string::npos) << log;
        EXPECT_EQ(w.unwritten, (std::vector<std::string>{dir.file("sparse/0/points3D.txt")}));
        EXPECT_FALSE(fs::exists(dir.file("transforms.json")));
    }
}

// Checks the seed's selection by count and file size, then the axes of transforms.json. The walk
// has two poses 30 m apart, and the cloud mixes retained points with ones that must be refused for
// distance or colour.
TEST(ColmapExport, SplatSeedAndMatrices) {
    const Trajectory traj = {{0, {Mat3(), {0, 0, 0}}}, {1, {Mat3(), {30, 0, 0}}}};
    auto cloudOf = [](size_t near, size_t far) {
        PointCloud c;
        auto add = [&](float x, float y, float z, uint8_t r) {
            c.x.push_back(x);
            c.y.push_back(y);
            c.z.push_back(z);
            c.red.push_back(r);
            c.green.push_back(0);
            c.blue.push_back(0);
        };
        // These points lie about 1.4 to 1.8 m from the first pose, well within reach. The 500 far
        // ones and the two added after them must not count: the 99-point case reports exactly 99
        // in its log.
        for (size_t i = 0; i < near; ++i) add(float(i % 1000) * 0.001f, 1, 1, 10);
        for (size_t i = 0; i < far; ++i) add(0, 0, 20, 10);  // 20 m above the walk
        add(0, 12, 0, 10);   // exactly 12 m: not retained
        add(1, 1, 1, 0);     // black: never a seed
        return c;
    };
    struct Case {
        const char* name;
        size_t near;
        int64_t written;  // -1: no points.ply
    };
    // The stride is the retained count divided by 100000, rounded down: 150000 gives 1 and the
    // points are all written, 250000 gives 2 and half are. The seed may therefore hold more than
    // 100000 points. With 99 points the seed is refused, yet transforms.json is still written.
    const Case cases[] = {{"99 points", 99, -1}, {"150000 points: stride 1", 150000, 150000},
                          {"250000 points: stride 2", 250000, 125000}};
    const SE3 c2w{expSO3({0.1, 0.2, 0.3}), {1, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::testing::internal::CaptureStderr();
        const auto unwritten = ColmapExport::writeBrushDataset(dir.path(), {{"a_00001.jpg", c2w}}, traj,
                                                               cloudOf(c.near, 500), 100.5, 64);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(unwritten.empty());
        if (c.written < 0) {
            EXPECT_EQ(log, "dataset Brush : amorce trop pauvre (99 points colorisés à ≤ 12 m) — points.ply non écrit\n");
            EXPECT_FALSE(fs::exists(dir.file("points.ply")));
        } else {
            EXPECT_EQ(log, "dataset Brush : transforms.json (1 vues) + points.ply (" + std::to_string(c.written) +
                               " points d'amorce)\n");
            // A vertex takes 15 bytes, three floats and three colour bytes. The header is 174
            // bytes plus the digits of the count, so 150000 points make 2250000 + 174 + 6 =
            // 2250180 bytes. Any change to the header text changes the 174.
            EXPECT_EQ(fs::file_size(dir.file("points.ply")), 15 * size_t(c.written) + 174 + std::to_string(c.written).size());
        }
        const auto j = nlohmann::json::parse(readFile(dir.file("transforms.json")));
        EXPECT_EQ(j["camera_model"], "OPENCV");
        EXPECT_EQ(j["fl_x"], 100.5);
        EXPECT_EQ(j["w"], 64);
        EXPECT_EQ(j["frames"][0]["file_path"], "images/a_00001.jpg");
        // Going from y down, z forward to OpenGL's y up, z backward negates the second and third
        // columns of the rotation; the x column and the position stay. The values are compared
        // exactly, so the JSON text must read back to the same doubles.
        const auto& m = j["frames"][0]["transform_matrix"];
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(m[r][0].get<double>(), c2w.R(r, 0));
            EXPECT_EQ(m[r][1].get<double>(), -c2w.R(r, 1));
            EXPECT_EQ(m[r][2].get<double>(), -c2w.R(r, 2));
            EXPECT_EQ(m[r][3].get<double>(), c2w.t[r]);
        }
        // Compares raw text because parsing would hide the formatting: whole numbers keep their
        // ".0", there are no spaces, and the matrix's last row closes the file.
        EXPECT_NE(readFile(dir.file("transforms.json")).find("[0.0,0.0,0.0,1.0]]}]}"), std::string::npos);
    }
}

// The seed's points, chosen in chunks on several threads, against a plain
// search over every position: the same points in the same order, every
// stride-th one, on a walk whose cells fit a table and on one spread too wide
// for it.
TEST(ColmapExport, SeedPointsAgainstAPlainSearch) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    struct Case {
        const char* name;
        Trajectory walk;
        size_t points, stride;
    };
    // The winding walk is about 75 m long and swings 15 m to either side. In the other one,
    // coordinates near 60000 are about 4 mm apart as floats; the plain search reads the rounded
    // values back from the cloud, so both sides judge the same positions.
    Trajectory winding, spread;
    for (int k = 0; k < 150; ++k)
        winding.push_back({double(k), {Mat3(), {-40 + 0.5 * k, 15 * std::sin(k * 0.08), 1.5 + 0.01 * k}}});
    for (int k = 0; k < 60; ++k)  // two places 120 km apart
        spread.push_back({double(k), {Mat3(), {(k < 30 ? -60000.0 : 60000.0) + k, -3.0 * (k % 7), 1.2}}});
    const Case cases[] = {{"winding walk, stride 3", winding, 500000, 3}, {"two far places", spread, 120000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud;
        for (size_t i = 0; i < c.points; ++i) {
            // Points are drawn around a random pose in a box of 40 x 40 x 20 m. Its corners lie
            // beyond 12 m, so the cloud has points on both sides of the limit, and a point may be
            // near a pose other than the one it was drawn from.
            const Vec3 at = c.walk[size_t(u(rng) * float(c.walk.size() - 1))].pose.t;
            cloud.x.push_back(float(at.x + (u(rng) - 0.5) * 40));
            cloud.y.push_back(float(at.y + (u(rng) - 0.5) * 40));
            cloud.z.push_back(float(at.z + (u(rng) - 0.5) * 20));
            const bool black = u(rng) < 0.05f;
            // The red of a coloured point runs from 1 to 250, so it cannot turn out black by
            // chance when green and blue are both 0.
            cloud.red.push_back(black ? 0 : uint8_t(1 + i % 250));
            cloud.green.push_back(black ? 0 : uint8_t(i % 7));
            cloud.blue.push_back(black ? 0 : uint8_t(i % 3));
        }
        // The reference answer: indices in cloud order, black points dropped, a point kept when
        // some pose is strictly closer than 12 m (144 is 12 squared). The distance is taken to the
        // poses, not to the segments between them.
        std::vector<size_t> retained;
        for (size_t i = 0; i < c.points; ++i) {
            if (cloud.red[i] == 0 && cloud.green[i] == 0 && cloud.blue[i] == 0) continue;
            const Vec3 p{cloud.x[i], cloud.y[i], cloud.z[i]};
            if (std::any_of(c.walk.begin(), c.walk.end(),
                            [&](const TrajPose& q) { return dot(p - q.pose.t, p - q.pose.t) < 144; }))
                retained.push_back(i);
        }
        // The first case needs 300000 to 399999 retained points out of 500000 to give stride 3, so
        // changing the box, the walk or the random seed can break this check without any fault in
        // the selection.
        const size_t stride = retained.size() < 100000 ? 1 : retained.size() / 100000;
        EXPECT_EQ(stride, c.stride) << retained.size();
        // The vertex bytes as the file should hold them, 15 per point. Comparing bytes in sequence
        // catches a wrong order between the threads' chunks, which a comparison of counts or sets
        // would miss.
        std::string want;
        for (size_t k = 0; k < retained.size(); k += stride) {
            const size_t i = retained[k];
            const float xyz[3] = {cloud.x[i], cloud.y[i], cloud.z[i]};
            want.append(reinterpret_cast<const char*>(xyz), 12);
            want += char(cloud.red[i]);
            want += char(cloud.green[i]);
            want += char(cloud.blue[i]);
        }
        TempDir dir;
        ::testing::internal::CaptureStderr();
        // An empty frame list is not a failure: the seed depends on the walk and the cloud alone.
        EXPECT_TRUE(ColmapExport::writeBrushDataset(dir.path(), {}, c.walk, cloud, 100, 64).empty());
        ::testing::internal::GetCapturedStderr();
        const std::string ply = readFile(dir.file("points.ply"));
        // 11 is the length of "end_header" and its newline; the binary vertices start right after
        // it.
        const size_t body = ply.find("end_header\n") + 11;
        EXPECT_NE(ply.find("element vertex " + std::to_string(want.size() / 15) + "\n"), std::string::npos);
        // Keeps the comparison meaningful: between a quarter and nine tenths of the points must be
        // retained, so both keeping and refusing are exercised.
        EXPECT_GT(retained.size(), c.points / 4);
        EXPECT_LT(retained.size(), c.points * 9 / 10);
        ASSERT_EQ(ply.size() - body, want.size());
        // Compared through a boolean, so a mismatch does not print the whole binary body.
        EXPECT_TRUE(ply.compare(body, want.size(), want) == 0);
    }
}

// Lines of the export log with their numbers cut off: (text before the
// first digit run, the numbers).
std::vector<std::string> logLines(const std::string& dir) { return lignes(readFile(dir + "/_export_log.txt"), false); }

// Searching backwards from position 0 tests the start of the line alone. The conversion then stops
// at the first character that is not a digit, so words after the number do no harm.
int64_t numberAfter(const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return std::stoll(line.substr(prefix.size()));
}

// Generates one simulated scan, exports it as pinhole and as fisheye, has COLMAP read both models,
// then breaks the scan's folder step by step for the failure codes. The failures must come last,
// because they move the calibration and the image bag away.
TEST(ColmapEntry, ScansimScanThroughTheCInterface) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 6;
    o.pointsPerSweep = 4000;
    o.scanName = "jeu";
    o.writeLabels = false;
    o.operatorVisible = false;
    o.cameras.enabled = o.cameras.left = true;
    o.cameras.width = 240;
    o.cameras.height = 320;
    o.cameras.supersample = 1;
    const std::string folder = dir.file("scan");
    const auto scan = quarlis::scansim::generateScan(folder, o);
    ASSERT_TRUE(scan.ok) << scan.error;
    EngineOptions::reset();
    setEnvVar("DODUZ_VARU", "0");

    struct Case {
        const char* name;
        double fov;
        int64_t maxImages;
    };
    const Case cases[] = {{"pinhole with the splat files", 90, 8}, {"fisheye", 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither this folder nor its parent exists yet, so the export has to create the whole
        // path.
        const std::string out = dir.file(std::string("out-") + (c.fov > 0 ? "pinhole" : "fisheye") + "/deep");
        Progress::set(0);  // the previous export left 1.0
        std::atomic<bool> done{false};
        std::vector<double> seen;
        // The polling thread alone appends to `seen` until it is joined, and the main thread adds
        // the final value afterwards, so the vector needs no lock. Do not put an ASSERT between
        // the start and the join: its early return would destroy a running thread and end the
        // whole test program.
        std::thread poll([&] {
            while (!done) {
                seen.push_back(doduz_progress());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        ::testing::internal::CaptureStderr();
        const int32_t n = doduz_export_colmap(scan.bagPath.c_str(), out.c_str(), int32_t(c.maxImages), 200000, c.fov, 256);
        const std::string err = ::testing::internal::GetCapturedStderr();
        done = true;
        poll.join();
        seen.push_back(doduz_progress());
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(seen.back(), 1.0);
        ASSERT_GT(n, 3) << err;
        const auto lines = logLines(out);
        // The log's lines in order, compared by prefix because the rest holds counts that vary.
        // The seed's colouring lines and the tour's line belong to the pinhole export alone, which
        // also moves the "écriture ok" line from last to second to last.
        std::vector<std::string> expected = {"begin bag=LIDAR_jeu.bag", "lidar-bag lu : ", "slam ok ", "image-bag lu : ",
                                             "tri qualité ok : "};
        if (c.fov > 0) {
            expected.push_back("colorisation de l'amorce (dataset Brush)…");
            expected.push_back("amorce colorisée");
        }
        expected.push_back("écriture ok : ");
        if (c.fov > 0) expected.push_back("visite ok : ");
        ASSERT_EQ(lines.size(), expected.size()) << readFile(out + "/_export_log.txt");
        EXPECT_EQ(readFile(out + "/_export_log.txt").back(), '\n');
        for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(lines[k].rfind(expected[k], 0), 0u) << lines[k];
        EXPECT_EQ(lines[1], "lidar-bag lu : " + std::to_string(scan.sweeps) + " scans, " +
                                std::to_string(scan.imuSamples) + " imu");
        EXPECT_EQ(numberAfter(lines[3], "image-bag lu : "), scan.images);
        EXPECT_EQ(lines[expected.size() - (c.fov > 0 ? 2 : 1)], "écriture ok : " + std::to_string(n) + " images");
        if (c.fov > 0) {
            // One station every 5 s of the 6 s walk's front photos, and the last one.
            EXPECT_EQ(lines.back(), "visite ok : 2 stations");
            EXPECT_TRUE(fs::exists(out + "/visite/s001.d.js"));
        }
        EXPECT_EQ(fs::exists(out + "/visite"), c.fov > 0);
        EXPECT_EQ(int64_t(imageRows(out).size()), n);
        EXPECT_EQ(fs::exists(out + "/transforms.json"), c.fov > 0);
        EXPECT_EQ(fs::exists(out + "/points.ply"), c.fov > 0) << err;

        // COLMAP reads the model with our counts, and its binary form converted
        // back gives our values.
        auto analysed = quarlis::testing::runPeer({"colmap", "model_analyzer", "--path", out + "/sparse/0"}, "colmap");
        ASSERT_EQ(analysed.exitCode, 0) << analysed.err;
        const std::string report = analysed.out + analysed.err;
        EXPECT_NE(report.find("Cameras: " + std::string(c.fov > 0 ? "1" : "2")), std::string::npos) << report;
        EXPECT_NE(report.find("Images: " + std::to_string(n)), std::string::npos) << report;
        // The model goes from text to binary and back to text through COLMAP. Ids and names must
        // return as the same strings; the seven pose numbers are compared as values, since COLMAP
        // may print the same double differently.
        const std::string bin = out + "/bin", back = out + "/back";
        fs::create_directories(bin);
        fs::create_directories(back);
        ASSERT_EQ(quarlis::testing::runPeer({"colmap", "model_converter", "--input_path", out + "/sparse/0",
                                             "--output_path", bin, "--output_type", "BIN"}, "colmap").exitCode, 0);
        ASSERT_EQ(quarlis::testing::runPeer({"colmap", "model_converter", "--input_path", bin, "--output_path", back,
                                             "--output_type", "TXT"}, "colmap").exitCode, 0);
        const auto ours = imageRows(out);
        std::vector<std::vector<std::string>> theirs;
        for (const auto& line : linesOf(back + "/images.txt")) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            for (size_t a = 0, b; a <= line.size(); a = b + 1) {
                b = std::min(line.find(' ', a), line.size());
                f.push_back(line.substr(a, b - a));
            }
            theirs.push_back(f);
        }
        ASSERT_EQ(theirs.size(), ours.size());
        for (size_t k = 0; k < ours.size(); ++k) {
            EXPECT_EQ(theirs[k][0], ours[k][0]);
            EXPECT_EQ(theirs[k][8], ours[k][8]);
            EXPECT_EQ(theirs[k][9], ours[k][9]);
            for (int v = 1; v <= 7; ++v) EXPECT_NEAR(std::stod(theirs[k][size_t(v)]), std::stod(ours[k][size_t(v)]), 1e-12);
        }
    }

    // Failures: an unreadable bag, no calibration, no image bag; the last two
    // are found before the LiDAR bag is read, so no SLAM runs for them.
    struct Failure {
        const char* name;
        std::function<void()> prepare;
        std::string bag;
        int32_t result;
        size_t logLines;
    };
    // The rows depend on their order: the second moves the calibration out, the third puts it back
    // before moving the image bag out. They also share one output folder, so finding exactly two
    // log lines in each shows that an export starts its log afresh.
    const Failure failures[] = {
        {"no bag", [] {}, dir.file("scan/LIDAR_none.bag"), -1, 2},
        {"no calibration", [&] { fs::rename(folder + "/calibration", dir.file("calibration")); }, scan.bagPath, -2, 2},
        {"no image bag",
         [&] {
             fs::rename(dir.file("calibration"), folder + "/calibration");
             fs::rename(scan.imageBagPath, dir.file("image.bag"));
         },
         scan.bagPath, -3, 2},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        f.prepare();
        const std::string out = dir.file("fail");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(doduz_export_colmap(f.bag.c_str(), out.c_str(), 8, 1000, 90, 128), f.result);
        ::testing::internal::GetCapturedStderr();
        // Progress reaches 1.0 on failure too, so a caller waiting for the end is not left
        // hanging.
        EXPECT_EQ(doduz_progress(), 1.0);
        const auto lines = logLines(out);
        ASSERT_EQ(lines.size(), f.logLines);
        EXPECT_EQ(lines[0], "begin bag=" + fs::path(f.bag).filename().string());
        if (f.result == -1) {
            EXPECT_EQ(lines[1].rfind("erreur : ", 0), 0u);
        }
        if (f.result == -2) {
            EXPECT_EQ(lines[1], "pas de calibration caméra");
        }
        if (f.result == -3) {
            EXPECT_EQ(lines[1], "pas de bag IMAGE");
        }
        EXPECT_FALSE(fs::exists(out + "/sparse/0/images.txt"));
    }
    setEnvVar("DODUZ_VARU", std::nullopt);
}

// The 360 camera's path through the driver, with built cameras given in place
// of the video's synchronisation and stitching.
TEST(ColmapEntry, The360CameraPaths) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 5;
    o.pointsPerSweep = 3000;
    o.scanName = "tour";
    o.writeLabels = false;
    o.operatorVisible = false;
    o.cameras.enabled = true;
    o.cameras.width = 120;
    o.cameras.height = 160;
    o.cameras.supersample = 1;
    const auto scan = quarlis::scansim::generateScan(dir.file("scan"), o);
    ASSERT_TRUE(scan.ok) << scan.error;
    setEnvVar("DODUZ_VARU", "0");

    std::vector<uint8_t> rgb(128 * 64 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 7) % 253);
    const auto panorama = std::make_shared<const Bytes>(*E57Export::encodeJPEG(rgb.data(), 128, 64, 90));
    Built360 cam;
    cam.calib.name = "x360";
    cam.calib.model = CameraCalibration::Model::equirect;
    cam.calib.width = 128;
    cam.calib.height = 64;
    // Logged with two decimals, hence the 0.87 in the expected lines.
    cam.corr = 0.873;
    for (double t : {1.0, 2.0, 3.0}) cam.frames.push_back({t, panorama});
    int builds = 0;
    // Stands in for the real camera builder and checks that the driver passes it a filled cloud
    // and trajectory, so the build comes after the SLAM. It shifts the times in a copy; shifting
    // `cam` itself would add the offset again in the next case.
    const Build360 built = [&](const std::string&, const std::vector<ImuSample>&, const PointCloud& cloud,
                               const Trajectory& trajectory) -> std::optional<Built360> {
        ++builds;
        EXPECT_GT(cloud.count(), 1000);
        EXPECT_GT(trajectory.size(), 10u);
        // The frames on the trajectory's clock.
        Built360 c = cam;
        for (auto& f : c.frames) f.time += trajectory.front().time;
        return c;
    };
    // Counts the call but gives no camera, which must send the driver back to the scanner cameras.
    const Build360 none = [&](const std::string&, const std::vector<ImuSample>&, const PointCloud&,
                              const Trajectory&) -> std::optional<Built360> {
        ++builds;
        return std::nullopt;
    };
    struct Case {
        const char* name;
        bool option;
        const char* exportSwitch;
        const char* streetview;
        const Build360* build;
        int32_t result;  // -100: the scanner cameras' count
        std::vector<std::string> tail;  // the log after "slam ok"
    };
    // Three panoramas cut into four views each give the 12 images; street view keeps the panoramas
    // whole, hence 3. The fourth row asks for street view with a builder that gives nothing and
    // must end as an ordinary export. A null switch means the variable is unset.
    const Case cases[] = {
        {"360 dataset", true, nullptr, nullptr, &built, 12,
         {"360 externe posée : 3 frames (corrélation 0.87)", "écriture 360 ok : 12 images posées"}},
        {"asked by DODUZ_360_EXPORT", false, "1", nullptr, &built, 12,
         {"360 externe posée : 3 frames (corrélation 0.87)", "écriture 360 ok : 12 images posées"}},
        {"street view", true, nullptr, "1", &built, 3,
         {"360 externe posée : 3 frames (corrélation 0.87)", "streetview : 3 panoramas posés"}},
        {"no usable 360 camera: the scanner cameras", true, nullptr, "1", &none, -100,
         {"image-bag lu : ", "tri qualité ok : ", "écriture ok : "}},
        {"not asked", false, "0", nullptr, &built, -100, {"image-bag lu : ", "tri qualité ok : ", "écriture ok : "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptionsValues v;
        v.export360 = c.option;
        EngineOptions::setAll(v);
        setEnvVar("DODUZ_360_EXPORT", c.exportSwitch ? std::optional<std::string>(c.exportSwitch) : std::nullopt);
        setEnvVar("DODUZ_STREETVIEW", c.streetview ? std::optional<std::string>(c.streetview) : std::nullopt);
        const std::string out = dir.file(std::string("out-") + c.name);
        builds = 0;
        ::testing::internal::CaptureStderr();
        const int32_t n = exportColmapImpl(scan.bagPath, out, 40, 5000, 0, 64, *c.build);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Progress::get(), 1.0);
        // The builder runs once when the option or the variable asks for it, otherwise not at all.
        // The option is tested first, so a row with a null switch must have it set: a null pointer
        // cannot be compared with a string.
        EXPECT_EQ(builds, c.option || c.exportSwitch == std::string("1") ? 1 : 0);
        const auto lines = logLines(out);
        // The three common lines are the beginning, the LiDAR bag and the SLAM; the row's own tail
        // follows.
        ASSERT_EQ(lines.size(), 3 + c.tail.size()) << readFile(out + "/_export_log.txt") << err;
        EXPECT_EQ(lines[2].rfind("slam ok ", 0), 0u);
        for (size_t k = 0; k < c.tail.size(); ++k) EXPECT_EQ(lines[3 + k].rfind(c.tail[k], 0), 0u) << lines[3 + k];
        if (c.result == -100) {
                EXPECT_EQ(lines.back(), "écriture ok : " + std::to_string(n) + " images");
            EXPECT_GT(n, 0);
            EXPECT_FALSE(fs::exists(out + "/streetview"));
        } else {
            EXPECT_EQ(n, c.result) << err;
            EXPECT_EQ(lines.back(), c.tail.back());
        }
        if (c.streetview && c.build == &built) {
            EXPECT_TRUE(fs::exists(out + "/streetview/eq00002.depth"));
            EXPECT_EQ(nlohmann::json::parse(readFile(out + "/streetview/nodes.json"))["nodes"].size(), 3u);
        } else if (c.result == 12) {
            EXPECT_EQ(imageRows(out).size(), 12u);
            // With four views per panorama, row 4 is the first view of the second one. Panoramas
            // are numbered from 0, hence eq00001, and likewise eq00002 is the last of the three.
            EXPECT_EQ(imageRows(out)[4][9], "eq00001_y000.jpg");
        }
    }
    // Options and environment outlive the test, so both are put back for whichever test runs next.
    EngineOptions::reset();
    for (const char* name : {"DODUZ_VARU", "DODUZ_360_EXPORT", "DODUZ_STREETVIEW"}) setEnvVar(name, std::nullopt);
}

}  // namespace
}  // namespace talvex
