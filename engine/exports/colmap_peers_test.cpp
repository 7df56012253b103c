// The datasets read by their real consumers: COLMAP triangulates the pinhole
// and 360 models from our poses (SIFT on the images, our cameras and poses
// held fixed), the splat trainers' matrices put the painted markers where the
// images show them, and Open3D reads the seed points.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/colour/camera_calibration.h"
#include "engine/exports/colmap_export.h"
#include "engine/exports/streetview_export.h"
#include "engine/extraction/reproject.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "testing/colmap_dataset.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/markers.h"
#include "testing/scansim/scansim.h"
#include "testing/textured_room.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;

struct Triangulated {
    double meanError = -1;     // pixels
    std::vector<Vec3> points;  // triangulated from the images alone
    int pairs = 0;             // of images matched
    std::string log;
};

std::vector<std::string> fieldsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f;
}

// COLMAP on a dataset folder: CPU SIFT with the model's single pinhole
// camera, the images imported in id order, every pair of images whose optical
// axes lie within 80 degrees of each other matched (pairs facing apart share
// no surface, and their matching took most of the time), then points
// triangulated with our poses held fixed.
Triangulated triangulate(const std::string& dir) {
    Triangulated out;
    std::string cameraParams, list, pairs;
    {
        std::istringstream in(readFile(dir + "/sparse/0/cameras.txt"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const auto f = fieldsOf(line);
            EXPECT_EQ(f[1], "PINHOLE");
            cameraParams = f[4] + "," + f[5] + "," + f[6] + "," + f[7];
        }
        // Each image's optical axis in the world: the third row of its
        // world-to-camera rotation.
        std::vector<std::pair<std::string, Vec3>> axes;
        std::istringstream images(readFile(dir + "/sparse/0/images.txt"));
        for (std::string line; std::getline(images, line);) {
            if (line.empty() || line[0] == '#') continue;
            const auto f = fieldsOf(line);
            list += f[9] + "\n";
            const double w = std::stod(f[1]), x = std::stod(f[2]), y = std::stod(f[3]), z = std::stod(f[4]);
            axes.push_back({f[9], {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}});
        }
        const double within = std::cos(80 * M_PI / 180);
        for (size_t a = 0; a < axes.size(); ++a)
            for (size_t b = a + 1; b < axes.size(); ++b)
                if (dot(axes[a].second, axes[b].second) > within) {
                    pairs += axes[a].first + " " + axes[b].first + "\n";
                    ++out.pairs;
                }
    }
    quarlis::testing::writeFile(dir + "/list.txt", list);
    quarlis::testing::writeFile(dir + "/pairs.txt", pairs);
    const std::string db = dir + "/colmap.db", tri = dir + "/tri", txt = dir + "/tri-txt";
    fs::create_directories(tri);
    fs::create_directories(txt);
    const std::vector<std::vector<std::string>> steps = {
        {"colmap", "feature_extractor", "--database_path", db, "--image_path", dir + "/images", "--image_list_path",
         dir + "/list.txt", "--ImageReader.camera_model", "PINHOLE", "--ImageReader.single_camera", "1",
         "--ImageReader.camera_params", cameraParams, "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", "4",
         "--SiftExtraction.max_num_features", "1500"},
        {"colmap", "matches_importer", "--database_path", db, "--match_list_path", dir + "/pairs.txt", "--match_type",
         "pairs", "--SiftMatching.use_gpu", "0", "--SiftMatching.num_threads", "4"},
        {"colmap", "point_triangulator", "--database_path", db, "--image_path", dir + "/images", "--input_path",
         dir + "/sparse/0", "--output_path", tri, "--clear_points", "1", "--Mapper.num_threads", "4"},
        {"colmap", "model_analyzer", "--path", tri},
        {"colmap", "model_converter", "--input_path", tri, "--output_path", txt, "--output_type", "TXT"},
    };
    for (const auto& argv : steps) {
        const auto r = runPeer(argv, "colmap");
        out.log += r.out + r.err;
        if (r.exitCode != 0) {
            ADD_FAILURE() << argv[1] << " failed:\n" << r.out << r.err;
            return out;
        }
        if (argv[1] == "model_analyzer") {
            const auto at = (r.out + r.err).find("Mean reprojection error: ");
            if (at != std::string::npos) out.meanError = std::stod((r.out + r.err).substr(at + 25));
        }
    }
    std::istringstream points(readFile(txt + "/points3D.txt"));
    for (std::string line; std::getline(points, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = fieldsOf(line);
        out.points.push_back({std::stod(f[1]), std::stod(f[2]), std::stod(f[3])});
    }
    return out;
}

// Distance from a point to the textured room's nearest surface.
double roomDistance(const Vec3& p) {
    using quarlis::testing::TexturedRoom;
    double d = std::min({std::fabs(TexturedRoom::kX - std::fabs(p.x)), std::fabs(TexturedRoom::kY - std::fabs(p.y)),
                         std::fabs(p.z), std::fabs(TexturedRoom::kZ - p.z)});
    for (const auto& c : TexturedRoom::pillars)
        d = std::min(d, std::fabs(std::hypot(p.x - c[0], p.y - c[1]) - TexturedRoom::kRadius));
    return d;
}

// Blotches of 4 to 30 cm (value noise): the textured room's own paint is too
// smooth for SIFT to find much.
double blotches(const Vec3& q) {
    auto hash = [](int64_t x, int64_t y, int64_t z) {
        uint64_t h = uint64_t(x) * 0x9E3779B97F4A7C15ULL ^ uint64_t(y) * 0xC2B2AE3D27D4EB4FULL ^ uint64_t(z) * 0x165667B19E3779F9ULL;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 32;
        return double(h & 0xFFFF) / 65535.0;
    };
    auto noise = [&](const Vec3& p) {
        const double fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
        const double ax = p.x - fx, ay = p.y - fy, az = p.z - fz;
        double v = 0;
        for (int dx = 0; dx < 2; ++dx)
            for (int dy = 0; dy < 2; ++dy)
                for (int dz = 0; dz < 2; ++dz)
                    v += hash(int64_t(fx) + dx, int64_t(fy) + dy, int64_t(fz) + dz) * (dx ? ax : 1 - ax) *
                         (dy ? ay : 1 - ay) * (dz ? az : 1 - az);
        return v;
    };
    const double v = 0.55 * noise(q / 0.3) + 0.3 * noise(q / 0.1 + Vec3{7, 3, 1}) + 0.15 * noise(q / 0.04);
    return 255 * std::clamp((v - 0.5) * 2.2 + 0.5, 0.0, 1.0);
}

// The room's panorama (as TexturedRoom::photo) painted with blotches.
std::shared_ptr<const Bytes> blotchedPanorama(const SE3& body, const Mat3& rcl, const Vec3& tl, int W, int H) {
    using quarlis::testing::TexturedRoom;
    std::vector<uint8_t> rgb(size_t(W) * size_t(H) * 3);
    const Vec3 c = body.R.apply(tl) + body.t;
    const Mat3 M = body.R.mul(rcl);
    for (int v = 0; v < H; ++v)
        for (int u = 0; u < W; ++u) {
            const double lon = (u + 0.5) / W * 2 * M_PI - M_PI, lat = (0.5 - (v + 0.5) / H) * M_PI;
            const Vec3 d = M.apply({std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)});
            const uint8_t g = uint8_t(blotches(c + d * TexturedRoom::hit(c, d)));
            uint8_t* px = &rgb[(size_t(v) * size_t(W) + size_t(u)) * 3];
            px[0] = px[1] = px[2] = g;
        }
    return std::make_shared<const Bytes>(*E57Export::encodeJPEG(rgb.data(), W, H, 95));
}

TEST(ColmapPeers, The360ModelTriangulates) {
    using quarlis::testing::TexturedRoom;
    const int W = 2048, H = 1024;
    CameraCalibration calib;
    calib.model = CameraCalibration::Model::equirect;
    calib.width = W;
    calib.height = H;
    calib.extrinsicRotation = {0.3, -0.2, 1.1};
    calib.extrinsicTranslation = {0.02, 0, 0.25};
    const Trajectory traj = {{0, {expSO3({0, 0, 0.2}), {-2.5, -1, 1.2}}}, {8, {expSO3({0.03, -0.02, 0.9}), {3, 1.8, 1.35}}}};
    std::vector<ImageColorizer::Picture> frames;
    for (double t : {0.5, 2.0, 3.5, 5.0}) {
        frames.push_back({t, blotchedPanorama(interpPose(traj, t), expSO3(calib.extrinsicRotation),
                                              calib.extrinsicTranslation, W, H)});
    }
    TempDir dir;
    // The mount given per frame as body-to-camera rotations, as the 360 build gives it.
    const std::vector<Mat3> rts(frames.size(), expSO3(calib.extrinsicRotation).transpose());
    const auto written = ColmapExport::write360(traj, frames, calib, rts, TexturedRoom::cloud(5), dir.path(), 1000,
                                                20000, 100, 400);
    ASSERT_EQ(written.images, 16);

    // COLMAP reads the model with our counts, and its binary form back gives our values.
    const auto analysed = runPeer({"colmap", "model_analyzer", "--path", dir.file("sparse/0")}, "colmap");
    ASSERT_EQ(analysed.exitCode, 0) << analysed.err;
    EXPECT_NE((analysed.out + analysed.err).find("Cameras: 1"), std::string::npos);
    EXPECT_NE((analysed.out + analysed.err).find("Images: 16"), std::string::npos);
    EXPECT_NE((analysed.out + analysed.err).find("Points: 20000"), std::string::npos);
    const std::string bin = dir.file("bin"), back = dir.file("back");
    fs::create_directories(bin);
    fs::create_directories(back);
    ASSERT_EQ(runPeer({"colmap", "model_converter", "--input_path", dir.file("sparse/0"), "--output_path", bin,
                       "--output_type", "BIN"}, "colmap").exitCode, 0);
    ASSERT_EQ(runPeer({"colmap", "model_converter", "--input_path", bin, "--output_path", back, "--output_type", "TXT"},
                      "colmap").exitCode, 0);
    auto imageLines = [](const std::string& path) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(readFile(path));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') rows.push_back(fieldsOf(line));
        return rows;
    };
    const auto ours = imageLines(dir.file("sparse/0/images.txt")), theirs = imageLines(back + "/images.txt");
    ASSERT_EQ(theirs.size(), ours.size());
    std::map<std::string, std::vector<std::string>> byId;  // COLMAP lists them in its own order
    for (const auto& row : theirs) byId[row[0]] = row;
    for (const auto& row : ours) {
        ASSERT_TRUE(byId.count(row[0])) << row[0];
        const auto& their = byId[row[0]];
        EXPECT_EQ(their[9], row[9]);
        EXPECT_EQ(their[8], "1");
        for (size_t v = 1; v <= 7; ++v) EXPECT_NEAR(std::stod(their[v]), std::stod(row[v]), 1e-12);
    }

    const Triangulated t = triangulate(dir.path());
    std::printf("[ 360 ] %zu points triangulated from %d pairs, mean reprojection error %.3f px\n", t.points.size(),
                t.pairs, t.meanError);
    EXPECT_GE(t.meanError, 0) << t.log;
    EXPECT_LT(t.meanError, 1.0);
    EXPECT_GT(t.points.size(), 300u) << t.log;
    std::vector<double> d;
    for (const Vec3& p : t.points) d.push_back(roomDistance(p));
    std::sort(d.begin(), d.end());
    ASSERT_FALSE(d.empty());
    std::printf("[ 360 ] distance to the room: median %.3f m, p90 %.3f m\n", d[d.size() / 2], d[d.size() * 9 / 10]);
    EXPECT_LT(d[d.size() / 2], 0.02);
    EXPECT_LT(d[d.size() * 9 / 10], 0.05);
}

