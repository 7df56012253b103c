// The street-view dataset: the panorama pixel convention of the depth
// rasters, the nodes and their poses, the mirrored images (against Pillow),
// the rasters against a numpy rendering from nodes.json, and the edge cases.
#include "engine/exports/streetview_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "testing/peers.h"
#include "testing/textured_room.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::TexturedRoom;

CameraCalibration equirect(int W = 512, int H = 256) {
    CameraCalibration c;
    c.name = "x360";
    c.model = CameraCalibration::Model::equirect;
    c.width = W;
    c.height = H;
    return c;
}

std::shared_ptr<const Bytes> jpegOf(const testpics::Picture& p, int quality = 95) {
    return std::make_shared<const Bytes>(*E57Export::encodeJPEG(p.rgb.data(), p.w, p.h, quality));
}

PointCloud cloudOf(const std::vector<Vec3>& points) {
    PointCloud c;
    for (const Vec3& p : points) {
        c.x.push_back(float(p.x));
        c.y.push_back(float(p.y));
        c.z.push_back(float(p.z));
    }
    return c;
}

TEST(Streetview, DepthRasterCases) {
    // Identity camera at the origin: +z straight ahead lands mid-raster.
    struct Case {
        const char* name;
        std::vector<Vec3> points;
        int64_t u, v;
        uint16_t value;
    };
    const Case cases[] = {
        {"straight ahead", {{0, 0, 3}}, 512, 256, 3000},
        {"nearest of two wins", {{0, 0, 5}, {0, 0, 4}}, 512, 256, 4000},
        {"nearer than 0.3 m", {{0, 0, 0.29}}, 512, 256, 0},
        {"35 m is too far", {{0, 0, 35}}, 512, 256, 0},
        {"just inside 35 m", {{0, 0, 34.9999}}, 512, 256, 34999},
        {"columns grow toward -x", {{-2, 0, 0}}, 768, 256, 2000},
        {"row 0 is up", {{0, 7, 0.0001}}, 512, 0, 7000},
        {"a point in another cell", {{-9.5, -2, -6}}, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PointCloud cloud = cloudOf(c.points);
        const ColmapExport::DepthGrid grid(cloud);
        const auto d = ColmapExport::renderDepth(cloud, grid, SE3::identity());
        ASSERT_EQ(d.size(), 1024u * 512u);
        if (c.u >= 0) {
            EXPECT_EQ(d[size_t(c.v) * 1024 + size_t(c.u)], c.value);
            EXPECT_EQ(std::count_if(d.begin(), d.end(), [](uint16_t x) { return x != 0; }), c.value ? 1 : 0);
        } else {
            // Far from the origin's cell but within range: still drawn.
            int64_t u, v;
            ASSERT_TRUE(ColmapExport::panoramaPixel(c.points[0], 1024, 512, u, v));
            EXPECT_EQ(d[size_t(v) * 1024 + size_t(u)], uint16_t(norm(c.points[0]) * 1000));
        }
    }
    // An azimuth of exactly pi and straight down fall outside.
    int64_t u, v;
    EXPECT_FALSE(ColmapExport::panoramaPixel({-0.0, 0, -1}, 1024, 512, u, v));
    EXPECT_FALSE(ColmapExport::panoramaPixel({0, -1, 0}, 1024, 512, u, v));
    // Cells at negative indices share keys with far cells: the range test keeps them apart.
    EXPECT_EQ(ColmapExport::DepthGrid::cellKey(-1, 0, 0), uint64_t(-1) << 42);
}

TEST(Streetview, EdgeCases) {
    const Trajectory traj = {{0, SE3::identity()}, {10, {Mat3(), {10, 0, 0}}}};
    const auto pic = jpegOf(testpics::pattern(64, 32));
    const auto bad = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 1, 2, 3});
    const std::vector<ImageColorizer::Picture> three = {{1, pic}, {2, bad}, {3, pic}};
    const PointCloud cloud = cloudOf({{0, 0, 3}, {1, 2, 3}});
    {
        SCOPED_TRACE("a fisheye calibration");
        TempDir dir;
        CameraCalibration fisheye = equirect();
        fisheye.model = CameraCalibration::Model::fisheyeKB;
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, fisheye, std::nullopt, dir.path(), &cloud).images, 0);
        EXPECT_FALSE(fs::exists(dir.file("streetview")));
        EXPECT_EQ(ColmapExport::writeStreetview({}, three, equirect(), std::nullopt, dir.path(), &cloud).images, 0);
        EXPECT_EQ(ColmapExport::writeStreetview(traj, {}, equirect(), std::nullopt, dir.path(), &cloud).images, 0);
        PointCloud ragged = cloud;
        ragged.z.pop_back();
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), &ragged).images, 0);
        EXPECT_FALSE(fs::exists(dir.file("streetview")));
    }
    {
        SCOPED_TRACE("a corrupt frame keeps the others' numbers; an old run is gone");
        TempDir dir;
        fs::create_directories(dir.file("streetview"));
        quarlis::testing::writeFile(dir.file("streetview/eq00007.jpg"), "old");
        const auto w = ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), &cloud);
        EXPECT_EQ(w.images, 2);
        EXPECT_TRUE(w.unwritten.empty());
        EXPECT_TRUE(fs::exists(dir.file("streetview/eq00000.jpg")));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00001.jpg")));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00001.depth")));
        EXPECT_TRUE(fs::exists(dir.file("streetview/eq00002.depth")));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00007.jpg")));
        const std::string text = readFile(dir.file("streetview/nodes.json"));
        EXPECT_EQ(text.substr(0, 24), "{\"standard\":1,\"nodes\":[\n");
        EXPECT_EQ(text.find(' '), std::string::npos);
        EXPECT_EQ(text.back(), '}');
        EXPECT_NE(text.find("{\"i\":0,\"t\":1.000,\"img\":\"eq00000.jpg\",\"d\":\"eq00000.depth\",\"p\":[1.000,0.000,"
                            "0.000],\"q\":[1.000000,0.000000,0.000000,0.000000]}"),
                  std::string::npos)
            << text;
        const auto j = nlohmann::json::parse(text);
        ASSERT_EQ(j["nodes"].size(), 2u);
        EXPECT_EQ(j["nodes"][1]["i"], 2);
        EXPECT_EQ(j["trajectory"].size(), 2u);
    }
    {
        SCOPED_TRACE("without a cloud: no depth");
        TempDir dir;
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), nullptr).images, 2);
        const auto j = nlohmann::json::parse(readFile(dir.file("streetview/nodes.json")));
        EXPECT_FALSE(j["nodes"][0].contains("d"));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00000.depth")));
    }
    {
        SCOPED_TRACE("nodes.json cannot be written");
        TempDir dir;
        fs::create_directories(dir.file("streetview"));
        // The writer recreates the folder; a file where it should be blocks it.
        quarlis::testing::writeFile(dir.file("blocker"), "");
        const auto w = ColmapExport::writeStreetview(traj, {{1, pic}}, equirect(), std::nullopt,
                                                     dir.file("blocker"), nullptr);
        EXPECT_EQ(w.images, 0);
        EXPECT_EQ(w.unwritten, (std::vector<std::string>{dir.file("blocker/streetview/nodes.json")}));
    }
    {
        SCOPED_TRACE("DODUZ_360_HFLIP 0: the frames byte for byte");
        TempDir dir;
        setEnvVar("DODUZ_360_HFLIP", "0");
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), nullptr).images, 3);
        setEnvVar("DODUZ_360_HFLIP", std::nullopt);
        EXPECT_EQ(readFile(dir.file("streetview/eq00001.jpg")), std::string(bad->begin(), bad->end()));
        EXPECT_EQ(readFile(dir.file("streetview/eq00002.jpg")), std::string(pic->begin(), pic->end()));
    }
    {
        SCOPED_TRACE("trajectory thinning: 1999 poses all, 4001 every second");
        for (size_t n : {size_t(1999), size_t(4001)}) {
            TempDir dir;
            Trajectory long_;
            for (size_t k = 0; k < n; ++k) long_.push_back({double(k), {Mat3(), {double(k) * 0.01, -0.004, 0}}});
            ColmapExport::writeStreetview(long_, {{1, pic}}, equirect(), std::nullopt, dir.path(), nullptr);
            const auto j = nlohmann::json::parse(readFile(dir.file("streetview/nodes.json")));
            const size_t expected = n == 1999 ? 1999 : 2001;
            ASSERT_EQ(j["trajectory"].size(), expected);
            EXPECT_EQ(j["trajectory"][1][0], n == 1999 ? 0.01 : 0.02);
            EXPECT_NE(readFile(dir.file("streetview/nodes.json")).find("[0.00,-0.00,0.00]"), std::string::npos);
        }
    }
}

