/*
 * Turns posed camera frames, a trajectory and a point cloud into a COLMAP text model under
 * sparse/0 with its JPEGs under images, and for pinhole output also a transforms.json and a seed
 * cloud for splat training. write drives it: it clears the old output, settles the cameras, then
 * poses and saves frame after frame, and only then writes the training set and the model from what
 * was really saved. A path that cannot be written goes into a list handed back to the caller
 * instead of throwing. Camera ids, image ids and sizes must agree between the text files and the
 * pictures, so they are derived once and passed along.
 */
#include "engine/exports/colmap_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::ColmapExport {

namespace fs = std::filesystem;

namespace {

// Zeros fill the id up to five digits, so 42 gives 00042; a longer id is kept whole.
std::string padded(int64_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%05lld", (long long)id);
    return buf;
}

// Stride over n items for a cap: every item under the cap, one in n / cap
// above it, only the first with a cap of 1 or less.
size_t strideFor(size_t n, int64_t cap) {
    // The division rounds down, so the cap is a target and not a hard limit: 250 items for a cap
    // of 100 give a stride of 2 and 125 items, and 199 items give a stride of 1 and all 199. The
    // result is at least 1, which the loops stepping by it need to advance.
    if (cap > 1) return n >= size_t(cap) ? n / size_t(cap) : 1;
    return std::max<size_t>(n, 1);
}

// Binary search, so the trajectory must be sorted by time; it must also hold at least one pose,
// which write checks before its loop.
SE3 nearestPose(const Trajectory& traj, double t) {
    size_t j = 0;
    if (traj.size() >= 2) {
        j = size_t(std::lower_bound(traj.begin(), traj.end(), t,
                                    [](const TrajPose& p, double v) { return p.time < v; }) -
                   traj.begin());
        // A time after the last pose takes the last pose.
        if (j == traj.size()) j = traj.size() - 1;
    }
    // The search gave the first pose at or after t; the one before it wins only when strictly
    // closer. With poses at 1.0 and 1.1, t = 1.04 finds the second, then steps back to the first
    // (0.04 against 0.06).
    if (j > 0 && std::fabs(traj[j - 1].time - t) < std::fabs(traj[j].time - t)) --j;
    return traj[j].pose;
}

// Ends every line with a newline, the last one included, and records the path on failure, so
// callers may ignore the returned value.
bool writeText(const std::string& path, const std::vector<std::string>& lines, std::vector<std::string>& unwritten) {
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += '\n';
    }
    if (writeFileAtomically(path, text)) return true;
    unwritten.push_back(path);
    return false;
}

}  // namespace

std::string number(double v) { return formatShortest(v); }
// A separate float version keeps the value a float: widened to double, 0.1f would be
// 0.10000000149011612.
std::string number(float v) { return formatShortest(v); }

// Works byte by byte, so an accented letter in UTF-8 becomes two underscores. Different names can
// end up equal ("a/b" and "a_b"); write adds the image id, which keeps their files apart.
std::string fileSafeName(const std::string& camera) {
    std::string out;
    for (char c : camera) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        out += keep ? c : '_';
    }
    // Catches the empty name as well as "." and "..", which would not name a file.
    if (out.find_first_not_of('.') == std::string::npos) return "camera";
    return out;
}

// The x array sets the point count; y and z must match it, while each optional channel is either
// absent or complete. Code that indexes the channels with one shared index relies on this.
bool consistentCloud(const PointCloud& cloud) {
    const size_t n = cloud.x.size();
    auto fits = [n](size_t m) { return m == 0 || m == n; };
    return cloud.y.size() == n && cloud.z.size() == n && fits(cloud.red.size()) && fits(cloud.green.size()) &&
           fits(cloud.blue.size()) && fits(cloud.intensity.size()) && fits(cloud.time.size()) &&
           (cloud.normals.empty() || cloud.normals.size() == 3 * n);
}

