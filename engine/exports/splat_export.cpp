/*
 * Turns recorded camera pictures into folders on disk: a posed dataset for splat training (images,
 * a PLY cloud and transforms.json), or a plain numbered dump of the JPEGs. For the dataset, each
 * chosen frame takes the trajectory pose nearest in time, which is combined with the camera's
 * inverse extrinsic and written as one JSON entry. The helpers report failure by throwing. The two
 * C entry points at the end turn exceptions into negative return codes and drive the shared
 * Progress value, which callers can watch from 0 to 1.
 */
#include "engine/exports/splat_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>

#include "engine/colour/image_bag_index.h"
#include "engine/core/common/atomic_file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/rigid.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/exports/colmap_export.h"
#include "engine/exports/e57_export.h"
#include "engine/extraction/builtin_odometry.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "talvex.h"

namespace talvex::SplatExport {

namespace fs = std::filesystem;

namespace {

std::string num(double v) { return formatShortest(v); }

// Pads to at least four digits, so 7 gives "0007". Larger numbers keep all their digits: 12345
// stays "12345", but then no longer sorts by name after "9999".
std::string counter(int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld", (long long)n);
    return buf;
}

// A plain write of the whole buffer; throws with the path on failure.
void writeBytes(const std::string& path, std::span<const uint8_t> bytes) {
    // An existing file is truncated and rewritten in place, so a failure midway leaves a partial
    // file behind. An empty span gives an empty file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("écriture impossible : " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the buffer, so the loop resumes at done. An interruption
        // by a signal is retried; a return of zero counts as failure, which keeps the loop from
        // spinning forever.
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::close(fd);
            throw std::runtime_error("écriture impossible : " + path);
        }
        done += size_t(w);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) throw std::runtime_error("écriture impossible : " + path);
}

void makeFolder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories gives no error when the folder already exists; the second test rejects a
    // path that is something other than a folder.
    if (ec || !fs::is_directory(dir, ec)) throw std::runtime_error("dossier impossible à créer : " + dir.string());
}

// The earliest pose wins a tie.
const TrajPose& nearestPose(const std::vector<TrajPose>& trajectory, double t) {
    // The trajectory must not be empty, since its first pose is read at once. The pose is picked,
    // not interpolated: with poses at 0, 1 and 2 s, t = 0.5 gives the one at 0. The result refers
    // into the caller's vector and is valid only as long as that is.
    size_t best = 0;
    double bestDt = std::fabs(trajectory[0].time - t);
    for (size_t i = 1; i < trajectory.size(); ++i) {
        const double dt = std::fabs(trajectory[i].time - t);
        if (dt < bestDt) {
            best = i;
            bestDt = dt;
        }
    }
    return trajectory[best];
}

}  // namespace

// Applies b first, then a: a point x goes to a.R (b.R x + b.t) + a.t. The order of the arguments
// matters.
SE3 compose(const SE3& a, const SE3& b) { return {a.R.mul(b.R), a.R.apply(b.t) + a.t}; }

// Describes the camera turned a quarter turn clockwise: pixel (u, v) becomes (height - v, u).
// Focal lengths and sides therefore swap, and the new cx is height - cy: a 1600 x 1200 camera with
// cy = 590 is written as w 1200, h 1600, cx 610. The fisheye terms k1 to k4 depend only on the
// angle from the axis, so they stay as they are. The file name goes in unescaped and must hold no
// quote or backslash.
std::string frameEntry(const std::string& file, const SE3& cvToWorld, const CameraCalibration& c) {
    const Mat3& R = cvToWorld.R;
    const Vec3& t = cvToWorld.t;
    std::string rows;
    // The columns are the turned camera's axes in the world, in the x right, y up, z backward
    // convention: right is minus the old y (down), up is minus the old x, backward is minus the
    // old z. Exchanging two axes and negating all three keeps the determinant at +1, so this is
    // still a rotation. Changing these columns means changing the swapped intrinsics below as
    // well.
    for (int r = 0; r < 3; ++r)
        rows += "[" + num(-R(r, 1)) + ", " + num(-R(r, 0)) + ", " + num(-R(r, 2)) + ", " + num(t[r]) + "], ";
    rows += "[0.0, 0.0, 0.0, 1.0]";
    return "    {\n"
           "      \"file_path\": \"" + file + "\",\n"
           "      \"fl_x\": " + num(c.fy) + ", \"fl_y\": " + num(c.fx) + ", \"cx\": " + num(double(c.height) - c.cy) +
           ", \"cy\": " + num(c.cx) + ",\n"
           "      \"w\": " + formatInt(c.height) + ", \"h\": " + formatInt(c.width) + ",\n"
           "      \"k1\": " + num(c.k1) + ", \"k2\": " + num(c.k2) + ", \"k3\": " + num(c.k3) + ", \"k4\": " + num(c.k4) +
           ",\n"
           "      \"transform_matrix\": [" + rows + "]\n"
           "    }";
}

