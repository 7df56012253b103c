// The complete E57 export: its utilities, the IMU vertical, the choice and
// posing of panoramas (through the built-360-camera seam, with synthetic
// cameras) and photos, and the C entry on scansim scans whose walls carry
// painted markers at known positions.
#include "engine/exports/e57_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <thread>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/listing.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/io/crc32c.h"
#include "engine/core/io/e57_reader.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "talvex.h"
#include "testing/e57_check.h"
#include "testing/peers.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/markers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/scene.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double kPi = 3.14159265358979323846;

// Takes degrees and hands expSO3 a rotation vector along z in radians, so a positive angle turns x
// towards y: rotZ(90) carries (1, 0, 0) to (0, 1, 0).
Mat3 rotZ(double deg) { return expSO3({0, 0, deg * kPi / 180}); }

SE3 at(double x, double y, double z, double yawDeg = 0) { return SE3{rotZ(yawDeg), {x, y, z}}; }

// Gives the largest absolute difference between matching entries, so 0 means the matrices are
// equal and a bound such as 1e-12 holds for each of the nine entries separately.
double matDiff(const Mat3& a, const Mat3& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
    return m;
}

std::shared_ptr<const Bytes> share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// A w x h picture whose pixel (x, y) is fn(x, y) (grey).
template <class Fn>
Bytes picture(int w, int h, Fn fn, int quality = 95, bool grey = false) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The clamp lets a caller's formula overshoot: 300 becomes 255 and -5 becomes 0, where
            // a bare cast to uint8_t would wrap.
            const uint8_t g = uint8_t(std::clamp(fn(x, y), 0, 255));
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            p[0] = g;
            // Unless grey is asked for, green is the inverse of red and blue ramps from 0 at the
            // left edge to 255 at the right, so the channels differ and left can be told from
            // right. The max(1, w - 1) keeps a picture one pixel wide from dividing by zero.
            p[1] = grey ? g : uint8_t(255 - g);
            p[2] = grey ? g : uint8_t(x * 255 / std::max(1, w - 1));
        }
    // The encoder's result is dereferenced without a test, so callers must pass a positive size.
    return *E57Export::encodeJPEG(rgb.data(), w, h, quality);
}

// A checkerboard of the given contrast: more contrast, a sharper picture.
Bytes checker(int contrast, int size = 200) {
    // Cells are 2 x 2 pixels, and x / 2 + y / 2 being odd or even picks the shade. A contrast of
    // 60 alternates 188 and 68, a contrast of 15 alternates 143 and 113.
    return picture(size, size, [&](int x, int y) { return 128 + (((x / 2 + y / 2) & 1) ? contrast : -contrast); });
}

void setTime(const std::string& path, int hour) {
    // The base is static so that it is read from the clock once: two files given the same hour
    // then have exactly the same date, which the tie case below depends on. It lies 48 hours back,
    // so the hours used here (10 to 12) stay in the past.
    static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(path, base + std::chrono::hours(hour));
}

// Names are compared with case folded first, and their bytes decide between names that fold to the
// same text. Both directions of a pair are listed where the order must also be strict.
TEST(E57Utilities, ListingOrderIgnoresCaseThenBytes) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // The underscore rows fix which way the folding goes. '_' is 95, between 'Z' (90) and 'a'
    // (97): folded to lower case, "Z" becomes 122 and sorts after "_", while folding to upper case
    // would put it before. "A" comes before "a" because the folded names tie and 65 is less than
    // 97.
    const Case cases[] = {{"lidarA.BAG", "LIDARB.bag", true}, {"LIDARB.bag", "lidarA.BAG", false},
                          {"A", "a", true},                   {"a", "A", false},
                          {"ab", "AB", false},                {"image", "IMAGE_x", true},
                          {"_", "a", true},                   {"Z", "_", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(listingLess(c.a, c.b), c.less);
    }
}

// Each row dates a file in the "Point clouds" sub-folder and one at the top of the scan folder,
// and the later date must win. Equal dates go to the sub-folder. The last two rows show that the
// names are matched with case, although the bag and video lookups ignore it.
TEST(E57Utilities, TrajectoryFileChosenByDate) {
    struct Case {
        const char* name;
        int subHour, topHour;  // -1: no such file
        const char* topName;
        const char* expected;  // relative to the scan folder; empty: none
    };
    const Case cases[] = {
        {"later top-level file", 10, 11, "trajectoire.txt", "trajectoire.txt"},
        {"equal dates: Point clouds first", 10, 10, "trajectoire.txt", "Point clouds/a.trajectory.txt"},
        {"later sub-folder file", 12, 11, "trajectoire.txt", "Point clouds/a.trajectory.txt"},
        {"capital T is no candidate", -1, 11, "Trajectoire.txt", ""},
        {"upper-case ending is no candidate", -1, 11, "x.TRAJECTORY.txt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.subHour >= 0) {
            fs::create_directories(dir.file("Point clouds"));
            writeFile(dir.file("Point clouds/a.trajectory.txt"), "0 0 0 0 0 0 0 1\n");
            setTime(dir.file("Point clouds/a.trajectory.txt"), c.subHour);
        }
        writeFile(dir.file(c.topName), "0 0 0 0 0 0 0 1\n");
        setTime(dir.file(c.topName), c.topHour);
        const auto found = E57Export::findTrajectory(dir.path());
        if (*c.expected == 0) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            // Both sides are compared as paths rather than as strings, so the kind of separator
            // used to join the folder and the name does not matter.
            EXPECT_EQ(fs::path(*found), fs::path(dir.file(c.expected)));
        }
    }
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_FALSE(E57Export::findTrajectory("/nonexistent/scan"));
}

// Each row writes one small file and checks how many poses are read from it and, where there is
// one, its time, x and rotation. A pose needs eight numbers: time, position, then the quaternion
// with w last.
TEST(E57Utilities, TumLines) {
    struct Case {
        const char* name;
        const char* text;
        size_t poses;
        double time, tx;
    };
    // Dropping a word closes the gap it leaves: "8 x 1 0 0 0 0 0 1" is read as 8 1 0 0 0 0 0 1,
    // which gives time 8 and x 1. The rows also end their lines in three ways, with a newline, a
    // carriage return and newline, or a carriage return alone.
    const Case cases[] = {
        {"nine numbers, the ninth ignored", "1.0 2 3 4 0 0 0 1 99\n", 1, 1.0, 2},
        {"seven numbers skipped", "1 2 3 4 0 0 0\n", 0, 0, 0},
        {"leading and doubled spaces read", "  5  6 3 4 0 0 0 1\r\n", 1, 5, 6},
        {"tabs are no separators", "1\t2\t3\t4\t0\t0\t0\t1\n", 0, 0, 0},
        {"comment lines skipped", "# t x y z qx qy qz qw\n7 1 0 0 0 0 0 1\n", 1, 7, 1},
        {"words dropped, numbers kept", "8 x 1 0 0 0 0 0 1\r", 1, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("t.txt"), c.text);
        const Trajectory t = E57Export::loadTrajectoryTUM(dir.file("t.txt"));
        ASSERT_EQ(t.size(), c.poses);
        if (c.poses == 0) continue;
        EXPECT_EQ(t[0].time, c.time);
        EXPECT_EQ(t[0].pose.t.x, c.tx);
        // The exact 0 is deliberate: the quaternion 0 0 0 1 must give the identity with no
        // rounding at all.
        EXPECT_EQ(matDiff(t[0].pose.R, Mat3::identity()), 0);
    }
    TempDir dir;
    writeFile(dir.file("q.txt"), "0 1 2 3 1 0 0 1\n2 0 0 0 0 0 0 1\n1 0 0 0 0 0 0 1\n");
    const Trajectory t = E57Export::loadTrajectoryTUM(dir.file("q.txt"));
    ASSERT_EQ(t.size(), 3u);
    // The quaternion is taken as written (not normalised), the order kept.
    EXPECT_DOUBLE_EQ(t[0].pose.R(1, 1), -1);
    // With qx = 1 and qw = 1, R(1, 1) is 1 - 2 * (1 + 0) = -1 and R(1, 2) is 2 * (0 - 1) = -2. A
    // normalised quaternion would give 0 and -1, so the two values tell the cases apart.
    EXPECT_DOUBLE_EQ(t[0].pose.R(1, 2), -2);
    // The file lists the times 0, 2, 1 and they come back in that order: the loader does not sort.
    EXPECT_EQ(t[1].time, 2);
    EXPECT_EQ(t[2].time, 1);
    EXPECT_TRUE(E57Export::loadTrajectoryTUM(dir.file("none.txt")).empty());
    // The bytes 0xFF 0xFE are not valid UTF-8. They spoil the whole file: the good pose on the
    // first line is lost with them.
    writeFile(dir.file("bad.txt"), std::string("0 0 0 0 0 0 0 1\n\xff\xfe\n"));
    EXPECT_TRUE(E57Export::loadTrajectoryTUM(dir.file("bad.txt")).empty());
}

