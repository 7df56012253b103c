// Station panoramas: gains, tone, the nadir badge and whole panoramas of a
// generated station against its truth.
#include "engine/georef/station_panorama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/georef/station_depth.h"
#include "testing/peers.h"
#include "testing/scansim/tripod.h"

namespace talvex::FixedStationImport {
namespace {

namespace fs = std::filesystem;
using namespace quarlis::scansim;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double pi = std::numbers::pi;

// Sets an engine switch for one scope.
struct EnvSwitch {
    std::string name;
    EnvSwitch(std::string n, std::optional<std::string> v) : name(std::move(n)) { setEnvVar(name, v); }
    ~EnvSwitch() { setEnvVar(name, std::nullopt); }
};

TEST(PanoramaGains, TwoPhotosAndPriors) {
    struct Case {
        const char* name;
        int64_t overlap;
        float a, b;
        std::vector<double> gains;
    };
    const std::vector<Case> cases = {
        {"means 200 and 100 on 100,000 pixels", 100'000, 200, 100, {0.667, 1.167}},
        {"199 pixels: the pair adds nothing", 199, 200, 100, {1, 1}},
        {"equal", 5000, 120, 120, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> u(300'000, -1), l(300'000, -1);
        for (int64_t i = 0; i < c.overlap; ++i) u[size_t(i)] = c.a, l[size_t(i)] = c.b;
        std::vector<double> A, b;
        gainSystem({u.data(), l.data()}, int64_t(u.size()), 1, A, b);
        const auto g = solveGains(A, b, 2);
        for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(g[k], c.gains[k], 1e-3);
    }
    // One photo: a 1 x 1 system.
    std::vector<float> one(1000, 50);
    std::vector<double> A, b;
    gainSystem({one.data()}, 1000, 1, A, b);
    EXPECT_EQ(A, std::vector<double>{1 / (0.1 * 0.1)});
    EXPECT_EQ(solveGains(A, b, 1), std::vector<double>{1.0});
    // Clamped to [0.5, 2]; a vanished diagonal gives 1.
    EXPECT_EQ(solveGains({1, 0, 0, 1}, {5, 0.1}, 2), (std::vector<double>{2.0, 0.5}));
    EXPECT_EQ(solveGains({0, 0, 0, 1}, {5, 1.5}, 2), (std::vector<double>{1.0, 1.5}));
}

TEST(PanoramaGains, SolverAgainstNumpy) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.6, 1.8);
    std::normal_distribution<double> g;
    std::string text;
    std::vector<std::vector<double>> ours;
    const int64_t n = 18;
    for (int s = 0; s < 5; ++s) {
        // A system of the gains' shape (symmetric, dominant diagonal) whose
        // solution lies inside the clamp.
        std::vector<double> A(static_cast<size_t>(n * n)), x(static_cast<size_t>(n)), b(static_cast<size_t>(n), 0.0);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j <= i; ++j) A[size_t(i * n + j)] = A[size_t(j * n + i)] = i == j ? 0 : g(rng) * 1e5;
        for (int64_t i = 0; i < n; ++i) {
            double sum = 0;
            for (int64_t j = 0; j < n; ++j) sum += std::abs(A[size_t(i * n + j)]);
            A[size_t(i * n + i)] = sum + 1e6;
            x[size_t(i)] = u(rng);
        }
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j) b[size_t(i)] += A[size_t(i * n + j)] * x[size_t(j)];
        ours.push_back(solveGains(A, b, n));
        for (double v : A) text += formatShortest(v) + " ";
        for (double v : b) text += formatShortest(v) + " ";
        text += "\n";
    }
    TempDir dir;
    writeFile(dir.file("systems.txt"), text);
    const auto run = runPython(R"(
import sys, numpy as np
n = 18
for row in np.loadtxt(sys.argv[1], ndmin=2):
    print(' '.join(repr(float(v)) for v in np.linalg.solve(row[:n * n].reshape(n, n), row[n * n:])))
)",
                               {dir.file("systems.txt")}, "python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream in(run.out);
    for (const auto& x : ours)
        for (double v : x) {
            double ref = 0;
            in >> ref;
            EXPECT_NEAR(v, ref, 1e-9);
        }
}

