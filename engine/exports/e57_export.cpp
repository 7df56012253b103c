/*
 * Gathers the images that go with a scan's point cloud, works out a pose for each and hands
 * everything to the E57 writer. Control starts in complet, which settles on one trajectory, builds
 * panoramas from the 360 camera, then adds rectified photos from the scanner cameras. Both paths
 * take their poses from interpPose and thin their frames with farEnough, so the trajectory must be
 * in time order. A missing image source usually just leaves its images out, and the cloud is still
 * written. The switches are read from environment variables while the export runs.
 */
#include "engine/exports/e57_export.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/core/common/env.h"
#include "engine/core/common/listing.h"
#include "engine/core/common/numfmt.h"
#include "engine/extraction/tum.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

// The principal point 1024 in photoImages is half of this side, and the log line there spells out
// 2048 px; all three must change together.
constexpr int64_t kPhotoSide = 2048;
// The photo description in photoImages repeats this angle as text.
constexpr double kPhotoFovDeg = 100;
constexpr int kPhotoQuality = 95;
constexpr int kPanoramaQuality = 90;
constexpr double kDefaultYaw = -0.5864306286700948;  // radians (-33.6 degrees)
// Brings the /livox/imu accelerations to the scale that the 7.5 to 12.5 band in verticaleIMU
// expects.
constexpr double kGravity = 9.80665;

// Changes only the bytes A to Z, whatever the locale, so the bytes of accented UTF-8 letters pass
// through intact.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

std::string upperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

// Takes what follows the last dot: "LIDAR_1.BAG" gives "bag", and a name without a dot gives an
// empty string.
std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lowerAscii(name.substr(dot + 1));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
}

// The first entry of the folder, in listing order, that the test accepts.
template <class Accept>
std::optional<std::string> firstEntry(const std::string& folder, Accept accept) {
    const auto names = listFolder(folder);
    // A folder that cannot be listed counts as one without a match.
    if (!names) return std::nullopt;
    for (const std::string& name : *names)
        if (accept(name)) return joinPath(folder, name);
    return std::nullopt;
}

// Angle of the rotation taking a to b.
double relativeAngle(const Mat3& a, const Mat3& b) { return norm(logSO3(a.transpose().mul(b))); }

// Either test is enough and both limits are inclusive. With the default settings, a move of 0.5 m
// or a turn of 15 degrees qualifies.
bool farEnough(const SE3& last, const SE3& pose, const E57Export::Settings& s) {
    if (norm(pose.t - last.t) >= s.everyMeters) return true;
    return relativeAngle(last.R, pose.R) >= s.everyDegrees * M_PI / 180;
}

// Owns the decoder handle, so each early return in decodeWhole releases it.
struct TjDecoder {
    tjhandle h = tjInitDecompress();
    ~TjDecoder() {
        if (h) tjDestroy(h);
    }
};

// Rows are packed without padding, w * 3 bytes each; hflipJPEG computes its row addresses from
// that.
struct Raster {
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
};

// Decodes the whole stream; a damaged one that the decoder only finishes with
// a warning counts as undecodable.
std::optional<Raster> decodeWhole(std::span<const uint8_t> data) {
    // unsigned long has 32 bits on some platforms, so the size is checked before the cast below
    // could cut it.
    if (data.empty() || data.size() > ULONG_MAX) return std::nullopt;
    TjDecoder tj;
    if (!tj.h) return std::nullopt;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    auto* src = const_cast<unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(tj.h, src, size, &w, &h, &subsamp, &colorspace) != 0) return std::nullopt;
    // The header's size is checked before memory is reserved for it. The cap is 134,217,728
    // pixels, about 403 MB of RGB, and the 64-bit product cannot overflow.
    if (w <= 0 || h <= 0 || int64_t(w) * int64_t(h) > int64_t(16384) * 8192) return std::nullopt;
    Raster r;
    r.w = w;
    r.h = h;
    r.rgb.resize(size_t(w) * size_t(h) * 3);
    if (tjDecompress2(tj.h, src, size, r.rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) return std::nullopt;
    return r;
}

