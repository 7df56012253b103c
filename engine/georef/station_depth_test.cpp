// Range rasters, the RVDP depth file, hole filling and the photo sweep.
#include "engine/georef/station_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>

#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/georef/fixed_station.h"
#include "testing/peers.h"
#include "testing/scansim/tripod.h"

namespace talvex::FixedStationImport {
namespace {

namespace fs = std::filesystem;
using namespace quarlis::scansim;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;

constexpr double pi = std::numbers::pi;

// A world offset in the direction of azimuth phi and elevation e.
Vec3 toward(double phi, double e, double rho) {
    // Azimuth grows towards world -y, so y carries the minus sign that the rasters undo with
    // atan2(-y, x). With phi = pi / 2, e = pi / 4 and rho = 2 this gives about (0, -1.41, 1.41).
    return Vec3{std::cos(phi) * std::cos(e), -std::sin(phi) * std::cos(e), std::sin(e)} * rho;
}

TEST(RangeRaster, Cells) {
    const Vec3 tw{0, 0, 0};
    struct Case {
        const char* name;
        std::vector<Vec3> offsets;
        // Compared only when value is not 0; the cases that expect an empty raster carry
        // placeholder indices.
        int64_t row, col;
        uint16_t value;  // 0: the raster stays empty
    };
    const double nan = std::nan("");
    // The cell is floor((atan2(-y, x) / 2 pi + 0.5) * 1024) and floor((0.5 - asin(z / rho) / pi) *
    // 512). "left, up" gives (0.25 + 0.5) * 1024 = 768 and (0.5 - 0.25) * 512 = 128. Straight
    // below gives row 512 and an azimuth of exactly pi gives column 1024: both are one past the
    // end, and the point is dropped instead of wrapped or clamped. The sign of a zero y decides
    // between pi and -pi, hence the two cases behind the head.
    const std::vector<Case> cases = {
        {"ahead", {{59, 0, 0}}, 256, 512, 59000},
        {"0.29 m", {{0.29, 0, 0}}, 256, 512, 0},
        {"60.01 m", {{60.01, 0, 0}}, 256, 512, 0},
        {"0.3 m", {{0.3, 0, 0}}, 256, 512, 300},
        {"two in a cell", {{5, 0, -0.001}, {4.5, -0.001, 0}, {6, 0, 0}}, 256, 512, 4500},
        {"straight below", {{0, 0, -3}}, 0, 0, 0},
        {"straight above", {{0, 0, 3}}, 0, 512, 3000},
        {"behind, atan2 giving pi", {{-3, -1e-300, 0}}, 0, 0, 0},
        {"behind, atan2 giving -pi", {{-3, 0, 0}}, 256, 0, 3000},
        {"just off behind", {{-3, -1e-9, 0}}, 256, 1023, 3000},
        {"not a number", {{nan, 0, 1}}, 0, 0, 0},
        {"left, up", {toward(pi / 2, pi / 4, 2)}, 128, 768, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3> pts;
        for (const Vec3& o : c.offsets) pts.push_back(tw + o);
        const RangeRaster r = rangeRaster(pts, tw, 1024, 512);
        ASSERT_EQ(r.mm.size(), 1024u * 512u);
        int64_t filled = 0;
        for (uint16_t v : r.mm) filled += v != 0;
        // Counting the filled cells of the whole raster also catches a point written to a wrong
        // cell or to more than one.
        EXPECT_EQ(filled, c.value == 0 ? 0 : 1);
        if (c.value) {
            EXPECT_EQ(r.at(c.row, c.col), c.value);
        }
    }
    EXPECT_EQ(rangeRaster({}, tw, 1024, 512).mm, std::vector<uint16_t>(1024 * 512, 0));
    // Seen from the head position.
    const RangeRaster moved = rangeRaster({{12.5, -5, 2}}, {10, -5, 2}, 1024, 512);
    // The point is 2.5 m ahead of the head but 13.6 m from the origin, so a raster that forgot to
    // subtract tw would fail here.
    EXPECT_EQ(moved.at(256, 512), 2500);
}

TEST(RangeRaster, RvdpFileOfEmptyAndWrongRasters) {
    TempDir dir;
    const std::string file = dir.file("eq00000.depth");
    ASSERT_TRUE(writeRVDP(rangeRaster({}, {0, 0, 0}, 1024, 512), file));
    std::string bytes;
    ASSERT_TRUE(readWholeFile(file, bytes));
    // 8 header bytes and 1024 * 512 cells of 2 bytes: 8 + 1,048,576.
    ASSERT_EQ(bytes.size(), 1'048'584u);
    // The length is passed because the literal holds zero bytes, which would otherwise end the
    // string after the magic. 00 04 is 0x0400 = 1024 and 00 02 is 0x0200 = 512, low byte first.
    EXPECT_EQ(bytes.substr(0, 8), std::string("RVDP\x00\x04\x00\x02", 8));
    EXPECT_EQ(bytes.find_first_not_of('\0', 8), std::string::npos);
    EXPECT_FALSE(writeRVDP(rangeRaster({}, {0, 0, 0}, 1024, 256), dir.file("small.depth")));
    // The size must be refused before the target is created, so a failed call leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(dir.file("small.depth")));
    EXPECT_FALSE(writeRVDP(rangeRaster({}, {0, 0, 0}, 1024, 512), dir.file("no/such/folder/x.depth")));
}

// Builds an otherwise empty grid. The size is given as width, height but each seed as row, column,
// value; seeds must lie inside the grid, as nothing checks them.
RangeRaster gridOf(int64_t w, int64_t h, std::vector<std::tuple<int64_t, int64_t, uint16_t>> seeds) {
    RangeRaster g{w, h, std::vector<uint16_t>(size_t(w * h), 0)};
    for (auto [r, c, v] : seeds) g.mm[size_t(r * w + c)] = v;
    return g;
}

TEST(RangeRaster, HoleFilling) {
    struct Case {
        const char* name;
        RangeRaster grid;
        std::vector<std::tuple<int64_t, int64_t, uint16_t>> expect;  // row, column, value after
    };
    // Each pass carries a value one step to a side neighbour, so three passes reach cells whose
    // row and column distances add up to 3. From (5, 2), cell (4, 4) is 1 + 2 = 3 steps away and
    // filled, (3, 4) is 2 + 2 = 4 away and stays 0. Across the wrap, column 9 of 12 is 3 steps
    // from column 0. A cell filled by an early pass is no longer empty, which is why (5, 3) keeps
    // 900 although 500 comes next to it later.
    const std::vector<Case> cases = {
        {"three steps reached, four not",
         gridOf(12, 11, {{5, 2, 1000}}),
         {{5, 5, 1000}, {5, 6, 0}, {2, 2, 1000}, {1, 2, 0}, {8, 2, 1000}, {9, 2, 0}, {4, 4, 1000}, {3, 4, 0}}},
        {"columns wrap", gridOf(12, 11, {{5, 0, 700}}), {{5, 11, 700}, {5, 9, 700}, {5, 8, 0}, {4, 10, 700}}},
        {"rows 0 and h-1 stay empty", gridOf(12, 5, {{1, 3, 400}, {3, 3, 400}}),
         {{0, 3, 0}, {4, 3, 0}, {2, 3, 400}, {1, 6, 400}}},
        {"the smallest neighbour at that pass",
         gridOf(12, 11, {{5, 2, 900}, {5, 6, 500}}),
         // (5, 3) sees only 900 at the first pass; (5, 4) sees both at the second.
         {{5, 3, 900}, {5, 4, 500}, {5, 5, 500}, {4, 4, 500}}},
        {"two rows: nothing to fill", gridOf(4, 2, {{0, 0, 1}}), {{0, 1, 0}, {1, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // fillHoles works in place and the cases are const, so each one is filled in a copy.
        RangeRaster g = c.grid;
        fillHoles(g);
        for (auto [r, col, v] : c.expect) EXPECT_EQ(g.at(r, col), v) << r << "," << col;
    }
    // A 6144 wide panorama is capped at 2048 x 1024. The point straight ahead falls in column 0.5
    // * 2048 = 1024, and the three filling passes carry it to column 1027 but not to 1028, which
    // shows that the grid comes back already filled.
    const RangeRaster w = workingDepthGrid({{3, 0, 0}}, {0, 0, 0}, 6144);
    EXPECT_EQ(w.w, 2048);
    EXPECT_EQ(w.h, 1024);
    EXPECT_EQ(w.at(512, 1024), 3000);
    EXPECT_EQ(w.at(512, 1027), 3000);
    EXPECT_EQ(w.at(512, 1028), 0);
    // An odd width is kept and its half rounds down: 1001 / 2 = 500.
    const RangeRaster s = workingDepthGrid({}, {0, 0, 0}, 1001);
    EXPECT_EQ(s.w, 1001);
    EXPECT_EQ(s.h, 500);
}

// A synthetic photo: every pixel a colour that encodes its position.
std::shared_ptr<ImageColorizer::Decoded> patternPhoto(int64_t w, int64_t h) {
    PixelBytes px(size_t(w * h * 3));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            // Red is the column and green the row, each modulo 256, so a sample's colour tells
            // where it was taken. In a photo 400 wide, columns 10 and 266 share the same red.
            px[size_t((y * w + x) * 3)] = uint8_t(x % 256);
            px[size_t((y * w + x) * 3 + 1)] = uint8_t(y % 256);
            px[size_t((y * w + x) * 3 + 2)] = 128;
        }
    auto d = std::make_shared<ImageColorizer::Decoded>(w, h, std::move(px));
    d->upright = true;
    return d;
}

CameraCalibration lensOf(int64_t w, int64_t h) {
    CameraCalibration c;
    // With 100 pixels of focal length, an undistorted fisheye puts a ray 1 rad off the axis 100
    // pixels from the centre. In a 400 x 300 photo that is still inside the 150 pixels to the
    // upper and lower borders, so THETA and not the picture bounds such a sweep.
    c.fx = c.fy = 100;
    c.cx = double(w) / 2;
    c.cy = double(h) / 2;
    c.width = w;
    c.height = h;
    return c;
}

// The arguments of one consumer call, kept so that whole sweeps can be compared.
struct Taken {
    int64_t pixel;
    double alpha, rho, r, g, b;
};

// Runs balayer with an identity RwT, so C alone turns world directions into the camera, and
// returns what the consumer received in order of pixel index.
std::vector<Taken> sweep(int64_t Wg, int64_t Hg, const ImageColorizer::Decoded& photo, const CameraCalibration& lens,
                         const Mat3& C, const Vec3& t, const RangeRaster& depth, double theta,
                         const FlowField* flow = nullptr) {
    std::mutex m;
    std::vector<Taken> out;
    balayer(Wg, Hg, photo, lens, C, t, Mat3::identity(), depth, theta, flow,
            [&](int64_t i, double a, double rho, double r, double g, double b) {
                // Rows run on several threads and all append to the same vector, so the push needs
                // the lock.
                std::lock_guard lock(m);
                out.push_back({i, a, rho, r, g, b});
            });
    // The order of arrival depends on the threads. Each pixel is handed over at most once, so
    // sorting by index gives the same list on every run.
    std::sort(out.begin(), out.end(), [](const Taken& x, const Taken& y) { return x.pixel < y.pixel; });
    return out;
}

// The camera looks along world +x (grid centre): its z is world x, its x
// world -y, its y world -z.
const Mat3 kLookAhead = Mat3({0, 0, 1}, {-1, 0, 0}, {0, -1, 0});

TEST(Balayer, Limits) {
    const auto photo = patternPhoto(400, 300);
    const CameraCalibration lens = lensOf(400, 300);
    const RangeRaster empty = workingDepthGrid({}, {0, 0, 0}, 256);
    const auto dirOf = [](int64_t pixel, int64_t Wg, int64_t Hg) {
        // Undoes the index a * Wg + i and takes the pixel's centre, as the sweep does.
        const double x = double(pixel % Wg) + 0.5, y = double(pixel / Wg) + 0.5;
        return toward(2 * pi * x / double(Wg) - pi, pi * (0.5 - y / double(Hg)), 1);
    };
    // No points: every pixel at 6 m; THETA bounds the angle from the axis.
    const auto taken = sweep(256, 128, *photo, lens, kLookAhead, {0, 0, 0}, empty, 1.0);
    // Without this, the loop below would pass on an empty result.
    ASSERT_FALSE(taken.empty());
    double maxAlpha = 0;
    for (const Taken& k : taken) {
        EXPECT_EQ(k.rho, 6.0);
        // With t = 0 the camera sits at the head and looks along world +x, so the angle from its
        // axis is the arc cosine of the direction's x. The limit of pi / 3 = 1.047 leaves a small
        // margin over THETA = 1.
        maxAlpha = std::max(maxAlpha, k.alpha);
        // 60 degrees off the axis is never taken with THETA 1.
        EXPECT_LT(std::acos(std::min(1.0, dirOf(k.pixel, 256, 128).x)), pi / 3);
    }
    EXPECT_LE(maxAlpha, 1.0);
    // Pixels are 2 pi / 256 = 0.025 rad apart, so some must land within 0.05 of THETA; a cone cut
    // too early would fail here.
    EXPECT_GT(maxAlpha, 0.95);
    // Looking back from 6.03 m ahead, the camera has the 6 m sphere 3 cm in
    // front of it along world +x: those directions are never sampled, their
    // neighbours farther off are.
    const Mat3 lookBack({0, 0, -1}, {1, 0, 0}, {0, -1, 0});
    // Along direction d the camera depth is 6.03 - 6 d.x. It falls to kCameraNearest at d.x =
    // 0.9967, so a disc of about 0.08 rad around world +x is refused.
    const auto close = sweep(256, 128, *photo, lens, lookBack, {0, 0, 6.03}, empty, 1.5);
    ASSERT_FALSE(close.empty());
    for (const Taken& k : close) EXPECT_GT(lookBack.apply(dirOf(k.pixel, 256, 128) * 6.0).z + 6.03, 0.05);
    // Row 64, column 128 looks within 0.02 rad of world +x, where the depth is about 0.031 m and
    // below the 0.05 m limit.
    EXPECT_EQ(std::count_if(close.begin(), close.end(), [](const Taken& k) { return k.pixel == 64 * 256 + 128; }), 0);
    EXPECT_GT(std::count_if(close.begin(), close.end(), [](const Taken& k) { return k.pixel / 256 == 64; }), 0);
}

// The fisheye's angle and pixel from the sweep's table against the lens's
// own projection, over the cone and beyond it, with and without distortion;
// a cone too wide for the table projects exactly.
TEST(Balayer, AngleTableAgainstTheLens) {
    const auto photo = patternPhoto(400, 300);
    // Only planSweep needs a raster here; projectRay is given its range directly.
    const RangeRaster empty = workingDepthGrid({}, {0, 0, 0}, 64);
    struct Case {
        const char* name;
        double k1, k2, k3, k4, theta;
        // Whether the plan must hold an angle table. 80 degrees is the widest cone that still gets
        // one; 1.5 rad is 86 degrees and takes the branch that asks the lens itself.
        bool table;
    };
    const Case cases[] = {
        {"no distortion", 0, 0, 0, 0, 1.0, true},
        {"the tripod's lenses", 0.021, -0.0054, 0.0011, -0.00021, 1.0, true},
        {"strong, 80 degrees", 0.08, -0.02, 0.004, -0.0005, 80 * pi / 180, true},
        {"too wide for the table", 0.021, -0.0054, 0.0011, -0.00021, 1.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraCalibration lens = lensOf(400, 300);
        // A long focal length makes the pixel check strict: 0.001 pixel at 1432 pixels per radian
        // is an angle error of about 7e-7 rad.
        lens.fx = 1432;
        lens.fy = 1430;
        lens.k1 = c.k1;
        lens.k2 = c.k2;
        lens.k3 = c.k3;
        lens.k4 = c.k4;
        const SweepPlan plan = planSweep(64, 32, *photo, lens, Mat3::identity(), {0.05, -0.02, 0.01}, Mat3::identity(),
                                         empty, c.theta, false);
        EXPECT_EQ(plan.angleTable.empty(), !c.table);
        double worstPixel = 0, worstAngle = 0;
        int64_t seen = 0;
        // Equal steps in z cover equal areas of the sphere, and the azimuth turns by a fixed angle
        // at each step, so the directions spread evenly instead of crowding at the poles.
        for (int64_t k = 0; k < 20000; ++k) {
            // Directions spread over the sphere, with some near the axis.
            const double z = 1 - 2 * double(k) / 20000, azimuth = double(k) * 2.399963;
            const double r = std::sqrt(std::max(0.0, 1 - z * z));
            const Vec3 d{r * std::cos(azimuth), r * std::sin(azimuth), z};
            double alpha = 0, u = 0, v = 0;
            // The same camera point that projectRay forms: the plan's M is the identity here, the
            // range is 3 m and the offset must match the t given to planSweep.
            const Vec3 q = d * 3.0 + Vec3{0.05, -0.02, 0.01};
            double exactAlpha = 0;
            double exactU = 0, exactV = 0;
            bool inFront = q.z > kCameraNearest;
            if (inFront) {
                // This receives fisheyeAngle's last output, which fisheyePixel needs again; it is
                // not the range.
                double rho = 0;
                exactAlpha = lens.fisheyeAngle(q.x, q.y, q.z, rho);
                lens.fisheyePixel(q.x, q.y, rho, exactAlpha, exactU, exactV);
            }
            const bool taken = projectRay(plan, lens, d, 3.0, alpha, u, v);
            // Only the cone's very edge may go either way.
            if (!inFront || std::abs(exactAlpha - c.theta) < 1e-9) continue;
            // projectRay tests the cone but not the picture, so a direction counts as taken even
            // when its pixel lies far outside the 400 x 300 photo.
            EXPECT_EQ(taken, exactAlpha <= c.theta) << exactAlpha;
            if (!taken) continue;
            ++seen;
            worstAngle = std::max(worstAngle, std::abs(alpha - exactAlpha));
            worstPixel = std::max({worstPixel, std::abs(u - exactU), std::abs(v - exactV)});
        }
        // A cone of 1 rad covers (1 - cos 1) / 2 = 23 % of the sphere, about 4600 of the 20000
        // directions, so the worst errors below rest on a real sample.
        EXPECT_GT(seen, 2000);
        EXPECT_LT(worstAngle, 1e-6);
        EXPECT_LT(worstPixel, 1e-3);
        std::cout << c.name << ": worst " << worstPixel << " px, " << worstAngle << " rad\n";
    }
}

TEST(Balayer, FlowShiftsTheSampling) {
    const auto photo = patternPhoto(400, 300);
    const CameraCalibration lens = lensOf(400, 300);
    // Two points about 4 m away fill a few cells near the centre and leave the rest at the 6 m
    // default, so the range comparison below can tell whether the flow also moves the depth
    // lookup.
    const RangeRaster depth = workingDepthGrid({{4, 0.2, 0.1}, {4, -0.3, -0.2}}, {0, 0, 0}, 256);
    const auto plain = sweep(256, 128, *photo, lens, kLookAhead, {0, 0, 0}, depth, 1.5);
    // A constant flow of two grid pixels right (12 pixels of the 1536 grid).
    FlowField flow;
    flow.d.assign(size_t(2 * kFlowW * kFlowH), 0);
    // Even entries are dx, odd ones dy. On a grid 256 wide, 12 * 256 / 1536 = 2 pixels.
    for (size_t k = 0; k < flow.d.size(); k += 2) flow.d[k] = 12;
    const auto shifted = sweep(256, 128, *photo, lens, kLookAhead, {0, 0, 0}, depth, 1.5, &flow);
    // The map points into plain, which must stay unchanged while it is in use.
    std::map<int64_t, const Taken*> byPixel;
    for (const Taken& k : plain) byPixel[k.pixel] = &k;
    int64_t compared = 0;
    for (const Taken& k : shifted) {
        const int64_t row = k.pixel / 256, col = k.pixel % 256;
        // A shifted pixel must equal the plain one two columns to its right, wrapping at the seam:
        // column 255 matches column 1. Pixels whose partner the plain sweep did not take are
        // passed over.
        const auto it = byPixel.find(row * 256 + (col + 2) % 256);
        if (it == byPixel.end()) continue;
        ++compared;
        // The two sweeps reach the direction by different arithmetic, so colours may differ by
        // rounding. The range comes from the same millimetre cell and must be equal.
        EXPECT_NEAR(k.r, it->second->r, 1e-9);
        EXPECT_NEAR(k.g, it->second->g, 1e-9);
        EXPECT_EQ(k.rho, it->second->rho);
    }
    EXPECT_GT(compared, 1000);
}

TEST(Balayer, SkipsOnlyUnseenRuns) {
    // Whole rows and runs of columns are skipped when they lie outside the
    // photo's cone; a zero flow sweeps every pixel one by one, and both must
    // hand over the same pixels. Near points and an offset camera make the
    // parallax large.
    const auto photo = patternPhoto(400, 300);
    const CameraCalibration lens = lensOf(400, 300);
    std::vector<Vec3> points;
    for (int k = 0; k < 4000; ++k) {
        const double phi = 2 * pi * k / 4000.0, e = 0.6 * std::sin(k * 0.37);
        // Ranges run from 0.35 to 1.35 m, just above the 0.3 m below which a raster drops points.
        points.push_back(toward(phi, e, 0.35 + 0.5 * (1 + std::sin(k * 0.11))));
    }
    const RangeRaster depth = workingDepthGrid(points, {0, 0, 0}, 512);
    FlowField still;
    // Being of full size, the zero flow selects sweepRowWithFlow, which projects each pixel on its
    // own and never calls runOutsideCone. That makes it the reference for the skipping sweep.
    still.d.assign(size_t(2 * kFlowW * kFlowH), 0);
    for (const double turn : {0.0, 0.7, 2.2}) {
        SCOPED_TRACE(turn);
        const Mat3 C = kLookAhead.mul(expSO3(Vec3{0.3, 0.2, 1} * turn));
        // The second offset is 0.19 m long. Against a point at 0.35 m it can shift the viewing
        // direction by more than half a radian, which the skip test has to allow for.
        for (const Vec3& t : {Vec3{0, 0, 0}, Vec3{0.15, -0.1, 0.05}}) {
            const auto runs = sweep(512, 256, *photo, lens, C, t, depth, 1.0);
            const auto each = sweep(512, 256, *photo, lens, C, t, depth, 1.0, &still);
            ASSERT_GT(runs.size(), 1000u);
            // Stops here on a mismatch, as the loop below indexes both lists together.
            ASSERT_EQ(runs.size(), each.size());
            for (size_t k = 0; k < runs.size(); ++k) {
                ASSERT_EQ(runs[k].pixel, each[k].pixel);
                // Equality is exact, so the elevation and azimuth formulas of sweepRow's plan and
                // of sweepRowWithFlow must keep the same order of operations; rearranging one of
                // them could fail this by a rounding bit.
                EXPECT_EQ(runs[k].r, each[k].r);
                EXPECT_EQ(runs[k].alpha, each[k].alpha);
            }
        }
    }
}

// One generated station: its depth file and its photos swept onto the
// panorama grid against the truth.
class StationDepth : public ::testing::Test {
protected:
    // Runs once for the suite, since generating and reconstructing a station is shared by all its
    // tests.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        TripodOptions o;
        o.stations = 1;
        ASSERT_TRUE(generateTripodScan(dir_->path(), o).ok);
        calib_ = loadCalibration(dir_->path());
        ASSERT_TRUE(calib_);
        const Station st = reconstruct(dir_->file("station1/task1.bag"), *calib_, nullptr);
        // The pose comes from the generator and not from an estimate, so the tests measure the
        // rasters and the sweep without any registration error.
        pose_ = tripodStations(o)[0];
        world_.clear();
        for (const Vec3& p : st.points) world_.push_back(pose_.apply(p));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    // Static because the framework builds a new fixture object for each test; the tests must treat
    // these as read-only, apart from adding files to the folder.
    static std::unique_ptr<TempDir> dir_;
    static std::optional<Calibration> calib_;
    static SE3 pose_;
    static std::vector<Vec3> world_;
};
std::unique_ptr<TempDir> StationDepth::dir_;
std::optional<Calibration> StationDepth::calib_;
SE3 StationDepth::pose_;
std::vector<Vec3> StationDepth::world_;

// The panorama's two rasters from one pass over the points: the same as
// each made on its own, for working grids narrower and wider than the RVDP.
TEST_F(StationDepth, BothRastersFromOnePass) {
    const RangeRaster rvdp = rangeRaster(world_, pose_.t, kRvdpWidth, kRvdpHeight);
    // 6144 is capped to 2048, twice the RVDP's width; 512 is half of it. 1001 shares no whole
    // ratio with 1024, so its grid cannot be had by merging or splitting RVDP cells.
    for (const int64_t W : {6144, 1001, 512}) {
        SCOPED_TRACE(W);
        // The first raster must keep its holes while the second is filled, hence the comparison
        // with rangeRaster for one and workingDepthGrid for the other.
        const auto [depth, grid] = depthAndWorkingGrids(world_, pose_.t, W);
        const RangeRaster alone = workingDepthGrid(world_, pose_.t, W);
        EXPECT_EQ(depth.w, rvdp.w);
        EXPECT_EQ(depth.h, rvdp.h);
        EXPECT_TRUE(depth.mm == rvdp.mm);
        EXPECT_EQ(grid.w, alone.w);
        EXPECT_EQ(grid.h, alone.h);
        EXPECT_TRUE(grid.mm == alone.mm);
    }
}

TEST_F(StationDepth, RvdpCellsMatchTheTruth) {
    const RangeRaster r = rangeRaster(world_, pose_.t, 1024, 512);
    const std::string file = dir_->file("eq00000.depth");
    ASSERT_TRUE(writeRVDP(r, file));
    // The file through an independent reader.
    const auto run = runPython(R"(
import os, struct, sys
data = open(sys.argv[1], 'rb').read()
magic, w, h = struct.unpack_from('<4sHH', data, 0)
cells = struct.unpack_from('<%dH' % (w * h), data, 8)
print(len(data), magic.decode(), w, h)
print(' '.join(map(str, cells)))
)",
                               {file}, "");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream in(run.out);
    int64_t size = 0, w = 0, h = 0;
    std::string magic;
    in >> size >> magic >> w >> h;
    EXPECT_EQ(size, 1'048'584);
    EXPECT_EQ(magic, "RVDP");
    ASSERT_EQ(w, 1024);
    ASSERT_EQ(h, 512);
    std::vector<int64_t> cells(size_t(w * h));
    // If the output ends early, the remaining cells read as 0 and differ from the filled cells
    // they stand against.
    for (int64_t& c : cells) in >> c;
    for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(cells[i], r.mm[i]) << i;

    // Each cell against the truth: the nearest of the true ranges, from the
    // head, along the directions of the points that fell in it.
    const Scene scene = tripodScene(tripodBoxes());
    std::vector<double> truth(cells.size(), 0);
    for (const Vec3& p : world_) {
        const Vec3 v = p - pose_.t;
        const double rho = norm(v);
        // The raster's own limits; a point it ignores must not set the truth of a cell either.
        if (rho < 0.3 || rho > 60) continue;
        const int64_t col = int64_t(std::floor((std::atan2(-v.y, v.x) / (2 * pi) + 0.5) * 1024));
        const int64_t row = int64_t(std::floor((std::asin(std::clamp(v.z / rho, -1.0, 1.0)) / -pi + 0.5) * 512));
        // Drops the two one-past-the-end cells just as rangeRaster does, for an azimuth of exactly
        // pi and for straight below.
        if (col >= 1024 || row >= 512) continue;
        // Only the direction is taken from the measured point. The range is that of the scene's
        // surface along it, so noise in the measured range does not enter the truth.
        const auto hit = scene.intersect(pose_.t, v / rho, 1e-6, 100);
        if (!hit) continue;
        double& t = truth[size_t(row * 1024 + col)];
        if (t == 0 || hit->t < t) t = hit->t;
    }
    int64_t filled = 0, within = 0;
    double worst = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == 0) continue;
        ++filled;
        // A filled cell without any hit keeps a truth of 0, so its error is its whole range and it
        // counts as off.
        const double err = std::abs(double(cells[i]) / 1000 - truth[i]);
        worst = std::max(worst, err);
        within += err <= 0.02;
    }
    std::cout << filled << " cells filled; " << filled - within << " off the truth by more than 2 cm (worst "
              << worst * 100 << " cm)\n";
    EXPECT_GT(filled, 300'000);
    // One filled cell in a thousand may miss: at the minimum of 300,000 that is 300 cells.
    EXPECT_GE(double(within), 0.999 * double(filled));
}

TEST_F(StationDepth, PhotosSweptOntoThePanoramaGridTakeTheTrueColours) {
    const std::vector<TripodBox> boxes = tripodBoxes();
    const Scene scene = tripodScene(boxes);
    // Same size as the grid swept below, so each grid pixel reads its own depth cell.
    const RangeRaster depth = workingDepthGrid(world_, pose_.t, 1536);
    constexpr int64_t Wg = 1536, Hg = 768;
    const Mat3 RwT = pose_.R.transpose();
    for (const Camera& cam : calib_->cameras) {
        for (const int a : kPhotoAngles) {
            SCOPED_TRACE(cam.name + " " + formatInt(a));
            std::string bytes;
            ASSERT_TRUE(readWholeFile(photoPath(dir_->file("station1"), cam.name, a), bytes));
            const auto photo = ImageColorizer::decode(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(photo);
            photo->upright = true;
            // A copy, because the size is set to that of the decoded photo, as balayer requires,
            // and calib_ is shared with the other cameras and tests.
            CameraCalibration lens = cam.calib;
            lens.width = photo->w;
            lens.height = photo->h;
            // Head directions turned back by the head angle, then into the camera.
            const SE3 camFromHead = cam.camFromHead();
            const Mat3 C = camFromHead.R.mul(motorTurn(-a * pi / 180));
            // Sampled colours are never negative, so -1 marks a pixel the photo does not see.
            std::vector<std::array<double, 3>> sampled(size_t(Wg * Hg), {-1, -1, -1});
            // The consumer writes without a lock: each call concerns a pixel of its own row, so no
            // two threads touch the same element. THETA = 1.4 rad is 80.2 degrees, just beyond the
            // angle table's limit, so this sweep uses the lens's exact projection.
            balayer(Wg, Hg, *photo, lens, C, camFromHead.t, RwT, depth, 1.4, nullptr,
                    [&](int64_t i, double, double, double r, double g, double b) {
                        sampled[size_t(i)] = {r, g, b};
                    });
            int64_t covered = 0, judged = 0, right = 0;
            for (int64_t i = 0; i < Wg * Hg; ++i) {
                if (sampled[size_t(i)][0] < 0) continue;
                ++covered;
                const double x = double(i % Wg) + 0.5, y = double(i / Wg) + 0.5;
                // RwT and then R cancel except for rounding: grid directions are already in world
                // axes, and the ray starts at the head like the sweep's.
                const Vec3 d = pose_.R.apply(RwT.apply(toward(2 * pi * x / Wg - pi, pi * (0.5 - y / Hg), 1)));
                const auto hit = scene.intersect(pose_.t, d, 1e-6, 100);
                if (!hit) continue;
                const Vec3 at = pose_.t + d * hit->t;
                const TripodSurface surface = tripodSurfaceAt(boxes, at);
                // Within 5 cm of an edge, a small error in range or direction can pick the
                // neighbouring surface's colour, so those pixels are not judged.
                if (surface.edgeDistance < 0.05) continue;
                ++judged;
                const auto& s = sampled[size_t(i)];
                bool ok = true;
                // All three channels must lie within 24 levels of the true colour; one channel off
                // makes the pixel wrong.
                for (int k = 0; k < 3; ++k) ok = ok && std::abs(s[size_t(k)] - surface.rgb[size_t(k)]) <= 24;
                right += ok;
            }
            // Each photo must cover at least about 8.5 % of the 1,179,648 grid pixels, so the
            // share of right colours is not drawn from a handful.
            EXPECT_GT(covered, 100'000);
            EXPECT_GE(double(right), 0.95 * double(judged)) << right << " of " << judged;
        }
    }
}

}  // namespace
}  // namespace talvex::FixedStationImport
