// The complete E57 export of a filmed walk: the simulator films a building
// with painted markers from a 360 camera on a known mount, the export builds
// the camera from the video (ffmpeg, gyroscope synchronisation) and the
// markers must show where each panorama's stored pose puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/e57_check.h"
#include "testing/env_switches.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/markers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/truth_cloud.h"

namespace talvex {
namespace {

using nlohmann::json;
using quarlis::testing::TempDir;

struct Seen {
    double err = 0;
};

// Each marker seen whole from a panorama, within 4 m and less than 60 degrees
// from its face's normal: the centroid of its magenta patch against the
// centroid of the pixels whose rays meet the painted square through the
// stored pose. In the image's frame (the stored rotation's columns) a
// direction e shows at column (0.5 + atan2(e.y, e.x) / 2 pi) W and row
// (0.5 + asin(e.z) / pi) H, pixel (i, j) centred on (i + 0.5, j + 0.5): what
// the default axes make of the mirrored equirectangular picture.
std::vector<Seen> markersIn(const json& image, const std::vector<uint8_t>& rgb, int W, int H,
                            const quarlis::scansim::Scene& scene,
                            const std::vector<quarlis::scansim::PaintedMarker>& markers) {
    const auto& q = image["rotation"];
    const Mat3 R = Mat3::fromQuaternion({q[1].get<double>(), q[2].get<double>(), q[3].get<double>(), q[0].get<double>()});
    const Vec3 c{image["translation"][0].get<double>(), image["translation"][1].get<double>(),
                 image["translation"][2].get<double>()};
    auto pixel = [&](const Vec3& p, double& u, double& v) {
        const Vec3 e = R.transpose().apply(p - c);
        u = (0.5 + std::atan2(e.y, e.x) / (2 * M_PI)) * W;
        v = (0.5 + std::asin(std::clamp(e.z / norm(e), -1.0, 1.0)) / M_PI) * H;
    };
    auto ray = [&](double u, double v) {
        const double az = (u / W - 0.5) * 2 * M_PI, el = (v / H - 0.5) * M_PI;
        return R.apply({std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)});
    };
    std::vector<Seen> out;
    for (const auto& m : markers) {
        const int a = (m.axis + 1) % 3, b = (m.axis + 2) % 3;
        const Vec3 d = m.centre - c;
        const double dist = norm(d);
        if (dist > 4 || std::fabs(d[m.axis]) / dist < 0.5) continue;
        bool whole = true;
        double u0 = 0, v0 = 0, span = 0;
        pixel(m.centre, u0, v0);
        for (double da : {-1.0, 0.0, 1.0})
            for (double db : {-1.0, 0.0, 1.0}) {
                Vec3 p = m.centre;
                p[a] += da * m.half * 0.95;
                p[b] += db * m.half * 0.95;
                const Vec3 to = p - c;
                const auto hit = scene.intersect(c, to / norm(to), 1e-4, norm(to) + 1);
                whole = whole && hit && std::fabs(hit->t - norm(to)) < 1e-3;
                double u = 0, v = 0;
                pixel(p, u, v);
                span = std::max({span, std::fabs(u - u0), std::fabs(v - v0)});
            }
        const int r = int(span) + 6;
        if (!whole || span < 3 || u0 - r < 0 || u0 + r >= W || v0 - r < 0 || v0 + r >= H) continue;
        // Where the painted square should show: the centroid of the pixels
        // whose rays meet it.
        double eu = 0, ev = 0;
        int inside = 0;
        for (int y = int(v0) - r; y <= int(v0) + r; ++y)
            for (int x = int(u0) - r; x <= int(u0) + r; ++x) {
                const Vec3 dir = ray(x + 0.5, y + 0.5);
                const double t = (m.centre[m.axis] - c[m.axis]) / dir[m.axis];
                const Vec3 p = c + dir * t;
                if (t > 0 && std::fabs(p[a] - m.centre[a]) <= m.half && std::fabs(p[b] - m.centre[b]) <= m.half) {
                    eu += x + 0.5;
                    ev += y + 0.5;
                    ++inside;
                }
            }
        if (inside == 0) continue;
        eu /= inside;
        ev /= inside;
        // Where it shows: the magenta patch nearest that place (a mirror may
        // show the marker again close by).
        auto magenta = [&](int x, int y) {
            if (x < int(u0) - r || x > int(u0) + r || y < int(v0) - r || y > int(v0) + r) return false;
            const uint8_t* px = &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3];
            return px[0] > 170 && px[1] < 100 && px[2] > 170;
        };
        int sx = -1, sy = -1;
        double best = 1e9;
        for (int y = int(v0) - r; y <= int(v0) + r; ++y)
            for (int x = int(u0) - r; x <= int(u0) + r; ++x)
                if (magenta(x, y) && std::hypot(x + 0.5 - eu, y + 0.5 - ev) < best) {
                    best = std::hypot(x + 0.5 - eu, y + 0.5 - ev);
                    sx = x;
                    sy = y;
                }
        double su = 0, sv = 0;
        int found = 0;
        if (sx >= 0) {
            std::vector<std::pair<int, int>> todo{{sx, sy}};
            std::set<std::pair<int, int>> done{{sx, sy}};
            while (!todo.empty()) {
                const auto [x, y] = todo.back();
                todo.pop_back();
                su += x + 0.5;
                sv += y + 0.5;
                ++found;
                for (const auto& [nx, ny] : {std::pair{x + 1, y}, std::pair{x - 1, y}, std::pair{x, y + 1}, std::pair{x, y - 1}})
                    if (magenta(nx, ny) && done.insert({nx, ny}).second) todo.push_back({nx, ny});
            }
        }
        EXPECT_GT(found, inside / 4) << "no marker near (" << eu << ", " << ev << ") in " << image["name"];
        if (found == 0) continue;
        out.push_back({std::hypot(su / found - eu, sv / found - ev)});
    }
    return out;
}

