// The C interface as the application uses it: the library loaded with dlopen
// and every function resolved by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "testing/build_paths.h"
#include "testing/talvex_library.h"

namespace {

// One library instance serves the CInterface tests, so its handles, notices and statistics carry
// over between tests run in the same process.
quarlis::testing::TalvexLibrary& lib() { return quarlis::testing::TalvexLibrary::get(); }

}  // namespace

TEST(CInterface, VersionAndTextCaps) {
    // The lookup by name carries no type, so the signature written here has to match the header; a
    // mismatch would compile and then call the function wrongly.
    auto version = lib().fn<int32_t(char*, int32_t)>("doduz_version");
    char buf[64];
    struct Case {
        int32_t cap, result;
        const char* text;
    };
    // The result counts the bytes written without the NUL: cap 5 leaves room for "Talv" and
    // returns 4, cap 1 holds only the NUL and returns 0, and cap 0 leaves no room even for that
    // and returns -1.
    for (const Case c : {Case{64, 12, "Talvex 0.2.0"}, Case{5, 4, "Talv"}, Case{1, 0, ""}, Case{0, -1, nullptr}}) {
        // The filler makes an untouched buffer recognisable in the cap 0 case.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(version(buf, c.cap), c.result);
        if (c.text) EXPECT_STREQ(buf, c.text);
        else EXPECT_EQ(buf[0], 'X');
    }
}

// Expects the state of a freshly loaded library, so no job may run in this process before it.
TEST(CInterface, ProgressStageAndNoticesBeforeAnyJob) {
    auto progress = lib().fn<double()>("doduz_progress");
    auto stage = lib().fn<int32_t(char*, int32_t)>("doduz_stage");
    EXPECT_EQ(progress(), 0);
    char buf[32];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(stage(buf, 32), 0);
    EXPECT_EQ(buf[0], 0);
    // An empty stage writes its NUL and nothing beyond it; the rest of the buffer is not cleared.
    EXPECT_EQ(buf[1], 'X');
}

// Clouds enter the library through a file; handles and notices are then seen
// exactly as the application sees them.
TEST(CInterface, HandlesAndNoticesThroughTheLibrary) {
    auto open = lib().fn<int64_t(const char*)>("doduz_open_cloud_file");
    auto count = lib().fn<int64_t(int64_t)>("doduz_cloud_count");
    auto close = lib().fn<void(int64_t)>("doduz_close_cloud");
    auto saveLas = lib().fn<int64_t(int64_t, const char*, int32_t)>("doduz_save_las");
    auto notice = lib().fn<int32_t(char*, int32_t)>("doduz_notice");
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarlis-iface-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string xyz = dir + "/c.xyz";
    FILE* f = std::fopen(xyz.c_str(), "w");
    std::fputs("1 2 3\n4 5 6\n", f);
    std::fclose(f);

    // The same file opened three times gives three separate handles. The exact values 1, 2 and 3
    // hold only while no earlier test in the process has opened a cloud through the library.
    const int64_t h1 = open(xyz.c_str()), h2 = open(xyz.c_str()), h3 = open(xyz.c_str());
    EXPECT_EQ(h1, 1);
    EXPECT_EQ(h2, 2);
    EXPECT_EQ(h3, 3);
    close(h2);
    EXPECT_EQ(count(h2), -1);
    // Closing a handle a second time must do nothing; the next open then gets 4, which shows that
    // 2 does not return to circulation.
    close(h2);
    EXPECT_EQ(open(xyz.c_str()), 4);
    EXPECT_EQ(count(h1), 2);
    EXPECT_EQ(open((dir + "/missing.xyz").c_str()), -1);

    // A LAS export asked for a CRS on a cloud without georeference adds its
    // notice once, however often it happens.
    char buf[64];
    // Empty before the exports, so the single entry read afterwards comes from them. Each export
    // still succeeds and returns its 2 points.
    EXPECT_EQ(notice(buf, 64), 0);
    EXPECT_EQ(saveLas(h1, (dir + "/a.las").c_str(), 2154), 2);
    EXPECT_EQ(saveLas(h3, (dir + "/b.las").c_str(), 2154), 2);
    EXPECT_EQ(notice(buf, 64), int32_t(std::strlen("las_local_no_crs")));
    EXPECT_STREQ(buf, "las_local_no_crs");
    // Three bytes and the NUL fill a cap of 4. The result is the truncated length, unlike the plan
    // functions, which return the full one.
    EXPECT_EQ(notice(buf, 4), 3);
    EXPECT_STREQ(buf, "las");
    std::filesystem::remove_all(dir);
}

