/*
 * Turns a scan folder into a replay folder: a thinned point map sorted by the time the ground came
 * into view, a copy of the trajectory, an H.264 preview when there is a 360 video, and a JSON
 * description. Preparation picks a cloud and its trajectory, places the video on the scan's clock
 * through its gyroscope footprint, then builds and writes the map. The old description is removed
 * before the first write and the new one is written last, so that it vouches only for a finished
 * folder. Failures travel as codes in the result, which the C entry point turns into negative
 * numbers.
 */
#include "engine/exports/replay360.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/colour/external360/outside_tools.h"
#include "engine/core/common/atomic_file.h"
#include "engine/core/common/json_writer.h"
#include "engine/core/common/listing.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/program_paths.h"
#include "engine/core/common/progress.h"
#include "engine/core/io/ply_reader.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"

namespace talvex::Replay360 {

namespace fs = std::filesystem;

namespace {

constexpr float kVoxel = 0.02f;
// Must not exceed 1 m: onPath looks only at the 1 m cells next to the point's own, so a larger
// clearance would miss walked positions.
constexpr float kClearance = 0.6f;  // metres kept free around the walked path
constexpr double kReach = 625;      // squared 25 m: how far a pose dates the ground around it
// Must cover kReach: 13 cells below the pose's own, a cell's centre is already 25 m or more away,
// and 13 above it is farther than 25 m. A longer reach needs a wider span.
constexpr int kGridSpan = 13;       // 2 m cells searched on each side of a pose

struct Key3 {
    int32_t x, y, z;
    bool operator==(const Key3&) const = default;
};
// Collisions cost only time, since the containers compare whole keys. The casts through uint32_t
// keep a negative index from spreading its sign over the upper half, and the last shift brings
// high bits down to the low ones.
struct Key3Hash {
    size_t operator()(const Key3& k) const {
        uint64_t h = uint64_t(uint32_t(k.x)) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(uint32_t(k.y)) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= uint64_t(uint32_t(k.z)) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return size_t(h ^ (h >> 29));
    }
};

// Packs two indices into one key without loss. The inner cast of b matters: a sign-extended -1
// would overwrite a's half, whereas key2(1, -1) gives 0x00000001FFFFFFFF.
uint64_t key2(int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); }

// ⌊v⌋ as a signed 32-bit index; none when it is not finite or does not fit.
std::optional<int32_t> cell(float v) {
    // Floor, not truncation: -0.3 belongs to cell -1, and truncating would merge it with 0.3 in a
    // double-width cell 0.
    const float f = std::floor(v);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The upper bound is exclusive because 2^31 itself does not fit.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return std::nullopt;
    return int32_t(f);
}

std::optional<Key3> cell3(float x, float y, float z) {
    const auto a = cell(x), b = cell(y), c = cell(z);
    if (!a || !b || !c) return std::nullopt;
    return Key3{*a, *b, *c};
}

const std::string kPrefix = "rejeu : ";

std::optional<nlohmann::json> readJsonObject(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text)) return std::nullopt;
    // With exceptions switched off, broken text comes back as a discarded value; the next line
    // refuses it along with valid JSON that is not an object.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Exactly three numbers once the entries that are not numbers are dropped.
std::optional<Vec3> threeNumbers(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<double> v;
    for (const auto& e : *it)
        if (e.is_number()) v.push_back(e.get<double>());
    // The count is taken after the filtering: [1, "a", 2, 3] is accepted as 1, 2, 3, while [1, 2]
    // and four numbers are refused.
    if (v.size() != 3) return std::nullopt;
    return Vec3{v[0], v[1], v[2]};
}

JsonValue jsonVec(const Vec3& v) { return JsonValue::Array{v.x, v.y, v.z}; }

// The stage text goes back to empty on every return.
struct StageReset {
    // An exception leaving a destructor would end the program, so a failure to clear the stage is
    // swallowed.
    ~StageReset() {
        try {
            Progress::setStage("");
        } catch (...) {
        }
    }
};

struct Source {
    std::string trajectory;
    std::string ply;
    PointCloud cloud;
};

