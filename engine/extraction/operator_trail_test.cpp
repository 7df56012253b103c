/*
 * Checks the removal of the operator's points at three scales: small hand-computed clouds, a
 * thousand points split among varying numbers of processors, and a simulated corridor walk with a
 * truth label per point. The tests build a cloud and a trajectory, capture standard output around
 * the call, then compare the surviving points and their attributes with what was expected. Where
 * the summary line matters its text is compared too, so a change of wording or number format fails
 * here.
 */
#include "engine/extraction/operator_trail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>

#include "engine/core/common/parallel.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/truth_cloud.h"

namespace talvex {
namespace {

struct P {
    float x, y, z;
};

// Fills the coordinates alone; the other attributes stay empty until a test sets them.
PointCloud cloudOf(const std::vector<P>& pts) {
    PointCloud c;
    for (const P& p : pts) {
        c.x.push_back(p.x);
        c.y.push_back(p.y);
        c.z.push_back(p.z);
    }
    return c;
}

// The rotation is a placeholder, since the removal reads just the time and the translation of a
// pose.
std::vector<TrajPose> trajOf(const std::vector<std::pair<double, Vec3>>& poses) {
    std::vector<TrajPose> t;
    for (const auto& [time, p] : poses) t.push_back({time, {Mat3::identity(), p}});
    return t;
}

std::vector<float> xsOf(const PointCloud& c) { return c.x; }

// Runs each case through the same checks; the number of times given, compared with the number of
// points, decides which mode is exercised.
TEST(OperatorTrail, KeepsTheRightPoints) {
    struct Case {
        const char* name;
        std::vector<P> points;
        std::vector<float> times;  // empty or partial: the cylinder mode
        double timeBase;
        std::vector<std::pair<double, Vec3>> poses;
        double radius;
        std::vector<float> keptX;  // x of the kept points, in order
        const char* line;          // the summary line, "" when nothing goes
    };
    // In the first case the scanner is at x = 1 at time 101, so the point 0.45 m aside goes and
    // the one 0.55 m aside stays. In the second, times 100 and 109 are clamped to the end poses
    // and both points lie 0.2 m away; the last point, at time 102, is 0.8 m from the midpoint and
    // stays. With poses 2e-10 s apart, f is 1e-10 / 1e-9 = 0.1, which puts the scanner at x = 1
    // instead of 5. In the height case the band runs from 0.15 to 1.95 m, and the point exactly
    // 0.55 m away stays.
    const Case cases[] = {
        {"midway between two poses: the midpoint of their positions",
         {{1.0f, 0.45f, 0}, {1.0f, 0.55f, 0}, {1.6f, 0, 0}},
         {1.0f, 1.0f, 1.0f},
         100,
         {{100, {0, 0, 0}}, {102, {2, 0, 0}}},
         0.5,
         {1.0f, 1.6f},
         "Trace opérateur : 1 points supprimés (proximité par instant, r=0.5 m)\n"},
        {"before the first pose, after the last, negative time",
         {{0.2f, 0, 0}, {1.8f, 0, 0}, {0, 0, 0}, {0.2f, 0, 0}},
         {0.0f, 9.0f, -0.5f, 2.0f},
         100,
         {{101, {0, 0, 0}}, {103, {2, 0, 0}}},
         0.5,
         {0, 0.2f},
         "Trace opérateur : 2 points supprimés (proximité par instant, r=0.5 m)\n"},
        {"exactly r away is kept",
         {{0.5f, 0, 0}, {0, 0.49f, 0}},
         {0, 0},
         0,
         {{0, {0, 0, 0}}},
         0.5,
         {0.5f},
         "Trace opérateur : 1 points supprimés (proximité par instant, r=0.5 m)\n"},
        {"two poses nearly at the same time: the divisor is 1e-9",
         {{1.0f, 0, 0}, {5.0f, 0, 0}},
         {1e-10f, 1e-10f},
         1,
         {{1, {0, 0, 0}}, {1 + 2e-10, {10, 0, 0}}},
         0.5,
         {5.0f},
         "Trace opérateur : 1 points supprimés (proximité par instant, r=0.5 m)\n"},
        {"cylinder: the height band around a pose at 1.5 m",
         {{0.3f, 0, 0.2f}, {0.3f, 0, 0.1f}, {0.3f, 0, 2.0f}, {0.55f, 0, 1.5f}, {0, 0.3f, 1.9f}, {0, -0.2f, 1.0f}},
         {},
         0,
         {{0, {0, 0, 1.5}}},
         0.55,
         {0.3f, 0.3f, 0.55f},
         "Trace opérateur : 3 points supprimés (cylindre r=0.55 m le long de la trajectoire)\n"},
        {"partial times: cylinder along every position, neighbour cells searched",
         {{-0.1f, 0, 0}, {2.05f, 0.3f, 0}, {1.0f, 0.6f, 0}, {10, 0, 0}},
         {0.0f},
         50,
         {{0, {0, 0, 0}}, {1, {1.0, 0, 0}}, {2, {2.0, 0, 0}}},
         0.55,
         {1.0f, 10},
         "Trace opérateur : 2 points supprimés (cylindre r=0.55 m le long de la trajectoire)\n"},
        {"radius 1: shortest text",
         {{0.5f, 0, 0}},
         {},
         0,
         {{0, {0, 0, 0}}},
         1.0,
         {},
         "Trace opérateur : 1 points supprimés (cylindre r=1.0 m le long de la trajectoire)\n"},
        {"nothing near: unchanged, no line", {{5, 5, 5}}, {}, 0, {{0, {0, 0, 0}}}, 0.55, {5}, ""},
        {"no pose: unchanged", {{0, 0, 0}}, {}, 0, {}, 0.55, {0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud = cloudOf(c.points);
        cloud.time = c.times;
        cloud.timeBase = c.timeBase;
        // Normals are present in each case, so that both their loss and their survival can be
        // seen.
        cloud.normals.assign(3 * c.points.size(), 1.0f);
        const bool perInstant = c.times.size() == c.points.size();
        ::testing::internal::CaptureStdout();
        removeOperatorTrail(cloud, trajOf(c.poses), c.radius);
        // The whole capture is compared, so an empty expected line means that nothing at all was
        // written. The capture redirects the file descriptor, which is why it also sees text sent
        // by a raw write.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(xsOf(cloud), c.keptX);
        const bool changed = c.keptX.size() != c.points.size();
        // Normals go whenever a point goes; times stay only per instant.
        EXPECT_EQ(cloud.normals.size(), changed ? 0u : 3 * c.points.size());
        if (changed) {
            EXPECT_EQ(cloud.time.size(), perInstant ? c.keptX.size() : 0u);
            // In cylinder mode the base falls back to its default of 0 together with the dropped
            // times.
            EXPECT_EQ(cloud.timeBase, perInstant ? c.timeBase : 0.0);
        } else {
            EXPECT_EQ(cloud.time, c.times);
        }
    }
}

// The points at x = 0 and 0.1 are within the radius of the single pose, so the second and fourth
// entries of each array must remain.
TEST(OperatorTrail, CarriesColourAndIntensityOfKeptPoints) {
    PointCloud c = cloudOf({{0, 0, 0}, {3, 0, 0}, {0.1f, 0, 0}, {4, 0, 0}});
    c.intensity = {1, 2, 3, 4};
    c.red = {10, 20, 30, 40};
    c.green = {11, 21, 31, 41};
    c.blue = {12, 22, 32, 42};
    // These two fields are set to non-default values to show that a removal resets them.
    c.geoOffsetX = 5;
    c.epsg = 2154;
    PointCloud shortColour = c;
    // One red value fewer than there are points makes the colour unusable as a whole: green and
    // blue are complete but must disappear too, while intensity is unaffected.
    shortColour.red.pop_back();
    ::testing::internal::CaptureStdout();
    removeOperatorTrail(c, trajOf({{0, {0, 0, 0}}}), 0.55);
    removeOperatorTrail(shortColour, trajOf({{0, {0, 0, 0}}}), 0.55);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.x, (std::vector<float>{3, 4}));
    EXPECT_EQ(c.intensity, (std::vector<uint8_t>{2, 4}));
    EXPECT_EQ(c.red, (std::vector<uint8_t>{20, 40}));
    EXPECT_EQ(c.green, (std::vector<uint8_t>{21, 41}));
    EXPECT_EQ(c.blue, (std::vector<uint8_t>{22, 42}));
    // The result is built from a fresh cloud, so the offset and the code come back as 0.
    EXPECT_EQ(c.geoOffsetX, 0);
    EXPECT_EQ(c.epsg, 0);
    EXPECT_EQ(shortColour.x.size(), 2u);
    EXPECT_TRUE(shortColour.red.empty() && shortColour.green.empty() && shortColour.blue.empty());
    EXPECT_EQ(shortColour.intensity, (std::vector<uint8_t>{2, 4}));
}

// The kept points close up in their order, with their own attributes,
// however many chunks share the work (points removed at both ends, in the
// middle and around chunk boundaries).
TEST(OperatorTrail, KeptPointsInOrderWhateverTheProcessors) {
    PointCloud base;
    std::vector<std::pair<double, Vec3>> poses;
    for (int i = 0; i < 1000; ++i) {
        base.x.push_back(float(i));
        base.y.push_back(0);
        base.z.push_back(0);
        // The moduli differ between attributes and stay below 256, so the values fit a byte and an
        // array shifted against the others shows up as a mismatch.
        base.intensity.push_back(uint8_t(i % 251));
        base.red.push_back(uint8_t(i % 7));
        base.green.push_back(uint8_t(i % 11));
        base.blue.push_back(uint8_t(i % 13));
        base.time.push_back(float(i));
    }
    // The scanner stands on every point whose index is a multiple of 37 at its time.
    for (int i = 0; i < 1000; ++i) poses.push_back({double(i), {i % 37 == 0 ? double(i) : 1e6, 0, 0}});
    // The multiples of 37 run from 0 to 999, so 28 points go, including the first and the last,
    // and 972 stay.
    std::vector<float> expected;
    for (int i = 0; i < 1000; ++i)
        if (i % 37 != 0) expected.push_back(float(i));
    // 1000 is divisible by neither 3 nor 17, which rules out chunks of equal size for those
    // counts.
    for (int processors : {1, 3, 17}) {
        SCOPED_TRACE(processors);
        setProcessorCountForTesting(processors);
        PointCloud c = base;
        ::testing::internal::CaptureStdout();
        removeOperatorTrail(c, trajOf(poses), 0.55);
        ::testing::internal::GetCapturedStdout();
        // Must hold before the loop below, which takes the original index of a point from its x.
        ASSERT_EQ(c.x, expected);
        ASSERT_EQ(c.time, expected);
        for (size_t k = 0; k < c.x.size(); ++k) {
            const int i = int(c.x[k]);
            ASSERT_EQ(c.intensity[k], uint8_t(i % 251));
            ASSERT_EQ(c.red[k], uint8_t(i % 7));
            ASSERT_EQ(c.green[k], uint8_t(i % 11));
            ASSERT_EQ(c.blue[k], uint8_t(i % 13));
        }
    }
    setProcessorCountForTesting(0);
}

// A scansim walk placed in the world with the generator's own truth, each
// point keeping its truth label.
struct LabelledWalk {
    PointCloud cloud;
    std::vector<uint8_t> labels;
    std::vector<TrajPose> trajectory;  // the sensor at each sweep
};

// Generates a walk in dir, decodes its bag and places the points with the true trajectory rather
// than an estimated one, so that a wrong removal cannot come from a pose error. Failures are
// recorded with EXPECT because ASSERT needs a function returning void; the caller has to look for
// them before using the result.
LabelledWalk labelledWalk(const quarlis::testing::TempDir& dir, const quarlis::scansim::ScanSimOptions& o) {
    using namespace quarlis::scansim;
    const ScanSimResult r = generateScan(dir.path(), o);
    EXPECT_TRUE(r.ok) << r.error;
    RosbagReader reader(r.bagPath);
    const auto bag = RosMessageDecoder::readLidarBag(reader);
    const std::string labels = quarlis::testing::readFile(dir.file("truth/labels.bin"));
    const auto truth = readTum(dir.file("truth/truth.tum"));
    LabelledWalk w;
    // One pose per sweep, taken from the truth at the sweep's header time.
    for (const auto& s : bag.scans) w.trajectory.push_back({s.headerTime, poseAt(truth, s.headerTime)});
    EXPECT_TRUE(appendLabelledOnTruth(w.cloud, w.labels, bag.scans, truth, labels))
        << "decoded points and truth labels must pair one to one";
    return w;
}

// The generator's operator points go; the corridor's walls, 0.65 m or more
// from the walked line, lose nothing.
TEST(OperatorTrail, RemovesTheOperatorOfASyntheticWalkAndNoWall) {
    using quarlis::scansim::PointLabel;
    quarlis::testing::TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.scene = quarlis::scansim::SceneKind::Corridor;
    o.corridorLength = 30;
    o.durationSeconds = 8;
    o.pointsPerSweep = 6000;
    o.noiseFraction = 0;
    const LabelledWalk w = labelledWalk(dir, o);
    // Stops here if labelledWalk recorded a failure, since its cloud and labels might then not
    // match.
    ASSERT_FALSE(::testing::Test::HasFailure());
    int64_t operatorIn = 0, sceneIn = 0;
    // Whatever is not labelled as operator counts as scene.
    for (uint8_t l : w.labels) (l == uint8_t(PointLabel::Operator) ? operatorIn : sceneIn) += 1;
    // Without a good number of operator points, finding none left afterwards would prove little.
    ASSERT_GT(operatorIn, 1000);

    // Survivors are found back by their coordinates (all distinct here).
    PointCloud after = w.cloud;
    ::testing::internal::CaptureStdout();
    removeOperatorTrail(after, w.trajectory, 0.55);
    const std::string line = ::testing::internal::GetCapturedStdout();
    // Shows that the cylinder mode was used, the one that compares a point with positions from the
    // whole walk.
    EXPECT_NE(line.find("(cylindre r=0.55 m le long de la trajectoire)"), std::string::npos) << line;
    std::map<std::tuple<float, float, float>, uint8_t> byPoint;
    // Exact floats can serve as keys because the removal copies coordinates without recomputing
    // them.
    for (size_t i = 0; i < w.labels.size(); ++i) byPoint[{w.cloud.x[i], w.cloud.y[i], w.cloud.z[i]}] = w.labels[i];
    int64_t operatorLeft = 0, sceneLeft = 0;
    for (size_t i = 0; i < after.x.size(); ++i) {
        // at throws for a survivor whose coordinates were not in the original cloud, so a damaged
        // point cannot pass unnoticed.
        const uint8_t l = byPoint.at({after.x[i], after.y[i], after.z[i]});
        (l == uint8_t(PointLabel::Operator) ? operatorLeft : sceneLeft) += 1;
    }
    EXPECT_EQ(sceneLeft, sceneIn) << "wall, floor or ceiling points were removed";
    EXPECT_EQ(operatorLeft, 0) << "of " << operatorIn << " operator points";
    // The reported count must equal the number of operator points. As it exceeds 1000, this also
    // requires digits without a thousands separator.
    EXPECT_EQ(line, "Trace opérateur : " + std::to_string(operatorIn) +
                        " points supprimés (cylindre r=0.55 m le long de la trajectoire)\n");
}

}  // namespace
}  // namespace talvex
