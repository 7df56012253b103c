/*
 * Judges whether a stretch of a recording suits visual odometry. voProbe finds the image bag and
 * the calibration beside the LiDAR bag, keeps the sweeps and pictures of the window, and hands a
 * sample of the pictures to measureFrame with the sweep nearest in time. The LiDAR bag is read
 * before the pictures are filtered, because its clock start is the zero of the window. Four tests
 * on the totals (darkness, cadence, texture, depth on texture) must all pass for a GO; the C entry
 * point at the end turns exceptions into -1.
 */
#include "engine/colour/vo_probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/colour/camera_calibration.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/diagnostics/probe_support.h"
#include "talvex.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace probe;
using RawMessage = RosbagReader::RawMessage;

std::string integer(long long v, size_t width = 0) {
    std::string s = formatInt(v);
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The image bag beside the LiDAR bag: first by name, ignoring case.
std::optional<std::string> findImageBag(const fs::path& folder) {
    std::vector<std::string> names;
    // A folder that cannot be listed ends the loop through the error code instead of throwing, and
    // the caller then gets no bag.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string low = lower(name);
        const auto dot = low.rfind('.');
        // The extension is what follows the last dot, so IMAGE_SCAN.BAG passes and photos.bag
        // fails on its prefix.
        if (low.rfind("image", 0) == 0 && dot != std::string::npos && low.substr(dot + 1) == "bag")
            names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    // The exact name breaks ties between names that differ in case alone, so the choice does not
    // depend on the order the folder lists them in.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = lower(a), lb = lower(b);
        return la != lb ? la < lb : a < b;
    });
    return (folder / names.front()).string();
}

constexpr int kCells = 32;

struct FrameMeasure {
    double meanLuma = 0, dark = 0, texture = 0;
    int64_t cellsDepth = 0, cellsBoth = 0;
};

// Works in the calibration's picture, W by H: the portrait rule says which decoded pixel feeds
// each of its pixels, so texture and projected points share one frame. Texture and depth are then
// marked on a kCells by kCells grid and compared cell by cell. Without a scan the depth counts
// stay 0.
FrameMeasure measureFrame(const ImageColorizer::Decoded& d, const CameraCalibration& cal, const Mat3& Rt,
                          const LidarScan* scan) {
    const int64_t W = cal.width, H = cal.height;
    std::vector<uint8_t> L(size_t(std::max<int64_t>(W, 0) * std::max<int64_t>(H, 0)), 0);
    const PortraitRule rule = d.portraitRule();
    for (int64_t k = 0; k < H; ++k)
        for (int64_t l = 0; l < W; ++l) {
            int64_t sx = 0, sy = 0;
            // A pixel without a source stays 0 and so counts as dark below.
            if (!rule.source(l, k, W, H, sx, sy)) continue;
            const uint8_t* px = &d.rgb[size_t((sy * d.w + sx) * 3)];
            // The weights add up to 256, so the shift by 8 brings white back to exactly 255.
            L[size_t(k * W + l)] = uint8_t((77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8);
        }
    FrameMeasure m;
    double sum = 0;
    int64_t dark = 0;
    for (uint8_t v : L) {
        sum += v;
        dark += v <= 15;
    }
    if (!L.empty()) {
        m.meanLuma = sum / double(L.size());
        m.dark = double(dark) / double(L.size());
    }
    std::array<bool, kCells * kCells> textureCell{}, depthCell{};
    int64_t textured = 0;
    // Starts at 1 and stops one short of the edge because the test reads all four neighbours.
    for (int64_t j = 1; j < H - 1; j += 2)
        for (int64_t i = 1; i < W - 1; i += 2) {
            const auto at = [&](int64_t r, int64_t c) { return int(L[size_t(r * W + c)]); };
            // The sum of the horizontal and vertical differences must exceed 28: 10 across and 19
            // down make 29 and count, 14 and 14 do not.
            if (std::abs(at(j, i - 1) - at(j, i + 1)) + std::abs(at(j - 1, i) - at(j + 1, i)) > 28) {
                ++textured;
                textureCell[size_t(j * kCells / H * kCells + i * kCells / W)] = true;
            }
        }
    // As many as the loops visit for even sides: 640 by 480 gives 319 by 239.
    const int64_t cells = ((W - 2) / 2) * ((H - 2) / 2);
    m.texture = cells > 0 ? double(textured) / double(cells) : 0.0;
    if (scan)
        for (int64_t i = 0; i < scan->count(); ++i) {
            const Vec3 p{scan->x[size_t(i)], scan->y[size_t(i)], scan->z[size_t(i)]};
            // Drops returns closer than 0.3 m (0.09 is its square); the negated comparison drops
            // NaN coordinates too.
            if (!(dot(p, p) >= 0.09)) continue;
            const auto uv = cal.projectF(cal.toCamera(p, Rt));
            if (!uv) continue;
            // Floored before the range test, so that -0.5 becomes -1 and is refused rather than
            // cut to column 0.
            const double u = std::floor(uv->first), v = std::floor(uv->second);
            if (!(u >= 0 && u < double(W) && v >= 0 && v < double(H))) continue;
            depthCell[size_t(int64_t(v) * kCells / H * kCells + int64_t(u) * kCells / W)] = true;
        }
    for (size_t c = 0; c < depthCell.size(); ++c) {
        m.cellsDepth += depthCell[c];
        m.cellsBoth += depthCell[c] && textureCell[c];
    }
    return m;
}

// The result points into `scans`, which must stay unchanged while it is used. On a tie the earlier
// sweep wins; beyond 0.4 s from the picture there is no match and the result is null.
const LidarScan* nearestScan(const std::vector<LidarScan>& scans, double time) {
    const LidarScan* best = nullptr;
    for (const LidarScan& s : scans)
        if (!best || std::abs(s.headerTime - time) < std::abs(best->headerTime - time)) best = &s;
    return best && std::abs(best->headerTime - time) <= 0.4 ? best : nullptr;
}

}  // namespace

