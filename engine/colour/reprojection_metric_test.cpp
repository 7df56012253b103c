// The reprojection metric: its windows, brightness fit and time-offset scan
// as tables; the keyframe thresholds on a small synthetic camera; and on
// simulated scans, a cloud coloured with the true albedo against the same
// cloud blurred, and pictures stamped with a known clock offset.
#include "engine/colour/reprojection_metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/simulated_cloud.h"
#include "engine/colour/world_recolor.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::TempDir;

TEST(ReprojectionMetric, Windows) {
    struct Case {
        int64_t frames;
        std::vector<std::array<int64_t, 2>> spans;
        std::vector<std::vector<int64_t>> candidates;
    };
    const std::vector<Case> cases{
        {3, {{0, 1}, {1, 2}, {2, 3}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}},
        {100, {{0, 16}, {16, 33}, {33, 50}, {50, 66}, {66, 83}, {83, 100}},
         {{2, 8, 13}, {18, 24, 30}, {35, 41, 47}, {52, 58, 63}, {68, 74, 80}, {85, 91, 97}}},
        {7, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 7}}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 6, 6}}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const auto w = metric::windows(c.frames);
        ASSERT_EQ(w.size(), c.spans.size());
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].s, c.spans[i][0]);
            EXPECT_EQ(w[i].e, c.spans[i][1]);
            EXPECT_EQ(w[i].candidates, c.candidates[i]) << i;
        }
    }
}

// 120 cells: cloud brightness ±1 in two halves, photo = 7·cloud + z + 100
// with z = ±32, ±5, ±2 orthogonal to the cloud: covariance 7, photo
// variance 49 + 351, so r = 7/20 = 0.35 exactly.
void exactly035(std::vector<double>& c, std::vector<double>& p, double scaleNoise) {
    const double z[6] = {32, -32, 5, -5, 2, -2};
    for (int i = 0; i < 120; ++i) {
        const double ci = (i % 12) < 6 ? 1 : -1;
        c.push_back(ci);
        p.push_back(7 * ci + z[i % 6] * scaleNoise + 100);
    }
}

TEST(ReprojectionMetric, BrightnessFit) {
    struct Case {
        const char* name;
        std::vector<double> c, p;
        bool accepted;
        std::string r;  // as the rejection line shows it
        double a, b;
    };
    std::vector<Case> cases;
    {
        Case k{"a correlation of exactly 0.35 is accepted", {}, {}, true, "0.35", 7, 100};
        exactly035(k.c, k.p, 1);
        cases.push_back(k);
        Case below{"just below 0.35: rejected, though shown as 0.35", {}, {}, false, "0.35", 0, 0};
        exactly035(below.c, below.p, 1.002);
        cases.push_back(below);
    }
    {
        // 128 cells on the line photo = 2·cloud + 10, and two cells at the
        // cloud's mean that lie 60 (or 60.5) levels above and below it: they
        // leave the first fit unchanged and stay in (or leave) the refit.
        for (double e : {60.0, 60.5}) {
            Case k{e == 60 ? "a residual of exactly 60 stays in the refit" : "a residual of 60.5 leaves it", {}, {}, true, "", 2, 10};
            for (int i = 0; i < 126; ++i) {
                const double ci = double(i % 63) - 31;
                k.c.push_back(ci + 100);
                k.p.push_back(2 * (ci + 100) + 10);
            }
            k.c.insert(k.c.end(), {100, 100});
            k.p.insert(k.p.end(), {210 + e, 210 - e});
            cases.push_back(k);
        }
    }
    {
        Case few{"100 cells are too few", {}, {}, false, "0.00", 0, 0};
        for (int i = 0; i < 100; ++i) {
            few.c.push_back(i);
            few.p.push_back(i);
        }
        cases.push_back(few);
        Case flat{"a flat cloud", std::vector<double>(200, 50), std::vector<double>(200), false, "0.00", 0, 0};
        for (int i = 0; i < 200; ++i) flat.p[size_t(i)] = i;
        cases.push_back(flat);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const metric::Fit f = metric::fitBrightness(c.c, c.p);
        EXPECT_EQ(f.accepted, c.accepted) << f.r;
        if (!c.r.empty()) {
            EXPECT_EQ(formatFixed(f.r, 2), c.r);
        }
        if (c.accepted) {
            EXPECT_NEAR(f.a, c.a, 1e-9);
            EXPECT_NEAR(f.b, c.b, 1e-9);
        }
    }
    // The refit's correlation shows whether the ±60 cells stayed in.
    EXPECT_LT(metric::fitBrightness(cases[2].c, cases[2].p).r, 0.99);
    EXPECT_NEAR(metric::fitBrightness(cases[3].c, cases[3].p).r, 1, 1e-12);
    EXPECT_EQ(metric::fitBrightness(cases[0].c, cases[0].p).r, 0.35);
}

