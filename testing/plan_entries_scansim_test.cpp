// The plan entries end to end: scansim clouds (truth poses, one and two
// storeys, as built and turned by 23 degrees) written to PLY, opened in the
// built library and planned there; the JSON read back against the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/io/cloud_writers.h"
#include "testing/peers.h"
#include "testing/plan_figures.h"
#include "testing/plan_scansim.h"
#include "testing/talvex_library.h"

namespace {

using namespace quarlis::testing;
using nlohmann::json;
namespace P = talvex::Plan2D;

constexpr double kPi = 3.14159265358979;

struct Lib {
    int64_t (*open)(const char*) = TalvexLibrary::get().fn<int64_t(const char*)>("doduz_open_cloud_file");
    void (*close)(int64_t) = TalvexLibrary::get().fn<void(int64_t)>("doduz_close_cloud");
    int32_t (*plan)(int64_t, char*, int32_t) = TalvexLibrary::get().fn<int32_t(int64_t, char*, int32_t)>("doduz_plan2d");
    int32_t (*level)(int64_t, const char*, char*, int32_t) =
        TalvexLibrary::get().fn<int32_t(int64_t, const char*, char*, int32_t)>("doduz_plan2d_level");
    int32_t (*panels)(int64_t, int64_t, char*, int32_t) =
        TalvexLibrary::get().fn<int32_t(int64_t, int64_t, char*, int32_t)>("doduz_surface_panels");
};

const Lib& lib() {
    static const Lib l;
    return l;
}

// As the application reads them: a first buffer, at most one retry.
template <class Call>
std::optional<json> readJson(Call call, int32_t first) {
    std::vector<char> buf(static_cast<size_t>(first));
    int32_t n = call(buf.data(), first);
    if (n >= first) {
        buf.resize(size_t(n) + 1);
        n = call(buf.data(), n + 1);
    }
    if (n < 0 || size_t(n) >= buf.size()) return std::nullopt;
    json doc = json::parse(std::string(buf.data(), size_t(n)), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// The gates of the truth-pose storeys' walls and openings.
void gate(const LevelFigures& g, const PlanStorey& st) {
    SCOPED_TRACE(g.what);
    expectCleanWalls(g.walls);
    EXPECT_LE(g.falseOpenings, 1);
    EXPECT_GE(g.doors, 3);
    if (!st.truth.attic) {
        EXPECT_GE(g.windows, 1);
    }
    EXPECT_EQ(g.farRoofWindows, 0);
}

struct CloudCase {
    const char* name;
    bool attic;
    std::vector<int> storeys;
    double turnDeg;
};

TEST(PlanEntriesScansim, LevelsRoomsLevelRequestsAndPanels) {
    const CloudCase cases[] = {
        {"flat roof, both storeys", false, {0, 1}, 0},
        {"flat roof, both storeys", false, {0, 1}, 23},
        {"attic, both storeys", true, {0, 1}, 23},
        {"ground storey alone", false, {0}, 0},
        {"ground storey alone", false, {0}, 23},
    };
    json outlines = json::array();
    for (const CloudCase& c : cases) {
        const std::string name = std::string(c.name) + ", turned " + std::to_string(int(c.turnDeg));
        SCOPED_TRACE(name);
        const double turn = c.turnDeg * kPi / 180;
        talvex::PointCloud cloud;
        for (int s : c.storeys) {
            const talvex::PointCloud part = turnedCloud(planStorey(c.attic, s).cloud, turn);
            cloud.x.insert(cloud.x.end(), part.x.begin(), part.x.end());
            cloud.y.insert(cloud.y.end(), part.y.begin(), part.y.end());
            cloud.z.insert(cloud.z.end(), part.z.begin(), part.z.end());
        }
        TempDir dir;
        talvex::PointCloudExporter::writePLY(cloud, dir.file("c.ply"), talvex::PLYAttributes::none());
        cloud = {};
        const int64_t h = lib().open(dir.file("c.ply").c_str());
        ASSERT_GT(h, 0);
        const auto levels = readJson([&](char* b, int32_t n) { return lib().plan(h, b, n); }, 1 << 20);
        ASSERT_TRUE(levels);
        ASSERT_EQ((*levels)["levels"].size(), c.storeys.size());
        for (size_t k = 0; k < c.storeys.size(); ++k) {
            const PlanStorey& st = planStorey(c.attic, c.storeys[k]);
            const json& level = (*levels)["levels"][k];
            SCOPED_TRACE(::testing::Message() << "storey " << c.storeys[k]);
            // Heights within 5 cm of the storey's floor and ceiling, or of
            // the other face of the 0.2 m slab between storeys.
            auto near = [](double z, double truth, bool slab) {
                return std::fabs(z - truth) < 0.05 || (slab && std::fabs(z - (truth - 0.2)) < 0.05);
            };
            const double floorZ = level["floor"].get<double>(), ceilZ = level["ceiling"].get<double>();
            EXPECT_TRUE(near(floorZ, st.truth.floorZ, c.storeys[k] > 0)) << floorZ;
            const bool under = k + 1 < c.storeys.size();
            if (st.truth.attic) EXPECT_TRUE(ceilZ > st.truth.floorZ + 1.5 && ceilZ < st.truth.ceilZ) << ceilZ;
            else EXPECT_TRUE(near(ceilZ, under ? planStorey(c.attic, c.storeys[k + 1]).truth.floorZ : st.truth.ceilZ, under) ||
                             near(ceilZ, st.truth.ceilZ, false)) << ceilZ;

            const double angle = level["angle"].get<double>();
            auto toTruth = [&](P::Vec2 p) { return turnPoint(turnPoint(p, angle), -turn); };
            LevelFigures g = measureLevel(level, st, toTruth);
            g.what = name + ", storey " + std::to_string(c.storeys[k]);
            reportLevel(g);
            // The whole building's attic storey stops 2 m over its floor,
            // where the roof is densest: the roof's slopes under that height
            // come out as walls there. Asked for up to the ridge (below) it
            // meets the gates.
            if (!(st.truth.attic && !under)) gate(g, st);

            // No truth room split. Downstairs every room, the stair hall too
            // (its south wall hidden below the steps closes it); upstairs the
            // walk sees the south-west and north rooms only through their
            // doors. The outlines lie on the inner faces: downstairs within
            // 2 % of a room's inner area; upstairs, seen through doors and
            // under the attic's roof, 88 to 104 %.
            int found = 0;
            for (const LevelFigures::Room& r : g.rooms) {
                SCOPED_TRACE(::testing::Message() << "room at " << r.x << ", " << r.y);
                EXPECT_LE(r.hits, 1);
                if (r.hits != 1) continue;
                ++found;
                if (c.storeys[k] == 0) {
                    EXPECT_NEAR(r.area, r.truthArea, 0.02 * r.truthArea);
                } else {
                    EXPECT_GE(r.area, 0.88 * r.truthArea);
                    EXPECT_LE(r.area, 1.04 * r.truthArea);
                }
            }
            EXPECT_GE(found, c.storeys[k] == 0 ? 6 : 1);
            for (const json& lr : level["rooms"]) outlines.push_back(lr["poly"]);

            // The storey asked for by its truth heights.
            const std::string request = "{\"floor\":" + std::to_string(st.truth.floorZ) + ",\"ceil\":" +
                                        std::to_string(st.truth.ceilZ) + ",\"top\":" + (under ? "false" : "true") + "}";
            const auto one = readJson([&](char* b, int32_t n) { return lib().level(h, request.c_str(), b, n); }, 1 << 20);
            ASSERT_TRUE(one);
            const double oneAngle = (*one)["angle"].get<double>();
            LevelFigures asked = measureLevel(*one, st, [&](P::Vec2 p) { return turnPoint(turnPoint(p, oneAngle), -turn); });
            asked.what = g.what + ", asked for";
            reportLevel(asked);
            gate(asked, st);
            // The whole building's attic storey stops where the roof is
            // densest; asked for up to the ridge it has its roof windows.
            if (!under && st.truth.attic) {
                EXPECT_GE(asked.roofWindows, 1);
            }
        }
        const auto panels = readJson([&](char* b, int32_t n) { return lib().panels(h, 0, b, n); }, 8 << 20);
        ASSERT_TRUE(panels);
        EXPECT_GT((*panels)["panels"].size(), 100u);
        lib().close(h);
    }
    // Every room outline a valid polygon.
    TempDir dir;
    writeFile(dir.file("rooms.json"), outlines.dump());
    const PeerRun py = runPython(
        "import json, sys\n"
        "from shapely.geometry import Polygon\n"
        "from shapely.validation import explain_validity\n"
        "bad = 0\n"
        "for p in json.load(open(sys.argv[1])):\n"
        "    poly = Polygon(list(zip(p[0::2], p[1::2])))\n"
        "    if len(p) < 6 or not poly.is_valid or poly.area <= 0:\n"
        "        bad += 1\n"
        "        print(explain_validity(poly), p[:8])\n"
        "print('outlines', len(json.load(open(sys.argv[1]))), 'invalid', bad)\n",
        {dir.file("rooms.json")}, "python3-shapely");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::printf("%s", py.out.c_str());
    EXPECT_NE(py.out.find(" invalid 0\n"), std::string::npos) << py.out;
}

}  // namespace