TEST(PanoramaTone, Cases) {
    const auto histogramAt = [](int level) {
        std::vector<int64_t> h(256, 0);
        h[size_t(level)] = 10;
        return h;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> histogram;
        Exposure expo;
        uint8_t in, out;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"median 200: gamma capped at 1.60", histogramAt(200), {1, 1}, 200, uint8_t(std::lround(255 * std::pow(200 / 255.0, 1.6))),
         "stations fixes : panorama délavé (médiane 200) — courbe de tons gamma 1.60\n"},
        {"median 170: gamma below the cap", histogramAt(170), {1, 1}, 170,
         uint8_t(std::lround(255 * std::pow(170 / 255.0, std::log(155 / 255.0) / std::log(170 / 255.0)))),
         "stations fixes : panorama délavé (médiane 170) — courbe de tons gamma 1.23\n"},
        {"median 160: left as is", histogramAt(160), {1, 1}, 160, 160, ""},
        {"no pixel", std::vector<int64_t>(256, 0), {1, 1}, 200, 200, ""},
        {"exposure (2.5, 0.45), bright", histogramAt(250), {2.5, 0.45}, 50, uint8_t(255 * std::pow(125 / 255.0, 0.45)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image(30, c.in);
        ::testing::internal::CaptureStderr();
        applyTone(image, c.histogram, c.expo, 155);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(int(image[0]), int(c.out));
    }
}

// The white pixels' box in the badge: x0, y0, x1, y1 (exclusive).
std::array<int, 4> digitBox(const std::vector<uint8_t>& badge) {
    std::array<int, 4> box{512, 512, -1, -1};
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const uint8_t* p = &badge[size_t((y * 512 + x) * 3)];
            if (p[0] != 255 || p[1] != 255 || p[2] != 255) continue;
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
        }
    return box;
}

TEST(NadirBadge, Digits) {
    // 7: one digit of 5 x 14 = 70 pixels by 98, centred.
    EXPECT_EQ(digitBox(nadirBadge(7)), (std::array{221, 207, 291, 305}));
    // 12: two digits of 55 pixels, 11 apart, from x 196 ('1' leaves its first column empty).
    EXPECT_EQ(digitBox(nadirBadge(12)), (std::array{207, 218, 317, 295}));
    const auto b = nadirBadge(3);
    const uint8_t* centreRing = &b[size_t((256 * 512 + 256 + 235) * 3)];
    EXPECT_EQ((std::array{centreRing[0], centreRing[1], centreRing[2]}), (std::array<uint8_t, 3>{117, 223, 182}));
    const uint8_t* corner = &b[0];
    EXPECT_EQ((std::array{corner[0], corner[1], corner[2]}), (std::array<uint8_t, 3>{23, 43, 56}));
}