TEST(ReprojectionMetric, DetailCells) {
    // 3 × 3 smoothed cells: only the middle one is a gradient cell; its photo
    // gradient is half the step between the cells above and below it.
    struct Case {
        float below;
        int64_t detail, flat;
    };
    const std::vector<Case> cases{{124, 0, 9}, {125, 1, 8}};  // gradient exactly 12: flat; 12.5: detail
    for (const auto& c : cases) {
        std::vector<float> p(9, 100), cl(9, 50);
        p[7] = c.below;
        p[4] = 105;  // a residual of 5 there
        const auto m = metric::measure(p, cl, 3, 3, 2, 0);
        EXPECT_EQ(m.gradientCells, 1);
        EXPECT_EQ(m.detailCells, c.detail) << c.below;
        EXPECT_EQ(m.flatCells, c.flat) << c.below;
        EXPECT_EQ(m.detailSum, c.detail ? 25 : 0);
        EXPECT_NEAR(m.gp2, std::pow((c.below - 100) / 2, 2), 1e-9);
        EXPECT_EQ(m.gc2, 0);
        EXPECT_EQ(m.ratio, 0);
        EXPECT_EQ(m.correlation, 0);  // 100 gradient cells or fewer
    }
    // A cell without its four smoothed neighbours is no gradient cell.
    std::vector<float> p(9, 100), cl(9, 50);
    p[1] = -1;
    cl[1] = -1;
    const auto m = metric::measure(p, cl, 3, 3, 2, 0);
    EXPECT_EQ(m.gradientCells, 0);
    EXPECT_EQ(m.flatCells, 8);
}

