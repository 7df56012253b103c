// The path tour: station choice, depth rasters, the files and their edge
// cases, and the page itself in headless Chromium (puppeteer-core) measuring
// a wall of known position.
#include "engine/exports/tour_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/core/common/progress.h"
#include "testing/chromium.h"
#include "testing/peers.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using quarlis::testing::readFile;
using quarlis::testing::TempDir;

// Marks a cell without a point in the rasters given to depthRaster; it must come out as 0.
constexpr float kNone = std::numeric_limits<float>::max();

// The photos come once a second, with one more at the exact end when that falls between two
// seconds. With 12.4 s and a 5 s spacing the choice is 0, 5 and 10 s, then the last photo because
// 2.4 s is more than 1 s. With 10.8 s the last photo is only 0.8 s after 10 s and is left out.
TEST(PathTour, StationChoice) {
    struct Case {
        const char* name;
        // In seconds: the time of the last photo and the minimum spacing asked for.
        double last, every;
        // The times of the expected photos rounded down to seconds, not their indices.
        std::vector<size_t> stations;
    };
    const Case cases[] = {
        {"12.4 s: the photo at 12 s is more than 1 s after 10 s", 12.4, 5, {0, 5, 10, 12}},
        {"10.8 s: no extra station", 10.8, 5, {0, 5, 10}},
        {"11 s: exactly 1 s after is not enough", 11.0, 5, {0, 5, 10}},
        {"every photo", 3.0, 0.5, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> times;
        for (double t = 0; t <= c.last + 1e-9; t += 1) times.push_back(t);
        // Adds the fractional end only. For a whole number such as 11.0 the loop has already
        // pushed it, and a duplicate would change the list being tested.
        if (times.back() < c.last) times.push_back(c.last);
        auto got = TourExport::stationTimes(times, c.every);
        std::vector<size_t> secs;
        // stationTimes returns indices, and an index differs from its second at a fractional end:
        // in the 12.4 s case the last photo has index 13 but counts as second 12.
        for (size_t i : got) secs.push_back(size_t(std::floor(times[i])));
        EXPECT_EQ(secs, c.stations);
    }
    EXPECT_TRUE(TourExport::stationTimes({}, 5).empty());
    // plage: both bounds inclusive, an empty list gives [0, 0).
    const std::vector<float> t = {0.f, 1.f, 1.f, 2.f, 3.f};
    // Both entries equal to 1 and the 2 are taken, so the range starts at index 1 and ends one
    // past index 3.
    EXPECT_EQ(TourExport::plage(t, 1.f, 2.f), std::make_pair(size_t(1), size_t(4)));
    // Bounds above the whole list give an empty range at its end, not at 0.
    EXPECT_EQ(TourExport::plage(t, 5.f, 6.f), std::make_pair(size_t(5), size_t(5)));
    EXPECT_EQ(TourExport::plage({}, 0.f, 1.f), std::make_pair(size_t(0), size_t(0)));
}

// Input is in metres and output in whole centimetres, both row by row. A point 50 cm behind its
// neighbour is dropped, while one 6.25 cm behind stays because the limit is 8 cm. In the diagonal
// case the centre at 1.5 m falls to the corner at 1.0 m, but the corner at 1.2 m survives: it is
// two cells from the nearer corner, and its only filled neighbour lies behind it. 700 m would be
// 70000 cm, more than 16 bits hold, hence the cap.
TEST(PathTour, DepthRasterMinimumFilter) {
    struct Case {
        const char* name;
        std::vector<float> cells;  // 3 x 3
        std::vector<uint16_t> out;
    };
    const float n = kNone;
    const Case cases[] = {
        {"2.0 and 2.5 m side by side: the far one dropped", {n, n, n, 2.0f, 2.5f, n, n, n, n}, {0, 0, 0, 200, 0, 0, 0, 0, 0}},
        {"within 8 cm: both kept", {n, n, n, 2.0f, 2.0625f, n, n, n, n}, {0, 0, 0, 200, 206, 0, 0, 0, 0}},
        {"3.00 m gives 300; corners see their neighbours only", {3.0f, n, n, n, n, n, n, n, 9.0f}, {300, 0, 0, 0, 0, 0, 0, 0, 900}},
        {"a diagonal neighbour counts", {1.0f, n, n, n, 1.5f, n, n, n, 1.2f}, {100, 0, 0, 0, 0, 0, 0, 0, 120}},
        {"capped at 65535", {700.0f, n, n, n, n, n, n, n, n}, {65535, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TourExport::depthRaster(c.cells, 3), c.out);
    }
}

// The name is a parameter because write picks the camera by name: the tests need the same geometry
// under other names as well as under "front".
CameraCalibration frontCamera(const std::string& name = "front") {
    // Looking along the body's +x, picture right along -y, picture down along -z.
    CameraCalibration c;
    c.name = name;
    c.model = CameraCalibration::Model::fisheyeKB;
    c.width = c.height = 300;
    c.fx = c.fy = 95;
    c.cx = c.cy = 150;
    // The three vectors are the camera's right, down and forward axes seen from the body. The
    // calibration holds the rotation as a vector, so logSO3 converts the matrix here and the tests
    // undo it with expSO3 when they rebuild the camera pose.
    c.extrinsicRotation = logSO3(Mat3({0, -1, 0}, {0, 0, -1}, {1, 0, 0}));
    // 3 cm to the left of the body's origin and 5 cm above it. These offsets are kept nonzero so
    // that a pose that leaves out the extrinsics fails the position checks.
    c.extrinsicTranslation = {0, 0.03, 0.05};
    return c;
}

// A repeating byte pattern, encoded once as a 300 x 300 JPEG to match the size in frontCamera. The
// measurements do not depend on its content, since depths come from the cloud; it only has to
// decode. The shared pointer lets all the frames of a walk use the same bytes.
std::shared_ptr<const Bytes> picture() {
    std::vector<uint8_t> rgb(300 * 300 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 13) % 241);
    return std::make_shared<const Bytes>(*E57Export::encodeJPEG(rgb.data(), 300, 300, 90));
}

// kT0 is the clock time in seconds at which a walk starts, and kWallX is in metres. The helpers
// take seconds since the start and add kT0 themselves.
constexpr double kT0 = 1000, kWallX = 12;

// A walk toward a wall at x = 12 m (turning slowly after the start), photos
// every second, and the wall's points (4 cm apart) scanned at each station's
// moment.
struct Walk {
    Trajectory trajectory;
    std::vector<ImageColorizer::Frame> frames;
    PointCloud cloud;
};

// Half a metre per second along x, a sideways sway of up to 20 cm, a constant height of 1.5 m and
// a turn of 0.03 rad per second about z. At 0 s the rotation is the identity, so station 0 faces
// the wall squarely. At 5 s the body is at (2.5, -0.19, 1.5), turned by 0.15 rad. The tests call
// this again for their expected poses, so the walk and the expectations change together.
SE3 bodyAt(double s) { return {expSO3({0, 0, 0.03 * s}), {0.5 * s, 0.2 * std::sin(s), 1.5}}; }

// Each scan time adds the entire wall, about 63000 points, far above the 1000 that write requires.
// With 400 px photos and a 100 degree view, a raster cell covers about 14 cm at 12 m, so points 4
// cm apart leave no holes in the wall seen from station 0.
Walk walk(double seconds, const std::vector<double>& scanTimes) {
    Walk w;
    // The repeated addition of 0.1 drifts by tiny amounts, and the margin of 1e-9 keeps the last
    // pose from being lost to it.
    for (double s = 0; s <= seconds + 1e-9; s += 0.1) w.trajectory.push_back({kT0 + s, bodyAt(s)});
    const auto pic = picture();
    for (double s = 0; s <= seconds + 1e-9; s += 1) {
        // Front photos fall on whole seconds and left ones half a second later, so a mix-up of the
        // two cameras shows in the station times. For a 12.4 s walk the last front photo is at 12
        // s, which makes the stations 0, 5, 10 and 12 s.
        w.frames.push_back({kT0 + s, pic, "front"});
        w.frames.push_back({kT0 + s + 0.5, pic, "left"});
    }
    // Point times are floats counted from this base, and a scan at 0 s gets the time 10. A base
    // other than kT0 makes the tests fail if the base is ignored.
    w.cloud.timeBase = kT0 - 10;
    for (double s : scanTimes)
        for (double y = -10; y <= 10; y += 0.04)
            for (double z = -1; z <= 4; z += 0.04) {
                w.cloud.x.push_back(float(kWallX));
                w.cloud.y.push_back(float(y));
                w.cloud.z.push_back(float(z));
                w.cloud.time.push_back(float(kT0 + s - w.cloud.timeBase));
            }
    return w;
}

// The blocks share one walk whose scans fall exactly on its four station times. It is const, so a
// block that needs a damaged or altered walk builds or copies its own.
TEST(PathTour, FilesAndEdgeCases) {
    const Walk w = walk(12.4, {0, 5, 10, 12});
    {
        SCOPED_TRACE("stations, names, the description, the stage");
        TempDir dir;
        const std::string out = dir.file("visite");
        std::vector<std::string> stages;
        // The observer is global and holds a reference to a local vector, so it must be cleared
        // before the block ends.
        Progress::observeStages([&](const std::string& s) { stages.push_back(s); });
        ::testing::internal::CaptureStderr();
        // "left" is listed first on purpose: "front" has to win by its name and not by its place
        // in the list.
        const auto r = TourExport::write(w.trajectory, w.frames, {frontCamera("left"), frontCamera()}, w.cloud, out,
                                         5, 400, 100);
        const std::string log = ::testing::internal::GetCapturedStderr();
        Progress::observeStages({});
        EXPECT_EQ(r.images, 4);
        EXPECT_TRUE(r.unwritten.empty());
        EXPECT_EQ(log, "visite : 4 stations (photos 400 px, profondeur 200 px) → " + out + "\n");
        // Only the start is announced, because the next stage comes at the sixth candidate and
        // there are four here.
        EXPECT_EQ(stages, (std::vector<std::string>{"visite|0/4"}));
        for (const char* f : {"index.html", "visite.json", "visite.js", "s000.jpg", "s003.d", "s003.d.js"})
            EXPECT_TRUE(fs::exists(out + "/" + f)) << f;
        EXPECT_EQ(readFile(out + "/index.html"), std::string(TourExport::viewerHTML()));
        const std::string text = readFile(out + "/visite.json");
        EXPECT_EQ(readFile(out + "/visite.js"), "window.M_DATA=" + text + ";");
        EXPECT_EQ(text.find(' '), std::string::npos);
        const auto j = nlohmann::json::parse(text);
        // The expected beginning is 28 characters long and the last two are copied from the text
        // itself, so this fixes the order version, size, f without fixing the digits of f.
        EXPECT_EQ(text.substr(0, 30), "{\"version\":1,\"size\":400,\"f\":" + std::string(text.substr(28, 2)));
        EXPECT_EQ(j["depthSize"], 200);
        // Half of the 100 degree view is 50 degrees, so f is 200 / tan(50°), about 167.8 pixels.
        // The exact comparison requires the number to be written with enough digits to read back
        // as the same double.
        EXPECT_EQ(j["f"].get<double>(), 400 / (2 * std::tan(M_PI * 100 / 360)));
        ASSERT_EQ(j["stations"].size(), 4u);
        // Checked in the text because the two decimals of the time are lost once the JSON is
        // parsed.
        EXPECT_NE(text.find("\"n\":\"s003\",\"t\":12.00,"), std::string::npos);
        EXPECT_EQ(j["stations"][1]["t"], 5.0);
        // p and r: the front camera on the body at that moment.
        const SE3 c2w = bodyAt(5).compose(SE3{expSO3(frontCamera().extrinsicRotation), frontCamera().extrinsicTranslation});
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(j["stations"][1]["p"][k].get<double>(), c2w.t[k], 1e-12);
        // r holds the rotation column by column: r[1] is row 1, column 0. The page's position()
        // reads it in that order, with r[0], r[3] and r[6] giving x, so the two must change
        // together.
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(j["stations"][1]["r"][k].get<double>(), c2w.R(k % 3, k / 3), 1e-12);
        EXPECT_EQ(j["trajet"].size(), w.trajectory.size());
        // Ten additions of 0.1 give slightly less than 1, so the pose's x is just under 0.5. The
        // exact match holds because the path's coordinates are rounded when written.
        EXPECT_EQ(j["trajet"][10][0], 0.5);
        // The wall straight ahead of station 0 at 12 m.
        const std::string raw = readFile(out + "/s000.d");
        // 200 x 200 cells of two bytes each, with no header.
        ASSERT_EQ(raw.size(), 200u * 200 * 2);
        uint16_t centre;
        // Cell (100, 100) starts at byte (100 * 200 + 100) * 2 = 40200. Copying the bytes avoids
        // reading a 16-bit value through a char pointer.
        std::memcpy(&centre, raw.data() + (100 * 200 + 100) * 2, 2);
        // The camera is at x = 0 and the wall at x = 12, hence 1200 cm. Depth runs along the
        // optical axis, so the half-cell offset from the centre does not lengthen it.
        EXPECT_EQ(centre, 1200);
    }
    {
        SCOPED_TRACE("skipped candidates keep the names consecutive; the stage at the sixth");
        TempDir dir;
        Walk many = walk(30, {0});
        // The opening marker of a JPEG with no picture behind it, so decoding fails.
        auto bad = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0});
        // walk pushes the front photo before the left one, so index 0 is the front photo at 0 s,
        // the first candidate.
        many.frames[0].jpeg = bad;  // the first front photo
        std::vector<std::string> stages;
        Progress::observeStages([&](const std::string& s) { stages.push_back(s); });
        ::testing::internal::CaptureStderr();
        const auto r = TourExport::write(many.trajectory, many.frames, {frontCamera()}, many.cloud, dir.file("v"), 5, 64, 90);
        ::testing::internal::GetCapturedStderr();
        Progress::observeStages({});
        // Candidates at 0, 5, ..., 30 s: seven, the first unreadable.
        EXPECT_EQ(r.images, 6);
        // Stages count candidates, not written stations: the total stays 7 although one of them is
        // skipped.
        EXPECT_EQ(stages, (std::vector<std::string>{"visite|0/7", "visite|5/7"}));
        EXPECT_TRUE(fs::exists(dir.file("v/s005.jpg")));
        // Six stations are named s000 to s005, because the skipped candidate uses up no number.
        EXPECT_FALSE(fs::exists(dir.file("v/s006.jpg")));
        // The first written station keeps its own time of 5 s: times do not restart at the first
        // readable photo.
        EXPECT_EQ(nlohmann::json::parse(readFile(dir.file("v/visite.json")))["stations"][0]["t"], 5.0);
    }
    {
        SCOPED_TRACE("nothing written");
        TempDir dir;
        const std::string out = dir.file("v");
        fs::create_directories(out);
        // write recreates its folder, which would delete this file. Finding it afterwards proves
        // that the refusal came before the folder was touched.
        quarlis::testing::writeFile(out + "/keep", "x");
        Walk small = walk(3, {0});
        // Exactly 1000 points, the largest count still refused. All four arrays are cut alike so
        // that the count is the reason for the refusal and not a mismatch between them.
        small.cloud.x.resize(1000);
        small.cloud.y.resize(1000);
        small.cloud.z.resize(1000);
        small.cloud.time.resize(1000);
        Walk timeless = walk(3, {0});
        // The coordinates remain and only the times go, so no point can be matched to a station's
        // moment.
        timeless.cloud.time.clear();
        struct Case {
            const char* name;
            const Walk* w;
            std::vector<CameraCalibration> calibs;
        };
        const Case cases[] = {{"1000 points", &small, {frontCamera()}},
                              {"no point times", &timeless, {frontCamera()}},
                              {"no calibration", &w, {}},
                              {"no frame of the chosen camera", &w, {frontCamera("right"), frontCamera("left")}}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto calibs = c.calibs;
            // Without a "front" calibration the first one, "right", is chosen, and the walk has no
            // photo of that name. The walk does have "left" photos, so the second calibration is
            // renamed and neither one has any.
            if (std::string(c.name) == "no frame of the chosen camera") calibs[1].name = "back";
            EXPECT_EQ(TourExport::write(c.w->trajectory, c.w->frames, calibs, c.w->cloud, out, 5, 64, 90).images, 0);
            EXPECT_EQ(readFile(out + "/keep"), "x");
        }
        // The empty trajectory is tested apart from the table, whose cases all take theirs from a
        // walk.
        EXPECT_EQ(TourExport::write({}, w.frames, {frontCamera()}, w.cloud, out, 5, 64, 90).images, 0);
        EXPECT_EQ(readFile(out + "/keep"), "x");
    }
    {
        SCOPED_TRACE("the page cannot be written");
        TempDir dir;
        ::testing::internal::CaptureStderr();
        const auto r = TourExport::write(w.trajectory, w.frames, {frontCamera()}, w.cloud, dir.file("v"), 5, 64, 90);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.unwritten.empty());
        // A folder where the page goes, made once the folder is recreated.
        Walk w2 = w;
        ::testing::internal::CaptureStderr();
        // The first stage is announced after the folder has been recreated, so the observer can
        // put a directory where the page should go. Made before the call, it would be deleted with
        // the old folder. A directory cannot be opened as a file for writing, so writing the page
        // fails.
        Progress::observeStages([&](const std::string&) { fs::create_directories(dir.file("v/index.html/x")); });
        const auto r2 = TourExport::write(w2.trajectory, w2.frames, {frontCamera()}, w2.cloud, dir.file("v"), 5, 64, 90);
        Progress::observeStages({});
        ::testing::internal::GetCapturedStderr();
        // A page that cannot be written does not undo the stations: all four are counted and the
        // failure is reported through unwritten alone.
        EXPECT_EQ(r2.images, 4);
        EXPECT_EQ(r2.unwritten, (std::vector<std::string>{dir.file("v/index.html")}));
    }
}

