/*
 * Checks how a raw scan becomes the output cloud: which points survive the thinning and the blind
 * range, and how a point's time ends up in the curvature field. The first test walks a table of
 * small scans with a fresh Preprocess for each row. The second keeps one object over three calls,
 * so that what carries over from scan to scan shows up. Both allocate the output cloud beforehand
 * and read it back after process.
 */
#include "tools/livo/preprocess.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelk {
namespace {

std::vector<float> xs(const CloudXYZINormal& c) {
    std::vector<float> v;
    for (const auto& p : c.points) v.push_back(p.x);
    return v;
}

TEST(Preprocess, TimesThinningAndBlindRange) {
    struct Case {
        const char* name;
        double blind;
        int32_t filterNum;
        std::vector<RawPoint> raw;
        std::vector<float> keptX;
        bool timed;
    };
    const std::vector<Case> cases = {
        {"every point kept", 0.1, 1,
         {{1, 0, 0, 5, 0.0}, {2, 0, 0, 6, 0.05}, {3, 0, 0, 7, 0.1}}, {1, 2, 3}, true},
        // Points 0, 3, 6 are the candidates, whatever lies between them.
        {"every third point", 0.1, 3,
         {{1, 0, 0, 0, 0.01}, {0.01f, 0, 0, 0, 0.02}, {0.01f, 0, 0, 0, 0.03},
          {4, 0, 0, 0, 0.04}, {5, 0, 0, 0, 0.05}, {6, 0, 0, 0, 0.06}, {0.05f, 0, 0, 0, 0.07}},
         {1, 4}, true},
        {"filter number below one acts as one", 0.1, 0, {{1, 0, 0, 0, 0.01}, {2, 0, 0, 0, 0.02}},
         {1, 2}, true},
        // Exactly at the blind range (the square is exact here) is dropped.
        {"on the blind range", 1.0, 1,
         {{1, 0, 0, 0, 0.01}, {0, -1, 0, 0, 0.02}, {0, 0, 1.0001f, 0, 0.03}}, {0}, true},
        // Only the last point's time counts: all curvatures are then zero.
        {"last point without time", 0.1, 1, {{1, 0, 0, 0, 0.01}, {2, 0, 0, 0, 0.0}}, {1, 2}, false},
        {"negative last time", 0.1, 1, {{1, 0, 0, 0, 0.01}, {2, 0, 0, 0, -0.01}}, {1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preprocess pre;
        pre.set(c.blind, c.filterNum);
        auto out = std::make_shared<CloudXYZINormal>();
        // Nine stale points go in: the comparison and the width check below fail if process
        // appends to the cloud instead of replacing its content.
        out->points.resize(9);
        pre.process(c.raw, out);
        EXPECT_EQ(xs(*out), c.keptX);
        EXPECT_EQ(out->width, c.keptX.size());
        EXPECT_EQ(out->height, 1u);
        // The object is new in each row, so the counter is either still 0 or exactly 1.
        EXPECT_EQ(pre.scans_without_times, c.timed ? 0 : 1);
        for (const auto& p : out->points) {
            if (!c.timed) {
                EXPECT_EQ(p.curvature, 0.0f);
            }
            EXPECT_EQ(p.normal_x, 0.0f);
            EXPECT_EQ(p.normal_y, 0.0f);
            EXPECT_EQ(p.normal_z, 0.0f);
        }
    }
}

TEST(Preprocess, CurvatureIsMillisecondsThroughSinglePrecisionMicroseconds) {
    const std::vector<RawPoint> raw = {{1, 2, 3, 42, 0.0123456789}, {2, 0, 0, 7, 0.099999}};
    Preprocess pre;
    pre.set(0.1, 1);
    auto out = std::make_shared<CloudXYZINormal>();
    pre.process(raw, out);
    ASSERT_EQ(out->size(), 2u);
    // The comparison is exact, so the expected value repeats the rounding steps in order: product
    // in double, cut to float, then divided as float. Here 0.0123456789 s becomes about 12345.68
    // µs and then 12.34568 ms.
    EXPECT_EQ(out->points[0].curvature, float(0.0123456789 * 1e6) / 1000.0f);
    EXPECT_EQ(out->points[1].curvature, float(0.099999 * 1e6) / 1000.0f);
    EXPECT_EQ(out->points[0].intensity, 42.0f);
    EXPECT_EQ(out->points[0].z, 3.0f);
    // The scan after an untimed one starts afresh; the counter only grows.
    pre.process(std::vector<RawPoint>{{1, 0, 0, 0, 0}}, out);
    // An empty scan empties the cloud without counting as untimed: the counter stays at the 1 left
    // by the single point with time 0.
    pre.process(std::vector<RawPoint>{}, out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(pre.scans_without_times, 1);
}

}  // namespace
}  // namespace trelk
