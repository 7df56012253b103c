// Frame sharpness and the thinning of a frame list to its sharpest frames.
#include <algorithm>

#include "engine/colour/image_colorizer.h"

namespace talvex {

namespace {

// The score, or none when the picture cannot be decoded.
std::optional<double> scoreOf(std::span<const uint8_t> jpeg) {
    // The view is walked as kSide rows of kSide bytes, so pixel (x, y) lies at y * kSide + x. Sums
    // are integers, so no precision is lost before the divisions below.
    constexpr int64_t kSide = 160;
    const auto view = ImageColorizer::decodeGrayPortrait(jpeg, kSide, kSide);
    if (!view) return std::nullopt;
    const uint8_t* g = view->data();
    int64_t sum = 0, sum2 = 0, bright = 0;
    for (int64_t y = 1; y < kSide - 1; ++y)
        for (int64_t x = 1; x < kSide - 1; ++x) {
            const int64_t c = g[y * kSide + x];
            // A Laplacian over the four neighbours: 0 on flat areas, large at edges. For c = 200
            // among neighbours of 40 it is 800 - 160 = 640. The loops stay one pixel inside the
            // border so that all four neighbours exist.
            const int64_t l = 4 * c - g[(y - 1) * kSide + x] - g[(y + 1) * kSide + x] - g[y * kSide + x - 1] -
                              g[y * kSide + x + 1];
            sum += l;
            sum2 += l * l;
            if (c >= 250) ++bright;
        }
    constexpr double kInner = double((kSide - 2) * (kSide - 2));
    const double mean = double(sum) / kInner;
    // Variance as the mean of squares less the squared mean; rounding could take it a hair below
    // zero, hence the clamp.
    const double v = std::max(0.0, double(sum2) / kInner - mean * mean);
    // The bright share is of the whole view, not of the inner pixels.
    const double b = double(bright) / double(kSide * kSide);
    // A bright share of 0.5 halves v and 0.75 leaves a quarter, but anything above 0.75 drops to a
    // hundredth.
    return b > 0.75 ? v * 0.01 : v * (1 - b);
}

}  // namespace

double ImageColorizer::frameQualityScore(std::span<const uint8_t> jpeg) { return scoreOf(jpeg).value_or(0); }

std::vector<ImageColorizer::Frame> ImageColorizer::cullFramesByQuality(
    const std::vector<Frame>& frames, int64_t target, const std::function<void(int64_t, int64_t)>& onProgress) {
    const int64_t total = int64_t(frames.size());
    // These targets hand back the input in its given order, without sorting by time or calling
    // onProgress.
    if (target <= 0 || target >= total) return frames;
    std::vector<std::string> cams;
    for (const Frame& f : frames)
        if (std::find(cams.begin(), cams.end(), f.cam) == cams.end()) cams.push_back(f.cam);
    int64_t perCam = target;
    // Three cameras with a target of 2 get 2 / 3 = 0, raised to 1, so the result may exceed the
    // target.
    if (cams.size() > 1) perCam = std::max<int64_t>(1, target / int64_t(cams.size()));
    const auto byTime = [](const Frame& a, const Frame& b) { return a.time < b.time; };

    std::vector<Frame> kept;
    int64_t examined = 0;
    for (const std::string& cam : cams) {
        std::vector<Frame> mine;
        for (const Frame& f : frames)
            if (f.cam == cam) mine.push_back(f);
        std::stable_sort(mine.begin(), mine.end(), byTime);
        const int64_t h = int64_t(mine.size());
        // Rounded down, so a camera can keep more than perCam: 100 frames with perCam 30 give
        // windows of 3, hence 34 kept.
        const int64_t m = h < perCam ? 1 : h / perCam;
        for (int64_t start = 0; start < h; start += m) {
            const int64_t end = std::min(h, start + m);
            int64_t best = -1;
            double bestScore = 0;
            for (int64_t i = start; i < end; ++i) {
                const Frame& f = mine[size_t(i)];
                const std::span<const uint8_t> bytes =
                    f.jpeg ? std::span<const uint8_t>(*f.jpeg) : std::span<const uint8_t>();
                const std::optional<double> score = scoreOf(bytes);
                if (!score) {
                    // Undecodable: it stands with 0 only until something decodes.
                    if (best < 0) best = i;
                    continue;
                }
                // Strictly greater, so the earliest of equal scores wins. After an undecodable
                // first frame bestScore is still 0, and a decodable one must score above 0 to
                // replace it.
                if (best < 0 || *score > bestScore) {
                    best = i;
                    bestScore = *score;
                }
            }
            kept.push_back(mine[size_t(best)]);
            examined += end - start;
            if (onProgress) onProgress(examined, total);
        }
    }
    std::stable_sort(kept.begin(), kept.end(), byTime);
    return kept;
}

}  // namespace talvex