// Tries the trajectories from newest to oldest and returns the first whose cloud is readable and
// coloured. Without a coloured one it falls back to the newest readable grey cloud, and to none
// when no pair can be read.
std::optional<Source> chooseSource(const std::string& folder) {
    const std::string dir = (fs::path(folder) / "Point clouds").string();
    const auto names = listFolder(dir).value_or(std::vector<std::string>{});
    const std::string suffix = ".trajectory.txt";
    struct Entry {
        std::string name;
        std::optional<fs::file_time_type> date;
    };
    std::vector<Entry> entries;
    for (const auto& n : names) {
        if (n.size() < suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        std::error_code ec;
        const auto date = fs::last_write_time(fs::path(dir) / n, ec);
        entries.push_back({n, ec ? std::nullopt : std::optional(date)});
    }
    // Newest first by the trajectory's date, not the cloud's. Files whose date could not be read
    // go last, and the stable sort keeps equal ones in listing order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!b.date) return bool(a.date);
        return a.date && *a.date > *b.date;
    });
    std::optional<Source> first;
    for (const auto& e : entries) {
        // Pairs files by name: scan.trajectory.txt goes with scan.ply in the same folder.
        const std::string ply = (fs::path(dir) / (e.name.substr(0, e.name.size() - suffix.size()) + ".ply")).string();
        std::error_code ec;
        if (!fs::exists(ply, ec)) continue;
        PointCloud cloud;
        try {
            cloud = CloudReader::readPLY(ply);
        } catch (...) {
            // An unreadable cloud does not end the search; the next older pair gets its turn.
            continue;
        }
        Source s{(fs::path(dir) / e.name).string(), ply, std::move(cloud)};
        if (colored(s.cloud)) return s;
        if (!first) first = std::move(s);
    }
    return first;
}

std::optional<std::string> lidarBagOf(const std::string& folder) {
    for (const auto& n : listFolder(folder).value_or(std::vector<std::string>{}))
        if (n.rfind("LIDAR_", 0) == 0 && fs::path(n).extension() == ".bag") return (fs::path(folder) / n).string();
    return std::nullopt;
}

// The explicit file: prefix makes ffmpeg treat the argument as a local path, even when the name
// contains a colon that could pass for a protocol. If no absolute path can be formed, the path is
// used as given.
std::string fileUrl(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return "file:" + (ec ? path : abs.string());
}

}  // namespace

std::vector<Pose> loadTrajectory(const std::string& path) {
    std::vector<Pose> out;
    std::string text;
    if (!readWholeFile(path, text)) return out;
    size_t i = 0;
    while (i < text.size()) {
        // Either character ends a line, so CR LF yields an extra empty line, which is skipped
        // below. A last line without an ending is still read.
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + i, end - i);
        i = end + 1;
        if (line.empty() || line.front() == '#') continue;
        double v[8];
        int n = 0;
        size_t s = 0;
        // Collects up to eight numbers. Runs of spaces give empty pieces that are passed over, and
        // pieces that do not parse are dropped without taking a place.
        while (s < line.size() && n < 8) {
            size_t e = line.find(' ', s);
            if (e == std::string_view::npos) e = line.size();
            if (e > s)
                if (const auto d = parseDouble(line.substr(s, e - s))) v[n++] = *d;
            s = e + 1;
        }
        if (n < 8) continue;
        // The first number is the time, kept in double, and the next three are the position. The
        // other four are required but not stored.
        out.push_back({v[0], {float(v[1]), float(v[2]), float(v[3])}});
    }
    return out;
}

bool colored(const PointCloud& cloud) {
    const int64_t n = cloud.count();
    // True therefore also means that the three channels are as long as the cloud, which
    // writeMapFiles relies on when it indexes them.
    if (n == 0 || int64_t(cloud.red.size()) != n || int64_t(cloud.green.size()) != n ||
        int64_t(cloud.blue.size()) != n)
        return false;
    // Samples at most 1999 points however large the cloud: 1999 points give a step of 1, 2500
    // points a step of 2 and 1250 samples. One sample with unequal channels is enough.
    const int64_t step = n < 1000 ? 1 : n / 1000;
    for (int64_t i = 0; i < n; i += step)
        if (cloud.red[i] != cloud.green[i] || cloud.red[i] != cloud.blue[i]) return true;
    return false;
}