// The values reported before any run. Odometry and SLAM answer 1 with defaults, whereas the loop
// and colour statistics answer 0; a job run earlier in the process would change this.
TEST(CInterface, StatisticsDefaults) {
    auto odo = lib().fn<int32_t(double*)>("doduz_odo_info");
    auto slam = lib().fn<int32_t(double*)>("doduz_slam_info");
    auto loop = lib().fn<int32_t(double*)>("doduz_loop_info");
    auto color = lib().fn<int32_t(double*)>("doduz_color_info");
    auto choice = lib().fn<int32_t()>("doduz_slam_choice");
    auto clock = lib().fn<double()>("doduz_clock_offset_days");
    double out[9];
    EXPECT_EQ(odo(out), 1);
    EXPECT_EQ(std::vector<double>(out, out + 5), (std::vector<double>{0, 0, 0, 0, 1}));
    EXPECT_EQ(slam(out), 1);
    EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1, 0, 1}));
    // The sentinel shows that a result of 0 leaves out[0] as it was, so a caller must test the
    // result before reading the figures.
    std::fill(out, out + 9, -5.0);
    EXPECT_EQ(loop(out), 0);
    EXPECT_EQ(color(out), 0);
    EXPECT_EQ(out[0], -5.0);
    EXPECT_EQ(choice(), 0);
    EXPECT_EQ(clock(), 0);
}

// Georeference records before any extraction, and entries of other
// subsystems on a two-point cloud: their failure results, never a crash.
TEST(CInterface, GeoreferenceRecordsAndOtherSubsystemsOnTwoPoints) {
    auto open = lib().fn<int64_t(const char*)>("doduz_open_cloud_file");
    auto close = lib().fn<void(int64_t)>("doduz_close_cloud");
    auto geoOffset = lib().fn<int32_t(int64_t, double*)>("doduz_geo_offset");
    auto geoInfo = lib().fn<int32_t(double*)>("doduz_geo_info");
    auto crsInfo = lib().fn<int32_t(double*)>("doduz_crs_info");
    auto projectCrs = lib().fn<int32_t(int64_t, int32_t, double, double, double, double, double, double, double,
                                       double, double)>("doduz_project_crs");
    auto panels = lib().fn<int32_t(int64_t, int64_t, char*, int32_t)>("doduz_surface_panels");
    auto plan = lib().fn<int32_t(int64_t, char*, int32_t)>("doduz_plan2d");
    auto cinema = lib().fn<int64_t(int64_t, const char*, int32_t, int32_t, int32_t, int32_t)>("doduz_cinema_render");
    auto gcp = lib().fn<int64_t(int64_t, const double*, const double*, int32_t, int32_t, int32_t, int32_t, double*)>(
        "doduz_gcp_align");
    auto e57 = lib().fn<int64_t(const char*, int64_t, const char*, double)>("doduz_export_e57");
    auto colmap = lib().fn<int32_t(const char*, const char*, int32_t, int32_t, double, int32_t)>("doduz_export_colmap");
    char tmpl[] = "/tmp/quarlis-iface-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string xyz = dir + "/c.xyz";
    FILE* f = std::fopen(xyz.c_str(), "w");
    std::fputs("1 2 3\n4 5 6\n", f);
    std::fclose(f);
    const int64_t h = open(xyz.c_str());
    // Only a valid handle is required here, not a given number, since other tests may already have
    // used some up.
    ASSERT_GT(h, 0);

    double out[6] = {-5, -5, -5, -5, -5, -5};
    // An offset of 1000 gives a handle that has not been issued, and the sentinel in out must
    // survive the failure.
    EXPECT_EQ(geoOffset(h + 1000, out), -1);
    EXPECT_EQ(out[0], -5);
    EXPECT_EQ(geoOffset(h, out), 0);
    EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{0, 0, 0}));
    // Refilled because the successful offset call wrote zeros. Without a georeference only out[0]
    // is cleared, so out[1] must still read -5.
    std::fill(out, out + 6, -5.0);
    EXPECT_EQ(geoInfo(out), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], -5);
    out[0] = -5;
    EXPECT_EQ(crsInfo(out), 0);
    EXPECT_EQ(out[0], 0);
    // Without a georeference nothing is projected, whatever the handle or method.
    EXPECT_EQ(projectCrs(h + 1000, 0, 6378137, 298.257223563, 3, 0, 0.9996, 0, 500000, 0, 1), 0);
    EXPECT_EQ(projectCrs(h, 6, 6378137, 298.257223563, 3, 0, 0.9996, 0, 500000, 0, 1), 0);
    EXPECT_EQ(projectCrs(h, 0, 6378137, 298.257223563, 3, 0, 0.9996, 0, 500000, 0, 1), 0);

    // Two points hold no plan and no panels.
    char buf[8];
    EXPECT_EQ(panels(h, 0, buf, 8), 13);  // the full length: ask again with 14
    // A cap of 8 holds the first seven characters and the NUL.
    EXPECT_STREQ(buf, "{\"panel");
    EXPECT_EQ(panels(h + 1000, 0, buf, 8), -1);
    // Both plan failures must leave all eight bytes alone. The buffer then has no NUL, which is
    // why the comparison below builds a string of explicit length.
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(plan(h, buf, 8), -2);
    EXPECT_EQ(plan(h + 1000, buf, 8), -1);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, 'X'));
    EXPECT_EQ(cinema(h + 1000, (dir + "/r.rgb").c_str(), 0, 24, 64, 64), -1);
    // Ten frames are asked for, but the render makes at least 24, so the file holds 24 * 64 * 48 *
    // 3 = 221184 bytes.
    EXPECT_EQ(cinema(h, (dir + "/r.rgb").c_str(), 0, 10, 64, 48), 0);
    EXPECT_EQ(std::filesystem::file_size(dir + "/r.rgb"), 24u * 64 * 48 * 3);
    // A single point pair cannot fix a rotation, so the fit fails. Passing the same array as
    // source, target and output does no harm because a failed fit leaves out untouched.
    EXPECT_EQ(gcp(h, out, out, 1, 0, 0, 0, out), -1);
    // No trajectory, video or camera beside the cloud: the cloud alone.
    EXPECT_EQ(e57(dir.c_str(), h, (dir + "/c.e57").c_str(), 5.0), 0);
    EXPECT_GT(std::filesystem::file_size(dir + "/c.e57"), 1024u);
    EXPECT_EQ(e57(dir.c_str(), h + 1000, (dir + "/d.e57").c_str(), 5.0), -1);
    // No LIDAR.bag exists in the folder, which gives the result for an unreadable bag.
    EXPECT_EQ(colmap((dir + "/LIDAR.bag").c_str(), dir.c_str(), 400, 200000, 100, 1600), -1);
    close(h);
    std::filesystem::remove_all(dir);
}