// Takes the world-to-camera pose, not the camera's place in the world, and puts the quaternion's w
// first, as the header line announces.
std::string imageLine(int64_t id, const SE3& w2c, int64_t cameraId, const std::string& name) {
    const Quaternion q = w2c.R.toQuaternion();
    return formatInt(id) + " " + number(q.w) + " " + number(q.x) + " " + number(q.y) + " " + number(q.z) + " " +
           number(w2c.t.x) + " " + number(w2c.t.y) + " " + number(w2c.t.z) + " " + formatInt(cameraId) + " " + name;
}

// The format gives each image two lines, the second for its 2D points; write leaves that one
// empty.
std::vector<std::string> imagesHeader() {
    return {"# Image list", "# IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME",
            "# (+ une ligne vide de points 2D par image)"};
}

// Streams the list to the sink in pieces of about 1 MiB rather than building it whole, and stops
// at the first piece refused. The sink must use a piece during the call, since the same buffer is
// cleared and filled again afterwards.
bool pointsText(const PointCloud& cloud, int64_t maxPoints, const std::function<bool(std::string_view)>& sink) {
    constexpr size_t kPiece = 1 << 20;
    std::string text = "# 3D point list\n# POINT3D_ID, X, Y, Z, R, G, B, ERROR\n";
    // The margin lets the line that crosses the threshold fit without the buffer growing.
    text.reserve(kPiece + 256);
    // The shortest array bounds the loop, so this stays within range even for a cloud that did not
    // pass consistentCloud.
    const size_t count = std::min({cloud.x.size(), cloud.y.size(), cloud.z.size()});
    const bool colour = count > 0 && cloud.red.size() == count && cloud.green.size() == count &&
                        cloud.blue.size() == count;
    const bool grey = !colour && count > 0 && cloud.intensity.size() == count;
    const size_t ps = strideFor(count, maxPoints);
    int64_t pid = 0;
    char buf[24];
    auto putInt = [&](long long v) {
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        text.append(buf, r.ptr);
    };
    for (size_t i = 0; i < count; i += ps) {
        // The pale default serves when the cloud has neither three full colour channels nor a full
        // intensity channel.
        int r = 200, g = 200, b = 210;
        if (colour) {
            r = cloud.red[i];
            g = cloud.green[i];
            b = cloud.blue[i];
        } else if (grey) {
            r = g = b = cloud.intensity[i];
        }
        // Ids count the points written, from 1 without gaps, whatever the stride; they are not
        // indices into the cloud.
        putInt(++pid);
        text += ' ';
        appendShortest(text, cloud.x[i]);
        text += ' ';
        appendShortest(text, cloud.y[i]);
        text += ' ';
        appendShortest(text, cloud.z[i]);
        text += ' ';
        putInt(r);
        text += ' ';
        putInt(g);
        text += ' ';
        putInt(b);
        // The reprojection error is 0 and no track follows, since the points come from the scan
        // and not from matched pictures.
        text += " 0\n";
        if (text.size() >= kPiece) {
            if (!sink(text)) return false;
            text.clear();
        }
    }
    // An empty cloud still sends the header here; nothing is left only when the last point has
    // just filled a piece.
    return text.empty() || sink(text);
}

void writeModel(const std::string& sparse, const std::vector<std::string>& cameras,
                const std::vector<std::string>& images, const PointCloud& cloud, int64_t maxPoints,
                std::vector<std::string>& unwritten) {
    const fs::path dir(sparse);
    writeText((dir / "cameras.txt").string(), cameras, unwritten);
    writeText((dir / "images.txt").string(), images, unwritten);
    const std::string path = (dir / "points3D.txt").string();
    AtomicFile file(path);
    // The conditions run in order, so commit is reached only once every piece has been accepted,
    // and a failure at any step lists the path once.
    if (!file.ok() || !pointsText(cloud, maxPoints, [&](std::string_view piece) { return file.write(piece); }) ||
        !file.commit())
        unwritten.push_back(path);
}

