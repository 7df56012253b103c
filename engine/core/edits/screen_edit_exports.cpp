// The lasso and brush edits behind cloud handles.
#include <algorithm>

#include "engine/core/edits/screen_edits.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

// Exceptions stop here and become -1, since they must not cross the C interface. A negative n
// counts as 0, which selects nothing: keepInside 0 then keeps all the points, and any other value
// gives an empty cloud.
int64_t doduz_crop_polygon(int64_t h, const float* vp, const float* poly, int32_t n, float W, float H,
                           int32_t keepInside) {
    try {
        CloudRef c = CloudStore::get(h);
        if (!c) return -1;
        return CloudStore::add(cropPolygon(*c, {vp, W, H}, poly, std::max(n, 0), keepInside != 0));
    } catch (...) {
        return -1;
    }
}

// Returns a count, not a handle: 0 means nothing was selected, -1 an unknown handle or an
// exception.
int64_t doduz_count_polygon(int64_t h, const float* vp, const float* poly, int32_t n, float W, float H) {
    try {
        CloudRef c = CloudStore::get(h);
        if (!c) return -1;
        return countPolygon(*c, {vp, W, H}, poly, std::max(n, 0));
    } catch (...) {
        return -1;
    }
}

// With nothing selected the result is still a new full copy, and matrix is not read.
int64_t doduz_transform_polygon(int64_t h, const float* vp, const float* poly, int32_t n, float W,
                                float H, const float* matrix) {
    try {
        CloudRef c = CloudStore::get(h);
        if (!c) return -1;
        return CloudStore::add(transformPolygon(*c, {vp, W, H}, poly, std::max(n, 0), matrix));
    } catch (...) {
        return -1;
    }
}

// The null band means that depth and disks alone decide what is erased.
int64_t doduz_erase_disks(int64_t h, const float* vp, const float* disks, int32_t n, float W, float H) {
    try {
        CloudRef c = CloudStore::get(h);
        if (!c) return -1;
        return CloudStore::add(eraseDisks(*c, {vp, W, H}, disks, std::max(n, 0), nullptr));
    } catch (...) {
        return -1;
    }
}

int64_t doduz_erase_disks_band(int64_t h, const float* vp, const float* disks, int32_t n, float W,
                               float H, int32_t axis, float lo, float hi) {
    try {
        CloudRef c = CloudStore::get(h);
        if (!c) return -1;
        // A local is enough, because eraseDisks uses the band only while it runs.
        const Band band{axis, lo, hi};
        return CloudStore::add(eraseDisks(*c, {vp, W, H}, disks, std::max(n, 0), &band));
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
