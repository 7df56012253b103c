// The replay folder: mount recognition, the choice of extraction and the map
// rules on small hand-made folders, then a simulated scan extracted through
// the C interface with and without its 360 video, checked with NumPy, SciPy,
// Open3D, Python's json, ffprobe and the stream's own NAL units.
#include "engine/exports/replay360.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <atomic>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/colour/external360/gyro_sync.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/interface/options.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

using namespace talvex;
using namespace talvex::Replay360;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the callable with stderr redirected and returns what was written to it. GoogleTest allows a
// single stderr capture at a time, so the callable must not call captured itself.
std::string captured(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Formats a vector as JSON array text, the form writeMount pastes into a mount file.
std::string vec(const Vec3& v) {
    return "[" + formatShortest(v.x) + ", " + formatShortest(v.y) + ", " + formatShortest(v.z) + "]";
}

// The three values are pasted in as raw JSON text, not as numbers, so a case can pass "null", a
// lone "[" or an array of the wrong length. The extra "other" key has to be ignored by the reader.
void writeMount(const std::string& path, const std::string& ra, const std::string& ta, const std::string& ea) {
    writeFile(path, "{\"rotation_axis_angle\": " + ra + ", \"translation_lidar\": " + ta +
                        ", \"empreinte_axis_angle\": " + ea + ", \"other\": 1}");
}

double rad(double deg) { return deg * M_PI / 180; }

// The vector must not be zero, since its norm is a divisor. expSO3 takes the angle from the
// vector's length, so an axis needs unit length before it is scaled by an angle in radians.
Vec3 normalize(const Vec3& v) { return v * (1 / norm(v)); }

// Backdates a file so that the order by age comes from the case table and not from how fast the
// files were written. Writing the file again resets its time, so this has to come after the last
// write.
void setAge(const std::string& path, int hoursAgo) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hoursAgo));
}

// TUM lines: t x y z 0 0 0 1.
std::string tum(const std::vector<std::array<double, 4>>& poses) {
    // Two "#" lines stand before the poses and the loader has to skip them. Each pose line carries
    // exactly 8 numbers, the least that loadTrajectory accepts.
    std::string s = "# frame\n# t x y z qx qy qz qw\n";
    for (const auto& p : poses)
        s += formatShortest(p[0]) + " " + formatShortest(p[1]) + " " + formatShortest(p[2]) + " " +
             formatShortest(p[3]) + " 0 0 0 1\n";
    return s;
}

// A walk along x from 0 to n-1 metres at 1 m/s, at height 0.
std::vector<std::array<double, 4>> straightWalk(int n, double t0 = 100) {
    // The walk lasts n - 1 seconds: with n = 30 and t0 = 100 the last pose is at x = 29 and t =
    // 129.
    std::vector<std::array<double, 4>> p;
    for (int i = 0; i < n; ++i) p.push_back({t0 + i, double(i), 0, 0});
    return p;
}

struct Pt {
    float x, y, z;
    uint8_t r = 0, g = 0, b = 0;
};

// Points go into the file in the order of pts, so a position in that list is also the point's
// index in the cloud, which MapRules relies on. Without colour the three colour arrays stay empty
// and the PLY gets no colour attributes.
void writeCloud(const std::string& path, const std::vector<Pt>& pts, bool colour) {
    PointCloud c;
    for (const Pt& p : pts) {
        c.x.push_back(p.x);
        c.y.push_back(p.y);
        c.z.push_back(p.z);
        if (colour) {
            c.red.push_back(p.r);
            c.green.push_back(p.g);
            c.blue.push_back(p.b);
        }
    }
    PointCloudExporter::writePLY(c, path, colour ? PLYAttributes::rgb({0, 0, 0}) : PLYAttributes::none());
}