namespace {

// The calibrations the frames use (all of them when none is used), and the
// camera id of each name: one shared pinhole camera, or one per calibration.
struct UsedCameras {
    // These point into the caller's calibrations, which must outlive this struct and not be moved.
    std::vector<const CameraCalibration*> used;
    // For calibrations front and rear, the fisheye ids are 1 and 2, while a pinhole export maps
    // both names to 1.
    std::map<std::string, int64_t> id;
};

UsedCameras usedCameras(const std::vector<ImageColorizer::Frame>& frames,
                        const std::vector<CameraCalibration>& calibs, bool pinhole) {
    UsedCameras u;
    std::set<std::string> frameCams;
    for (const auto& fr : frames) frameCams.insert(fr.cam);
    for (const auto& cal : calibs)
        if (frameCams.count(cal.name)) u.used.push_back(&cal);
    // When no frame matches, cameras.txt still describes the calibrated cameras, though write then
    // skips all the frames.
    if (u.used.empty())
        for (const auto& cal : calibs) u.used.push_back(&cal);
    // The first calibration of a repeated name keeps the id, the same one write finds when it
    // searches by name.
    for (size_t k = 0; k < u.used.size(); ++k)
        if (!u.id.count(u.used[k]->name)) u.id[u.used[k]->name] = pinhole ? 1 : int64_t(k) + 1;
    return u;
}

// The cameras.txt lines; a fisheye camera takes the size of its first decoded frame.
std::vector<std::string> cameraLines(const UsedCameras& u, const std::vector<ImageColorizer::Frame>& frames,
                                     bool pinhole, int64_t outSize, double f, double c) {
    std::vector<std::string> cameras = {"# Camera list", "# CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[fx,fy,cx,cy,k1,k2,k3,k4]"};
    if (pinhole) {
        cameras.push_back("1 PINHOLE " + formatInt(outSize) + " " + formatInt(outSize) + " " + number(f) + " " +
                          number(f) + " " + number(c) + " " + number(c));
        return cameras;
    }
    for (size_t k = 0; k < u.used.size(); ++k) {
        const CameraCalibration& cal = *u.used[k];
        // The calibration's own size stands when the camera has no frame, or its first frame has
        // no picture or does not decode.
        int64_t w = cal.width, h = cal.height;
        for (const auto& fr : frames) {
            if (fr.cam != cal.name) continue;
            if (fr.jpeg) {
                // Same decoding arguments as frameJpeg, so the size declared here is that of the
                // upright pictures it saves.
                if (auto d = ImageColorizer::decodeRGBPortrait(*fr.jpeg, cal.height < cal.width, cal.flip180)) {
                    w = d->width;
                    h = d->height;
                }
            }
            // Only the camera's first frame is tried, which spares decoding the others.
            break;
        }
        // The id is the position in the used list plus one, as usedCameras assigns it; changing
        // one means changing the other.
        cameras.push_back(formatInt(int64_t(k) + 1) + " OPENCV_FISHEYE " + formatInt(w) + " " + formatInt(h) + " " +
                          number(cal.fx) + " " + number(cal.fy) + " " + number(cal.cx) + " " + number(cal.cy) +
                          " " + number(cal.k1) + " " + number(cal.k2) + " " + number(cal.k3) + " " + number(cal.k4));
    }
    return cameras;
}

// A frame's picture as written: undistorted to the pinhole, or upright.
std::optional<Bytes> frameJpeg(const ImageColorizer::Frame& fr, const CameraCalibration& cal, bool pinhole,
                               int64_t outSize, double pinholeFov) {
    // Stays empty when the frame has no data or its decoding fails; write counts that as a failure
    // and goes on.
    std::optional<Bytes> jpeg;
    if (!fr.jpeg) return jpeg;
    if (pinhole) {
        if (auto view = ImageColorizer::undistortToPinhole(*fr.jpeg, cal, outSize, pinholeFov))
            jpeg = E57Export::encodeJPEG(view->rgb.data(), outSize, outSize, 92);
    } else if (auto d = ImageColorizer::decodeRGBPortrait(*fr.jpeg, cal.height < cal.width, cal.flip180)) {
        jpeg = E57Export::encodeJPEG(d->rgb.data(), d->width, d->height, 92);
    }
    return jpeg;
}

// The images written and what was left out.
struct ImageTally {
    // The header, then two entries per saved image: its pose line and an empty one.
    std::vector<std::string> lines;
    // Camera-to-world poses of the saved images, filled only for the training set.
    std::vector<PosedImage> kept;
    int64_t skipped = 0, failures = 0;
    // A set, so a camera is named once however many of its frames were skipped.
    std::set<std::string> uncalibrated;
};

void reportLeftOut(const ImageTally& t, int64_t written, const std::vector<CameraCalibration>& calibs,
                   const fs::path& imagesDir) {
    // Stays silent for a complete export; otherwise one log line sums up the counts, with camera
    // names only if some lacked a calibration.
    if (t.skipped == 0 && t.failures == 0) return;
    std::string line = "COLMAP : " + formatInt(written) + " images écrites, " + formatInt(t.skipped) +
                       " frames sans calibration";
    if (!t.uncalibrated.empty()) {
        std::string names, all;
        for (const auto& u : t.uncalibrated) names += (names.empty() ? "" : ", ") + u;
        for (const auto& cal : calibs) all += (all.empty() ? "" : ", ") + cal.name;
        line += " (caméras " + names + " ; calibrées : " + all + ")";
    }
    line += ", " + formatInt(t.failures) + " échecs d'écriture JPEG dans " + imagesDir.string();
    elog(line);
}

}  // namespace

