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

// How one group pair is judged from the two groups' samples on the shared
// storey; nothing when either side has fewer than 100 surfels near the other.
using GroupJudge = std::function<std::optional<GroupVerdict>(const std::vector<StSample>& a,
                                                             const std::vector<StSample>& b, const Vec3& pivot)>;
// The real one: surfels within 2.5 m of the other group, fit, wide search.
std::optional<GroupVerdict> judgeGroupSamples(const std::vector<StSample>& a, const std::vector<StSample>& b,
                                              const Vec3& pivot);

void linkGroups(std::vector<StCloud>& clouds, std::vector<StLink>& links, double reach,
                const std::function<void(double)>& progress, const GroupJudge& judge = judgeGroupSamples);

void linkByTrajectory(std::vector<StCloud>& clouds, std::vector<StLink>& links, const std::vector<StTransit>& transits);

}  // namespace talvex::StRegistration
