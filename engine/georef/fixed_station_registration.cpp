/*
 * Turns a tripod scanner's bag into one station's point cloud and works out where the stations
 * stand relative to each other. reconstruct reads the bag twice, interpolates the motor angle at
 * each point's time and turns the point about the head's y axis. loadChain multiplies the pairwise
 * poses from the text files into poses in the first station's frame. refine then corrects such a
 * placement by point-to-point ICP on thinned sets from subsample, with solve6 giving each step;
 * its result applies on the left of the source's placement.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "engine/core/common/cstring.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/georef/fixed_station.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "engine/odometry/icp/voxel_hash_map.h"

namespace talvex::FixedStationImport {

namespace fs = std::filesystem;

namespace {

constexpr double kMinRange = 0.8, kMaxRange = 60;
constexpr double kAbsoluteTime = 1'000'000;  // per-point times below this are relative

// Loads a whole file as bytes, so CR LF line ends reach the caller unchanged. An unopened file, a
// read error and invalid UTF-8 all give nullopt, so loadChain logs each of them as an absent file.
std::optional<std::string> readUtf8(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = text.str();
    if (!isValidUtf8(s)) return std::nullopt;
    return s;
}

}  // namespace

namespace {

// The points a PointCloud2 message can hold at most (its announced count,
// bounded by its data), read from its layout without decoding it.
uint64_t announcedPoints(std::span<const uint8_t> bytes) {
    const auto h = RosMessageDecoder::readMessageHeader(bytes);
    if (!h) return 0;
    size_t p = h->end;
    const auto u32 = [&](uint64_t& out) {
        if (bytes.size() < 4 || p > bytes.size() - 4) return false;
        out = uint64_t(bytes[p]) | uint64_t(bytes[p + 1]) << 8 | uint64_t(bytes[p + 2]) << 16 |
              uint64_t(bytes[p + 3]) << 24;
        p += 4;
        return true;
    };
    uint64_t height = 0, width = 0, fields = 0, v = 0, step = 0, length = 0;
    if (!u32(height) || !u32(width) || !u32(fields)) return 0;
    for (uint64_t k = 0; k < fields; ++k) {
        uint64_t nameLength = 0;
        if (!u32(nameLength) || nameLength > bytes.size() - p) return 0;
        p += nameLength;
        if (!u32(v) || p >= bytes.size()) return 0;
        ++p;  // datatype
        if (!u32(v)) return 0;
    }
    if (p >= bytes.size()) return 0;
    ++p;  // is_bigendian
    if (!u32(step) || !u32(v) || !u32(length) || step == 0) return 0;
    // A step of 0 has returned above, so the divisions hold. With 1000 announced points, a step of
    // 16 and 8000 data bytes the bound is 500.
    return std::min({height * width, length / step, uint64_t(bytes.size() - p) / step});
}

bool isCloud(const RosbagReader::RawMessage& m) {
    return m.connection.topic != "/motor/angle" && m.connection.messageType.ends_with("PointCloud2");
}

}  // namespace

Station reconstruct(const std::string& bag, const Calibration& calib, const ProgressFn& progress) {
    RosbagReader reader(bag);
    // First pass: the motor samples, and how many sweeps and points follow.
    // The sweeps are decoded in a second pass, each used at once: holding a
    // station's millions of decoded points until the last motor sample
    // costs more than reading the file twice.
    std::vector<std::pair<double, double>> samples;  // (time, radians)
    int64_t scanCount = 0;
    uint64_t announced = 0;
    RosbagReader::TopicSet cloudTopics;
    reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
        if (m.connection.topic == "/motor/angle") {
            // The motor's angle travels in degrees as the acceleration x of an Imu message; a
            // message that does not decode is left out.
            if (const auto imu = RosMessageDecoder::decodeImu(m.bytes))
                samples.emplace_back(imu->time, imu->accel.x * std::numbers::pi / 180);
        } else if (isCloud(m)) {
            ++scanCount;
            announced += announcedPoints(m.bytes);
            cloudTopics.insert(m.connection.topic);
        }
    });
    // angleAt needs ascending times. The stable sort keeps samples of equal time in bag order,
    // which settles the angle that applies from that time on.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (samples.size() <= 10 || scanCount == 0) throw ImportError::badStation(fs::path(bag).filename().string());

    std::vector<double> times(samples.size()), angles(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        times[i] = samples[i].first;
        angles[i] = samples[i].second;
    }
    const double tFirst = times.front(), tLast = times.back();

    // Reserved from what the sweeps hold: a bag of many empty sweeps must not
    // reserve for points it does not have.
    Station st;
    reserveLarge(st.points, size_t(announced));
    reserveLarge(st.intensity, size_t(announced));

    size_t l = 0;  // the motor segment of the previous point, across sweeps
    // Interpolates the angle at t, holding the first and last angles outside the samples. With 100
    // degrees at 1 s and 180 at 2 s, 1.5 s gives 140.
    const auto angleAt = [&](double t) {
        if (t <= tFirst) return angles.front();
        if (t >= tLast) return angles.back();
        // A time before the current segment restarts the search at 0. The walk needs no bound,
        // since t is below tLast, the final entry.
        if (times[l] > t) l = 0;
        while (t > times[l + 1]) ++l;
        const double span = times[l + 1] - times[l];
        const double f = span > 0 ? (t - times[l]) / span : 0.0;
        return angles[l] + f * (angles[l + 1] - angles[l]);
    };

    const Mat3& R = calib.axisR;
    const Vec3& T = calib.axisT;
    std::vector<int32_t> index;  // kept points of the sweep
    std::vector<double> theta;
    int64_t j = -1;
    reader.read(cloudTopics, nullptr, [&](const RosbagReader::RawMessage& m) {
        if (!isCloud(m)) return;
        ++j;
        const LidarScan scan = RosMessageDecoder::decodePointCloud2(m.bytes);
        const int64_t n = scan.count();
        if (n == 0) return;
        // Per-point times below 1,000,000 s count from the sweep's header.
        const double base = scan.pointTime.front() < kAbsoluteTime ? scan.headerTime : 0.0;
        const double start = scan.pointTime.front() + base, end = scan.pointTime.back() + base;
        if (end < tFirst || start > tLast) return;
        index.clear();
        theta.clear();
        for (int64_t k = 0; k < n; ++k) {
            const double r = norm(Vec3{double(scan.x[size_t(k)]), double(scan.y[size_t(k)]), double(scan.z[size_t(k)])});
            // Negated so that a NaN coordinate, which fails both comparisons, is dropped too.
            if (!(r >= kMinRange && r <= kMaxRange)) continue;
            index.push_back(int32_t(k));
            // Worked out here, one point after another, because angleAt moves the shared l; the
            // parallel turn below then only reads theta.
            theta.push_back(angleAt(scan.pointTime[size_t(k)] + base));
        }
        // The turn itself, on all processors.
        const size_t first = st.points.size(), kept = index.size();
        st.points.resize(first + kept);
        st.intensity.resize(first + kept);
        const auto turn = [&](int64_t b, int64_t e) {
            for (int64_t q = b; q < e; ++q) {
                const size_t k = size_t(index[size_t(q)]);
                const Vec3 w = R.apply({double(scan.x[k]), double(scan.y[k]), double(scan.z[k])}) + T;
                const double c = std::cos(theta[size_t(q)]), s = std::sin(theta[size_t(q)]);
                // A turn about y: at 90 degrees (1, 0, 0) becomes (0, 0, -1).
                st.points[first + size_t(q)] = {c * w.x + s * w.z, w.y, -s * w.x + c * w.z};
                const float i = scan.intensity[k];
                // Clamped before the cast, because converting a float too large or too small for
                // uint8_t is undefined; NaN falls to 0 and 12.7 truncates to 12.
                st.intensity[first + size_t(q)] = i >= 255.0f ? uint8_t(255) : (i > 0.0f ? uint8_t(i) : uint8_t(0));
            }
        };
        if (kept >= 4096)
            parallelFor(int64_t(kept), turn);
        else
            turn(0, int64_t(kept));
        // Values stay below 0.4, where applyColor's reports take over; a sweep that returned early
        // reports nothing.
        if (j % 50 == 0 && progress) progress(0.4 * double(j) / double(scanCount));
    });
    st.rgb.assign(st.points.size() * 3, 0);
    st.colored.assign(st.points.size(), false);
    return st;
}

// Entry o - 1 is station o's pose in the frame of station 1; even a count of 0 gives the identity.
// A file that is absent or short repeats the pose before it, which keeps the indices aligned and
// lets later stations chain on.
std::vector<SE3> loadChain(const std::string& folder, int64_t count) {
    std::vector<SE3> chain{SE3::identity()};
    for (int64_t o = 2; o <= count; ++o) {
        const std::string name = "filter" + formatInt(o) + "_to_filter" + formatInt(o - 1) + ".txt";
        const auto text = readUtf8(fs::path(folder) / "filtered" / name);
        if (!text) {
            elog("stations fixes : " + name + " absent — station " + formatInt(o) + " non recalée");
            chain.push_back(chain.back());
            continue;
        }
        std::vector<double> v;
        std::string_view s = *text;
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        for (size_t i = 0; i < s.size();) {
            while (i < s.size() && blank(s[i])) ++i;
            size_t j = i;
            while (j < s.size() && !blank(s[j])) ++j;
            if (j > i)
                if (const auto x = parseDouble(s.substr(i, j - i))) v.push_back(*x);
            i = j;
        }
        // Twelve numbers are three rows of rotation and translation; further ones, such as a row 0
        // 0 0 1, go unread.
        if (v.size() < 12) {
            chain.push_back(chain.back());
            continue;
        }
        SE3 rel;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) rel.R(r, c) = v[size_t(4 * r + c)];
            rel.t[r] = v[size_t(4 * r + 3)];
        }
        const SE3 prev = chain.back();
        chain.push_back({prev.R.mul(rel.R), prev.R.apply(rel.t) + prev.t});
    }
    return chain;
}

std::vector<Vec3> subsample(const std::vector<Vec3>& points, int64_t every) {
    const size_t step = size_t(std::max<int64_t>(every, 1));
    std::vector<Vec3> out;
    out.reserve(points.size() / step + 1);
    for (size_t i = 0; i < points.size(); i += step) out.push_back(points[i]);
    return out;
}

// Gauss-Jordan elimination with partial pivoting on a row-major matrix; nullopt when a pivot is
// below 1e-12 or NaN.
std::optional<std::array<double, 6>> solve6(const std::array<double, 36>& Ain, const std::array<double, 6>& bin) {
    double A[6][6];
    std::array<double, 6> b = bin;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) A[r][c] = Ain[size_t(6 * r + c)];
    // Lifts a zero column just enough to solve: a right side of 1 then gives 1e9 instead of
    // nullopt.
    for (int k = 0; k < 6; ++k) A[k][k] += 1e-9;
    for (int c = 0; c < 6; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 6; ++r)
            if (std::abs(A[r][c]) > std::abs(A[pivot][c])) pivot = r;
        // Written so that a NaN pivot fails too.
        if (!(std::abs(A[pivot][c]) >= 1e-12)) return std::nullopt;
        if (pivot != c) {
            for (int k = 0; k < 6; ++k) std::swap(A[pivot][k], A[c][k]);
            std::swap(b[size_t(pivot)], b[size_t(c)]);
        }
        // Clears the column above the pivot as well as below, so no back substitution is needed; b
        // must follow each row step.
        for (int r = 0; r < 6; ++r) {
            if (r == c) continue;
            const double f = A[r][c] / A[c][c];
            if (f == 0) continue;
            for (int k = c; k < 6; ++k) A[r][k] -= f * A[c][k];
            b[size_t(r)] -= f * b[size_t(c)];
        }
    }
    std::array<double, 6> x{};
    for (int k = 0; k < 6; ++k) x[size_t(k)] = b[size_t(k)] / A[k][k];
    return x;
}

// Finds the motion that carries source onto target, both in the same frame. It gives nullopt for
// fewer than 200 matches, an unsolvable step, or a total correction of 0.5 degrees or 0.1 m and
// more.
std::optional<SE3> refine(const std::vector<Vec3>& source, const std::vector<Vec3>& target) {
    VoxelHashMap map(0.05, 4);
    map.insert(target);
    Mat3 R = Mat3::identity();
    Vec3 t{0, 0, 0};
    // The match radius in metres shrinks by a tenth each iteration and settles at 0.06 from the
    // seventeenth on.
    double u = 0.3;
    for (int iteration = 1; iteration <= 30; ++iteration) {
        std::array<double, 36> H{};
        std::array<double, 6> g{};
        int64_t matches = 0;
        for (const Vec3& p : source) {
            const Vec3 q = R.apply(p) + t;
            VoxelHashMap::Hit hit;
            if (!map.findNearest(q, u * u, hit)) continue;
            const Vec3 r = q - *hit.point;
            // Derivative of the residual for a small turn w applied on the left and a shift: the
            // first three columns are w x q.
            const double J[3][6] = {{0, q.z, -q.y, 1, 0, 0}, {-q.z, 0, q.x, 0, 1, 0}, {q.y, -q.x, 0, 0, 0, 1}};
            const double res[3] = {r.x, r.y, r.z};
            for (int a = 0; a < 6; ++a) {
                for (int b = 0; b < 6; ++b)
                    H[size_t(6 * a + b)] += J[0][a] * J[0][b] + J[1][a] * J[1][b] + J[2][a] * J[2][b];
                g[size_t(a)] -= J[0][a] * res[0] + J[1][a] * res[1] + J[2][a] * res[2];
            }
            ++matches;
        }
        if (matches < 200) return std::nullopt;
        const auto delta = solve6(H, g);
        if (!delta) return std::nullopt;
        const auto& d = *delta;
        const Mat3 dR = expSO3({d[0], d[1], d[2]});
        // The step acts after the current pose, so dR must turn both R and t before the shift is
        // added.
        R = dR.mul(R);
        t = dR.apply(t) + Vec3{d[3], d[4], d[5]};
        u = std::max(0.9 * u, 0.06);
        double n2 = 0;
        for (double x : d) n2 += x * x;
        if (std::sqrt(n2) < 1e-6) break;
    }
    // Rounding can push the trace term just past 1, where acos gives NaN.
    const double c = std::clamp((R(0, 0) + R(1, 1) + R(2, 2) - 1) / 2, -1.0, 1.0);
    const double angle = std::acos(c) * 180 / std::numbers::pi;
    const double dist = norm(t);
    elog("stations fixes : recalage fin " + formatFixed(angle, 3) + "°, " + formatFixed(1000 * dist, 1) + " mm");
    if (angle < 0.5 && dist < 0.1) return SE3{R, t};
    return std::nullopt;
}

}  // namespace talvex::FixedStationImport
