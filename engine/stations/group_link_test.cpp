/*
 * Checks how groups of stations are judged and joined, and how the walk between two stations joins
 * their groups. Hand-made fits go straight to judgeGroups, while linkGroups mostly runs with a
 * scripted judge, so that the choice of pairs, the passes and the moves are tested apart from the
 * fitting. Stations carry a single sample each, which makes sample counts equal station counts.
 * The expected French texts are compared exactly, so a change of wording or of rounding in the
 * code breaks these tests.
 */
#include "engine/stations/group_link.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/common/env.h"

namespace talvex {
namespace {

using namespace StRegistration;

constexpr double kDeg = 3.14159265358979323846 / 180;

// Yaw is given in degrees and stored in radians; shifts and residual are in metres. The default
// reason is a refusal text, so a case that expects it back shows that the fit's own reason was
// passed on unchanged.
Fit made(double yawDeg, const Vec3& t, double overlap, double residual, double condition, bool accepted,
         const char* reason = "recouvrement ou résidu hors tolérance") {
    Fit f;
    f.correction = {yawDeg * kDeg, t};
    f.overlap = overlap;
    f.residual = residual;
    f.condition = condition;
    f.accepted = accepted;
    f.reason = reason;
    return f;
}

// Runs judgeGroups through a table of first fit, wide search and second fit. The cases sit on both
// sides of the limits, so moving a threshold or the order of the rules should fail a named row.
TEST(GroupLink, Decisions) {
    const Fit good = made(0.3, {0.02, 0, 0}, 0.4, 0.012, 0.2, true, "raccord réciproque vérifié");
    // The 5 % and 25 % come from the wide result (0.05 and 0.25), not from the first fit's overlap
    // of 0.04. The residual 0.012 m is printed as 1.2 cm.
    const std::string wide25 =
        " · recherche large 5 % → 25 % puis recalage : ovl 0.40 p90 1.2 cm cond 0.200 (raccord réciproque vérifié)";
    // An empty wide stands both for a search that did not run and for one that found no seed;
    // second is then empty too.
    struct Case {
        const char* what;
        Fit first;
        std::optional<WideResult> wide;
        std::optional<Fit> second;
        bool accepted;
        std::string reason, wideText;
    };
    // Rule 2 still accepts a yaw of 2°, a shift of 0.35 m, an overlap of 0.15 and a residual of
    // 0.08, but its condition must exceed 0.05: 0.0501 passes and 0.05 does not. Rule 3 takes a
    // thin overlap of 0.10 when almost no move is needed: 0.5° and 30 mm pass, 1.1° does not. A
    // wide score of 0.25 leaves the first fit to be judged, while 0.3 hands the decision to the
    // second.
    const Case cases[] = {
        {"first accepted", good, {}, {}, true, "raccord réciproque vérifié", ""},
        {"rule 2", made(1.5, {0.2, 0, 0}, 0.2, 0.05, 0.1, false), {}, {}, true,
         "confirmation entre groupes (petite correction, résidu plausible)", ""},
        {"rule 2 at its limits", made(-2, {0, 0.35, 0}, 0.15, 0.08, 0.0501, false), {}, {}, true,
         "confirmation entre groupes (petite correction, résidu plausible)", ""},
        {"rule 3", made(0.5, {0.03, 0, 0}, 0.10, 0.05, 0.01, false), {}, {}, true,
         "compatibilité vérifiée : recouvrement faible (10 %) mais concordance à 50 mm, aucun déplacement nécessaire "
         "(30 mm, 0.50°)",
         ""},
        {"rule 3, yaw 1.1°", made(1.1, {0.03, 0, 0}, 0.10, 0.05, 0.01, false), {}, {}, false,
         "recouvrement ou résidu hors tolérance", ""},
        {"rule 2, condition 0.05", made(1.5, {0.2, 0, 0}, 0.2, 0.05, 0.05, false), {}, {}, false,
         "recouvrement ou résidu hors tolérance", ""},
        // The wide search's best at 0.25: the first fit is judged, its text kept.
        {"wide 0.25", made(0, {}, 0.04, 1.0, 0, false, "recouvrement insuffisant"), WideResult{{}, 0.25, 0.05}, good,
         false, "recouvrement insuffisant", wide25},
        {"wide 0.3, second accepted", made(0, {}, 0.04, 1.0, 0, false), WideResult{{}, 0.3, 0.05}, good, true,
         "raccord réciproque vérifié",
         " · recherche large 5 % → 30 % puis recalage : ovl 0.40 p90 1.2 cm cond 0.200 (raccord réciproque vérifié)"},
        {"wide 0.3, rule of the second", made(0, {}, 0.04, 1.0, 0, false), WideResult{{}, 0.3, 0.05},
         made(10, {1, 0, 0}, 0.2, 0.06, 0.06, false), true, "recouvrement vérifié après recherche large",
         " · recherche large 5 % → 30 % puis recalage : ovl 0.20 p90 6.0 cm cond 0.060 (recouvrement ou résidu hors "
         "tolérance)"},
        // The small-correction rules are not those of a refit from a seed.
        {"wide 0.3, second small but thin", made(0, {}, 0.04, 1.0, 0, false), WideResult{{}, 0.3, 0.05},
         made(0.5, {0.03, 0, 0}, 0.19, 0.05, 0.2, false), false, "recouvrement ou résidu hors tolérance",
         " · recherche large 5 % → 30 % puis recalage : ovl 0.19 p90 5.0 cm cond 0.200 (recouvrement ou résidu hors "
         "tolérance)"},
        // A refit accepted on its constrained directions keeps the weak one
        // where the seed put it: refused.
        {"wide 0.3, second weak", made(0, {}, 0.04, 1.0, 0, false), WideResult{{}, 0.3, 0.05},
         made(0.5, {2.5, 0, 0}, 0.27, 0.017, 0.01, true,
              "directions contraintes recalées, direction faible tenue par la trajectoire"),
         false, "direction faible non tenue après recherche large",
         " · recherche large 5 % → 30 % puis recalage : ovl 0.27 p90 1.7 cm cond 0.010 (directions contraintes "
         "recalées, direction faible tenue par la trajectoire)"},
        {"first weak", made(0.5, {0.02, 0, 0}, 0.27, 0.017, 0.01, true,
                            "directions contraintes recalées, direction faible tenue par la trajectoire"),
         {}, {}, true, "directions contraintes recalées, direction faible tenue par la trajectoire", ""},
        {"wide found nothing", made(0, {}, 0.04, 1.0, 0, false, "recouvrement insuffisant"), {}, {}, false,
         "recouvrement insuffisant", ""},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same three checks.
        SCOPED_TRACE(c.what);
        const GroupVerdict v = judgeGroups(c.first, c.wide, c.second);
        EXPECT_EQ(v.accepted, c.accepted);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.wideText, c.wideText);
    }
}

// A trusted station turning about its own centre, with one sample 1 m above it. One sample is
// enough for a scripted judge to count stations, and far too little for the real judge to fit
// anything.
StCloud station(int64_t id, int64_t level, int64_t component, const Vec3& center) {
    StCloud c;
    c.id = id;
    c.level = level;
    c.component = component;
    c.center = center;
    c.pivot = center;
    c.trusted = true;
    c.samples = {{center + Vec3{0, 0, 1}, 0, std::nullopt}};
    return c;
}

// The group number of each station in list order, so that a whole grouping can be compared at
// once.
std::vector<int64_t> groupsOf(const std::vector<StCloud>& clouds) {
    std::vector<int64_t> out;
    for (const StCloud& c : clouds) out.push_back(c.component);
    return out;
}

// A judge that answers from a script, pair after pair, and notes what it saw.
struct Scripted {
    // One answer per call, in call order; calls beyond the end of the list are refused, so an
    // empty list refuses every pair.
    std::vector<bool> answers;
    // Yaw and shift are both non-zero, so a group that was wrongly moved or wrongly left in place
    // shows in its centres.
    Fit fit = made(2, {0.5, -0.2, 0}, 0.3, 0.02, 0.3, true, "raccord réciproque vérifié");
    std::vector<std::pair<size_t, size_t>> seen;  // sample counts of A and B
    std::vector<Vec3> pivots;
    // The returned function keeps a pointer to this object, so the Scripted must stay alive and in
    // place for as long as the judge is used.
    GroupJudge judge() {
        return [this](const GroupSide& a, const GroupSide& b, const Vec3& pivot) {
            // Each station brings one sample and one centre, so unequal counts would mean that
            // samples and centres were gathered from different stations.
            EXPECT_EQ(a.samples.size(), a.centres.size());
            // The call is noted before the answer is looked up, so seen.size() is the number of
            // this call counted from 1 and its answer is at seen.size() - 1.
            seen.emplace_back(a.samples.size(), b.samples.size());
            pivots.push_back(pivot);
            GroupVerdict v;
            v.accepted = seen.size() <= answers.size() && answers[seen.size() - 1];
            v.chosen = fit;
            // The scripted fit says accepted; the copy is brought into line with the verdict so
            // that the two never contradict each other.
            v.chosen.accepted = v.accepted;
            v.reason = v.accepted ? fit.reason : "recouvrement ou résidu hors tolérance";
            return std::optional<GroupVerdict>(v);
        };
    }
};

// Counts which pairs reach the judge. The script is empty, so each judged pair is refused, no
// group changes and the number of rows equals the number of calls.
TEST(GroupLink, PairsTried) {
    std::vector<StLink> links;
    double lastProgress = 0;
    auto progress = [&](double p) { lastProgress = p; };
    struct Case {
        const char* what;
        std::vector<StCloud> clouds;
        size_t judged;
    };
    // The reach is exclusive: centres 8 m apart are not tried, 7.99 m are. In "first pair across
    // levels" stations 3 and 4 share a storey, yet their group pair was already used up by
    // stations 1 and 2 on different storeys, so nothing is judged.
    const Case cases[] = {
        // Groups that meet only across storeys are the level pass's.
        {"levels differ", {station(1, 0, 0, {}), station(2, 1, 1, {0, 0, 3}), station(3, 1, 1, {1, 0, 3})}, 0},
        {"beyond the reach", {station(1, 0, 0, {}), station(2, 0, 1, {8, 0, 0})}, 0},
        {"within the reach", {station(1, 0, 0, {}), station(2, 0, 1, {7.99, 0, 0})}, 1},
        // One try per pair of group numbers and pass, even when the first
        // station pair was skipped.
        {"first pair across levels",
         {station(1, 0, 0, {}), station(2, 1, 1, {0, 0, 3}), station(3, 1, 0, {1, 0, 3}), station(4, 1, 1, {2, 0, 3})},
         0},
        {"same groups again", {station(1, 0, 0, {}), station(2, 0, 1, {1, 0, 0}), station(3, 0, 0, {2, 0, 0})}, 1},
        {"one station", {station(1, 0, 0, {})}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted script;
        std::vector<StCloud> clouds = c.clouds;
        links.clear();
        // Reset for each row, so the final 0.65 must come from this call. It is expected even when
        // there is one station or no pair to judge.
        lastProgress = 0;
        linkGroups(clouds, links, 8, progress, script.judge());
        EXPECT_EQ(script.seen.size(), c.judged);
        EXPECT_EQ(links.size(), c.judged);
        EXPECT_EQ(lastProgress, 0.65);
    }
}

// Follows one accepted pair through the judge's input, the row, the log line, the moved centres
// and the new group numbers.
TEST(GroupLink, AcceptedLinkMovesTheSecondGroup) {
    // Group 1 spreads over two storeys; on storey 0 it meets group 0 and
    // group 2 lies elsewhere.
    std::vector<StCloud> clouds = {station(7, 0, 0, {}), station(8, 0, 0, {2, 0, 0}), station(9, 0, 1, {4, 0, 0}),
                                   station(10, 0, 1, {6, 0, 0}), station(11, 1, 1, {6, 0, 3}),
                                   station(12, 1, 2, {40, 0, 3})};
    // linkGroups moves the stations in place, so the starting centres are kept for comparison.
    const std::vector<StCloud> before = clouds;
    Scripted script;
    // Only the first call is accepted. After the join station 12 is still more than 30 m from the
    // others, far beyond the reach of 8 m, so no second call is expected.
    script.answers = {true};
    std::vector<StLink> links;
    testing::internal::CaptureStderr();
    linkGroups(clouds, links, 8, {}, script.judge());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0], (std::pair<size_t, size_t>{2, 2}));  // storey 0 only
    // The mean of the centres of stations 9 and 10, at x = 4 and 6. Station 11 belongs to the
    // group but stands on the other storey; counting it would give x = 5.33 and z = 1.
    const Vec3 pivot{5, 0, 0};
    EXPECT_EQ(norm(script.pivots[0] - pivot), 0);
    ASSERT_EQ(links.size(), 1u);
    const StLink& l = links[0];
    // The row names stations 8 and 9, the closest pair at 2 m, although 7 and 9 at 4 m come
    // earlier in the list and are also within reach.
    EXPECT_EQ(l.from, 8);
    EXPECT_EQ(l.to, 9);
    EXPECT_TRUE(l.accepted);
    EXPECT_EQ(l.reason, "raccord de groupes (2+2 stations) : raccord réciproque vérifié");
    EXPECT_EQ(l.overlap, 0.3);
    // The fit's residual is in metres and the row's in centimetres: 0.02 becomes 2.
    EXPECT_DOUBLE_EQ(l.residualCM, 2);
    EXPECT_EQ(l.condition, 0.3);
    // The row holds yaw in radians, then x, y and z in metres, whereas the log line prints the yaw
    // in degrees.
    EXPECT_EQ(l.correction, (std::vector<double>{2 * kDeg, 0.5, -0.2, 0}));
    EXPECT_NE(log.find("stations : raccord de groupes 7-8 — 9-10 : accepté (recouvrement 0.30, p90 2.0 cm, cond 0.300, "
                       "lacet 2.00° t=(0.50 -0.20 0.00))\n"),
              std::string::npos)
        << log;
    // Stations 9, 10 and 11 all move by the same correction about the same pivot. Station 11 took
    // no part in the fit, but leaving it behind would tear its group apart between storeys.
    for (size_t k : {2u, 3u, 4u})
        EXPECT_NEAR(norm(clouds[k].center - transformPoint(before[k].center, script.fit.correction, pivot)), 0, 1e-12);
    for (size_t k : {0u, 1u, 5u}) EXPECT_EQ(norm(clouds[k].center - before[k].center), 0);
    // Group 1 is absorbed by group 0 and the former group 2 becomes 1, so the numbers stay without
    // gaps.
    EXPECT_EQ(groupsOf(clouds), (std::vector<int64_t>{0, 0, 0, 0, 0, 1}));
}