std::optional<Mount> recognizedMount(const Mat3& R, const std::string& library) {
    if (library.empty()) return std::nullopt;
    std::optional<Mount> best;
    double bestEcart = 0;
    for (const auto& n : listFolder(library).value_or(std::vector<std::string>{})) {
        const fs::path p = fs::path(library) / n;
        if (p.extension() != ".json") continue;
        const auto j = readJsonObject(p.string());
        if (!j) continue;
        const auto ra = threeNumbers(*j, "rotation_axis_angle");
        const auto ta = threeNumbers(*j, "translation_lidar");
        const auto ea = threeNumbers(*j, "empreinte_axis_angle");
        if (!ra || !ta || !ea) continue;
        // The angle, in degrees, of the rotation that separates the entry's footprint from R; 0
        // when they are the same.
        const double ecart = norm(logSO3(expSO3(*ea).transpose().mul(R))) * 180.0 / M_PI;
        // A NaN kept as the best would stay there, because no later comparison with it is true.
        if (!std::isfinite(ecart)) continue;
        if (!best || ecart < bestEcart) {
            best = Mount{p.stem().string(), *ra, *ta};
            bestEcart = ecart;
        }
    }
    // The closest entry still has to be within 10 degrees, otherwise the mount counts as unknown.
    // On a tie the entry listed first wins.
    if (best && bestEcart < 10) return best;
    return std::nullopt;
}

std::optional<Mount> recognizedMount(const Mat3& R) {
    const std::string support = applicationSupportFolder();
    if (support.empty()) return std::nullopt;
    return recognizedMount(R, support + "/montages_360");
}

bool writeMapFiles(const std::string& outDir, const PointCloud& cloud, const std::vector<MapRecord>& records,
                   bool rgb) {
    const fs::path out(outDir);
    // Streamed through small blocks that stay in cache: whole-file buffers
    // would cost more in fresh pages than the writes themselves.
    constexpr size_t kBlock = 1u << 20;
    struct Stream {
        AtomicFile file;
        std::vector<uint8_t> block;
        size_t used = 0;
        explicit Stream(const fs::path& p) : file(p.string()), block(kBlock) {}
        void put(const void* v, size_t n) {
            // A single piece must fit in one block, since draining makes no more room than that.
            // The callers pass a few bytes at a time.
            if (used + n > block.size()) drain();
            std::memcpy(block.data() + used, v, n);
            used += n;
        }
        void drain() {
            file.write(block.data(), used);
            used = 0;
        }
        bool commit() {
            // The last, partly filled block has to go out before the file is committed. Results of
            // the individual writes are not looked at in drain; the outcome is asked for here.
            drain();
            return file.ok() && file.commit();
        }
    };
    Stream xyz(out / "carte_xyz.bin"), times(out / "carte_t.bin");
    std::optional<Stream> colours;
    if (rgb) colours.emplace(out / "carte_rgb.bin");
    // The files share the record order, so record k starts at byte 12k of the positions and 3k of
    // the colours.
    for (const MapRecord& r : records) {
        const size_t i = size_t(r.i);
        // Little-endian hosts only (x86-64, arm64).
        const float p[3] = {cloud.x[i], cloud.y[i], cloud.z[i]};
        xyz.put(p, sizeof p);
        times.put(&r.t, sizeof r.t);
        if (colours) {
            const uint8_t c[3] = {cloud.red[i], cloud.green[i], cloud.blue[i]};
            colours->put(c, sizeof c);
        }
    }
    std::error_code ec;
    // Each commit stands to the left of the && so that it runs even when an earlier one failed.
    bool written = xyz.commit();
    // A grey cloud's folder keeps no colours of an earlier run.
    if (colours) written = colours->commit() && written;
    else fs::remove(out / "carte_rgb.bin", ec);
    return times.commit() && written;
}