int32_t voProbe(const std::string& lidarBagPath, double t0, double t1, const ProbeLine& line) {
    const fs::path folder = fs::path(lidarBagPath).parent_path();
    const auto imageBag = findImageBag(folder.empty() ? fs::path(".") : folder);
    if (!imageBag) {
        line("vo-probe: aucun bag IMAGE trouvé");
        return -1;
    }
    const std::vector<CameraCalibration> cals = CameraCalibration::loadAll(folder.string());
    if (cals.empty()) {
        line("vo-probe: aucune calibration");
        return -1;
    }
    const auto front = std::find_if(cals.begin(), cals.end(), [](const CameraCalibration& c) { return c.name == "front"; });
    const CameraCalibration& cal = front != cals.end() ? *front : cals.front();
    const Mat3 Rt = cal.R().transpose();

    auto bag = openBag(lidarBagPath);
    if (!bag) {
        line("vo-probe: bag LiDAR illisible");
        return -1;
    }
    ClockStart clock(-1);
    std::vector<LidarScan> scans;
    readSome(*bag, {"/vanjee_722z"}, [&](const RawMessage& m) {
        // Comes before the window test, which reads the clock's start, and so runs for sweeps
        // outside the window too.
        clock.first(m, false);
        const double t = m.timeSeconds();
        if (t < clock.tStart + t0 || t > clock.tStart + t1) return;
        LidarScan s = RosMessageDecoder::decodePointCloud2(m.bytes);
        s.headerTime += clock.offset;
        scans.push_back(std::move(s));
    });
    const double tStart = clock.tStart;

    std::vector<ImageColorizer::Frame> frames;
    for (ImageColorizer::Frame& f : ImageColorizer::extractFrames(*imageBag))
        if ((f.cam == cal.name || f.cam == "front") && f.time >= tStart + t0 && f.time <= tStart + t1)
            frames.push_back(std::move(f));
    const int64_t n = int64_t(frames.size());
    line("=== VO PROBE  fenêtre t+" + shortest(t0) + ".." + shortest(t1) + "s  (" + formatInt(n) + " images, " +
         formatInt(int64_t(scans.size())) + " scans) ===");
    if (n == 0) {
        line("vo-probe: aucune image dans la fenêtre");
        return 0;
    }
    // The differences assume the pictures come in time order. The median is the upper middle one
    // for an even count; with a single picture it is 0, which fails the cadence test.
    std::vector<double> gaps;
    for (int64_t i = 1; i < n; ++i) gaps.push_back(frames[size_t(i)].time - frames[size_t(i - 1)].time);
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps.empty() ? 0.0 : gaps[gaps.size() / 2];
    const double rate = median > 0 ? 1.0 / median : 0.0;

    line(" t+s   meanLuma  %noir  %texture  cellsDepth  cellsDepth∩texture");
    // Visits between 15 and 29 pictures once there are 15: 29 give step 1 and 29 rows, 30 give
    // step 2 and 15 rows.
    const int64_t step = n >= 15 ? n / 15 : 1;
    int64_t decoded = 0, darkFrames = 0, bestBoth = 0;
    double textureSum = 0;
    for (int64_t i = 0; i < n; i += step) {
        const ImageColorizer::Frame& f = frames[size_t(i)];
        if (!f.jpeg) continue;
        const auto d = ImageColorizer::decode(std::span<const uint8_t>(f.jpeg->data(), f.jpeg->size()));
        if (!d) continue;
        // Both flags must be set before measureFrame, which asks the picture for its portrait
        // rule.
        d->keepLandscape = cal.height < cal.width;
        d->flip180 = cal.flip180;
        const FrameMeasure m = measureFrame(*d, cal, Rt, nearestScan(scans, f.time));
        line(fixed(f.time - tStart, 1, 6) + "  " + fixed(m.meanLuma, 1, 7) + "  " + fixed(m.dark * 100, 0, 5) +
             "%  " + fixed(m.texture * 100, 0, 6) + "%  " + integer(m.cellsDepth, 9) + "  " +
             integer(m.cellsBoth, 9));
        ++decoded;
        darkFrames += m.dark > 0.5;
        textureSum += m.texture;
        // The depth test goes by the best picture of the sample, unlike darkness and texture,
        // which are taken over all the decoded ones.
        bestBoth = std::max(bestBoth, m.cellsBoth);
    }
    // With nothing decoded the share is 1 and the mean texture 0, so the verdict lines still print
    // and say STOP.
    const double darkShare = decoded > 0 ? double(darkFrames) / double(decoded) : 1.0;
    const double meanTexture = decoded > 0 ? textureSum / double(decoded) : 0.0;
    const bool lumaOk = decoded > 0 && darkShare <= 0.5;
    // A median gap of 0.34 s is a little under 3 pictures a second.
    const bool cadenceOk = median > 0 && median <= 0.34;
    const bool textureOk = decoded > 0 && meanTexture >= 0.02;
    const bool depthOk = bestBoth >= 20;
    const auto word = [](bool ok) { return std::string(ok ? "OK" : "STOP"); };
    line("");
    line("--- VERDICT ---");
    line("1. Luminosité   : " + fixed(darkShare * 100, 0) + "% images >50% noires  → " + word(lumaOk));
    line("2. Cadence      : " + fixed(rate, 1) + " Hz (Δt méd " + fixed(median, 3) + "s)      → " + word(cadenceOk));
    line("3. Texture      : " + fixed(meanTexture * 100, 1) + "% pixels texturés moy  → " + word(textureOk));
    line("4. Depth∩texture: " + formatInt(bestBoth) + " cellules max (seuil 20)  → " + word(depthOk));
    const bool go = lumaOk && cadenceOk && textureOk && depthOk;
    line("");
    line(std::string(">>> ") + (go ? "GO" : "NO-GO") + " <<<");
    return go ? 1 : 0;
}

}  // namespace talvex

extern "C" {

int32_t doduz_vo_probe(const char* lidarBagPath, double t0, double t1) {
    // A C caller cannot receive a C++ exception, so any failure ends here as the code for
    // unreadable input.
    try {
        return talvex::voProbe(lidarBagPath ? lidarBagPath : "", t0, t1, talvex::probe::printLine);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