// The ground-control self-test through the library: it passes and leaves the
// projection store as it found it (empty here).
TEST(CInterface, GroundControlSelfTest) {
    auto selftest = lib().fn<int32_t(double*)>("doduz_gcp_selftest");
    auto crsInfo = lib().fn<int32_t(double*)>("doduz_crs_info");
    double out[6] = {};
    EXPECT_EQ(selftest(out), 1);
    // The yaw in degrees, the scale and the check-point RMS that the self-test recovers from its
    // synthetic points.
    EXPECT_NEAR(out[2], 12.3, 1e-6);
    EXPECT_NEAR(out[3], 1.002, 1e-9);
    EXPECT_NEAR(out[5], 0.07, 1e-6);
    double info[4] = {-5, -5, -5, -5};
    // A result of 0 shows that no projection origin remains after the self-test; this presumes
    // that none was set earlier in the process.
    EXPECT_EQ(crsInfo(info), 0);
    EXPECT_EQ(info[0], 0);
    // A null output array gives the failure result instead of a write through it.
    EXPECT_EQ(selftest(nullptr), 0);
}

// Shows only that the library accepts out-of-range and null options; the values they become are
// checked in OptionsAndMirrorSwitch, where the store can be read.
TEST(CInterface, OptionsNormalise) {
    auto slamMode = lib().fn<void(int32_t)>("doduz_set_slam_mode");
    auto colorStep = lib().fn<void(double)>("doduz_set_color_step");
    auto cams = lib().fn<void(const char*)>("doduz_set_color_cameras");
    auto varu = lib().fn<int32_t()>("doduz_varu_available");
    slamMode(3);
    slamMode(-1);
    colorStep(-5);
    cams(nullptr);
    // Either answer passes, since availability may differ between machines.
    EXPECT_EQ(varu() == 0 || varu() == 1, true);
}

