// The software projector behind its handles.
#include <algorithm>

#include "engine/core/common/parallel.h"
#include "engine/core/projector/point_projector.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

// Returns a handle to a new projector, or 0 as the failure value when n is below 1 or construction
// throws.
int64_t doduz_proj_create(const float* xyz, const uint8_t* rgb, int64_t n) {
    try {
        if (n < 1) return 0;
        return ProjectorStore::add(std::make_shared<PointProjector>(xyz, rgb, n));
    } catch (...) {
        // Exceptions stop here because callers come through the C interface and can only see a
        // return value.
        return 0;
    }
}

void doduz_proj_free(int64_t p) {
    try {
        ProjectorStore::remove(p);
    } catch (...) {
    }
}

// Copies one byte per point, so intensity must hold the n given at creation; null drops the stored
// values.
void doduz_proj_set_intensity(int64_t p, const uint8_t* intensity) {
    try {
        ProjectorRef pr = ProjectorStore::get(p);
        if (!pr) return;
        pr->inten.clear();
        // clear() alone keeps the capacity; this asks for the memory back, which matters when null
        // leaves the vector empty.
        pr->inten.shrink_to_fit();
        if (intensity) pr->inten.assign(intensity, intensity + pr->n);
    } catch (...) {
    }
}

void doduz_proj_set_alive(int64_t p, const uint8_t* mask) {
    try {
        ProjectorRef pr = ProjectorStore::get(p);
        if (!pr) return;
        pr->alive.clear();
        pr->alive.shrink_to_fit();
        // A null mask leaves the vector empty, not filled with n zeros.
        if (mask) pr->alive.assign(mask, mask + pr->n);
    } catch (...) {
    }
}

void doduz_proj_set_opacity(int64_t p, const float* opacity) {
    try {
        ProjectorRef pr = ProjectorStore::get(p);
        if (!pr) return;
        pr->opacity.clear();
        pr->opacity.shrink_to_fit();
        // Reads n floats, one per point, and the caller keeps its own buffer.
        if (opacity) pr->opacity.assign(opacity, opacity + pr->n);
    } catch (...) {
    }
}

// Returns what projectFrame returns, or -1 for an unknown handle or an exception.
int64_t doduz_proj_frame(int64_t p, const double* vp, float w, float h, int32_t stride, int32_t mode,
                         int32_t classes, float q1, float q2, float q3, float zmin, float zspan,
                         float splatCull, float* outXY, int32_t* outCounts, double* outSums,
                         int32_t nb) {
    try {
        // Holds the projector for the whole frame, even if its handle is freed meanwhile.
        ProjectorRef pr = ProjectorStore::get(p);
        if (!pr) return -1;
        FrameParams f;
        // Narrowed to float with the element order unchanged, as the shared screen projection
        // works in 32-bit steps on a column-major matrix.
        for (int k = 0; k < 16; ++k) f.vp[k] = float(vp[k]);
        f.w = w;
        f.h = h;
        f.stride = stride;
        f.mode = mode;
        f.classes = classes != 0;
        f.q1 = q1;
        f.q2 = q2;
        f.q3 = q3;
        f.zmin = zmin;
        f.zspan = zspan;
        f.splatCull = splatCull;
        f.nb = nb;
        return projectFrame(*pr, f, outXY, outCounts, outSums, projectorWorkerCount());
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