// Returns the number of images written. maxImages is a target rather than a hard cap, because it
// is shared equally between cameras and the stride is rounded down.
int64_t writeBrushDataset(const std::vector<ImageColorizer::Frame>& frames,
                          const std::vector<CameraCalibration>& calibrations,
                          const std::vector<TrajPose>& trajectory, const PointCloud& cloud,
                          const std::string& outDir, int64_t maxImages, const ProgressFn& progress) {
    if (calibrations.empty()) throw SplatError(SplatError::Kind::noFrames);
    if (trajectory.empty()) throw SplatError(SplatError::Kind::noTrajectory);
    if (frames.empty()) throw SplatError(SplatError::Kind::noFrames);
    const fs::path out(outDir);
    makeFolder(out / "images");

    // Each camera's share of the images. With 300 images and 2 cameras, q is 150: 400 frames give
    // a stride of 2 and 200 images, while 299 frames give a stride of 1 and all 299. A share of 1
    // or 0 makes the stride G, which keeps just the camera's first frame.
    const int64_t q = maxImages / int64_t(calibrations.size());
    int64_t n = 0;
    std::vector<std::string> entries;
    for (const CameraCalibration& calib : calibrations) {
        std::vector<const ImageColorizer::Frame*> own;
        for (const auto& f : frames)
            if (f.cam == calib.name) own.push_back(&f);
        // When no frame carries this camera's name, it takes all the frames, so own is never empty
        // past this point.
        if (own.empty())
            for (const auto& f : frames) own.push_back(&f);
        const int64_t G = int64_t(own.size());
        const int64_t s = q > 1 ? (G >= q ? G / q : 1) : G;
        // The extrinsic takes points from the trajectory's body frame to the camera. The entry
        // needs camera to world, hence the inverse here, applied before the pose in compose.
        const SE3 Einv = SE3{expSO3(calib.extrinsicRotation), calib.extrinsicTranslation}.inverse();
        const std::string base = ColmapExport::fileSafeName(calib.name);
        for (int64_t k = 0; k < G; k += std::max<int64_t>(s, 1)) {
            const ImageColorizer::Frame& f = *own[size_t(k)];
            const SE3 cvToWorld = compose(nearestPose(trajectory, f.time).pose, Einv);
            // The counter runs on across cameras, so names stay distinct even if two cameras share
            // the same base name.
            ++n;
            const std::string name = base + "_" + counter(n) + ".jpg";
            writeBytes((out / "images" / name).string(), f.jpeg ? std::span<const uint8_t>(*f.jpeg) : std::span<const uint8_t>());
            entries.push_back(frameEntry("images/" + name, cvToWorld, calib));
            // n can pass maxImages, as the stride is rounded down, so the fraction is held at 1.
            if (progress) progress(std::min(double(n) / double(std::max<int64_t>(maxImages, 1)), 1.0));
        }
    }

    // transforms.json names the cloud: a dataset without it is no dataset.
    PointCloudExporter::writePLY(cloud, (out / "points3d.ply").string(), PLYAttributes::none());

    // The first camera's values stand at the top level, turned in the same way as in frameEntry;
    // each frame also carries those of its own camera.
    const CameraCalibration& F = calibrations.front();
    std::string text = "{\n";
    text += "  \"camera_model\": \"OPENCV_FISHEYE\",\n";
    text += "  \"fl_x\": " + num(F.fy) + ",\n";
    text += "  \"fl_y\": " + num(F.fx) + ",\n";
    text += "  \"cx\": " + num(double(F.height) - F.cy) + ",\n";
    text += "  \"cy\": " + num(F.cx) + ",\n";
    text += "  \"w\": " + formatInt(F.height) + ",\n";
    text += "  \"h\": " + formatInt(F.width) + ",\n";
    text += "  \"k1\": " + num(F.k1) + ",\n";
    text += "  \"k2\": " + num(F.k2) + ",\n";
    text += "  \"k3\": " + num(F.k3) + ",\n";
    text += "  \"k4\": " + num(F.k4) + ",\n";
    text += "  \"ply_file_path\": \"points3d.ply\",\n";
    text += "  \"frames\": [\n";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n" : "") + entries[i];
    text += "\n  ]\n}";
    // Written last, once the images and the cloud it names are in place, and atomically, so a
    // reader never meets half a file.
    if (!writeFileAtomically((out / "transforms.json").string(), text))
        throw std::runtime_error("écriture impossible : " + (out / "transforms.json").string());
    return n;
}

int64_t writeBrushDataset(const std::string& imageBag, const std::vector<CameraCalibration>& calibrations,
                          const std::vector<TrajPose>& trajectory, const PointCloud& cloud,
                          const std::string& outDir, int64_t maxImages, const ProgressFn& progress) {
    // Checked before the bag is read, so that missing inputs fail without the cost of extracting
    // frames.
    if (calibrations.empty()) throw SplatError(SplatError::Kind::noFrames);
    if (trajectory.empty()) throw SplatError(SplatError::Kind::noTrajectory);
    return writeBrushDataset(ImageColorizer::extractFrames(imageBag), calibrations, trajectory, cloud, outDir,
                             maxImages, progress);
}