// The page in headless Chromium from file://: nothing requested outside the
// folder, the station text and stepping, a click on the wall and a distance.
TEST(PathTour, PageInHeadlessChromium) {
    // The panel added below has the time of station 0 but is appended after the scans at 5, 10 and
    // 12 s, so the cloud's times are not ascending. The panel clicks further down therefore also
    // check that write copes with points in any time order.
    Walk w = walk(12.4, {0, 5, 10, 12});
    // A panel 4 m ahead of station 0, in front of the wall.
    for (double y = -0.5; y <= 0.5; y += 0.02)
        for (double z = 1.2; z <= 1.9; z += 0.02) {
            w.cloud.x.push_back(4.0f);
            w.cloud.y.push_back(float(y));
            w.cloud.z.push_back(float(z));
            w.cloud.time.push_back(float(kT0 - w.cloud.timeBase));
        }
    TempDir dir;
    const std::string out = dir.file("visite");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(TourExport::write(w.trajectory, w.frames, {frontCamera()}, w.cloud, out, 5, 400, 100).images, 4);
    ::testing::internal::GetCapturedStderr();
    // Station 0 looks straight at the wall: depth cell (x, y) lies where the
    // ray through its centre meets the plane x = 12.
    const int64_t D = 200, size = 400;
    // The focal length in photo pixels, about 167.8, and in depth cells, about 83.9, since a cell
    // is two pixels wide.
    const double f = 400 / (2 * std::tan(M_PI * 100 / 360)), fk = f * D / size;
    const SE3 c2w = bodyAt(0).compose(SE3{expSO3(frontCamera().extrinsicRotation), frontCamera().extrinsicTranslation});
    // Builds the ray with the same half-cell offset as position() in the page, then stretches it
    // until x reaches the wall. Cell (60, 90) gives the camera ray (-0.471, -0.113, 1), which
    // meets the wall at about y = 5.68, z = 2.91.
    auto onWall = [&](int64_t x, int64_t y) {
        const Vec3 ray = c2w.R.apply({(double(x) + 0.5 - D / 2.0) / fk, (double(y) + 0.5 - D / 2.0) / fk, 1});
        return c2w.t + ray * ((kWallX - c2w.t.x) / ray.x);
    };
    auto onPanel = [&](int64_t x, int64_t y) {
        const Vec3 ray = c2w.R.apply({(double(x) + 0.5 - D / 2.0) / fk, (double(y) + 0.5 - D / 2.0) / fk, 1});
        return c2w.t + ray * ((4.0 - c2w.t.x) / ray.x);
    };
    // Clicks at cell centres (photo pixels): on the wall (60, 90) and
    // (150, 100); then (60, 95) and (60, 100), 5 cells apart; then the panel
    // (100, 100) and the wall (130, 100).
    const int64_t a[2] = {60, 90}, b[2] = {150, 100}, c[2] = {60, 95}, d[2] = {60, 100}, e[2] = {100, 100},
                  g[2] = {130, 100};
    // The photo's rectangle is read only after "Station 1 /" appears, because the canvas is 1 x 1
    // until a station has loaded. The script's at() scales photo pixels to the screen, as CSS may
    // shrink the canvas. The map step repeats the projection of the page's cadre(), where 32 is
    // twice the 16-pixel margin, so a change there must be made here too. Going left from station
    // 1 has to wrap round to station 4.
    const std::string script = R"(
const dir = args[0], clicks = JSON.parse(args[1]);
const page = await helpers.newPage(1400, 900);
const out = {};
const text = id => page.$eval('#' + id, e => e.textContent);
const waitInfo = prefix => page.waitForFunction(p => document.getElementById('info').textContent.startsWith(p),
                                                { timeout: 10000 }, prefix);
await page.goto('file://' + dir + '/index.html');
await waitInfo('Station 1 /');
out.info = [await text('info')];
const rect = await page.$eval('#photo', e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width]; });
const size = await page.evaluate(() => window.M_DATA.size);
const at = (u, v) => [rect[0] + u * rect[2] / size, rect[1] + v * rect[2] / size];
await page.mouse.move(...at(clicks[0][0], clicks[0][1]));
out.loupe = await page.$eval('#loupe', e => [e.style.display, e.dataset.label]);
await page.mouse.click(...at(clicks[0][0], clicks[0][1]));
out.point = await text('mesure');
await page.mouse.click(...at(clicks[1][0], clicks[1][1]));
out.distance = await text('mesure');
await page.mouse.click(...at(2, 2));  // the sky: no point, nothing changes
out.sky = await text('mesure');
out.more = [];
for (const c of clicks.slice(2)) {
  await page.mouse.click(...at(c[0], c[1]));
  out.more.push(await text('mesure'));
}
await page.click('#effacer');
out.cleared = await text('mesure');
await page.click('#points');
out.pointsButton = await text('points');
await page.click('#suiv');
await waitInfo('Station 2 /');
out.info.push(await text('info'));
await page.keyboard.press('ArrowLeft');
await waitInfo('Station 1 /');
await page.keyboard.press('ArrowLeft');
await waitInfo('Station 4 /');
out.info.push(await text('info'));
// The map: a click on station 3's dot.
const dot = await page.evaluate(() => {
  const M = window.M_DATA, c = document.getElementById('carte'), r = c.getBoundingClientRect();
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const p of M.trajet.concat(M.stations.map(s => [s.p[0], s.p[1]]))) {
    x0 = Math.min(x0, p[0]); x1 = Math.max(x1, p[0]); y0 = Math.min(y0, p[1]); y1 = Math.max(y1, p[1]);
  }
  const w = Math.max(x1 - x0, 0.1), h = Math.max(y1 - y0, 0.1);
  const s = Math.min((c.width - 32) / w, (c.height - 32) / h);
  const ox = (c.width - w * s) / 2, oy = (c.height - h * s) / 2, p = M.stations[2].p;
  return [r.left + ox + (p[0] - x0) * s, r.top + c.height - oy - (p[1] - y0) * s];
});
await page.mouse.click(dot[0], dot[1]);
await waitInfo('Station 3 /');
out.info.push(await text('info'));
out.requests = page.requests;
out.errors = page.errors;
return out;
)";
    // Cell 60 gives pixel 60.5 * 2 = 121. A click exactly on a cell's centre is equally far from
    // four cell indices in choisir(), which keeps the first one it scans, and that is the clicked
    // cell.
    auto pixel = [&](const int64_t c[2]) { return "[" + std::to_string((double(c[0]) + 0.5) * size / D) + "," +
                                                  std::to_string((double(c[1]) + 0.5) * size / D) + "]"; };
    const auto run = quarlis::testing::runChromium(script, {out, "[" + pixel(a) + "," + pixel(b) + "," + pixel(c) + "," +
                                                                      pixel(d) + "," + pixel(e) + "," + pixel(g) + "]"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto r = nlohmann::json::parse(run.out);
    EXPECT_TRUE(r["errors"].empty()) << r["errors"];
    // rfind with position 0 can match only at the start, so this is a prefix test on the output
    // folder.
    for (const auto& url : r["requests"]) EXPECT_EQ(url.get<std::string>().rfind("file://" + out + "/", 0), 0u) << url;
    EXPECT_GE(r["requests"].size(), 8u);  // page, visite.js, then a .d.js and a .jpg per station shown
    EXPECT_EQ(r["info"][0], "Station 1 / 4 · t+0.00 s");
    EXPECT_EQ(r["info"][1], "Station 2 / 4 · t+5.00 s");
    EXPECT_EQ(r["info"][2], "Station 4 / 4 · t+12.00 s");
    EXPECT_EQ(r["info"][3], "Station 3 / 4 · t+10.00 s");
    EXPECT_EQ(r["loupe"][0], "block");
    EXPECT_EQ(r["loupe"][1].get<std::string>().rfind("à ", 0), 0u);

    // "Point : x X · y Y · z Z m" on the wall, at the clicked cell.
    const std::string point = r["point"];
    double x, y, z;
    ASSERT_EQ(std::sscanf(point.c_str(), "Point : x %lf · y %lf · z %lf m", &x, &y, &z), 3) << point;
    const Vec3 want = onWall(a[0], a[1]);
    // The raster holds whole centimetres and the page prints two decimals, so the tolerances here
    // allow for both roundings.
    EXPECT_NEAR(x, kWallX, 0.02);
    EXPECT_NEAR(y, want.y, 0.015);
    EXPECT_NEAR(z, want.z, 0.015);
    const std::string distance = r["distance"];
    double metres = 0;
    ASSERT_EQ(std::sscanf(distance.c_str(), "Distance : %lf m", &metres), 1) << distance;
    // The cells are 90 apart across and 10 down, at 12 m: about 12.95 m, which is printed in
    // metres with three decimals.
    EXPECT_NEAR(metres, norm(onWall(b[0], b[1]) - want), 0.01);
    // Both points have the same depth, so the warning about different depths must not appear.
    EXPECT_EQ(distance.find("attention"), std::string::npos);
    // The top corner of the photo looks well above the wall's upper edge at 4 m. choisir() finds
    // no cell there, and the click handler returns before it touches the picks.
    EXPECT_EQ(r["sky"], distance);
    // A third pick starts again; below 1 m in centimetres; very different
    // depths warned about.
    ASSERT_EQ(r["more"].size(), 4u);
    EXPECT_EQ(r["more"][0].get<std::string>().rfind("Point : ", 0), 0u);
    double cm = 0;
    ASSERT_EQ(std::sscanf(r["more"][1].get<std::string>().c_str(), "Distance : %lf cm", &cm), 1) << r["more"][1];
    // Five cells at 12 m are 5 * 12 / 83.9 = 0.715 m, so the page shows about 71.5 cm.
    EXPECT_NEAR(cm, norm(onWall(d[0], d[1]) - onWall(c[0], c[1])) * 100, 0.15);
    EXPECT_EQ(r["more"][2].get<std::string>().rfind("Point : ", 0), 0u);
    const std::string warned = r["more"][3];
    double across = 0;
    ASSERT_EQ(std::sscanf(warned.c_str(), "Distance : %lf m", &across), 1) << warned;
    // The panel is 4 m deep and the wall 12 m, and the points are about 9.10 m apart. The
    // difference of 8 m exceeds the page's limit, the larger of 1 m and 30 % of the nearer depth,
    // here 1.2 m, so the warning follows the distance.
    EXPECT_NEAR(across, norm(onWall(g[0], g[1]) - onPanel(e[0], e[1])), 0.01);
    EXPECT_NE(warned.find(" — attention : les deux points sont à des profondeurs très différentes (vérifier à la loupe)"),
              std::string::npos) << warned;
    EXPECT_EQ(r["cleared"], "");
    // The label names what the next press will do, so after one press it offers to hide the
    // points.
    EXPECT_EQ(r["pointsButton"], "Masquer les points du scan");

    // Each station's script carries its raster.
    for (int k = 0; k < 4; ++k) {
        const std::string name = out + "/s00" + std::to_string(k);
        const std::string js = readFile(name + ".d.js");
        ASSERT_EQ(js.substr(0, 5), "__d(\"");
        ASSERT_EQ(js.substr(js.size() - 3), "\");");
        // Node decodes the Base64, so the check does not rely on the project's own code. The 8
        // characters taken off are the 5 of the opening call and the 3 that close it.
        const auto decoded = quarlis::testing::runPeer(
            {"node", "-e", "process.stdout.write(Buffer.from(process.argv[1], 'base64').toString('hex'))",
             js.substr(5, js.size() - 8)}, "nodejs");
        std::string hex;
        // unsigned char matters: a negative char shifted right would index outside the digit
        // table. The digits are lowercase to match Node's hex output.
        for (unsigned char c : readFile(name + ".d")) {
            static const char* h = "0123456789abcdef";
            hex += h[c >> 4];
            hex += h[c & 15];
        }
        EXPECT_EQ(decoded.out, hex) << k;
    }
}

}  // namespace
}  // namespace talvex
