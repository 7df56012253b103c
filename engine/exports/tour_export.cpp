/*
 * Turns the frames of one camera into a folder that a browser can walk through: perspective
 * photos, a depth raster for each, and an index page. write picks the camera, thins its frames by
 * time and sorts the cloud by scan time once. For each station it then undistorts the photo,
 * projects the points scanned around that moment and filters them into the raster. A station gets
 * its number and its JSON entry only once its photo is stored, so numbers have no gaps. Frame
 * times have to be ascending, and the output folder is emptied on each run.
 */
#include "engine/exports/tour_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"

namespace talvex::TourExport {

namespace fs = std::filesystem;

namespace {

// Marks a cell without a point. As the largest float it loses against any real depth in std::min,
// so no separate test is needed there.
constexpr float kNoPoint = std::numeric_limits<float>::max();

// Standard base64 with padding. The single byte 0x4D splits into 19 and 16 and gives "TQ=="; two
// bytes end in one "=".
std::string base64(const void* data, size_t size) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < size) {
        const uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < size ? uint32_t(p[i + 1]) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Pads to at least three digits: 7 gives s007, 1000 gives s1000.
std::string stationName(int64_t k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "s%03lld", (long long)k);
    return buf;
}

// Only borrows the bytes, so the buffer must outlive the view.
std::string_view bytesOf(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// Index range [lo, hi) of the values from a to b, both included; the input must be ascending. For
// {1, 2, 2, 3} with a = b = 2 it gives {1, 3}. If a exceeds b, the max turns the result into an
// empty range.
std::pair<size_t, size_t> plage(const std::vector<float>& sorted, float a, float b) {
    const size_t lo = size_t(std::lower_bound(sorted.begin(), sorted.end(), a) - sorted.begin());
    const size_t hi = size_t(std::upper_bound(sorted.begin(), sorted.end(), b) - sorted.begin());
    return {lo, std::max(lo, hi)};
}

// Measures each gap from the last frame taken. With times 0, 1, 2, 3.5 and a gap of 2 it takes
// indices 0 and 2, then adds index 3, because the walk's end lies more than 1 s after the last
// station.
std::vector<size_t> stationTimes(const std::vector<double>& times, double everySeconds) {
    std::vector<size_t> taken;
    for (size_t i = 0; i < times.size(); ++i)
        if (taken.empty() || times[i] - times[taken.back()] >= everySeconds) taken.push_back(i);
    if (!taken.empty() && times.back() - times[taken.back()] > 1.0) taken.push_back(times.size() - 1);
    return taken;
}

// Converts metres to whole centimetres, 0 meaning no depth. A cell survives only within 8 cm of
// the nearest one in its 3 x 3 block, which drops background seen through gaps between foreground
// points: 2.5 m beside 2.3 m becomes 0, alone it becomes 250. z must hold D * D cells.
std::vector<uint16_t> depthRaster(const std::vector<float>& z, int64_t D) {
    std::vector<float> low(z.size(), kNoPoint);
    for (int64_t v = 0; v < D; ++v)
        for (int64_t u = 0; u < D; ++u) {
            float m = kNoPoint;
            for (int64_t y = std::max<int64_t>(v - 1, 0); y <= std::min(v + 1, D - 1); ++y)
                for (int64_t x = std::max<int64_t>(u - 1, 0); x <= std::min(u + 1, D - 1); ++x)
                    m = std::min(m, z[size_t(y * D + x)]);
            low[size_t(v * D + u)] = m;
        }
    std::vector<uint16_t> out(z.size(), 0);
    // Empty cells need their own test, since adding 0.08 to the largest float changes nothing and
    // they would pass the comparison. Depths stop at 65535, or 655.35 m.
    for (size_t i = 0; i < z.size(); ++i)
        if (z[i] < kNoPoint && z[i] <= low[i] + 0.08f)
            out[i] = uint16_t(std::min(std::trunc(double(z[i]) * 100), 65535.0));
    return out;
}

namespace {

// Points in time order, so that each station projects only those scanned
// within 0.6 s of its photo.
struct TimeOrder {
    // order[i] is the cloud index of the point at rank i, and times[i] is its scan time. Both have
    // the same length.
    std::vector<uint32_t> order;
    std::vector<float> times;
};

TimeOrder timeOrder(const PointCloud& cloud) {
    const size_t m = cloud.x.size();
    TimeOrder o;
    o.order.resize(m);
    std::iota(o.order.begin(), o.order.end(), 0u);
    // Stable, so points with equal times keep their order in the cloud. Needs one time per point,
    // which write checks beforehand.
    std::stable_sort(o.order.begin(), o.order.end(),
                     [&](uint32_t a, uint32_t b) { return cloud.time[a] < cloud.time[b]; });
    o.times.resize(m);
    for (size_t i = 0; i < m; ++i) o.times[i] = cloud.time[o.order[i]];
    return o;
}

// The nearest depth per cell of a D x D raster of the points scanned within
// 0.6 s of `tau`, seen from w2c with focal fD and centre cD.
std::vector<float> stationDepth(const PointCloud& cloud, const TimeOrder& o, const SE3& w2c, float tau, int64_t D,
                                double fD, double cD) {
    std::vector<float> z(size_t(D) * size_t(D), kNoPoint);
    const auto [lo, hi] = plage(o.times, tau - 0.6f, tau + 0.6f);
    for (size_t i = lo; i < hi; ++i) {
        const uint32_t p = o.order[i];
        const Vec3 c = w2c.apply({double(cloud.x[p]), double(cloud.y[p]), double(cloud.z[p])});
        // Written as a negation so that NaN is rejected too, as in the bounds test below. That
        // test also has to come before the conversion to integers.
        if (!(c.z > 0.8)) continue;
        const double u = c.x / c.z * fD + cD, v = c.y / c.z * fD + cD;
        if (!(u >= 0 && u < double(D) && v >= 0 && v < double(D))) continue;
        float& cell = z[size_t(int64_t(v) * D + int64_t(u))];
        cell = std::min(cell, float(c.z));
    }
    return z;
}

void writeDepthFiles(const fs::path& dir, const std::string& name, const std::vector<uint16_t>& depth) {
    // Two bytes per cell, copied in the machine's own order. The second file wraps the same bytes
    // as base64 in a call to __d, so that a script tag can load it.
    const std::string raw(reinterpret_cast<const char*>(depth.data()), depth.size() * 2);  // little-endian
    writeFileAtomically((dir / (name + ".d")).string(), raw);
    writeFileAtomically((dir / (name + ".d.js")).string(), "__d(\"" + base64(raw.data(), raw.size()) + "\");");
}

// Returns the entry without its opening brace, which the caller adds along with the comma. The
// rotation goes out column by column, so the first three numbers are the camera's x axis in the
// world.
std::string stationJson(const std::string& name, double t, const SE3& c2w) {
    std::string json = "\"n\":\"" + name + "\",\"t\":" + formatFixed(t, 2) + ",\"p\":[" + formatShortest(c2w.t.x) +
                       "," + formatShortest(c2w.t.y) + "," + formatShortest(c2w.t.z) + "],\"r\":[";
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) json += (col || row ? "," : "") + formatShortest(c2w.R(row, col));
    return json + "]}";
}

// The walk's ground track, at most about 600 positions.
std::string trajectoryJson(const Trajectory& trajectory) {
    std::string json;
    const size_t n = trajectory.size();
    // Whole division: 1199 positions keep a step of 1, while 1200 get a step of 2 and give 600.
    const size_t step = n < 600 ? 1 : n / 600;
    for (size_t i = 0; i < n; i += step) {
        json += i ? ",[" : "[";
        json += formatFixed(trajectory[i].pose.t.x, 2) + "," + formatFixed(trajectory[i].pose.t.y, 2) + "]";
    }
    return json;
}

}  // namespace

ColmapExport::Written write(const Trajectory& trajectory, const std::vector<ImageColorizer::Frame>& frames,
                            const std::vector<CameraCalibration>& calibs, const PointCloud& cloud,
                            const std::string& outDir, double everySeconds, int64_t size, double fovDeg) {
    ColmapExport::Written result;
    // These checks come before the folder is emptied, so a refused call leaves an earlier tour in
    // place. Each point needs a scan time, and there must be more than 1000 points.
    if (trajectory.empty() || frames.empty() || calibs.empty() || cloud.time.size() != cloud.x.size() ||
        cloud.x.size() <= 1000 || !ColmapExport::consistentCloud(cloud))
        return result;
    // Prefers the camera named "front" and otherwise takes the first calibration; frames of other
    // cameras are ignored.
    const auto front = std::find_if(calibs.begin(), calibs.end(), [](const auto& c) { return c.name == "front"; });
    const CameraCalibration& calib = front != calibs.end() ? *front : calibs.front();
    std::vector<const ImageColorizer::Frame*> kept;
    for (const auto& f : frames)
        if (f.cam == calib.name) kept.push_back(&f);
    if (kept.empty()) return result;

    const fs::path dir(outDir);
    std::error_code ec;
    // Deletes the whole of outDir, so it must be a folder used for nothing else.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);

    std::vector<double> times;
    for (const auto* f : kept) times.push_back(f->time);
    const std::vector<size_t> candidates = stationTimes(times, everySeconds);
    const TimeOrder order = timeOrder(cloud);

    const SE3 mount{expSO3(calib.extrinsicRotation), calib.extrinsicTranslation};
    // For 1000 pixels and 90 degrees the focal is 500. The raster has half the edge and half the
    // focal, so it covers the photo's field of view with one cell per 2 x 2 pixels.
    const double f = double(size) / (2 * std::tan(M_PI * fovDeg / 360));
    const int64_t D = size / 2;
    const double fD = f * 0.5, cD = double(D) * 0.5;

    std::string json = "{\"version\":1,\"size\":" + formatInt(size) + ",\"f\":" + formatShortest(f) +
                       ",\"depthSize\":" + formatInt(D) + ",\"stations\":[";
    int64_t stations = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
        const ImageColorizer::Frame& frame = *kept[candidates[k]];
        const double t = frame.time;
        // Camera to world at the moment of the photo: the interpolated body pose followed by the
        // camera's mount.
        const SE3 c2w = interpPose(trajectory, t).compose(mount);
        std::optional<ImageColorizer::PinholeView> photo;
        if (frame.jpeg) photo = ImageColorizer::undistortToPinhole(*frame.jpeg, calib, size, fovDeg);
        std::optional<Bytes> jpeg;
        if (photo) jpeg = E57Export::encodeJPEG(photo->rgb.data(), size, size, 88);
        const std::string name = stationName(stations);
        if (jpeg && writeFileAtomically((dir / (name + ".jpg")).string(), bytesOf(*jpeg))) {
            // Point times are floats counted from timeBase. The subtraction is done in double
            // first, since a large absolute time would lose its fractions as a float.
            const float tau = float(t - cloud.timeBase);
            writeDepthFiles(dir, name, depthRaster(stationDepth(cloud, order, c2w.inverse(), tau, D, fD, cD), D));
            json += stations ? ",{" : "{";
            // Station times count from the first kept frame, not from the start of the trajectory.
            json += stationJson(name, t - kept.front()->time, c2w);
            ++stations;
        }
        if (k % 5 == 0)
            Progress::setStage("visite|" + formatInt((long long)k) + "/" + formatInt((long long)candidates.size()));
    }
    json += "],\"trajet\":[" + trajectoryJson(trajectory) + "]}";

    writeFileAtomically((dir / "visite.json").string(), json);
    // The same JSON is also assigned to a global in a script, next to the page that shows it. If
    // either file fails, its path is reported in unwritten.
    for (const auto& [file, text] : {std::pair<std::string, std::string>{"visite.js", "window.M_DATA=" + json + ";"},
                                     {"index.html", std::string(viewerHTML())}}) {
        const std::string path = (dir / file).string();
        if (!writeFileAtomically(path, text)) result.unwritten.push_back(path);
    }
    elog("visite : " + formatInt((long long)stations) + " stations (photos " + formatInt(size) + " px, profondeur " +
         formatInt(D) + " px) → " + dir.string());
    result.images = stations;
    return result;
}

}  // namespace talvex::TourExport