// An accepted pair ends its pass, and a new pass starts from the regrouped stations; a pass
// without any join ends the search.
TEST(GroupLink, Passes) {
    // Refused first, the next pair accepted: the next pass reaches the refused
    // pair again and reports it again.
    std::vector<StCloud> clouds = {station(1, 0, 0, {}), station(2, 0, 1, {1, 0, 0}), station(3, 0, 2, {2, 0, 0})};
    Scripted script;
    script.answers = {false, true, false};
    std::vector<StLink> links;
    // The second call joins stations 2 and 3, 1 m apart, ahead of 1 and 3, 2 m apart. The third
    // call is the next pass, with station 1 against the new group of two.
    linkGroups(clouds, links, 8, {}, script.judge());
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].reason, "raccord de groupes refusé : recouvrement ou résidu hors tolérance");
    EXPECT_EQ(links[1].reason, "raccord de groupes (1+1 stations) : raccord réciproque vérifié");
    EXPECT_EQ(links[2].reason, links[0].reason);
    EXPECT_EQ(std::make_pair(links[2].from, links[2].to), std::make_pair(int64_t(1), int64_t(2)));
    EXPECT_EQ(groupsOf(clouds), (std::vector<int64_t>{0, 1, 1}));

    // At most 20 passes: 25 lone stations in a row, each pass joins one pair.
    clouds.clear();
    for (int k = 0; k < 25; ++k) clouds.push_back(station(k + 1, 0, k, {0.5 * k, 0, 0}));
    Scripted always;
    // More answers than calls, so it is the pass limit that stops the joining and not the end of
    // the script.
    always.answers.assign(100, true);
    links.clear();
    linkGroups(clouds, links, 8, {}, always.judge());
    EXPECT_EQ(links.size(), 20u);
    // Twenty joins turn 25 groups into 5, numbered 0 to 4. The first 21 stations make up group 0,
    // hence the check on index 20.
    EXPECT_EQ(groupsOf(clouds).back(), 4);
    EXPECT_EQ(groupsOf(clouds)[20], 0);
}