// Pads to at least four digits and never cuts: 7 gives "pano0007.jpg", 12345 gives
// "pano12345.jpg".
std::string panoramaName(size_t k) {
    std::string digits = formatInt((long long)k);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "pano" + digits + ".jpg";
}

std::string photoName(const std::string& camera, int64_t j) {
    std::string digits = formatInt((long long)j);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return camera + "_" + digits + ".jpg";
}

// The variable is in degrees and the result in radians: "90" gives about 1.5708. Text that does
// not parse, or a value that is not finite, falls back to the default, while "0" is a valid yaw.
double yawFromEnvironment() {
    const auto text = getEnv("DODUZ_E57_PANO_YAW");
    if (!text) return kDefaultYaw;
    const auto v = parseDouble(*text);
    if (!v || !std::isfinite(*v)) return kDefaultYaw;
    return *v * M_PI / 180;
}

}  // namespace

SE3 interpPose(const Trajectory& traj, double t) {
    const size_t n = traj.size();
    if (n == 0) return SE3::identity();
    if (n == 1) return traj[0].pose;
    // Binary search for the first pose not earlier than t; it needs ascending times.
    size_t k = size_t(std::lower_bound(traj.begin(), traj.end(), t,
                                       [](const TrajPose& p, double v) { return p.time < v; }) -
                      traj.begin());
    // Past the end, k moves back to the last pose, and the test on traj[k].time below then returns
    // that pose unchanged.
    if (k == n) k = n - 1;
    if (k == 0) return traj[0].pose;
    const size_t j = k - 1;
    if (t <= traj[j].time) return traj[j].pose;
    if (t >= traj[k].time) return traj[k].pose;
    // With poses at 10 s and 12 s, t = 10.5 gives alpha 0.25. The floor on the divisor avoids a
    // division by zero for poses at the same time.
    const double alpha = (t - traj[j].time) / std::max(traj[k].time - traj[j].time, 1e-9);
    const SE3& a = traj[j].pose;
    // The motion from a to the next pose is expressed in a's frame, scaled, and applied on a's
    // right, so alpha 0 gives a and alpha 1 gives the next pose.
    return a.compose(scaleSE3(a.inverse().compose(traj[k].pose), alpha));
}

// Default for complet's build argument; a caller can pass another builder with the same signature.
std::optional<Built360> build360(const std::string& folder, const std::vector<ImuSample>& imu,
                                 const PointCloud& cloud, const Trajectory& trajectory) {
    return External360::build(folder, imu, cloud, trajectory);
}