namespace {

// The 360 video's mount and start on the scan's clock, from its gyroscope
// footprint and the mount library, the extraction's refined mount when it
// left one; the failure's code, empty on success.
std::string videoMount(const std::string& folder, const std::string& video, const Tools& tools, Mount& mount,
                       double& t0Video) {
    // Both outputs stay untouched on a failure: they are set only once the footprint and the
    // library have each given a match.
    const auto bag = lidarBagOf(folder);
    if (!bag) return kNoSync;
    std::vector<ImuSample> imu;
    try {
        RosbagReader reader(*bag);
        imu = RosMessageDecoder::readLidarBag(reader).imu;
    } catch (...) {
        return kNoSync;
    }
    const auto fp = External360::empreinte(folder, imu);
    if (!fp) return kNoSync;
    // A library match is required even when a refined mount exists, because the refined one
    // replaces only the two vectors and keeps this entry's name.
    const auto known = recognizedMount(fp->R, tools.mountLibrary);
    if (!known) return kNoMount;
    mount = *known;
    t0Video = fp->offset;
    const std::string videoName = fs::path(video).filename().string();
    bool refined = false;
    if (const auto j = readJsonObject((fs::path(video).parent_path() / "montage_utilise.json").string())) {
        const auto v = j->find("video");
        const auto ra = threeNumbers(*j, "rotation_axis_angle");
        const auto ta = threeNumbers(*j, "translation_lidar");
        // The refined mount counts only if it names this very video and both vectors are complete;
        // one left by another video would misplace the picture.
        if (v != j->end() && v->is_string() && v->get<std::string>() == videoName && ra && ta) {
            mount.ra = *ra;
            mount.ta = *ta;
            mount.nom += " (raffiné par l'extraction)";
            refined = true;
        }
    }
    if (!refined)
        elog(kPrefix +
             "pas de montage raffiné pour ce scan (extraire avec la vidéo 360 d'abord) — montage de la bibliothèque");
    elog(kPrefix + "synchro " + formatFixed(fp->corr, 2) + ", vidéo à " + formatFixed(fp->offset, 3) +
         " s, montage « " + mount.nom + " »");
    return {};
}

// The first point of each 2 cm voxel, in cloud order.
std::vector<int64_t> firstOfEachVoxel(const PointCloud& cloud) {
    const int64_t n = cloud.count();
    std::vector<int64_t> kept;
    std::unordered_set<Key3, Key3Hash> voxels;
    voxels.reserve(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        // With 2 cm voxels, x = 0.05 falls in cell 2 and x = -0.01 in cell -1. Points with a
        // coordinate that is not finite or out of range get no key and are dropped.
        const auto k = cell3(cloud.x[i] / kVoxel, cloud.y[i] / kVoxel, cloud.z[i] / kVoxel);
        if (k && voxels.insert(*k).second) kept.push_back(i);
    }
    return kept;
}

// Trajectory positions by 1 m cell, and the time at which each 2 m ground
// cell first came within 25 m of the walker (every fifth pose).
struct WalkIndex {
    std::unordered_map<Key3, std::vector<std::array<float, 3>>, Key3Hash> near;
    std::unordered_map<uint64_t, double> firstSeen;

    explicit WalkIndex(const std::vector<Pose>& poses) {
        // Every pose with valid cells is indexed here, not one in five: a gap in the path would
        // let points near the walker through.
        for (const Pose& p : poses)
            if (const auto k = cell3(p.p[0], p.p[1], p.p[2])) near[*k].push_back(p.p);
        for (size_t i = 0; i < poses.size(); i += 5) {
            const Pose& p = poses[i];
            const auto cx = cell(p.p[0] * 0.5f), cy = cell(p.p[1] * 0.5f);
            if (!cx || !cy) continue;
            for (int a = -kGridSpan; a <= kGridSpan; ++a)
                for (int b = -kGridSpan; b <= kGridSpan; ++b) {
                    // Offset from the pose to the cell's centre. For a pose at x = 7 the cell is
                    // 3, and with a = 0 its centre is (3 + 0.5) * 2 = 7, an offset of 0.
                    const double gx = (double(*cx) + a + 0.5) * 2 - p.p[0], gy = (double(*cy) + b + 0.5) * 2 - p.p[1];
                    if (gx * gx + gy * gy > kReach) continue;
                    // Summed in 64 bits because an index near the end of the 32-bit range would
                    // overflow; neighbours outside the range are skipped.
                    const int64_t kx = int64_t(*cx) + a, ky = int64_t(*cy) + b;
                    if (kx < INT32_MIN || kx > INT32_MAX || ky < INT32_MIN || ky > INT32_MAX) continue;
                    // emplace leaves an existing entry alone, so the first pose to reach a cell
                    // dates it. This is the earliest time as long as the poses run forward in
                    // time; they are used in the file's order.
                    firstSeen.emplace(key2(int32_t(kx), int32_t(ky)), p.t);
                }
        }
    }

    // Whether a walked position lies within the clearance of (x, y, z) in cell c.
    bool onPath(float x, float y, float z, const Key3& c) const {
        // The 27 cells around the point are enough because the clearance is shorter than a cell's
        // edge.
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const int64_t kx = int64_t(c.x) + dx, ky = int64_t(c.y) + dy, kz = int64_t(c.z) + dz;
                    if (kx < INT32_MIN || kx > INT32_MAX || ky < INT32_MIN || ky > INT32_MAX || kz < INT32_MIN ||
                        kz > INT32_MAX)
                        continue;
                    const auto it = near.find(Key3{int32_t(kx), int32_t(ky), int32_t(kz)});
                    if (it == near.end()) continue;
                    for (const auto& q : it->second) {
                        const float ex = x - q[0], ey = y - q[1], ez = z - q[2];
                        if (std::sqrt(ex * ex + ey * ey + ez * ez) < kClearance) return true;
                    }
                }
        return false;
    }
};