TEST(E57Utilities, InterpPoseEnds) {
    // The third step is a quarter turn on the spot, for the rotation to be tested apart from the
    // position. The last pose follows by half a nanosecond, still far above the spacing of doubles
    // near 12 (about 2e-15), so the two times stay distinct.
    const Trajectory traj = {{10, at(0, 0, 0)}, {11, at(2, 4, 0)}, {12, at(2, 4, 0, 90)}, {12 + 5e-10, at(9, 9, 9)}};
    struct Case {
        const char* name;
        double t;
        Vec3 p;
        double yawDeg;
    };
    const Case cases[] = {
        {"a pose's own time", 11, {2, 4, 0}, 0},
        {"halfway, same rotation", 10.5, {1, 2, 0}, 0},
        {"halfway in rotation", 11.5, {2, 4, 0}, 45},
        {"before the first", 3, {0, 0, 0}, 0},
        {"after the last", 99, {9, 9, 9}, 0},
        // Poses 5e-10 s apart: the divisor is 1e-9, so 1e-10 s in moves a tenth.
        {"two poses closer than 1e-9 s", 12 + 1e-10, {2.7, 4.5, 0.9}, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the last row the fraction is 1e-10 / 1e-9 = 0.1: x goes from 2 towards 9 and reaches
        // 2.7, y reaches 4.5, z 0.9, and the yaw goes from 90 towards 0 and reaches 81. Without
        // the floor on the divisor the fraction would be 0.2.
        const SE3 p = interpPose(traj, c.t);
        EXPECT_NEAR(norm(p.t - c.p), 0, 1e-6);
        EXPECT_NEAR(matDiff(p.R, rotZ(c.yawDeg)), 0, 1e-6);
    }
    // A trajectory of one pose has nothing to interpolate between and gives that pose for a time
    // 95 s away.
    EXPECT_EQ(interpPose({{5, at(1, 2, 3)}}, 100).t, (Vec3{1, 2, 3}));
}

// Each row fills a folder and runs the three lookups on it, for the LiDAR bag, the image bag and
// the 360 video. An empty string stands for "nothing found".
TEST(E57Utilities, BagAndVideoLookups) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        const char* lidar;
        const char* image;
        const char* dido;
    };
    // In the first row plain byte order would give LIDARB.bag and Image_b.bag, because capitals
    // sort first. The video rows show the search order of the folders: 360, then video360, then
    // the scan folder itself. A 360 folder without a video does not stop the search, as the last
    // row shows with its readme.txt.
    const Case cases[] = {
        {"listing order, not byte order", {"LIDARB.bag", "lidarA.BAG", "Image_b.bag", "image_a.BAG"}, "lidarA.BAG",
         "image_a.BAG", ""},
        {"extension and prefix", {"LIDAR.bags", "xLIDAR.bag", "images.txt", "lidar"}, "", "", ""},
        {"video folders in order", {"a.dido", "video360/b.DIDO", "360/c.dido", "360/B.dido"}, "", "", "360/B.dido"},
        {"second video folder", {"z.Dido", "video360/y.dido"}, "", "", "video360/y.dido"},
        {"scan folder last", {"z.Dido", "360/readme.txt"}, "", "", "z.Dido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* f : c.files) {
            // The parent is created for names such as "360/c.dido"; for a file at the top it is
            // the scan folder, which already exists.
            fs::create_directories(fs::path(dir.file(f)).parent_path());
            writeFile(dir.file(f), "x");
        }
        // A fatal assertion inside a lambda leaves the lambda alone, so a failed lookup does not
        // keep the other two from being checked.
        auto check = [&](const std::optional<std::string>& got, const char* want) {
            if (*want == 0) {
                // The message dereferences got, which is sound because the streamed part is
                // evaluated only when the check fails, that is when got holds a value.
                EXPECT_FALSE(got) << *got;
            } else {
                ASSERT_TRUE(got);
                EXPECT_EQ(fs::path(*got), fs::path(dir.file(want)));
            }
        };
        check(E57Export::findLidarBag(dir.path()), c.lidar);
        check(E57Export::findImageBag(dir.path()), c.image);
        check(External360::findDido(dir.path()), c.dido);
    }
    EXPECT_FALSE(E57Export::findLidarBag("/nonexistent"));
}

// The flipped JPEG is judged by an independent decoder: Pillow mirrors the original picture
// itself, then both are compared channel by channel.
TEST(E57Utilities, MirrorAgainstPillow) {
    TempDir dir;
    // The waves vary slowly and have no left-right symmetry. Slow variation keeps the loss of a
    // second JPEG encoding small, and the lack of symmetry makes an unflipped picture differ
    // clearly.
    const Bytes original = picture(96, 64, [](int x, int y) { return int(128 + 100 * std::sin(x * 0.11) * std::cos(y * 0.07)); });
    writeFile(dir.file("a.jpg"), std::string(original.begin(), original.end()));
    const auto flipped = E57Export::hflipJPEG(original, 90);
    ASSERT_TRUE(flipped);
    EXPECT_EQ(flipped->width, 96);
    EXPECT_EQ(flipped->height, 64);
    writeFile(dir.file("b.jpg"), std::string(flipped->bytes.begin(), flipped->bytes.end()));
    const auto r = quarlis::testing::runPython(R"PY(
import sys
from PIL import Image, ImageOps
a = ImageOps.mirror(Image.open(sys.argv[1]).convert('RGB'))
b = Image.open(sys.argv[2]).convert('RGB')
assert a.size == b.size
d = [abs(p - q) for pa, pb in zip(a.getdata(), b.getdata()) for p, q in zip(pa, pb)]
print(sum(d) / len(d), max(d))
)PY",
                                               {dir.file("a.jpg"), dir.file("b.jpg")}, "python3-pil");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    double mean = 0, worst = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf", &mean, &worst), 2) << r.out;
    // The flipped picture went through JPEG once more than the reference, so equality cannot be
    // asked for. The mean bounds the general loss, and the looser limit of 40 allows for single
    // channels that drift further.
    EXPECT_LT(mean, 2.0);
    EXPECT_LT(worst, 40);

    const auto same = E57Export::jpegDims(original);
    ASSERT_TRUE(same);
    // Reading the size must hand the bytes back untouched; re-encoding here would cost quality.
    EXPECT_EQ(same->bytes, original);
    EXPECT_EQ(same->width, 96);
    Bytes cut(original.begin(), original.begin() + ptrdiff_t(original.size() / 2));
    Bytes junk = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3};
    // Three kinds of bad input: a real picture cut in half, bytes that merely start like a JPEG,
    // and nothing at all. Each must give an empty result from both functions.
    for (const Bytes& bad : {cut, junk, Bytes{}}) {
        EXPECT_FALSE(E57Export::hflipJPEG(bad, 90));
        EXPECT_FALSE(E57Export::jpegDims(bad));
    }
    EXPECT_FALSE(E57Export::encodeJPEG(nullptr, 4, 4, 90));
}

