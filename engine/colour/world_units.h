#pragma once
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/colour/image_colorizer.h"
#include "engine/core/geometry/rigid.h"

// The per-frame work of the world recolouring, each step run as T workers
// (k = 0 … T−1) that write disjoint data: a point occurs once among a frame's
// candidates and each candidate belongs to one worker, so no lock is taken and
// a point's sums keep frame order whatever T is.
namespace talvex::world {

// "Empty" depth cell: the largest finite float.
inline constexpr float kEmptyDepth = 3.4028235e38f;

// The sensor pose at time t: the bracketing poses' relative motion scaled and
// applied after the earlier one (slerp of the rotation, lerp of the
// position); the first or last pose outside the times. `times` ascending,
// same length as `poses`, never empty.
SE3 sensorPose(std::span<const double> times, std::span<const SE3> poses, double t);

// Optional sign then decimal digits, within 64 bits; nothing otherwise.
std::optional<int64_t> parseInteger(std::string_view text);
// "x,y,z,r": pieces that are not numbers are dropped; exactly four numbers
// give (x, y, z, r²).
std::optional<std::array<float, 4>> parseProbe(std::string_view text);
// "12 s" below 90 s, "3 min" from there.
std::string fmtEta(double seconds);
// First histogram bin at which the running count reaches ⌊total·f⌋; 0 for a
// target of 0 or less, 255 when never reached.
double pct(std::span<const int64_t, 256> histogram, int64_t total, double f);
// Fast processor cores: the processors this process may run on, minus one.
int64_t coeursRapides();
// DODUZ_COLOR_THREADS, else max(2, min(coeursRapides(), 64)); at least 1.
int workerCount();
// True when no camera is upright (the 360 camera needs two passes).
bool noUprightCamera(const std::vector<std::unique_ptr<ImageColorizer::Cam>>& cams);

struct Lap {
    std::string label;
    double seconds = 0;
};
using Clock = std::chrono::steady_clock;
void lap(const std::string& label, std::vector<Lap>& laps, Clock::time_point& clock);

// Per cloud point, for the whole recolouring.
struct PointSums {
    explicit PointSums(int64_t n);
    std::vector<float> sumR, sumG, sumB, sumW;
    std::vector<float> best;
    std::vector<uint8_t> bestR, bestG, bestB;
    std::vector<uint16_t> seen, consistent;  // saturate at 65000
    std::vector<float> detail;
    std::vector<uint8_t> priorR, priorG, priorB, hasPrior;
    // Moves the sums of entry p to entry original[p] (a permutation).
    void scatter(std::span<const int32_t> original);
};

// A camera's depth grid, kept over all its frames.
struct DepthGrid {
    DepthGrid(int64_t width, int64_t height, int64_t zscale, int workers);
    int64_t z = 4, wd = 16, hd = 16, cells = 256;
    int workers = 1;
    std::vector<float> slices;  // workers · cells
    std::vector<float> merged;
    // √merged per cell, +∞ where empty: the occlusion tests' nearest distance
    // worked out once per cell rather than once per entry.
    std::vector<double> nearest;
    std::vector<float> edges;
    std::vector<uint8_t> mask;  // one flag per cell, empty when none
    int64_t cellOf(float u, float v) const { return cellCoord(floorInt(v)) * wd + cellCoord(floorInt(u)); }
    // The grid column or row of a pixel's: its quotient by z, by a shift
    // where that is the same (z a power of two, pixel not negative), as the
    // division costs more than the rest of a point's cell lookup.
    int64_t cellCoord(int64_t pixel) const {
        return pixel >= 0 && (z & (z - 1)) == 0 ? pixel >> std::countr_zero(uint64_t(z)) : pixel / z;
    }
    // ⌊x⌋ as an integer, without the library call for the positive pixels.
    static int64_t floorInt(double x) { return x >= 0 ? int64_t(x) : int64_t(std::floor(x)); }
    void release();
};

// One frame's entries; the storage is reused from frame to frame.
struct FrameEntries {
    std::vector<int32_t> candidates;
    int64_t block = 2048;
    int workers = 1;
    std::vector<int32_t> index;
    std::vector<float> u, v, d2;
    std::vector<int64_t> offsets;                 // workers + 1
    std::vector<int64_t> counts;                  // entries written per worker
    std::vector<std::array<int64_t, 4>> counters;  // occlusion, sky, dark, outlier
    std::vector<int64_t> blockEnds;                // per candidate block: the end of its entries
    // The first pass may note what the final one would do again for nothing:
    // with `record`, each entry's candidate and depth cell, which candidates
    // the final pass needs and, per worker, what those it does not would
    // have counted (entries, then occlusion, sky, dark, outlier); with
    // `skip`, the candidates (one bit each) the projection passes over.
    bool record = false;
    std::vector<int32_t> candidateOf, depthCell;  // per entry
    std::vector<uint8_t> needed;                  // per candidate
    std::vector<std::array<int64_t, 5>> leftOut;  // per worker
    const uint64_t* skip = nullptr;
    // Block size (2048, or ⌈N/T⌉ with oneBlockEach) and each worker's entry range.
    void plan(int T, bool oneBlockEach);
    int64_t kept() const;
    // The projection's blocks b = k, k + T, … are worker k's, their entries
    // one after another; block b's entries.
    std::pair<int64_t, int64_t> blockEntries(int64_t b) const {
        return {b >= workers ? blockEnds[size_t(b - workers)] : offsets[size_t(b)], blockEnds[size_t(b)]};
    }
    // The units whose cost per entry varies most take the blocks as they
    // come rather than by worker: the next block to take (plan resets them).
    enum Ticket { accumulating, harmonising, tickets };
    std::array<std::atomic<int64_t>, tickets> nextBlock{};
    int64_t take(Ticket t) { return nextBlock[t].fetch_add(1, std::memory_order_relaxed); }
    // Calls f(begin, end) for each block's entries in candidate order, which
    // is the same whatever the number of workers.
    template <class F>
    void inCandidateOrder(F&& f) const {
        std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
        for (size_t b = 0; b < blockEnds.size(); ++b) {
            int64_t& from = cursor[b % size_t(workers)];
            f(from, blockEnds[b]);
            from = blockEnds[b];
        }
    }
};

// The refusals of an entry that the final pass would make again and the
// harmonisation leaves out, by the counter they go to (quiet: none).
enum class Verdict : uint8_t { quiet, occluded, sky, dark, masked };

// What the final pass can leave out of one frame the first pass saw: the
// candidates it need not project, the entries they would have made and the
// refusals those would have counted (occlusion, sky, dark, outlier).
struct FrameMemo {
    int64_t candidates = 0;
    std::vector<uint64_t> skip;
    int64_t entries = 0;
    std::array<int64_t, 4> refused{};
};

// The memo of a frame after the first pass's recorded projection and
// accumulation: a candidate is left out when it made no entry, or an entry
// that the final pass would refuse again, that the harmonisation leaves out,
// and that is not its depth cell's nearest (so the grid stays the same
// without it).
FrameMemo frameMemo(const FrameEntries& e);

struct ProjectionInput {
    const float *x = nullptr, *y = nullptr, *z = nullptr;
    Vec3 centre;
    SE3 worldToSensor;
    Mat3 rotation;  // sensor directions to camera ones
    const CameraCalibration* calib = nullptr;
    double range2 = 400;
    int64_t splat = 0;
    double focal = 1;
    double spacing = 0.05;
};

// Focal length in pixels used by the adaptive splat radius.
double splatFocal(const CameraCalibration& calib);

void projectCandidates(int k, const ProjectionInput& in, FrameEntries& e, DepthGrid& g);
void mergeDepth(int k, DepthGrid& g);
void depthEdges(int k, DepthGrid& g);

// A picture's bilinear samples in the calibrated view (viewW x viewH), the
// same bits as its own sampler: where the four pixels all lie inside, read
// at fixed steps from the first; elsewhere by the picture's sampler.
class ViewSampler {
public:
    ViewSampler(const ImageColorizer::Decoded& image, int64_t viewW, int64_t viewH);
    std::optional<std::array<double, 3>> operator()(double uf, double vf) const {
        if (!(uf >= 0 && vf >= 0 && uf < lastU_ && vf < lastV_))
            return image_->sampleBilinear(uf, vf, viewW_, viewH_);
        const int64_t x0 = int64_t(uf), y0 = int64_t(vf);
        const uint8_t* p00 = first_ + x0 * stepX_ + y0 * stepY_;
        return bilinearBlend(p00, p00 + stepX_, p00 + stepY_, p00 + stepX_ + stepY_, uf - double(x0), vf - double(y0));
    }

private:
    const ImageColorizer::Decoded* image_;
    int64_t viewW_, viewH_;
    const uint8_t* first_ = nullptr;  // the stored pixel of view pixel (0, 0)
    int64_t stepX_ = 0, stepY_ = 0;   // bytes to the next view column and row
    // Below these, a sample's right-hand column and lower row lie inside
    // the picture (−1: every sample goes to the picture's sampler).
    double lastU_ = -1, lastV_ = -1;
};

struct AccumulationInput {
    const CameraCalibration* calib = nullptr;
    const ImageColorizer::Decoded* image = nullptr;
    const float *x = nullptr, *y = nullptr, *z = nullptr;
    const int32_t* original = nullptr;  // the cloud's index of each point, or null when the same
    const float* time = nullptr;        // per point, or null
    double timeBase = 0;
    double frameTime = 0;
    int64_t frameIndex = 0;
    int64_t points = 0;
    int64_t onlyFrom = 0;
    double gain = 1;  // exposure × harmonisation
    double rmax = 1.7976931348623157e308;
    double minElev = 0, sinMinElev = 0;
    double camZ = 0;
    bool occlusion = true;
    double occlRatio = 1.18, occlMargin = 0.3;
    bool upright = false;
    bool finalPass = true;
    bool photo = false;
    float sharp = 1;  // frame weight K
    bool mertens = true;
    bool pureDistance = false;
    float wpow = 1, satW = 0;
    std::optional<std::array<float, 4>> probe;  // active only in the final pass
    std::mutex* probeLock = nullptr;
    float detail = 0;
    // Per entry, its colour when the harmonisation sampled it already; kUnsampled
    // in the first when it did not, kOutside when it lies outside the picture.
    const std::array<double, 3>* sampled = nullptr;
};

inline constexpr double kUnsampled = -1, kOutside = -2;

void accumulateFrame(int k, const AccumulationInput& in, FrameEntries& e, const DepthGrid& g, PointSums& s);

// Runs unit(k) for k = 0 … T−1 on the shared worker pool, returning when all are done.
template <class Unit>
void runWorkers(int T, Unit&& unit);

}  // namespace talvex::world

#include "engine/core/common/parallel.h"

template <class Unit>
void talvex::world::runWorkers(int T, Unit&& unit) {
    parallelChunks(T, T, [&](int, int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) unit(int(k));
    });
}