int64_t exportPhotos(const std::string& imageBag, const std::string& outDir, const ProgressFn& progress) {
    // Picture by picture from the bag's index: every frame is copied, however
    // long the bag, without holding the pictures in memory.
    const auto entries = ImageBagIndex::build(imageBag);
    if (entries.empty()) throw SplatError(SplatError::Kind::noFrames);
    const fs::path out(outDir);
    makeFolder(out);
    // A plain chunk's picture is written straight from the mapped bag.
    MappedFile mapped;
    const bool isMapped = mapped.open(imageBag);
    const int64_t count = int64_t(entries.size());
    for (int64_t k = 1; k <= count; ++k) {
        const auto& e = entries[size_t(k - 1)];
        const std::string path = (out / (counter(k) + ".jpg")).string();
        const uint64_t at = uint64_t(e.chunkStart) + uint64_t(e.inner);
        // The direct copy needs an uncompressed chunk, a picture that lies inside its chunk and a
        // chunk range that lies inside the mapped file. The signs are tested before the sums are
        // relied on. Everything else goes through ImageBagIndex::read.
        if (isMapped && !e.compressed && e.chunkStart >= 0 && e.inner >= 0 && e.length >= 0 &&
            e.inner + e.length <= e.chunkLength && at + uint64_t(e.length) <= mapped.size()) {
            writeBytes(path, mapped.bytes().subspan(at, size_t(e.length)));
        } else {
            const auto bytes = ImageBagIndex::read(imageBag, e.chunkStart, e.chunkLength, e.compressed, e.chunkSize,
                                                   e.inner, e.length);
            // One unreadable picture ends the export; those already written stay on disk.
            if (!bytes) throw std::runtime_error("image illisible dans le bag : " + path);
            writeBytes(path, *bytes);
        }
        if (progress) progress(double(k) / double(count));
    }
    return count;
}

}  // namespace talvex::SplatExport

namespace {

using namespace talvex;

// Returns the image count, -1 on a failure, or -2 when the bag's folder has no image bag or no
// calibration. Progress reaches 0.1 after these lookups, 0.8 after the odometry and 1 at the end.
int64_t exportBrush(const std::string& lidarBag, const std::string& outDir) {
    Progress::set(0);
    auto finish = [](int64_t r) {
        Progress::set(1.0);
        return r;
    };
    const std::string scanDir = std::filesystem::path(lidarBag).parent_path().string();
    RosMessageDecoder::LidarBag data;
    try {
        RosbagReader reader(lidarBag);
        data = RosMessageDecoder::readLidarBag(reader);
    } catch (const std::exception& e) {
        elog(std::string("splat : bag illisible : ") + e.what());
        return finish(-1);
    }
    // A bare file name has an empty parent path, which stands for the current folder.
    const auto imageBag = E57Export::findImageBag(scanDir.empty() ? "." : scanDir);
    const auto calibs = CameraCalibration::loadAll(scanDir.empty() ? "." : scanDir);
    if (!imageBag || calibs.empty()) return finish(-2);
    Progress::set(0.1);
    // The odometry's own defaults: engine options and switches play no part.
    const BuiltInResult r = runBuiltInOdometry(OdometrySettings{}, data.scans, data.imu, nullptr,
                                               [](int64_t i, int64_t n) {
                                                   // Step 50 of 100 shows as 0.45. The max avoids
                                                   // dividing by zero when the total is 0.
                                                   Progress::set(0.1 + 0.7 * double(i) / double(std::max<int64_t>(n, 1)));
                                               });
    try {
        const int64_t n = SplatExport::writeBrushDataset(*imageBag, calibs, r.trajectory, r.cloud, outDir, 300,
                                                         [](double x) { Progress::set(0.8 + 0.2 * x); });
        return finish(n);
    } catch (const std::exception& e) {
        elog(std::string("splat : ") + e.what());
        return finish(-1);
    }
}

}  // namespace

extern "C" {

int64_t doduz_export_brush(const char* lidarBag, const char* outDir) {
    try {
        // Tested before the call, because building a std::string from a null pointer is undefined.
        if (!lidarBag || !outDir) {
            talvex::Progress::set(1.0);
            return -1;
        }
        return exportBrush(lidarBag, outDir);
    } catch (...) {
        // Progress::set gets its own guard so that no exception can cross the C boundary from
        // inside the handler.
        try {
            talvex::Progress::set(1.0);
        } catch (...) {
        }
        return -1;
    }
}

int64_t doduz_export_photos(const char* imageBag, const char* outDir) {
    try {
        talvex::Progress::set(0);
        int64_t n = -1;
        if (imageBag && outDir) {
            try {
                // An ordinary exception is logged and leaves n at -1, so progress still reaches 1
                // before the return, as it does for null arguments.
                n = talvex::SplatExport::exportPhotos(imageBag, outDir, [](double x) { talvex::Progress::set(x); });
            } catch (const std::exception& e) {
                talvex::elog(std::string("photos : ") + e.what());
            }
        }
        talvex::Progress::set(1.0);
        return n;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
