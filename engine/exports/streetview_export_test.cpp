// The street-view dataset: the panorama pixel convention of the depth
// rasters, the nodes and their poses, the mirrored images (against Pillow),
// the rasters against a numpy rendering from nodes.json, and the edge cases.
#include "engine/exports/streetview_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/core/common/env.h"
#include "testing/peers.h"
#include "testing/textured_room.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;
using quarlis::testing::TexturedRoom;

// Builds the calibration shared by these tests, with the extrinsics left at their defaults. The
// declared size need not match the pictures: EdgeCases pairs the default 512 x 256 with 64 x 32
// pictures and still expects its images.
CameraCalibration equirect(int W = 512, int H = 256) {
    CameraCalibration c;
    c.name = "x360";
    c.model = CameraCalibration::Model::equirect;
    c.width = W;
    c.height = H;
    return c;
}

std::shared_ptr<const Bytes> jpegOf(const testpics::Picture& p, int quality = 95) {
    // The encoder's optional result is dereferenced unchecked, so the picture passed in has to be
    // one it can encode.
    return std::make_shared<const Bytes>(*E57Export::encodeJPEG(p.rgb.data(), p.w, p.h, quality));
}

// Fills the coordinates only. Colour, intensity and time stay empty, so a test that needs them
// must add arrays of the same length itself.
PointCloud cloudOf(const std::vector<Vec3>& points) {
    PointCloud c;
    for (const Vec3& p : points) {
        // Coordinates narrow to float here. Values compared exactly later are therefore chosen to
        // survive the conversion or to lie well clear of a rounding limit.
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
        // A negative u means that the pixel is not given and the test works it out with
        // panoramaPixel.
        int64_t u, v;
        uint16_t value;
    };
    // Column is (atan2(-x, z) / 2 pi + 0.5) * 1024 and row is (0.5 - asin(y / dist) / pi) * 512.
    // The point (-2, 0, 0) has azimuth pi / 2, hence column 0.75 * 1024 = 768. Depths are whole
    // millimetres, cut rather than rounded, so 34.9999 m gives 34999. Zero means no point, which
    // is also what points under 0.3 m or at 35 m leave behind.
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
        const auto d = ColmapExport::renderDepth(grid, SE3::identity());
        ASSERT_EQ(d.size(), 1024u * 512u);
        if (c.u >= 0) {
            // Rows come first in memory: the index is v times the width of 1024 plus u.
            EXPECT_EQ(d[size_t(c.v) * 1024 + size_t(c.u)], c.value);
            // One point may colour one pixel only. This count fails if the renderer starts to
            // spread points over neighbours, or if a rejected point lands somewhere else in the
            // raster.
            EXPECT_EQ(std::count_if(d.begin(), d.end(), [](uint16_t x) { return x != 0; }), c.value ? 1 : 0);
        } else {
            // Far from the origin's cell but within range: still drawn.
            int64_t u, v;
            ASSERT_TRUE(ColmapExport::panoramaPixel(c.points[0], 1024, 512, u, v));
            // The three coordinates are exact in float, so the norm taken from the doubles cuts to
            // the same millimetre as the raster: sqrt(130.25) = 11.4127 m gives 11412.
            EXPECT_EQ(d[size_t(v) * 1024 + size_t(u)], uint16_t(norm(c.points[0]) * 1000));
        }
    }
    // An azimuth of exactly pi and straight down fall outside.
    int64_t u, v;
    // With x = -0.0 the azimuth is atan2(+0, -1) = +pi, so the column would be 1024, one past the
    // last. A plain 0 would give -pi and column 0, which is why the sign of the zero matters here.
    EXPECT_FALSE(ColmapExport::panoramaPixel({-0.0, 0, -1}, 1024, 512, u, v));
    // The elevation is -pi / 2, so the row comes out as 512, one past the last.
    EXPECT_FALSE(ColmapExport::panoramaPixel({0, -1, 0}, 1024, 512, u, v));
    // Cells at negative indices share keys with far cells: the range test keeps them apart.
    EXPECT_EQ(ColmapExport::DepthGrid::cellKey(-1, 0, 0), uint64_t(-1) << 42);
}