Written write(const Trajectory& trajectory, const std::vector<ImageColorizer::Frame>& frames,
              const std::vector<CameraCalibration>& calibs, const PointCloud& cloud, const std::string& outDir,
              int64_t maxImages, int64_t maxPoints, double pinholeFov, int64_t outSize,
              const std::function<void(int64_t, int64_t)>& onProgress) {
    Written result;
    // Returns before the deletions below, so a malformed cloud leaves an earlier export in place.
    if (!consistentCloud(cloud)) return result;
    const fs::path root(outDir), imagesDir = root / "images", sparse = root / "sparse" / "0";
    std::error_code ec;
    // Old pictures go first: a shorter export would otherwise leave files that the new images.txt
    // does not list.
    fs::remove_all(imagesDir, ec);
    fs::remove_all(root / "sparse", ec);
    fs::create_directories(imagesDir, ec);
    fs::create_directories(sparse, ec);
    if (trajectory.empty() || calibs.empty()) return result;

    const bool pinhole = pinholeFov > 0;
    // Half the width over the tangent of half the angle: 90 degrees and 1000 pixels give a focal
    // length of 500.
    const double f = pinhole ? double(outSize) / (2 * std::tan(M_PI * pinholeFov / 360)) : 0;
    const double c = double(outSize) * 0.5;
    const bool splat = pinhole && !envIs("DODUZ_BRUSH_DATASET", "0");
    const UsedCameras cams = usedCameras(frames, calibs, pinhole);
    const std::vector<std::string> cameras = cameraLines(cams, frames, pinhole, outSize, f, c);

    ImageTally t;
    t.lines = imagesHeader();
    const size_t n = frames.size();
    const size_t s = strideFor(n, maxImages);
    const int64_t total = s > n ? 1 : int64_t(n / s);
    for (size_t i = 0; i < n; i += s) {
        const auto& fr = frames[i];
        const auto cal = std::find_if(calibs.begin(), calibs.end(), [&](const auto& x) { return x.name == fr.cam; });
        const auto id = cams.id.find(fr.cam);
        if (id == cams.id.end() || cal == calibs.end()) {
            ++t.skipped;
            t.uncalibrated.insert(fr.cam);
            continue;
        }
        // The training set takes a pose at the frame's own time, the plain model the closest
        // recorded one.
        const SE3 pose = splat ? interpPose(trajectory, fr.time) : nearestPose(trajectory, fr.time);
        // The extrinsic carries camera coordinates to the scanner, and the scanner's pose carries
        // them on to the world. Swapping the two operands would place the cameras wrongly.
        const SE3 c2w = pose.compose(SE3{expSO3(cal->extrinsicRotation), cal->extrinsicTranslation});
        const SE3 w2c = c2w.inverse();
        // The count moves on only after the picture is saved, so ids have no gaps: if the second
        // frame fails, the third one takes id 2 and its file name.
        const int64_t imageId = result.images + 1;
        const std::string name = fileSafeName(fr.cam) + "_" + padded(imageId) + ".jpg";
        const std::optional<Bytes> jpeg = frameJpeg(fr, *cal, pinhole, outSize, pinholeFov);
        if (!jpeg || !writeFileAtomically((imagesDir / name).string(),
                                          std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()))) {
            ++t.failures;
            continue;
        }
        result.images = imageId;
        if (onProgress) onProgress(result.images, total);
        t.lines.push_back(imageLine(imageId, w2c, id->second, name));
        t.lines.push_back("");
        if (splat) t.kept.push_back({name, c2w});
    }

    // Runs after the loop because transforms.json must list only the pictures that were saved.
    if (splat && !t.kept.empty())
        for (auto& path : writeBrushDataset(outDir, t.kept, trajectory, cloud, f, outSize))
            result.unwritten.push_back(path);
    reportLeftOut(t, result.images, calibs, imagesDir);
    writeModel(sparse.string(), cameras, t.lines, cloud, maxPoints, result.unwritten);
    return result;
}

