#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/core/common/fill_once.h"
#include "engine/core/common/pixel_buffer.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/icp/sweep_colorizer.h"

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

// The camera pictures of one extraction or export, and the quick per-scan
// colouring of the built-in odometry (its colour stage). Without cameras every
// point comes out 0, 0, 0 and not coloured.
class ImageColorizer : public SweepColorizer {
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
        // Per cent of the points that received a colour; 0 without points.
        double pctColored() const { return total > 0 ? 100.0 * double(colored) / double(total) : 0.0; }
        bool operator==(const Stats&) const = default;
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
        FillOnce<double> sharpnessSlot;
        FillOnce<GradMap> gradMapSlot;
        FillOnce<double> meanLumaSlot;

        PortraitRule portraitRule() const { return {w, h, landscape, upright, keepLandscape, flip180}; }

        // Red, green, blue in 0..255 at a sub-pixel position of the calibrated
        // view (portraitW x portraitH), bilinear; none outside the picture.
        std::optional<std::array<double, 3>> sampleBilinear(double uf, double vf, int64_t portraitW,
                                                            int64_t portraitH) const;
        // Variance of a sparse Laplacian of luma (grid step min(w, h) / 160).
        double sharpness() const;
        // Strongest luma edge of each 4 x 4-pixel cell.
        const GradMap& gradMap() const;
        // Mean luma / 255 over every 97th pixel; 0.5 for an empty picture.
        double meanLuma() const;
    };

    // Red, green and blue multipliers.
    using Gains = std::array<double, 3>;

    // A camera picture of an image bag.
    struct Frame {
        double time = 0;  // seconds
        std::shared_ptr<const Bytes> jpeg;
        std::string cam;
    };

    // A camera's picture: (time, JPEG).
    struct Picture {
        double time = 0;
        std::shared_ptr<const Bytes> jpeg;
    };

    // One camera used for colouring: its calibration, its pictures in time
    // order and a small cache of decoded pictures, evicted oldest-inserted
    // first. Used from one thread at a time.
    class Cam {
    public:
        Cam(const CameraCalibration& calibration, std::vector<Picture> pictures, double maxDelta, bool uprightFrames);

        CameraCalibration calib;  // its mounting may be refined before colouring
        Mat3 Rt;                  // LiDAR directions to camera ones
        const std::vector<Picture> frames;
        const std::vector<double> frameTimes;
        const double maxTimeDelta;  // seconds between a point and the picture that colours it
        const bool upright;         // external 360 camera: frames already in their view's orientation
        std::optional<std::vector<Mat3>> perFrameRt;

        // Picture i decoded (from the cache or decoded now); none outside the
        // pictures or when it does not decode.
        std::shared_ptr<Decoded> decoded(int64_t i);
        // Decodes the missing pictures of the list in parallel, widening the
        // cache so that the batch stays in it.
        void prefetch(const std::vector<int64_t>& indices);
        // Sets the picture's orientation flags, applies the white balance of
        // an upright camera, and caches it.
        void insert(int64_t i, std::shared_ptr<Decoded> d);

        int64_t cacheCap() const { return cacheCap_; }
        const std::vector<int64_t>& cacheOrder() const { return cacheOrder_; }
        bool isCached(int64_t i) const { return cache_.count(i) != 0; }
        std::optional<Gains> wbGains(int64_t i) const;

    private:
        std::unordered_map<int64_t, std::shared_ptr<Decoded>> cache_;
        std::vector<int64_t> cacheOrder_;
        std::unordered_map<int64_t, Gains> wbGains_;
        int64_t cacheCap_ = 8;
    };

    struct Gray {
        Bytes g;
        int64_t w = 0, h = 0;
    };
    struct Rgb {
        Bytes rgb;
        int64_t width = 0, height = 0;
    };

    ImageColorizer() = default;
    ~ImageColorizer() override = default;
    ImageColorizer(const ImageColorizer&) = delete;
    ImageColorizer& operator=(const ImageColorizer&) = delete;

    // The colouriser of a scan's image bag, one camera per selected
    // calibration that has pictures (else the first calibration with every
    // picture); none without calibrations or pictures.
    static std::unique_ptr<ImageColorizer> create(const std::string& imageBag,
                                                  const std::vector<CameraCalibration>& calibrations,
                                                  double maxTimeDelta);
    // The same for one camera.
    static std::unique_ptr<ImageColorizer> create(const std::string& imageBag, const CameraCalibration& calibration,
                                                  double maxTimeDelta) {
        return create(imageBag, std::vector<CameraCalibration>{calibration}, maxTimeDelta);
    }
    // Every picture of the bag within the memory budget, by time; empty when
    // the bag cannot be read.
    static std::vector<Frame> extractFrames(const std::string& imageBag);
    // Whether the bag holds a picture, told by its index when it has one
    // (the pictures' message counts), else by reading up to its first
    // picture; false when the bag cannot be read.
    static bool hasPictures(const std::string& imageBag);

    // Every camera's pictures, camera by camera, each in time order.
    std::vector<Frame> allFrames() const;
    int64_t frameCount() const;
    // The external 360 camera replaces the scanner cameras.
    void setExternalCamera(const CameraCalibration& calib, std::vector<Picture> frames,
                           std::optional<std::vector<Mat3>> perFrameRt);
    std::vector<std::unique_ptr<Cam>>& cams() { return cams_; }
    const std::vector<std::unique_ptr<Cam>>& cams() const { return cams_; }
    // The first camera whose calibration names a device model, or none.
    const Cam* modelCamera() const;

    // Appends exactly one entry per point, in point order, to each output: the
    // nearest-pixel colour of the first camera whose frame nearest to `time`
    // (within its maxTimeDelta) sees the point (sensor frame), else 0, 0, 0
    // and false. Adds to the running statistics and copies them to lastStats.
    void colorize(const std::vector<Vec3>& localPoints, double time, std::vector<uint8_t>& outR,
                  std::vector<uint8_t>& outG, std::vector<uint8_t>& outB, std::vector<bool>& outColored) override;

    // What a refinement cost, for benchmarks.
    struct RefineStats {
        int64_t evaluations = 0;  // of the cost
        double searchSeconds = 0;
        double seconds = 0;
    };
    // Corrects the camera's mounting against the cloud's laser intensities
    // (world frame) when that clearly improves the fit of its pictures; log
    // lines only. Keyframes are compared on up to `workers` threads (0: all).
    static void refineExtrinsic(Cam& cam, const PointCloud& cloud, const std::function<SE3(double)>& sensorPose,
                                int workers = 0, RefineStats* stats = nullptr);
    // Measures at a few keyframes per camera how well the coloured cloud
    // (points flagged in `colored`, within `range` metres) reproduces the
    // photos; log lines only, and with a folder the compared views as PPM
    // files. Nothing of the cloud changes.
    void reprojectionMetric(const PointCloud& cloud, const std::vector<uint8_t>& colored,
                            const std::function<SE3(double)>& sensorPose, double range,
                            const std::optional<std::string>& dumpDir);

    const Stats& lastStats() const { return stats_; }
    void setLastStats(const Stats& s) { stats_ = s; }

    // Picture decoding (stored orientation, no orientation tag applied); none
    // for bytes that are no readable JPEG or declare a side above 16384 px.
    // A denominator of 2, 4 or 8 decodes at that fraction of each side
    // (rounded up) through the decoder's own scaling, at a fraction of the
    // cost: each pixel the mean of its square, centred on full-size pixel
    // (x + 0.5) d - 0.5. Other denominators count as 1.
    static std::shared_ptr<Decoded> decode(std::span<const uint8_t> data, int denominator = 1);
    // RGB (3 bytes a pixel, rows top to bottom) to JPEG through libjpeg-turbo
    // at quality 1 to 100 (clamped), the chroma at full resolution or halved
    // both ways; none without pixels or with a side above 65535.
    static std::optional<Bytes> encode(const uint8_t* rgb, int64_t width, int64_t height, int quality,
                                       bool fullChroma);
    // Grey (0.299 R + 0.587 G + 0.114 B, truncated) of every step-th pixel of
    // every step-th row, in stored orientation; a step below 1 counts as 1.
    static std::optional<Gray> decodeGrayRaw(std::span<const uint8_t> data, int64_t downscale);
    // The whole picture under the portrait rule, point-sampled to exactly
    // width × height grey bytes ((77 R + 150 G + 29 B) >> 8).
    static std::optional<Bytes> decodeGrayPortrait(std::span<const uint8_t> data, int64_t width, int64_t height);
    // RGB under the portrait rule at the picture's own size.
    static std::optional<Rgb> decodeRGBPortrait(std::span<const uint8_t> data, bool keepLandscape, bool flip180);

    // A square pinhole view and its focal length in pixels.
    struct PinholeView {
        Bytes rgb;  // out x out x 3, black where no source pixel
        double focal = 0;
    };
    // The fisheye picture resampled (the source pixel holding each ray's
    // position, no interpolation) to an out x out pinhole
    // view of fovDeg degrees, looking along the camera's axis or, with
    // virtualToCam, along that rotation of the view's rays; none when the
    // bytes do not decode.
    static std::optional<PinholeView> undistortToPinhole(std::span<const uint8_t> jpeg, const CameraCalibration& calib,
                                                         int64_t out, double fovDeg,
                                                         const std::optional<Mat3>& virtualToCam = std::nullopt);
    // A pinhole view (bilinear) of an equirectangular panorama looking along
    // Q's rotation of the view's rays; none for another kind of calibration or
    // bytes that do not decode.
    static std::optional<Bytes> equirectToPinhole(std::span<const uint8_t> jpeg, const CameraCalibration& calib,
                                                  const Mat3& Q, int64_t out, double fovDeg);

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
    Stats stats_;  // the last colouring run's
    Stats legacyStats_;
    std::unordered_set<int64_t> legacyFrames_;  // camera position x 1,000,000 + frame index
    std::vector<std::unique_ptr<Cam>> cams_;
};

