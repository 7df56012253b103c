// Offline replay of a keyframe dump through loop closure, with the loop and
// pose-graph settings taken from environment switches.
#include <string>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/odometry/icp/odometry_stats.h"
#include "engine/odometry/loop/keyframe_dump.h"
#include "engine/odometry/loop/loop_closure.h"
#include "engine/odometry/loop/pg_tune.h"
#include "engine/odometry/loop/switches.h"
#include "talvex.h"

namespace talvex {

namespace {

// The field keeps its current value when the variable is unset or its text does not parse, so the
// caller must fill in the default first.
void decimalSwitch(const char* name, double& field) {
    if (auto v = getEnv(name))
        if (auto d = loopswitch::decimal(*v)) field = *d;
}

void integerSwitch(const char* name, int64_t& field) {
    if (auto v = getEnv(name))
        if (auto i = loopswitch::integer(*v)) field = *i;
}

}  // namespace

LidarOdometryConfig pgTuneConfig() {
    LidarOdometryConfig c;
    c.enableLoopClosure = true;
    decimalSwitch("DODUZ_LOOP_RADIUS", c.loopRadius);
    integerSwitch("DODUZ_LOOP_GAP", c.minKeyframeGap);
    decimalSwitch("DODUZ_LOOP_ARC", c.minLoopArc);
    decimalSwitch("DODUZ_LOOP_DESC", c.descMaxDist);
    decimalSwitch("DODUZ_LOOP_INLIER", c.loopMinInlierFrac);
    decimalSwitch("DODUZ_LOOP_RESID", c.loopMaxResidual);
    decimalSwitch("DODUZ_LOOP_CORR", c.loopCorrDistance);
    decimalSwitch("DODUZ_LOOP_DZ", c.loopMaxDeltaZ);
    decimalSwitch("DODUZ_KF_VOXEL", c.kfVoxel);
    integerSwitch("DODUZ_LOOP_STRIDE", c.pgKeyframeStride);
    decimalSwitch("DODUZ_ODOM_W", c.pgOdomInfo);
    decimalSwitch("DODUZ_LOOP_W", c.pgLoopInfo);
    integerSwitch("DODUZ_PG_ITERS", c.pgMaxIters);
    return c;
}

namespace {

// TUM text, every number in its shortest exact form.
bool writeTum(const std::string& path, const std::vector<SE3>& poses, const std::vector<double>& times) {
    AtomicFile file(path);
    if (!file.ok()) return false;
    file.write("# timestamp tx ty tz qx qy qz qw\n");
    std::string line;
    for (size_t q = 0; q < poses.size(); ++q) {
        const SE3& T = poses[q];
        const Quaternion Q = T.R.toQuaternion();
        // One buffer serves all rows; without the clear each row would repeat the ones before it.
        line.clear();
        for (double v : {times[q], T.t.x, T.t.y, T.t.z, Q.x, Q.y, Q.z}) {
            line += formatShortest(v);
            line += ' ';
        }
        // The eighth number stands outside the loop so that it is followed by a line feed and not
        // a space: a reader splitting on single spaces then gets exactly eight parts.
        line += formatShortest(Q.w);
        line += '\n';
        file.write(line);
    }
    return file.commit();
}

}  // namespace

}  // namespace talvex

extern "C" {

// Returns the number of verified loops, where 0 is still a success, or -1 for a null argument, a
// dump that does not load, a failed write or an exception.
int32_t doduz_pg_tune(const char* keyframeDump, const char* out) {
    using namespace talvex;
    try {
        if (!keyframeDump || !out) return -1;
        std::optional<KeyframeDump> dump = loadKeyframes(fromCString(keyframeDump));
        if (!dump) return -1;
        const LoopClosureResult r = closeLoops(dump->keyframes, dump->poses, dump->poseTimes, pgTuneConfig());
        // The statistics are stored before the output is written, so they describe this replay
        // even when the write then fails and -1 is returned.
        LoopStatStore::set(r.stats);
        if (!writeTum(fromCString(out), r.poses, dump->poseTimes)) return -1;
        const int64_t loops = r.stats.loopsVerified;
        // Clamped because a plain narrowing of 3000000000 would give -1294967296, which a caller
        // would take for a failure.
        return loops > INT32_MAX ? INT32_MAX : int32_t(loops);
    } catch (...) {
        // No C++ exception may cross the C interface, so each one becomes the failure code.
        return -1;
    }
}

}  // extern "C"
