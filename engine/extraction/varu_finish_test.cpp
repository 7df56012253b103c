#include "engine/extraction/varu_finish.h"

#include <gtest/gtest.h>

#include "engine/core/common/env.h"

namespace talvex {
namespace {

std::vector<TrajPose> posesAt(std::initializer_list<std::pair<double, Vec3>> poses) {
    std::vector<TrajPose> t;
    for (const auto& [time, p] : poses) t.push_back({time, {Mat3::identity(), p}});
    return t;
}

TEST(VaruFinish, StationSpotsAndFillSettings) {
    const auto traj = posesAt({{11, {1, 2, 0}}, {12, {3, 6, 0}}, {25, {7, 7, 0}}, {30, {100, 100, 0}}});
    const StationSpots s = stationSpots({{10.0, 24.0}, {40, 50}, {5}, {25, 26, 1, 2}}, traj);
    ASSERT_EQ(s.centres.size(), 2u);
    EXPECT_EQ(s.centres[0].x, 2);
    EXPECT_EQ(s.centres[0].y, 4);
    EXPECT_EQ(s.windows[0], (std::pair<double, double>{8.0, 26.0}));
    // A pose exactly at a bound counts.
    EXPECT_EQ(s.centres[1].x, 7);
    EXPECT_EQ(s.windows[1], (std::pair<double, double>{23.0, 28.0}));

    struct Case {
        const char* radius;
        const char* cell;
        double r, c;
    };
    const Case cases[] = {{nullptr, nullptr, 12, 0.03}, {"8", "0.05", 8, 0.05}, {"8 m", "fin", 12, 0.03}};
    for (const Case& c : cases) {
        setEnvVar("DODUZ_FILL_RADIUS", c.radius ? std::optional<std::string>(c.radius) : std::nullopt);
        setEnvVar("DODUZ_FILL_CELL", c.cell ? std::optional<std::string>(c.cell) : std::nullopt);
        EXPECT_EQ(fillSettings().radius, c.r);
        EXPECT_EQ(fillSettings().cell, c.c);
    }
    setEnvVar("DODUZ_FILL_RADIUS", std::nullopt);
    setEnvVar("DODUZ_FILL_CELL", std::nullopt);
}

// The fill runs only when asked, not switched off and with a station that has
// poses; otherwise nothing changes and no stage is shown.
TEST(VaruFinish, GroundFillOnlyUnderStations) {
    // A floor with a hole around a station at the origin.
    PointCloud floor;
    for (int i = -100; i <= 100; ++i)
        for (int j = -100; j <= 100; ++j) {
            if (i * i + j * j < 15 * 15) continue;
            floor.x.push_back(float(i) * 0.05f);
            floor.y.push_back(float(j) * 0.05f);
            floor.z.push_back(0);
        }
    const auto traj = posesAt({{10, {0, 0, 1.4}}, {11, {0, 0, 1.4}}, {20, {3, 0, 1.4}}});
    struct Case {
        const char* name;
        bool option;
        const char* fillSwitch;
        std::vector<std::vector<double>> rows;
        bool fills;
    };
    const Case cases[] = {
        {"asked, a station", true, nullptr, {{9.5, 11.5}}, true},
        {"not asked", false, nullptr, {{9.5, 11.5}}, false},
        {"switched off", true, "0", {{9.5, 11.5}}, false},
        {"no station row", true, nullptr, {}, false},
        {"a station without poses", true, "1", {{14, 15}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setEnvVar("DODUZ_FILL_GROUND", c.fillSwitch ? std::optional<std::string>(c.fillSwitch) : std::nullopt);
        StationStore::setRows(c.rows);
        EngineOptionsValues o;
        o.fillGnd = c.option;
        PointCloud cloud = floor;
        Progress::setStage("slam");
        ::testing::internal::CaptureStderr();
        const GroundFill f = finishVaruResult(cloud, traj, nullptr, "/tmp", {}, o);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.before, c.fills ? floor.count() : -1);
        EXPECT_EQ(cloud.count(), floor.count() + f.added);
        if (c.fills) {
            EXPECT_GT(f.added, 0);
            EXPECT_EQ(Progress::stage(), "");
        } else {
            EXPECT_EQ(f.added, 0);
            EXPECT_EQ(Progress::stage(), "slam");
        }
    }
    setEnvVar("DODUZ_FILL_GROUND", std::nullopt);
    StationStore::setRows({});
}

}  // namespace
}  // namespace talvex