// A wall 0.2 m thick seen from both sides: laying one side's face onto the
// other's is refused; the same face seen from one side is not.
TEST(GroupLink, OppositeFacesOfAWall) {
    // Each face gets 50 × 3 = 150 surfels, 0.3 m apart. Their normals change sign with the index,
    // so the result can only be right if the side is taken from the station centres.
    std::vector<StSurfel> south, north, southAgain;
    for (int i = 0; i < 50; ++i) {
        const double x = 0.3 * i + 0.15;
        for (double z : {0.45, 0.75, 1.05}) {
            south.push_back({{x, -0.1, z}, {0, i % 2 ? 1.0 : -1.0, 0}});  // PCA signs at random
            north.push_back({{x, 0.1, z}, {0, i % 3 ? 1.0 : -1.0, 0}});
            southAgain.push_back({{x + 0.01, -0.1, z}, {0, i % 5 ? -1.0 : 1.0, 0}});
        }
    }
    // One station stands 3 m off the wall's mid-plane on each side, which settles which way each
    // face looks.
    const std::vector<Vec3> inSouth = {{7, -3, 1.2}}, inNorth = {{7, 3, 1.2}};
    // North's face moved 0.2 m south lands on south's face, the other way round.
    EXPECT_TRUE(facesOpposite(south, inSouth, north, inNorth, {0, {0, -0.2, 0}}, {}));
    EXPECT_FALSE(facesOpposite(south, inSouth, north, inNorth, {0, {0, 0, 0}}, {}));  // nothing meets
    // Both stations are south of the wall, and the 1 cm offset of the second set is undone by the
    // correction, so the surfels meet while facing the same way.
    EXPECT_FALSE(facesOpposite(south, inSouth, southAgain, {{3, -2, 1.2}}, {0, {-0.01, 0, 0}}, {}));
    // A floor under both sides does not outvote the wall.
    std::vector<StSurfel> floorA = south, floorB = north;
    // Adds 400 floor surfels to each side against 150 on the wall. They meet after the same shift
    // and face up towards both stations, so counting them would give a majority for the same way.
    for (int i = 0; i < 400; ++i) {
        floorA.push_back({{0.3 * (i % 50), -1 - 0.3 * (i / 50), 0}, {0, 0, 1}});
        floorB.push_back({{0.3 * (i % 50), -1 - 0.3 * (i / 50) + 0.2, 0}, {0, 0, -1}});
    }
    EXPECT_TRUE(facesOpposite(floorA, inSouth, floorB, inNorth, {0, {0, -0.2, 0}}, {}));
}

