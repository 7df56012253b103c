#pragma once
// The last two joins of the station registration: whole groups fitted to each
// other on one storey (heights locked), and groups joined through the walk
// between two stations when the SLAM and inertial height changes agree.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/stations/stations_registration.h"

namespace talvex::StRegistration {

// The distinct `component` values, ascending, become 0, 1, 2 …
void renumberGroups(std::vector<StCloud>& clouds);

// The verdict on one group pair from its first (height-locked) fit and, when
// the wide search ran and found a seed, that search and the fit from its seed.
struct GroupVerdict {
    bool accepted = false;
    Fit chosen;
    std::string reason;    // the reason as judged, without the wide-search text
    std::string wideText;  // " · recherche large …", or empty
};
GroupVerdict judgeGroups(const Fit& first, const std::optional<WideResult>& wide, const std::optional<Fit>& second);

// One group's part of a pair: its samples on the shared storey and the
// centres of the stations that saw them.
struct GroupSide {
    std::vector<StSample> samples;
    std::vector<Vec3> centres;
};
// How one group pair is judged; nothing when either side has fewer than 100
// surfels near the other.
using GroupJudge = std::function<std::optional<GroupVerdict>(const GroupSide& a, const GroupSide& b, const Vec3& pivot)>;
// The real one: surfels within 2.5 m of the other group, fit, wide search; an
// accepted fit that lays one group's faces of a wall onto the other's faces
// of the same wall seen from its other side is refused.
std::optional<GroupVerdict> judgeGroupSamples(const GroupSide& a, const GroupSide& b, const Vec3& pivot);

// Whether the wall surfels of b, moved by the correction about the pivot,
// meet more surfels of a facing the other way than the same way (each surfel
// facing the nearest station of its side).
bool facesOpposite(const std::vector<StSurfel>& a, const std::vector<Vec3>& centresA, const std::vector<StSurfel>& b,
                   const std::vector<Vec3>& centresB, const StRigid4& correction, const Vec3& pivot);

void linkGroups(std::vector<StCloud>& clouds, std::vector<StLink>& links, double reach,
                const std::function<void(double)>& progress, const GroupJudge& judge = judgeGroupSamples);

void linkByTrajectory(std::vector<StCloud>& clouds, std::vector<StLink>& links, const std::vector<StTransit>& transits);

}  // namespace talvex::StRegistration