// Pins fixed values that a written file depends on: the two axis conventions, the default metadata
// and the checksum table.
TEST(E57Utilities, AxisMatricesAndCrcTable) {
    EXPECT_EQ(E57Export::e57ToCam(), Mat3({0, 0, 1}, {1, 0, 0}, {0, 1, 0}));
    // Mat3 takes its columns. Here the file's x (forward) becomes the camera's z, its y (left)
    // becomes minus the camera's x, and its z (up) becomes minus the camera's y. The matrix on the
    // previous line has the last two signs reversed, which is the same frame after a half turn
    // about the viewing axis.
    EXPECT_EQ(E57Export::e57PinToCam(), Mat3({0, 0, 1}, {-1, 0, 0}, {0, -1, 0}));
    const E57Meta meta;
    EXPECT_EQ(meta.name, "Doduz scan");
    EXPECT_EQ(meta.vendor, "3ZUviverav");
    EXPECT_EQ(meta.software, "Quarlis");
    EXPECT_TRUE(meta.description.empty() && meta.model.empty() && meta.serial.empty() && meta.wkt.empty());
    EXPECT_EQ(meta.acquisitionStart, 0);
    EXPECT_EQ(meta.acquisitionEnd, 0);
    const std::array<uint32_t, 256>* seen[4] = {};
    std::vector<std::thread> threads;
    // Four threads ask for the table at the same time, to exercise its first construction under a
    // race. Each one writes its own slot, and the slots are read after the joins, so the test
    // needs no lock of its own.
    for (auto& s : seen) threads.emplace_back([&s] { s = &crc32cTable(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    const auto& table = crc32cTable();
    EXPECT_EQ(table[0], 0u);
    EXPECT_EQ(table[1], 0xF26B8303u);
    // For a reflected CRC the entry at 128 is the polynomial itself, here that of CRC-32C. Entry 0
    // must be 0, and the other entries checked here guard the rest of the construction.
    EXPECT_EQ(table[128], 0x82F63B78u);
    EXPECT_EQ(table[255], 0xAD7D5351u);
}

// A LiDAR bag of hand-made messages for the vertical: LiDAR message times and
// IMU samples (record time, acceleration) on one topic.
std::string imuBag(const std::string& path, const std::string& lidarTopic, const std::vector<double>& lidarTimes,
                   const std::string& imuTopic, const std::vector<std::pair<double, Vec3>>& imu) {
    using namespace bagfixtures;
    // Connection 0 carries the LiDAR topic and connection 1 the IMU topic. The numbers must agree
    // with those given to messageRecord below.
    std::vector<Bytes> records = {connectionRecord(0, lidarTopic, "sensor_msgs/PointCloud2"),
                                  connectionRecord(1, imuTopic, "sensor_msgs/Imu")};
    std::vector<std::pair<double, Bytes>> messages;
    // A LiDAR message is eight zero bytes, since its record time is what counts here. The length
    // also serves as a tag: the loop below takes whatever is not eight bytes long for an IMU
    // message.
    for (double t : lidarTimes) messages.push_back({t, Bytes(8, 0)});
    for (const auto& [t, a] : imu) {
        const double gyro[3] = {0, 0, 0}, acc[3] = {a.x, a.y, a.z};
        // The time is split into whole seconds and nanoseconds. Doubles near 1.7e9 are about
        // 2.4e-7 s apart, so the nanoseconds are right to roughly that much and not to the last
        // digit.
        const uint32_t sec = uint32_t(t), nsec = uint32_t(std::llround((t - sec) * 1e9));
        messages.push_back({t, imuMessage(sec, nsec, gyro, acc)});
    }
    // The bag must list its messages in time order. The sort is stable and the LiDAR messages were
    // added first, so a LiDAR message precedes an IMU sample with the same time.
    std::stable_sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [t, m] : messages) {
        const uint32_t sec = uint32_t(t), nsec = uint32_t(std::llround((t - sec) * 1e9));
        const bool isImu = m.size() != 8;
        records.push_back(messageRecord(isImu ? 1 : 0, sec, nsec, m));
    }
    // Connections and messages all go into a single chunk, with the two connection records ahead
    // of the messages that refer to them.
    const Bytes b = bag({chunkRecord(concat(records))});
    writeFile(path, std::string(b.begin(), b.end()));
    return path;
}

// Each row builds a bag and a trajectory and changes one condition. Together they bracket the
// limits: 3 poses are enough and 2 are not, 250 samples are enough and 199 are not, 150 usable
// samples are enough and 99 are not.
TEST(E57Vertical, TopicsScalingAndSampleCounts) {
    constexpr double T0 = 1700000000;
    auto trajectory = [&](size_t n, const Mat3& R) {
        Trajectory t;
        // The poses are spread evenly over 30 s, the last one exactly at T0 + 30. The division by
        // n - 1 needs at least two poses; every call here has that many.
        for (size_t i = 0; i < n; ++i) t.push_back({T0 + double(i) * 30.0 / double(n - 1), SE3{R, {0, 0, 0}}});
        return t;
    };
    // n samples over 20 s; the first `used` of them within the window.
    auto samples = [&](size_t n, size_t used, Vec3 a, double start = 1700000000.0) {
        std::vector<std::pair<double, Vec3>> s;
        // Samples come every 5 ms, so 3000 of them take 15 s and stay inside the 30 s of the
        // trajectory. Those past the first `used` get an acceleration of length 30, which no row
        // can take for gravity.
        for (size_t i = 0; i < n; ++i) s.push_back({start + 0.005 * double(i), i < used ? a : Vec3{0, 0, 30}});
        return s;
    };
    // Normalised so that it can serve both as an acceleration in g and as the expected unit
    // vertical.
    const Vec3 tilted = Vec3{0.1, -0.05, 1} / norm(Vec3{0.1, -0.05, 1});
    struct Case {
        const char* name;
        std::string lidar, imu;
        size_t poses, samples, used;
        Vec3 accel;  // as stored
        Mat3 R;
        double start;  // first IMU sample (first LiDAR message at T0)
        std::optional<Vec3> expected;
    };
    // The topic decides the unit. A length of 1 is one g on the Livox topic, but on the Vanjee
    // topic it is 1 m/s2, far from gravity, hence no result. In the row that starts at T0 - 20 the
    // last sample falls at about T0 - 5, before the first LiDAR message. In the last row the
    // stored vector is the true up seen from the turned body, so applying R must bring back (0, 0,
    // 1).
    const Case cases[] = {
        {"still and level (Livox, g)", "/livox/lidar", "/livox/imu", 10, 3000, 3000, {0, 0, 1}, Mat3(), T0,
         Vec3{0, 0, 1}},
        {"length 1 on the Vanjee topic is outside the window", "/vanjee_722z", "/vanjee_imu_packets", 10, 3000, 3000,
         {0, 0, 1}, Mat3(), T0, std::nullopt},
        {"Vanjee in m/s2", "/vanjee_722z", "/vanjee_imu_packets", 10, 3000, 3000, tilted * 9.8, Mat3(), T0, tilted},
        {"150 usable of 3000", "/livox/lidar", "/livox/imu", 10, 3000, 150, tilted, Mat3(), T0, tilted},
        {"99 usable", "/livox/lidar", "/livox/imu", 10, 3000, 99, tilted, Mat3(), T0, std::nullopt},
        {"upside down: still z >= 0", "/livox/lidar", "/livox/imu", 10, 3000, 3000, {0, 0, 1},
         expSO3({kPi, 0, 0}), T0, Vec3{0, 0, 1}},
        {"250 samples, 3 poses", "/livox/lidar", "/livox/imu", 3, 250, 250, {0, 0, 1}, Mat3(), T0, Vec3{0, 0, 1}},
        {"199 samples", "/livox/lidar", "/livox/imu", 3, 199, 199, {0, 0, 1}, Mat3(), T0, std::nullopt},
        {"2 poses", "/livox/lidar", "/livox/imu", 2, 3000, 3000, {0, 0, 1}, Mat3(), T0, std::nullopt},
        {"every sample before the first LiDAR message", "/livox/lidar", "/livox/imu", 10, 3000, 3000, {0, 0, 1},
         Mat3(), T0 - 20, std::nullopt},
        {"turned body: vertical in the cloud frame", "/livox/lidar", "/livox/imu", 10, 3000, 3000,
         expSO3({0.3, 0, 0}).transpose().apply({0, 0, 1}), expSO3({0.3, 0, 0}), T0, Vec3{0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string bag =
            imuBag(dir.file("LIDAR_t.bag"), c.lidar, {T0, T0 + 0.1}, c.imu, samples(c.samples, c.used, c.accel, c.start));
        std::vector<std::string> lines;
        const auto v = E57Export::verticaleIMU(bag, trajectory(c.poses, c.R),
                                               [&](const std::string& l) { lines.push_back(l); });
        // Fatal on purpose: the lines after it dereference v and the expected value, which must
        // both be there or both be missing.
        ASSERT_EQ(v.has_value(), c.expected.has_value());
        if (!v) {
            // When no vertical is found the function also stays silent, so a log line means a
            // result.
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_NEAR(norm(*v - *c.expected), 0, 1e-6);
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 finds the text at the very start or not at all, which makes it a
        // "starts with" test.
        EXPECT_EQ(lines[0].rfind("verticale IMU dans le repère du nuage : (", 0), 0u) << lines[0];
    }
    // The line itself.
    TempDir dir;
    const std::string bag = imuBag(dir.file("LIDAR_t.bag"), "/livox/lidar", {T0}, "/livox/imu",
                                   samples(300, 300, Vec3{0, 0.5, 1} / norm(Vec3{0, 0.5, 1})));
    std::string line;
    E57Export::verticaleIMU(bag, trajectory(5, Mat3()), [&](const std::string& l) { line = l; });
    // The vector (0, 0.5, 1) has length 1.118, which gives 0.447 and 0.894, and the angle from +Z
    // is acos(0.894) = 26.6 degrees. The 300 samples are all usable, so the count in the line is
    // the full number.
    EXPECT_EQ(line, "verticale IMU dans le repère du nuage : (0.000, 0.447, 0.894), écart à +Z 26.6°, 300 échantillons");
    // A bag that is not there gives no result, and the empty log callback must be accepted.
    EXPECT_FALSE(E57Export::verticaleIMU(dir.file("none.bag"), trajectory(5, Mat3()), {}));
}

// Uses the simulator's own true poses as the trajectory, so the angle measured here comes from the
// IMU average and not from an odometry error. Both LiDAR kinds are run because their topics use
// different units.
TEST(E57Vertical, ScansimWalksWithTheirTruth) {
    for (auto kind : {quarlis::scansim::LidarKind::Livox, quarlis::scansim::LidarKind::Vanjee}) {
        const bool livox = kind == quarlis::scansim::LidarKind::Livox;
        SCOPED_TRACE(livox ? "Livox" : "Vanjee");
        TempDir dir;
        quarlis::scansim::ScanSimOptions o;
        o.lidar = kind;
        o.durationSeconds = 12;
        o.pointsPerSweep = 500;
        o.writeLabels = false;
        const auto scan = quarlis::scansim::generateScan(dir.file("scan"), o);
        ASSERT_TRUE(scan.ok) << scan.error;
        Trajectory truth;
        for (const auto& p : quarlis::scansim::readTum(dir.file("scan/truth/truth.tum"))) truth.push_back({p.time, p.pose});
        ASSERT_GT(truth.size(), 100u);
        const auto v = E57Export::verticaleIMU(scan.bagPath, truth, {});
        ASSERT_TRUE(v);
        // Rounding can leave z slightly above 1, where acos gives NaN, so it is clamped first. In
        // the true frame up is +Z, so this angle is the whole error.
        const double deg = std::acos(std::clamp(v->z, -1.0, 1.0)) * 180 / kPi;
        std::printf("[ vertical ] %s walk: %.3f degrees from up\n", livox ? "Livox" : "Vanjee", deg);
        EXPECT_LT(deg, 0.5);
    }
}

// A synthetic built 360 camera: frames at the given times, tiny panoramas.
Built360 camera360(const std::vector<double>& times) {
    Built360 cam;
    cam.calib.name = "360";
    cam.calib.model = CameraCalibration::Model::equirect;
    // The rotation and the offset are both different from zero, so a pose computed without the
    // extrinsics fails the checks of the tests below.
    cam.calib.extrinsicRotation = {0.1, -0.2, 0.3};
    cam.calib.extrinsicTranslation = {0.01, 0.02, 0.3};
    cam.corr = 0.87;
    for (size_t i = 0; i < times.size(); ++i)
        cam.frames.push_back({times[i], share(picture(64, 32, [&](int x, int y) { return int(i) * 9 + x + y; }))});
    // Frame i has the times[i] stamp and its own brightness offset of 9 * i, so no two pictures
    // are built from the same formula.
    return cam;
}

// A frame is kept when the scanner has moved or turned far enough since the last one kept. The
// rows cover no motion, pure translation, pure rotation and the cap on the number of images.
TEST(E57Panoramas, ChoiceOfFrames) {
    // Walk along x at 0.3 m/s for 33 s; turn on the spot by 1 degree a second.
    const Trajectory walk = {{0, at(0, 0, 0)}, {33, at(9.9, 0, 0)}};
    Trajectory turn;
    for (int d = 0; d <= 90; ++d) turn.push_back({double(d), at(0, 0, 0, d)});
    const Trajectory still = {{0, at(1, 2, 3, 10)}, {100, at(1, 2, 3, 10)}};
    std::vector<double> everySecond, every4;
    // At 0.3 m/s these frames are 0.3 m apart. After a kept frame the next is too near (0.3 m) and
    // the one after is far enough (0.6 m), so every second frame is kept: 0, 2, ..., 32, which is
    // 17 of the 34.
    for (int i = 0; i <= 33; ++i) everySecond.push_back(i);
    for (int d = 0; d <= 90; d += 4) every4.push_back(d);
    struct Case {
        const char* name;
        const Trajectory& traj;
        std::vector<double> frames;
        E57Export::Settings settings;
        std::vector<double> expected;  // times of the chosen frames
    };
    std::vector<double> walk17;
    for (int i = 0; i < 17; ++i) walk17.push_back(2.0 * i);
    const Case cases[] = {
        {"still scanner", still, everySecond, {}, {0}},
        {"0.3 m apart, every 0.5 m", walk, everySecond, {3000, true, 0.5, 15}, walk17},
        {"4 degrees apart, every 15", turn, every4, {3000, true, 0.5, 15}, {0, 16, 32, 48, 64, 80}},
        {"maxImages 2", walk, everySecond, {2, true, 0.5, 15}, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built360 cam = camera360(c.frames);
        const auto images = E57Export::panoramaImages(cam, c.traj, c.settings, {});
        ASSERT_EQ(images.size(), c.expected.size());
        for (size_t k = 0; k < images.size(); ++k) {
            EXPECT_EQ(images[k].time, c.expected[k]);
            // Every frame decodes here, so the number in the name equals the position in the
            // result. The next test shows how the two part when a frame fails.
            char name[32];
            std::snprintf(name, sizeof name, "pano%04zu.jpg", k);
            EXPECT_EQ(images[k].name, name);
            EXPECT_EQ(images[k].description, "Insta360 equirectangular, pose from LiDAR trajectory");
            EXPECT_EQ(images[k].representation.kind, E57Image::Representation::Kind::spherical);
            EXPECT_EQ(images[k].width, 64);
            EXPECT_EQ(images[k].height, 32);
        }
    }
}

// Rebuilds the expected pose by hand and compares it under each environment switch. The expected
// rotation is body, camera in body, yaw about the camera's y, then the file's axis convention, in
// that order; swapping two of them gives another pose.
TEST(E57Panoramas, SwitchesAndPoses) {
    const Trajectory traj = {{0, at(0, 0, 0)}, {10, at(10, 0, 0, 90)}};
    Built360 cam = camera360({5});
    // Halfway between the two poses: x = 5 and a yaw of 45 degrees, so the body's rotation takes
    // part in the result as well.
    const SE3 body = interpPose(traj, 5);
    const Mat3 camToBody = expSO3(cam.calib.extrinsicRotation);
    const SE3 c2w = body.compose(SE3{camToBody, cam.calib.extrinsicTranslation});
    auto Ry = [](double psi) { return Mat3({std::cos(psi), 0, -std::sin(psi)}, {0, 1, 0}, {std::sin(psi), 0, std::cos(psi)}); };
    struct Case {
        const char* name;
        std::optional<std::string> noflip, cv, yaw;
        bool sameBytes;
        Mat3 axes;
        double psi;
    };
    // In radians; it is about -33.6 degrees. This is the yaw expected when the variable is unset
    // or does not hold a number, as the "abc" row shows.
    const double def = -0.5864306286700948;
    const Case cases[] = {
        {"defaults", {}, {}, {}, false, E57Export::e57PinToCam(), def},
        {"no mirror, cv axes, yaw 0", "1", "0", "0", true, E57Export::e57ToCam(), 0},
        {"other texts keep the defaults", "yes", "1", "abc", false, E57Export::e57PinToCam(), def},
        {"yaw 90", "0", {}, "90", false, E57Export::e57PinToCam(), kPi / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setEnvVar("DODUZ_E57_NOFLIP", c.noflip);
        setEnvVar("DODUZ_E57_PANO_CV", c.cv);
        setEnvVar("DODUZ_E57_PANO_YAW", c.yaw);
        const auto images = E57Export::panoramaImages(cam, traj, {}, {});
        ASSERT_EQ(images.size(), 1u);
        // Without the mirror the JPEG must pass through byte for byte. With it the picture is
        // decoded, flipped and encoded again, so the bytes differ.
        EXPECT_EQ(images[0].jpeg == *cam.frames[0].jpeg, c.sameBytes);
        EXPECT_LT(matDiff(images[0].c2w.R, c2w.R.mul(Ry(c.psi)).mul(c.axes)), 1e-12);
        EXPECT_LT(norm(images[0].c2w.t - c2w.t), 1e-12);
    }
    setEnvVar("DODUZ_E57_NOFLIP", std::nullopt);
    setEnvVar("DODUZ_E57_PANO_CV", std::nullopt);
    // A yaw of 0 turns that factor into the identity, which is why the expected rotations below
    // leave it out.
    setEnvVar("DODUZ_E57_PANO_YAW", "0");
    // A per-frame rotation is body to camera: its transpose poses the frame.
    const Mat3 bodyToCam = expSO3({0.4, 0.1, -0.7});
    // Holds one rotation per frame, and the single entry matches the single frame of cam. It takes
    // the place of the calibration's rotation, so camToBody does not appear in the expected pose
    // below.
    cam.perFrameRt = std::vector<Mat3>{bodyToCam};
    auto images = E57Export::panoramaImages(cam, traj, {}, {});
    ASSERT_EQ(images.size(), 1u);
    EXPECT_LT(matDiff(images[0].c2w.R, body.R.mul(bodyToCam.transpose()).mul(E57Export::e57PinToCam())), 1e-12);
    // Shows that the check above has teeth: with this rotation the untransposed version is clearly
    // different, so mixing up the direction could not go unnoticed.
    EXPECT_GT(matDiff(images[0].c2w.R, body.R.mul(bodyToCam).mul(E57Export::e57PinToCam())), 0.1);
    // An undecodable frame is skipped; the numbering keeps the gap.
    Built360 gap = camera360({0, 1, 2});
    gap.frames[1].jpeg = share(Bytes{1, 2, 3});
    std::vector<double> progress;
    images = E57Export::panoramaImages(gap, {{0, at(0, 0, 0)}, {2, at(2, 0, 0)}}, {}, [&](double p) { progress.push_back(p); });
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].name, "pano0000.jpg");
    EXPECT_EQ(images[1].name, "pano0002.jpg");
    // Panoramas take the stretch from 0.2 to 0.5 of the whole export, 0.1 for each of the three
    // frames. The broken frame reports its step too, so there are three values for two images.
    EXPECT_EQ(progress, (std::vector<double>{0.2 + 0.3 / 3, 0.2 + 0.3 * 2 / 3, 0.5}));
    // The variables belong to the whole process, so this one is cleared for the tests that follow.
    setEnvVar("DODUZ_E57_PANO_YAW", std::nullopt);
}

TEST(E57Photos, SharpnessSample) {
    EXPECT_GT(E57Export::sharpnessScore(*ImageColorizer::decode(checker(60))),
              E57Export::sharpnessScore(*ImageColorizer::decode(checker(20))));
    // A landscape picture is sampled turned: its top-right 160 x 160 corner.
    auto noisy = [](bool corner) {
        // The noise is put either inside the 160 x 160 corner or everywhere else, and the rest is
        // a flat 100. A score that looks at the right place is thus high in one picture and nearly
        // 0 in the other, although the second is almost all noise.
        return picture(1920, 1080, [corner](int x, int y) {
            const bool inCorner = x >= 1920 - 160 && y < 160;
            return inCorner == corner ? ((x * 7919 + y * 104729) % 97) * 2 : 100;
        });
    };
    EXPECT_GT(E57Export::sharpnessScore(*ImageColorizer::decode(noisy(true))), 100);
    EXPECT_LT(E57Export::sharpnessScore(*ImageColorizer::decode(noisy(false))), 1);
    // Saturated pictures are damped: more than 75 % at 250 or above.
    auto half = [](int flat) {
        // The upper 150 of 200 rows are flat and the rest is a checkerboard of 0 and 200, which
        // stays under 250. Grey is needed: in the coloured variant a value of 255 would put green
        // at 0, and the flat part would not be white.
        return ImageColorizer::decode(picture(
            200, 200, [flat](int x, int y) { return y < 150 ? flat : ((x / 2 + y / 2) & 1) * 200; }, 95, true));
    };
    const auto bright = half(255), dark = half(0);
    // Both pictures hold the same checkerboard and differ in whether the flat part is white or
    // black. The damping must bring the bright one under a fiftieth of the dark one.
    EXPECT_LT(E57Export::sharpnessScore(*bright), 0.02 * E57Export::sharpnessScore(*dark));
}

// The first frame in range is taken at once. Later frames gather in a group until one is far
// enough from the last chosen pose; that frame closes the group and still belongs to it, and the
// sharpest of the group is chosen.
TEST(E57Photos, ChoiceOfFrames) {
    // Walking along x at 1 m/s from t = 10 to t = 20.
    const Trajectory walk = {{10, at(0, 0, 0)}, {20, at(10, 0, 0)}};
    const Trajectory still = {{10, at(0, 0, 0)}, {20, at(0, 0, 0)}};
    // Frames share these pictures through pointers. `bad` starts with the JPEG marker and then
    // breaks off, so the failure shows when it is decoded.
    const auto soft = share(checker(15)), sharp = share(checker(60)), bad = share(Bytes{0xFF, 0xD8, 1, 2});
    CameraCalibration front;
    front.name = "front";
    using F = ImageColorizer::Frame;
    struct Case {
        const char* name;
        const Trajectory& traj;
        std::vector<F> frames;
        std::vector<double> expected;
        int64_t room = 3000;
    };
    // At 1 m/s the 0.5 m step is 0.5 s. In the second row 10 is taken, 10.5 closes the group 10.1,
    // 10.2, 10.5, and of the two equally sharp frames the earlier one, 10.2, wins. In the third,
    // 10.5 closes the group and 10.3 is chosen; 10.6 is then 0.3 m from it, so it starts a group
    // that is never closed. A group left open at the end gives nothing.
    const Case cases[] = {
        {"still: the first frame only", still, {{10, soft, "front"}, {12, sharp, "front"}, {15, sharp, "front"}}, {10}},
        {"scores 5, 9, 9: the second", walk,
         {{10, soft, "front"}, {10.1, soft, "front"}, {10.2, sharp, "front"}, {10.5, sharp, "front"}}, {10, 10.2}},
        {"the sharp frame of its group", walk,
         {{10, soft, "front"}, {10.1, soft, "front"}, {10.3, sharp, "front"}, {10.4, soft, "front"}, {10.5, soft, "front"},
          {10.6, soft, "front"}},
         {10, 10.3}},
        {"a group that never decodes: its first", walk,
         {{10, soft, "front"}, {10.1, bad, "front"}, {10.2, bad, "front"}, {10.6, bad, "front"}}, {10, 10.1}},
        {"undecodable does not beat a sharp one", walk,
         {{10, soft, "front"}, {10.1, bad, "front"}, {10.2, sharp, "front"}, {10.6, bad, "front"}}, {10, 10.2}},
        {"0.9 s before the start is in, 1.1 s is not", walk, {{8.9, sharp, "front"}, {9.1, sharp, "front"}}, {9.1}},
        {"1.1 s after the end is not", walk, {{20.9, sharp, "front"}, {21.1, sharp, "front"}}, {20.9}},
        {"other cameras ignored; bag order kept on equal times", walk,
         {{11, soft, "left"}, {12, sharp, "front"}, {12, soft, "front"}, {12.1, soft, "back"}}, {12}},
        {"room for two", walk, {{10, sharp, "front"}, {11, sharp, "front"}, {12, sharp, "front"}}, {10, 11}, 2},
        {"a trailing group is dropped", walk,
         {{10, sharp, "front"}, {10.1, sharp, "front"}, {10.2, sharp, "front"}}, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = E57Export::choosePhotos(c.frames, front, c.traj, {3000, true, 0.5, 15}, c.room);
        ASSERT_EQ(chosen.size(), c.expected.size());
        for (size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(chosen[i].time, c.expected[i]);
        if (std::string(c.name).find("equal times") != std::string::npos) {
            // The pictures are compared by pointer, which tells the two front frames at time 12
            // apart: the sharp one comes first in the list.
            EXPECT_EQ(chosen[0].jpeg, sharp);
        }
    }
    // A turn starts a new group too.
    Trajectory turn;
    // One degree every 0.1 s, so a frame at d degrees has the time 10 + d / 10.
    for (int d = 0; d <= 40; ++d) turn.push_back({10 + d * 0.1, at(0, 0, 0, d)});
    std::vector<F> frames;
    for (int d = 0; d <= 40; d += 5) frames.push_back({10 + d * 0.1, sharp, "front"});
    // Equal scores: a group gives its first frame, and the next group is
    // measured from that frame's own pose.
    const auto chosen = E57Export::choosePhotos(frames, front, turn, {3000, true, 0.5, 14}, 3000);
    std::vector<double> times;
    // Times such as 10 + 5 * 0.1 are not exact decimals in general, so they are rounded to a tenth
    // before the comparison.
    for (const auto& f : chosen) times.push_back(std::round(f.time * 10) / 10);
    // Traced in degrees with a step of 14: 0 is taken; 15 closes the group 5, 10, 15, which gives
    // 5; then 20 is 15 away from 5 and closes a group of its own; 35 closes 25, 30, 35, which
    // gives 25; and 40 is 15 away from 25. The chosen 0, 5, 20, 25, 40 are the times 10, 10.5, 12,
    // 12.5 and 14.
    EXPECT_EQ(times, (std::vector<double>{10, 10.5, 12, 12.5, 14}));
}

// A fisheye picture of a 200 x 300 portrait camera with a white disk at its centre.
CameraCalibration fisheye(const std::string& name, const Vec3& rotation) {
    CameraCalibration c;
    c.name = name;
    c.fx = c.fy = 70;
    // The principal point is the exact middle of the 200 x 300 picture, so whatever is drawn in
    // the middle lies on the camera's optical axis.
    c.cx = 100;
    c.cy = 150;
    c.width = 200;
    c.height = 300;
    c.extrinsicRotation = rotation;
    c.extrinsicTranslation = {0.06, 0, -0.05};
    return c;
}

// Follows the photos from choice to finished image: how the cap is spent over the cameras, the
// fixed pinhole geometry, and the levelling of the roll against the vertical that is passed in.
TEST(E57Photos, CapSharedBetweenCamerasAndLevelling) {
    const Trajectory walk = {{10, at(0, 0, 0)}, {20, at(10, 0, 0)}};
    // The picture is stored lying down, 300 x 200, while the camera is described upright, 200 x
    // 300. The disk has a radius of 30 pixels round the middle, which stays the middle when the
    // picture is turned.
    const auto pic = share(picture(300, 200, [](int x, int y) { return (x - 150) * (x - 150) + (y - 100) * (y - 100) < 900 ? 255 : 40; }));
    // Camera axes in the body: front looks along +x (image x toward -y, y down);
    // "up" looks along +z.
    const Vec3 frontRot = logSO3(Mat3({0, -1, 0}, {0, 0, -1}, {1, 0, 0}));
    // The first matrix looks down, along -z; the half turn about its own x axis then makes it look
    // up, along +z.
    const Vec3 upRot = logSO3(Mat3({0, -1, 0}, {-1, 0, 0}, {0, 0, -1}).mul(expSO3({kPi, 0, 0})));
    const std::vector<CameraCalibration> cams = {fisheye("front", frontRot), fisheye("left", frontRot),
                                                 fisheye("up", upRot)};
    std::vector<ImageColorizer::Frame> frames;
    for (const char* name : {"front", "left", "up"})
        for (int i = 0; i < 4; ++i) frames.push_back({10.0 + i, pic, name});
    std::vector<std::string> lines;
    auto images = E57Export::photoImages(frames, cams, walk, {0, 0, 1}, {5, true, 0.5, 15},
                                         [&](const std::string& l) { lines.push_back(l); });
    std::vector<std::string> names;
    for (const auto& im : images) names.push_back(im.name);
    // The cap of 5 counts all cameras together and is spent in the order of the calibrations. The
    // frames are 1 m apart, so front takes its 4, left gets the one that remains and up gets none.
    EXPECT_EQ(names, (std::vector<std::string>{"front_0000.jpg", "front_0001.jpg", "front_0002.jpg", "front_0003.jpg",
                                               "left_0000.jpg"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "E57 complet : 5 photos de caméra posées (une tous les 0.5 m ou 15°, la plus nette de "
                        "l'intervalle, 2048 px)");
    const E57Image& first = images[0];
    EXPECT_EQ(first.width, 2048);
    EXPECT_EQ(first.height, 2048);
    EXPECT_EQ(first.time, 10);
    EXPECT_EQ(first.description, "Scanner camera front, rectified pinhole 100°, roll levelled, pose from LiDAR trajectory");
    EXPECT_EQ(first.representation.kind, E57Image::Representation::Kind::pinhole);
    // The focal length follows from the opening angle: half the width, 1024, divided by tan(50
    // degrees) = 1.192 gives about 859 pixels.
    EXPECT_NEAR(first.representation.focalPx, 2048 / (2 * std::tan(50 * kPi / 180)), 1e-9);
    EXPECT_EQ(first.representation.cx, 1024);
    EXPECT_EQ(first.representation.cy, 1024);
    // At t = 10 the body is at the origin with no rotation, so the camera's position is just its
    // offset in the body.
    EXPECT_LT(norm(first.c2w.t - Vec3{0.06, 0, -0.05}), 1e-12);
    // The levelled image's rows are horizontal and its y points down.
    const Mat3 R = first.c2w.R.mul(E57Export::e57PinToCam().transpose());
    EXPECT_NEAR(R.c0.z, 0, 1e-12);
    EXPECT_LT(R.c1.z, 0);
    const auto decoded = ImageColorizer::decode(first.jpeg);
    ASSERT_TRUE(decoded);
    // The disk at the picture's centre lands at the photo's centre.
    const uint8_t* centre = &decoded->rgb[(size_t(1024) * 2048 + 1024) * 3];
    // The disk is 255 on a ground of 40, so a value above 200 leaves room for the JPEG loss and
    // still excludes the ground.
    EXPECT_GT(centre[0], 200);

    // A camera looking along the vertical is not levelled.
    images = E57Export::photoImages(frames, {cams[2]}, walk, {0, 0, 1}, {1, true, 0.5, 15}, {});
    ASSERT_EQ(images.size(), 1u);
    const Mat3 upR = expSO3(upRot);
    // Its viewing axis is parallel to the vertical, so there is no horizon to turn the image to.
    // The pose must be the plain extrinsic rotation, with only the file's axes applied.
    EXPECT_LT(matDiff(images[0].c2w.R, upR.mul(E57Export::e57PinToCam())), 1e-12);
    // A tilted camera is levelled against the given vertical, not +Z.
    const Vec3 v = Vec3{0.2, 0, 1} / norm(Vec3{0.2, 0, 1});
    images = E57Export::photoImages(frames, {cams[0]}, walk, v, {1, true, 0.5, 15}, {});
    ASSERT_EQ(images.size(), 1u);
    // Levelled means that the image's x axis is at right angles to the given vertical. That
    // vertical leans in the camera's forward direction here, so the check is made against v and
    // not against z.
    EXPECT_NEAR(dot(images[0].c2w.R.mul(E57Export::e57PinToCam().transpose()).c0, v), 0, 1e-12);
    // An undecodable chosen frame is skipped; the numbers stay consecutive.
    frames[1].jpeg = share(Bytes{9, 9});
    images = E57Export::photoImages(frames, {cams[0]}, walk, {0, 0, 1}, {}, {});
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[1].name, "front_0001.jpg");
    EXPECT_EQ(images[1].time, 12);
}

// Runs the Python checker on a written file and returns its JSON report. Without a blob folder it
// works in the "lengths" mode; with one it runs in the "pil" mode and the pictures end up in that
// folder, which the callers create first. A failed run reports the checker's own error text and
// gives an empty object.
json checkFile(const std::string& path, const std::string& blobs = "") {
    std::vector<std::string> args = {path, "lengths"};
    if (!blobs.empty()) args = {path, "pil", blobs};
    auto r = quarlis::testing::runPython(quarlis::testing::kE57Check, args, "python3-crcmod python3-lxml python3-pil");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return json::object();
    return json::parse(r.out);
}

// A 10 x 10 x 10 grid read from the digits of i: point 347 is at x = 7, y = 4, z = 1.5. The
// intensity wraps at 256, so the same point has 347 - 256 = 91. The coordinates are small whole
// numbers and halves, which a float holds exactly.
PointCloud smallCloud() {
    PointCloud c;
    for (int i = 0; i < 1000; ++i) {
        c.x.push_back(float(i % 10));
        c.y.push_back(float(i / 10 % 10));
        c.z.push_back(float(i / 100) * 0.5f);
        c.intensity.push_back(uint8_t(i));
    }
    return c;
}

// Collects the stderr of the whole process while run() works. Google Test allows one stderr
// capture at a time, so calls must not be nested.
std::string captured(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// The model is read from the first camera even when that one is blank: the third row stays empty
// although the second camera has a model.
TEST(E57Utilities, SensorModelFromTheFirstCamera) {
    auto cam = [](const char* name, const char* model) {
        CameraCalibration c;
        c.name = name;
        c.deviceModel = model;
        return c;
    };
    const struct {
        const char* name;
        std::vector<CameraCalibration> cameras;
        std::string model;
    } cases[] = {
        {"no camera", {}, ""},
        {"the first camera's", {cam("front", "DIZ7"), cam("left", "DIZ7")}, "DIZ7"},
        {"only a later camera has one", {cam("front", ""), cam("left", "JMK1")}, ""},
        {"the first one wins", {cam("front", "JMK1"), cam("left", "DIZ7")}, "JMK1"},
    };
    for (const auto& c : cases) EXPECT_EQ(E57Export::sensorModel(c.cameras), c.model) << c.name;
}

// Drives the C entry without any pictures. The result is the number of images, hence 0 for a good
// export of a cloud alone and -1 for a failure.
TEST(E57Entry, CloudAloneAndFailures) {
    TempDir dir;
    fs::create_directories(dir.file("scan"));
    const int64_t h = CloudStore::add(smallCloud());
    TrajStore::set({});
    struct Case {
        const char* name;
        std::vector<TrajPose> stored;
        const char* folderFile;  // written as the folder's trajectoire.txt
        const char* out;
        int64_t result;
        std::vector<std::string> lines;
    };
    const Trajectory three = {{1700000000, at(0, 0, 0)}, {1700000001, at(1, 0, 0)}, {1700000002, at(2, 0, 0)}};
    // The rows settle where the trajectory comes from: the stored one first, then the folder's
    // trajectoire.txt, and without either the cloud is still written. The last row aims at a
    // folder that does not exist, and the export does not create it.
    const Case cases[] = {
        {"no trajectory anywhere", {}, nullptr, "a.e57", 0,
         {"E57 complet : trajectoire du dossier, 0 poses\n",
          "E57 complet : pas de trajectoire dans le dossier → nuage seul\n"}},
        {"the folder's file", {}, "1600000000 0 0 0 0 0 0 1\n1600000010 1 0 0 0 0 0 1\n", "b.e57", 0,
         {"E57 complet : trajectoire du dossier, 2 poses\n",
          "E57 complet : pas de vidéo 360 dans le dossier → nuage seul\n"}},
        {"the stored trajectory wins", three, "1600000000 0 0 0 0 0 0 1\n", "c.e57", 0,
         {"E57 complet : trajectoire en mémoire, 3 poses\n"}},
        {"unwritable output", {}, nullptr, "missing/d.e57", -1, {"E57 complet : "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrajStore::set(c.stored);
        // All rows share the folder, so the file left by the previous row is removed first.
        // Removing a file that is not there is no error.
        fs::remove(dir.file("scan/trajectoire.txt"));
        if (c.folderFile) writeFile(dir.file("scan/trajectoire.txt"), c.folderFile);
        int64_t result = 0;
        const std::string log = captured([&] { result = doduz_export_e57(dir.file("scan").c_str(), h, dir.file(c.out).c_str(), 5.0); });
        EXPECT_EQ(result, c.result) << log;
        // Progress must end at 1.0 in the failing row as well, so that someone who polls it sees
        // the end in both cases.
        EXPECT_EQ(doduz_progress(), 1.0);
        for (const auto& line : c.lines) EXPECT_TRUE(has(log, line)) << log;
        if (c.result < 0) continue;
        const json f = checkFile(dir.file(c.out));
        EXPECT_TRUE(f["images"].empty());
        EXPECT_EQ(f["name"], "scan");
        EXPECT_EQ(f["meta"]["description"], "Scan LiDAR mobile 3ZUviverav, exporté par Quarlis");
        EXPECT_EQ(f["meta"]["sensorVendor"], "3ZUviverav");
        EXPECT_EQ(f["meta"]["sensorSoftwareVersion"], "Quarlis");
        EXPECT_TRUE(f["meta"]["sensorModel"].is_null());
        // The file counts GPS seconds: the GPS epoch is 315964800 in Unix time, and GPS runs 18
        // leap seconds ahead of UTC. A Unix time of 1600000000 thus becomes 1600000000 - 315964782
        // = 1284035218.
        const double gps = 315964800 - 18;
        if (c.folderFile || !c.stored.empty()) {
            const double first = c.stored.empty() ? 1600000000 : c.stored.front().time;
            const double last = c.stored.empty() ? 1600000010 : c.stored.back().time;
            EXPECT_NEAR(f["meta"]["acquisitionStart"].get<double>(), first - gps, 1e-3);
            EXPECT_NEAR(f["meta"]["acquisitionEnd"].get<double>(), last - gps, 1e-3);
        } else {
            // Without a trajectory there is no time to give, and the field is left out instead of
            // being written as 0.
            EXPECT_TRUE(f["meta"]["acquisitionStart"].is_null());
        }
        const PointCloud back = CloudReader::readE57(dir.file(c.out));
        // Compared for exact equality: the coordinates must survive the trip through the file
        // without rounding.
        EXPECT_EQ(back.x, CloudStore::get(h)->x);
        EXPECT_EQ(back.z, CloudStore::get(h)->z);
    }
    // A closed handle: -1, progress at 1.0, nothing said, nothing written.
    CloudStore::remove(h);
    // Moved away from 1.0 first, or the check below would pass on the value left by the previous
    // export.
    Progress::set(0.3);
    int64_t result = 0;
    const std::string log = captured([&] { result = doduz_export_e57(dir.file("scan").c_str(), h, dir.file("e.e57").c_str(), 5.0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(doduz_progress(), 1.0);
    EXPECT_FALSE(has(log, "E57 complet")) << log;
    EXPECT_FALSE(fs::exists(dir.file("e.e57")));
    TrajStore::set({});
}

// Gathers the distances, in photo pixels, between where markers are measured and where they should
// be. One object is passed through all photos, so the limits are applied to the whole set.
struct MarkerFit {
    int checked = 0;
    double worst = 0;
    double worstLarge = 0;  // markers 60 px across or more
    int large = 0;
    std::vector<double> errors;
};

// Projects each marker seen whole by the photo through its stored pose and
// focal length and measures the painted square's centroid in the picture.
void fitMarkers(const json& image, const ImageColorizer::Decoded& pic, const quarlis::scansim::Scene& scene,
                const std::vector<quarlis::scansim::PaintedMarker>& markers, MarkerFit& fit) {
    const auto& q = image["rotation"];
    // The file stores w first, whereas the Quaternion here takes x, y, z, w, hence the order 1, 2,
    // 3, 0.
    const Quaternion quat{q[1].get<double>(), q[2].get<double>(), q[3].get<double>(), q[0].get<double>()};
    const Mat3 cam = Mat3::fromQuaternion(quat).mul(E57Export::e57PinToCam().transpose());
    const Vec3 centre{image["translation"][0].get<double>(), image["translation"][1].get<double>(),
                      image["translation"][2].get<double>()};
    // Both lengths are in metres in the file; their quotient is the focal length in pixels that
    // the projection needs.
    const double f = image["focalLength"].get<double>() / image["pixelWidth"].get<double>();
    const double cx = image["principalPointX"].get<double>(), cy = image["principalPointY"].get<double>();
    auto project = [&](const Vec3& p, double& u, double& v) {
        const Vec3 pc = cam.transpose().apply(p - centre);
        // Points behind the camera or closer than 0.3 m are refused before the division by pc.z,
        // which would otherwise mirror them or blow up.
        if (pc.z < 0.3) return false;
        u = f * pc.x / pc.z + cx;
        v = f * pc.y / pc.z + cy;
        return true;
    };
    for (const auto& m : markers) {
        // The two directions in the plane of the marker: for a wall across x (axis 0) they are y
        // and z, for axis 2 they are x and y.
        const int a = (m.axis + 1) % 3, b = (m.axis + 2) % 3;
        std::vector<Vec3> probes = {m.centre};
        for (double da : {-1.0, -0.5, 0.0, 0.5, 1.0})
            for (double db : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
                Vec3 p = m.centre;
                // The 5 x 5 grid of probes stops at 95 % of the half size, so that rounding at the
                // very edge does not make a ray miss the marker.
                p[a] += da * m.half * 0.95;
                p[b] += db * m.half * 0.95;
                probes.push_back(p);
            }
        bool whole = true;
        std::vector<std::pair<double, double>> corners;
        for (const Vec3& p : probes) {
            double u = 0, v = 0;
            const Vec3 d = p - centre;
            const double dist = norm(d);
            const auto hit = scene.intersect(centre, d / dist, 1e-4, dist + 1);
            // A marker counts as seen whole when each probe lies at least 8 pixels inside the
            // picture, is no more than 5 m away, and is the first surface its ray meets, to within
            // 1 mm. The ray's direction has length 1, so hit->t is a distance. project() comes
            // first because it fills u and v, and !hit stands before the use of hit->t.
            if (!project(p, u, v) || u < 8 || v < 8 || u > pic.w - 8 || v > pic.h - 8 || !hit ||
                std::fabs(hit->t - dist) > 1e-3 || dist > 5) {
                whole = false;
                break;
            }
            corners.push_back({u, v});
        }
        if (!whole) continue;
        // Seen at less than 60 degrees from the face's normal.
        Vec3 n;
        n[m.axis] = 1;
        // The cosine of 60 degrees is 0.5. The absolute value is taken because n follows the axis
        // and may point away from the camera.
        if (std::fabs(dot(n, (m.centre - centre) / norm(m.centre - centre))) < 0.5) continue;
        double u0 = 0, v0 = 0;
        project(m.centre, u0, v0);
        double span = 0;
        // This is a half width: the largest offset from the centre, across or down, over all
        // probes. A span of 30 therefore means a marker about 60 pixels across.
        for (const auto& [u, v] : corners) span = std::max({span, std::fabs(u - u0), std::fabs(v - v0)});
        if (span < 6) continue;  // too small to measure well
        const int r = int(span) + 12;
        double su = 0, sv = 0;
        int count = 0;
        for (int y = int(v0) - r; y <= int(v0) + r; ++y)
            for (int x = int(u0) - r; x <= int(u0) + r; ++x) {
                if (x < 0 || y < 0 || x >= pic.w || y >= pic.h) continue;
                const uint8_t* p = &pic.rgb[(size_t(y) * size_t(pic.w) + size_t(x)) * 3];
                // The paint shows as strong red and blue with little green. The gap between the
                // limits of 170 and 100 leaves room for shading and JPEG colour loss.
                if (p[0] > 170 && p[1] < 100 && p[2] > 170) {
                    su += x;
                    sv += y;
                    ++count;
                }
            }
        // Where the painted square should show: the centroid of the pixels
        // whose rays meet it (off the axis a pinhole stretches the outer half).
        double eu = 0, ev = 0;
        int inside = 0;
        for (int y = int(v0) - r; y <= int(v0) + r; ++y)
            for (int x = int(u0) - r; x <= int(u0) + r; ++x) {
                const Vec3 d = cam.apply({(x - cx) / f, (y - cy) / f, 1});
                // Meets the pixel's ray with the plane of the marker: the distance to the plane
                // along the axis divided by the ray's progress along it. A negative t would be a
                // hit behind the camera and is refused below.
                const double t = (m.centre[m.axis] - centre[m.axis]) / d[m.axis];
                const Vec3 p = centre + d * t;
                if (t > 0 && std::fabs(p[a] - m.centre[a]) <= m.half && std::fabs(p[b] - m.centre[b]) <= m.half) {
                    eu += x;
                    ev += y;
                    ++inside;
                }
            }
        ASSERT_GT(inside, 0);
        // From here on u0 and v0 are the expected centroid. They must not change earlier, since
        // both loops place their windows round the projected centre and have to cover the same
        // pixels.
        u0 = eu / inside;
        v0 = ev / inside;
        const double area = inside;
        // At least half of the expected area must show the paint. Since inside is above 0, this
        // also ensures that count is not 0 in the division below.
        ASSERT_GT(count, 0.5 * area) << "no marker near its projection (" << u0 << ", " << v0 << ") in "
                                      << image["name"];
        const double err = std::hypot(su / count - u0, sv / count - v0);
        fit.errors.push_back(err);
        fit.worst = std::max(fit.worst, err);
        if (span >= 30) {
            fit.worstLarge = std::max(fit.worstLarge, err);
            ++fit.large;
        }
        ++fit.checked;
    }
}

// Runs the full path on a simulated walk: extraction, export, checks on the file, then the export
// again on the true poses to measure the markers, and last the panoramas with a substitute
// builder.
TEST(E57Entry, ScansimScanWithCamerasAndMarkers) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 9;
    o.pointsPerSweep = 6000;
    o.scanName = "photos";
    o.writeLabels = false;
    o.cameras.enabled = o.cameras.left = true;
    o.cameras.width = 480;
    o.cameras.height = 640;
    o.cameras.supersample = 1;
    o.cameras.rate = 4;
    o.cameras.blurFrames = {9, 14, 21, 26};
    o.operatorVisible = false;  // hands in the pictures would hide markers the scene shows
    // The scene is built from the same storeys, seed and attic as the scan, so it can later tell
    // which markers a photo sees. The lambda also stores the markers in o, and must therefore run
    // before generateScan, which paints them into the pictures.
    const quarlis::scansim::Scene scene = [&] {
        auto s = quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic);
        o.markers = quarlis::scansim::wallMarkers(s);
        for (const auto& m : o.markers) s.addMarker(m);
        return s;
    }();
    const std::string folder = dir.file("scan");
    const auto scan = quarlis::scansim::generateScan(folder, o);
    ASSERT_TRUE(scan.ok) << scan.error;

    EngineOptions::reset();
    setEnvVar("DODUZ_VARU", "0");
    // Points the user's data folder into the temporary folder for the length of the test.
    setEnvVar("XDG_DATA_HOME", dir.file("home"));
    int64_t h = 0;
    std::string log = captured([&] { h = doduz_extract_bag(scan.bagPath.c_str(), 0); });
    setEnvVar("DODUZ_VARU", std::nullopt);
    ASSERT_GT(h, 0) << log;
    // The extraction leaves its trajectory in the store, and the export below is expected to pick
    // it up from there.
    const size_t poses = TrajStore::get().size();
    ASSERT_GT(poses, 10u);

    // The export, its progress polled from another thread.
    Progress::set(0);  // the extraction left 1.0
    std::atomic<bool> done{false};
    std::vector<double> seen;
    std::thread poll([&] {
        while (!done) {
            // The polling thread is the sole user of `seen` until it is joined; the main thread
            // adds the final value after that, so the atomic flag is all the two share.
            seen.push_back(doduz_progress());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int64_t n = 0;
    const std::string out = dir.file("out.e57");
    log = captured([&] { n = doduz_export_e57(folder.c_str(), h, out.c_str(), 5.0); });
    done = true;
    poll.join();
    seen.push_back(doduz_progress());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress went back";
    EXPECT_EQ(seen.back(), 1.0);
    // From here n is the number of images, and it must agree with the file.
    ASSERT_GT(n, 2) << log;
    for (const char* line : {"calibration front : rotation axe·angle (", "convention rotation",
                             "E57 complet : pas de vidéo 360 dans le dossier → nuage seul\n",
                             "verticale IMU dans le repère du nuage : (",
                             "E57 complet : image-bag ", " photos, caméras calibrées front, left\n",
                             " photos de caméra posées (une tous les 0.5 m ou 15°, la plus nette de l'intervalle, 2048 px)\n"})
        EXPECT_TRUE(has(log, line)) << line << "\n" << log;
    EXPECT_TRUE(has(log, "E57 complet : trajectoire en mémoire, " + std::to_string(poses) + " poses\n")) << log;

    fs::create_directories(dir.file("blobs"));
    const json f = checkFile(out, dir.file("blobs"));
    ASSERT_EQ(f["images"].size(), size_t(n));
    EXPECT_EQ(f["name"], "scan");
    EXPECT_EQ(f["meta"]["sensorModel"], "DIZ7");
    std::map<std::string, int> perCamera;
    double lastTime = 0;
    std::string lastCam;
    for (const auto& im : f["images"]) {
        const std::string name = im["name"];
        const std::string camName = name.substr(0, name.find('_'));
        char expected[64];
        // The counter starts at 0 for each camera and goes up after use, so this demands
        // front_0000, front_0001 and so on without gaps, whatever order the cameras come in.
        std::snprintf(expected, sizeof expected, "%s_%04d.jpg", camName.c_str(), perCamera[camName]++);
        EXPECT_EQ(name, expected);
        EXPECT_EQ(im["description"], "Scanner camera " + camName +
                                         ", rectified pinhole 100°, roll levelled, pose from LiDAR trajectory");
        EXPECT_EQ(im["representation"], "pinholeRepresentation");
        EXPECT_EQ(im["width"], 2048);
        EXPECT_EQ(im["height"], 2048);
        // A pixel is written as 1e-6 m wide, so about 859 pixels become 8.59e-4 m.
        EXPECT_NEAR(im["focalLength"].get<double>(), 2048 / (2 * std::tan(50 * kPi / 180)) * 1e-6, 1e-12);
        EXPECT_EQ(im["principalPointX"], 1024.0);
        // Every image must name the same scan identifier, which ties it to the cloud.
        EXPECT_EQ(im["data3D"], "{00000000-0000-4000-8000-000000000002}");
        const double t = im["time"].get<double>();
        // Times rise within one camera; with the next camera they start again from the beginning
        // of the walk, so the comparison is skipped there.
        if (camName == lastCam) {
            EXPECT_GT(t, lastTime);
        }
        lastCam = camName;
        lastTime = t;
    }
    EXPECT_GT(perCamera["front"], 0);
    EXPECT_GT(perCamera["left"], 0);
    const PointCloud back = CloudReader::readE57(out);
    const CloudRef cloud = CloudStore::get(h);
    EXPECT_EQ(back.x, cloud->x);
    EXPECT_EQ(back.y, cloud->y);
    EXPECT_EQ(back.z, cloud->z);
    ASSERT_EQ(back.intensity.size(), cloud->intensity.size());

    // The fourth argument changes nothing.
    const std::string again = dir.file("again.e57");
    captured([&] { EXPECT_EQ(doduz_export_e57(folder.c_str(), h, again.c_str(), 123.0), n); });
    // The files must match byte for byte, which also means that the export writes nothing that
    // changes from run to run, such as the moment of writing or a random identifier.
    EXPECT_EQ(quarlis::testing::readFile(again), quarlis::testing::readFile(out));

    // On the true trajectory (the scene's frame) the markers land on their
    // projections through each photo's stored pose, and the rows stay level.
    std::vector<TrajPose> truth;
    for (const auto& p : quarlis::scansim::readTum(folder + "/truth/truth.tum")) truth.push_back({p.time, p.pose});
    // Replaces the extraction's trajectory in the store, so the same C entry now poses the photos
    // in the frame of the simulated building.
    TrajStore::set(truth, folder);
    const std::string posed = dir.file("truth.e57");
    captured([&] { ASSERT_GT(doduz_export_e57(folder.c_str(), h, posed.c_str(), 5.0), 2); });
    fs::create_directories(dir.file("truth-blobs"));
    const json g = checkFile(posed, dir.file("truth-blobs"));
    MarkerFit fit;
    std::set<std::pair<std::string, long long>> blurred;  // camera, stamp in ms
    for (const std::string& line : lignes(quarlis::testing::readFile(folder + "/truth/frames.csv"), true)) {
        if (line[0] == '#') continue;
        std::vector<std::string> fields;
        // Splits on single spaces. When no space is left, b becomes the line's length, the last
        // field is taken, and a = b + 1 ends the loop.
        for (size_t a = 0, b; a <= line.size(); a = b + 1) {
            b = std::min(line.find(' ', a), line.size());
            fields.push_back(line.substr(a, b - a));
        }
        // Field 0 is the camera, field 3 the stamp in seconds and field 12 is "1" for a blurred
        // picture. The stamp is kept as whole milliseconds so that it can be a key in a set.
        if (fields.size() >= 13 && fields[12] == "1")
            blurred.insert({fields[0], std::llround(*parseDouble(fields[3]) * 1000)});
    }
    int chosenBlurred = 0;
    for (const auto& im : g["images"]) {
        const Quaternion q{im["rotation"][1].get<double>(), im["rotation"][2].get<double>(),
                           im["rotation"][3].get<double>(), im["rotation"][0].get<double>()};
        const Mat3 R = Mat3::fromQuaternion(q);
        // Image axis 1 is minus the picture's x: horizontal in the scene.
        EXPECT_LT(std::fabs(R.c1.z), std::sin(0.5 * kPi / 180)) << im["name"];
        const std::string bytes = quarlis::testing::readFile(dir.file("truth-blobs/" + im["name"].get<std::string>()));
        const auto pic = ImageColorizer::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(pic);
        const std::string camName = im["name"].get<std::string>().substr(0, im["name"].get<std::string>().find('_'));
        // The frame's time, back from the file's GPS seconds.
        const double t = im["time"].get<double>() + 315964800 - 18;
        // Blurred pictures spread the markers: measured on sharp ones only.
        bool isBlurred = false;
        // The stamps are rounded to milliseconds and the times went through GPS seconds, so they
        // are matched to within 10 ms. At 4 pictures a second the neighbours are 250 ms away and
        // cannot be confused.
        for (const auto& [name, ms] : blurred) isBlurred |= name == camName && std::fabs(double(ms) / 1000 - t) < 0.01;
        if (isBlurred) {
            ++chosenBlurred;
            continue;
        }
        fitMarkers(im, *pic, scene, o.markers, fit);
    }
    // Sorted so that the middle entry is the median.
    std::sort(fit.errors.begin(), fit.errors.end());
    std::printf("[ markers ] %d markers in %zu photos: median %.2f px, worst %.2f px; %d of 60 px or more: worst %.2f px\n",
                fit.checked, g["images"].size(), fit.errors.empty() ? 0.0 : fit.errors[fit.errors.size() / 2],
                fit.worst, fit.large, fit.worstLarge);
    // Guards against an empty success: without a minimum of markers the limits below would hold
    // for too few measurements to mean anything.
    EXPECT_GE(fit.checked, 20);
    EXPECT_GE(fit.large, 20);
    // Nearest-pixel resampling of 480 x 640 fisheyes (one source pixel is
    // about 4.7 photo pixels) and their 4:2:0 colour move a small marker's
    // centroid by up to half a source pixel; markers 60 px across (13 source
    // pixels) average that out.
    EXPECT_LE(fit.errors[fit.errors.size() / 2], 1.0);
    // Half a source pixel is about 4.7 / 2 = 2.35 photo pixels, just under this limit.
    EXPECT_LE(fit.worst, 2.5);
    EXPECT_LE(fit.worstLarge, 2.0);
    std::printf("[ markers ] %d of %zu blurred frames chosen\n", chosenBlurred, blurred.size());

    // With a 360 video found and built, panoramas come first; DODUZ_E57_PHOTOS=0
    // removes the photos only.
    fs::create_directories(folder + "/360");
    // The content is not a real video. The file needs the right folder and ending to be found, and
    // the substitute builder below never opens it.
    writeFile(folder + "/360/walk.dido", "video");
    std::vector<double> times;
    // Every 50th true pose gives a frame, so each frame time lies on the trajectory.
    for (size_t i = 0; i < truth.size(); i += 50) times.push_back(truth[i].time);
    const Built360 cam = camera360(times);
    int builds = 0;
    size_t imuSeen = 0;
    // Stands in for the synchronisation of the video. It checks what the export passes on (the
    // folder, the full trajectory, the IMU samples) and returns the synthetic camera whose
    // pictures must then appear in the file.
    const Build360 fake = [&](const std::string& where, const std::vector<ImuSample>& imu, const PointCloud&,
                              const Trajectory& traj) -> std::optional<Built360> {
        ++builds;
        imuSeen = imu.size();
        EXPECT_EQ(where, folder);
        EXPECT_EQ(traj.size(), truth.size());
        return cam;
    };
    for (const char* photos : {"1", "0"}) {
        SCOPED_TRACE(std::string("DODUZ_E57_PHOTOS=") + photos);
        setEnvVar("DODUZ_E57_PHOTOS", photos);
        std::vector<std::string> lines;
        std::vector<double> progress;
        const auto r = E57Export::complet(folder, *cloud, dir.file("pano.e57"), 5.0, {}, truth,
                                          [&](double p) { progress.push_back(p); },
                                          [&](const std::string& l) { lines.push_back(l); }, fake);
        EXPECT_EQ(r.corr, 0.87);
        EXPECT_GT(imuSeen, 1000u);
        const json p = checkFile(dir.file("pano.e57"));
        size_t panos = 0;
        for (const auto& im : p["images"])
            if (im["representation"] == "sphericalRepresentation") {
                EXPECT_EQ(im["name"].get<std::string>().rfind("pano", 0), 0u);
                // The elements of a JSON array lie next to each other, so the pointer difference
                // is the index of im. The count of panoramas so far equals that index only if
                // nothing else comes before them.
                EXPECT_EQ(panos++, size_t(&im - &p["images"][0]));
            }
        EXPECT_GT(panos, 3u);
        // With the photos switched off the file holds exactly the panoramas; with them on it must
        // hold more.
        EXPECT_EQ(p["images"].size() > panos, std::string(photos) == "1");
        EXPECT_EQ(r.images, int64_t(p["images"].size()));
        EXPECT_EQ(r.message, std::to_string(r.images) + " images");
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "E57 complet : " + std::to_string(panos) + " panoramas posés (corrélation gyro 0.87)"),
                  lines.end());
        EXPECT_EQ(progress.front(), 0.05);
        // The builder's share ends at 0.2, which is where the panoramas' share begins.
        EXPECT_EQ(progress[1], 0.2);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 1.0);
    }
    setEnvVar("DODUZ_E57_PHOTOS", std::nullopt);
    // One build for each of the two exports: switching the photos off does not skip the video, and
    // no export builds it twice.
    EXPECT_EQ(builds, 2);
    // No synchronisation: no panoramas, the photos still come.
    std::vector<std::string> lines;
    // No builder is passed this time, and the file in the 360 folder cannot be synchronised. The
    // correlation stays 0, the log says so, and the photos are exported all the same.
    const auto r = E57Export::complet(folder, *cloud, dir.file("nosync.e57"), 5.0, {}, truth, {},
                                      [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(r.corr, 0);
    EXPECT_GT(r.images, 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "E57 complet : synchro vidéo 360 impossible → nuage seul"), lines.end());
    setEnvVar("XDG_DATA_HOME", std::nullopt);
    // The store of clouds and the stored trajectory outlive the test, so both are emptied for
    // whatever runs next.
    doduz_close_cloud(h);
    TrajStore::set({});
}

}  // namespace
}  // namespace talvex
