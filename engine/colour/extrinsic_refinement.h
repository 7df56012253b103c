#pragma once
// The pieces of a camera mounting's refinement against the cloud: the
// comparison grid, the cost of a correction (laser intensities rendered
// through the corrected mounting against the real pictures, by ZNCC) and the
// bounded downhill-simplex search. ImageColorizer::refineExtrinsic runs them.
#include <array>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/colour/camera_calibration.h"

namespace talvex::refine {

// One sixth of the calibrated size, at least 64 cells a side.
struct GridSize {
    int64_t gw = 64, gh = 64;
};
GridSize gridSize(int64_t width, int64_t height);

// Every s-th cloud point is used, so that fewer than 6 million remain.
int64_t pointStride(int64_t points);

// A rotation increment (rotation vector, radians) then a translation
// increment (metres).
using Correction = std::array<double, 6>;
Correction lerp(const Correction& a, const Correction& b, double t);

// The grid cell of a camera-frame point as the cost places it: the cell of
// its pixel through projectF. For a Kannala-Brandt camera the arctangent
// comes from a table first (linear between 1,024 steps); when the pixel so
// found lies farther than the table's error from every cell border and from
// the image's edge the cell (or the rejection) is certain, otherwise projectF
// decides. The cells are so the same as projectF's, at a fraction of its cost.
class GridCells {
public:
    GridCells(const CameraCalibration& calib, GridSize grid);
    // The cell (column, row) of camera-frame point q, or false when the
    // camera does not show it.
    bool locate(const Vec3& q, int32_t& cx, int32_t& cy) const {
        const int sure = tabled(q, cx, cy);
        return sure >= 0 ? sure == 1 : exact(q, cx, cy);
    }
    // The table's answer alone: 1 the cell is certain, 0 certainly not shown,
    // -1 not decided (then locate asks projectF). For the tests.
    int tabled(const Vec3& q, int32_t& cx, int32_t& cy) const;

    static constexpr int kAtanSteps = 1024;

private:
    bool exact(const Vec3& q, int32_t& cx, int32_t& cy) const;

    CameraCalibration calib_;
    std::vector<int32_t> column_, row_;  // the cell column of each pixel column, the row of each row
    const double* atan_ = nullptr;       // atan(i / kAtanSteps), i = 0 … kAtanSteps + 1; null: projectF only
    double marginU_ = 0, marginV_ = 0;   // pixels
};

// Inline: the cost places every point of every keyframe at each evaluation.
inline int GridCells::tabled(const Vec3& q, int32_t& cx, int32_t& cy) const {
    if (!atan_) return -1;
    const double X = q.x, Y = q.y, Z = q.z;
    if (Z <= 0) return 0;
    const double rho = std::sqrt(X * X + Y * Y) + 1e-12;
    if (!std::isfinite(rho) || !std::isfinite(Z)) return -1;
    const bool steep = rho > Z;
    const double a = (steep ? Z / rho : rho / Z) * kAtanSteps;
    const size_t i = size_t(a);
    const double t = atan_[i] + (a - double(i)) * (atan_[i + 1] - atan_[i]);
    const double theta = steep ? std::numbers::pi / 2 - t : t;
    const double t2 = theta * theta;
    // One division for both coordinates: its rounding is far below the margin.
    const double s = theta * (1 + t2 * (calib_.k1 + t2 * (calib_.k2 + t2 * (calib_.k3 + t2 * calib_.k4)))) / rho;
    const double u = calib_.fx * s * X + calib_.cx, v = calib_.fy * s * Y + calib_.cy;
    const double u0 = u - marginU_, u1 = u + marginU_, v0 = v - marginV_, v1 = v + marginV_;
    const double W = double(calib_.width), H = double(calib_.height);
    if (!(u0 >= 0 && u1 < W && v0 >= 0 && v1 < H)) return u1 < 0 || u0 >= W || v1 < 0 || v0 >= H ? 0 : -1;
    const int32_t c0 = column_[size_t(u0)], r0 = row_[size_t(v0)];
    if (c0 != column_[size_t(u1)] || r0 != row_[size_t(v1)]) return -1;
    cx = c0;
    cy = r0;
    return 1;
}

// The cost of a correction out of bounds, or when no keyframe compares.
inline constexpr double kNoCost = 1e9;

struct KeyFrame {
    std::vector<double> ps;    // x, y, z per point, sensor frame at the frame's time
    std::vector<float> it;     // intensity per point
    std::vector<float> real;   // the picture's grey grid, gw·gh, rows top to bottom
};

// The keyframe without the points that no correction within the search's
// bounds brings into the camera's view; they would change no cost.
void dropHidden(const CameraCalibration& calib, KeyFrame& kf);

// The camera rotation (camera to LiDAR) of a rotation increment.
Mat3 candidateRotation(const Vec3& extrinsicRotation, const Vec3& increment);

// Mean (1 − ZNCC) over the keyframes that compare. Keyframes are evaluated on
// up to `workers` threads, each into its own buffers; the sum is taken in
// keyframe order, so the value does not depend on the thread count.
class RefinementCost {
public:
    RefinementCost(const CameraCalibration& calib, GridSize grid, std::vector<KeyFrame> keyframes,
                   std::vector<uint8_t> mask, int workers);
    double operator()(const Correction& d);
    int64_t evaluations() const { return evaluations_; }

private:
    struct Candidate {
        int32_t cell, block;
        float d2, it;
    };
    struct Buffers {
        std::vector<float> blocks, cells, cellIt;
        std::vector<Candidate> candidates;
    };
    // 1 − ZNCC of keyframe k, or a negative value when it does not compare.
    double term(size_t k, const Mat3& Rt, const Vec3& t);

    CameraCalibration calib_;
    GridSize grid_;
    GridCells cellsOf_;
    int64_t bw_, bh_;
    std::vector<KeyFrame> keyframes_;
    std::vector<uint8_t> mask_;
    int workers_;
    std::vector<Buffers> buffers_;  // one per keyframe
    int64_t evaluations_ = 0;
};

// The start test on c₀ = cost(0): the line that ends the refinement (no
// overlap, or a starting correlation of 0.15 or less), or none.
std::optional<std::string> startVerdict(const std::string& name, double c0);
// The found correction is kept when it gains more than 0.005 and is not zero.
bool keepsCorrection(double c0, double best, const Correction& d);
// The kept correction applied to the calibration (the translation increment
// too, whatever the convention) and the camera's rotation `Rt`.
void applyCorrection(CameraCalibration& calib, Mat3& Rt, const Correction& d);
// The final line.
std::string verdictLine(const std::string& name, bool kept, double c0, double best, const Correction& d,
                        int64_t keyframes, double seconds);

struct SimplexResult {
    Correction best{};
    double cost = 0;
    int iterations = 0;
};
// Nelder–Mead over six components from the zero correction, steps 0.008 rad
// and 0.03 m, at most 140 iterations.
SimplexResult downhillSimplex(const std::function<double(const Correction&)>& cost);

}  // namespace talvex::refine