// The true mount is given as the calibrated mount (the build's own estimate
// is degrees off on this scene) and kept as it is; DODUZ_E57_PANO_YAW=0 takes
// away the default yaw offset. The panoramas are as wide as the video.
TEST(E57Panoramas, FilmedWalkShowsTheMarkersWhereThePosesPutThem) {
    TempDir dir, home, tmp;
    quarlis::scansim::ScanSimOptions o;
    o.seed = 11;
    o.durationSeconds = 28;
    o.pointsPerSweep = 3000;
    o.operatorVisible = false;
    o.writeLabels = false;
    o.video360.enabled = true;
    o.video360.width = 512;
    o.video360.fps = 4;
    // ffmpeg's one frame every 1.25 s is the last video frame before the end
    // of its slot, which the build dates half a slot after the start: within
    // one video frame of it. The first gyroscope sample 126 ms in puts a
    // frame 1 ms before each slot's end at four frames a second.
    o.video360.gyroStartMs = 126;
    o.video360.startSeconds = 1.3;
    // Upright over the walk, turned 26 degrees from the LiDAR's heading and
    // tilted by a degree or two.
    o.video360.rotation = quarlis::scansim::uprightVideo360Mount(o, {0.03, 0.45, -0.02});
    o.video360.lever = {0.04, -0.03, 0.27};
    const quarlis::scansim::Scene scene = [&] {
        auto s = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic, {o.street, o.roomMirror});
        o.markers = quarlis::scansim::wallMarkers(s);
        for (const auto& m : o.markers) s.addMarker(m);
        return s;
    }();
    const std::string folder = dir.file("scan");
    const auto made = quarlis::scansim::generateScan(folder, o);
    ASSERT_TRUE(made.ok) << made.error;

    // The cloud as a perfect odometry places it, on the true trajectory.
    const auto tum = quarlis::scansim::readTum(folder + "/truth/truth.tum");
    std::vector<TrajPose> truth;
    for (const auto& p : tum) truth.push_back({p.time, p.pose});
    PointCloud cloud;
    {
        RosbagReader reader(made.bagPath);
        const auto bag = RosMessageDecoder::readLidarBag(reader);
        quarlis::scansim::appendOnTruth(cloud, bag.scans, tum, 2);
    }
    const int64_t h = CloudStore::add(cloud);
    TrajStore::set(truth, folder);

    std::filesystem::create_directories(home.file("Quarlis"));
    json mountFile = {{"rotation_axis_angle", {o.video360.rotation.x, o.video360.rotation.y, o.video360.rotation.z}},
                      {"translation_lidar", {o.video360.lever.x, o.video360.lever.y, o.video360.lever.z}}};
    quarlis::testing::writeFile(home.file("Quarlis/montage_360.json"), mountFile.dump());
    const quarlis::testing::EnvSwitches sw({{"XDG_DATA_HOME", home.path()},
                                            {"TMPDIR", tmp.path()},
                                            {"DODUZ_360_W", "512"},
                                            {"DODUZ_360_RAFFINER", "0"},
                                            {"DODUZ_E57_PANO_YAW", "0"}});
    const std::string out = dir.file("walk.e57");
    ::testing::internal::CaptureStderr();
    const int64_t n = doduz_export_e57(folder.c_str(), h, out.c_str(), 5.0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    TrajStore::set({});
    ASSERT_GT(n, 5) << log;
    EXPECT_NE(log.find("montage CALIBRÉ chargé (montage_360.json"), std::string::npos) << log;
    EXPECT_NE(log.find(" panoramas posés (corrélation gyro "), std::string::npos) << log;

    std::filesystem::create_directories(dir.file("blobs"));
    const auto run = quarlis::testing::runPython(quarlis::testing::kE57Check, {out, "pil", dir.file("blobs")},
                                                 "python3-crcmod python3-lxml python3-pil");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json f = json::parse(run.out);
    ASSERT_EQ(f["images"].size(), size_t(n));
    std::vector<Seen> seen;
    for (const auto& im : f["images"]) {
        ASSERT_EQ(im["representation"], "sphericalRepresentation");
        const int W = im["width"].get<int>(), H = im["height"].get<int>();
        ASSERT_EQ(W, 512);
        const auto raw = quarlis::testing::runPython(R"PY(
import sys
from PIL import Image
sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())
)PY",
                                                     {dir.file("blobs/" + im["name"].get<std::string>())}, "python3-pil");
        ASSERT_EQ(raw.out.size(), size_t(W) * size_t(H) * 3);
        const std::vector<uint8_t> rgb(raw.out.begin(), raw.out.end());
        for (const Seen& s : markersIn(im, rgb, W, H, scene, o.markers)) seen.push_back(s);
    }
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.err < b.err; });
    ASSERT_GE(seen.size(), 10u);
    std::printf("[ panoramas ] %zu markers in %zu panoramas: median %.2f px, worst %.2f px (512 x 256)\n", seen.size(),
                f["images"].size(), seen[seen.size() / 2].err, seen.back().err);
    EXPECT_LE(seen[seen.size() / 2].err, 1.0);
    EXPECT_LE(seen.back().err, 2.0);
}

}  // namespace
}  // namespace talvex