// Uninitialised storage for a count of T, every element set to one value.
// The storage belongs to the caller of allocate, who frees it with release.
template <class T>
struct RawBuffer {
    T* p = nullptr;
    static RawBuffer allocate(int64_t n, T v) {
        RawBuffer b;
        if (n > 0) {
            b.p = static_cast<T*>(::operator new(size_t(n) * sizeof(T)));
            std::uninitialized_fill_n(b.p, size_t(n), v);
        }
        return b;
    }
    void release() {
        ::operator delete(p);
        p = nullptr;
    }
};

// Inline: the recolouring samples millions of points per picture.
// Four neighbouring pixels blended at (fx, fy) from the first.
inline std::array<double, 3> bilinearBlend(const uint8_t* p00, const uint8_t* p10, const uint8_t* p01,
                                           const uint8_t* p11, double fx, double fy) {
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[size_t(c)] = (1 - fx) * (1 - fy) * p00[c] + fx * (1 - fy) * p10[c] + (1 - fx) * fy * p01[c] +
                         fx * fy * p11[c];
    return out;
}

inline std::optional<std::array<double, 3>> ImageColorizer::Decoded::sampleBilinear(double uf, double vf,
                                                                                    int64_t portraitW,
                                                                                    int64_t portraitH) const {
    if (!std::isfinite(uf) || !std::isfinite(vf)) return std::nullopt;
    const double fu = std::floor(uf), fv = std::floor(vf);
    // Anything this far out lies outside every picture; the bound also keeps
    // the orientation arithmetic below clear of overflow.
    constexpr double kFar = 4.0e15;
    if (std::fabs(fu) > kFar || std::fabs(fv) > kFar) return std::nullopt;
    const int64_t x0 = int64_t(fu), y0 = int64_t(fv);
    const PortraitRule rule = portraitRule();
    const uint8_t* px = rgb.data();
    const size_t bytes = rgb.size();
    auto at = [&](int64_t x, int64_t y) -> const uint8_t* {
        int64_t sx = 0, sy = 0;
        if (!rule.source(x, y, portraitW, portraitH, sx, sy)) return nullptr;
        const uint64_t i = (uint64_t(sy) * uint64_t(w) + uint64_t(sx)) * 3;
        return i + 3 <= bytes ? px + i : nullptr;
    };
    const uint8_t* p00 = at(x0, y0);
    if (!p00) return std::nullopt;
    const uint8_t* p10 = at(x0 + 1, y0);
    if (!p10) p10 = p00;
    const uint8_t* p01 = at(x0, y0 + 1);
    if (!p01) p01 = p00;
    const uint8_t* p11 = at(x0 + 1, y0 + 1);
    if (!p11) p11 = p10;
    return bilinearBlend(p00, p10, p01, p11, uf - double(x0), vf - double(y0));
}

}  // namespace talvex