namespace {

// The walk's positions in 12 m cells of the ground plane: whether a point lies
// within 12 m (3D) of one of them, looked for in the point's own cell first,
// then in the eight around it. The cells sit in a flat table over the walk's
// extent, or in a hash map when that extent is too wide for one.
class SeedCells {
public:
    // The cell side equals the reach, so a position within reach is at most one cell away along x
    // and y, and nine cells are enough. kReach2 is the reach squared, which saves a square root
    // per test.
    static constexpr double kCell = 12, kReach2 = 144;
    explicit SeedCells(const Trajectory& trajectory) {
        if (trajectory.empty()) return;
        int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
        for (const auto& p : trajectory) {
            const int64_t cx = cellOf(p.pose.t.x), cy = cellOf(p.pose.t.y);
            x0 = std::min(x0, cx), y0 = std::min(y0, cy), x1 = std::max(x1, cx), y1 = std::max(y1, cy);
        }
        // Two free cells on each side: a point one cell off the walk's extent
        // still finds all its neighbours in the table.
        x0_ = x0 - 2, y0_ = y0 - 2;
        // Walk cells 0 to 3 give a table from -2 to 5: 3 - 0 + 5 = 8 columns, four of them free.
        w_ = x1 - x0 + 5, h_ = y1 - y0 + 5;
        // Each side is bounded before the product is formed, as a stray far pose could make the
        // sides so large that the product overflows.
        flat_ = w_ <= 4096 && h_ <= 4096 && w_ * h_ <= (int64_t(1) << 22);
        if (flat_) {
            start_.assign(size_t(w_ * h_ + 1), 0);
            // Counting sort: each cell's count goes one slot further, so the running sum turns it
            // into start offsets. Counts 2, 0, 3 become 0, 2, 2, 5, and cell s holds the positions
            // from start_[s] up to start_[s + 1].
            for (const auto& p : trajectory) ++start_[size_t(slot(cellOf(p.pose.t.x), cellOf(p.pose.t.y))) + 1];
            for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
            positions_.resize(trajectory.size());
            // A copy advances while the positions are placed, because start_ itself must keep the
            // offsets for reaches.
            std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
            for (const auto& p : trajectory)
                positions_[fill[size_t(slot(cellOf(p.pose.t.x), cellOf(p.pose.t.y)))]++] = p.pose.t;
        } else {
            for (const auto& p : trajectory) hashed_[key(cellOf(p.pose.t.x), cellOf(p.pose.t.y))].push_back(p.pose.t);
        }
    }
    bool reaches(const Vec3& p) const {
        // The width is zero only for an empty trajectory; otherwise it is at least 5.
        if (w_ == 0) return false;
        const int64_t cx = cellOf(p.x), cy = cellOf(p.y);
        static constexpr int64_t kOrder[3] = {0, -1, 1};
        if (flat_) {
            // Two cells or more off the walk's extent: no position in any neighbour.
            if (cx <= x0_ || cy <= y0_ || cx >= x0_ + w_ - 1 || cy >= y0_ + h_ - 1) return false;
            // The test above leaves a margin of one cell, so cx + dx and cy + dy stay inside the
            // table.
            for (int64_t dx : kOrder)
                for (int64_t dy : kOrder) {
                    const int64_t s = slot(cx + dx, cy + dy);
                    if (near(p, positions_.data() + start_[size_t(s)], positions_.data() + start_[size_t(s) + 1]))
                        return true;
                }
            return false;
        }
        for (int64_t dx : kOrder)
            for (int64_t dy : kOrder) {
                const auto it = hashed_.find(key(cx + dx, cy + dy));
                if (it != hashed_.end() && near(p, it->second.data(), it->second.data() + it->second.size()))
                    return true;
            }
        return false;
    }

private:
    static int64_t cellOf(double v) {
        // Far or undefined coordinates land in a far cell (no position is near them).
        const double c = std::floor(v / kCell);
        // Written as a negation so that NaN, which fails every comparison, is caught too;
        // converting NaN or an oversized double to an integer is undefined.
        if (!(c > -1e15)) return int64_t(-1e15);
        return c > 1e15 ? int64_t(1e15) : int64_t(c);
    }
    // x takes the high 32 bits and y the low ones; the mask stops a negative y from spilling into
    // the x half. Far cells may share a key, which is harmless since near measures the real
    // distance.
    static int64_t key(int64_t cx, int64_t cy) { return int64_t(uint64_t(cx) << 32) ^ (cy & 0xFFFFFFFF); }
    int64_t slot(int64_t cx, int64_t cy) const { return (cy - y0_) * w_ + (cx - x0_); }
    static bool near(const Vec3& p, const Vec3* from, const Vec3* to) {
        for (; from != to; ++from) {
            const Vec3 d = p - *from;
            // Height counts here although the cells ignore it: a point 15 m straight above the
            // walk is rejected. Exactly 12 m is out too, and so is a NaN distance.
            if (dot(d, d) < kReach2) return true;
        }
        return false;
    }
    int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
    bool flat_ = false;
    // start_ and positions_ serve the flat table, hashed_ the wide extent; only one of the two
    // forms is filled.
    std::vector<uint32_t> start_;
    std::vector<Vec3> positions_;
    std::unordered_map<int64_t, std::vector<Vec3>> hashed_;
};

}  // namespace