// Cases that need clouds or notices in the store run against the statically
// linked copy of the same code (the library's own stores are only reachable
// through jobs that produce clouds and notices).
extern "C" {
// These declarations repeat talvex.h and must be kept equal to it by hand: C linkage leaves
// parameter types out of the symbol, so the linker would not notice a difference.
int32_t doduz_notice(char* buf, int32_t cap);
int64_t doduz_cloud_count(int64_t h);
void doduz_cloud_bounds(int64_t h, float* out);
int64_t doduz_cloud_fill(int64_t h, int64_t maxPoints, float* xyz, uint8_t* rgb);
int64_t doduz_cloud_intensity(int64_t h, int64_t maxPoints, uint8_t* out);
void doduz_close_cloud(int64_t h);
int32_t doduz_odo_info(double* out);
int32_t doduz_color_info(double* out);
int32_t doduz_slam_choice(void);
void doduz_set_slam_mode(int32_t mode);
void doduz_set_color_step(double seconds);
void doduz_set_color_cameras(const char* names);
}

using namespace talvex;

namespace {
// Point i lies at (i, 2i, 3i), so a sampled coordinate tells which point it came from. The cloud
// has neither colour nor intensity, which exercises the fallback values.
PointCloud line(int n) {
    PointCloud c;
    for (int i = 0; i < n; ++i) {
        c.x.push_back(float(i));
        c.y.push_back(float(2 * i));
        c.z.push_back(float(3 * i));
    }
    return c;
}
}  // namespace

TEST(Stores, NoticesDeduplicateAndCutInsideACharacter) {
    Notice::reset();
    // Entries are compared as whole texts: the second "x" is dropped, while the two gap entries
    // differ in their figure and both stay, in order of first arrival.
    for (auto e : {"x", "y", "x", "gap|12.5|3", "gap|13|3"}) Notice::set(e);
    EXPECT_EQ(Notice::get(), "x;y;gap|12.5|3;gap|13|3");
    Notice::reset();
    Notice::set("\xC3\xA9t\xC3\xA9");  // "été"
    char buf[8];
    // The text takes five bytes, and cap 2 leaves room for one, so the cut falls inside the
    // two-byte first character. A reader of a truncated text must therefore expect an incomplete
    // UTF-8 sequence.
    EXPECT_EQ(doduz_notice(buf, 2), 1);
    EXPECT_EQ(std::string(buf), "\xC3");
    Notice::reset();
    EXPECT_EQ(doduz_notice(buf, 8), 0);
}

TEST(Stores, HandlesAreNeverReusedAndCopiesAreIndependent) {
    // An empty cloud gets a handle like any other. The consecutive numbers hold because nothing
    // else adds clouds between these calls.
    const int64_t h1 = CloudStore::add(line(10)), h2 = CloudStore::add(line(3)), h3 = CloudStore::add(PointCloud());
    EXPECT_EQ(h2, h1 + 1);
    EXPECT_EQ(h3, h2 + 1);
    doduz_close_cloud(h2);
    EXPECT_EQ(doduz_cloud_count(h2), -1);
    doduz_close_cloud(h2);  // twice: nothing happens
    const int64_t h4 = CloudStore::add(PointCloud());
    EXPECT_EQ(h4, h3 + 1);
    EXPECT_EQ(doduz_cloud_count(h1), 10);
    // Neither 0 nor a negative number names a cloud, so callers can use them for "none".
    EXPECT_EQ(doduz_cloud_count(0), -1);
    EXPECT_EQ(doduz_cloud_count(-1), -1);

    // Copying the cloud itself duplicates its arrays, so the stored x[0] stays 0 after the copy is
    // changed.
    PointCloud copy = *CloudStore::get(h1);
    copy.x[0] = 99;
    EXPECT_EQ(CloudStore::get(h1)->x[0], 0);
    // get() shares the arrays rather than copying them.
    EXPECT_EQ(CloudStore::get(h1).get(), CloudStore::get(h1).get());
    // The store outlives the test, so each test closes the handles it still holds.
    for (auto h : {h1, h3, h4}) doduz_close_cloud(h);
}

