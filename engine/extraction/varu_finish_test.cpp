/*
 * Checks how station rows become centres and windows, when the ground fill runs, which frames may
 * colour added ground, and which colour source is used. The colouring cases put a fake colouriser
 * behind the WorldColouring interface, which paints a known pattern and records its calls, so
 * expected counts can be worked out by hand. Environment switches and the station, colour and
 * progress stores outlive a single case, so each case sets those it depends on and the tests
 * restore the switches and stores at their end.
 */
#include "engine/extraction/varu_finish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "engine/core/common/env.h"

namespace talvex {
namespace {

// Gives every pose an identity rotation; the tests here only vary time and position.
std::vector<TrajPose> posesAt(std::initializer_list<std::pair<double, Vec3>> poses) {
    std::vector<TrajPose> t;
    for (const auto& [time, p] : poses) t.push_back({time, {Mat3::identity(), p}});
    return t;
}

TEST(VaruFinish, StationSpotsAndFillSettings) {
    const auto traj = posesAt({{11, {1, 2, 0}}, {12, {3, 6, 0}}, {25, {7, 7, 0}}, {30, {100, 100, 0}}});
    // The first row holds the poses at 11 and 12, whose mean is (2, 4). The second row has no pose
    // and the third only one number, so both vanish. The last row shows that numbers after the
    // second are ignored.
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
    // The third case has text that does not parse as a number, so both defaults must come back.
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
    // Points lie 5 cm apart over 10 m by 10 m, and those closer than 15 steps, or 0.75 m, to the
    // origin are left out.
    for (int i = -100; i <= 100; ++i)
        for (int j = -100; j <= 100; ++j) {
            if (i * i + j * j < 15 * 15) continue;
            floor.x.push_back(float(i) * 0.05f);
            floor.y.push_back(float(j) * 0.05f);
            floor.z.push_back(0);
        }
    // The row 9.5 to 11.5 takes in the two poses above the hole and not the one at 20 s. The row
    // 14 to 15 used below falls between poses.
    const auto traj = posesAt({{10, {0, 0, 1.4}}, {11, {0, 0, 1.4}}, {20, {3, 0, 1.4}}});
    struct Case {
        const char* name;
        bool option;
        const char* fillSwitch;
        std::vector<std::vector<double>> rows;
        bool fills;
    };
    // Each case that must not fill differs from the first in what blocks it: the option, the
    // switch, the rows or the poses.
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
        // A marker stage: it survives when no stage is set, and becomes empty once a fill has run
        // and cleared its own.
        Progress::setStage("slam");
        ::testing::internal::CaptureStderr();
        // No colouriser is passed, so only the fill can change the cloud.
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

// A colouriser that paints the points it is given, the first half of them
// grey-blue and the rest black, and remembers what it was asked.
struct FakeColouring : WorldColouring {
    // What build360 hands back; left empty, it stands for a scan without a usable 360-degree
    // video.
    std::optional<Camera360> camera;
    int built = 0, used = 0, recoloured = 0;
    int64_t onlyFrom = -1;
    double maxRange = 0;
    std::vector<double> acceptedTimes;
    ImageColorizer::Stats stats;

    std::optional<Camera360> build360(const std::string&, const std::vector<ImuSample>&, const PointCloud&,
                                      const std::vector<TrajPose>&) override {
        ++built;
        return camera;
    }
    void useCamera360() override { ++used; }
    void recolorWorld(PointCloud& cloud, const std::vector<TrajPose>&, double range, int64_t from,
                      const std::function<bool(double)>& filter) override {
        ++recoloured;
        onlyFrom = from;
        maxRange = range;
        // Seven probe times stand in for frames. An empty filter accepts them all. With the
        // station window 7.5 to 13.5 only 12.0, 12.4 and 12.8 pass: 12.2 and 12.5 are off the 0.4
        // s grid, and -0.4 and 40.0 are on it but outside the window.
        for (double t : {-0.4, 12.0, 12.2, 12.4, 12.5, 12.8, 40.0})
            if (!filter || filter(t)) acceptedTimes.push_back(t);
        const size_t n = size_t(cloud.count());
        cloud.red.resize(n);
        cloud.green.resize(n);
        cloud.blue.resize(n);
        for (size_t i = size_t(from); i < n; ++i) {
            // The half is rounded down: of 5 points from `from` on, the first 2 are lit and the
            // other 3 stay black.
            const bool lit = i < size_t(from) + (n - size_t(from)) / 2;
            cloud.red[i] = lit ? 10 : 0;
            cloud.green[i] = lit ? 20 : 0;
            cloud.blue[i] = lit ? 30 : 0;
        }
        // Overwrites the statistics as a real recolouring would, so a test can tell whether the
        // caller put the earlier ones back.
        stats = {int64_t(n - size_t(from)), int64_t(n - size_t(from)) / 2, 3, 4, 0, 0, 0, 0};
    }
    ImageColorizer::Stats lastStats() const override { return stats; }
    void setLastStats(const ImageColorizer::Stats& s) override { stats = s; }
};

TEST(VaruFinish, StationFrames) {
    // The accepted times include the bounds 8.0 and 0.0 and the negative -0.4. Among the refused,
    // 12.5 and 12.2 are off the grid, while 27.2, 7.6 and -1.2 are on it but just outside a
    // window.
    const std::vector<std::pair<double, double>> windows{{8.0, 27.0}, {-1.0, 0.0}};
    for (double t : {12.0, 12.4, 12.8, 8.0, -0.4, 0.0}) EXPECT_TRUE(stationFrame(t, windows)) << t;
    for (double t : {12.5, 12.2, 27.2, 7.6, -1.2, std::nan("")}) EXPECT_FALSE(stationFrame(t, windows)) << t;
}

// Colour source, branch and lines by the options, the station path's flag and
// the 360-degree camera found.
TEST(VaruFinish, ColouringOfTheResult) {
    const auto traj = posesAt({{10, {0, 0, 1.4}}, {11, {0, 0, 1.4}}, {20, {3, 0, 1.4}}});
    // A floor with a hole under the station at the origin.
    PointCloud base;
    // The same kind of floor as in the fill test, but reaching only 3 m from the station, with the
    // same 0.75 m hole.
    for (int i = -60; i <= 60; ++i)
        for (int j = -60; j <= 60; ++j) {
            if (i * i + j * j < 15 * 15) continue;
            base.x.push_back(float(i) * 0.05f);
            base.y.push_back(float(j) * 0.05f);
            base.z.push_back(0);
        }
    const int64_t n0 = base.count();
    const std::string scanner = "colorisation : caméra(s) du scanner (choix de l'utilisateur)\n";
    const std::string asked360 =
        "colorisation : caméra 360 demandée mais aucune vidéo 360 exploitable — caméra du scanner utilisée\n";
    const std::string found360 = "colorisation : caméra 360 externe (12 frames, corrélation gyro 0.87)\n";
    const std::string stationLine = "colorisation : faite par le chemin stations (locale à la station)\n";
    struct Case {
        const char* name;
        int64_t colSrc;
        const char* switch360;
        bool camera;
        bool stationColoured;
        bool fill;
        std::string log;  // the "sol" line, when expected, is checked apart
        int built, used;
        std::vector<std::string> stages;
    };
    // A camera is on offer even where the search must not happen, so built staying 0 shows that
    // the scanner choice, the switch or the station colours stopped it. In the last case the
    // 360-degree request is logged as unmet and the station line follows.
    const Case cases[] = {
        {"automatic, a 360 video", 0, nullptr, true, false, false, found360, 1, 1, {"colorize", ""}},
        {"automatic, none", 0, nullptr, false, false, false, "", 1, 0, {"colorize", ""}},
        {"scanner cameras chosen", 1, nullptr, true, false, false, scanner, 0, 0, {"colorize", ""}},
        {"360 asked, switched off", 2, "0", true, false, false, asked360, 0, 0, {"colorize", ""}},
        {"360 asked, none found", 2, nullptr, false, false, true, asked360, 1, 0, {"fill", "", "colorize", ""}},
        {"station-coloured, no fill", 0, nullptr, true, true, false, stationLine, 0, 0, {}},
        {"station-coloured with fill", 2, nullptr, true, true, true, asked360 + stationLine, 0, 0,
         {"fill", "", "fill", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setEnvVar("DODUZ_360", c.switch360 ? std::optional<std::string>(c.switch360) : std::nullopt);
        StationStore::setColored(c.stationColoured);
        StationStore::setRows(c.fill ? std::vector<std::vector<double>>{{9.5, 11.5}} : std::vector<std::vector<double>>{});
        // Emptied for each case, so that a value found afterwards was set by this run.
        ColorStatStore::set(std::nullopt);
        EngineOptionsValues o;
        o.fillGnd = c.fill;
        o.colSrc = c.colSrc;
        PointCloud cloud = base;
        if (c.stationColoured) {
            // Colours the fake never paints, so any overwritten station point would show.
            cloud.red.assign(size_t(n0), 200);
            cloud.green.assign(size_t(n0), 201);
            cloud.blue.assign(size_t(n0), 202);
        }
        FakeColouring fake;
        if (c.camera) fake.camera = WorldColouring::Camera360{12, 0.8712};
        // All ones, to be recognised later: after a station-coloured fill the fake has replaced
        // them, and a total of 1 proves they were restored.
        fake.stats = {1, 1, 1, 1, 1, 1, 1, 1};
        // The stages set, in order, seen through a recording of Progress.
        std::vector<std::string> stages;
        Progress::setStage("slam");
        ::testing::internal::CaptureStderr();
        const GroundFill f = finishVaruResult(cloud, traj, &fake, "/tmp", {}, o);
        EXPECT_EQ(f.added > 0, c.fill);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fake.built, c.built);
        EXPECT_EQ(fake.used, c.used);
        // The colour lines, and the count of coloured ground apart (the fill
        // logs its own "sol" lines).
        std::string log, solLine;
        std::istringstream lines(err);
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("colorisation", 0) == 0) log += l + "\n";
            // Only the line that counts coloured points has a number followed by "des" right after
            // "sol :".
            if (std::regex_search(l, std::regex("^sol : [0-9]+ des "))) solLine += l + "\n";
        }
        EXPECT_EQ(log, c.log);
        if (c.stationColoured) {
            // The station colours stay; only the added ground is coloured, from
            // station frames on the 0.4 s grid; the statistics are left alone.
            EXPECT_FALSE(ColorStatStore::get().has_value());
            EXPECT_EQ(fake.stats.total, 1);
            for (size_t i = 0; i < size_t(n0); ++i) ASSERT_EQ(cloud.red[i], 200) << i;
            if (c.fill) {
                ASSERT_GT(f.added, 0);
                EXPECT_EQ(fake.onlyFrom, n0);
                EXPECT_EQ(fake.acceptedTimes, (std::vector<double>{12.0, 12.4, 12.8}));
                // The fake starts at the first added point, so it lights half of the added ones,
                // rounded down.
                EXPECT_EQ(solLine, "sol : " + std::to_string(f.added / 2) + " des " + std::to_string(f.added) +
                                       " points ajoutés colorisés par les images des tours\n");
            } else {
                EXPECT_EQ(fake.recoloured, 0);
                EXPECT_EQ(solLine, "");
            }
        } else {
            EXPECT_EQ(fake.recoloured, 1);
            EXPECT_EQ(fake.onlyFrom, 0);
            EXPECT_EQ(fake.maxRange, 20);
            // All seven probe times pass because this path hands over an empty filter.
            EXPECT_EQ(fake.acceptedTimes.size(), 7u);
            ASSERT_TRUE(ColorStatStore::get().has_value());
            EXPECT_EQ(ColorStatStore::get()->total, cloud.count());
            // The painter colours the first half of all points: of the few
            // added at the end, none.
            EXPECT_EQ(solLine, c.fill ? "sol : 0 des " + std::to_string(f.added) + " points ajoutés colorisés par les images\n"
                                      : "");
        }
        // Cases with no expected stages must leave the marker from before the call; the others end
        // with the stage cleared.
        EXPECT_EQ(Progress::stage(), c.stages.empty() ? "slam" : "");
    }
    // Puts the shared switch and stores back to neutral for whatever test runs next in this
    // process.
    setEnvVar("DODUZ_360", std::nullopt);
    StationStore::setColored(false);
    StationStore::setRows({});
    ColorStatStore::set(std::nullopt);
}

}  // namespace
}  // namespace talvex