TEST(Streetview, EdgeCases) {
    // One metre per second along x without turning, so the body stands at (t, 0, 0) at time t and
    // the expected node positions can be read off the frame times.
    const Trajectory traj = {{0, SE3::identity()}, {10, {Mat3(), {10, 0, 0}}}};
    const auto pic = jpegOf(testpics::pattern(64, 32));
    // Starts with the two bytes that open a JPEG but holds no image, so it fails at decoding and
    // not for being empty.
    const auto bad = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 1, 2, 3});
    const std::vector<ImageColorizer::Picture> three = {{1, pic}, {2, bad}, {3, pic}};
    const PointCloud cloud = cloudOf({{0, 0, 3}, {1, 2, 3}});
    {
        SCOPED_TRACE("a fisheye calibration");
        TempDir dir;
        CameraCalibration fisheye = equirect();
        fisheye.model = CameraCalibration::Model::fisheyeKB;
        // An unsupported model is turned down before the output folder is touched, so the count is
        // 0 and no streetview folder appears.
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, fisheye, std::nullopt, dir.path(), &cloud).images, 0);
        EXPECT_FALSE(fs::exists(dir.file("streetview")));
        EXPECT_EQ(ColmapExport::writeStreetview({}, three, equirect(), std::nullopt, dir.path(), &cloud).images, 0);
        EXPECT_EQ(ColmapExport::writeStreetview(traj, {}, equirect(), std::nullopt, dir.path(), &cloud).images, 0);
        // With z one entry shorter than x and y the cloud is inconsistent. The call is refused as
        // a whole instead of falling back to images without depth.
        PointCloud ragged = cloud;
        ragged.z.pop_back();
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), &ragged).images, 0);
        EXPECT_FALSE(fs::exists(dir.file("streetview")));
    }
    {
        SCOPED_TRACE("a corrupt frame keeps the others' numbers; an old run is gone");
        TempDir dir;
        fs::create_directories(dir.file("streetview"));
        // Stands for the output of a longer earlier run. Its number lies beyond the three frames,
        // so only clearing the folder can remove it, not overwriting.
        quarlis::testing::writeFile(dir.file("streetview/eq00007.jpg"), "old");
        const auto w = ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), &cloud);
        // Mirroring needs the decoded pixels, so the corrupt second frame drops out. It counts
        // neither as an image nor as an unwritten file: unwritten is for files that could not be
        // stored.
        EXPECT_EQ(w.images, 2);
        EXPECT_TRUE(w.unwritten.empty());
        EXPECT_TRUE(fs::exists(dir.file("streetview/eq00000.jpg")));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00001.jpg")));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00001.depth")));
        EXPECT_TRUE(fs::exists(dir.file("streetview/eq00002.depth")));
        EXPECT_FALSE(fs::exists(dir.file("streetview/eq00007.jpg")));
        const std::string text = readFile(dir.file("streetview/nodes.json"));
        // The 24 characters are the fixed opening including its line break, so this pins the key
        // order as well as the text.
        EXPECT_EQ(text.substr(0, 24), "{\"standard\":1,\"nodes\":[\n");
        EXPECT_EQ(text.find(' '), std::string::npos);
        EXPECT_EQ(text.back(), '}');
        // Fixes the number formats: three decimals for time and position, six for the quaternion,
        // whose w comes first. The frame at 1 s sits at x = 1.000 by interpolation between the two
        // poses.
        EXPECT_NE(text.find("{\"i\":0,\"t\":1.000,\"img\":\"eq00000.jpg\",\"d\":\"eq00000.depth\",\"p\":[1.000,0.000,"
                            "0.000],\"q\":[1.000000,0.000000,0.000000,0.000000]}"),
                  std::string::npos)
            << text;
        const auto j = nlohmann::json::parse(text);
        ASSERT_EQ(j["nodes"].size(), 2u);
        // Two entries remain, and the second still carries 2, the index of its input frame.
        // Readers must use "i" and not the position in the array.
        EXPECT_EQ(j["nodes"][1]["i"], 2);
        EXPECT_EQ(j["trajectory"].size(), 2u);
    }
    {
        SCOPED_TRACE("without a cloud: no depth");
        TempDir dir;
        // A null cloud is a valid request, unlike the inconsistent one above: the images are
        // written and each node simply lacks its "d" key.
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
        // The frame that could not be stored only lowers the image count, while the index is named
        // with its full path. Callers learn of the failure from this list.
        EXPECT_EQ(w.unwritten, (std::vector<std::string>{dir.file("blocker/streetview/nodes.json")}));
    }
    {
        SCOPED_TRACE("DODUZ_360_HFLIP 0: the frames byte for byte");
        TempDir dir;
        // With mirroring off the frames are copied without being decoded, so the corrupt one is
        // written too and the count rises from 2 to 3.
        setEnvVar("DODUZ_360_HFLIP", "0");
        EXPECT_EQ(ColmapExport::writeStreetview(traj, three, equirect(), std::nullopt, dir.path(), nullptr).images, 3);
        // The environment belongs to the whole process, so the variable has to be removed before
        // later tests that expect mirrored images. The check above is an EXPECT, which carries on
        // after a mismatch and so still reaches this line.
        setEnvVar("DODUZ_360_HFLIP", std::nullopt);
        EXPECT_EQ(readFile(dir.file("streetview/eq00001.jpg")), std::string(bad->begin(), bad->end()));
        EXPECT_EQ(readFile(dir.file("streetview/eq00002.jpg")), std::string(pic->begin(), pic->end()));
    }
    {
        SCOPED_TRACE("trajectory thinning: 1999 poses all, 4001 every second");
        for (size_t n : {size_t(1999), size_t(4001)}) {
            TempDir dir;
            Trajectory long_;
            // Each pose lies 1 cm further along x, which lets the distance between two written
            // entries show the step. The y of -0.004 is there to be rounded.
            for (size_t k = 0; k < n; ++k) long_.push_back({double(k), {Mat3(), {double(k) * 0.01, -0.004, 0}}});
            ColmapExport::writeStreetview(long_, {{1, pic}}, equirect(), std::nullopt, dir.path(), nullptr);
            const auto j = nlohmann::json::parse(readFile(dir.file("streetview/nodes.json")));
            // Every second of 4001 poses means indices 0, 2, ... 4000, which is 2001 entries.
            const size_t expected = n == 1999 ? 1999 : 2001;
            ASSERT_EQ(j["trajectory"].size(), expected);
            // The second entry is pose 1 at 0.01 m when all are kept, and pose 2 at 0.02 m when
            // every second one is.
            EXPECT_EQ(j["trajectory"][1][0], n == 1999 ? 0.01 : 0.02);
            // At two decimals -0.004 becomes -0.00: the sign of the value survives the rounding,
            // and the text is compared with it.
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
    // A rotation vector that takes camera axes to body axes. It is transposed below where a body
    // to camera matrix is wanted.
    calib.extrinsicRotation = {0.05, -0.3, 0.02};
    calib.extrinsicTranslation = {0.02, 0.0, 0.25};
    const Trajectory traj = {{0, {expSO3({0, 0, 0.1}), {-1, -0.5, 1.2}}}, {4, {expSO3({0.02, 0, 1.1}), {2, 1, 1.3}}}};
    // Mount rotation for the third frame given per frame (body to camera).
    const Mat3 perFrame = expSO3({0, 0.4, 0.1}).transpose();
    // The list holds body to camera matrices, one per frame. The first two repeat the calibration,
    // so only the third proves that the list is used instead of it.
    std::vector<Mat3> rts = {expSO3(calib.extrinsicRotation).transpose(), expSO3(calib.extrinsicRotation).transpose(),
                             perFrame};
    const std::vector<double> times = {0.5, 2.0, 3.1};
    std::vector<ImageColorizer::Picture> frames;
    std::vector<SE3> truth;
    for (size_t i = 0; i < times.size(); ++i) {
        const SE3 body = interpPose(traj, times[i]);
        // Transposed back to camera to body, because composing with the body pose chains camera to
        // body to world.
        const Mat3 rcl = rts[i].transpose();
        // The reference pose, camera to world. The photo below is rendered from the same pose and
        // mount, so picture and reference cannot drift apart.
        truth.push_back(body.compose(SE3{rcl, calib.extrinsicTranslation}));
        frames.push_back({times[i], jpegOf(TexturedRoom::photo(body, rcl, calib.extrinsicTranslation, W, H))});
    }
    const PointCloud cloud = TexturedRoom::cloud(7);
    TempDir dir;
    const Vec3 centre{0.5, 0.25, 1.5};
    // The list of centres has a single entry for three frames: it replaces the position of the
    // first node, and the other two keep the position computed from their pose.
    const auto w = ColmapExport::writeStreetview(traj, frames, calib, rts, dir.path(), &cloud,
                                                 std::vector<Vec3>{centre});
    ASSERT_EQ(w.images, 3);
    const auto j = nlohmann::json::parse(readFile(dir.file("streetview/nodes.json")));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& node = j["nodes"][i];
        // The file stores w first while Quaternion takes x, y, z, w, hence index 0 at the end.
        const Quaternion q{node["q"][1], node["q"][2], node["q"][3], node["q"][0]};
        const Mat3 R = Mat3::fromQuaternion(q);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(R(a, b), truth[i].R(a, b), 2e-6);
        // Rounding to the millimetre moves each axis by up to 0.5 mm, so the distance can reach
        // about 0.87 mm, just inside the 1 mm allowed below.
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
        // Uses the reference pose and not the node's position. The photo of frame 0 was rendered
        // from there, while the given centre moved only its node and its raster.
        const SE3 w2c = truth[i].inverse();
        int checked = 0, off = 0;
        // Every 97th point is enough for a statistic; the counts below check that enough of them
        // are really visible.
        for (size_t k = 0; k < cloud.x.size(); k += 97) {
            const Vec3 P{cloud.x[k], cloud.y[k], cloud.z[k]};
            int64_t u, v;
            if (!ColmapExport::panoramaPixel(w2c.apply(P), W, H, u, v) || u < 2 || v < 2 || u >= W - 2 || v >= H - 2) continue;
            // Hidden points (behind a pillar) are left out.
            const Vec3 dir = truth[i].R.apply(w2c.apply(P) / norm(w2c.apply(P)));
            // The first surface along the ray is nearer than the point by more than 5 cm, so
            // something hides it. The margin keeps points that lie on the surface itself.
            if (TexturedRoom::hit(truth[i].t, dir) < norm(w2c.apply(P)) - 0.05) continue;
            // Three bytes per pixel; the + 1 picks green.
            const double g = decoded->rgb[(size_t(v) * size_t(W) + size_t(u)) * 3 + 1];
            ++checked;
            // The albedo is clamped to what a byte can hold before the comparison. The 24 levels
            // leave room for two JPEG encodings and for the offset between a point and its pixel.
            if (std::abs(g - std::clamp(TexturedRoom::albedo(P), 0.0, 255.0)) > 24) ++off;
        }
        // Without a minimum the error test could pass on a handful of points. The limit after it
        // tolerates fewer than 2 % of wrong pixels, such as those at texture and pillar edges.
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
    // The original, unmirrored frames are stored under their index, which the script finds through
    // each node's "i".
    for (size_t i = 0; i < frames.size(); ++i)
        quarlis::testing::writeFile(dir.file("frame" + std::to_string(i) + ".jpg"),
                                    std::string(frames[i].jpeg->begin(), frames[i].jpeg->end()));
    // For each node the script mirrors the original with Pillow and allows a mean error below 2
    // levels. It then takes the points into the camera frame; multiplying rows by R from the right
    // applies its transpose. np.minimum.at keeps the nearest of several points in one pixel, where
    // plain indexed assignment would not. The depth file is an 8-byte header, "RVDP" plus width
    // and height, then 16-bit millimetres. Differences are counted both ways, so missing and
    // surplus depths both show, and must stay under 0.5 %.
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
    // A failed assertion ends the script before its last line, so this output shows that all three
    // nodes were compared.
    EXPECT_EQ(r.out, "ok 3\n");
}

// Image lines of images.txt, split into fields.
std::vector<std::vector<std::string>> imageRows(const std::string& dir) {
    // The fields follow the COLMAP layout: id, qw, qx, qy, qz, tx, ty, tz, camera id, name. Index
    // 9 is therefore the file name.
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(readFile(dir + "/sparse/0/images.txt"));
    for (std::string line; std::getline(in, line);) {
        // The empty line after each image is its list of 2D points. Skipping it leaves one row per
        // image; a list with content would be taken for another image.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::vector<std::string> fields;
        for (std::string w; f >> w;) fields.push_back(w);
        rows.push_back(fields);
    }
    return rows;
}

SE3 w2cOf(const std::vector<std::string>& row) {
    // The quaternion is w first in the file and w last in the constructor, so field 1 moves to the
    // end. The pose goes from world to camera, as COLMAP stores it.
    const Quaternion q{std::stod(row[2]), std::stod(row[3]), std::stod(row[4]), std::stod(row[1])};
    return {Mat3::fromQuaternion(q), {std::stod(row[5]), std::stod(row[6]), std::stod(row[7])}};
}

std::vector<std::string> linesOf(const std::string& path) {
    // Unlike imageRows this keeps comments and empty lines, so the indices used by the tests count
    // from the first header line.
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Dataset360, StridesPointsAndEdgeCases) {
    const Trajectory traj = {{0, SE3::identity()}, {100, {Mat3(), {100, 0, 0}}}};
    const auto pic = jpegOf(testpics::pattern(64, 32));
    auto framesOf = [&](int n) {
        std::vector<ImageColorizer::Picture> f;
        for (int i = 0; i < n; ++i) f.push_back({double(i), pic});
        return f;
    };
    const auto hundred = framesOf(100);
    PointCloud cloud;
    // Points one metre apart along x, so the x of a written point is its index in the cloud and
    // shows which ones the thinning kept.
    for (int i = 0; i < 1000; ++i) {
        cloud.x.push_back(float(i));
        cloud.y.push_back(0.5f);
        cloud.z.push_back(-2);
    }
    struct Case {
        const char* name;
        int64_t maxImages, maxPoints;
        size_t views, firstFrames[3], points;
    };
    // Both limits choose a whole stride. maxImages counts frames and not views: 100 frames at 40
    // give a stride of 2, so 50 frames and 200 views, and the limit can be exceeded. Likewise 1000
    // points at 300 give a stride of 3 and 334 points. A limit of 0 still keeps the first frame.
    const Case cases[] = {
        {"maxImages 40: every second frame", 40, 300, 200, {0, 0, 0}, 334},
        {"maxImages 1000: every frame", 1000, 1000, 400, {0, 0, 0}, 1000},
        {"maxImages 0: the first frame", 0, 1, 4, {0, 0, 0}, 1},
    };
    const CameraCalibration calib = equirect(64, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<int64_t> progress;
        // Each frame is cut into four views 90 degrees apart. The 90 after the limits is the field
        // of view in degrees and the 8 the edge of a view in pixels.
        const auto w = ColmapExport::write360(traj, hundred, calib, std::nullopt, cloud, dir.path(), c.maxImages,
                                              c.maxPoints, 90, 8, [&](int64_t k, int64_t n) {
                                                  // The total stays at the number of input frames even
                                                  // when only every second one is used, while the
                                                  // callback runs once per frame used.
                                                  EXPECT_EQ(n, 100);
                                                  progress.push_back(k);
                                              });
        EXPECT_TRUE(w.unwritten.empty());
        ASSERT_EQ(size_t(w.images), c.views);
        const auto rows = imageRows(dir.path());
        ASSERT_EQ(rows.size(), c.views);
        const int64_t step = c.views == 200 ? 2 : 1;
        EXPECT_EQ(rows[0][9], "eq00000_y000.jpg");
        EXPECT_EQ(rows[1][9], "eq00000_y090.jpg");
        EXPECT_EQ(rows[3][9], "eq00000_y270.jpg");
        if (c.views > 4) {
            // Names carry the index of the input frame, so with a stride of 2 the second group of
            // four starts at eq00002.
            EXPECT_EQ(rows[4][9], step == 2 ? "eq00002_y000.jpg" : "eq00001_y000.jpg");
        }
        // Image ids start at 1 and run without gaps over the views, so the last one equals their
        // number.
        EXPECT_EQ(rows.back()[0], std::to_string(c.views));
        EXPECT_EQ(progress.size(), c.views / 4);
        EXPECT_EQ(fs::file_size(dir.file("images/" + rows.back()[9])) > 0, true);
        const auto points = linesOf(dir.file("sparse/0/points3D.txt"));
        // Two header lines come before the points.
        ASSERT_EQ(points.size(), c.points + 2);
        // A cloud without colours gets the fixed grey 200 200 210. The last field is the
        // reprojection error, written as 0.
        EXPECT_EQ(points[2], "1 0.0 0.5 -2.0 200 200 210 0");
        if (c.points == 334) {
            // Point 334 has index 333 * 3 = 999, the very last of the cloud. Ids are renumbered
            // after the thinning.
            EXPECT_EQ(points.back(), "334 999.0 0.5 -2.0 200 200 210 0");
        }
    }
    {
        SCOPED_TRACE("90 degrees at 1200 px, colours, a corrupt frame, an identity pose");
        TempDir dir;
        const auto bad = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 9});
        PointCloud coloured = cloudOf({{1, 2, 3}});
        coloured.red = {10};
        coloured.green = {20};
        coloured.blue = {30};
        // Intensity is present together with colour to show that colour wins: the written point
        // carries 10 20 30 and not 99.
        coloured.intensity = {99};
        const auto w = ColmapExport::write360({{0, SE3::identity()}}, {{0, pic}, {1, bad}, {2, pic}}, calib,
                                              std::nullopt, coloured, dir.path(), 1000, 10, 90, 1200);
        // Two readable frames of four views each; the corrupt one in the middle is skipped.
        EXPECT_EQ(w.images, 8);
        const auto cams = linesOf(dir.file("sparse/0/cameras.txt"));
        // Two header lines and one camera: the views share a single set of intrinsics.
        ASSERT_EQ(cams.size(), 3u);
        EXPECT_EQ(cams[1], "# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[f,fx,cx,cy]");
        std::istringstream line(cams[2]);
        std::string id, model, cx, cy;
        int64_t W, H;
        std::string f1, f2;
        line >> id >> model >> W >> H >> f1 >> f2 >> cx >> cy;
        EXPECT_EQ(model, "PINHOLE");
        EXPECT_EQ(W, 1200);
        EXPECT_NEAR(std::stod(f1), 600, 1e-9);
        // In doubles tan(pi / 4) falls just short of 1, so the focal is not exactly 600. Exact
        // equality here checks that the text holds enough digits to read back the same double.
        EXPECT_EQ(std::stod(f1), 600 / std::tan(M_PI / 4));
        EXPECT_EQ(cx, "600.0");
        EXPECT_EQ(cy, "600.0");
        const auto rows = imageRows(dir.path());
        EXPECT_EQ(rows[4][9], "eq00002_y000.jpg");
        // The view of the third frame has id 5 although its name says frame 2: ids close the gap
        // left by the corrupt frame, names do not.
        EXPECT_EQ(rows[4][0], "5");
        // View 000 of an identity pose: the half turn about x.
        const double sign = std::stod(rows[0][2]) < 0 ? -1 : 1;
        const double want[4] = {0, 1, 0, 0};
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(sign * std::stod(rows[0][size_t(k) + 1]), want[k], 1e-12);
        // The camera stands at the origin, so the translation is zero, and abs also accepts a zero
        // written with a minus sign.
        for (int k = 5; k < 8; ++k) EXPECT_EQ(std::abs(std::stod(rows[0][size_t(k)])), 0.0);
        EXPECT_EQ(linesOf(dir.file("sparse/0/points3D.txt"))[2], "1 1.0 2.0 3.0 10 20 30 0");
        EXPECT_EQ(linesOf(dir.file("sparse/0/images.txt"))[2], "# (+ une ligne vide de points 2D par image)");
    }
    {
        SCOPED_TRACE("nothing written: fisheye, no trajectory, no frames, an inconsistent cloud");
        TempDir dir;
        CameraCalibration fisheye = calib;
        fisheye.model = CameraCalibration::Model::fisheyeKB;
        PointCloud ragged = cloud;
        // Two intensities for 1000 points. An optional array must be either empty or as long as
        // the coordinates.
        ragged.intensity = {1, 2};
        EXPECT_EQ(ColmapExport::write360(traj, hundred, fisheye, std::nullopt, cloud, dir.path(), 8, 8, 90, 8).images, 0);
        EXPECT_EQ(ColmapExport::write360({}, hundred, calib, std::nullopt, cloud, dir.path(), 8, 8, 90, 8).images, 0);
        EXPECT_EQ(ColmapExport::write360(traj, {}, calib, std::nullopt, cloud, dir.path(), 8, 8, 90, 8).images, 0);
        EXPECT_EQ(ColmapExport::write360(traj, hundred, calib, std::nullopt, ragged, dir.path(), 8, 8, 90, 8).images, 0);
        // The refusals come before anything is created, so not even the images or sparse folders
        // are left.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    {
        SCOPED_TRACE("a model file that cannot be written");
        TempDir dir;
        const auto w = ColmapExport::write360(traj, framesOf(1), calib, std::nullopt, cloud, dir.path(), 8, 8, 90, 8,
                                              [&](int64_t, int64_t) { fs::create_directories(dir.file("sparse/0/images.txt/x")); });
        // The four views were stored before the failure and still count. Success therefore has to
        // be judged from unwritten as well as from the number of images.
        EXPECT_EQ(w.images, 4);
        EXPECT_EQ(w.unwritten, (std::vector<std::string>{dir.file("sparse/0/images.txt")}));
    }
}

