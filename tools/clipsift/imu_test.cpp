/*
 * Checks normalized_imu on hand-built tag maps, without any video file. Groups are turned into
 * tags by sample, wrapped by Input::with_samples and compared with expected values at one probed
 * position per case. The table covers unit factors, scale types, axis orders, merging by position
 * and the override; a last check expects an invalid axis letter to throw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tools/clipsift/imu.h"

using namespace clipsift;

namespace {

// An empty optional means that the tag is not inserted at all, which exercises the fallbacks:
// scale 1, factor 1 and axes "XYZ".
struct Group {
    GroupId id;
    std::vector<TimeVector3> data;
    std::optional<TagValue> scale;
    std::optional<std::string> unit;
    std::optional<std::string> orientation;
};

SampleInfo sample(const std::vector<Group>& groups) {
    SampleInfo info;
    info.tag_map.emplace();
    InputOptions all;
    for (const Group& g : groups) {
        insertTag(*info.tag_map, {g.id, TagId::data(), "data", g.data}, all);
        if (g.scale) insertTag(*info.tag_map, {g.id, TagId::scale(), "scale", *g.scale}, all);
        if (g.unit) insertTag(*info.tag_map, {g.id, TagId::unit(), "unit", *g.unit}, all);
        if (g.orientation) insertTag(*info.tag_map, {g.id, TagId::orientation(), "axes", *g.orientation}, all);
    }
    return info;
}

// x holds the reading's own index, so a probed value tells which reading landed there. Times start
// at t0 seconds and step by one millisecond.
std::vector<TimeVector3> ramp(size_t n, double t0) {
    std::vector<TimeVector3> v;
    for (size_t i = 0; i < n; ++i) v.push_back({t0 + 0.001 * double(i), double(i), 0, 0});
    return v;
}

}  // namespace

TEST(NormalizedImu, UnitsScalesAxesAndMerge) {
    const double radToDeg = 57.29577951308232;
    struct Case {
        const char* name;
        std::optional<std::vector<SampleInfo>> samples;
        std::optional<std::string> override;
        size_t count;
        size_t probe;  // index of the sample checked
        double timeMs;
        std::optional<Vector3> gyro, accl;
    };
    // In "entries follow entries", probe 150 is reading 50 of the second entry, as the first fills
    // positions 0 to 99; its time is 5.0 + 0.050 s, or 5050 ms. In "16-bit scale and another
    // unit", 64 / 32 gives 2, "m/s" has factor 1 and the two-letter "XY" is replaced by "XYZ". In
    // the magnetometer case the count is 1 because the magnetometer creates the sample, while the
    // exposure group is skipped.
    const Case cases[] = {
        {"no samples", std::nullopt, {}, 0, 0, 0, {}, {}},
        {"empty map", std::vector<SampleInfo>{SampleInfo{}}, {}, 0, 0, 0, {}, {}},
        {"radians per second",
         std::vector{sample({{GroupId::Gyroscope, {{0.5, 1, 0, 0}}, {}, "rad/s", "XYZ"}})},
         {}, 1, 0, 500, Vector3{radToDeg, 0, 0}, {}},
        {"g with mirrored axes",
         std::vector{sample({{GroupId::Accelerometer, {{0, 0, 0, 1}}, 1.0, "g", "xyZ"}})},
         {}, 1, 0, 0, {}, Vector3{-0.0, -0.0, 9.80665}},
        {"turned axes",
         std::vector{sample({{GroupId::Gyroscope, {{0, 1, 2, 3}}, {}, "deg/s", "YxZ"}})},
         {}, 1, 0, 0, Vector3{2, -1, 3}, {}},
        {"three gyro, two accel",
         std::vector{sample({{GroupId::Gyroscope, ramp(3, 1.0), {}, {}, {}},
                             {GroupId::Accelerometer, ramp(2, 9.0), {}, {}, {}}})},
         {}, 3, 2, 1002, Vector3{2, 0, 0}, std::nullopt},
        {"pairs by position, time from the gyroscope",
         std::vector{sample({{GroupId::Accelerometer, ramp(2, 9.0), {}, {}, {}},
                             {GroupId::Gyroscope, ramp(2, 1.0), {}, {}, {}}})},
         {}, 2, 1, 1001, Vector3{1, 0, 0}, Vector3{1, 0, 0}},
        {"entries follow entries",
         std::vector{sample({{GroupId::Gyroscope, ramp(100, 0.0), {}, {}, {}}}),
                     sample({{GroupId::Gyroscope, ramp(100, 5.0), {}, {}, {}}})},
         {}, 200, 150, 5050, Vector3{50, 0, 0}, {}},
        {"float scale",
         std::vector{sample({{GroupId::Gyroscope, {{0, 16.4, 0, 0}}, TagValue(16.4f), {}, {}}})},
         {}, 1, 0, 0, Vector3{16.4 / double(16.4f), 0, 0}, {}},
        {"16-bit scale and another unit",
         std::vector{sample({{GroupId::Gyroscope, {{0, 64, 0, 0}}, TagValue(int16_t(32)), "m/s", "XY"}})},
         {}, 1, 0, 0, Vector3{2, 0, 0}, {}},
        {"override replaces every group's axes",
         std::vector{sample({{GroupId::Gyroscope, {{0, 1, 2, 3}}, {}, {}, "xyz"},
                             {GroupId::Accelerometer, {{0, 4, 5, 6}}, {}, {}, "zyx"}})},
         std::string("YXZ"), 1, 0, 0, Vector3{2, 1, 3}, Vector3{5, 4, 6}},
        {"magnetometer and other groups are not written as gyro or accel",
         std::vector{sample({{GroupId::Magnetometer, {{0, 1, 1, 1}}, {}, {}, {}},
                             {GroupId::Exposure, {{0, 1, 1, 1}}, {}, {}, {}}})},
         {}, 1, 0, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = normalized_imu(Input::with_samples(c.samples), c.override);
        ASSERT_EQ(out.size(), c.count);
        // An empty result has no element to probe, so indexing it below would read out of bounds.
        if (!c.count) continue;
        const NormalizedImuSample& s = out[c.probe];
        // Times go through a sum and a factor of 1000, so a few units of rounding are allowed; the
        // vectors below are compared exactly.
        EXPECT_DOUBLE_EQ(s.timestamp_ms, c.timeMs);
        ASSERT_EQ(s.gyro.has_value(), c.gyro.has_value());
        // Presence is compared first, so that the loop dereferences only vectors that exist on
        // both sides.
        ASSERT_EQ(s.accl.has_value(), c.accl.has_value());
        for (int i = 0; i < 3; ++i) {
            if (c.gyro) {
                EXPECT_EQ((*s.gyro)[i], (*c.gyro)[i]) << i;
            }
            if (c.accl) {
                EXPECT_EQ((*s.accl)[i], (*c.accl)[i]) << i;
                // -0.0 equals 0.0 under EXPECT_EQ, so the sign needs its own check. Mirroring x
                // and y of {0, 0, 1} with "xyZ" must give -0.0 twice.
                EXPECT_EQ(std::signbit((*s.accl)[i]), std::signbit((*c.accl)[i])) << i;
            }
        }
    }

    // "XYW" has three letters and so passes the length check; the W is only met when a reading is
    // turned.
    const auto bad = Input::with_samples(std::vector{sample({{GroupId::Gyroscope, {{0, 1, 2, 3}}, {}, {}, "XYW"}})});
    EXPECT_THROW(normalized_imu(bad, std::nullopt), std::invalid_argument);
}
