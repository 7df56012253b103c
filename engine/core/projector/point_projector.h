#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace talvex {

// A point's bucket when the last frame did not draw it.
inline constexpr uint16_t kNotDrawn = 0xFFFF;

// The points the viewer draws without a graphics processor, copied once, and
// the bucket of each point in the last frame. Screen positions are not kept
// from one pass of a frame to the next: projecting again costs less than the
// memory traffic of storing and reading them back.
struct PointProjector {
    int64_t n = 0;
    std::vector<float> xyz;          // 3 per point
    std::vector<uint8_t> rgb;        // 3 per point
    std::vector<uint8_t> inten;      // empty: none; else n
    std::vector<uint8_t> alive;      // empty: none; else n, 0 = never drawn
    std::vector<float> opacity;      // empty: none; else n
    std::vector<uint16_t> band;      // last frame's bucket, kNotDrawn when not drawn
    std::vector<float> stage;        // scratch of the frames, reused
    std::vector<uint32_t> stageFill;

    PointProjector(const float* xyz, const uint8_t* rgb, int64_t n);
};

using ProjectorRef = std::shared_ptr<PointProjector>;

// Projector handles: issued from 1, never reused, separate from cloud handles.
// get() shares the projector itself, so a frame keeps it alive after a free.
class ProjectorStore {
public:
    static int64_t add(ProjectorRef p);
    static ProjectorRef get(int64_t handle);
    static void remove(int64_t handle);
};

// One frame's settings, as the viewer passes them.
struct FrameParams {
    float vp[16] = {};  // view-projection, column-major
    float w = 0, h = 0;
    int32_t stride = 1;
    int32_t mode = 0;  // 0 single class, 1 height, 2 intensity, 3 colour
    bool classes = false;  // split every class into four depth bands
    float q1 = 0, q2 = 0, q3 = 0;
    float zmin = 0, zspan = 0;
    float splatCull = 0;
    int32_t nb = 0;  // number of buckets
};

// Projects one frame with `workers` workers (clamped to 1..16). Writes the
// drawn points' screen positions grouped by bucket to outXY, nb counts and
// 3·nb colour sums; returns the number of points written (0 and nothing
// written when nb <= 0). The result does not depend on the worker count.
int64_t projectFrame(PointProjector& p, const FrameParams& f, float* outXY, int32_t* outCounts,
                     double* outSums, int workers);

}  // namespace talvex