TEST(Dataset360, PerFrameRotationsAreBodyToCamera) {
    const Trajectory traj = {{0, {expSO3({0, 0, 0.3}), {1, 2, 1.5}}}, {10, {expSO3({0.1, 0, 1.3}), {4, 0, 1.5}}}};
    const auto pic = jpegOf(testpics::pattern(64, 32));
    const std::vector<ImageColorizer::Picture> frames = {{1, pic}, {4, pic}, {7, pic}};
    CameraCalibration calib = equirect(64, 32);
    calib.extrinsicRotation = {0.2, -0.4, 0.1};
    calib.extrinsicTranslation = {0.05, 0, 0.3};
    // The calibration's rotation goes from camera to body; transposing it gives the direction in
    // which the per-frame list is read.
    const Mat3 bodyToCam = expSO3(calib.extrinsicRotation).transpose();
    auto model = [&](const std::optional<std::vector<Mat3>>& rts) {
        // Each run gets its own folder, and the text is read before the folder goes at the end of
        // the call.
        TempDir dir;
        // An empty cloud is accepted, and the image poses are written all the same.
        ColmapExport::write360(traj, frames, calib, rts, PointCloud{}, dir.path(), 1000, 10, 90, 8);
        return readFile(dir.file("sparse/0/images.txt"));
    };
    const std::string alone = model(std::nullopt);
    // The files are compared as text, so repeating the calibration per frame has to reproduce its
    // poses to the last digit.
    EXPECT_EQ(model(std::vector<Mat3>(3, bodyToCam)), alone);
    // A list shorter than the frames: the calibration for the rest.
    EXPECT_EQ(model(std::vector<Mat3>(1, bodyToCam)), alone);
    // Read the other way round, the views would turn.
    EXPECT_NE(model(std::vector<Mat3>(3, bodyToCam.transpose())), alone);
}