// Real poses: mirrored images against Pillow, rasters against numpy from
// nodes.json alone, the pose rules, and the picture agreeing with its raster.
TEST(Streetview, RoomPanoramasAgainstPeers) {
    const int W = 1024, H = 512;
    // Camera on a pole above the body, turned; body moving and turning.
    CameraCalibration calib = equirect(W, H);
    calib.extrinsicRotation = {0.05, -0.3, 0.02};
    calib.extrinsicTranslation = {0.02, 0.0, 0.25};
    const Trajectory traj = {{0, {expSO3({0, 0, 0.1}), {-1, -0.5, 1.2}}}, {4, {expSO3({0.02, 0, 1.1}), {2, 1, 1.3}}}};
    // Mount rotation for the third frame given per frame (body to camera).
    const Mat3 perFrame = expSO3({0, 0.4, 0.1}).transpose();
    std::vector<Mat3> rts = {expSO3(calib.extrinsicRotation).transpose(), expSO3(calib.extrinsicRotation).transpose(),
                             perFrame};
    const std::vector<double> times = {0.5, 2.0, 3.1};
    std::vector<ImageColorizer::Picture> frames;
    std::vector<SE3> truth;
    for (size_t i = 0; i < times.size(); ++i) {
        const SE3 body = interpPose(traj, times[i]);
        const Mat3 rcl = rts[i].transpose();
        truth.push_back(body.compose(SE3{rcl, calib.extrinsicTranslation}));
        frames.push_back({times[i], jpegOf(TexturedRoom::photo(body, rcl, calib.extrinsicTranslation, W, H))});
    }
    const PointCloud cloud = TexturedRoom::cloud(7);
    TempDir dir;
    const Vec3 centre{0.5, 0.25, 1.5};
    const auto w = ColmapExport::writeStreetview(traj, frames, calib, rts, dir.path(), &cloud,
                                                 std::vector<Vec3>{centre});
    ASSERT_EQ(w.images, 3);
    const auto j = nlohmann::json::parse(readFile(dir.file("streetview/nodes.json")));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& node = j["nodes"][i];
        const Quaternion q{node["q"][1], node["q"][2], node["q"][3], node["q"][0]};
        const Mat3 R = Mat3::fromQuaternion(q);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(R(a, b), truth[i].R(a, b), 2e-6);
        const Vec3 p{node["p"][0], node["p"][1], node["p"][2]};
        const Vec3 expected = i == 0 ? centre : truth[i].t;
        EXPECT_NEAR(norm(p - expected), 0, 1e-3);
        EXPECT_EQ(node["t"], times[i]);
    }

    // The pictures agree with their rasters: where the raster sees a point of
    // the cloud, the mirrored picture shows that point's albedo.
    for (size_t i = 0; i < 2; ++i) {
        const std::string bytes = readFile(dir.file("streetview/eq0000" + std::to_string(i) + ".jpg"));
        const auto decoded = ImageColorizer::decode(Bytes(bytes.begin(), bytes.end()));
        ASSERT_TRUE(decoded);
        const SE3 w2c = truth[i].inverse();
        int checked = 0, off = 0;
        for (size_t k = 0; k < cloud.x.size(); k += 97) {
            const Vec3 P{cloud.x[k], cloud.y[k], cloud.z[k]};
            int64_t u, v;
            if (!ColmapExport::panoramaPixel(w2c.apply(P), W, H, u, v) || u < 2 || v < 2 || u >= W - 2 || v >= H - 2) continue;
            // Hidden points (behind a pillar) are left out.
            const Vec3 dir = truth[i].R.apply(w2c.apply(P) / norm(w2c.apply(P)));
            if (TexturedRoom::hit(truth[i].t, dir) < norm(w2c.apply(P)) - 0.05) continue;
            const double g = decoded->rgb[(size_t(v) * size_t(W) + size_t(u)) * 3 + 1];
            ++checked;
            if (std::abs(g - std::clamp(TexturedRoom::albedo(P), 0.0, 255.0)) > 24) ++off;
        }
        EXPECT_GT(checked, 300);
        EXPECT_LT(off, checked / 50) << "of " << checked;
    }

    // Pillow: each image is the mirror of its frame (re-encoded at 92).
    // numpy: each raster equals one rendered from nodes.json's p and q alone.
    std::string cloudBin(cloud.x.size() * 12, '\0');
    for (size_t k = 0; k < cloud.x.size(); ++k) {
        const float xyz[3] = {cloud.x[k], cloud.y[k], cloud.z[k]};
        std::memcpy(cloudBin.data() + k * 12, xyz, 12);
    }
    quarlis::testing::writeFile(dir.file("cloud.bin"), cloudBin);
    for (size_t i = 0; i < frames.size(); ++i)
        quarlis::testing::writeFile(dir.file("frame" + std::to_string(i) + ".jpg"),
                                    std::string(frames[i].jpeg->begin(), frames[i].jpeg->end()));
    const std::string script = R"(
