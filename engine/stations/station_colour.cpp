/*
 * Gives the samples of each station a colour from the pictures taken while that station's window
 * was open. The `create` overloads thin the pictures to one per window, camera and time slice, and
 * file them in `frames`. `apply` then takes one station's list, decodes each picture, projects the
 * samples into it, drops the hidden ones and keeps for each sample the colour with the highest
 * weight. Pixel positions stay in the calibration's frame throughout; `stored` turns them into the
 * picture's own layout at the moment of reading. `create` has to come first, and a station's
 * pictures serve for a single `apply`.
 */
#include "engine/stations/station_colour.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <tuple>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/interface/stores.h"

namespace talvex {

namespace {

// Time slices per station window: a 48 s window has slices of 2 s, and a station keeps at most 24
// pictures per camera.
constexpr int kBins = 24;

struct Pixel {
    int64_t col = 0, row = 0;
};

// Where calibration pixel (i, j) lies in the stored picture: a landscape
// picture holds the calibrated (portrait) view turned a quarter; a picture
// marked flip180 holds it turned by half a turn.
Pixel stored(const ImageColorizer::Decoded& image, int64_t i, int64_t j) {
    // The half turn is tested first, so a picture with both flags set is not turned a quarter as
    // well. `apply` derives its W and H with the same precedence; the two must agree.
    if (image.flip180) return {image.w - 1 - i, image.h - 1 - j};
    if (image.landscape) return {image.w - 1 - j, i};
    return {i, j};
}

// Takes a position already turned by `stored`, since w and h are those of the stored picture.
bool inside(const ImageColorizer::Decoded& image, const Pixel& p) {
    return p.col >= 0 && p.col < image.w && p.row >= 0 && p.row < image.h;
}

// `sharpness` and `sample` index the raw bytes without further size checks, so both call this
// first. Three bytes per pixel are assumed.
bool wellFormed(const ImageColorizer::Decoded& image) {
    return image.w > 0 && image.h > 0 && image.rgb.size() >= size_t(image.w) * size_t(image.h) * 3;
}

// The three arguments are the columns of m, not its rows.
Mat3 toMat3(const RotationMatrix& m) {
    return Mat3({m.m00, m.m10, m.m20}, {m.m01, m.m11, m.m21}, {m.m02, m.m12, m.m22});
}

}  // namespace

std::unique_ptr<StColorizer> StColorizer::create(const std::string& projectFolder, const std::string& imageBag,
                                                 const std::vector<StWindow>& windows, double voxel) {
    const std::vector<CameraCalibration> calibrations = CameraCalibration::loadAll(projectFolder);
    if (calibrations.empty()) {
        elog("stations : calibration caméra absente — couleurs non appliquées");
        return nullptr;
    }
    std::vector<ImageColorizer::Frame> pictures = StationStore::sharedFrames();
    if (!pictures.empty()) {
        elog("stations : couleur, " + formatInt((long long)pictures.size()) + " images déjà chargées réutilisées");
        // The extraction's colouriser lists them camera by camera; the bag's order is by time.
        std::stable_sort(pictures.begin(), pictures.end(),
                         [](const ImageColorizer::Frame& a, const ImageColorizer::Frame& b) { return a.time < b.time; });
    } else {
        pictures = ImageColorizer::extractFrames(imageBag);
    }
    return create(calibrations, pictures, windows, voxel);
}

std::unique_ptr<StColorizer> StColorizer::create(const std::vector<CameraCalibration>& calibrations,
                                                 const std::vector<ImageColorizer::Frame>& pictures,
                                                 const std::vector<StWindow>& windows, double voxel) {
    if (calibrations.empty()) {
        elog("stations : calibration caméra absente — couleurs non appliquées");
        return nullptr;
    }
    std::unique_ptr<StColorizer> c(new StColorizer);
    c->voxel = voxel;
    for (const CameraCalibration& cal : calibrations)
        if (!c->calibrations.emplace(cal.name, cal).second)
            elog("stations : deux calibrations pour la caméra « " + cal.name + " » — la première est gardée");

    // (window index, camera, bin) → the picture nearest the bin's centre.
    std::map<std::tuple<size_t, std::string, int>, Frame> held;
    for (const ImageColorizer::Frame& picture : pictures) {
        if (!picture.jpeg) continue;
        const double t = picture.time;
        // Both ends of a window count as inside, and the first match wins, so a picture on a
        // border shared by two windows goes to the one listed first. Pictures between windows are
        // dropped.
        size_t k = 0;
        while (k < windows.size() && !(windows[k].t0 <= t && t <= windows[k].t1)) ++k;
        if (k == windows.size()) continue;
        const std::string camera = picture.cam.empty() ? std::string("front") : picture.cam;
        if (!c->calibrations.count(camera)) continue;
        const StWindow& w = windows[k];
        // For a window from 10 to 34 s, a picture at 15.7 s gives slice 5.7, bin 5, centre 15.5
        // and distance 0.2. A picture exactly at t1 gives 24, which the clamp brings back to bin
        // 23. The 0.001 floor avoids a division by zero for a window without length.
        const double slice = (t - w.t0) * kBins / std::max(w.t1 - w.t0, 0.001);
        const int bin = int(std::clamp(std::trunc(slice), 0.0, double(kBins - 1)));
        const double centre = w.t0 + (w.t1 - w.t0) * (bin + 0.5) / kBins;
        const double distance = std::abs(t - centre);
        auto [it, fresh] = held.try_emplace({k, camera, bin}, Frame{t, camera, picture.jpeg, distance});
        // Among equally near pictures the first read stays.
        if (!fresh && distance < it->second.distanceToBinCenter) it->second = Frame{t, camera, picture.jpeg, distance};
    }
    // Window indices start at 0, station numbers at 1. Moving the frames out leaves the entries of
    // `held` in place, so its size below still counts the pictures.
    for (auto& [key, frame] : held) c->frames[int64_t(std::get<0>(key)) + 1].push_back(std::move(frame));
    // `held` runs camera by camera within a station, so the lists need sorting into time order.
    for (auto& [station, list] : c->frames)
        std::stable_sort(list.begin(), list.end(), [](const Frame& a, const Frame& b) {
            return a.time < b.time || (a.time == b.time && a.camera < b.camera);
        });
    if (held.empty()) c->warnings.push_back("aucune image caméra pendant les tours STATION");
    elog("stations : couleur, " + formatInt((long long)held.size()) + " images de station retenues");
    return c;
}

double StColorizer::sharpness(const ImageColorizer::Decoded& image) {
    if (!wellFormed(image)) return 0;
    const int64_t w = image.w, h = image.h;
    const int64_t shorter = std::min(w, h);
    // The grid step follows the picture size: a shorter side of 3000 pixels gives a step of 18,
    // anything under 160 a step of 1. The step is also the reach of the Laplacian, so it sets the
    // scale of detail being measured.
    const int64_t step = shorter < 160 ? 1 : shorter / 160;
    // Too few rows for an inner grid point. A picture too narrow leaves n at 0 instead, and the
    // division by at least 1 then gives 0 too.
    if (step >= h - step) return 0;
    const uint8_t* px = image.rgb.data();
    auto luma = [&](int64_t x, int64_t y) {
        const uint8_t* p = px + (y * w + x) * 3;
        return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    };
    double sum = 0;
    int64_t n = 0;
    for (int64_t y = step; y < h - step; y += step)
        for (int64_t x = step; x < w - step; x += step) {
            const double L =
                4 * luma(x, y) - luma(x - step, y) - luma(x + step, y) - luma(x, y - step) - luma(x, y + step);
            sum += L * L;
            ++n;
        }
    return std::sqrt(sum / double(std::max<int64_t>(n, 1)));
}

std::optional<StRGB> StColorizer::sample(const ImageColorizer::Decoded& image, double u, double v) {
    if (!std::isfinite(u) || !std::isfinite(v) || !wellFormed(image)) return std::nullopt;
    // Far outside any picture (and beyond what an integer pixel index holds).
    if (std::abs(u) > 1e9 || std::abs(v) > 1e9) return std::nullopt;
    const double fi = std::floor(u), fj = std::floor(v);
    const int64_t i = int64_t(fi), j = int64_t(fj);
    const double fx = u - fi, fy = v - fj;
    const Pixel base = stored(image, i, j);
    if (!inside(image, base)) return std::nullopt;
    const uint8_t* px = image.rgb.data();
    // Each neighbour is turned separately, because one step in the calibration's frame may be a
    // step along a row or a column of the stored picture. A neighbour beyond the edge is replaced
    // by the base pixel, so nothing is read outside the buffer.
    auto at = [&](int64_t a, int64_t b) {
        const Pixel p = stored(image, a, b);
        return px + ((inside(image, p) ? p : base).row * image.w + (inside(image, p) ? p : base).col) * 3;
    };
    const uint8_t* p00 = at(i, j);
    const uint8_t* p10 = at(i + 1, j);
    const uint8_t* p01 = at(i, j + 1);
    const uint8_t* p11 = at(i + 1, j + 1);
    // The four weights add up to 1: fx 0.25 and fy 0.5 give 0.375, 0.125, 0.375 and 0.125.
    const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    uint8_t out[3];
    for (int ch = 0; ch < 3; ++ch) {
        const double value = p00[ch] * w00 + p10[ch] * w10 + p01[ch] * w01 + p11[ch] * w11;
        out[ch] = uint8_t(std::clamp(std::round(value), 0.0, 255.0));
    }
    return StRGB{out[0], out[1], out[2]};
}

// With no poses or no pictures the loop is skipped, but the summary is still written and the
// station's entry still erased. A sample that no picture sees keeps the `rgb` it came with.
void StColorizer::apply(std::vector<StSample>& samples, int64_t station, const Vec3& center, const Vec3& lever,
                        const std::vector<StPose>& poses) {
    std::vector<Frame> list;
    if (auto it = frames.find(station); it != frames.end()) list = std::move(it->second);
    const size_t n = samples.size();
    std::vector<double> best(n, 0.0);
    // Per picture: pixel, distance, weight and depth cell of each sample (cell −1: not projected).
    std::vector<double> us(n), vs(n), ds(n), weights(n);
    std::vector<int64_t> cells(n);
    int64_t used = 0;

    // The next picture decodes on its own thread while this one is projected.
    auto decodeAt = [&](size_t k) {
        // The task reads `list` and `calibrations` by reference, so neither may change while a
        // decode is running.
        return std::async(std::launch::async, [this, &list, k]() -> std::shared_ptr<ImageColorizer::Decoded> {
            if (k >= list.size() || !calibrations.count(list[k].camera) || !list[k].jpeg) return nullptr;
            return ImageColorizer::decode(*list[k].jpeg);
        });
    };
    std::future<std::shared_ptr<ImageColorizer::Decoded>> next;
    if (!list.empty() && !poses.empty()) next = decodeAt(0);
    for (size_t k = 0; k < list.size() && !poses.empty(); ++k) {
        const Frame& frame = list[k];
        const std::shared_ptr<ImageColorizer::Decoded> image = next.get();
        // Started ahead of every `continue` below, so the next round always finds a valid future
        // to wait on.
        if (k + 1 < list.size()) next = decodeAt(k + 1);
        const auto cal = calibrations.find(frame.camera);
        if (cal == calibrations.end() || !image) continue;
        const CameraCalibration& calib = cal->second;
        // Has to be set before W and H are worked out and before `sample` runs, as `stored` reads
        // it from the image.
        image->flip180 = calib.flip180;
        // Size in the calibration's frame: a landscape picture of 4000 × 3000 counts as 3000 ×
        // 4000.
        const int64_t W = image->landscape && !image->flip180 ? image->h : image->w;
        const int64_t H = image->landscape && !image->flip180 ? image->w : image->h;
        if (W != calib.width || H != calib.height) {
            warnings.push_back("station " + formatInt(station) + " : taille JPEG incompatible avec la calibration " +
                               frame.camera);
            continue;
        }
        ++used;

        const StPose pose = stInterpolate(frame.time, poses);
        const Mat3 R = toMat3(pose.q.rotationMatrix());
        const double yaw = std::atan2(R(1, 0), R(0, 0));
        const double cy = std::cos(yaw), sy = std::sin(yaw);
        // The lever is turned by the yaw alone, so tilt does not move the origin. With a yaw of
        // 90° a lever of (0.07, 0, 0.1) shifts it by (0, 0.07, 0.1).
        const Vec3 O{center.x + cy * lever.x - sy * lever.y, center.y + sy * lever.x + cy * lever.y, center.z + lever.z};
        const Mat3 Et = calib.R().transpose();
        const Mat3 Rt = R.transpose();
        const Vec3 t = calib.convention == CameraCalibration::Convention::rotationTranslation
                           ? calib.extrinsicTranslation
                           : Vec3{0, 0, 0};
        // A sharpness of 30 is neutral and 15 halves the weight; the clamp keeps one picture from
        // dominating or vanishing on sharpness alone.
        const double s = std::clamp(sharpness(*image) / 30, 0.25, 2.0);
        const int64_t cellsAcross = (W + 3) / 4, cellsDown = (H + 3) / 4;

        parallelFor(int64_t(n), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                // The transposes undo the rotations: first out of the pose, then out of the
                // camera's extrinsics.
                const Vec3 pc = Et.apply(Rt.apply(samples[size_t(i)].p - O) - t);
                const auto uv = calib.projectF(pc);
                // The margin keeps the four bilinear pixels within the frame. Being a negated
                // test, it also rejects a NaN position.
                if (!uv || !(uv->first >= 1 && uv->first < double(W - 2) && uv->second >= 1 &&
                             uv->second < double(H - 2))) {
                    cells[size_t(i)] = -1;
                    continue;
                }
                const double d = std::sqrt(pc.x * pc.x + pc.y * pc.y + pc.z * pc.z);
                const double facing = std::max(pc.z / std::max(d, 0.001), 0.05);
                us[size_t(i)] = uv->first;
                vs[size_t(i)] = uv->second;
                ds[size_t(i)] = d;
                // Favours near points close to the camera's z axis: at 2 m with s = 1, a point on
                // the axis weighs 0.25 and one 60° off it 0.0625. Under 0.5 m the weight stops
                // growing.
                weights[size_t(i)] = facing * facing * s / std::max(d * d, 0.25);
                // With W = 3000 there are 750 cells across, so pixel (103.7, 50.2) falls in cell
                // 12 × 750 + 25 = 9025.
                cells[size_t(i)] = (int64_t(uv->second) / 4) * cellsAcross + int64_t(uv->first) / 4;
            }
        });
        std::vector<double> depth(size_t(cellsAcross * cellsDown), std::numeric_limits<double>::infinity());
        // Runs on one thread because several samples can share a cell. It must finish before the
        // visibility test, which needs each cell's nearest distance.
        for (size_t i = 0; i < n; ++i)
            if (cells[i] >= 0) depth[size_t(cells[i])] = std::min(depth[size_t(cells[i])], ds[i]);
        // With a voxel of 0.01 the slack behind the nearest sample is 0.025 m; beyond about 1.67 m
        // the 1.5 % of distance takes over, giving 0.06 m at 4 m.
        const double floorTolerance = 2.5 * voxel;
        parallelFor(int64_t(n), [&](int64_t begin, int64_t end) {
            for (int64_t k = begin; k < end; ++k) {
                const size_t i = size_t(k);
                if (cells[i] < 0) continue;
                if (!(ds[i] <= depth[size_t(cells[i])] + std::max(floorTolerance, 0.015 * ds[i]))) continue;
                const auto c = sample(*image, us[i], vs[i]);
                if (!c) continue;
                const uint8_t brightest = std::max({c->r, c->g, c->b});
                // Nearly black or saturated: a better exposed view should win.
                const double weight = weights[i] * (brightest <= 3 || brightest >= 252 ? 0.25 : 1.0);
                // Strictly greater, so on a tie the earlier picture keeps the sample. Each index
                // writes only its own slots, which lets the ranges run in parallel without locks.
                if (weight > best[i]) {
                    best[i] = weight;
                    samples[i].rgb = c;
                }
            }
        });
    }

    const int64_t colored =
        std::count_if(samples.begin(), samples.end(), [](const StSample& s) { return s.rgb.has_value(); });
    summaries.push_back({station, used, int64_t(n), colored});
    if (!list.empty() && colored == 0)
        warnings.push_back("station " + formatInt(station) + " : aucun point colorisé, intensité conservée");
    elog("stations : couleur station " + formatInt(station) + " — " + formatInt(colored) + "/" +
         formatInt((long long)n) + " points, " + formatInt(used) + " images");
    frames.erase(station);
}

}  // namespace talvex
