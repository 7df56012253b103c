// The photometric rules of the world recolouring on small synthetic inputs,
// the 360 camera's operator mask, and whole recolourings of a short simulated
// walk that must give the same colours whatever the number of workers.
#include "engine/colour/world_recolor.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/colour/simulated_cloud.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace talvex::world {
namespace {

TEST(WorldRecolor, HarmonisationGain) {
    struct Case {
        double image, prior;
        int64_t kept;
        std::optional<double> k;
    };
    const std::vector<Case> cases{
        {100, 140, 2500, 1.2},   // ratio 1.4 at half confidence
        {100, 300, 10000, 1.35},  // capped
        {100, 50, 10000, 0.74},   // held
        {100, 100, 10000, 1.0},
        {1, 100, 10000, std::nullopt},  // nothing sampled
    };
    for (const auto& c : cases) {
        const auto k = harmonisationGain(c.image, c.prior, c.kept);
        ASSERT_EQ(k.has_value(), c.k.has_value());
        if (k) {
            EXPECT_NEAR(*k, *c.k, 1e-12) << c.prior << " " << c.kept;
        }
    }
}

// n points; point i has the weighted sums of colour rgb.
struct Fixture {
    PointCloud cloud;
    PointSums sums;
    explicit Fixture(int64_t n) : sums(n) {
        for (int64_t i = 0; i < n; ++i) {
            cloud.x.push_back(float(i));
            cloud.y.push_back(0);
            cloud.z.push_back(0);
            cloud.intensity.push_back(uint8_t(i % 200 + 20));
        }
    }
    void mean(int64_t i, std::array<float, 3> rgb, float w = 2) {
        sums.sumR[size_t(i)] = rgb[0] * w;
        sums.sumG[size_t(i)] = rgb[1] * w;
        sums.sumB[size_t(i)] = rgb[2] * w;
        sums.sumW[size_t(i)] = w;
    }
    void best(int64_t i, std::array<uint8_t, 3> rgb) {
        sums.best[size_t(i)] = 1;
        sums.bestR[size_t(i)] = rgb[0];
        sums.bestG[size_t(i)] = rgb[1];
        sums.bestB[size_t(i)] = rgb[2];
    }
    // A colour through the identity table: scaled by ⌊Y⌋/Y.
    static std::array<int, 3> identity(std::array<int, 3> c) {
        const double Y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2], s = std::floor(Y) / Y;
        return {int(c[0] * s), int(c[1] * s), int(c[2] * s)};
    }
    std::array<int, 3> colour(int64_t i) const {
        return {cloud.red[size_t(i)], cloud.green[size_t(i)], cloud.blue[size_t(i)]};
    }
};

