/*
 * Colours the points of a scan from camera pictures and keeps the decoded pictures at hand. A
 * colouring call picks one picture per camera by time, gets it through that camera's cache, then
 * projects every point into the chosen views until one of them shows it. Decoding and insertion
 * are separate steps: decoding can run on several threads, while insertion sets the flags,
 * balances the colours and changes the cache on the calling thread. The measures of a picture are
 * computed on first use and kept, so its pixels must be final by then.
 */
#include "engine/colour/image_colorizer.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/common/parallel.h"

namespace talvex {

void ImageColorizer::colorize(const std::vector<Vec3>& localPoints, double time, std::vector<uint8_t>& outR,
                              std::vector<uint8_t>& outG, std::vector<uint8_t>& outB,
                              std::vector<bool>& outColored) {
    struct View {
        const CameraCalibration* calib;
        std::shared_ptr<Decoded> img;
        Mat3 Rt;
    };
    std::vector<View> views;
    for (size_t ci = 0; ci < cams_.size(); ++ci) {
        Cam& cam = *cams_[ci];
        const std::vector<double>& t = cam.frameTimes;
        if (t.empty()) continue;
        // The nearest frame; on equal distances the later one.
        size_t k = size_t(std::lower_bound(t.begin(), t.end(), time) - t.begin());
        // A time after the last frame gives the end position, so it is moved back to the last
        // frame. The list is not empty here.
        if (k == t.size()) k = t.size() - 1;
        // With frames at 1.0 and 2.0 s, time 1.4 starts at the second and steps back, as 0.4 <
        // 0.6. Time 1.5 is a tie and stays.
        if (k > 0 && std::fabs(t[k - 1] - time) < std::fabs(t[k] - time)) --k;
        // Written as a negation so that a NaN time is refused too.
        if (!(std::fabs(t[k] - time) <= cam.maxTimeDelta)) continue;
        std::shared_ptr<Decoded> img = cam.decoded(int64_t(k));
        if (!img) continue;
        // The views keep the order of the cameras, which decides who colours a point that several
        // of them see. The shared pointer keeps the picture alive even if its cache drops it.
        views.push_back({&cam.calib, std::move(img), cam.Rt});
        // Camera 1 with frame 25 gives 1000025. The set counts a frame once however many scans use
        // it, and keys stay distinct below a million frames per camera.
        legacyFrames_.insert(int64_t(ci) * 1000000 + int64_t(k));
    }
    const size_t n = localPoints.size();
    int64_t colored = 0;
    // Every point starts uncoloured; the first view that sees it writes its pixel.
    const size_t base = outR.size();
    outR.resize(base + n, 0);
    outG.resize(outG.size() + n, 0);
    outB.resize(outB.size() + n, 0);
    const size_t baseFlags = outColored.size();
    outColored.resize(baseFlags + n, false);
    // Each output has its own start, so the three need not have had equal lengths before the call.
    const size_t baseG = outG.size() - n, baseB = outB.size() - n;
    for (size_t i = 0; i < n && !views.empty(); ++i) {
        const Vec3& p = localPoints[i];
        for (const View& v : views) {
            const auto uv = v.calib->projectF(v.calib->toCamera(p, v.Rt));
            if (!uv) continue;
            // The cast drops the fraction, so 12.7 reads pixel 12 with no interpolation.
            const int64_t ui = int64_t(uv->first), vi = int64_t(uv->second);
            int64_t col = 0, row = 0;
            if (!v.img->portraitRule().source(ui, vi, v.calib->width, v.calib->height, col, row)) continue;
            // Three bytes a pixel: row 2, column 5 of a picture 100 wide starts at byte 615. The
            // check that follows covers a buffer shorter than its stated size.
            const uint64_t b = 3 * (uint64_t(row) * uint64_t(v.img->w) + uint64_t(col));
            if (b + 2 >= v.img->rgb.size()) continue;
            outR[base + i] = v.img->rgb[b];
            outG[baseG + i] = v.img->rgb[b + 1];
            outB[baseB + i] = v.img->rgb[b + 2];
            outColored[baseFlags + i] = true;
            ++colored;
            break;
        }
    }
    legacyStats_.total += int64_t(n);
    legacyStats_.colored += colored;
    legacyStats_.framesUsed = int64_t(legacyFrames_.size());
    // The running totals are kept apart from `stats_`, so a value set through `setLastStats` lasts
    // only until the next call and never enters the sums.
    stats_ = legacyStats_;
}

// The JPEG bytes are shared with the cameras, not copied.
std::vector<ImageColorizer::Frame> ImageColorizer::allFrames() const {
    std::vector<Frame> out;
    for (const auto& cam : cams_)
        for (const Picture& p : cam->frames) out.push_back({p.time, p.jpeg, cam->calib.name});
    return out;
}

int64_t ImageColorizer::frameCount() const {
    int64_t n = 0;
    for (const auto& cam : cams_) n += int64_t(cam->frames.size());
    return n;
}

// Destroys the previous cameras, so pointers and references to them end here. The new one accepts
// pictures up to 1.2 s away and is upright, which turns on the white balance in `insert`.
void ImageColorizer::setExternalCamera(const CameraCalibration& calib, std::vector<Picture> frames,
                                       std::optional<std::vector<Mat3>> perFrameRt) {
    cams_.clear();
    cams_.push_back(std::make_unique<Cam>(calib, std::move(frames), 1.2, true));
    cams_.back()->perFrameRt = std::move(perFrameRt);
}

const ImageColorizer::Cam* ImageColorizer::modelCamera() const {
    for (const auto& cam : cams_)
        if (!cam->calib.deviceModel.empty()) return cam.get();
    return nullptr;
}

namespace {

// Keeps the order of the pictures, so one index serves both lists. The binary search in `colorize`
// needs them sorted by time.
std::vector<double> timesOf(const std::vector<ImageColorizer::Picture>& pictures) {
    std::vector<double> t;
    t.reserve(pictures.size());
    for (const auto& p : pictures) t.push_back(p.time);
    return t;
}

}  // namespace

// `frameTimes` reads the member `frames`, not the moved-from argument, which works because
// `frames` is declared first. `Rt` is computed only here, so whoever changes `calib` later must
// set it as well.
ImageColorizer::Cam::Cam(const CameraCalibration& calibration, std::vector<Picture> pictures, double maxDelta,
                         bool uprightFrames)
    : calib(calibration),
      Rt(calibration.R().transpose()),
      frames(std::move(pictures)),
      frameTimes(timesOf(frames)),
      maxTimeDelta(maxDelta),
      upright(uprightFrames) {}

std::optional<ImageColorizer::Gains> ImageColorizer::Cam::wbGains(int64_t i) const {
    const auto it = wbGains_.find(i);
    if (it == wbGains_.end()) return std::nullopt;
    return it->second;
}

// Flags and gains come before the picture enters the cache, because from then on it is shared and
// read only.
void ImageColorizer::Cam::insert(int64_t i, std::shared_ptr<Decoded> d) {
    if (!d) return;
    d->upright = upright;
    d->keepLandscape = calib.height < calib.width;
    d->flip180 = calib.flip180;
    if (upright && !envIs("DODUZ_360_WB", "0")) {
        // Gains are estimated once per frame and kept, so a picture decoded
        // again after eviction gets the same colours.
        auto it = wbGains_.find(i);
        if (it == wbGains_.end()) it = wbGains_.emplace(i, neutralGains(*d)).first;
        applyGains(*d, it->second);
    }
    // An index already cached loses its old place in the order. Listed twice, it would be evicted
    // at the older place while still new.
    if (cache_.count(i)) cacheOrder_.erase(std::find(cacheOrder_.begin(), cacheOrder_.end(), i));
    cache_[i] = std::move(d);
    cacheOrder_.push_back(i);
    while (int64_t(cacheOrder_.size()) > cacheCap_) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.erase(cacheOrder_.begin());
    }
}

