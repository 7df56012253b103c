#include "engine/stations/level_link.h"

#include <gtest/gtest.h>

#include <cmath>

namespace talvex {
namespace {

using namespace StRegistration;

// Surfels 3 m apart along x (farther than the whole search), so that a moving
// surfel can only ever meet its own partner. `both` puts a second surfel
// with the other horizontal normal at each place, so that a wrong offset in
// either direction loses matches.
std::vector<StSurfel> row(int count, const Vec3& origin, const Vec3& normal, bool both = false) {
    std::vector<StSurfel> out;
    for (int i = 0; i < count; ++i) {
        const Vec3 p = origin + Vec3{3.0 * i, 0, 0};
        out.push_back({p, normal});
        if (both) out.push_back({p, {normal.y, normal.x, 0}});
    }
    return out;
}

std::vector<StSurfel> shifted(std::vector<StSurfel> s, const Vec3& by) {
    for (StSurfel& x : s) x.p = x.p + by;
    return s;
}

std::vector<StSurfel> join(std::vector<StSurfel> a, const std::vector<StSurfel>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The moving side: `matching` surfels at the fixed side's places moved back
// by `offset`, the rest far above anything they could meet.
std::vector<StSurfel> moving(const std::vector<StSurfel>& fixed, size_t matching, size_t total, const Vec3& offset) {
    std::vector<StSurfel> out;
    for (size_t i = 0; i < matching; ++i) out.push_back({fixed[i].p - offset, fixed[i].normal});
    for (size_t i = matching; i < total; ++i) out.push_back({Vec3{3.0 * double(i), 0, 50}, {1, 0, 0}});
    return out;
}

// A pair whose stairs and storeys agree everywhere at `offset` (treads 0.11 m
// lower than the fixed side's).
LevelSurfels agreeing(const Vec3& offset) {
    LevelSurfels s;
    s.stairP = row(100, {0, 0, 1}, {1, 0, 0}, true);
    s.storeyA = row(150, {0, 10, 2.5}, {0, 1, 0}, true);
    s.treadP = row(40, {0, 20, 0.5}, {0, 0, 1});
    s.stairQ = moving(s.stairP, s.stairP.size(), s.stairP.size(), offset);
    s.storeyB = moving(s.storeyA, s.storeyA.size(), s.storeyA.size(), offset);
    s.treadQ = moving(s.treadP, 40, 40, offset + Vec3{0, 0, 0.11});
    return s;
}

TEST(LevelLink, Thinning) {
    const auto s = row(2500, {}, {1, 0, 0});
    EXPECT_EQ(thinSurfels(s, 1200).size(), 1250u);  // every 2nd: almost 2n may remain
    EXPECT_EQ(thinSurfels(s, 800).size(), 834u);    // every 3rd
    EXPECT_EQ(thinSurfels(row(1199, {}, {1, 0, 0}), 1200).size(), 1199u);
    EXPECT_EQ(thinSurfels(s, 1200)[1].p.x, s[2].p.x);
}

// Every count the pair needs, one short in turn; the treads of p need none.
TEST(LevelLink, CommonGeometryCounts) {
    const StRigid4 seed{0.02, {0.1, -0.2, 2.9}};
    struct Case {
        const char* what;
        std::vector<StSurfel> LevelSurfels::*set;
        size_t keep;
        bool enough;
    };
    const Case cases[] = {
        {"V_q 99", &LevelSurfels::stairQ, 99, false},   {"V_p 99", &LevelSurfels::stairP, 99, false},
        {"F_B 199", &LevelSurfels::storeyB, 199, false}, {"F_A 199", &LevelSurfels::storeyA, 199, false},
        {"H_q 29", &LevelSurfels::treadQ, 29, false},   {"H_p 0", &LevelSurfels::treadP, 0, true},
        {"V_q 100", &LevelSurfels::stairQ, 100, true},  {"H_q 30", &LevelSurfels::treadQ, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LevelSurfels s = agreeing({});
        (s.*c.set).resize(c.keep);
        const LevelVerdict v = judgeLevel(4, s, seed, {1, 2, 3});
        EXPECT_EQ(v.row.from, 4);
        EXPECT_EQ(v.row.to, 5);
        if (c.enough) {
            EXPECT_NE(v.row.reason, "raccord d'étage : géométrie commune insuffisante");
            continue;
        }
        EXPECT_FALSE(v.accepted);
        EXPECT_EQ(v.row.reason, "raccord d'étage : géométrie commune insuffisante");
        EXPECT_EQ(v.row.overlap, 0);
        EXPECT_EQ(v.row.residualCM, 100);
        EXPECT_EQ(v.row.condition, 0);
        EXPECT_EQ(v.row.correction, (std::vector<double>{0.02, 0.1, -0.2, 2.9}));
    }
}

TEST(LevelLink, Scores) {
    const StRigid4 seed{0.01, {0.3, 0.2, 0}};
    // Stairs 21 % and storeys 5 %: enough to be judged, too weak to be kept.
    LevelSurfels weak;
    weak.stairP = row(100, {0, 0, 1}, {1, 0, 0});
    weak.stairQ = moving(weak.stairP, 21, 100, {});
    weak.storeyA = row(200, {0, 10, 2.5}, {0, 1, 0});
    weak.storeyB = moving(weak.storeyA, 10, 200, {});
    weak.treadP = row(40, {0, 20, 0.5}, {0, 0, 1});
    weak.treadQ = moving(weak.treadP, 40, 40, {0, 0, 0.11});
    LevelVerdict v = judgeLevel(1, weak, seed, {});
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.row.overlap, 0.21);
    EXPECT_EQ(v.row.residualCM, 0);
    EXPECT_GT(v.row.condition, 2);  // sharp, but S below 0.25
    EXPECT_EQ(v.row.reason.rfind("raccord d'étage non confirmé : pic ×", 0), 0u) << v.row.reason;
    EXPECT_NE(v.row.reason.find("(escalier 21 %, étages 5 %, Δz +0.10 m)"), std::string::npos) << v.row.reason;

    // One stair surfel fewer: 20 % is not above 0.2.
    LevelSurfels low = weak;
    low.stairQ = moving(weak.stairP, 20, 100, {});
    v = judgeLevel(1, low, seed, {});
    EXPECT_EQ(v.row.reason, "raccord d'étage : scores trop faibles (escalier 20 %, étages 5 %)");
    EXPECT_EQ(v.row.overlap, 0.2);
    EXPECT_EQ(v.row.residualCM, 100);
    EXPECT_EQ(v.row.correction, (std::vector<double>{0.01, 0.3, 0.2, 0}));
    // Storeys 4 %: not above 0.04.
    low = weak;
    low.storeyB = moving(weak.storeyA, 8, 200, {});
    v = judgeLevel(1, low, seed, {});
    EXPECT_EQ(v.row.reason, "raccord d'étage : scores trop faibles (escalier 21 %, étages 4 %)");
}

TEST(LevelLink, SharpPeakAccepted) {
    const StRigid4 seed{0.01, {0.3, 0.2, 0.3}};
    const Vec3 offset{0.3125, -0.4125, 0};
    testing::internal::CaptureStderr();
    const LevelVerdict v = judgeLevel(2, agreeing(offset), seed, {1, 1, 1});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(v.accepted) << v.row.reason;
    EXPECT_EQ(v.row.overlap, 1.0);
    EXPECT_EQ(v.row.residualCM, 0);
    EXPECT_GE(v.row.condition, 2);
    // The fine grid's first cell within 4 cm, then no yaw, then the first
    // height within 3 cm of the treads' 0.11 m.
    EXPECT_NEAR(v.total.t.x, seed.t.x + offset.x, 0.04);
    EXPECT_NEAR(v.total.t.y, seed.t.y + offset.y, 0.04);
    EXPECT_NEAR(v.total.t.z, 0.4, 1e-9);
    EXPECT_NEAR(v.total.yaw, seed.yaw, 1e-12);
    EXPECT_EQ(v.row.correction, (std::vector<double>{v.total.yaw, v.total.t.x, v.total.t.y, v.total.t.z}));
    EXPECT_EQ(v.row.reason, "raccord d'étage : escalier 100 % + étages 100 %, pic net (×1000000000.0), Δz +0.40 m");
    EXPECT_NE(log.find("stations : raccord d'étage 2→3, surfels escalier V 200/200 H 40/40, étages V 300/300\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stations : raccord d'étage 2→3 — amorce lacet 0.6° t=(0.30 0.20 0.30) ; escalier max 1.00, "
                       "étages max 1.00, pic 1.00 / 2e "),
              std::string::npos)
        << log;
}

// Acceptance: sharpness, stair score, height and yaw, each at its limit.
TEST(LevelLink, Acceptance) {
    struct Case {
        const char* what;
        StRigid4 seed;
        bool accepted;
        const char* reason;
    };
    const Case cases[] = {
        {"small seed", {0.1, {0.2, 0.1, -0.3}}, true, "raccord d'étage : escalier 100 % + étages 100 %, pic net"},
        {"height 0.59", {0.1, {0, 0, 0.49}}, true, "Δz +0.59 m"},
        {"height -0.61", {0.1, {0, 0, -0.71}}, false, "raccord d'étage non confirmé : pic ×1000000000.0 (escalier 100 %, étages 100 %, Δz -0.61 m)"},
        {"yaw 29°", {0.506, {0, 0, 0}}, true, "raccord d'étage : escalier"},
        {"yaw -31°", {-0.541, {0, 0, 0}}, false, "raccord d'étage non confirmé : pic ×"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LevelVerdict v = judgeLevel(1, agreeing({0.2125, 0.0125, 0}), c.seed, {});
        EXPECT_EQ(v.accepted, c.accepted);
        EXPECT_EQ(v.row.accepted, c.accepted);
        EXPECT_NE(v.row.reason.find(c.reason), std::string::npos) << v.row.reason;
    }
}

// A stairwell repeated 0.5 m further on: the second peak is as high as the
// first, so the pair is refused for its sharpness.
TEST(LevelLink, RepeatedStairwellRefused) {
    LevelSurfels s = agreeing({});
    s.stairP = join(s.stairP, shifted(s.stairP, {0.5, 0, 0}));
    s.storeyA = join(s.storeyA, shifted(s.storeyA, {0.5, 0, 0}));
    const LevelVerdict v = judgeLevel(1, s, {}, {});
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.row.condition, 1.0);
    EXPECT_EQ(v.row.reason, "raccord d'étage non confirmé : pic ×1.0 (escalier 100 %, étages 100 %, Δz +0.10 m)");
}

StCloud station(int64_t id, int64_t level, int64_t component, const Vec3& center, bool trusted = true) {
    StCloud c;
    c.id = id;
    c.level = level;
    c.component = component;
    c.center = center;
    c.pivot = center;
    c.trusted = trusted;
    c.samples = {{center + Vec3{1, 0, 0}, 0, std::nullopt}};
    return c;
}

// The pass around the judging: which pairs are tried, the rows and the moves.
TEST(LevelLink, Pass) {
    const StRigid4 seed{0.05, {0.1, 0.2, 0.3}};
    int seeds = 0;
    LevelSteps steps;
    std::optional<StRigid4> found = seed;
    steps.seed = [&](const StCloud&, const StCloud&, const Vec3&) {
        ++seeds;
        return found;
    };
    steps.surfels = [](const std::vector<StCloud>&, size_t, size_t, const StRigid4&, const Vec3&) {
        return agreeing({0.2125, 0.0125, 0});
    };
    std::vector<double> progress;
    auto report = [&](double p) { progress.push_back(p); };

    // Ineligible pairs: same level, same group, an untrusted station, one station.
    std::vector<StCloud> clouds = {station(1, 0, 0, {}), station(2, 0, 1, {5, 0, 0}), station(3, 1, 1, {5, 0, 3}),
                                   station(4, 2, 2, {5, 0, 6}, false)};
    std::vector<StLink> links;
    linkLevels(clouds, links, report, steps);
    std::vector<StCloud> one = {station(1, 0, 0, {})};
    linkLevels(one, links, report, steps);
    EXPECT_EQ(seeds, 0);
    EXPECT_TRUE(links.empty());
    EXPECT_TRUE(progress.empty());

    // No seed: a refused row with a zero correction.
    found.reset();
    clouds = {station(1, 0, 0, {}), station(2, 1, 1, {0, 0, 3})};
    linkLevels(clouds, links, report, steps);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].from, 1);
    EXPECT_EQ(links[0].to, 2);
    EXPECT_FALSE(links[0].accepted);
    EXPECT_EQ(links[0].overlap, 0);
    EXPECT_EQ(links[0].residualCM, 100);
    EXPECT_EQ(links[0].condition, 0);
    EXPECT_EQ(links[0].correction, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(links[0].reason, "raccord d'étage : aucune amorce nette dans la cage d'escalier");
    EXPECT_EQ(clouds[1].component, 1);

    // Accepted: q's whole group (levels 1 and 2) moves about q's centre and
    // joins p's; the fourth group keeps its place; numbers stay consecutive.
    found = seed;
    links.clear();
    clouds = {station(1, 0, 0, {}), station(2, 1, 2, {0, 0, 3}), station(3, 2, 2, {1, 0, 6}),
              station(4, 2, 3, {8, 0, 6}), station(5, 2, 1, {4, 0, 6})};
    const std::vector<StCloud> before = clouds;
    linkLevels(clouds, links, report, steps);
    ASSERT_EQ(links.size(), 1u) << links.back().reason;
    ASSERT_TRUE(links[0].accepted) << links[0].reason;
    EXPECT_EQ(links[0].from, 1);
    EXPECT_EQ(links[0].to, 2);
    const StRigid4 total{links[0].correction[0], {links[0].correction[1], links[0].correction[2], links[0].correction[3]}};
    for (size_t k : {1u, 2u}) {
        EXPECT_NEAR(norm(clouds[k].center - transformPoint(before[k].center, total, before[1].center)), 0, 1e-12);
        EXPECT_NEAR(norm(clouds[k].samples[0].p - transformPoint(before[k].samples[0].p, total, before[1].center)), 0,
                    1e-12);
        EXPECT_NEAR(clouds[k].yaw, total.yaw, 1e-12);
    }
    for (size_t k : {0u, 3u, 4u}) EXPECT_EQ(norm(clouds[k].center - before[k].center), 0);
    std::vector<int64_t> groups;
    for (const StCloud& c : clouds) groups.push_back(c.component);
    EXPECT_EQ(groups, (std::vector<int64_t>{0, 0, 0, 2, 1}));
    EXPECT_EQ(progress, std::vector<double>{0.6});
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// The zone's samples kept by zoneSurfels are exactly those a test of every
// seventh reference sample keeps (strictly closer than `near`): random walls
// and floors, zone samples scattered at and about the limit, for the level
// pass's and the group pass's distances.
TEST(ZoneSurfels, KeepsWhatAPointByPointTestKeeps) {
    uint64_t state = 12345;
    auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) / double(1ULL << 53);
    };
    auto at = [](const Vec3& p) {
        StSample s;
        s.p = p;
        return s;
    };
    for (double near : {1.0, 2.5}) {
        SCOPED_TRACE(near);
        // The reference: two walls and a floor, every seventh sample counted.
        std::vector<StSample> reference;
        for (int i = 0; i < 60000; ++i) {
            const double u = uniform() * 6, v = uniform() * 3;
            const int face = i % 3;
            reference.push_back(at(face == 0 ? Vec3{u, 0, v} : face == 1 ? Vec3{0, u, v} : Vec3{u, v, 0}));
        }
        // The zone: a wall of samples on a grid of 2 cm beyond the floor's
        // edge, crossing the limit, and samples at exactly `near` from
        // reference points and a hair inside.
        std::vector<StSample> zone;
        for (int i = 0; i < 400; ++i)
            for (int j = 0; j < 150; ++j) zone.push_back(at({-1.0 + 0.02 * i, 3.0 + 0.02 * j, 1.0}));
        for (size_t i = 0; i < reference.size(); i += 7 * 97) {
            zone.push_back(at(reference[i].p + Vec3{0, 0, near}));
            zone.push_back(at(reference[i].p + Vec3{near * 0.6, near * 0.8 * (1 - 1e-12), 0}));
        }
        std::vector<StSample> kept;
        for (const StSample& z : zone)
            for (size_t i = 0; i < reference.size(); i += 7) {
                const Vec3 d = reference[i].p - z.p;
                if (dot(d, d) < near * near) {
                    kept.push_back(z);
                    break;
                }
            }
        ASSERT_GT(kept.size(), zone.size() / 10);
        ASSERT_LT(kept.size(), zone.size() * 9 / 10);
        const StSurfaceMap map(kept, 0.12);
        std::vector<StSurfel> vertical, horizontal;
        for (const StSurfel& s : map.surfaces()) (std::abs(s.normal.z) < 0.5 ? vertical : horizontal).push_back(s);
        const Zone z = zoneSurfels(zone, reference, 0.12, near);
        ASSERT_EQ(z.vertical.size(), vertical.size());
        ASSERT_EQ(z.horizontal.size(), horizontal.size());
        for (size_t k = 0; k < vertical.size(); ++k) {
            EXPECT_EQ(z.vertical[k].p, vertical[k].p);
            EXPECT_EQ(z.vertical[k].normal, vertical[k].normal);
        }
        for (size_t k = 0; k < horizontal.size(); ++k) EXPECT_EQ(z.horizontal[k].p, horizontal[k].p);
    }
}

}  // namespace
}  // namespace talvex