// The kept points off the walked path, each dated by when its ground cell
// came in view (the walk's end when never), in time order.
std::vector<MapRecord> mapRecords(const PointCloud& cloud, const std::vector<int64_t>& kept,
                                  const std::vector<Pose>& poses) {
    const WalkIndex walk(poses);
    std::vector<MapRecord> records;
    records.reserve(kept.size());
    // Needs at least one pose, which prepare ensures by asking for eleven.
    const double lastTime = poses.back().t;
    for (const int64_t i : kept) {
        const float x = cloud.x[i], y = cloud.y[i], z = cloud.z[i];
        // The cell sizes must match those of WalkIndex: 1 m for the path lookup and 2 m for the
        // ground lookup.
        const auto c = cell3(x, y, z);
        const auto gx = cell(x * 0.5f), gy = cell(y * 0.5f);
        if (!c || !gx || !gy) continue;
        if (walk.onPath(x, y, z, *c)) continue;
        const auto g = walk.firstSeen.find(key2(*gx, *gy));
        records.push_back({g == walk.firstSeen.end() ? lastTime : g->second, i});
    }
    // Stable, so points that share a time keep their order in the cloud and the output is
    // repeatable.
    std::stable_sort(records.begin(), records.end(), [](const MapRecord& a, const MapRecord& b) { return a.t < b.t; });
    return records;
}

// The video's two lenses side by side as the recorded preview stream; false
// when ffmpeg fails or leaves no stream.
bool writePreview(const std::string& video, const std::string& preview, const Tools& tools,
                  const std::vector<Pose>& poses) {
    // Needs tools.ffmpeg to be set, which prepare checks when there is a video. The second video
    // stream goes left and the first right, 1664 x 832 in all. At 24 frames per second with a key
    // frame interval of 24, there is a key frame at least once a second; without B-frames,
    // decoding order is display order. The raw stream has no container, so the headers are
    // repeated inside it.
    const int32_t status = External360::runFfmpegWithProgress(
        *tools.ffmpeg,
        {"-y", "-loglevel", "error", "-i", fileUrl(video), "-filter_complex",
         "[0:v:1]scale=832:832[a];[0:v:0]scale=832:832[b];[a][b]hstack,format=yuv420p", "-r", "24", "-c:v",
         "libx264", "-preset", "veryfast", "-b:v", "8M", "-g", "24", "-bf", "0", "-x264-params",
         "aud=1:repeat-headers=1", "-f", "h264", fileUrl(preview)},
        poses.back().t - poses.front().t + 20, tools.ffmpegTimeout);
    // A run that says it succeeded but left no stream has not.
    std::error_code ec;
    if (status != 0 || !fs::is_regular_file(preview, ec)) {
        fs::remove(preview, ec);
        return false;
    }
    return true;
}

// The folder's description, rejeu.json; false when it cannot be written.
bool writeDescription(const std::string& folder, const fs::path& out, bool video, bool rgb, double duration,
                      double t0Video, const Mount& mount) {
    JsonValue::Object d;
    d["version"] = 1;
    // A trailing slash leaves an empty file name after normalising: for /scans/a/ the parent path
    // is /scans/a, whose file name gives "a".
    d["nom"] = fs::path(folder).lexically_normal().filename().string().empty()
                   ? fs::path(folder).lexically_normal().parent_path().filename().string()
                   : fs::path(folder).lexically_normal().filename().string();
    // The float's own value, so a reader gets the same edge the points were divided by.
    d["voxel"] = double(kVoxel);
    d["video"] = video;
    d["couleurs_extraction"] = rgb;
    d["calibration"] = (fs::path(folder) / "calibration" / "calib.json").string();
    d["duree_s"] = duration;
    if (video) {
        d["t0_video"] = t0Video;
        d["montage"] = JsonValue::Object{{"nom", mount.nom}, {"rotation_axis_angle", jsonVec(mount.ra)},
                                         {"translation_lidar", jsonVec(mount.ta)}};
    }
    try {
        return writeFileAtomically((out / "rejeu.json").string(), JsonValue(std::move(d)).text(true));
    } catch (const JsonEncodingError&) {
    }
    return false;
}

}  // namespace