namespace E57Export {

// The image's x axis is the camera's z, its y the camera's x and its z the camera's y.
const Mat3& e57ToCam() {
    static const Mat3 m({0, 0, 1}, {1, 0, 0}, {0, 1, 0});
    return m;
}

// Here x is the camera's forward z axis, y is minus the camera's x (left) and z is minus its y
// (up, since the levelled camera's y points down). It equals e57ToCam turned by half a turn about
// the forward axis.
const Mat3& e57PinToCam() {
    static const Mat3 m({0, 0, 1}, {-1, 0, 0}, {0, -1, 0});
    return m;
}

// Searches "Point clouds" and then the scan folder itself, and keeps the most recently modified
// candidate of both. On equal dates the one in "Point clouds" therefore wins.
std::optional<std::string> findTrajectory(const std::string& folder) {
    std::optional<std::string> best;
    std::optional<fs::file_time_type> bestTime;
    bool haveBest = false;
    for (const std::string& dir : {joinPath(folder, "Point clouds"), folder}) {
        const auto names = listFolder(dir);
        if (!names) continue;
        for (const std::string& name : *names) {
            // ".trajectory.txt" has 15 characters, so the size test asks for at least one
            // character before it. The comparison is case-sensitive.
            const bool candidate = name == "trajectoire.txt" ||
                                   (name.size() > 15 && name.compare(name.size() - 15, 15, ".trajectory.txt") == 0);
            if (!candidate) continue;
            const std::string path = joinPath(dir, name);
            std::error_code ec;
            std::optional<fs::file_time_type> when = fs::last_write_time(path, ec);
            // A file whose date cannot be read stays a candidate, but it wins only if it comes
            // first and no dated file follows.
            if (ec) when.reset();
            // No date is the earliest date; on equal dates the earlier candidate stays.
            const bool later = !haveBest || (when && (!bestTime || *when > *bestTime));
            if (later) {
                best = path;
                bestTime = when;
                haveBest = true;
            }
        }
    }
    return best;
}

// The poses are not sorted here, so the file's own order must ascend in time for interpPose. An
// unreadable file gives an empty trajectory, and complet then writes the cloud alone.
Trajectory loadTrajectoryTUM(const std::string& path) {
    Trajectory out;
    const auto poses = VaruBridge::loadTUM(path);
    if (!poses) return out;
    out.reserve(poses->size());
    for (const auto& p : *poses) out.push_back({p.t, SE3{Mat3::fromQuaternion(p.q), p.p}});
    return out;
}

// Prefix and extension match in any letter case, so "lidar_01.BAG" is found too.
std::optional<std::string> findLidarBag(const std::string& folder) {
    return firstEntry(folder, [](const std::string& name) {
        return upperAscii(name).rfind("LIDAR", 0) == 0 && lowerExtension(name) == "bag";
    });
}

std::optional<std::string> findImageBag(const std::string& folder) {
    return firstEntry(folder, [](const std::string& name) {
        return lowerAscii(name).rfind("image", 0) == 0 && lowerExtension(name) == "bag";
    });
}

std::optional<Bytes> encodeJPEG(const uint8_t* rgb, int64_t width, int64_t height, int quality) {
    return ImageColorizer::encode(rgb, width, height, quality, false);
}

// Works on decoded pixels, so the result goes through a second lossy encoding at the given
// quality.
std::optional<Jpeg> hflipJPEG(std::span<const uint8_t> jpeg, int quality) {
    auto r = decodeWhole(jpeg);
    if (!r) return std::nullopt;
    const size_t row = size_t(r->w) * 3;
    for (int y = 0; y < r->h; ++y) {
        uint8_t* a = r->rgb.data() + size_t(y) * row;
        // b starts on the row's last pixel and the two pointers meet in the middle. With a width
        // of 5, columns 0 and 4 swap, then 1 and 3, and column 2 stays.
        uint8_t* b = a + row - 3;
        for (; a < b; a += 3, b -= 3) {
            std::swap(a[0], b[0]);
            std::swap(a[1], b[1]);
            std::swap(a[2], b[2]);
        }
    }
    auto bytes = encodeJPEG(r->rgb.data(), r->w, r->h, quality);
    if (!bytes) return std::nullopt;
    return Jpeg{std::move(*bytes), r->w, r->h};
}

// Decodes the whole picture rather than just its header, so a damaged frame is refused here
// exactly as it is in hflipJPEG.
std::optional<Jpeg> jpegDims(std::span<const uint8_t> jpeg) {
    auto r = decodeWhole(jpeg);
    if (!r) return std::nullopt;
    return Jpeg{Bytes(jpeg.begin(), jpeg.end()), r->w, r->h};
}

// Averages accelerometer directions after rotating each into the cloud frame with the trajectory's
// pose. Readings near 1 g are dominated by the reaction to gravity, and over many of them the
// accelerations of the motion tend to cancel out.
std::optional<Vec3> verticaleIMU(const std::string& bag, const Trajectory& traj, const Log& log) {
    if (traj.size() <= 2) return std::nullopt;
    struct Sample {
        double t;
        Vec3 a;
    };
    std::vector<Sample> samples;
    std::optional<double> t0;
    try {
        RosbagReader reader(bag);
        const RosbagReader::TopicSet topics{"/vanjee_722z", "/livox/lidar", "/livox/imu", "/vanjee_imu_packets"};
        try {
            reader.read(topics, {}, [&](const RosbagReader::RawMessage& m) {
                const std::string& topic = m.connection.topic;
                if (topic == "/vanjee_722z" || topic == "/livox/lidar") {
                    // The first LiDAR message marks the bag time that is matched to the
                    // trajectory's first pose. IMU samples may arrive before it; the dt test below
                    // drops them.
                    if (!t0) t0 = m.timeSeconds();
                    return;
                }
                const auto imu = RosMessageDecoder::decodeImu(m.bytes);
                if (!imu) return;
                const double scale = topic == "/livox/imu" ? kGravity : 1.0;
                samples.push_back({m.timeSeconds(), imu->accel * scale});
            });
        } catch (...) {
            // What was read before the error still counts.
        }
    } catch (...) {
        // A bag that cannot be opened ends the measurement, unlike an error in the middle of
        // reading.
        return std::nullopt;
    }
    if (!t0 || samples.size() < 200) return std::nullopt;
    const size_t m = samples.size();
    // Thins long recordings: 10,000 samples give a stride of 2 and 5,000 looked at. The number
    // looked at stays below 8,000.
    const size_t stride = m < 4000 ? 1 : m / 4000;
    const double span = traj.back().time - traj.front().time;
    // Returns the first pose at or after x without interpolating, and the last pose when rounding
    // carries x past the end.
    auto poseA = [&](double x) -> const SE3& {
        auto it = std::lower_bound(traj.begin(), traj.end(), x, [](const TrajPose& p, double v) { return p.time < v; });
        return it == traj.end() ? traj.back().pose : it->pose;
    };
    Vec3 sum;
    int64_t used = 0;
    for (size_t i = 0; i < m; i += stride) {
        const double len = norm(samples[i].a);
        // Keeps readings close to gravity, so 14 m/s² from a jolt is dropped. The negated form
        // also rejects NaN.
        if (!(len > 7.5 && len < 12.5)) continue;
        const double dt = samples[i].t - *t0;
        if (!(dt >= 0 && dt <= span)) continue;
        // Dividing by the length gives each sample the same weight, whatever its magnitude.
        sum += poseA(traj.front().time + dt).R.apply(samples[i].a / len);
        ++used;
    }
    if (used < 100) return std::nullopt;
    const double n = norm(sum);
    if (!(n > 0) || !std::isfinite(n)) return std::nullopt;
    Vec3 v = sum / n;
    // The up direction is always reported on the +Z side, so the sign convention of the
    // accelerometer does not matter.
    if (v.z < 0) v = -v;
    if (log) {
        // Rounding can push v.z just past 1, where acos would return NaN.
        const double deg = std::acos(std::clamp(v.z, -1.0, 1.0)) * 180 / M_PI;
        log("verticale IMU dans le repère du nuage : (" + formatFixed(v.x, 3) + ", " + formatFixed(v.y, 3) + ", " +
            formatFixed(v.z, 3) + "), écart à +Z " + formatFixed(deg, 1) + "°, " + formatInt((long long)used) +
            " échantillons");
    }
    return v;
}

// Distance and turn are measured from the last kept frame, so slow motion adds up. Without
// rotation and with the defaults, frames at 0, 0.3, 0.6, 1.0 and 1.2 m keep those at 0, 0.6 and
// 1.2.
std::vector<size_t> selectPanoramas(const Built360& cam, const Trajectory& traj, const Settings& settings) {
    std::vector<size_t> chosen;
    SE3 last;
    for (size_t i = 0; i < cam.frames.size() && int64_t(chosen.size()) < settings.maxImages; ++i) {
        const SE3 pose = interpPose(traj, cam.frames[i].time);
        if (chosen.empty() || farEnough(last, pose, settings)) {
            chosen.push_back(i);
            last = pose;
        }
    }
    return chosen;
}

// Numbers and progress follow the position among the chosen frames. A frame that is missing or
// does not decode leaves a gap in the names and is not replaced by a neighbour.
std::vector<E57Image> panoramaImages(const Built360& cam, const Trajectory& traj, const Settings& settings,
                                     const Progress& progress) {
    std::vector<E57Image> out;
    const std::vector<size_t> chosen = selectPanoramas(cam, traj, settings);
    const double denom = double(std::max<size_t>(chosen.size(), 1));
    for (size_t k = 0; k < chosen.size(); ++k) {
        const size_t i = chosen[k];
        const ImageColorizer::Picture& frame = cam.frames[i];
        std::optional<Jpeg> picture;
        if (frame.jpeg) {
            const std::span<const uint8_t> bytes(frame.jpeg->data(), frame.jpeg->size());
            // Both branches return the picture's size; only the flipped one re-encodes, the other
            // passes the original bytes on.
            picture = envIs("DODUZ_E57_NOFLIP", "1") ? jpegDims(bytes) : hflipJPEG(bytes, kPanoramaQuality);
        }
        if (picture) {
            const SE3 body = interpPose(traj, frame.time);
            // The per-frame rotations go from body to camera, hence the transpose. Frames beyond
            // that list use the fixed mounting rotation; the translation comes from the
            // calibration either way.
            const Mat3 camToBody = cam.perFrameRt && i < cam.perFrameRt->size() ? (*cam.perFrameRt)[i].transpose()
                                                                                : expSO3(cam.calib.extrinsicRotation);
            const SE3 c2w = body.compose(SE3{camToBody, cam.calib.extrinsicTranslation});
            // The yaw turns about the camera's y axis; at 90 degrees the camera's z axis moves
            // onto its x axis.
            const double psi = yawFromEnvironment();
            // Rows (cos, 0, sin), (0, 1, 0), (-sin, 0, cos), stored by columns.
            const Mat3 yaw({std::cos(psi), 0, -std::sin(psi)}, {0, 1, 0}, {std::sin(psi), 0, std::cos(psi)});
            // The value "0" selects e57ToCam, which reverses the image's y and z axes relative to
            // e57PinToCam.
            const Mat3& axes = envIs("DODUZ_E57_PANO_CV", "0") ? e57ToCam() : e57PinToCam();
            E57Image im;
            im.name = panoramaName(k);
            im.time = frame.time;
            im.jpeg = std::move(picture->bytes);
            im.width = picture->width;
            im.height = picture->height;
            // Read from right to left: image axes to camera axes, then the yaw, then camera to
            // cloud. The order matters, because the yaw is defined in camera axes. The centre does
            // not move.
            im.c2w = SE3{c2w.R.mul(yaw).mul(axes), c2w.t};
            im.representation = E57Image::Representation::spherical();
            im.description = "Insta360 equirectangular, pose from LiDAR trajectory";
            out.push_back(std::move(im));
        }
        // Skipped frames count too, so the share always reaches 0.5; after the first of three it
        // is 0.3.
        if (progress) progress(0.2 + 0.3 * double(k + 1) / denom);
    }
    return out;
}

// Scores by the variance of a Laplacian: crisp edges spread its values, while blur and flat areas
// pull them towards zero.
double sharpnessScore(const ImageColorizer::Decoded& d) {
    constexpr int kN = 160;
    std::vector<int> g(size_t(kN) * kN, 0);
    const bool turned = d.w > d.h;
    const uint8_t* px = d.rgb.data();
    for (int r = 0; r < kN; ++r)
        for (int k = 0; k < kN; ++k) {
            const int64_t sy = turned ? k : r;
            const int64_t sx = turned ? d.w - 1 - r : k;
            // The grid is read pixel for pixel, without scaling. Cells outside a smaller picture
            // stay 0.
            if (sx < 0 || sy < 0 || sx >= d.w || sy >= d.h) continue;
            const uint8_t* p = px + (size_t(sy) * size_t(d.w) + size_t(sx)) * 3;
            // The weights add up to 256, so the shift by 8 keeps grey within 0 to 255.
            g[size_t(r) * kN + size_t(k)] = (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
        }
    double sum = 0, sum2 = 0;
    int64_t saturated = 0;
    for (int r = 1; r < kN - 1; ++r)
        for (int k = 1; k < kN - 1; ++k) {
            const int c = g[size_t(r) * kN + size_t(k)];
            // A flat area gives 0; a pixel 10 levels brighter than its four neighbours gives 40.
            // The outer ring is left out for lack of neighbours, which leaves 158 x 158 cells.
            const double L = 4.0 * c - g[size_t(r - 1) * kN + size_t(k)] - g[size_t(r + 1) * kN + size_t(k)] -
                             g[size_t(r) * kN + size_t(k - 1)] - g[size_t(r) * kN + size_t(k + 1)];
            sum += L;
            sum2 += L * L;
            if (c >= 250) ++saturated;
        }
    constexpr double kCells = 158.0 * 158.0;
    const double variance = sum2 / kCells - (sum / kCells) * (sum / kCells);
    const double s = double(saturated) / double(kN * kN);
    // With 20 % saturated cells the variance is multiplied by 0.8; above 75 % it drops to a
    // hundredth. The floor at 0 absorbs rounding in the subtraction.
    return std::max(variance, 0.0) * (s > 0.75 ? 0.01 : 1 - s);
}

namespace {

// The sharpest member of a group; a single member is taken unscored.
const ImageColorizer::Frame& sharpest(const std::vector<const ImageColorizer::Frame*>& group) {
    // The group must not be empty. The result refers to a frame owned by the caller's list, not to
    // a copy.
    if (group.size() == 1) return *group.front();
    double best = -1;
    size_t index = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        const auto& jpeg = group[i]->jpeg;
        auto d = jpeg ? ImageColorizer::decode(std::span<const uint8_t>(jpeg->data(), jpeg->size())) : nullptr;
        if (!d) {
            // An undecodable frame holds the place at score 0 only while nothing else does, so a
            // group with no readable picture still yields its first member. Equal scores keep the
            // earlier frame.
            if (best < 0) {
                best = 0;
                index = i;
            }
            continue;
        }
        const double score = sharpnessScore(*d);
        if (score > best) {
            best = score;
            index = i;
        }
    }
    return *group[index];
}

}  // namespace

// Frames pile up in a group until one lies far enough from the last chosen photo; the sharpest of
// the group is then kept. The first candidate forms a group alone and is taken at once, and a last
// group that never reaches the limit yields nothing.
std::vector<ImageColorizer::Frame> choosePhotos(const std::vector<ImageColorizer::Frame>& frames,
                                                const CameraCalibration& camera, const Trajectory& traj,
                                                const Settings& settings, int64_t room) {
    std::vector<ImageColorizer::Frame> chosen;
    if (room <= 0 || traj.empty()) return chosen;
    // Frames up to one second outside the trajectory are accepted; interpPose gives them the pose
    // at its nearest end.
    const double first = traj.front().time - 1, last = traj.back().time + 1;
    std::vector<const ImageColorizer::Frame*> candidates;
    for (const auto& f : frames)
        if (f.cam == camera.name && f.time >= first && f.time <= last) candidates.push_back(&f);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ImageColorizer::Frame* a, const ImageColorizer::Frame* b) { return a->time < b->time; });
    std::vector<const ImageColorizer::Frame*> group;
    SE3 lastPose;
    for (const ImageColorizer::Frame* f : candidates) {
        group.push_back(f);
        const SE3 pose = interpPose(traj, f->time);
        if (!chosen.empty() && !farEnough(lastPose, pose, settings)) continue;
        const ImageColorizer::Frame& best = sharpest(group);
        chosen.push_back(best);
        // The next stretch starts from the chosen photo, not from the frame that closed the group.
        // If the frame at 0.6 m closes a group whose sharpest is at 0.4 m, the next limit is at
        // 0.9 m.
        lastPose = interpPose(traj, best.time);
        group.clear();
        if (int64_t(chosen.size()) >= room) break;
    }
    return chosen;
}

