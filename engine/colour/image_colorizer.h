#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/common/fill_once.h"
#include "engine/core/common/pixel_buffer.h"
#include "engine/core/geometry/rigid.h"

namespace talvex {

using Bytes = std::vector<uint8_t>;

// The rule by which a stored picture is read as a view of a given size: turned
// by 180 degrees (flip180), else turned 90 degrees counter-clockwise when a
// landscape picture is asked for as a portrait view, else as stored.
struct PortraitRule {
    int64_t w = 0, h = 0;
    bool landscape = false, upright = false, keepLandscape = false, flip180 = false;

    // The stored pixel shown at view pixel (x, y), or false outside the picture.
    bool source(int64_t x, int64_t y, int64_t viewW, int64_t viewH, int64_t& sx, int64_t& sy) const {
        if (flip180) {
            sx = w - 1 - x;
            sy = h - 1 - y;
        } else if (!upright && !keepLandscape && landscape && viewH >= viewW) {
            sx = w - 1 - y;
            sy = x;
        } else {
            sx = x;
            sy = y;
        }
        return sx >= 0 && sx < w && sy >= 0 && sy < h;
    }
};

// The prepared colouriser of one extraction. Until scanner cameras are set up
// it has no usable camera: every point comes out 0, 0, 0 and not coloured.
class ImageColorizer {
public:
    struct Stats {
        int64_t total = 0;
        int64_t colored = 0;
        int64_t framesUsed = 0;
        int64_t candidates = 0;
        int64_t rejOcclusion = 0;
        int64_t rejSky = 0;
        int64_t rejDark = 0;
        int64_t rejOutlier = 0;
    };

    // Strongest edge of each 4 × 4-pixel cell of a picture.
    struct GradMap {
        std::vector<float> m;
        int64_t gw = 0, gh = 0;
    };

    // One decoded camera picture, shared read-only between threads once its
    // owner has set the flags and applied any gains. The three measures are
    // filled at their first read by whichever reader comes first.
    struct Decoded {
        Decoded(int64_t width, int64_t height, PixelBytes pixels)
            : w(width), h(height), landscape(width > height), rgb(std::move(pixels)) {}
        Decoded(int64_t width, int64_t height, const Bytes& pixels)
            : Decoded(width, height, PixelBytes(pixels.begin(), pixels.end())) {}
        const int64_t w, h;   // as stored
        const bool landscape;  // w > h; a square picture is not landscape
        PixelBytes rgb;        // w·h·3: red, green, blue, rows top to bottom
        bool upright = false;        // already in its calibration's orientation
        bool keepLandscape = false;  // the calibration itself is landscape
        bool flip180 = false;        // read turned by 180 degrees
        FillOnce<double> sharpness;
        FillOnce<GradMap> gradMap;
        FillOnce<double> meanLuma;

        PortraitRule portraitRule() const { return {w, h, landscape, upright, keepLandscape, flip180}; }
    };

    // Red, green and blue multipliers.
    using Gains = std::array<double, 3>;

    // A camera picture of an image bag.
    struct Frame {
        double time = 0;  // seconds
        std::shared_ptr<const Bytes> jpeg;
        std::string cam;
    };

    struct Gray {
        Bytes g;
        int64_t w = 0, h = 0;
    };
    struct Rgb {
        Bytes rgb;
        int64_t width = 0, height = 0;
    };

    virtual ~ImageColorizer() = default;

    // Appends exactly one entry per point, in point order, to each output.
    virtual void colorize(const std::vector<Vec3>& localPoints, double time, std::vector<uint8_t>& outR,
                          std::vector<uint8_t>& outG, std::vector<uint8_t>& outB,
                          std::vector<bool>& outColored);

    const Stats& stats() const { return stats_; }

    // Picture decoding (stored orientation, no orientation tag applied); none
    // for bytes that are no readable JPEG or declare a side above 16384 px.
    static std::shared_ptr<Decoded> decode(std::span<const uint8_t> data);
    // Grey (0.299 R + 0.587 G + 0.114 B, truncated) of every step-th pixel of
    // every step-th row, in stored orientation; a step below 1 counts as 1.
    static std::optional<Gray> decodeGrayRaw(std::span<const uint8_t> data, int64_t downscale);
    // The whole picture under the portrait rule, point-sampled to exactly
    // width × height grey bytes ((77 R + 150 G + 29 B) >> 8).
    static std::optional<Bytes> decodeGrayPortrait(std::span<const uint8_t> data, int64_t width, int64_t height);
    // RGB under the portrait rule at the picture's own size.
    static std::optional<Rgb> decodeRGBPortrait(std::span<const uint8_t> data, bool keepLandscape, bool flip180);

    // Grey-world gains from the lower middle band of the picture, summing to 3;
    // (1, 1, 1) when no estimate can be made. DODUZ_360_WB_FORCE sets the strength.
    static Gains neutralGains(const Decoded& decoded);
    // Rewrites the picture's pixels; nothing when every gain is within 0.01 of 1.
    static void applyGains(Decoded& decoded, const Gains& gains);

    // "left", "right", "back" or "front" from an image topic.
    static std::string cameraName(const std::string& topic);
    // The picture bytes of a serialised compressed-image message; none when
    // the message is truncated or its lengths run past its end.
    static std::optional<Bytes> extractJPEG(std::span<const uint8_t> message);

    // Sharpness of a picture (variance of the Laplacian of its 160 × 160 grey
    // view, damped for bright pictures); 0 when it cannot be decoded.
    static double frameQualityScore(std::span<const uint8_t> jpeg);
    // About target frames: per camera, the sharpest of each run of consecutive
    // frames, sorted by time. onProgress gets (examined, input count).
    static std::vector<Frame> cullFramesByQuality(const std::vector<Frame>& frames, int64_t target,
                                                  const std::function<void(int64_t, int64_t)>& onProgress = {});

protected:
    Stats stats_;
};

}  // namespace talvex
