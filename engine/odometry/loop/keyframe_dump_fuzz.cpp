// Any input: either refused or read without going past its end; what is read
// writes back to bytes that read to the same values, and a small enough dump
// goes through loop closure.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/odometry/loop/keyframe_dump.h"
#include "engine/odometry/loop/loop_closure.h"

namespace {

// Empty arrays have null data pointers, which memcmp must not be given.
bool sameBits(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool same(const talvex::KeyframeDump& x, const talvex::KeyframeDump& y) {
    if (x.poses.size() != y.poses.size() || x.keyframes.size() != y.keyframes.size()) return false;
    for (size_t q = 0; q < x.poses.size(); ++q)
        if (!sameBits(&x.poses[q], &y.poses[q], sizeof(talvex::SE3)) ||
            !sameBits(&x.poseTimes[q], &y.poseTimes[q], sizeof(double)))
            return false;
    for (size_t i = 0; i < x.keyframes.size(); ++i) {
        const talvex::Keyframe &a = x.keyframes[i], &b = y.keyframes[i];
        if (a.poseIndex != b.poseIndex || !sameBits(&a.time, &b.time, 8) ||
            !sameBits(&a.odomPose, &b.odomPose, sizeof(talvex::SE3)) || a.points.size() != b.points.size() ||
            a.descriptor.size() != b.descriptor.size() ||
            !sameBits(a.points.data(), b.points.data(), a.points.size() * sizeof(talvex::Vec3)) ||
            !sameBits(a.descriptor.data(), b.descriptor.data(), a.descriptor.size() * sizeof(double)))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvex;
    const std::optional<KeyframeDump> d = decodeKeyframeDump(std::span<const uint8_t>(data, size));
    if (!d) return 0;
    const auto bytes = encodeKeyframeDump(d->keyframes, d->poses, d->poseTimes);
    if (!bytes || bytes->size() > size) std::abort();
    const std::optional<KeyframeDump> again = decodeKeyframeDump(*bytes);
    if (!again || !same(*d, *again)) std::abort();

    size_t points = 0;
    for (const Keyframe& k : d->keyframes) points += k.points.size();
    if (d->keyframes.size() <= 40 && points <= 4000) {
        LidarOdometryConfig config;
        config.pgMaxIters = 5;
        const LoopClosureResult r = closeLoops(d->keyframes, d->poses, d->poseTimes, config);
        if (r.poses.size() != d->poses.size() || r.stats.loopsVerified > r.stats.loopCandidates) std::abort();
    }
    return 0;
}