// c counts photos over all cameras and enforces maxImages, while j restarts for each camera and
// numbers its files. Both advance only once a photo is complete, so a failed one leaves no gap in
// the names.
std::vector<E57Image> photoImages(const std::vector<ImageColorizer::Frame>& frames,
                                  const std::vector<CameraCalibration>& cameras, const Trajectory& traj,
                                  const Vec3& vertical, const Settings& settings, const Log& log) {
    std::vector<E57Image> out;
    int64_t c = 0;
    for (const CameraCalibration& camera : cameras) {
        if (c >= settings.maxImages) break;
        const auto chosen = choosePhotos(frames, camera, traj, settings, settings.maxImages - c);
        int64_t j = 0;
        for (const auto& frame : chosen) {
            if (!frame.jpeg) continue;
            const SE3 c2w = interpPose(traj, frame.time)
                                .compose(SE3{expSO3(camera.extrinsicRotation), camera.extrinsicTranslation});
            const Mat3& R = c2w.R;
            // The third column is the viewing direction in the cloud frame. Levelling keeps it and
            // changes only the roll about it.
            const Vec3 f = R.c2;
            Mat3 levelled = R;
            const double d = dot(vertical, f);
            // Within about 11.5 degrees of straight up or down, too little of the vertical is left
            // across the view to define a roll, so the original orientation stays.
            if (std::fabs(d) < 0.98) {
                // The part of the vertical across the view becomes the image's up, and y points
                // down. For a view along +X with +Z up, y is -Z and x is -Y.
                const Vec3 u = vertical - f * d;
                const Vec3 y = -(u / norm(u));
                const Vec3 xr = cross(y, f);
                levelled = Mat3(xr / norm(xr), y, f);
            }
            // The last argument expresses the levelled axes in the real camera's frame. The pose
            // below must use the same levelled matrix, or picture and orientation would disagree.
            auto view = ImageColorizer::undistortToPinhole(std::span<const uint8_t>(frame.jpeg->data(), frame.jpeg->size()),
                                                           camera, kPhotoSide, kPhotoFovDeg,
                                                           R.transpose().mul(levelled));
            if (!view) continue;
            auto jpeg = encodeJPEG(view->rgb.data(), kPhotoSide, kPhotoSide, kPhotoQuality);
            if (!jpeg) continue;
            E57Image im;
            im.name = photoName(camera.name, j);
            im.time = frame.time;
            im.jpeg = std::move(*jpeg);
            im.width = im.height = kPhotoSide;
            im.c2w = SE3{levelled.mul(e57PinToCam()), c2w.t};
            im.representation = E57Image::Representation::pinhole(view->focal, 1024, 1024);
            im.description = "Scanner camera " + camera.name +
                             ", rectified pinhole 100°, roll levelled, pose from LiDAR trajectory";
            out.push_back(std::move(im));
            ++j;
            // Leaves this camera's loop; the test at the top of the outer loop then stops the
            // remaining cameras.
            if (++c >= settings.maxImages) break;
        }
    }
    if (log) {
        log("E57 complet : " + formatInt((long long)c) + " photos de caméra posées (une tous les " +
            formatShortest(settings.everyMeters) + " m ou " + formatInt((long long)settings.everyDegrees) +
            "°, la plus nette de l'intervalle, 2048 px)");
    }
    return out;
}

