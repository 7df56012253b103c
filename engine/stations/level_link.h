#pragma once
// Stations on two storeys joined through the stairwell they both see: a seed
// from the wide search, then a horizontal search scored by the stair surfels
// and the storeys' walls together, a yaw and a height refined, and the link
// kept only for a sharp score peak and a small correction.
#include <functional>
#include <optional>
#include <vector>

#include "engine/stations/stations_registration.h"

namespace talvex::StRegistration {

// The surfels one level pair is judged on (p the earlier station, q the later
// one moved by the seed): stair walls and treads of each near the other, and
// the walls of the other stations of each storey near the other storey.
struct LevelSurfels {
    std::vector<StSurfel> stairP, treadP, storeyA;  // V_p, H_p, F_A
    std::vector<StSurfel> stairQ, treadQ, storeyB;  // V_q, H_q, F_B
};

// Every k-th surfel from the first, k = max(1, ⌊count / n⌋).
std::vector<StSurfel> thinSurfels(const std::vector<StSurfel>& surfels, size_t n);

// One judged pair: its report row and, when accepted, the total correction
// about the centre of q.
struct LevelVerdict {
    StLink row;
    bool accepted = false;
    StRigid4 total;
};
// Judges the pair at 1-based position l (p) → l + 1 (q) from its surfels and
// seed about c; writes the pass's log lines.
LevelVerdict judgeLevel(int64_t l, const LevelSurfels& surfels, const StRigid4& seed, const Vec3& c);

// The pieces of the pass that look at the clouds, replaceable for tests.
struct LevelSteps {
    // The wide search of q's map against p's about c.
    std::function<std::optional<StRigid4>(const StCloud& p, const StCloud& q, const Vec3& c)> seed;
    // The surfel sets of the pair (positions p and q in the list).
    std::function<LevelSurfels(const std::vector<StCloud>& clouds, size_t p, size_t q, const StRigid4& seed,
                               const Vec3& c)>
        surfels;
};
LevelSteps levelSteps();

void linkLevels(std::vector<StCloud>& clouds, std::vector<StLink>& links, const std::function<void(double)>& progress,
                const LevelSteps& steps = levelSteps());

}  // namespace talvex::StRegistration