TEST(Stores, SamplingAndColours) {
    PointCloud ten = line(10);
    const int64_t h = CloudStore::add(ten);
    float xyz[30];
    uint8_t rgb[30], inten[10];
    EXPECT_EQ(doduz_cloud_fill(h, 4, xyz, rgb), 4);
    // Samples 0 to 3 of 10 points fall on indices 0, 2, 5 and 7, which the x coordinates show
    // directly.
    EXPECT_EQ((std::vector<float>{xyz[0], xyz[3], xyz[6], xyz[9]}), (std::vector<float>{0, 2, 5, 7}));
    EXPECT_EQ((std::vector<int>{rgb[0], rgb[1], rgb[2]}), (std::vector<int>{200, 200, 210}));
    EXPECT_EQ(doduz_cloud_intensity(h, 4, inten), 4);
    EXPECT_EQ(inten[0], 200);
    // A zero or negative limit must return 0 without writing, which the sentinel in xyz[0] proves.
    float sentinel = -1;
    xyz[0] = sentinel;
    EXPECT_EQ(doduz_cloud_fill(h, 0, xyz, rgb), 0);
    EXPECT_EQ(doduz_cloud_fill(h, -3, xyz, rgb), 0);
    EXPECT_EQ(xyz[0], sentinel);
    EXPECT_EQ(doduz_cloud_fill(h + 1000, 4, xyz, rgb), -1);

    PointCloud three = line(3);
    three.intensity = {10, 20, 30};
    const int64_t hi = CloudStore::add(three);
    // The limit of 1000 is cut to the three points present, so the small buffers suffice. The last
    // point has its intensity 30 repeated as grey, and its z is 3 * 2 = 6.
    EXPECT_EQ(doduz_cloud_fill(hi, 1000, xyz, rgb), 3);
    EXPECT_EQ((std::vector<int>{rgb[6], rgb[7], rgb[8]}), (std::vector<int>{30, 30, 30}));
    EXPECT_EQ(xyz[8], 6);

    PointCloud col = line(2);
    col.red = {255, 255};
    col.green = {0, 255};
    col.blue = {0, 255};
    const int64_t hc = CloudStore::add(col);
    // Without intensity the grey comes from the colour: pure red gives 76 and white gives the full
    // 255.
    EXPECT_EQ(doduz_cloud_intensity(hc, 2, inten), 2);
    EXPECT_EQ(inten[0], 76);
    EXPECT_EQ(inten[1], 255);

    float b[6] = {7, 7, 7, 7, 7, 7};
    const int64_t he = CloudStore::add(PointCloud());
    doduz_cloud_bounds(he, b);
    // An empty cloud has no bounds, so the preset 7 remains.
    EXPECT_EQ(b[0], 7);
    // Only the NaN coordinate is ignored, not its whole point: x spans 1 to 1, yet the second
    // point still supplies the y minimum 0 and the z maximum 5.
    PointCloud nanc({1, std::nanf("")}, {2, 0}, {3, 5});
    const int64_t hn = CloudStore::add(nanc);
    doduz_cloud_bounds(hn, b);
    EXPECT_EQ(std::vector<float>(b, b + 6), (std::vector<float>{1, 0, 3, 1, 2, 5}));
    for (auto x : {h, hi, hc, he, hn}) doduz_close_cloud(x);
}

TEST(Stores, OptionsAndMirrorSwitch) {
    EngineOptions::reset();
    struct Mode {
        int32_t in, stored;
    };
    // Modes outside the accepted range fall back to 0 and are not clamped to the nearest one: 3
    // becomes 0, not 2.
    for (auto m : {Mode{3, 0}, Mode{-1, 0}, Mode{2, 2}, Mode{1, 1}}) {
        doduz_set_slam_mode(m.in);
        EXPECT_EQ(EngineOptions::get().slam, m.stored) << m.in;
    }
    struct Step {
        double in, stored;
    };
    // NaN is tried apart from the negative step because every ordered comparison with it is false,
    // so a plain "less than zero" test would let it through.
    for (auto st : {Step{-5, 0}, Step{0.5, 0.5}, Step{std::nan(""), 0}}) {
        doduz_set_color_step(st.in);
        EXPECT_EQ(EngineOptions::get().colorStp, st.stored) << st.in;
    }
    // The byte FF cannot occur in UTF-8; it is stored as the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    doduz_set_color_cameras("front,\xFF");
    EXPECT_EQ(EngineOptions::get().colorCams, "front,\xEF\xBF\xBD");
    // Null clears the list and does not keep the previous names.
    doduz_set_color_cameras(nullptr);
    EXPECT_EQ(EngineOptions::get().colorCams, "");
    struct Case {
        int64_t mirror;
        const char* env;  // nullptr: unset
        bool on, sceneAuto;
    };
    // The environment wins over the option when it says "0" or "1". Other texts leave the option
    // in charge: "2" with option 0 stays off, and "yes" with option 1 stays on. Options -1 and 7
    // both mean on with the scene deciding.
    const Case cases[] = {
        {-1, nullptr, true, true}, {1, "0", false, false}, {0, "1", true, false},
        {0, "2", false, false},    {1, "yes", true, false}, {7, nullptr, true, true},
    };
    for (const auto& c : cases) {
        auto o = EngineOptions::get();
        o.mirror = c.mirror;
        EngineOptions::setAll(o);
        // The variables are passed in as a map, so the cases neither depend on nor change the
        // environment of the test process.
        std::map<std::string, std::string> env;
        if (c.env) env["DODUZ_MIRROR"] = c.env;
        auto r = resolveMirrorFilter(env);
        EXPECT_EQ(r.on, c.on) << c.mirror << " " << (c.env ? c.env : "-");
        EXPECT_EQ(r.sceneAuto, c.sceneAuto) << c.mirror << " " << (c.env ? c.env : "-");
    }
    // The options are shared by the whole process, so the last case must not leak into later
    // tests.
    EngineOptions::reset();
}