// Uses the default judge. With one sample per station it has no surfels to fit and returns
// nothing, and this leaves no row at all, unlike a refusal, which is reported.
TEST(GroupLink, TooFewSurfelsGiveNoRow) {
    std::vector<StCloud> clouds = {station(1, 0, 0, {}), station(2, 0, 1, {1, 0, 0})};
    std::vector<StLink> links;
    linkGroups(clouds, links, 8, {});
    EXPECT_TRUE(links.empty());
    EXPECT_EQ(groupsOf(clouds), (std::vector<int64_t>{0, 1}));
}

// The default sensitivity of 0.1 lies below the limit of 0.30, so a case that leaves it out is
// decided by the rises alone.
StTransit transit(int64_t from, int64_t to, double lidar, std::optional<double> inertial,
                  std::optional<double> sensitivity = 0.1) {
    StTransit t;
    t.from = from;
    t.to = to;
    t.lidarRise = lidar;
    t.inertialRise = inertial;
    t.sensitivity = sensitivity;
    return t;
}

// Each row sends one transit between two stations of different groups and storeys, and expects
// exactly one row back whether it is accepted or refused.
TEST(TrajectoryLink, Checks) {
    struct Case {
        const char* what;
        StTransit transit;
        bool trusted;
        bool accepted;
        const char* reason;
    };
    // Rises 0.30 m apart are accepted and 0.36 m are refused, while a sensitivity of 0.30 is
    // already too much and 0.2999 is not. The last row lacks trust and an inertial rise at once
    // and expects the trust reason, which fixes the order of the checks.
    const Case cases[] = {
        {"agreeing", transit(1, 2, 2.50, 2.80), true, true,
         "raccord par la trajectoire (passage sain : montées SLAM 2.50 m / IMU 2.80 m)"},
        {"discordant", transit(1, 2, 2.50, 2.86), true, false,
         "raccord par la trajectoire refusé : montées SLAM 2.50 m et IMU 2.86 m discordantes"},
        {"sensitive", transit(1, 2, 2.50, 2.50, 0.30), true, false,
         "raccord par la trajectoire refusé : IMU sensible (0.30 m)"},
        {"just below", transit(1, 2, 2.50, 2.50, 0.2999), true, true,
         "raccord par la trajectoire (passage sain : montées SLAM 2.50 m / IMU 2.50 m)"},
        {"no inertial rise", transit(1, 2, 2.50, std::nullopt), true, false,
         "raccord par la trajectoire refusé : montée inertielle indisponible"},
        {"no sensitivity", transit(1, 2, 2.50, 2.50, std::nullopt), true, false,
         "raccord par la trajectoire refusé : montée inertielle indisponible"},
        {"untrusted first", transit(1, 2, 2.50, std::nullopt), false, false,
         "raccord par la trajectoire refusé : une station n'a pas validé son tour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<StCloud> clouds = {station(1, 0, 0, {}), station(2, 1, 1, {3, 0, 3})};
        clouds[1].trusted = c.trusted;
        const std::vector<StCloud> before = clouds;
        std::vector<StLink> links;
        testing::internal::CaptureStderr();
        linkByTrajectory(clouds, links, {c.transit});
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(links.size(), 1u);
        const StLink& l = links[0];
        EXPECT_EQ(l.from, 1);
        EXPECT_EQ(l.to, 2);
        EXPECT_EQ(l.accepted, c.accepted);
        EXPECT_EQ(l.reason, c.reason);
        EXPECT_EQ(l.overlap, 0);
        EXPECT_EQ(l.residualCM, 0);
        EXPECT_EQ(l.condition, 0);
        // The correction is zero even for an accepted link: the groups only come to share a
        // number, and no station moves.
        EXPECT_EQ(l.correction, (std::vector<double>{0, 0, 0, 0}));
        EXPECT_EQ(log, "stations : 1 → 2 : " + std::string(c.reason) + "\n");
        EXPECT_EQ(groupsOf(clouds), (std::vector<int64_t>{0, c.accepted ? 0 : 1}));
        EXPECT_EQ(norm(clouds[1].center - before[1].center), 0);
    }
}

// Shows which transits leave a row and which are passed over in silence.
TEST(TrajectoryLink, WhichTransits) {
    std::vector<StCloud> clouds = {station(1, 0, 0, {}), station(2, 0, 2, {1, 0, 0}), station(3, 1, 1, {2, 0, 3}),
                                   station(4, 1, 3, {3, 0, 3})};
    std::vector<StLink> links;
    // Out of range, backwards, same group: no row. Then 2 → 3 joins groups 2
    // and 1; 1 → 3 a second time between groups already joined: no row.
    linkByTrajectory(clouds, links,
                     {transit(0, 1, 0, 0), transit(3, 5, 0, 0), transit(3, 2, 0, 0), transit(2, 3, 3.0, 3.1),
                      transit(2, 3, 3.0, 3.1), transit(3, 4, 0.2, 0.9)});
    // The two rows are the first 2 → 3, which joins, and 3 → 4, whose rises of 0.2 and 0.9
    // disagree. A refused pair is reported; a pair already in one group is not.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_TRUE(links[0].accepted);
    EXPECT_FALSE(links[1].accepted);
    // Stations 2 and 3 had groups 2 and 1 and now share 1, and station 4 goes down from 3 to 2 to
    // close the gap.
    EXPECT_EQ(groupsOf(clouds), (std::vector<int64_t>{0, 1, 1, 2}));

    // Nothing with one station or without transits.
    std::vector<StCloud> one = {station(1, 0, 0, {})};
    linkByTrajectory(one, links, {transit(1, 2, 0, 0)});
    linkByTrajectory(clouds, links, {});
    EXPECT_EQ(links.size(), 2u);
}

// The registration runs the trajectory links unless the switch is exactly "0".
TEST(TrajectoryLink, Switch) {
    // Values such as "1" and "non" leave the links on, although "non" reads like a refusal.
    for (const char* value : {"0", "1", "", "non"}) {
        SCOPED_TRACE(value);
        setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", std::string(value));
        // Two stations with too little to fit: only the pairwise row and the trajectory's.
        std::vector<StCloud> clouds = {station(1, 0, 0, {}), station(2, 0, 0, {3, 0, 3})};
        // The rises 3.0 and 3.05 agree, so the trajectory link is accepted whenever it runs. Both
        // stations start with component 0, so the 1 expected with the switch off is a number given
        // by run itself.
        const auto links = run(clouds, 30, {transit(1, 2, 3.0, 3.05)}, {});
        EXPECT_EQ(links.size(), std::string(value) == "0" ? 1u : 2u);
        EXPECT_EQ(clouds[1].component, std::string(value) == "0" ? 1 : 0);
    }
    // The variable belongs to the whole process and would otherwise carry over into tests that run
    // later.
    setEnvVar("DODUZ_STATIONS_RACCORD_TRAJ", std::nullopt);
}

}  // namespace
}  // namespace talvex