// Expects a cloud that passed consistentCloud, since all channels are read with indices counted on
// x. Returns the paths that could not be written.
std::vector<std::string> writeBrushDataset(const std::string& outDir, const std::vector<PosedImage>& frames,
                                           const Trajectory& trajectory, const PointCloud& cloud, double focal,
                                           int64_t size) {
    std::vector<std::string> unwritten;
    std::string json = "{\"camera_model\":\"OPENCV\",\"fl_x\":" + number(focal) + ",\"fl_y\":" + number(focal) +
                       ",\"cx\":" + number(double(size) * 0.5) + ",\"cy\":" + number(double(size) * 0.5) +
                       ",\"w\":" + formatInt(size) + ",\"h\":" + formatInt(size) +
                       ",\"ply_file_path\":\"points.ply\",\"frames\":[";
    for (size_t k = 0; k < frames.size(); ++k) {
        const SE3& c2w = frames[k].c2w;
        json += k ? ",{" : "{";
        // The name goes in without JSON escaping, which holds because write builds it through
        // fileSafeName.
        json += "\"file_path\":\"images/" + frames[k].name + "\",\"transform_matrix\":[";
        for (int r = 0; r < 3; ++r) {
            // The camera's y and z axes are negated to go from COLMAP's convention (y down, z
            // forward) to the one transforms.json uses (y up, z backward); the position does not
            // change.
            json += "[" + number(c2w.R(r, 0)) + "," + number(-c2w.R(r, 1)) + "," + number(-c2w.R(r, 2)) + "," +
                    number(c2w.t[r]) + "],";
        }
        json += "[0.0,0.0,0.0,1.0]]}";
    }
    json += "]}";
    const std::string jsonPath = (fs::path(outDir) / "transforms.json").string();
    if (!writeFileAtomically(jsonPath, json)) unwritten.push_back(jsonPath);

    // Trajectory positions in 12 m cells; a coloured point within 12 m (3D) of
    // one of them in its own or a neighbouring cell seeds the training.
    const SeedCells cells(trajectory);
    const size_t count = cloud.x.size();
    const bool colour = !cloud.red.empty() && cloud.red.size() == count && cloud.green.size() == count &&
                        cloud.blue.size() == count;
    // Chosen in chunks on several threads, each keeping its points in order.
    const int chunks = colour && count >= 65536 ? filterChunkCount() : 1;
    std::vector<std::vector<uint32_t>> chosen(static_cast<size_t>(chunks));
    if (colour) {
        parallelChunks(int64_t(count), chunks, [&](int c, int64_t begin, int64_t end) {
            // Each chunk fills its own list and only reads the cells, so no lock is needed.
            auto& mine = chosen[size_t(c)];
            mine.reserve(size_t(end - begin));
            for (int64_t i = begin; i < end; ++i) {
                // Pure black counts as a point that received no colour.
                if ((cloud.red[size_t(i)] | cloud.green[size_t(i)] | cloud.blue[size_t(i)]) == 0) continue;
                if (cells.reaches({cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)]}))
                    mine.push_back(uint32_t(i));
            }
        });
    }
    std::vector<size_t> first(chosen.size() + 1, 0);  // index of each chunk's first point among all retained
    for (size_t c = 0; c < chosen.size(); ++c) first[c + 1] = first[c] + chosen[c].size();
    const size_t retained = first.back();
    // Too few points are logged but not added to the unwritten list, so the export does not count
    // as failed for it. A cloud without colour ends here too, with none retained.
    if (retained < 100) {
        elog("dataset Brush : amorce trop pauvre (" + formatInt((long long)retained) +
             " points colorisés à ≤ 12 m) — points.ply non écrit");
        return unwritten;
    }
    // 250,000 retained points give a stride of 2 and 125,000 taken; 199,999 still give a stride of
    // 1 and are all taken.
    const size_t stride = retained < 100000 ? 1 : retained / 100000;
    // Rounded up because index 0 is taken: the header must announce exactly the number of records
    // that follow.
    const size_t taken = (retained + stride - 1) / stride;
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + formatInt((long long)taken) +
                               "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                               "property uchar green\nproperty uchar blue\nend_header\n";
    // At most about 200,000 points (3 MB): filled whole, each chunk's points
    // by its own thread, then written at once.
    const size_t plySize = header.size() + taken * 15;
    const std::unique_ptr<char[]> ply(new char[plySize]);  // every byte is filled below: left uncleared
    std::memcpy(ply.get(), header.data(), header.size());
    parallelChunks(int64_t(chosen.size()), int(chosen.size()), [&](int c, int64_t, int64_t) {
        const auto& mine = chosen[size_t(c)];
        // The chunk's first taken point: the first retained index that is a multiple of the stride.
        size_t k = (stride - first[size_t(c)] % stride) % stride;
        char* out = ply.get() + header.size() + (first[size_t(c)] + k) / stride * 15;
        for (; k < mine.size(); k += stride) {
            const size_t i = mine[k];
            const float xyz[3] = {cloud.x[i], cloud.y[i], cloud.z[i]};
            // Copied as bytes because a 15-byte record leaves the floats unaligned. They keep the
            // machine's byte order, which must be little-endian to match the header.
            std::memcpy(out, xyz, 12);
            out[12] = char(cloud.red[i]);
            out[13] = char(cloud.green[i]);
            out[14] = char(cloud.blue[i]);
            out += 15;
        }
    });
    const std::string plyPath = (fs::path(outDir) / "points.ply").string();
    // The size is given explicitly, as the binary records may contain zero bytes.
    if (!writeFileAtomically(plyPath, std::string_view(ply.get(), plySize))) unwritten.push_back(plyPath);
    elog("dataset Brush : transforms.json (" + formatInt((long long)frames.size()) + " vues) + points.ply (" +
         formatInt((long long)taken) + " points d'amorce)");
    return unwritten;
}

}  // namespace talvex::ColmapExport