TEST(NadirBadge, HoleEdge) {
    constexpr int64_t W = 400, H = 200;
    struct Case {
        const char* name;
        int64_t firstEmptyRow;  // rows from it down are empty
        bool drawn;
        std::string log;
    };
    // Row r's elevation is 90 - 180 (r + 0.5) / 200 degrees.
    const std::vector<Case> cases = {
        {"edge at -40 degrees", 145, true, "stations fixes : pastille au nadir (bord du trou à -40°)\n"},
        {"edge at -15 degrees", 117, false, ""},
        {"no empty pixel", 200, false, ""},
        {"everything empty", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> weights(size_t(W * H), 1);
        for (int64_t i = c.firstEmptyRow * W; i < W * H; ++i) weights[size_t(i)] = 0;
        std::vector<uint8_t> image(size_t(W * H * 3), 0);
        ::testing::internal::CaptureStderr();
        drawNadirBadge(weights.data(), 1, W, H, image, 7);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        const uint8_t* nadir = &image[size_t(((H - 1) * W + 10) * 3)];
        EXPECT_EQ(nadir[0] != 0 || nadir[1] != 0 || nadir[2] != 0, c.drawn);
        // Above the edge's margin nothing changes.
        if (c.firstEmptyRow > 10) {
            EXPECT_EQ(image[size_t(((c.firstEmptyRow - 10) * W) * 3)], 0);
        }
    }
}

TEST(PanoramaWidth, Setting) {
    struct Case {
        std::optional<std::string> value;
        int64_t width;
        bool logged;
    };
    for (const Case& c : {Case{std::nullopt, 6144, false}, Case{"4096", 4096, false}, Case{"abc", 6144, false},
                          Case{"3", 6144, true}, Case{"20000", 6144, true}, Case{"4", 4, false},
                          Case{"16384", 16384, false}}) {
        SCOPED_TRACE(c.value.value_or("absent"));
        EnvSwitch w("DODUZ_FIXED_PANO_W", c.value);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(panoramaWidth(), c.width);
        EXPECT_EQ(!::testing::internal::GetCapturedStderr().empty(), c.logged);
    }
}

// One generated station, its points placed at the truth.
class StationPanorama : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        TripodOptions o;
        o.stations = 1;
        ASSERT_TRUE(generateTripodScan(dir_->path(), o).ok);
        calib_ = loadCalibration(dir_->path());
        ASSERT_TRUE(calib_);
        const Station st = reconstruct(dir_->file("station1/task1.bag"), *calib_, nullptr);
        pose_ = tripodStations(o)[0];
        for (const Vec3& p : st.points) world_.push_back(pose_.apply(p));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    // A copy of the station folder holding only some photos.
    std::string stationWith(const std::function<bool(const std::string&, int)>& keep) {
        const std::string d = work_.file("station");
        fs::create_directories(d);
        for (const Camera& cam : calib_->cameras)
            for (int a : kPhotoAngles) {
                if (!keep(cam.name, a)) continue;
                const std::string to = photoPath(d, cam.name, a);
                fs::create_directories(fs::path(to).parent_path());
                fs::copy_file(photoPath(dir_->file("station1"), cam.name, a), to);
            }
        return d;
    }
    bool write(const std::string& stationDir, std::string* log = nullptr, Exposure expo = {}) {
        ::testing::internal::CaptureStderr();
        const bool ok = writePanorama(stationDir, *calib_, world_, pose_.R, pose_.t, expo, work_.file("eq.jpg"),
                                      work_.file("eq.depth"), 7);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (log) *log = err;
        return ok;
    }
    // The whole station's panorama and depth files the same byte for byte
    // written after setting(0) and after setting(1).
    void expectSameFiles(const std::function<void(int)>& setting) {
        std::string jpeg[2], depth[2];
        for (int k = 0; k < 2; ++k) {
            setting(k);
            ASSERT_TRUE(write(dir_->file("station1")));
            ASSERT_TRUE(readWholeFile(work_.file("eq.jpg"), jpeg[k]));
            ASSERT_TRUE(readWholeFile(work_.file("eq.depth"), depth[k]));
        }
        EXPECT_TRUE(jpeg[0] == jpeg[1]);
        EXPECT_TRUE(depth[0] == depth[1]);
    }
    std::shared_ptr<ImageColorizer::Decoded> panorama() {
        std::string bytes;
        EXPECT_TRUE(readWholeFile(work_.file("eq.jpg"), bytes));
        return ImageColorizer::decode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // At least 90 % of the panorama's pixels away from colour edges take the
    // colour of the box the truth ray from the head hits.
    void checkTruthColours(int64_t W = 1536);
    static std::unique_ptr<TempDir> dir_;
    static std::optional<Calibration> calib_;
    static SE3 pose_;
    static std::vector<Vec3> world_;
    TempDir work_;
};
std::unique_ptr<TempDir> StationPanorama::dir_;
std::optional<Calibration> StationPanorama::calib_;
SE3 StationPanorama::pose_;
std::vector<Vec3> StationPanorama::world_;

TEST_F(StationPanorama, TakesTheTrueColours) {
    EnvSwitch w("DODUZ_FIXED_PANO_W", "1536");
    std::string log;
    ASSERT_TRUE(write(dir_->file("station1"), &log));
    EXPECT_NE(log.find("stations fixes : gains des photos 1.0"), std::string::npos) << log;
    checkTruthColours();
    // With seams and local alignment.
    EnvSwitch seams("DODUZ_FIXED_PANO_SEAM", "1"), flux("DODUZ_FIXED_PANO_FLUX", "1");
    ASSERT_TRUE(write(dir_->file("station1"), &log));
    EXPECT_NE(log.find("stations fixes : coutures — 3 rangée(s), pixels par photo "), std::string::npos) << log;
    EXPECT_NE(log.find("stations fixes : alignement local — "), std::string::npos) << log;
    std::cout << log;
    checkTruthColours();
}

// Panoramas coarser than the photos decode them smaller (a half at 512
// wide, a quarter at 256, from these 640 x 480 photos), their lenses scaled
// to match: the colours stay true.
TEST_F(StationPanorama, SmallPanoramasFromSmallerDecodings) {
    for (const int64_t W : {512, 256}) {
        SCOPED_TRACE(W);
        EnvSwitch w("DODUZ_FIXED_PANO_W", formatInt(W));
        ASSERT_TRUE(write(dir_->file("station1")));
        checkTruthColours(W);
    }
}

void StationPanorama::checkTruthColours(int64_t W) {
    const auto pano = panorama();
    ASSERT_TRUE(pano);
    ASSERT_EQ(pano->w, W);
    ASSERT_EQ(pano->h, W / 2);
    const auto boxes = tripodBoxes();
    const Scene scene = tripodScene(boxes);
    int64_t judged = 0, right = 0;
    for (int64_t r = 0; r < pano->h; ++r)
        for (int64_t c = 0; c < pano->w; ++c) {
            const double phi = 2 * pi * (double(c) + 0.5) / double(W) - pi;
            const double e = pi * (0.5 - (double(r) + 0.5) / double(W / 2));
            const Vec3 d{std::cos(phi) * std::cos(e), -std::sin(phi) * std::cos(e), std::sin(e)};
            const auto hit = scene.intersect(pose_.t, d, 1e-6, 100);
            if (!hit) continue;
            const TripodSurface s = tripodSurfaceAt(boxes, pose_.t + d * hit->t);
            // 5 cm, or two pixels of panoramas narrower than 1536.
            const double footprint = hit->t * 2 * pi / double(W);
            if (s.edgeDistance < (W < 1536 ? std::max(0.05, 2 * footprint) : 0.05)) continue;
            ++judged;
            const uint8_t* p = &pano->rgb[size_t((r * pano->w + c) * 3)];
            bool ok = true;
            for (int k = 0; k < 3; ++k) ok = ok && std::abs(int(p[k]) - int(s.rgb[size_t(k)])) <= 24;
            right += ok;
        }
    std::cout << right << " of " << judged << " pixels away from edges take the truth colour\n";
    EXPECT_GE(double(right), 0.9 * double(judged));
    EXPECT_EQ(fs::file_size(work_.file("eq.depth")), 1'048'584u);
}

TEST_F(StationPanorama, ADarkerPhotoGetsALargerGain) {
    // middle at 60 degrees darkened to 70 %.
    const std::string d = stationWith([](const std::string&, int) { return true; });
    const std::string file = photoPath(d, "middle", 60);
    const auto run = runPython(R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
im.point(lambda v: int(v * 0.7 + 0.5)).save(sys.argv[1], quality=95)
)",
                               {file}, "python3-pil");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EnvSwitch w("DODUZ_FIXED_PANO_W", "512");
    std::string log;
    ASSERT_TRUE(write(d, &log));
    const size_t at = log.find("stations fixes : gains des photos ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream in(log.substr(at + 34));
    std::vector<double> gains(18);
    for (double& g : gains) in >> g;
    // Photo order: top 0..300, middle 0..300, bottom 0..300. The model (10
    // grey levels of noise, 0.1 of gain deviation) compensates in part only:
    // about 1.22 where 1 / 0.7 would undo it.
    const double others = (gains[0] + gains[6] + gains[12]) / 3;
    EXPECT_GT(gains[7] / others, 1.15) << log;
    EXPECT_LT(gains[7] / others, 1 / 0.7) << log;
    for (size_t k = 0; k < gains.size(); ++k) {
        if (k != 7) {
            EXPECT_NEAR(gains[k], 1, 0.03) << k;
        }
    }
}

// The sweeps deal rows out to the workers and decode photos ahead: the
// files are the same byte for byte whatever the processor count, with and
// without seams and local alignment.
TEST_F(StationPanorama, TheSameBytesOnAnyProcessorCount) {
    EnvSwitch w("DODUZ_FIXED_PANO_W", "1536");
    for (const char* seams : {"0", "1"}) {
        SCOPED_TRACE(seams);
        EnvSwitch seam("DODUZ_FIXED_PANO_SEAM", seams), flux("DODUZ_FIXED_PANO_FLUX", seams);
        expectSameFiles([](int k) { setProcessorCountForTesting(k == 0 ? 1 : 9); });
        setProcessorCountForTesting(0);
    }
}

// The blend sums the panorama in bands of rows, each band from every photo
// again: the files are those of a single band for any cut, the last band
// shorter than the others.
TEST_F(StationPanorama, TheSameBytesInBandsOfRows) {
    EnvSwitch w("DODUZ_FIXED_PANO_W", "1024");
    struct Case {
        const char* seams;
        int64_t rows;
    };
    for (const Case& c : {Case{"0", 100}, Case{"1", 300}}) {
        SCOPED_TRACE(c.rows);
        EnvSwitch seam("DODUZ_FIXED_PANO_SEAM", c.seams);
        expectSameFiles([&](int k) { setPanoramaBandRowsForTesting(k == 0 ? 0 : c.rows); });
        setPanoramaBandRowsForTesting(0);
    }
}

TEST_F(StationPanorama, PhotosAndFiles) {
    EnvSwitch w("DODUZ_FIXED_PANO_W", "4096");
    // No photo: no panorama, the depth file written all the same.
    EXPECT_FALSE(write(work_.file("empty")));
    EXPECT_TRUE(fs::exists(work_.file("eq.depth")));
    EXPECT_FALSE(fs::exists(work_.file("eq.jpg")));
    // One photo: its field of view, black elsewhere.
    std::string log;
    ASSERT_TRUE(write(stationWith([](const std::string& n, int a) { return n == "middle" && a == 0; }), &log));
    EXPECT_NE(log.find("stations fixes : gains des photos 1.00\n"), std::string::npos) << log;
    const auto pano = panorama();
    ASSERT_TRUE(pano);
    EXPECT_EQ(pano->w, 4096);
    EXPECT_EQ(pano->h, 2048);
    const uint8_t* behind = &pano->rgb[size_t((1024 * 4096 + 10) * 3)];
    EXPECT_LT(behind[0] + behind[1] + behind[2], 10);
    // The depth file cannot be written: nothing else is.
    fs::remove(work_.file("eq.jpg"));
    EXPECT_FALSE(writePanorama(dir_->file("station1"), *calib_, world_, pose_.R, pose_.t, {},
                               work_.file("eq.jpg"), work_.file("no/such/eq.depth"), 1));
    EXPECT_FALSE(fs::exists(work_.file("eq.jpg")));
}

TEST_F(StationPanorama, BadgeOverTheHole) {
    // Without the bottom camera the nadir is a hole.
    const std::string d = stationWith([](const std::string& n, int) { return n != "bottom"; });
    EnvSwitch w("DODUZ_FIXED_PANO_W", "512");
    for (const bool badge : {true, false}) {
        SCOPED_TRACE(badge);
        EnvSwitch b("DODUZ_FIXED_PANO_BADGE", badge ? std::optional<std::string>("1") : std::optional<std::string>("0"));
        std::string log;
        ASSERT_TRUE(write(d, &log));
        EXPECT_EQ(log.find("stations fixes : pastille au nadir (bord du trou à -") != std::string::npos, badge) << log;
        const auto pano = panorama();
        ASSERT_TRUE(pano);
        const uint8_t* nadir = &pano->rgb[size_t((255 * 512 + 100) * 3)];
        if (badge) {
            EXPECT_GT(nadir[0] + nadir[1] + nadir[2], 100);  // the number at the badge's centre
        } else {
            EXPECT_LT(nadir[0] + nadir[1] + nadir[2], 10);
        }
    }
}

TEST_F(StationPanorama, AlignmentAgainstDoubledEdges) {
    // Near the truth's colour edges (checker squares and box faces, from 1.5
    // pixel footprints to 5 cm away), the pixels off the truth colour by more
    // than 12 levels: an edge doubled by a blend of misaligned photos shows
    // at half its contrast, 15 to 20 levels on these checkers.
    constexpr int64_t W = 2048, H = W / 2;
    EnvSwitch width("DODUZ_FIXED_PANO_W", formatInt(W));
    const auto boxes = tripodBoxes();
    const Scene scene = tripodScene(boxes);
    struct Judged {
        int64_t pixel;
        Rgb8 rgb;
    };
    std::vector<Judged> nearEdges;
    for (int64_t r = 0; r < H; ++r)
        for (int64_t c = 0; c < W; ++c) {
            const double phi = 2 * pi * (double(c) + 0.5) / double(W) - pi, e = pi * (0.5 - (double(r) + 0.5) / double(H));
            const Vec3 d{std::cos(phi) * std::cos(e), -std::sin(phi) * std::cos(e), std::sin(e)};
            const auto hit = scene.intersect(pose_.t, d, 1e-6, 100);
            if (!hit) continue;
            const TripodSurface s = tripodSurfaceAt(boxes, pose_.t + d * hit->t);
            const double footprint = hit->t * 2 * pi / double(W);
            if (s.edgeDistance >= 1.5 * footprint && s.edgeDistance < 0.05) nearEdges.push_back({r * W + c, s.rgb});
        }
    const auto offTruth = [&](const Calibration& calib, bool seams, bool align, std::string* log = nullptr) {
        EnvSwitch s("DODUZ_FIXED_PANO_SEAM", seams ? std::optional<std::string>("1") : std::nullopt);
        EnvSwitch f("DODUZ_FIXED_PANO_FLUX", align ? std::optional<std::string>("1") : std::nullopt);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(writePanorama(dir_->file("station1"), calib, world_, pose_.R, pose_.t, {}, work_.file("eq.jpg"),
                                  work_.file("eq.depth"), 7));
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (log) *log = err;
        const auto pano = panorama();
        int64_t off = 0;
        for (const Judged& j : nearEdges) {
            const uint8_t* p = &pano->rgb[size_t(j.pixel * 3)];
            bool o = false;
            for (int k = 0; k < 3; ++k) o = o || std::abs(int(p[k]) - int(j.rgb[size_t(k)])) > 12;
            off += o;
        }
        return off;
    };
    // Correct cameras: aligning photos that are in place must not misplace them.
    const int64_t seams = offTruth(*calib_, true, false);
    std::string log;
    const int64_t aligned = offTruth(*calib_, true, true, &log);
    std::cout << "correct cameras, " << nearEdges.size() << " pixels near edges: off the truth " << seams
              << " with seams, " << aligned << " with seams and alignment\n" << log;
    EXPECT_LE(double(aligned), 1.01 * double(seams));
    // The top camera's extrinsic 0.3 degrees off, the photos as taken.
    Calibration off = *calib_;
    for (Camera& cam : off.cameras)
        if (cam.name == "top") cam.headFromCam.R = expSO3(Vec3{0.6, 0.0, 0.8} * (0.3 * pi / 180)).mul(cam.headFromCam.R);
    const int64_t blend = offTruth(off, false, false), fixed = offTruth(off, true, true, &log);
    std::cout << "top camera 0.3 degrees off: off the truth " << blend << " blended, " << fixed
              << " with seams and alignment\n" << log;
    EXPECT_LT(fixed, blend);
}

}  // namespace
}  // namespace talvex::FixedStationImport