template <typename T>
std::vector<T> readArray(const std::string& path) {
    // Whole elements are read in the machine's own byte order. The integer division drops a
    // trailing partial element, so a size check on the result can't see stray bytes at the end of
    // the file.
    const std::string b = readFile(path);
    std::vector<T> out(b.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace

TEST(ReplayMount, RecognisedFromTheLibrary) {
    TempDir dir;
    const Vec3 axis = normalize(Vec3{1, 2, -0.5});
    // The measured rotation: 0.4 rad, about 23 degrees, around the unit axis. Each fingerprint
    // below is either this rotation or a known angle away from it.
    const Mat3 R = expSO3(axis * 0.4);
    // A fingerprint `deg` degrees away from R about another axis.
    auto away = [&](double deg) { return logSO3(R.mul(expSO3(normalize(Vec3{0.3, -1, 0.2}) * rad(deg)))); };
    // The last three fields are JSON text, handed to writeMount unchanged.
    struct File {
        std::string name, ra, ta, ea;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::optional<std::string> expected;  // mount name
    };
    const std::string ra = "[0.1, 0.2, 0.3]", ta = "[0.01, 0.02, 0.25]";
    // The limit is exclusive and is probed just above 10 degrees, so rounding in the exponential
    // and logarithm can't decide the case. In the tie, b.json is written first but A.json must
    // win, which rules out creation order. A text entry is dropped before the numbers are counted:
    // four entries with one text pass, four numbers do not.
    const Case cases[] = {
        {"equal to the fingerprint", {{"a.json", ra, ta, vec(logSO3(R))}}, "a"},
        {"9.99 degrees", {{"a.json", ra, ta, vec(away(9.99))}}, "a"},
        {"10 degrees", {{"a.json", ra, ta, vec(away(10.000001))}}, std::nullopt},
        {"closest wins", {{"far.json", ra, ta, vec(away(6))}, {"near.json", ra, ta, vec(away(2))}}, "near"},
        {"equal distance: first listed", {{"b.json", ra, ta, vec(away(3))}, {"A.json", ra, ta, vec(away(3))}}, "A"},
        {"capital extension not read", {{"a.JSON", ra, ta, vec(logSO3(R))}}, std::nullopt},
        {"four numbers", {{"a.json", "[0.1, 0.2, 0.3, 0.4]", ta, vec(logSO3(R))}}, std::nullopt},
        {"two numbers", {{"a.json", ra, "[0.1, 0.2]", vec(logSO3(R))}}, std::nullopt},
        {"three numbers and a text", {{"a.json", "[0.1, \"x\", 0.2, 0.3]", ta, vec(logSO3(R))}}, "a"},
        {"no fingerprint", {{"a.json", ra, ta, "null"}}, std::nullopt},
        {"a broken file beside a good one", {{"a.json", "[", ta, vec(logSO3(R))}, {"b.json", ra, ta, vec(away(1))}}, "b"},
        {"empty library", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library is rebuilt for each case, otherwise a mount left by the previous case could
        // be the closest one.
        fs::remove_all(dir.file("lib"));
        fs::create_directories(dir.file("lib"));
        for (const File& f : c.files) writeMount(dir.file("lib/" + f.name), f.ra, f.ta, f.ea);
        std::optional<Mount> m;
        const std::string log = captured([&] { m = recognizedMount(R, dir.file("lib")); });
        // A broken or incomplete mount file is passed over without a message, so stderr must stay
        // empty in these cases too.
        EXPECT_EQ(log, "");
        // A failed ASSERT leaves the whole test function, so the cases after this one do not run.
        // It also protects the comparison of names below.
        ASSERT_EQ(m.has_value(), c.expected.has_value());
        if (m) {
            EXPECT_EQ(m->nom, *c.expected);
        }
    }
    // The numbers come back as written.
    fs::remove_all(dir.file("lib"));
    fs::create_directories(dir.file("lib"));
    // With the text dropped, 0.1, 0.2 and 0.3 close up, so 0.3 must land in z. The comparisons are
    // exact because a decimal read correctly gives the same double as the literal.
    writeMount(dir.file("lib/m.json"), "[0.1, \"x\", 0.2, 0.3]", ta, vec(logSO3(R)));
    const auto m = recognizedMount(R, dir.file("lib"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ra.x, 0.1);
    EXPECT_EQ(m->ra.z, 0.3);
    EXPECT_EQ(m->ta.z, 0.25);
    // A library folder that does not exist counts as an empty one: no mount and no exception.
    EXPECT_FALSE(recognizedMount(R, dir.file("missing")));

    // The user's library under XDG_DATA_HOME.
    fs::create_directories(dir.file("home/Quarlis/montages_360"));
    writeMount(dir.file("home/Quarlis/montages_360/perche.json"), ra, ta, vec(logSO3(R)));
    // The environment belongs to the whole process, so the old value is put back before the
    // ASSERT, which could otherwise leave the test with the temporary home still set.
    const auto saved = getEnv("XDG_DATA_HOME");
    setEnvVar("XDG_DATA_HOME", dir.file("home"));
    const auto user = recognizedMount(R);
    setEnvVar("XDG_DATA_HOME", saved);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->nom, "perche");
}

TEST(ReplayInputs, TrajectoryLinesAndColourTest) {
    TempDir dir;
    // Of these lines, those with times 1, 2, 3 and 6 survive. A lone carriage return ends a line
    // just as CR LF does, which separates poses 2 and 3. The line with tabs is a single field
    // because fields are split at spaces, the line starting with 5 has 7 numbers, and the last
    // line counts although no newline follows it.
    writeFile(dir.file("t.txt"),
              "# comment 1 2 3 4 5 6 7 8\n\n1 2 3 4 5 6 7 8\r\n2  3 4 5 6 7 8 9 10\r3 1 2 3 x 4 5 6 7\n"
              "4\t1\t2\t3\t4\t5\t6\t7\n5 1 2 3 4 5 6\n6 1e-1 2 3 4 5 6 7");
    const auto poses = loadTrajectory(dir.file("t.txt"));
    ASSERT_EQ(poses.size(), 4u);
    EXPECT_EQ(poses[0].t, 1);
    EXPECT_EQ(poses[1].p[0], 3.0f);  // runs of spaces give no empty field
    EXPECT_EQ(poses[2].t, 3);        // a text field is dropped, the numbers move up
    EXPECT_EQ(poses[2].p[2], 3.0f);
    EXPECT_EQ(poses[3].p[0], 0.1f);
    EXPECT_TRUE(loadTrajectory(dir.file("missing.txt")).empty());

    // One point has a red of 200 against a green and blue of 90. With 50 points each is looked at,
    // so index 49 is found. With 2500 the step is 2: index 1 falls between samples 0 and 2 and is
    // missed, while index 2 is hit.
    struct Case {
        const char* name;
        int n;
        int colouredAt;  // -1: every point grey
        bool expected;
    };
    const Case cases[] = {
        {"empty", 0, -1, false},        {"grey", 50, -1, false},          {"one coloured point", 50, 49, true},
        {"2500 points: step 2 misses 1", 2500, 1, false}, {"2500 points: step 2 sees 2", 2500, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud;
        for (int i = 0; i < c.n; ++i) {
            cloud.x.push_back(0);
            cloud.y.push_back(0);
            cloud.z.push_back(0);
            cloud.red.push_back(uint8_t(i == c.colouredAt ? 200 : 90));
            cloud.green.push_back(90);
            cloud.blue.push_back(90);
        }
        EXPECT_EQ(colored(cloud), c.expected);
    }
    // A cloud without colour arrays has to answer false without indexing into them.
    PointCloud noColour({1}, {2}, {3});
    EXPECT_FALSE(colored(noColour));
}

// Hand-made scan folders without a 360 video.
class ReplayFolder : public ::testing::Test {
protected:
    TempDir dir;
    // The folder name contains a space, so the paths are exercised with one. It is also the name
    // expected as "nom" in rejeu.json.
    std::string scan() const { return dir.file("Mon scan"); }
    std::string pc(const std::string& name) const { return dir.file("Mon scan/Point clouds/" + name); }
    // Neither "out" nor "out/rejeu" is made by SetUp, so prepare has to create the folder together
    // with its parent.
    std::string out(const std::string& name = "") const { return dir.file("out/rejeu") + (name.empty() ? "" : "/" + name); }
    void SetUp() override { fs::create_directories(pc("")); }
    // By default the tools hold no ffmpeg and no mount library, which is enough for a scan without
    // a video. The stderr text of the latest run replaces the one in log.
    Result run(Tools tools = {}) {
        Result r;
        log = captured([&] { r = prepare(scan(), out(), tools); });
        return r;
    }
    std::string log;
};

TEST_F(ReplayFolder, ChoosesTheNewestColouredExtraction) {
    // The point lies 5 m from the walk, well beyond the 0.6 m clearance, so each successful case
    // writes exactly one map point. Grey clouds are stored with colour channels too, but with
    // equal values, so the choice has to look at the values and not at whether channels exist.
    const std::vector<Pt> grey = {{5, 5, 0, 7, 7, 7}};
    const std::vector<Pt> colour = {{5, 5, 0, 200, 10, 10}};
    struct Entry {
        std::string name;
        int hoursAgo;
        enum { Colour, Grey, NoPly, BadPly } kind;
        int poses = 20;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* chosen;  // "" none
    };
    // An extraction needs more than 10 poses: 10 are refused, 11 accepted. Colour ranks above age
    // and age decides among equals: in the first case the grey cloud of 1 hour loses to the
    // coloured one of 5 hours, which in turn beats the coloured one of 9 hours.
    const Case cases[] = {
        {"a coloured one beats a newer grey one",
         {{"new", 1, Entry::Grey}, {"old", 5, Entry::Colour}, {"older", 9, Entry::Colour}}, "old"},
        {"no coloured one: the newest readable", {{"a", 3, Entry::Grey}, {"b", 1, Entry::Grey}}, "b"},
        {"a trajectory without its cloud is skipped", {{"a", 1, Entry::NoPly}, {"b", 2, Entry::Grey}}, "b"},
        {"an unreadable cloud is skipped", {{"a", 1, Entry::BadPly}, {"b", 2, Entry::Colour}}, "b"},
        {"10 poses", {{"a", 1, Entry::Colour, 10}}, ""},
        {"11 poses", {{"a", 1, Entry::Colour, 11}}, "a"},
        {"nothing readable", {{"a", 1, Entry::NoPly}}, ""},
        {"no extraction", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pc(""));
        fs::remove_all(out());
        fs::create_directories(pc(""));
        for (const Entry& e : c.entries) {
            // The name added as a last "#" line makes each trajectory's bytes unique, so comparing
            // the copied trajectoire.txt with its source shows which extraction was taken.
            writeFile(pc(e.name + ".trajectory.txt"), tum(straightWalk(e.poses)) + "# " + e.name + "\n");
            // The age is set on the trajectory alone while the clouds keep their write times, so
            // the expected choices hold only if the trajectory's time gives the order.
            setAge(pc(e.name + ".trajectory.txt"), e.hoursAgo);
            if (e.kind == Entry::Colour) writeCloud(pc(e.name + ".ply"), colour, true);
            if (e.kind == Entry::Grey) writeCloud(pc(e.name + ".ply"), grey, true);
            if (e.kind == Entry::BadPly) writeFile(pc(e.name + ".ply"), "ply\nformat nonsense\n");
        }
        const Result r = run();
        if (!*c.chosen) {
            EXPECT_EQ(r.code, kNoExtraction) << log;
            EXPECT_EQ(resultCode(r), -1);
            EXPECT_TRUE(fs::is_directory(out()));  // created, nothing in it
            EXPECT_TRUE(fs::is_empty(out()));
            continue;
        }
        ASSERT_EQ(r.code, "") << log;
        EXPECT_EQ(r.points, 1);
        EXPECT_EQ(readFile(out("trajectoire.txt")), readFile(pc(std::string(c.chosen) + ".trajectory.txt")));
        EXPECT_TRUE(has(log, std::string("rejeu : ") + c.chosen + ".ply (1 points), ")) << log;
    }
}

TEST_F(ReplayFolder, MapRules) {
    // The walk: x from 0 to 29 m at 1 m/s from t = 100, y = z = 0.
    writeFile(pc("s.trajectory.txt"), tum(straightWalk(30)));
    // Points 2 and 3 share a voxel because 20.005 / 0.02 = 1000.25 and 20.015 / 0.02 = 1000.75
    // both floor to 1000, and 3.005 and 3.015 both give 150 in y. Dropping points 0, 3, 7 and 8
    // leaves five for the map.
    std::vector<Pt> pts = {
        {10.0f, 0.59f, 0, 10, 20, 30},  // 0: 0.59 m from the path: dropped
        {10.0f, 0.6f, 0, 11, 21, 31},   // 1: exactly 0.6 m: kept
        {20.005f, 3.005f, 0, 1, 2, 3},  // 2: first in its 2 cm voxel
        {20.015f, 3.015f, 0, 4, 5, 6},  // 3: same voxel, dropped
        {1.0f, 3.0f, 0.0f, 7, 8, 9},    // 4: near the start
        {100.0f, 3.0f, 0, 9, 9, 9},     // 5: beyond 25 m of every sampled pose: the last time, at the end
        {1.5f, 3.0f, 0.0f, 1, 1, 1},    // 6: same 2 m cell as 4: same time, after it
        {std::nanf(""), 1, 1, 1, 1, 1},  // 7: no voxel
        {3e9f, 3.0f, 0, 1, 1, 1},       // 8: voxel index beyond 32 bits
    };
    writeCloud(pc("s.ply"), pts, true);
    const Result r = run();
    ASSERT_EQ(r.code, "") << log;
    EXPECT_EQ(r.duration, 29);
    const auto xyz = readArray<float>(out("carte_xyz.bin"));
    const auto t = readArray<double>(out("carte_t.bin"));
    const std::string rgb = readFile(out("carte_rgb.bin"));
    // The sizes are asserted before any element is read, since a short file would make the loop
    // below index past the end. Five points take 15 floats, 5 doubles and 15 colour bytes.
    ASSERT_EQ(r.points, 5);
    ASSERT_EQ(xyz.size(), 15u);
    ASSERT_EQ(t.size(), 5u);
    ASSERT_EQ(rgb.size(), 15u);
    // Times: the first sampled pose (every fifth: 100, 105, ...) whose 25 m
    // reaches the point's 2 m cell centre.
    struct Expect {
        // Position in pts, from which the expected coordinates and colours are taken.
        int index;
        double time;
    };
    // The first pose (0, 0) reaches the cells of points 1, 2, 4 and 6 (cell
    // centres (11, 1), (21, 3), (1, 3)); none reaches point 5's (101, 3).
    const Expect expected[] = {{1, 100}, {2, 100}, {4, 100}, {6, 100}, {5, 129}};
    // Records are sorted by time and, at equal times, by index in the cloud. Points 1, 2, 4 and 6
    // share time 100 and keep their cloud order; point 5 comes after point 6 because its time is
    // 129.
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const Pt& p = pts[size_t(expected[k].index)];
        EXPECT_EQ(xyz[size_t(3 * k)], p.x);
        EXPECT_EQ(xyz[size_t(3 * k + 1)], p.y);
        EXPECT_EQ(t[size_t(k)], expected[k].time);
        EXPECT_EQ(uint8_t(rgb[size_t(3 * k)]), p.r);
        EXPECT_EQ(uint8_t(rgb[size_t(3 * k + 2)]), p.b);
    }
    EXPECT_TRUE(has(log, "rejeu : carte 5 voxels de 2 cm\n")) << log;
    EXPECT_TRUE(has(log, "rejeu : s.ply (9 points), 30 poses, vidéo aucune\n")) << log;

    // A later start puts the far-off start point at a later time.
    auto walk = straightWalk(30);
    for (auto& p : walk) p[2] = 40;  // y: 37 m from the first point's cell
    walk[7][2] = 3;                  // pose 7 comes close but is not sampled; pose 10 is
    walk[10][2] = 3;
    writeFile(pc("s.trajectory.txt"), tum(walk));
    // The first point's cell centre is (1, 3). Sampled pose 10 at (10, 3) is 9 m away and gives it
    // time 110. The second point's centre is (41, 3), 31 m from that pose and at least 37 m from
    // the other sampled ones, so it falls back to the last time, 129.
    writeCloud(pc("s.ply"), {{1.0f, 3.0f, 0, 5, 6, 7}, {40.0f, 3.0f, 0, 5, 6, 7}}, true);
    ASSERT_EQ(run().code, "") << log;
    const auto t2 = readArray<double>(out("carte_t.bin"));
    ASSERT_EQ(t2.size(), 2u);
    EXPECT_EQ(t2[0], 110);
    EXPECT_EQ(t2[1], 129);
}

TEST_F(ReplayFolder, DescriptionAndStaleFiles) {
    // Twelve poses from 50.25 to 61.25 give the 11 s expected in the description. Both times are
    // exact in binary, so the Python check can compare with equality.
    writeFile(pc("s.trajectory.txt"), tum(straightWalk(12, 50.25)));
    writeCloud(pc("s.ply"), {{3, 3, 0, 9, 9, 9}, {4, 4, 0, 9, 9, 9}}, false);
    fs::create_directories(out());
    // Leftovers of an earlier preparation. Those that this run writes must be replaced, and the
    // colours and preview, which it has no data for, must be removed so that a reader doesn't pair
    // them with the new map.
    for (const char* stale : {"carte_rgb.bin", "apercu.h264", "trajectoire.txt", "carte_t.bin"}) writeFile(out(stale), "old");
    std::vector<std::string> stages;
    std::mutex m;
    Progress::observeStages([&](const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        stages.push_back(s);
    });
    const Result r = run();  // no ffmpeg: no error without a video
    // The observer holds references to stages and m, so it is taken off before they go out of
    // scope, and before the ASSERT that may leave the function early.
    Progress::observeStages({});
    ASSERT_EQ(r.code, "") << log;
    // On success the C result is the number of map points, here two; failures are negative.
    EXPECT_EQ(resultCode(r), 2);
    EXPECT_EQ(stages, (std::vector<std::string>{"replay_prepare", ""}));
    EXPECT_EQ(Progress::get(), 1.0);
    EXPECT_EQ(Progress::stage(), "");
    EXPECT_FALSE(fs::exists(out("carte_rgb.bin")));  // grey cloud
    EXPECT_FALSE(fs::exists(out("apercu.h264")));    // no video
    EXPECT_EQ(readFile(out("carte_t.bin")).size(), 16u);

    // Python's json serves as a second reader of the description. The type test matters because
    // 1.0 == 1 holds in Python, and "is False" refuses a 0 in place of a boolean. The voxel value
    // is the float 0.02 widened to double, so it is not the double 0.02.
    writeFile(dir.file("check.py"), R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert d['version'] == 1 and type(d['version']) is int, d
assert d['nom'] == 'Mon scan', d
assert d['voxel'] == 0.019999999552965164, d['voxel']
assert d['video'] is False and d['couleurs_extraction'] is False, d
assert d['calibration'] == sys.argv[2], d
assert d['duree_s'] == 11, d
assert 't0_video' not in d and 'montage' not in d, d
)PY");
    // The test creates no calibration file, so the description is expected to record the path
    // whether or not the file exists.
    const auto py = runPython(readFile(dir.file("check.py")), {out("rejeu.json"), scan() + "/calibration/calib.json"},
                              "python3");
    EXPECT_EQ(py.exitCode, 0) << py.err << readFile(out("rejeu.json"));

    // Early failures leave the folder as it was; stage empty again.
    writeFile(pc("s.trajectory.txt"), tum(straightWalk(10)));
    const std::string before = readFile(out("rejeu.json"));
    const Result bad = run();
    EXPECT_EQ(bad.code, kNoExtraction);
    EXPECT_EQ(readFile(out("rejeu.json")), before);
    EXPECT_EQ(Progress::stage(), "");
    EXPECT_EQ(Progress::get(), 0.0);
}

// A file of the folder that cannot be written fails the preparation, and no
// description vouches for a half-written folder.
TEST_F(ReplayFolder, UnwritableFilesFail) {
    writeFile(pc("s.trajectory.txt"), tum(straightWalk(12)));
    writeCloud(pc("s.ply"), {{3, 3, 0, 200, 9, 9}}, true);
    for (const char* blocked : {"carte_xyz.bin", "carte_t.bin", "carte_rgb.bin", "trajectoire.txt", "rejeu.json"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(out());
        fs::create_directories(out());
        // A valid-looking description from an earlier run. It must be gone after the failure,
        // otherwise a reader would take the partly rewritten folder for a complete one.
        writeFile(out("rejeu.json"), "{\"earlier\": true}");
        // A non-empty folder in the file's place: neither replaced nor removed.
        fs::remove(out(blocked));
        fs::create_directories(out(blocked) + "/x");
        const Result r = run();
        EXPECT_EQ(r.code, kWrite) << log;
        EXPECT_EQ(resultCode(r), -5);
        EXPECT_TRUE(has(log, "rejeu : écriture impossible")) << log;
        // The check is for a regular file and not for mere existence, because in the last case a
        // folder of that name still stands in the file's place.
        EXPECT_FALSE(fs::is_regular_file(out("rejeu.json")));
    }
}

// A video in the folder: what is needed before the map is touched.
TEST_F(ReplayFolder, VideoNeedsFfmpegAndTheScannerBag) {
    writeFile(pc("s.trajectory.txt"), tum(straightWalk(12)));
    writeCloud(pc("s.ply"), {{3, 3, 0, 200, 9, 9}}, true);
    fs::create_directories(scan() + "/360");
    // The capital extension is deliberate input: the log line checked below has to name this file
    // as the video. The cases stop before its content matters.
    writeFile(scan() + "/360/VID_1.DIDO", "no trailer");
    writeFile(dir.file("ffmpeg"), "#!/bin/sh\nexit 0\n");
    ::chmod(dir.file("ffmpeg").c_str(), 0755);
    Tools withFfmpeg;
    withFfmpeg.ffmpeg = dir.file("ffmpeg");

    struct Case {
        const char* name;
        bool ffmpeg;
        const char* bag;  // "" none; else its content
        const char* bagName;
        const char* code;
        int64_t c;
    };
    // The order of the checks shows in the second case: a bag is present but ffmpeg is missing,
    // and the code is no_ffmpeg. The bag's prefix is matched by case, so lidar_a.bag counts as no
    // bag at all.
    const Case cases[] = {
        {"no ffmpeg", false, "", "", kNoFfmpeg, -5},
        {"no ffmpeg even without the bag", false, "x", "LIDAR_a.bag", kNoFfmpeg, -5},
        {"no LIDAR_ bag", true, "", "", kNoSync, -3},
        {"a bag of another name", true, "x", "lidar_a.bag", kNoSync, -3},
        {"unreadable bag", true, "not a bag", "LIDAR_a.bag", kNoSync, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        for (const auto& e : fs::directory_iterator(scan()))
            if (e.path().extension() == ".bag") fs::remove(e.path());
        if (*c.bag) writeFile(scan() + "/" + c.bagName, c.bag);
        const Result r = run(c.ffmpeg ? withFfmpeg : Tools{});
        EXPECT_EQ(r.code, c.code) << log;
        EXPECT_EQ(resultCode(r), c.c);
        // The folder must exist, since is_empty throws on a missing path, and hold nothing: these
        // failures come before the first map file is written.
        EXPECT_TRUE(fs::is_empty(out()));
        EXPECT_TRUE(has(log, "vidéo VID_1.DIDO") || std::string(c.code) == kNoFfmpeg) << log;
    }
}

namespace {

constexpr double kDegrees = 180.0 / M_PI;
constexpr double kCount = -2000.0 / 32768.0;  // camera rate unit per stored count
constexpr int64_t kT0 = 987654321;            // the trailer's time base, microseconds

// A simulated scan with a front camera, extracted in colour and filed in
// "Point clouds" as the application files it; a 360 video whose trailer
// gyroscope follows the scan's, turned by Q, on its own clock; and a mount
// library that knows Q.
struct Scan {
    // Owns every path below. Deleting the Scan removes the simulated scan, the home with the mount
    // library and the replay folders made in it.
    TempDir dir;
    // The one video file moves between video, inside the scan folder, and parked, outside it, so a
    // single scan serves the tests with and without a video.
    std::string folder, bag, video, parked;
    // Turns the scan's gyroscope rates into the camera's. It is also the fingerprint stored with
    // the "poteau" mount.
    Mat3 Q;
    double offsetS = 0;  // scan time of the camera clock's zero
    // Empty when the scan was built. Otherwise SetUp fails each test of the suite with this text.
    std::string error;
};
Scan* scan_ = nullptr;

// Builds the shared scan in order: simulate, extract, file the cloud and trajectory, derive the
// camera's gyroscope from the bag, then write the video and the mounts. Problems are returned in
// error because GoogleTest's ASSERT macros need a function returning void.
Scan* makeScan() {
    auto* s = new Scan;
    s->folder = s->dir.file("scan");
    quarlis::scansim::ScanSimOptions o;
    o.seed = 5;
    o.durationSeconds = 40;
    o.pointsPerSweep = 1500;
    o.cameras.enabled = true;
    const auto r = quarlis::scansim::generateScan(s->folder, o);
    if (!r.ok) {
        s->error = r.error;
        return s;
    }
    s->bag = r.bagPath;
    EngineOptions::reset();
    setEnvVar("DODUZ_VARU", "0");
    // The mount library under this home is filled further down, so the extraction runs while no
    // mount exists there.
    setEnvVar("XDG_DATA_HOME", s->dir.file("home"));
    int64_t h = 0;
    const std::string log = captured([&] { h = doduz_extract_bag(s->bag.c_str(), 1); });
    setEnvVar("DODUZ_VARU", std::nullopt);
    if (h <= 0) {
        s->error = "extraction: " + log;
        return s;
    }
    fs::create_directories(s->folder + "/Point clouds");
    const std::string base = s->folder + "/Point clouds/LIDAR_scansim_slam";
    // The trajectory must have more than 10 poses, because prepare refuses an extraction with 10
    // or fewer.
    if (doduz_save_cloud(h, (base + ".ply").c_str(), 1, 0) < 0 ||
        doduz_save_trajectory((base + ".trajectory.txt").c_str()) <= 10) {
        s->error = "filing the extraction";
        return s;
    }
    doduz_close_cloud(h);

    // The camera's gyroscope: 500 Hz for 30 s from 5 s into the scan.
    RosbagReader reader(s->bag);
    const auto gyro = External360::scanGyro(RosMessageDecoder::readLidarBag(reader).imu);
    // The extra rotation has a length of about 0.31 rad, so Q lies some 18 degrees from the
    // engine's camFromImu. That is beyond the 10 degree limit for mounts, so assuming camFromImu
    // instead of measuring the rotation would not find the right mount.
    s->Q = expSO3({0.05, -0.08, 0.3}).mul(External360::camFromImu);
    // Chosen so that camera time 1234.567 ms falls 5 s after the scan's first gyroscope sample.
    // The 15000 samples then end just under 35 s into the 40 s scan, so the interpolation stays
    // inside it.
    const double offsetMs = gyro.front().tMs + 5000.0 - 1234.567;
    s->offsetS = offsetMs / 1000;
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<quarlis::testing::dido::Imu20> words;
    for (int i = 0; i < 15000; ++i) {
        const double tCam = 1234.567 + i * 2.0;
        const Vec3 g = s->Q.apply(External360::interpVec(gyro, tCam + offsetMs)) * kDegrees +
                       Vec3{noise(rng), noise(rng), noise(rng)};
        // Rates become stored counts, with y and z exchanged and the sign flipped by the negative
        // kCount: a rate of 10 gives 10 / -0.0610 = -163.84, stored as -164.
        const int A = int(std::lround(g.x / kCount)), B = int(std::lround(g.z / kCount)),
                  C = int(std::lround(g.y / kCount));
        // Stamps are microseconds above kT0 with 168.4 ms added: the first is 987654321 + 1402967
        // = 989057288. offsetS leaves the 168.4 ms out, and the folder check allows t0_video just
        // 5 ms from it, so the reader has to take that shift off again.
        words.push_back({uint64_t(kT0 + int64_t(std::llround((tCam + 168.4) * 1000.0))), {0, 0, 0}, {A, B, C}});
    }
    // Two lens streams of 3 s: the first red, the second blue.
    const auto ff = runPeer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=192x192:r=4:d=3", "-f",
                             "lavfi", "-i", "color=c=blue:s=192x192:r=4:d=3", "-map", "0", "-map", "1", "-c:v",
                             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", s->dir.file("lenses.mp4")},
                            "ffmpeg");
    if (ff.exitCode != 0) {
        s->error = ff.err;
        return s;
    }
    const auto trailer = quarlis::testing::dido::gyroTrailer(kT0, words);
    s->parked = s->dir.file("VID_0001.dido");
    // The trailer follows the complete MP4 bytes, so one file serves both as a video for ffmpeg
    // and as the source of the gyroscope samples.
    writeFile(s->parked, readFile(s->dir.file("lenses.mp4")) + std::string(trailer.begin(), trailer.end()));
    s->video = s->folder + "/360/VID_0001.dido";
    fs::create_directories(s->folder + "/360");

    fs::create_directories(s->dir.file("home/Quarlis/montages_360"));
    // This mount's fingerprint is Q itself. The other one is 1 rad, about 57 degrees, away, so it
    // can't pass the 10 degree limit.
    writeMount(s->dir.file("home/Quarlis/montages_360/poteau.json"), "[0.01, 0.02, 1.5]", "[0.0, -0.01, 0.2]",
               vec(logSO3(s->Q)));
    writeMount(s->dir.file("home/Quarlis/montages_360/casque.json"), "[1, 1, 1]", "[0, 0, 0]",
               vec(logSO3(s->Q.mul(expSO3({0, 0, 1})))));
    return s;
}

// Checks a replay folder against the extraction it came from: sizes, order,
// one point per 2 cm voxel, 0.6 m from the path, each point's time, colours,
// and rejeu.json through Python's json.
const char* kFolderCheck = R"PY(
import json, sys
import numpy as np
import open3d as o3d
from scipy.spatial import cKDTree
out, ply, traj, video, scan, offset = sys.argv[1:7]
video = video == '1'
xyz = np.fromfile(out + '/carte_xyz.bin', dtype='<f4')
t = np.fromfile(out + '/carte_t.bin', dtype='<f8')
rgb = np.fromfile(out + '/carte_rgb.bin', dtype=np.uint8)
n = t.size
assert xyz.size == 3 * n and rgb.size == 3 * n and n > 1000, (xyz.size, t.size, rgb.size)
xyz = xyz.reshape(-1, 3)
pc = o3d.io.read_point_cloud(ply)
cloud = np.asarray(pc.points).astype(np.float32)
colours = np.round(np.asarray(pc.colors) * 255).astype(np.uint8)
# Independent reduction: first point of each voxel, then the clearance.
keys = np.floor(cloud / np.float32(0.02)).astype(np.int64)
_, first = np.unique(keys, axis=0, return_index=True)
first = np.sort(first)
poses = []
for line in open(traj):
    if line.startswith('#') or not line.strip():
        continue
    v = [float(x) for x in line.split(' ') if x]
    if len(v) >= 8:
        poses.append(v[:4])
poses = np.array(poses)
pos = poses[:, 1:4].astype(np.float32)
d, _ = cKDTree(pos.astype(np.float64)).query(cloud[first].astype(np.float64))
kept = first[d >= 0.6 - 1e-6]
assert kept.size == n, (kept.size, n)
# Each point's time: the first fifth pose whose 25 m reaches its 2 m cell's centre.
p = cloud[kept]
cx = np.floor(p[:, 0] * np.float32(0.5)).astype(np.float64)
cy = np.floor(p[:, 1] * np.float32(0.5)).astype(np.float64)
sx, sy, st = pos[::5, 0].astype(np.float64), pos[::5, 1].astype(np.float64), poses[::5, 0]
expect = np.full(n, poses[-1, 0])
todo = np.ones(n, dtype=bool)
for j in range(sx.size):
    hit = todo & (((cx + 0.5) * 2 - sx[j]) ** 2 + ((cy + 0.5) * 2 - sy[j]) ** 2 <= 625)
    expect[hit] = st[j]
    todo &= ~hit
order = np.lexsort((kept, expect))
assert np.array_equal(xyz, p[order]), 'points or their order'
assert np.array_equal(t, expect[order]), 'times'
assert np.all(np.diff(t) >= 0)
assert np.array_equal(rgb.reshape(-1, 3), colours[kept][order]), 'colours'
assert np.unique(np.floor(xyz / np.float32(0.02)).astype(np.int64), axis=0).shape[0] == n
d2, _ = cKDTree(pos.astype(np.float64)).query(xyz.astype(np.float64))
assert d2.min() >= 0.6 - 1e-6, d2.min()
assert open(out + '/trajectoire.txt', 'rb').read() == open(traj, 'rb').read()
j = json.load(open(out + '/rejeu.json'))
assert j['version'] == 1 and j['nom'] == 'scan' and j['voxel'] == 0.019999999552965164, j
assert j['video'] is video and j['couleurs_extraction'] is True, j
assert j['calibration'] == scan + '/calibration/calib.json', j
assert abs(j['duree_s'] - (poses[-1, 0] - poses[0, 0])) < 1e-9, j
if video:
    assert abs(j['t0_video'] - float(offset)) < 0.005, (j['t0_video'], offset)
    m = j['montage']
    assert m['nom'] == 'poteau' and m['rotation_axis_angle'] == [0.01, 0.02, 1.5], m
    assert m['translation_lidar'] == [0.0, -0.01, 0.2], m
else:
    assert 't0_video' not in j and 'montage' not in j, j
print(n, (t == poses[-1, 0]).sum())
)PY";

// NAL unit types of an Annex-B stream, with whether a 4-byte start code led.
std::vector<std::pair<int, bool>> nalTypes(const std::string& s) {
    std::vector<std::pair<int, bool>> out;
    // The bound keeps the byte after the start code, which holds the type, inside the string.
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // The low five bits of the byte after the start code are the unit type, so 0x67 gives
            // 7 and 0x65 gives 5. A zero just before the three-byte code makes it the four-byte
            // form.
            out.push_back({s[i + 3] & 0x1f, i > 0 && s[i - 1] == 0});
            // Together with the loop's own step this moves on to the type byte, so the same start
            // code isn't matched twice.
            i += 2;
        }
    }
    return out;
}

class ReplayScan : public ::testing::Test {
protected:
    // The scan is made once for the suite and shared, so a test that needs the video in or out of
    // the scan folder has to call video() first.
    static void SetUpTestSuite() { scan_ = makeScan(); }
    static void TearDownTestSuite() {
        delete scan_;
        scan_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(scan_);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-built scan.
        ASSERT_EQ(scan_->error, "");
    }
    static Scan& s() { return *scan_; }
    // Both directions check where the file is first, so repeating a call is harmless. The refined
    // mount file is removed either way, because one left by an earlier test would change which
    // mount is chosen.
    static void video(bool present) {
        std::error_code ec;
        if (present && !fs::exists(s().video)) fs::rename(s().parked, s().video);
        if (!present && fs::exists(s().video)) fs::rename(s().video, s().parked);
        fs::remove(s().folder + "/360/montage_utilise.json", ec);
    }
    static std::string ply() { return s().folder + "/Point clouds/LIDAR_scansim_slam.ply"; }
    static std::string traj() { return s().folder + "/Point clouds/LIDAR_scansim_slam.trajectory.txt"; }
    // Names the ffmpeg and the library directly, so these runs depend neither on the outside-tool
    // lookup nor on XDG_DATA_HOME.
    static Tools tools(const std::string& ffmpeg) {
        Tools t;
        t.ffmpeg = ffmpeg;
        t.mountLibrary = s().dir.file("home/Quarlis/montages_360");
        return t;
    }
    // Prepares through the C interface with the user's library, polling the
    // progress and collecting the stages.
    int64_t prepareC(const std::string& out, std::string& log, std::vector<double>& seen,
                     std::vector<std::string>& stages) {
        std::mutex m;
        Progress::observeStages([&](const std::string& st) {
            std::lock_guard<std::mutex> g(m);
            stages.push_back(st);
        });
        const auto saved = getEnv("XDG_DATA_HOME");
        setEnvVar("XDG_DATA_HOME", s().dir.file("home"));
        Progress::set(0);  // an extraction leaves 1.0
        std::atomic<bool> done{false};
        // While this thread runs it alone writes to seen; the caller adds to it after the join, so
        // the vector needs no lock. The flag is atomic because the two threads share it.
        std::thread poll([&] {
            while (!done) {
                seen.push_back(doduz_progress());
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        int64_t n = 0;
        log = captured([&] { n = doduz_prepare_replay(s().folder.c_str(), out.c_str()); });
        done = true;
        poll.join();
        // One more reading after the join records the final value even if the thread stopped
        // before seeing it.
        seen.push_back(doduz_progress());
        setEnvVar("XDG_DATA_HOME", saved);
        Progress::observeStages({});
        return n;
    }
    void checkFolder(const std::string& out, bool withVideo) {
        // The script recomputes the map from the extraction's own PLY and trajectory, so it shares
        // no code with the exporter. The offset is needed for the video case, where t0_video is
        // compared with it.
        const auto py = runPython(kFolderCheck,
                                  {out, ply(), traj(), withVideo ? "1" : "0", s().folder, formatShortest(s().offsetS)},
                                  "python3-numpy python3-scipy python3-open3d");
        EXPECT_EQ(py.exitCode, 0) << py.err << py.out;
    }
};

}  // namespace

TEST_F(ReplayScan, WithoutTheVideo) {
    video(false);
    const std::string out = s().dir.file("replay-plain");
    fs::create_directories(out);
    // A preview from an earlier run with a video. Without one now, it has to disappear.
    writeFile(out + "/apercu.h264", "stale");
    std::string log;
    std::vector<double> seen;
    std::vector<std::string> stages;
    const int64_t n = prepareC(out, log, seen, stages);
    ASSERT_GT(n, 1000) << log;
    EXPECT_TRUE(has(log, "poses, vidéo aucune\n")) << log;
    EXPECT_FALSE(fs::exists(out + "/apercu.h264"));
    EXPECT_EQ(stages, (std::vector<std::string>{"replay_prepare", ""}));
    // Progress must not go backwards at any reading. This holds only because prepareC sets it to 0
    // first: a leftover 1.0 followed by a lower value would break the order.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    checkFolder(out, false);
}

TEST_F(ReplayScan, WithTheVideoAndItsMount) {
    video(true);
    const std::string out = s().dir.file("replay-video");
    std::string log;
    std::vector<double> seen;
    std::vector<std::string> stages;
    const int64_t n = prepareC(out, log, seen, stages);
    ASSERT_GT(n, 1000) << log;
    EXPECT_TRUE(has(log, "poses, vidéo VID_0001.dido\n")) << log;
    EXPECT_TRUE(has(log, "rejeu : pas de montage raffiné pour ce scan (extraire avec la vidéo 360 d'abord) — "
                         "montage de la bibliothèque\n"))
        << log;
    EXPECT_TRUE(has(log, "s, montage « poteau »\n")) << log;
    EXPECT_TRUE(has(log, "rejeu : synchro 0.9") || has(log, "rejeu : synchro 1.00")) << log;
    ASSERT_GE(stages.size(), 3u);
    EXPECT_EQ(stages.front(), "replay_prepare");
    EXPECT_EQ(stages.back(), "");
    // A prefix test: rfind with position 0 can match nowhere but at the start of the string.
    EXPECT_EQ(stages[1].rfind("video360|", 0), 0u) << stages[1];
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    checkFolder(out, true);

    // The preview stream: ffprobe's view.
    const std::string preview = out + "/apercu.h264";
    const auto probe = runPeer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,pix_fmt,r_frame_rate,has_b_frames:frame=key_frame,pict_type",
                                "-of", "json", preview},
                               "ffmpeg");
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    const json p = json::parse(probe.out);
    const json& st = p["streams"][0];
    EXPECT_EQ(st["codec_name"], "h264");
    // Two square lens pictures of 832 pixels side by side, scaled up from the 192 pixel sources.
    EXPECT_EQ(st["width"], 1664);
    EXPECT_EQ(st["height"], 832);
    EXPECT_EQ(st["pix_fmt"], "yuv420p");
    EXPECT_EQ(st["r_frame_rate"], "24/1");
    EXPECT_EQ(st["has_b_frames"], 0);
    const json& frames = p["frames"];
    // 3 s at 24 frames a second make 72 frames; the bound leaves room for two lost at the ends.
    EXPECT_GE(frames.size(), 70u);  // 3 s at 24 frames a second
    int sinceKey = 0, keys = 0;
    for (const auto& f : frames) {
        EXPECT_NE(f["pict_type"], "B");
        // Counts the frames since the last key picture. Staying below 24 means a key picture at
        // least once a second, so 72 frames must hold three or more.
        sinceKey = f["key_frame"] == 1 ? 0 : sinceKey + 1;
        keys += f["key_frame"] == 1;
        EXPECT_LT(sinceKey, 24);
    }
    EXPECT_GE(keys, 3);
    // The stream's own units: a delimiter behind a 4-byte start code opens
    // every access unit, and the parameter sets precede every key picture.
    const auto nals = nalTypes(readFile(preview));
    ASSERT_FALSE(nals.empty());
    EXPECT_EQ(nals.front().first, 9);
    size_t units = 0, idr = 0;
    bool sps = false, pps = false, sliceSeen = false;
    for (const auto& [type, long4] : nals) {
        if (type == 9) {
            EXPECT_TRUE(long4);
            ++units;
            // The flags describe a single access unit, so they are cleared at each delimiter.
            // Parameter sets sent once at the start of the stream would then not satisfy the later
            // key pictures.
            sps = pps = sliceSeen = false;
        } else if (type == 7) {
            sps = true;
        } else if (type == 8) {
            pps = true;
        } else if (type == 1 || type == 5) {
            // A picture may be cut into several slices, so a key picture is counted at its first
            // slice. At that moment both parameter sets must already have appeared in the same
            // unit.
            if (type == 5 && !sliceSeen) {
                ++idr;
                EXPECT_TRUE(sps && pps) << "unit " << units;
            }
            sliceSeen = true;
        }
    }
    EXPECT_EQ(units, frames.size());
    EXPECT_EQ(idr, size_t(keys));
    // Lens 2 (blue) on the left, lens 1 (red) on the right.
    const auto halves = runPython(R"PY(
import sys, subprocess, numpy as np
raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', sys.argv[1], '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt',
                      'rgb24', '-'], capture_output=True, check=True).stdout
a = np.frombuffer(raw, dtype=np.uint8).reshape(832, 1664, 3).astype(float)
print(*a[:, :832].mean(axis=(0, 1)).round(), *a[:, 832:].mean(axis=(0, 1)).round())
)PY", {preview}, "python3-numpy ffmpeg");
    ASSERT_EQ(halves.exitCode, 0) << halves.err;
    std::istringstream in(halves.out);
    double l[3], r[3];
    in >> l[0] >> l[1] >> l[2] >> r[0] >> r[1] >> r[2];
    // The values are mean red, green and blue of each half. The margins are wide because the pure
    // colours have passed through two lossy encodings and a conversion to YUV.
    EXPECT_GT(l[2], 200);
    EXPECT_LT(l[0], 60);
    EXPECT_GT(r[0], 200);
    EXPECT_LT(r[2], 60);
}