TEST(Stores, StatisticsConversions) {
    OdoStats s;
    s.bias = {0, 0, 0.01};
    OdoStatStore::set(s);
    double out[9];
    EXPECT_EQ(doduz_odo_info(out), 1);
    // The bias of 0.01 is stored in radians and reported in degrees: 0.01 * 180 / pi = 0.57296.
    // With only the third component set, both figures come out equal.
    EXPECT_DOUBLE_EQ(out[1], 0.5729577951308232);
    EXPECT_DOUBLE_EQ(out[2], 0.5729577951308232);
    // Default statistics count as present, so the call returns 1, and the share must be 0 and not
    // the result of dividing by a zero total.
    ColorStatStore::set(ImageColorizer::Stats{});
    EXPECT_EQ(doduz_color_info(out), 1);
    EXPECT_EQ(out[0], 0);
    ImageColorizer::Stats half;
    half.total = 4;
    half.colored = 1;
    ColorStatStore::set(half);
    doduz_color_info(out);
    // The share is a percentage: 1 of 4 gives 25.
    EXPECT_EQ(out[0], 25);
    struct Case {
        const char* v;
        int32_t code;
    };
    // An empty or unknown name maps to 0, the same code as before any choice was made.
    for (auto c : {Case{"varu", 1}, Case{"trelk", 2}, Case{"historique", 3}, Case{"", 0}, Case{"other", 0}}) {
        SlamChoixStore::set(c.v, "");
        EXPECT_EQ(doduz_slam_choice(), c.code) << c.v;
    }
}

// A poller that wakes too late for a short stage still finds it in the record
// of the job's stages, and the next job starts a record of its own.
TEST(Stores, StagesPassedOfTheRunningAndTheLastJob) {
    using Stages = std::vector<std::string>;
    auto passed = [] { return Progress::stagesPassed(); };
    // The repeated "slam" is recorded once, so a job may set its current stage again without
    // lengthening the list.
    for (const char* s : {"read", "slam", "slam", "write"}) Progress::setStage(s);
    EXPECT_EQ(passed(), (Stages{"read", "slam", "write"}));
    Progress::setStage("");
    EXPECT_EQ(passed(), (Stages{"read", "slam", "write"})) << "kept once the job ended";
    // The empty stage marked the end of the job, so this one starts a new list and does not extend
    // the old.
    Progress::setStage("read");
    EXPECT_EQ(passed(), Stages{"read"});
    Progress::setStage("");
}

TEST(Stores, ConcurrentFirstUseAndPolling) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([i] {
            // All threads write the same progress, stage and notice stores. The five notice texts
            // recur, so the duplicate check also runs under contention.
            for (int k = 0; k < 1000; ++k) {
                Progress::set(i);
                Progress::setStage("read");
                (void)Progress::get();
                Notice::set("n" + std::to_string(k % 5));
            }
        });
    // Joining comes before the check so that no writer is still active. Only the stage is
    // compared: every thread sets the same one, whereas the final progress depends on which thread
    // wrote last.
    for (auto& t : ts) t.join();
    EXPECT_EQ(Progress::stage(), "read");
}