TEST(WorldRecolor, ColourChoice) {
    Fixture f(6);
    for (int64_t i = 0; i < 5; ++i) {
        f.mean(i, {100, 100, 100});
        f.best(i, {200, 50, 50});
    }
    f.sums.seen[0] = 6, f.sums.consistent[0] = 3;  // 300 < 360: disagreement, best view
    f.sums.seen[1] = 6, f.sums.consistent[1] = 4;  // 400 >= 360: the mean
    f.sums.seen[2] = 4, f.sums.consistent[2] = 0;  // fewer than 5 views: the mean
    f.sums.seen[3] = 2;
    f.sums.detail[3] = 0.6f * f.sums.sumW[3];  // detailed area: best view, counted pure
    f.sums.seen[4] = 2;
    f.sums.detail[4] = 0.4f * f.sums.sumW[4];
    // Point 5: nothing: its intensity grey.
    ::testing::internal::CaptureStderr();
    const int64_t coloured = finishColours(f.cloud, f.sums, false, 40, "");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(coloured, 5);
    EXPECT_EQ(f.colour(0), Fixture::identity({200, 50, 50}));
    // Too few points for white balance or levels: identity table read at the
    // integer part of the luma, so a grey 100 stays within a level.
    for (int64_t i : {1, 2, 4}) EXPECT_NEAR(f.colour(i)[0], 100, 1) << i;
    EXPECT_EQ(f.colour(3), Fixture::identity({200, 50, 50}));
    EXPECT_EQ(f.colour(5), (std::array<int, 3>{25, 25, 25}));
    EXPECT_NE(log.find("Meilleure vue sur zones à détail (seuil ∇=40) : 1 points (16.7 %) en couleur pure"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Tonalité"), std::string::npos);

    // Photo rule: the best view first, then the mean, then the prior.
    Fixture p(3);
    p.best(0, {10, 20, 30});
    p.mean(0, {100, 100, 100});
    p.mean(1, {90, 90, 90});
    p.sums.hasPrior[2] = 1;
    p.sums.priorR[2] = p.sums.priorG[2] = p.sums.priorB[2] = 70;
    EXPECT_EQ(finishColours(p.cloud, p.sums, true, 0, ""), 3);
    EXPECT_EQ(p.colour(0), Fixture::identity({10, 20, 30}));
    EXPECT_NEAR(p.colour(1)[0], 90, 1);
    EXPECT_NEAR(p.colour(2)[0], 70, 1);
}

// 3000 greyish points of varied brightness and one strongly coloured one.
Fixture toneFixture() {
    Fixture f(3001);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> l(40, 220), tint(-12, 12);
    for (int64_t i = 0; i < 3000; ++i) {
        const float v = l(rng);
        f.mean(i, {v + tint(rng), v + tint(rng), v + tint(rng)});
    }
    f.mean(3000, {250, 40, 40});
    return f;
}

TEST(WorldRecolor, ToneAndSaturation) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::string device;
        std::string suffix;  // empty: no tone line
    };
    const std::vector<Case> cases{
        {"DIZ7 profile", {}, "DIZ7", "facteur ×1.70 (profil DIZ7, facteur fixe)"},
        {"unknown device", {}, "", ", asservi)"},
        {"fixed by the switch, no device", {{"DODUZ_COLOR_SAT", "2.5"}}, "", "facteur ×2.50 (profil ?, facteur fixe)"},
        {"tone off", {{"DODUZ_COLOR_TONE", "0"}}, "DIZ7", ""},
        {"unparsable switches fall back", {{"DODUZ_COLOR_SPAN", "x"}, {"DODUZ_COLOR_SCURVE", "1,5"}}, "", "courbe en S 0.50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.env) setEnvVar(k, std::string(v));
        Fixture f = toneFixture();
        ToneInfo info;
        ::testing::internal::CaptureStderr();
        finishColours(f.cloud, f.sums, false, 0, c.device, &info);
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (const auto& [k, v] : c.env) setEnvVar(k, std::nullopt);
        if (c.suffix.empty()) {
            EXPECT_EQ(log.find("Tonalité"), std::string::npos);
            for (int k = 0; k < 256; ++k) EXPECT_NEAR(info.table[size_t(k)], k, 1e-9);  // identity
            // White balance stays: the coloured point keeps its balanced colour scaled by ⌊Y⌋/Y.
            const double Y = 0.299 * 250 * info.wb[0] + 0.587 * 40 * info.wb[1] + 0.114 * 40 * info.wb[2];
            EXPECT_EQ(f.colour(3000)[0], int(250 * info.wb[0] * std::floor(Y) / Y));
            continue;
        }
        EXPECT_NE(log.find("Tonalité : niveaux ["), std::string::npos) << log;
        EXPECT_NE(log.find(c.suffix), std::string::npos) << log;
        EXPECT_TRUE(info.toneOn);
        const auto col = f.colour(3000);
        EXPECT_LE(std::max({col[0], col[1], col[2]}), 255);
        EXPECT_GT(col[0], col[1] + 100);  // still red
        if (info.factor > 1.5) {
            // Pushed past 255, pulled towards its grey: its luma stays the curve's.
            const double Y = 0.299 * 250 * info.wb[0] + 0.587 * 40 * info.wb[1] + 0.114 * 40 * info.wb[2];
            const double Lo = info.table[size_t(std::min(255.0, Y))];
            EXPECT_EQ(col[0], 255);
            EXPECT_NEAR(0.299 * col[0] + 0.587 * col[1] + 0.114 * col[2], Lo, 1.5);
        }
    }
}

TEST(WorldRecolor, OperatorMaskWrapsAroundTheBorder) {
    setEnvVar("DODUZ_360_WB", "0");
    CameraCalibration cal;
    cal.model = CameraCalibration::Model::equirect;
    cal.width = 256;
    cal.height = 128;
    cal.name = "pano";
    std::vector<ImageColorizer::Picture> pictures;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> v(0, 255);
    for (int f = 0; f < 20; ++f) {
        auto pic = testpics::solid(256, 128, 0, 0, 0);
        for (int by = 0; by < 32; ++by)
            for (int bx = 0; bx < 64; ++bx) {
                // Rows 24 and below of columns 0-3 and 60-63 stay still: the
                // operator under the camera, cut by the picture's border.
                const bool still = by >= 24 && (bx < 4 || bx >= 60);
                const int g = still ? 128 : v(rng);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x) {
                        uint8_t* q = pic.at(bx * 4 + x, by * 4 + y);
                        q[0] = q[1] = q[2] = uint8_t(g);
                    }
            }
        pictures.push_back({double(f), std::make_shared<const Bytes>(testpics::encode(pic))});
    }
    ImageColorizer::Cam cam(cal, pictures, 1.2, true);
    DepthGrid grid(256, 128, 4, 1);
    const auto mask = staticMask(cam, grid);
    setEnvVar("DODUZ_360_WB", std::nullopt);
    ASSERT_EQ(int64_t(mask.size()), grid.cells);
    auto at = [&](int row, int col) { return mask[size_t(row * 64 + col)]; };
    // Each half alone is 32 cells, below the 50 a component needs: masked
    // only as one component across the border, then grown by 2 cells.
    EXPECT_TRUE(at(28, 0) && at(28, 63) && at(31, 2) && at(26, 61));
    EXPECT_TRUE(at(22, 5) && at(22, 58));  // the growth, wrapping too
    EXPECT_FALSE(at(28, 30) || at(20, 0) || at(28, 7));
    // Too few frames: no mask.
    ImageColorizer::Cam few(cal, std::vector<ImageColorizer::Picture>(pictures.begin(), pictures.begin() + 15), 1.2,
                            true);
    EXPECT_TRUE(staticMask(few, grid).empty());
}