// The mount rules and the preview's failures, with a stand-in for ffmpeg.
TEST_F(ReplayScan, MountRulesAndPreviewFailures) {
    video(true);
    // Writes its output (the last argument, a file: URL) unless told not to.
    const std::string ffWrites = s().dir.file("ff-writes"), ffSilent = s().dir.file("ff-silent"),
                      ffFails = s().dir.file("ff-fails");
    // The loop leaves the last argument in last, and the expansion strips the "file:" prefix to
    // get a plain path.
    writeFile(ffWrites, "#!/bin/sh\nfor a; do last=\"$a\"; done\nprintf 'h264' > \"${last#file:}\"\n");
    writeFile(ffSilent, "#!/bin/sh\nexit 0\n");
    // Leaves a partial file and then fails, so the test can see that the broken preview is
    // removed.
    writeFile(ffFails, "#!/bin/sh\nfor a; do last=\"$a\"; done\nprintf 'part' > \"${last#file:}\"\nexit 1\n");
    for (const auto& f : {ffWrites, ffSilent, ffFails}) ::chmod(f.c_str(), 0755);
    const std::string used = s().folder + "/360/montage_utilise.json";

    struct Case {
        const char* name;
        const char* montage;  // montage_utilise.json, "" none
        const char* ffmpeg;
        const char* code;
        const char* nom;
        Vec3 ra;
    };
    const Vec3 lib{0.01, 0.02, 1.5};
    // A refined mount is used when its video name matches and three numbers remain in the rotation
    // after texts are dropped; the "raffine" key isn't needed. Its rotation then replaces the
    // library's, while the name is still built from the recognised "poteau". In the other cases
    // with a successful ffmpeg the library mount is used unchanged.
    const Case cases[] = {
        {"no refined mount", "", "ff-writes", "", "poteau", lib},
        {"refined for this video",
         R"({"rotation_axis_angle": [0.1, 0.2, 1.4], "translation_lidar": [0, 0, 0.3], "video": "VID_0001.dido", "raffine": true})",
         "ff-writes", "", "poteau (raffiné par l'extraction)", {0.1, 0.2, 1.4}},
        {"refined with a text among three numbers",
         R"({"rotation_axis_angle": [0.1, "a", 0.2, 1.4], "translation_lidar": [0, 0, 0.3], "video": "VID_0001.dido"})",
         "ff-writes", "", "poteau (raffiné par l'extraction)", {0.1, 0.2, 1.4}},
        {"refined for another video",
         R"({"rotation_axis_angle": [0.1, 0.2, 1.4], "translation_lidar": [0, 0, 0.3], "video": "VID_0002.dido"})",
         "ff-writes", "", "poteau", lib},
        {"two numbers", R"({"rotation_axis_angle": [0.1, 0.2], "translation_lidar": [0, 0, 0.3], "video": "VID_0001.dido"})",
         "ff-writes", "", "poteau", lib},
        {"four numbers",
         R"({"rotation_axis_angle": [0.1, 0.2, 1.4, 1], "translation_lidar": [0, 0, 0.3], "video": "VID_0001.dido"})",
         "ff-writes", "", "poteau", lib},
        {"not JSON", "{", "ff-writes", "", "poteau", lib},
        {"ffmpeg fails", "", "ff-fails", kFfmpeg, "", {}},
        {"ffmpeg writes nothing", "", "ff-silent", kFfmpeg, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = s().dir.file("replay-rules");
        fs::remove_all(out);
        fs::create_directories(out);
        // An earlier description, which must not survive a failed preview.
        writeFile(out + "/rejeu.json", "{\"earlier\": 1}");
        std::error_code ec;
        fs::remove(used, ec);
        if (*c.montage) writeFile(used, c.montage);
        Result r;
        const std::string log = captured([&] { r = prepare(s().folder, out, tools(s().dir.file(c.ffmpeg))); });
        EXPECT_EQ(r.code, c.code) << log;
        EXPECT_EQ(Progress::stage(), "");
        // The preview is made after the map, so here the map and trajectory are already on disk
        // and points is filled in even though the code reports a failure. The C result is -5 and
        // does not carry that count. Progress stays at 0.40, where the preview failed.
        if (*c.code) {
            EXPECT_EQ(resultCode(r), -5);
            EXPECT_GT(r.points, 1000);
            EXPECT_TRUE(fs::exists(out + "/carte_xyz.bin"));
            EXPECT_TRUE(fs::exists(out + "/trajectoire.txt"));
            EXPECT_FALSE(fs::exists(out + "/rejeu.json"));
            EXPECT_FALSE(fs::exists(out + "/apercu.h264"));
            EXPECT_EQ(Progress::get(), 0.40);
            continue;
        }
        EXPECT_EQ(readFile(out + "/apercu.h264"), "h264");
        const json j = json::parse(readFile(out + "/rejeu.json"));
        EXPECT_EQ(j["montage"]["nom"], c.nom);
        EXPECT_EQ(j["montage"]["rotation_axis_angle"], (std::vector<double>{c.ra.x, c.ra.y, c.ra.z}));
        // The message about a missing refined mount has to appear in exactly the cases that fall
        // back to the library, including those where a refined file exists but is refused.
        EXPECT_EQ(has(log, "pas de montage raffiné"), std::string(c.nom) == "poteau") << log;
        EXPECT_TRUE(has(log, std::string("montage « ") + c.nom + " »")) << log;
    }

    // Nothing close enough in the library: nothing written.
    TempDir farLib;
    // 0.2 rad is about 11.5 degrees, just beyond the 10 degree limit, so the one mount in this
    // library is refused.
    writeMount(farLib.file("casque.json"), "[1, 1, 1]", "[0, 0, 0]", vec(logSO3(s().Q.mul(expSO3({0, 0, 0.2})))));
    Tools far = tools(ffWrites);
    far.mountLibrary = farLib.path();
    const std::string out = s().dir.file("replay-nomount");
    Result r;
    captured([&] { r = prepare(s().folder, out, far); });
    EXPECT_EQ(r.code, kNoMount);
    EXPECT_EQ(resultCode(r), -4);
    // Unlike a failed preview, a missing mount is found before the map is written, so the folder
    // exists but stays empty.
    EXPECT_TRUE(fs::is_empty(out));
}
