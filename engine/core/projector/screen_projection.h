#pragma once
// The one screen projection of the engine and the viewer: the projector, the
// lasso and brush edits and the viewer's own painters all call this, so a point
// drawn inside a selection is the point the edit selects. Every step is a
// 32-bit float operation in a fixed order; no step may be fused or widened.

namespace talvex {

// The clip w at or below which a point is behind the camera.
inline constexpr float kNearClipW = 1e-5f;

struct ScreenPoint {
    bool inFront = false;  // false: behind or on the camera plane, sx/sy meaningless
    float sx = 0, sy = 0;  // pixels, origin top-left, y down
    float w = 0;           // clip w (metres for a perspective camera)
};

// The steps themselves, for one float or for a vector of floats (compiler
// vector extensions), so that vector code gives the very same bits.
// vp: 16 floats, column-major (row r, column c at 4c + r); rows 0, 1 and 3 are
// used. width, height: viewport in pixels. d: the clip w.
template <class F>
inline void projectionSteps(const float* vp, float width, float height, F x, F y, F z, F& sx, F& sy,
                            F& d) {
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
    d = vp[3] * x + vp[7] * y + vp[11] * z + vp[15];
    const F cx = vp[0] * x + vp[4] * y + vp[8] * z + vp[12];
    const F cy = vp[1] * x + vp[5] * y + vp[9] * z + vp[13];
    sx = (cx / d + 1.0f) * 0.5f * width;
    sy = (1.0f - cy / d) * 0.5f * height;
}

// Computed without a branch; the position of a point behind the camera is
// meaningless.
inline ScreenPoint projectToScreen(const float* vp, float width, float height, float x, float y,
                                   float z) {
    ScreenPoint p;
    projectionSteps(vp, width, height, x, y, z, p.sx, p.sy, p.w);
    p.inFront = !(p.w <= kNearClipW);
    return p;
}

}  // namespace talvex