// FNV-1a over the colours and the run's counters.
uint64_t colourDigest(const PointCloud& cloud, const ImageColorizer::Stats& st) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&](uint64_t v) {
        for (int b = 0; b < 8; ++b) h = (h ^ ((v >> (8 * b)) & 0xFF)) * 1099511628211ull;
    };
    for (size_t i = 0; i < cloud.x.size(); ++i) mix(uint64_t(cloud.red[i]) << 16 | uint64_t(cloud.green[i]) << 8 | cloud.blue[i]);
    for (int64_t v : {st.total, st.colored, st.framesUsed, st.candidates, st.rejOcclusion, st.rejSky, st.rejDark,
                      st.rejOutlier})
        mix(uint64_t(v));
    return h;
}

// The digests were taken from the recolouring before its work was spread
// over the workers by point range: the sums, the harmonisation gains and the
// counters must not depend on how the points are shared out.
TEST(WorldRecolorWhole, SameColoursOnAnyWorkerCount) {
    quarlis::testing::TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 4;
    o.pointsPerSweep = 1000;
    o.scanName = "ouvriers";
    o.operatorVisible = false;
    o.cameras.enabled = o.cameras.left = o.cameras.right = true;
    o.cameras.exposure = {{2.0, 0.6}};  // a darker second half: the harmonisation regauges it
    const auto scan = quarlis::scansim::generateScan(dir.file("scan"), o);
    ASSERT_TRUE(scan.ok) << scan.error;
    const auto scene = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic);
    const auto walk = quarlis::scansim::makeWalk(o);
    const PointCloud cast = testcloud::castCloud(scene, walk, 0.05, 2500);
    std::vector<TrajPose> trajectory;
    for (double t = 0; t <= walk.duration(); t += 0.01) trajectory.push_back({o.startTime + t, walk.pose(t)});
    // Without point times the colours are blended over two passes; with
    // them, each point takes its best single view in one pass.
    PointCloud timed = cast;
    timed.timeBase = o.startTime;
    for (size_t i = 0; i < cast.x.size(); ++i) timed.time.push_back(float(walk.duration() * double(i) / double(cast.x.size())));
    struct Case {
        const char* name;
        const PointCloud* cloud;
        int64_t onlyFrom;
        std::vector<std::pair<const char*, const char*>> env;
        uint64_t digest;
    };
    const std::vector<Case> cases{
        {"blend", &cast, 0, {}, 0x703ab2706d12e394ull},
        {"blend with detail and splats", &cast, 0, {{"DODUZ_COLOR_DETAIL", "30"}, {"DODUZ_COLOR_SPLAT", "-1"}}, 0x13360bbcced6b2b6ull},
        {"photo from a point on", &timed, int64_t(cast.x.size() / 3), {}, 0x201bb9e62c79c3e1ull},
        // Occlusion tighter than a cell's nearest depth: the nearest point
        // of a cell is itself refused, yet still sets the cell's depth.
        {"blend, occlusion below the nearest depth", &cast, 0, {{"DODUZ_COLOR_OCCL", "0.97"}, {"DODUZ_COLOR_OCCL_M", "0.15"}}, 0xf8fa6e3253ee3da2ull},
    };
    PointCloud blended;  // the first case's colours
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.env) setEnvVar(name, value);
        for (const char* workers : {"1", "2", "8"}) {
            setEnvVar("DODUZ_COLOR_THREADS", workers);
            auto colorizer = ImageColorizer::create(scan.imageBagPath, CameraCalibration::loadAll(dir.file("scan")), 0.4);
            ASSERT_TRUE(colorizer);
            PointCloud cloud = *c.cloud;
            cloud.red.clear(), cloud.green.clear(), cloud.blue.clear();
            ::testing::internal::CaptureStderr();
            recolorWorld(*colorizer, cloud, trajectory, 20, c.onlyFrom, {});
            ::testing::internal::GetCapturedStderr();
            EXPECT_GT(colorizer->lastStats().colored, cloud.count() / 2) << c.name;
            EXPECT_EQ(colourDigest(cloud, colorizer->lastStats()), c.digest) << c.name << ", " << workers << " workers";
            if (blended.isEmpty()) blended = cloud;
        }
        for (const auto& [name, value] : c.env) setEnvVar(name, std::nullopt);
    }
    // The probe names its points by their index in the cloud, whatever order
    // the recolouring keeps them in: every point it names lies in its sphere
    // (around a point the pictures colour, not left in its intensity grey).
    size_t probed = cast.x.size() / 2;
    while (probed + 1 < cast.x.size() && blended.red[probed] == blended.green[probed] &&
           blended.green[probed] == blended.blue[probed])
        ++probed;
    const double radius = 0.3;
    setEnvVar("DODUZ_COLOR_PROBE", formatShortest(cast.x[probed]) + "," + formatShortest(cast.y[probed]) + "," +
                                       formatShortest(cast.z[probed]) + "," + formatShortest(radius));
    auto colorizer = ImageColorizer::create(scan.imageBagPath, CameraCalibration::loadAll(dir.file("scan")), 0.4);
    PointCloud cloud = cast;
    ::testing::internal::CaptureStderr();
    recolorWorld(*colorizer, cloud, trajectory, 20, 0, {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    setEnvVar("DODUZ_COLOR_PROBE", std::nullopt);
    setEnvVar("DODUZ_COLOR_THREADS", std::nullopt);
    size_t lines = 0;
    for (size_t at = log.find("PROBE i="); at != std::string::npos; at = log.find("PROBE i=", at + 1), ++lines) {
        const auto i = parseInteger(std::string_view(log).substr(at + 8, log.find(' ', at + 8) - at - 8));
        ASSERT_TRUE(i && *i >= 0 && *i < cast.count()) << log.substr(at, 40);
        const size_t k = size_t(*i);
        const double dx = cast.x[k] - cast.x[probed], dy = cast.y[k] - cast.y[probed], dz = cast.z[k] - cast.z[probed];
        ASSERT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), radius) << log.substr(at, 40);
    }
    EXPECT_GT(lines, 0u) << log;
}

}  // namespace
}  // namespace talvex::world