// The views show what their poses say: every view's pixels against the room's
// albedo at the cloud's points projected through images.txt and cameras.txt.
TEST(Dataset360, ViewsLookWhereTheirPosesSay) {
    const int W = 2048, H = 1024;
    CameraCalibration calib = equirect(W, H);
    calib.extrinsicRotation = {1.2, 0.9, -1.1};  // a camera mounted at an odd angle
    calib.extrinsicTranslation = {0.02, -0.03, 0.25};
    const Trajectory traj = {{0, {expSO3({0, 0, 0.2}), {-2, -1, 1.2}}}, {6, {expSO3({0.05, -0.03, 1.4}), {3, 1.5, 1.4}}}};
    const Mat3 rcl = expSO3(calib.extrinsicRotation);
    std::vector<ImageColorizer::Picture> frames;
    for (double t : {0.5, 3.0, 5.5})
        frames.push_back({t, jpegOf(TexturedRoom::photo(interpPose(traj, t), rcl, calib.extrinsicTranslation, W, H))});
    const PointCloud cloud = TexturedRoom::cloud(3);
    TempDir dir;
    // Three frames of four views give the 12 images expected. At 100 degrees, neighbouring views
    // that are 90 degrees apart overlap by 10.
    const int64_t size = 240;
    ASSERT_EQ(ColmapExport::write360(traj, frames, calib, std::nullopt, cloud, dir.path(), 1000, 1000, 100, size).images, 12);
    // Half the edge over the tangent of half the field of view: 120 / tan(50 degrees) is about
    // 100.7 pixels.
    const double f = double(size) / (2 * std::tan(M_PI * 100 / 360));
    int total = 0;
    for (const auto& row : imageRows(dir.path())) {
        SCOPED_TRACE(row[9]);
        // The pose comes from the written file and not from the trajectory, so the test covers
        // what a reader of the dataset would get.
        const SE3 w2c = w2cOf(row);
        const SE3 c2w = w2c.inverse();
        const std::string bytes = readFile(dir.file("images/" + row[9]));
        const auto view = ImageColorizer::decode(Bytes(bytes.begin(), bytes.end()));
        ASSERT_TRUE(view);
        ASSERT_EQ(view->w, size);
        int checked = 0, off = 0;
        for (size_t k = 0; k < cloud.x.size(); k += 7) {
            const Vec3 P{cloud.x[k], cloud.y[k], cloud.z[k]};
            const Vec3 c = w2c.apply(P);
            // Points behind the camera would project into the picture with both signs reversed,
            // and very near ones would be unstable, so both are left out before the division.
            if (c.z < 0.3) continue;
            // The optical axis meets the picture at size / 2, that is 120.
            const double u = f * c.x / c.z + size * 0.5, v = f * c.y / c.z + size * 0.5;
            if (u < 2 || v < 2 || u >= size - 2 || v >= size - 2) continue;
            // Back to world axes, to ask the room which surface this ray meets first.
            const Vec3 ray = c2w.R.apply(c / norm(c));
            if (TexturedRoom::hit(c2w.t, ray) < norm(c) - 0.05) continue;  // hidden
            const double g = view->rgb[(size_t(v) * size_t(size) + size_t(u)) * 3 + 1];
            ++checked;
            if (std::abs(g - std::clamp(TexturedRoom::albedo(P), 0.0, 255.0)) > 30) ++off;
        }
        // A view facing a pillar close by sees few of the cloud's points.
        total += checked;
        // About 4 % may be off. The + 1 keeps the limit above zero when fewer than 25 points were
        // checked.
        EXPECT_LT(off, checked / 25 + 1) << "of " << checked;
    }
    // Because a single view may see few points, the minimum is required over the 12 views
    // together; it keeps the test from passing without evidence.
    EXPECT_GT(total, 2000);
}

}  // namespace
}  // namespace talvex