import json, sys
import numpy as np
from PIL import Image, ImageOps
d = sys.argv[1]
nodes = json.load(open(d + '/streetview/nodes.json'))['nodes']
P = np.fromfile(d + '/cloud.bin', dtype='<f4').reshape(-1, 3).astype(np.float64)
for n in nodes:
    i = n['i']
    ours = np.asarray(Image.open(d + '/streetview/' + n['img']).convert('RGB'), dtype=np.int16)
    mirror = np.asarray(ImageOps.mirror(Image.open(d + '/frame%d.jpg' % i).convert('RGB')), dtype=np.int16)
    err = np.abs(ours - mirror).mean()
    assert ours.shape == mirror.shape and err < 2.0, ('image', i, err)
    w, x, y, z = n['q']
    R = np.array([[1-2*(y*y+z*z), 2*(x*y-w*z), 2*(x*z+w*y)],
                  [2*(x*y+w*z), 1-2*(x*x+z*z), 2*(y*z-w*x)],
                  [2*(x*z-w*y), 2*(y*z+w*x), 1-2*(x*x+y*y)]])
    c = (P - np.array(n['p'])) @ R
    dist = np.linalg.norm(c, axis=1)
    u = np.floor((np.arctan2(-c[:, 0], c[:, 2]) / (2*np.pi) + 0.5) * 1024).astype(np.int64)
    v = np.floor((np.arcsin(np.clip(c[:, 1] / dist, -1, 1)) / -np.pi + 0.5) * 512).astype(np.int64)
    ok = (dist > 0.3) & (dist < 35) & (u >= 0) & (u < 1024) & (v >= 0) & (v < 512)
    want = np.full(1024 * 512, 65535, dtype=np.int64)
    np.minimum.at(want, v[ok] * 1024 + u[ok], np.minimum(dist[ok] * 1000, 65500).astype(np.int64))
    want[want == 65535] = 0
    raw = open(d + '/streetview/' + n['d'], 'rb').read()
    assert raw[:4] == b'RVDP' and int.from_bytes(raw[4:6], 'little') == 1024 and int.from_bytes(raw[6:8], 'little') == 512
    got = np.frombuffer(raw[8:], dtype='<u2').astype(np.int64)
    assert got.size == 1024 * 512
    # nodes.json rounds p to the millimetre and q to 1e-6, which moves a point
    # lying near a pixel edge into the neighbouring pixel: each depth must
    # appear, within a few millimetres, in the other raster's 3 x 3 block.
    def explained(a, b):
        a2, b2 = a.reshape(512, 1024), b.reshape(512, 1024)
        hit = np.zeros(a2.shape, dtype=bool)
        for dv in (-1, 0, 1):
            for du in (-1, 0, 1):
                s = np.roll(np.roll(b2, dv, axis=0), du, axis=1)
                hit |= (s != 0) & (np.abs(s - a2) <= 12)
        return np.count_nonzero((a2 != 0) & ~hit)
    bad = explained(got, want) + explained(want, got)
    assert bad < 0.005 * np.count_nonzero(want), ('raster', i, bad, np.count_nonzero(want))
print('ok', len(nodes))
)";
    const auto r = quarlis::testing::runPython(script, {dir.path()}, "python3-numpy python3-pil");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok 3\n");
}

}  // namespace
}  // namespace talvex