TEST(ReprojectionMetric, OffsetScanAndMedian) {
    struct Case {
        const char* name;
        std::map<double, double> r;  // by offset, in hundredths
        double bestDt, bestR;
    };
    const std::vector<Case> cases{
        {"equal correlations keep the first tried: smaller, negative first", {{-4, 0.8}, {4, 0.8}, {6, 0.8}}, -0.04, 0.8},
        {"r(0) kept when nothing beats it", {{0, 0.5}, {-2, 0.5}, {2, 0.5}}, 0, 0.5},
        {"the strictly best", {{0, 0.3}, {8, 0.31}, {-8, 0.309}}, 0.08, 0.31},
        {"nothing computable", {}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> tried;
        const auto s = metric::scanOffsets([&](double dt) {
            tried.push_back(dt);
            const auto it = c.r.find(std::round(dt * 100));
            return it == c.r.end() ? -1.0 : it->second;
        });
        EXPECT_EQ(tried.size(), 13u);
        EXPECT_EQ(tried[1], -0.02);
        EXPECT_EQ(tried[2], 0.02);
        EXPECT_NEAR(s.bestDt, c.bestDt, 1e-12);
        EXPECT_EQ(s.bestR, c.bestR);
    }
    EXPECT_EQ(metric::medianOffset({0.04, -0.02, 0.02, 0.06}), 0.04);  // the upper middle
    EXPECT_EQ(metric::medianOffset({0.04, -0.02, 0.02}), 0.02);
    EXPECT_EQ(metric::medianOffset({}), 0);
}

// One 40 × 40 fisheye camera (a 10 × 10 grid) looking along the LiDAR's +z,
// one picture, and n coloured points spread over its view 2 m away.
struct SmallScene {
    ImageColorizer colorizer;
    PointCloud cloud;
    std::vector<uint8_t> colored;
    SmallScene(int64_t points, int cameras = 1) {
        CameraCalibration cal;
        cal.name = "front";
        cal.fx = cal.fy = 20;
        cal.cx = cal.cy = 20;
        cal.width = cal.height = 40;
        const auto jpeg = std::make_shared<const Bytes>(testpics::encode(testpics::pattern(40, 40)));
        for (int k = 0; k < cameras; ++k)
            colorizer.cams().push_back(std::make_unique<ImageColorizer::Cam>(
                cal, std::vector<ImageColorizer::Picture>{{0.0, jpeg}}, 0.4, false));
        const int64_t side = int64_t(std::ceil(std::sqrt(double(points))));
        for (int64_t i = 0; i < points; ++i) {
            cloud.x.push_back(float(-0.6 + 1.2 * double(i % side) / double(side)));
            cloud.y.push_back(float(-0.6 + 1.2 * double(i / side) / double(side)));
            cloud.z.push_back(2);
            cloud.red.push_back(uint8_t(i * 7));
            cloud.green.push_back(uint8_t(i * 3));
            cloud.blue.push_back(uint8_t(i));
        }
        colored.assign(size_t(points), 1);
    }
    std::string run() {
        ::testing::internal::CaptureStderr();
        colorizer.reprojectionMetric(cloud, colored, [](double) { return SE3{}; }, 20, std::nullopt);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST(ReprojectionMetric, KeyframeThresholds) {
    const std::string none = "métrique re-projection : aucune keyframe exploitable (couverture insuffisante)\n";
    struct Case {
        const char* name;
        int64_t points;
        int cameras;
        std::string log;
    };
    const std::vector<Case> cases{
        {"1000 projected points: skipped without a line", 1000, 1, none},
        // Measured: its 100 cells are too few for the fit, so it is rejected.
        {"1001 projected points: measured", 1001, 1,
         "métrique re-projection front kf 1/1 (img 0) : ÉCARTÉE — corrélation luminance r=0.00 < 0,35 (photo "
         "inexploitable pour la comparaison)\n" + none},
        {"no camera", 2000, 0, none},
        {"empty cloud", 0, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallScene s(c.points, c.cameras);
        EXPECT_EQ(s.run(), c.log);
    }
}

// A small walk seen by the front camera; the cloud ray-cast along it with the
// true albedo as colour. Made once per process for each clock offset and pace.
struct MetricWalk {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    quarlis::scansim::ScanSimResult scan;
    std::unique_ptr<quarlis::scansim::Walk> walk;
    PointCloud cloud;
};

const MetricWalk& metricWalk(double clockOffset, bool aggressive) {
    static std::map<std::pair<double, bool>, std::unique_ptr<MetricWalk>> made;
    auto& w = made[{clockOffset, aggressive}];
    if (w) return *w;
    w = std::make_unique<MetricWalk>();
    auto& o = w->o;
    o.durationSeconds = 16;
    o.pointsPerSweep = 2000;
    o.scanName = "metrique";
    o.operatorVisible = false;
    o.aggressive = aggressive;
    o.cameras.enabled = true;
    o.cameras.width = 384;
    o.cameras.height = 512;
    o.cameras.supersample = 2;
    o.cameras.rate = 2;
    o.cameras.clockOffset = clockOffset;
    w->scan = quarlis::scansim::generateScan(w->dir.file("scan"), o);
    if (!w->scan.ok) return *w;
    const auto scene = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic);
    w->walk = std::make_unique<quarlis::scansim::Walk>(quarlis::scansim::makeWalk(o));
    w->cloud = testcloud::castCloud(scene, *w->walk, 0.05, 6000);
    return *w;
}

// The walk's scan with calib.json's mountings `mountErrorDeg` off. The
// generator renders the pictures with the true mountings whatever the error,
// so the scan of that error differs from the shared one by calib.json alone,
// written here as the generator writes it.
struct MetricScan {
    TempDir dir;
    const quarlis::scansim::ScanSimOptions& o;
    const quarlis::scansim::ScanSimResult& scan;
    const std::unique_ptr<quarlis::scansim::Walk>& walk;
    const PointCloud& cloud;
    std::unique_ptr<ImageColorizer> colorizer;
    MetricScan(double clockOffset, bool aggressive, double mountErrorDeg = 0)
        : MetricScan(metricWalk(clockOffset, aggressive), mountErrorDeg) {}
    MetricScan(const MetricWalk& w, double mountErrorDeg)
        : o(w.o), scan(w.scan), walk(w.walk), cloud(w.cloud) {
        if (!scan.ok) return;
        std::string calibration = w.dir.file("scan");
        if (mountErrorDeg != 0) {
            const auto cams = quarlis::scansim::perturbedCameras(quarlis::scansim::makeCameras(o.cameras), mountErrorDeg,
                                                                 o.cameras.extrinsicErrorCm);
            fs::create_directories(dir.file("calibration"));
            quarlis::testing::writeFile(dir.file("calibration/calib.json"),
                                        quarlis::scansim::cameraCalibrationJson(cams, o.cameras.flip180, o.seed));
            calibration = dir.path();
        }
        colorizer = ImageColorizer::create(scan.imageBagPath, CameraCalibration::loadAll(calibration), 0.4);
    }
    std::string run(const PointCloud& c, const std::optional<std::string>& dump) {
        const std::vector<uint8_t> all(size_t(c.count()), 1);
        ::testing::internal::CaptureStderr();
        colorizer->reprojectionMetric(c, all, [&](double t) { return walk->pose(t - o.startTime); }, 20, dump);
        return ::testing::internal::GetCapturedStderr();
    }
};

// The figure after `key` in the global line.
double globalFigure(const std::string& log, const std::string& key) {
    const size_t line = log.find("MÉTRIQUE NETTETÉ globale : ");
    if (line == std::string::npos) return -1;
    const size_t at = log.find(key, line);
    return at == std::string::npos ? -1 : parseDoublePrefix(std::string_view(log).substr(at + key.size())).first;
}

// Every point takes the mean colour of the points within its 0.3 m voxel.
PointCloud blurred(const PointCloud& c) {
    PointCloud b = c;
    std::unordered_map<int64_t, std::array<double, 4>> sums;
    const auto key = [&](size_t i) {
        const auto q = [](float v) { return int64_t(std::floor(v / 0.3)) & 0xFFFFF; };
        return q(c.x[i]) << 40 | q(c.y[i]) << 20 | q(c.z[i]);
    };
    for (size_t i = 0; i < c.x.size(); ++i) {
        auto& s = sums[key(i)];
        s[0] += c.red[i], s[1] += c.green[i], s[2] += c.blue[i], s[3] += 1;
    }
    for (size_t i = 0; i < c.x.size(); ++i) {
        const auto& s = sums[key(i)];
        b.red[i] = uint8_t(s[0] / s[3]);
        b.green[i] = uint8_t(s[1] / s[3]);
        b.blue[i] = uint8_t(s[2] / s[3]);
    }
    return b;
}

TEST(ReprojectionMetricOnScan, SharpAgainstBlurred) {
    MetricScan s(0, false);
    ASSERT_TRUE(s.scan.ok) << s.scan.error;
    ASSERT_TRUE(s.colorizer);
    const std::string sharp = s.run(s.cloud, std::nullopt);
    const std::string soft = s.run(blurred(s.cloud), s.dir.file("dump"));  // no such folder: nothing written
    EXPECT_FALSE(fs::exists(s.dir.file("dump")));
    std::printf("[ metric ] albedo colours:\n%s[ metric ] blurred colours:\n%s", sharp.c_str(), soft.c_str());
    const double ratio = globalFigure(sharp, "ratio gradient "), zncc = globalFigure(sharp, "ZNCC gradient ");
    const double blurRatio = globalFigure(soft, "ratio gradient ");
    EXPECT_GT(ratio, 0.7);
    EXPECT_LT(ratio, 1.4);
    EXPECT_GT(zncc, 0.6);
    EXPECT_GT(blurRatio, 0);
    EXPECT_LT(blurRatio, 0.8 * ratio);
    EXPECT_GT(globalFigure(soft, "détail "), 2 * globalFigure(sharp, "détail "));
    EXPECT_EQ(sharp.find("scan Δt"), std::string::npos);  // the time scan is off

    // With a folder: two pictures per accepted keyframe, read back by PIL.
    fs::create_directories(s.dir.file("dump"));
    const std::string again = s.run(s.cloud, s.dir.file("dump"));
    size_t kf = 0;
    for (size_t at = again.find(" : couverture "); at != std::string::npos; at = again.find(" : couverture ", at + 1)) ++kf;
    ASSERT_GT(kf, 2u);
    const char* script = R"(import sys, os
from PIL import Image
d = sys.argv[1]
names = sorted(os.listdir(d))
for n in names:
    im = Image.open(os.path.join(d, n))
    assert im.format == 'PPM' and im.mode == 'RGB' and im.size == (96, 128), (n, im.format, im.mode, im.size)
    assert len(set(im.getdata())) > 50, n
print(len(names), ' '.join(names))
)";
    const auto peer = quarlis::testing::runPython(script, {s.dir.file("dump")}, "python3-pil");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    EXPECT_EQ(peer.out.substr(0, peer.out.find(' ')), formatInt(int64_t(2 * kf)));
    EXPECT_NE(peer.out.find("metric_front_k0_reel.ppm metric_front_k0_virtuel.ppm"), std::string::npos) << peer.out;
}

TEST(ReprojectionMetricOnScan, FindsTheClockOffset) {
    const double offset = 0.08;  // the pictures' stamps run ahead of the poses
    MetricScan s(offset, true);
    ASSERT_TRUE(s.scan.ok) << s.scan.error;
    ASSERT_TRUE(s.colorizer);
    setEnvVar("DODUZ_COLOR_TIMESCAN", "1");
    const std::string log = s.run(s.cloud, std::nullopt);
    setEnvVar("DODUZ_COLOR_TIMESCAN", std::nullopt);
    std::printf("%s", log.c_str());
    const std::string key = "SCAN Δt global : médiane ";
    const size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << log;
    const double median = parseDoublePrefix(std::string_view(log).substr(at + key.size())).first;
    EXPECT_NEAR(median, -offset, 0.02 + 1e-9);
    EXPECT_NE(log.find("scan Δt front kf 1 : r(0)="), std::string::npos);
}

// Both switches through the world recolouring: the mounting refined before
// the colouring, the metric measured on the chosen colours after it, with the
// switch's value as picture folder.
TEST(ReprojectionMetricOnScan, ThroughTheRecolouring) {
    MetricScan s(0, false, 1.5);
    ASSERT_TRUE(s.scan.ok) << s.scan.error;
    ASSERT_TRUE(s.colorizer);
    std::vector<TrajPose> trajectory;
    for (double t = 0; t <= s.walk->duration(); t += 0.01) trajectory.push_back({s.o.startTime + t, s.walk->pose(t)});
    // Every fourth point, without colours.
    PointCloud cloud;
    for (size_t i = 0; i < s.cloud.x.size(); i += 4) {
        cloud.x.push_back(s.cloud.x[i]);
        cloud.y.push_back(s.cloud.y[i]);
        cloud.z.push_back(s.cloud.z[i]);
        cloud.intensity.push_back(s.cloud.intensity[i]);
    }
    const Vec3 before = s.colorizer->cams().front()->calib.extrinsicRotation;
    fs::create_directories(s.dir.file("vues"));
    setEnvVar("DODUZ_REFINE_EXTR", "1");
    setEnvVar("DODUZ_COLOR_METRIC", s.dir.file("vues"));
    ::testing::internal::CaptureStderr();
    recolorWorld(*s.colorizer, cloud, trajectory, 20, 0, {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    setEnvVar("DODUZ_REFINE_EXTR", std::nullopt);
    setEnvVar("DODUZ_COLOR_METRIC", std::nullopt);
    std::printf("%s", log.c_str());
    const size_t refined = log.find("raffinement extrinsèque front : rotation ");
    const size_t measured = log.find("MÉTRIQUE NETTETÉ globale : ");
    const size_t coloured = log.find("Colorisation multi-vue : ");
    ASSERT_NE(refined, std::string::npos) << log;
    ASSERT_NE(measured, std::string::npos) << log;
    EXPECT_LT(refined, log.find("métrique re-projection front kf "));
    EXPECT_LT(measured, log.find("Tonalité : "));  // on the chosen colours, before the tone
    EXPECT_LT(measured, coloured);
    EXPECT_NE(s.colorizer->cams().front()->calib.extrinsicRotation, before);
    EXPECT_GE(std::distance(fs::directory_iterator(s.dir.file("vues")), fs::directory_iterator()), 2);
    EXPECT_GT(globalFigure(log, "ratio gradient "), 0.5);
}

}  // namespace
}  // namespace talvex
