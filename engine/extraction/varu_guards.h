#pragma once
#include <string>
#include <vector>

#include "engine/extraction/tum.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex::VaruBridge {

// A stretch of sweeps with few returns (water, sky, open space): seconds from
// the first kept sweep and the stretch's median point count.
struct SparseSegment {
    double t0 = 0, t1 = 0;
    long long med = 0;
};

struct Screening {
    // The sweeps with points, in order: the input itself when none is empty
    // (a walk's sweeps are not copied).
    const std::vector<LidarScan>& kept() const { return dropped ? filtered : *input; }
    const std::vector<LidarScan>* input = nullptr;
    std::vector<LidarScan> filtered;
    bool dropped = false;
    std::vector<SparseSegment> segments;
    double sparseTotal = 0;   // seconds
    long long globalMedian = 0;  // 0 when not computed (50 kept sweeps or fewer)
    // "12-30 s, 80-95 s"
    std::string sparseText() const;
    // The first segment with t0 - 3 <= t <= t1 + 3.
    const SparseSegment* near(double t) const;
};

// Drops empty sweeps (logging them as warm-up or as sweeps without any
// return), then finds the sparse stretches when more than 50 sweeps are kept
// and logs them. `scans` must outlive the result.
Screening screenScans(const std::vector<LidarScan>& scans);
// The same screening from every sweep's header time and point count alone
// (the sweeps on file): kept() is then not to be called.
Screening screenSweepTimes(const std::vector<double>& headers, const std::vector<long long>& counts);

// The read-back trajectory's verdict: divergent (rejected, logged, a
// sparse-reject notice when it lies in a sparse stretch) or accepted, with a
// slip logged and noticed. Non-finite times or positions in either
// trajectory count as divergence.
bool trajectoryDiverged(const std::vector<TumPose>& primary, const std::vector<TumPose>* odometry,
                        const Screening& screening);

// The runner failed with an error time: a sparse-reject notice when the time
// falls in a sparse stretch.
void noticeFailureTime(double t, const Screening& screening);

}  // namespace talvex::VaruBridge