// A building scan with painted markers, the dataset written on the true
// trajectory (the scene's frame).
TEST(ColmapPeers, PinholeModelOnAScanWithMarkers) {
    TempDir dir;
    const quarlis::scansim::ScanSimOptions o = quarlis::testing::colmapScanOptions();
    const quarlis::scansim::Scene scene = quarlis::testing::colmapScanScene();
    const std::string out = dir.file("dataset");
    const auto dataset = quarlis::testing::writeColmapDataset(dir.file("scan"), out);
    ASSERT_TRUE(dataset.scan.ok) << dataset.scan.error;
    ASSERT_EQ(dataset.cameras, 2u);
    ASSERT_EQ(dataset.written.images, dataset.frames);
    ASSERT_TRUE(dataset.written.unwritten.empty());

    // transforms.json: each marker in front of a camera, projected through
    // its matrix (OpenGL axes: y up, z backward), lands on magenta.
    const auto j = nlohmann::json::parse(readFile(out + "/transforms.json"));
    const double fl = j["fl_x"], cx = j["cx"], cy = j["cy"];
    const int64_t w = j["w"];
    int seen = 0, onMarker = 0;
    std::vector<double> offsets;  // pixels
    for (const auto& frame : j["frames"]) {
        const auto& m = frame["transform_matrix"];
        const Mat3 R({m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]});
        const Vec3 t{m[0][3], m[1][3], m[2][3]};
        const std::string bytes = readFile(out + "/" + frame["file_path"].get<std::string>());
        const auto picture = ImageColorizer::decode(Bytes(bytes.begin(), bytes.end()));
        ASSERT_TRUE(picture);
        for (const auto& marker : o.markers) {
            const Vec3 c = R.transpose().apply(marker.centre - t);
            if (c.z > -0.8) continue;
            const double u = fl * c.x / -c.z + cx, v = cy - fl * c.y / -c.z;
            if (u < 8 || v < 8 || u >= double(w) - 8 || v >= double(w) - 8) continue;
            // Seen whole: nothing between the camera and the marker's centre.
            const Vec3 ray = marker.centre - t;
            const double range = norm(ray);
            if (scene.intersect(t, ray / range, 1e-3, range - 0.02)) continue;
            // Facing the camera well enough to be several pixels wide.
            if (std::fabs(ray[marker.axis]) / range < 0.4 || fl * 0.2 / range < 6) continue;
            ++seen;
            const uint8_t* px = &picture->rgb[(size_t(v) * size_t(w) + size_t(u)) * 3];
            if (px[0] > 170 && px[1] < 90 && px[2] > 170) ++onMarker;
            // The magenta pixels around it: their centre against the projection,
            // pixel k covering [k, k + 1) as the trainers and COLMAP read it.
            const int64_t reach = int64_t(fl * 0.25 / range) + 3;
            double su = 0, sv = 0, n = 0;
            for (int64_t y = std::max<int64_t>(int64_t(v) - reach, 0); y <= std::min(int64_t(v) + reach, w - 1); ++y)
                for (int64_t x = std::max<int64_t>(int64_t(u) - reach, 0); x <= std::min(int64_t(u) + reach, w - 1); ++x) {
                    const uint8_t* q = &picture->rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
                    if (q[0] > 150 && q[1] < 110 && q[2] > 150) su += double(x) + 0.5, sv += double(y) + 0.5, n += 1;
                }
            if (n > 20) offsets.push_back(std::hypot(su / n - u, sv / n - v));
        }
    }
    std::sort(offsets.begin(), offsets.end());
    ASSERT_GT(offsets.size(), 20u);
    const double medianOffset = offsets[offsets.size() / 2];
    std::printf("[ markers ] %d of %d markers land on magenta; magenta centres %.2f px from the projections "
                "(median; p90 %.2f px)\n", onMarker, seen, medianOffset, offsets[offsets.size() * 9 / 10]);
    EXPECT_GT(seen, 20);
    EXPECT_GE(onMarker, seen * 9 / 10);
    // Measured 0.8 px: the images agree with their matrices to under a pixel.
    EXPECT_LT(medianOffset, 1.0);

    // Open3D reads the seed points with our count and values.
    const auto ply = quarlis::testing::runPython(R"(
import sys
import numpy as np
import open3d as o3d
pc = o3d.io.read_point_cloud(sys.argv[1])
p = np.asarray(pc.points); c = np.asarray(pc.colors)
print(len(p), repr(float(p[0][0])), repr(float(p[-1][2])), int(round(c[0][0] * 255)))
)", {out + "/points.ply"}, "python3-open3d python3-numpy");
    ASSERT_EQ(ply.exitCode, 0) << ply.err;
    const std::string plyBytes = readFile(out + "/points.ply");
    const size_t header = plyBytes.find("end_header\n") + 11;
    const size_t n = (plyBytes.size() - header) / 15;
    float first[3], last[3];
    std::memcpy(first, plyBytes.data() + header, 12);
    std::memcpy(last, plyBytes.data() + header + (n - 1) * 15, 12);
    std::istringstream seenPly(ply.out);
    size_t count;
    double x0, zn;
    int red;
    seenPly >> count >> x0 >> zn >> red;
    EXPECT_EQ(count, n);
    EXPECT_EQ(float(x0), first[0]);
    EXPECT_EQ(float(zn), last[2]);
    EXPECT_EQ(red, uint8_t(plyBytes[header + 12]));
    EXPECT_GT(n, 1000u);

    // COLMAP triangulates from the images on our poses; the points lie on the scene.
    const Triangulated t = triangulate(out);
    std::printf("[ pinhole ] %zu points triangulated from %d pairs, mean reprojection error %.3f px\n",
                t.points.size(), t.pairs, t.meanError);
    EXPECT_GE(t.meanError, 0) << t.log;
    EXPECT_LT(t.meanError, 1.0);
    EXPECT_GT(t.points.size(), 300u) << t.log;
    int near = 0, within[4] = {};
    const double tol[4] = {0.02, 0.1, 0.3, 1.0};
    for (const Vec3& p : t.points) {
        if (quarlis::scansim::albedoAt(scene, p, 0.05)) ++near;
        for (int k = 0; k < 4; ++k) within[k] += quarlis::scansim::albedoAt(scene, p, tol[k]) ? 1 : 0;
    }
    std::printf("[ pinhole ] %d of %zu points within 5 cm of the scene (2 cm %d, 10 cm %d, 30 cm %d, 1 m %d)\n", near,
                t.points.size(), within[0], within[1], within[2], within[3]);
    // Measured: 70 % within 5 cm and 86 % within 10 cm on the dappled walls
    // (half and 70 % on plain paint, whose repeated panels, stripes and tiles
    // matched wrongly). Poses off by the camera's mounting leave few points,
    // and those far away.
    EXPECT_GE(within[1], int(t.points.size() * 3 / 4));
}

}  // namespace
}  // namespace talvex