Result prepare(const std::string& folder, const std::string& outDir, const Tools& tools) {
    // Declared before the first stage is set, so its destructor covers the early returns and
    // exceptions below.
    StageReset stageReset;
    std::error_code ec;
    fs::create_directories(outDir, ec);
    Progress::set(0);
    Progress::setStage("replay_prepare");
    const fs::path out(outDir);

    auto source = chooseSource(folder);
    if (!source) return {0, kNoExtraction, 0};
    const auto video = External360::findDido(folder);
    // Checked before the map is built, so a missing tool is reported without the long work and
    // with the earlier replay still in place.
    if (video && !tools.ffmpeg) return {0, kNoFfmpeg, 0};

    const auto poses = loadTrajectory(source->trajectory);
    // Also guarantees that the calls to front() and back() further down have a pose to return.
    if (poses.size() < 11) return {0, kNoExtraction, 0};
    const PointCloud& cloud = source->cloud;
    const std::string videoName = video ? fs::path(*video).filename().string() : "";
    elog(kPrefix + fs::path(source->ply).filename().string() + " (" + formatInt(cloud.count()) + " points), " +
         formatInt(int64_t(poses.size())) + " poses, vidéo " + (video ? videoName : std::string("aucune")));
    Progress::set(0.05);

    double t0Video = 0;
    Mount mount;
    if (video)
        if (const std::string code = videoMount(folder, *video, tools, mount, t0Video); !code.empty())
            return {0, code, 0};

    Progress::set(0.15);
    const std::vector<int64_t> kept = firstOfEachVoxel(cloud);
    Progress::set(0.30);
    const std::vector<MapRecord> records = mapRecords(cloud, kept, poses);
    const int64_t N = int64_t(records.size());
    const bool rgb = colored(cloud);

    // From here on the folder changes: a description of an earlier run must not
    // vouch for it until this run has written everything.
    fs::remove(out / "rejeu.json", ec);
    // The rgb flag must come from colored() on this same cloud, since the colour channels are read
    // without a further length check.
    bool written = writeMapFiles(outDir, cloud, records, rgb);
    std::string trajectoryBytes;
    // written comes last in the chain so that the trajectory is copied even when the map failed;
    // either failure still gives false.
    written = readWholeFile(source->trajectory, trajectoryBytes) &&
              writeFileAtomically((out / "trajectoire.txt").string(), trajectoryBytes) && written;
    if (!written) {
        elog(kPrefix + "écriture impossible dans " + outDir);
        return {N, kWrite, 0};
    }
    elog(kPrefix + "carte " + formatInt(N) + " voxels de 2 cm");
    Progress::set(0.40);

    const std::string preview = (out / "apercu.h264").string();
    // Done without a video too, so that a preview of an earlier run does not stay beside a map it
    // does not belong to.
    fs::remove(preview, ec);
    if (video && !writePreview(*video, preview, tools, poses)) return {N, kFfmpeg, 0};

    Progress::set(0.95);
    const double duration = poses.back().t - poses.front().t;
    // The last write. A failure before it leaves the map files in the folder but no new
    // description.
    if (!writeDescription(folder, out, bool(video), rgb, duration, t0Video, mount)) {
        elog(kPrefix + "écriture impossible : " + (out / "rejeu.json").string());
        return {N, kWrite, 0};
    }
    Progress::set(1.0);
    return {N, "", duration};
}

Result prepare(const std::string& folder, const std::string& outDir) {
    Tools tools;
    // A missing ffmpeg is not an error here: it matters only if the folder turns out to hold a
    // video.
    tools.ffmpeg = External360::locateTool("ffmpeg");
    const std::string support = applicationSupportFolder();
    if (!support.empty()) tools.mountLibrary = support + "/montages_360";
    return prepare(folder, outDir, tools);
}

int64_t resultCode(const Result& r) {
    // The code decides, not the count: a failed write also carries the number of points. Success
    // gives 0 or more, and the codes not named below share -5.
    if (r.code.empty()) return r.points;
    if (r.code == kNoExtraction) return -1;
    if (r.code == kNoSync) return -3;
    if (r.code == kNoMount) return -4;
    return -5;
}

}  // namespace talvex::Replay360

extern "C" {

int64_t doduz_prepare_replay(const char* folder, const char* outDir) {
    // No exception may cross into the C caller, so each one becomes -5. Null arguments are refused
    // before they are turned into strings.
    try {
        if (!folder || !outDir) return -5;
        return talvex::Replay360::resultCode(talvex::Replay360::prepare(folder, outDir));
    } catch (...) {
        try {
            talvex::Progress::setStage("");
        } catch (...) {
        }
        return -5;
    }
}

}  // extern "C"