// A hit does not move the picture in the eviction order. A failed decode is not remembered, so it
// is tried again at the next request.
std::shared_ptr<ImageColorizer::Decoded> ImageColorizer::Cam::decoded(int64_t i) {
    if (const auto it = cache_.find(i); it != cache_.end()) return it->second;
    if (i < 0 || i >= int64_t(frames.size()) || !frames[size_t(i)].jpeg) return nullptr;
    std::shared_ptr<Decoded> d = decode(*frames[size_t(i)].jpeg);
    if (!d) return nullptr;
    insert(i, d);
    return d;
}

// Fewer than two missing pictures are left to `decoded`, as there is nothing to share out.
// Duplicates are filtered so that no picture is decoded twice.
void ImageColorizer::Cam::prefetch(const std::vector<int64_t>& indices) {
    std::vector<int64_t> missing;
    for (int64_t i : indices)
        if (i >= 0 && i < int64_t(frames.size()) && frames[size_t(i)].jpeg && !cache_.count(i) &&
            std::find(missing.begin(), missing.end(), i) == missing.end())
            missing.push_back(i);
    if (missing.size() < 2) return;
    // Ten missing pictures raise the limit to 22. It never shrinks again.
    cacheCap_ = std::max(cacheCap_, 2 * int64_t(missing.size()) + 2);
    std::vector<std::shared_ptr<Decoded>> slots(missing.size());
    const int workers = std::max(1, std::min(int(missing.size()), activeProcessorCount()));
    parallelChunks(int64_t(missing.size()), workers, [&](int, int64_t begin, int64_t end) {
        // Each worker writes only its own slots, so no lock is needed. The cache and the gains
        // have none, hence the insertion afterwards on the calling thread.
        for (int64_t k = begin; k < end; ++k) slots[size_t(k)] = decode(*frames[size_t(missing[size_t(k)])].jpeg);
    });
    for (size_t k = 0; k < missing.size(); ++k)
        if (slots[k]) insert(missing[k], std::move(slots[k]));
}