std::string sensorModel(const std::vector<CameraCalibration>& cameras) {
    return cameras.empty() ? std::string() : cameras.front().deviceModel;
}

// Each image source can drop out on its own: without a 360 video, a synchronisation or an image
// bag, the export goes on with what is left. Without any trajectory no image can be posed, and the
// cloud is written alone.
Rapport complet(const std::string& folder, const PointCloud& cloud, const std::string& out, double,
                const Settings& settings, const std::optional<Trajectory>& given, const Progress& progress,
                const Log& log, const Build360& build) {
    auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    E57Meta meta;
    meta.name = fs::path(folder).lexically_normal().filename().string();
    // A path ending in a slash has an empty file name, so "/scans/a/" takes "a" from its parent
    // path.
    if (meta.name.empty()) meta.name = fs::path(folder).lexically_normal().parent_path().filename().string();
    meta.description = "Scan LiDAR mobile 3ZUviverav, exporté par Quarlis";
    meta.vendor = "3ZUviverav";
    meta.model.clear();
    meta.serial.clear();
    meta.software = "Quarlis";
    // Both times stay 0 when there is no trajectory to take them from.
    meta.acquisitionStart = meta.acquisitionEnd = 0;
    meta.wkt.clear();

    const std::vector<CameraCalibration> cameras = CameraCalibration::loadAll(folder);
    for (const CameraCalibration& cam : cameras) {
        const Vec3& r = cam.extrinsicRotation;
        const Vec3& t = cam.extrinsicTranslation;
        say("calibration " + cam.name + " : rotation axe·angle (" + formatFixed(r.x, 4) + ", " + formatFixed(r.y, 4) +
            ", " + formatFixed(r.z, 4) + ") = " + formatFixed(norm(r) * 180 / M_PI, 1) + "°, translation (" +
            formatFixed(t.x, 3) + ", " + formatFixed(t.y, 3) + ", " + formatFixed(t.z, 3) + "), convention " +
            (cam.convention == CameraCalibration::Convention::rotationTranslation ? "rotation+translation"
                                                                                 : "rotation seule"));
    }
    meta.model = sensorModel(cameras);

    Trajectory traj;
    std::string source;
    if (given) {
        traj = *given;
        source = "en mémoire";
    } else {
        if (auto file = findTrajectory(folder)) traj = loadTrajectoryTUM(*file);
        source = "du dossier";
    }
    say("E57 complet : trajectoire " + source + ", " + formatInt((long long)traj.size()) + " poses");

    std::vector<E57Image> images;
    double corr = 0;
    if (traj.empty()) {
        say("E57 complet : pas de trajectoire dans le dossier → nuage seul");
    } else {
        meta.acquisitionStart = traj.front().time;
        meta.acquisitionEnd = traj.back().time;
        if (!External360::findDido(folder)) {
            say("E57 complet : pas de vidéo 360 dans le dossier → nuage seul");
        } else {
            if (progress) progress(0.05);
            std::vector<ImuSample> imu;
            if (auto bag = findLidarBag(folder)) {
                try {
                    RosbagReader reader(*bag);
                    imu = RosMessageDecoder::readLidarBag(reader).imu;
                } catch (...) {
                    // A failed read does not end the export; the builder is called with an empty
                    // IMU list.
                    imu.clear();
                }
            }
            say("E57 complet : trajectoire " + formatInt((long long)traj.size()) + " poses, IMU " +
                formatInt((long long)imu.size()) + " échantillons");
            if (progress) progress(0.2);
            // An empty build function is treated like a failed synchronisation.
            std::optional<Built360> cam = build ? build(folder, imu, cloud, traj) : std::nullopt;
            if (!cam) {
                say("E57 complet : synchro vidéo 360 impossible → nuage seul");
            } else {
                images = panoramaImages(*cam, traj, settings, progress);
                corr = cam->corr;
                say("E57 complet : " + formatInt((long long)images.size()) + " panoramas posés (corrélation gyro " +
                    formatFixed(corr, 2) + ")");
            }
        }
        // Stands outside the 360 branch, so photos are exported even when there are no panoramas.
        if (settings.photos && !envIs("DODUZ_E57_PHOTOS", "0") && !cameras.empty()) {
            if (auto imageBag = findImageBag(folder)) {
                // The cloud's +Z serves as the vertical when there is no LiDAR bag or verticaleIMU
                // finds no answer.
                Vec3 up{0, 0, 1};
                if (auto bag = findLidarBag(folder))
                    if (auto v = verticaleIMU(*bag, traj, log)) up = *v;
                const auto frames = ImageColorizer::extractFrames(*imageBag);
                std::string names;
                for (const auto& cam : cameras) names += (names.empty() ? "" : ", ") + cam.name;
                say("E57 complet : image-bag " + formatInt((long long)frames.size()) + " photos, caméras calibrées " +
                    names);
                auto photos = photoImages(frames, cameras, traj, up, settings, log);
                for (auto& p : photos) images.push_back(std::move(p));
            }
        }
    }

    // The writer's own progress fills the second half: 0.5 from the writer is reported as 0.75.
    PointCloudExporter::writeE57(cloud, out, true, std::nullopt, images, meta, [&](double p) {
        if (progress) progress(0.5 + 0.5 * p);
    });
    Rapport r;
    r.images = int64_t(images.size());
    r.corr = corr;
    r.message = formatInt((long long)r.images) + " images";
    return r;
}

}  // namespace E57Export

}  // namespace talvex