// ---- Sampling and measures of a decoded picture ----

double ImageColorizer::Decoded::sharpness() const {
    return sharpnessSlot.get([&] {
        const int64_t side = std::min(w, h);
        // A shorter side of 1080 gives a step of 6, so the cost hardly grows with the picture's
        // size.
        const int64_t s = side < 160 ? 1 : side / 160;
        if (s >= h - s || size_t(w) * size_t(h) * 3 > rgb.size()) return 0.0;
        const uint8_t* p = rgb.data();
        auto L = [&](int64_t x, int64_t y) {
            const uint8_t* q = p + (size_t(y) * size_t(w) + size_t(x)) * 3;
            return 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
        };
        double sum = 0, sum2 = 0;
        int64_t n = 0;
        for (int64_t y = s; y < h - s; y += s)
            for (int64_t x = s; x < w - s; x += s) {
                const double lap = 4 * L(x, y) - L(x - s, y) - L(x + s, y) - L(x, y - s) - L(x, y + s);
                sum += lap;
                sum2 += lap * lap;
                ++n;
            }
        if (n == 0) return 0.0;
        const double mean = sum / double(n);
        const double var = sum2 / double(n) - mean * mean;
        // Rounding can push the variance of a flat picture slightly below zero.
        return var > 0 ? var : 0.0;
    });
}

const ImageColorizer::GradMap& ImageColorizer::Decoded::gradMap() const {
    return gradMapSlot.get([&] {
        GradMap g;
        // Rounded up, so a width of 1081 has 271 cells and the last covers a single column.
        // Pictures too small for an edge still get a map of this size, all zeros.
        g.gw = (w + 3) / 4;
        g.gh = (h + 3) / 4;
        g.m.assign(size_t(std::max<int64_t>(g.gw, 0) * std::max<int64_t>(g.gh, 0)), 0.0f);
        if (w <= 2 || h <= 2 || size_t(w) * size_t(h) * 3 > rgb.size()) return g;
        const uint8_t* p = rgb.data();
        auto L = [&](int64_t x, int64_t y) {
            const uint8_t* q = p + (size_t(y) * size_t(w) + size_t(x)) * 3;
            return 0.299f * float(q[0]) + 0.587f * float(q[1]) + 0.114f * float(q[2]);
        };
        for (int64_t y = 1; y <= h - 2; ++y)
            for (int64_t x = 1; x < w - 1; x += 2) {
                const float gx = std::fabs(L(x + 1, y) - L(x - 1, y));
                const float gy = std::fabs(L(x, y + 1) - L(x, y - 1));
                // The neighbours are two pixels apart, so half their difference is the change per
                // pixel.
                const float v = 0.5f * std::max(gx, gy);
                float& cell = g.m[size_t(g.gw * (y / 4) + x / 4)];
                if (v > cell) cell = v;
            }
        return g;
    });
}

double ImageColorizer::Decoded::meanLuma() const {
    return meanLumaSlot.get([&] {
        const uint8_t* p = rgb.data();
        double sum = 0;
        int64_t n = 0;
        for (size_t i = 0; i + 3 <= rgb.size(); i += size_t(97) * 3) {
            sum += 0.299 * p[i] + 0.587 * p[i + 1] + 0.114 * p[i + 2];
            ++n;
        }
        return n > 0 ? sum / double(n) / 255.0 : 0.5;
    });
}

}  // namespace talvex
