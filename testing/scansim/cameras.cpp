/*
 * Renders the simulated walk through several cameras and writes the pictures with their truth. The
 * renderers turn each pixel into a ray, place it in the world with the walk's pose and ask
 * RayColour what it meets; the writers choose the times, encode the pictures and record the poses
 * used. Truth files carry the exact mounts and the simulator's clock, while the scanner's
 * calibration, stamps and button presses carry the configured errors. An empty string from a
 * writer means success, except for writeStationPhotos, which returns text and reports through its
 * error argument.
 */
#include "testing/scansim/cameras.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/subprocess.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/dido_trailer/dido_video.h"
#include "testing/scansim/random.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/operator_body.h"
#include "testing/scansim/writers.h"

namespace quarlis::scansim {

using talvex::formatFixed;
using talvex::Mat3;

namespace {

// The scanner's calibrated camera: 3000 x 4000 portrait.
constexpr double kFullWidth = 3000, kFullHeight = 4000;
// In pixels of the full 3000 x 4000 picture; makeCameras scales them to the rendered size.
constexpr double kFocal = 1150, kCx = 1500, kCy = 2000;
constexpr double kCoeff[4] = {0.021, -0.0054, 0.0011, -0.00021};
// Beyond this angle from the axis the engine projects nothing: the black
// surround of a fisheye picture.
constexpr double kMaxTheta = 1.623;

// Radius on the picture, in focal lengths, of a ray at angle th from the axis: an odd polynomial
// in th. With kCoeff, th = 1 gives 1.01649. unprojectPixel carries its derivative by hand, so the
// two must change together.
double distorted(const double k[4], double th) {
    const double t2 = th * th;
    return th * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

// Lays the message out as ROS 1 does: little-endian numbers, with each string and the final byte
// array preceded by a 4-byte length. writeOddMessages patches bytes at fixed offsets, so it
// depends on this exact order.
std::string serializeCompressedImage(uint32_t seq, Stamp stamp, const std::string& frame, const std::string& jpeg) {
    std::string m;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) m.push_back(char(v >> (8 * i)));
    };
    auto str = [&](const std::string& s) {
        u32(uint32_t(s.size()));
        m += s;
    };
    u32(seq);
    u32(stamp.sec);
    u32(stamp.nsec);
    str(frame);
    str("jpeg");
    str(jpeg);
    return m;
}

Vec3 unit(Vec3 v) { return v / std::sqrt(dot(v, v)); }

std::string u32bytes(uint32_t v) {
    std::string m;
    for (int i = 0; i < 4; ++i) m.push_back(char(v >> (8 * i)));
    return m;
}

// The odd messages of CameraSimOptions::oddMessages, all at one record time:
// on the first camera's topic (0), a status topic and a status topic whose
// name holds "image" (statusTopic, statusTopic + 1).
void writeOddMessages(Feed& feed, uint32_t statusTopic, int64_t recordNs, const std::string& jpeg) {
    const Stamp stamp = Stamp::fromNs(recordNs);
    auto status = [&](const std::string& text) { return u32bytes(uint32_t(text.size())) + text; };
    feed.message(statusTopic, recordNs, status("batterie 87 %"));
    feed.message(statusTopic + 1, recordNs, status("image info: exposure 1/120 s, gain 2.0, no picture"));
    // Ten bytes end in the middle of the stamp's nanoseconds, which occupy bytes 8 to 11.
    feed.message(0, recordNs, serializeCompressedImage(7, stamp, "f", "").substr(0, 10));  // cut short
    feed.message(0, recordNs, serializeCompressedImage(7, stamp, "camera_front", "abcd"));
    // The explicit length keeps the trailing zero byte. The bytes before it are a JPEG's start and
    // end markers with nothing between them.
    feed.message(0, recordNs, serializeCompressedImage(7, stamp, "camera_front", std::string("\xff\xd8\xff\xd9\x00", 5)));
    std::string lying = serializeCompressedImage(7, stamp, "camera_front", jpeg.substr(0, 64));
    // The message ends in a 4-byte length and 64 picture bytes, so the length starts 68 from the
    // end. It now announces a billion bytes where 64 follow. The picture must have at least 64
    // bytes.
    lying.replace(lying.size() - 68, 4, u32bytes(1000000000));  // the byte array's length
    feed.message(0, recordNs, lying);
    std::string badFrameId = serializeCompressedImage(7, stamp, "camera_front", jpeg);
    // Byte 12, after the sequence number and the two stamp fields, is where the frame name's
    // length starts. A value this near the 32-bit limit wraps around if a reader adds 16 or more
    // to it in 32 bits.
    badFrameId.replace(12, 4, u32bytes(0xFFFFFFF0u));
    feed.message(0, recordNs, badFrameId);
    feed.message(0, recordNs, serializeCompressedImage(8, Stamp{0, 0}, "camera_front", jpeg));
    // This stamp and the next lie 4.9 s and exactly 5 s before the record time, around a five
    // second limit.
    feed.message(0, recordNs, serializeCompressedImage(9, Stamp::fromNs(recordNs - 4900000000), "camera_front", jpeg));
    feed.message(0, recordNs, serializeCompressedImage(10, Stamp::fromNs(recordNs - 5000000000), "camera_front", jpeg));
}

}  // namespace

// The mount's axes become the columns of R, so R turns camera directions into LiDAR directions and
// t is the camera's centre there. For the front camera the optical axis is the LiDAR's x, picture
// right is -y and picture down is -z.
std::vector<SimCamera> makeCameras(const CameraSimOptions& o) {
    struct Mount {
        const char* name;
        Vec3 x, y, z, t;  // camera axes and centre in the LiDAR frame
        bool wanted;
    };
    // Each triple must stay right-handed (x cross y = z), or R would no longer be a rotation and
    // logSO3 could not describe it.
    const Mount mounts[] = {
        {"front", {0, -1, 0}, {0, 0, -1}, {1, 0, 0}, {0.06, 0.0, -0.05}, true},
        {"left", {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {0.0, 0.06, -0.05}, o.left},
        {"right", {-1, 0, 0}, {0, 0, -1}, {0, -1, 0}, {0.0, -0.06, -0.05}, o.right},
    };
    std::vector<SimCamera> cams;
    // Width and height scale separately. A width of 750 gives 0.25, hence fx = 287.5 and cx = 375.
    const double sx = o.width / kFullWidth, sy = o.height / kFullHeight;
    for (const Mount& m : mounts) {
        if (!m.wanted) continue;
        SimCamera c;
        c.name = m.name;
        c.R = Mat3(m.x, m.y, m.z);
        c.t = m.t;
        c.fx = kFocal * sx;
        c.fy = kFocal * sy;
        c.cx = kCx * sx;
        c.cy = kCy * sy;
        std::copy(std::begin(kCoeff), std::end(kCoeff), c.k);
        c.width = o.width;
        c.height = o.height;
        // The left camera is stored upright even when the others are turned over.
        c.flip180 = o.flip180 && c.name != "left";
        c.landscapeStored = o.storeLandscape && c.width < c.height;
        cams.push_back(c);
    }
    return cams;
}

// Gives each camera the same size of error in a fixed direction of its own, so runs repeat
// exactly. The turn is applied on the right of R, about the camera's own axes, while the shift is
// in the LiDAR frame. The input cameras are left untouched.
std::vector<SimCamera> perturbedCameras(const std::vector<SimCamera>& cams, double degrees, double centimetres) {
    std::vector<SimCamera> out = cams;
    const Vec3 axes[] = {unit({0.3, -0.5, 0.8}), unit({-0.6, 0.2, 0.5}), unit({0.4, 0.7, -0.3})};
    const Vec3 shifts[] = {unit({-0.5, 0.7, 0.5}), unit({0.6, 0.3, -0.7}), unit({0.2, -0.6, 0.8})};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].R = out[i].R.mul(talvex::expSO3(axes[i % 3] * (degrees * 3.14159265358979323846 / 180)));
        out[i].t = out[i].t + shifts[i % 3] * (centimetres / 100);
    }
    return out;
}

// Writes each mount twice: under camera_info as camera to LiDAR, with the rotation as an
// axis-angle vector, and under out_put as the inverse matrix. Both come from the same R and t, so
// they agree.
std::string cameraCalibrationJson(const std::vector<SimCamera>& cams, bool eagle, uint64_t seed) {
    const std::string model = eagle ? "JMK1" : "DIZ7";
    JsonText j;
    j.open();
    // The remainder keeps the number at eight digits, from 10000000 to 99999999.
    j.open("device").str("model", model).str("SN", model + talvex::formatInt(10000000 + long(seed % 90000000))).close();
    j.open("camera_info");
    for (const SimCamera& c : cams) {
        const Vec3 rv = talvex::logSO3(c.R);
        j.open(c.name)
            .str("camera_model", "kannala_brandt")
            .nums("K", {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1})
            .nums("coeff", {c.k[0], c.k[1], c.k[2], c.k[3]})
            .open("extrinsics").nums("rotation", {rv.x, rv.y, rv.z}).nums("translation", {c.t.x, c.t.y, c.t.z}).close()
            .integer("image_width", c.width)
            .integer("image_height", c.height)
            .close();
    }
    j.close();
    // The matrix maps LiDAR points into the camera frame: M p + c.
    j.open("out_put");
    for (const SimCamera& c : cams) {
        const Mat3 M = c.R.transpose();
        // The inverse of p = R q + t is q = R' p - R' t, with R' the transpose.
        const Vec3 cc = -M.apply(c.t);
        std::string rows = "[";
        for (int i = 0; i < 3; ++i) {
            rows += "[";
            // Adding 0.0 turns a negative zero into a plain one, so the text has no "-0".
            for (int k = 0; k < 3; ++k) rows += talvex::formatShortest(M(i, k) + 0.0) + ", ";
            rows += talvex::formatShortest(cc[i] + 0.0) + "], ";
        }
        rows += "[0.0, 0.0, 0.0, 1.0]]";
        j.open(c.name).raw("transform_matrix", rows).close();
    }
    j.close();
    j.close();
    return j.text();
}

// Takes a point in the camera frame and gives its calibrated pixel, before any turning for
// storage. Points at or behind the camera's plane and pixels outside the picture give none.
std::optional<std::pair<double, double>> projectPoint(const SimCamera& c, const Vec3& p) {
    if (p.z <= 0) return std::nullopt;
    // The tiny term avoids dividing zero by zero on the axis, where the result is then exactly
    // (cx, cy).
    const double rho = std::sqrt(p.x * p.x + p.y * p.y) + 1e-12;
    const double th = std::atan2(rho, p.z);
    if (th > kMaxTheta) return std::nullopt;
    const double d = distorted(c.k, th);
    const double u = c.fx * d * p.x / rho + c.cx, v = c.fy * d * p.y / rho + c.cy;
    // Written as a negation so that a NaN is refused too.
    if (!(u >= 0 && u < c.width && v >= 0 && v < c.height)) return std::nullopt;
    return std::pair{u, v};
}

// Inverts the lens polynomial by Newton's method and returns a unit direction in the camera frame.
// Pixels beyond the lens's angle give none and end up black.
std::optional<Vec3> unprojectPixel(const SimCamera& c, double u, double v) {
    const double mx = (u - c.cx) / c.fx, my = (v - c.cy) / c.fy;
    const double td = std::hypot(mx, my);
    if (td < 1e-12) return Vec3{0, 0, 1};
    // The distortion is mild, so the distorted radius is already a close first guess for the
    // angle.
    double th = std::min(td, kMaxTheta);
    for (int i = 0; i < 30; ++i) {
        const double t2 = th * th;
        const double f = distorted(c.k, th) - td;
        const double df = 1 + t2 * (3 * c.k[0] + t2 * (5 * c.k[1] + t2 * (7 * c.k[2] + t2 * 9 * c.k[3])));
        // Where the curve stops rising, a radius no longer has a single angle.
        if (df <= 0) return std::nullopt;
        th -= f / df;
        if (std::abs(f) < 1e-14) break;
    }
    // The loop may also end by running out of steps, so the result is checked against the wanted
    // radius before it is used.
    if (!(th >= 0 && th <= kMaxTheta) || std::abs(distorted(c.k, th) - td) > 1e-9) return std::nullopt;
    // Dividing by td makes (mx, my) a unit vector, so sine and cosine give a direction of length
    // one.
    const double s = std::sin(th) / td;
    return Vec3{mx * s, my * s, std::cos(th)};
}

namespace {

// Follows one world ray to the colour it ends on, through mirrors and glass, and returns channels
// on a 0 to 255 scale before gain and rounding. opInv takes world points into the operator's frame
// and must belong to the same instant as the ray. It only reads shared data, so the parallel loops
// share one object.
struct RayColour {
    const Scene& scene;
    bool operatorVisible;
    Vec3 operator()(Vec3 o, Vec3 d, const talvex::SE3& opInv) const {
        double factor = 1;
        for (int bounce = 0; bounce < 5; ++bounce) {
            // After a bounce the ray starts on the surface it has just met; the larger minimum
            // keeps it from meeting that spot again.
            const double tMin = bounce == 0 ? 1e-6 : 1e-4, tMax = 1e4;
            const auto hs = scene.intersect(o, d, tMin, tMax);
            // The operator is searched only as far as the scene's hit, so a body behind a wall
            // stays hidden. Mirrors and glass repeat the search from the new origin, so the
            // operator also shows in reflections.
            const auto ho = operatorVisible ? hitOperatorBody(opInv, o, d, tMin, hs ? hs->t : tMax) : std::nullopt;
            Rgb8 c{};
            if (ho) {
                c = operatorAlbedo(ho->box);
            } else if (!hs) {
                c = kSkyAlbedo;
            } else {
                const Box& box = scene.boxes()[size_t(hs->box)];
                const Vec3 at = o + d * hs->t;
                if (box.surface == Surface::Mirror) {
                    // Reverses the part of the direction along the normal and keeps its length:
                    // (1, 0, 0) on a wall with normal (-1, 0, 0) comes back as (-1, 0, 0).
                    d = d - hs->normal * (2 * dot(d, hs->normal));
                    o = at;
                    // Losses multiply along the path: a colour seen through two mirrors keeps 0.81
                    // of its brightness.
                    factor *= 0.9;
                    continue;
                }
                if (box.surface == Surface::Glass) {
                    // Glass does not bend the ray; it goes on from the hit point in the same
                    // direction.
                    o = at;
                    factor *= 0.92;
                    continue;
                }
                c = hitAlbedo(scene, *hs, at);
            }
            return Vec3{double(c[0]), double(c[1]), double(c[2])} * factor;
        }
        // A ray still among mirrors and glass after five hits gives black, which bounds the work
        // between facing mirrors.
        return {};
    }
};

}  // namespace

// Does the costly lens inversion once per camera and keeps the directions in the LiDAR frame,
// where they hold for any pose. The index order (row, column, a, b) must match the lookup in
// renderPicture.
CameraRays cameraRays(const SimCamera& cam, int samples) {
    CameraRays r;
    r.samples = samples;
    r.rays.resize(size_t(cam.width) * size_t(cam.height) * size_t(samples * samples));
    // Each worker fills only the entries of its own rows, so no lock is needed.
    talvex::parallelFor(cam.height, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j)
            for (int i = 0; i < cam.width; ++i)
                for (int a = 0; a < samples; ++a)
                    for (int b = 0; b < samples; ++b) {
                        // Samples sit at the centres of equal sub-squares: at 0.25 and 0.75 of the
                        // pixel for two per side.
                        const auto dc = unprojectPixel(cam, i + (b + 0.5) / samples, double(j) + (a + 0.5) / samples);
                        if (dc)
                            r.rays[size_t(((j * cam.width + i) * samples + a) * samples + b)] = cam.R.apply(*dc);
                    }
    });
    return r;
}

// Averages s x s rays per pixel, applies gain and colour cast, and puts the pixel where the camera
// stores it. The optional rays only save time: without them the same directions are computed on
// the spot.
RenderedPicture renderPicture(const Scene& scene, const Walk& walk, const SimCamera& cam, double t,
                              const ScanSimOptions& o, double exposureGain, bool blurred, const CameraRays* rays) {
    const CameraSimOptions& co = o.cameras;
    // A blurred picture takes at least 3 x 3 samples, since each sample also stands for an instant
    // of the shutter.
    const int s = blurred ? std::max(co.supersample, 3) : std::max(co.supersample, 1);
    const int n = s * s;
    // Cached directions fit only their own sample grid. A blurred picture of a camera cached at
    // one sample per pixel computes its own.
    if (rays && rays->samples != s) rays = nullptr;
    // One pose per shutter instant; blurred pictures spread them over the shutter.
    std::vector<talvex::SE3> poses, opInv;
    for (int k = 0; k < (blurred ? n : 1); ++k) {
        // The instants are centred on t. With nine, they run from -4/9 to +4/9 of the blur time,
        // and the fifth is t itself.
        const double tk = blurred ? t + ((k + 0.5) / n - 0.5) * co.blurSeconds : t;
        poses.push_back(walk.pose(tk));
        opInv.push_back(walk.operatorFrame(tk).inverse());
    }
    const RayColour colour{scene, o.operatorVisible};
    RenderedPicture pic;
    pic.w = cam.storedWidth();
    pic.h = cam.storedHeight();
    pic.rgb.assign(size_t(pic.w) * size_t(pic.h) * 3, 0);
    const double gains[3] = {exposureGain * co.cast.x, exposureGain * co.cast.y, exposureGain * co.cast.z};
    talvex::parallelFor(cam.height, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j)
            for (int i = 0; i < cam.width; ++i) {
                Vec3 sum;
                for (int a = 0; a < s; ++a)
                    for (int b = 0; b < s; ++b) {
                        std::optional<Vec3> ray;
                        if (rays) {
                            ray = rays->rays[size_t(((j * cam.width + i) * s + a) * s + b)];
                        } else if (const auto dc = unprojectPixel(cam, i + (b + 0.5) / s, double(j) + (a + 0.5) / s)) {
                            ray = cam.R.apply(*dc);
                        }
                        // A sample outside the lens adds nothing but still counts in n, so pixels
                        // on the rim fade to black.
                        if (!ray) continue;
                        // Shutter instants are shuffled over the pixel's samples.
                        const size_t k = blurred ? size_t((a * s + b) * 5 % n) : 0;
                        const talvex::SE3& pose = poses[k];
                        // The camera's centre takes the whole pose, the direction only its
                        // rotation, and the operator is taken at the same instant.
                        sum = sum + colour(pose.apply(cam.t), pose.R.apply(*ray), opInv[k]);
                    }
                // Calibrated pixel (i, j) to its stored place.
                int64_t sx = i, sy = j;
                if (cam.flip180) {
                    sx = pic.w - 1 - i;
                    sy = pic.h - 1 - j;
                } else if (cam.landscapeStored) {
                    // A quarter turn clockwise: in a 750 x 1000 picture stored 1000 wide, pixel
                    // (0, 0) goes to (999, 0).
                    sx = pic.w - 1 - j;
                    sy = i;
                }
                uint8_t* px = &pic.rgb[size_t((sy * pic.w + sx) * 3)];
                // Values are clamped after the gain, so an overexposed picture saturates at 255
                // instead of wrapping round.
                for (int c = 0; c < 3; ++c)
                    px[c] = uint8_t(std::clamp(std::lround(sum[c] / n * gains[c]), 0L, 255L));
            }
    });
    return pic;
}

// Returns the JPEG bytes, or an empty string on failure, which the writers turn into an error.
std::string encodePicture(const RenderedPicture& p, int quality) {
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::string bytes;
    // The output pointer starts null, so TurboJPEG allocates the buffer itself and tjFree has to
    // release it. The pitch of 0 means rows without padding.
    if (tjCompress2(tj, p.rgb.data(), p.w, 0, p.h, TJPF_RGB, &out, &size, TJSAMP_420, std::clamp(quality, 1, 100),
                    0) == 0)
        bytes.assign(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

// Gives times in seconds from the walk's start. With atSweeps there is one per LiDAR sweep, and
// the rate is ignored.
std::vector<double> cameraFrameTimes(const CameraSimOptions& o, double duration, int64_t sweeps) {
    std::vector<double> times;
    if (o.atSweeps) {
        for (int64_t k = 0; k < sweeps; ++k) times.push_back(double(k) * 0.1);
    } else {
        // The tolerance keeps a picture due exactly at the end: 3 s at 10 per second gives 31
        // times. Dividing k afresh each time avoids adding up rounding errors.
        for (int64_t k = 0; double(k) / o.rate <= duration + 1e-9; ++k) times.push_back(double(k) / o.rate);
    }
    return times;
}

// Writes the calibration, then streams messages through a temporary feed file to a separate
// process that builds the bag, and last writes the true poses. The order matters: feed header,
// start of the writer, pictures, end mark, close, join, and only then the removal of the feed.
std::string writeCameraImages(const std::string& folder, const ScanSimOptions& o, const Scene& scene,
                              const Walk& walk, int64_t startNs, int64_t sweeps, ScanSimResult& res) {
    namespace fs = std::filesystem;
    const CameraSimOptions& co = o.cameras;
    const std::vector<SimCamera> cams = makeCameras(co);
    // The configured error goes only into the calib.json given out; rendering and calib_true.json
    // keep the exact cameras.
    const std::vector<SimCamera> written = co.extrinsicErrorDeg != 0 || co.extrinsicErrorCm != 0
                                               ? perturbedCameras(cams, co.extrinsicErrorDeg, co.extrinsicErrorCm)
                                               : cams;
    if (!talvex::writeFileAtomically((fs::path(folder) / "calibration" / "calib.json").string(),
                                     cameraCalibrationJson(written, co.flip180, o.seed)) ||
        !talvex::writeFileAtomically((fs::path(folder) / "truth" / "calib_true.json").string(),
                                     cameraCalibrationJson(cams, co.flip180, o.seed)))
        return "cannot write calib.json";

    const std::string feedPath = (fs::path(folder) / ".scansim-image-feed.bin").string();
    Feed feed(feedPath);
    if (!feed.ok()) return "cannot write " + feedPath;
    feed.bytes("SCANSIMFEED1\n", 13);
    // The count must match the topics described below, three strings each. Messages refer to a
    // topic by its position in this list.
    feed.u32(uint32_t(cams.size() + (co.oddMessages ? 2 : 0)));
    for (const SimCamera& c : cams) {
        feed.str("/doduz/camera_" + c.name + "/compressed");
        feed.str("sensor_msgs/CompressedImage");
        feed.str("/doduz_camera");
    }
    // These two follow the cameras, so with three cameras they are topics 3 and 4;
    // writeOddMessages is given the first of the two numbers.
    if (co.oddMessages) {
        feed.str("/doduz/status");
        feed.str("std_msgs/String");
        feed.str("/doduz_status");
        feed.str("/doduz/image_info");
        feed.str("std_msgs/String");
        feed.str("/doduz_status");
    }
    // The header has to leave the buffer before the writer starts on the file.
    feed.flush();
    res.imageBagPath = (fs::path(folder) / ("IMAGE_" + o.scanName + ".bag")).string();
    BagWriter writer;
    writer.start(feedPath, res.imageBagPath, co.lz4, co.chunkBytes);

    // What is subtracted from true time to get a picture's stamp. A scanner offset of 0.5 s and a
    // camera offset of 0.02 s make stamps 0.48 s early.
    const int64_t offsetNs = std::llround(o.clockOffsetSeconds * 1e9) - std::llround(co.clockOffset * 1e9);
    std::string csv = "# camera index time stamp tx ty tz qx qy qz qw exposure blurred\n";
    const std::vector<double> times = cameraFrameTimes(co, walk.duration(), sweeps);
    // Up to a million samples a camera (32 MB); beyond, each picture unprojects its own.
    const int samples = std::max(co.supersample, 1);
    std::vector<CameraRays> rays(cams.size());
    // One sample on 750 x 1000 is 750,000 directions and is cached; a supersample of 2 makes
    // 3,000,000 and is not.
    for (size_t c = 0; c < cams.size(); ++c)
        if (int64_t(cams[c].width) * cams[c].height * samples * samples <= 1000000) rays[c] = cameraRays(cams[c], samples);
    // Counts one second before and after each stop as part of it.
    const auto duringAStop = [&](double t) {
        return std::any_of(walk.stations().begin(), walk.stations().end(),
                           [&](const StationTruth& s) { return s.t0 - 1 <= t && t <= s.t1 + 1; });
    };
    // Stops early once the feed cannot be written or the writer has ended; which error to report
    // is decided after the join.
    for (size_t k = 0; k < times.size() && feed.ok() && !writer.finished; ++k) {
        // Skipped pictures keep their number, so the index in the messages and in frames.csv still
        // refers to the full list of times.
        if (co.stationStopsOnly && !duringAStop(times[k])) continue;
        const int64_t relNs = std::llround(times[k] * 1e9);
        double gain = 1;
        // The last step already begun wins, so the steps must be listed by rising start time.
        // Before the first, the gain is 1.
        for (const auto& step : co.exposure)
            if (times[k] >= step.from) gain = step.gain;
        const bool blurred = std::find(co.blurFrames.begin(), co.blurFrames.end(), int(k)) != co.blurFrames.end();
        const talvex::SE3 pose = walk.pose(times[k]);
        talvex::Quaternion q = pose.R.toQuaternion();
        // q and -q are the same rotation; keeping w non-negative gives each pose one spelling in
        // the file.
        if (q.w < 0) q = {-q.x, -q.y, -q.z, -q.w};
        const Stamp stamp = Stamp::fromNs(startNs + relNs - offsetNs);
        for (size_t c = 0; c < cams.size(); ++c) {
            const std::string jpeg = encodePicture(renderPicture(scene, walk, cams[c], times[k], o, gain, blurred, &rays[c]), co.jpegQuality);
            if (jpeg.empty()) return "cannot encode a camera picture";
            // The record time is 40 ms after the picture on the simulator's clock and, unlike the
            // stamp, carries no clock offset.
            const int64_t recordNs = startNs + relNs + 40000000;
            feed.message(uint32_t(c), recordNs,
                         serializeCompressedImage(uint32_t(k), stamp, "camera_" + cams[c].name, jpeg));
            ++res.images;
            // Inserted once, right after the first camera's second picture, whose valid JPEG they
            // reuse.
            if (co.oddMessages && k == 1 && c == 0) writeOddMessages(feed, uint32_t(cams.size()), recordNs, jpeg);
            csv += cams[c].name + " " + talvex::formatInt(int64_t(k)) + " " +
                   formatFixed(double(startNs + relNs) * 1e-9, 6) + " " +
                   formatFixed(double(stamp.sec) + double(stamp.nsec) * 1e-9, 6) + " " + formatFixed(pose.t.x, 9) +
                   " " + formatFixed(pose.t.y, 9) + " " + formatFixed(pose.t.z, 9) + " " + formatFixed(q.x, 12) +
                   " " + formatFixed(q.y, 12) + " " + formatFixed(q.z, 12) + " " + formatFixed(q.w, 12) + " " +
                   talvex::formatShortest(gain) + " " + (blurred ? "1" : "0") + "\n";
        }
        feed.flush();
    }
    const bool fed = feed.ok();
    // The end mark is written only after a feed without errors, so it stands for a complete one.
    if (fed) feed.u32(kFeedEnd);
    const bool closed = feed.close();
    writer.join();
    std::error_code ec;
    fs::remove(feedPath, ec);
    // The writer's failure is reported before the feed's, and its partial bag is removed.
    if (!writer.result.started || writer.result.exitCode != 0) {
        fs::remove(res.imageBagPath + ".part", ec);
        return !writer.result.started ? "cannot start /usr/bin/python3 (install python3-rosbag)"
                                      : "write_bag.py failed: " + writer.errText;
    }
    if (!fed || !closed) return "cannot write " + feedPath;
    if (!talvex::writeFileAtomically((fs::path(folder) / "truth" / "frames.csv").string(), csv))
        return "cannot write frames.csv";
    return {};
}

// The inverse of the mount as a 4 x 4 matrix, row by row: it takes LiDAR-frame points into the
// camera frame.
std::vector<double> Sim360Camera::cameraFromBody() const {
    const talvex::SE3 inv = talvex::SE3{R, t}.inverse();
    std::vector<double> m;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) m.push_back(inv.R(i, k) + 0.0);
        m.push_back(inv.t[i] + 0.0);
    }
    for (double v : {0.0, 0.0, 0.0, 1.0}) m.push_back(v);
    return m;
}

// The camera sits 25 cm above the LiDAR's origin with x to the left, y up and z forward along the
// LiDAR's x.
Sim360Camera make360Camera(const Preview360Options& o) {
    Sim360Camera c;
    c.R = Mat3({0, 1, 0}, {0, 0, 1}, {1, 0, 0});
    c.t = {0.0, 0.0, 0.25};
    // An even width splits into two equal squares: 1921 becomes 1920.
    c.width = std::max(2, o.width / 2 * 2);
    return c;
}

// Each lens fills a circle in its half of the picture, front left and rear right, and the distance
// from the circle's centre grows in proportion to the angle. With S = 960, a point straight ahead
// lands at (480, 480) and one straight behind at (1440, 480).
std::optional<std::pair<double, double>> project360(const Sim360Camera& cam, const Vec3& p) {
    const double d = std::sqrt(dot(p, p));
    if (!(d > 0)) return std::nullopt;
    const double S = cam.width / 2;
    // The lens is chosen by the sign of z alone, so theta never exceeds 90 degrees here.
    const bool rear = p.z < 0;
    const double rho = std::hypot(p.x, p.y);
    const double theta = std::acos(std::clamp(std::abs(p.z) / d, 0.0, 1.0));
    const double r = theta / (cam.fovDeg / 2 * 3.14159265358979323846 / 180);
    if (r > 1) return std::nullopt;
    const double ex = rho > 0 ? -p.x / rho : 0, ey = rho > 0 ? -p.y / rho : 0;
    const double a = (r * ex * 0.5 + 0.5) * S;
    // The rear half is mirrored left to right, which unproject360 and split360Lenses both undo.
    return std::pair{rear ? 2 * S - a : a, (r * ey * 0.5 + 0.5) * S};
}

// The inverse of project360 up to 90 degrees from a lens's axis. With a field of view above 180
// degrees, the rim of a circle looks past that, and projecting such a direction gives a pixel of
// the other lens.
std::optional<Vec3> unproject360(const Sim360Camera& cam, double u, double v) {
    const double S = cam.width / 2;
    const bool rear = u >= S;
    const double a = rear ? 2 * S - u : u;
    const double dx = (a / S - 0.5) * 2, dy = (v / S - 0.5) * 2;
    const double r = std::hypot(dx, dy);
    if (r > 1) return std::nullopt;
    // At a circle's centre the direction is the axis itself, and the general formula would divide
    // by zero.
    if (r < 1e-12) return Vec3{0, 0, rear ? -1.0 : 1.0};
    const double theta = r * (cam.fovDeg / 2 * 3.14159265358979323846 / 180);
    const double s = std::sin(theta) / r;
    return Vec3{-dx * s, -dy * s, rear ? -std::cos(theta) : std::cos(theta)};
}

namespace {
// The mount is nearer than anything else the camera sees.
bool hitsMount(const Vec3& origin, const Vec3& dir) {
    // Ray and boxes are both in the LiDAR frame, so the mount moves with the scanner without any
    // pose. Which box is hit does not matter, as all share one colour.
    for (const Box& b : k360MountBody)
        if (intersectBox(b, origin, dir, 1e-9, 10)) return true;
    return false;
}
}  // namespace

// Cuts the picture into two upright squares. With S = 960, the rear lens's column 0 comes from
// column 1919, which undoes the mirroring.
std::pair<RenderedPicture, RenderedPicture> split360Lenses(const RenderedPicture& pic) {
    const int S = pic.w / 2;
    RenderedPicture front, rear;
    for (RenderedPicture* p : {&front, &rear}) {
        p->w = p->h = S;
        p->rgb.resize(size_t(S) * size_t(S) * 3);
    }
    for (int j = 0; j < S && j < pic.h; ++j)
        for (int i = 0; i < S; ++i)
            for (int c = 0; c < 3; ++c) {
                const size_t row = size_t(j) * size_t(pic.w);
                front.rgb[(size_t(j) * S + i) * 3 + c] = pic.rgb[(row + size_t(i)) * 3 + c];
                rear.rgb[(size_t(j) * S + i) * 3 + c] = pic.rgb[(row + size_t(2 * S - 1 - i)) * 3 + c];
            }
    return {std::move(front), std::move(rear)};
}

// Uses a single pose for the whole picture, so the preview has no motion blur.
RenderedPicture render360Picture(const Scene& scene, const Walk& walk, const Sim360Camera& cam, double t,
                                 const ScanSimOptions& o) {
    const Preview360Options& po = o.preview360;
    const int s = std::max(po.supersample, 1), n = s * s;
    const talvex::SE3 pose = walk.pose(t);
    const talvex::SE3 opInv = walk.operatorFrame(t).inverse();
    const RayColour colour{scene, o.operatorVisible};
    RenderedPicture pic;
    pic.w = cam.width;
    pic.h = cam.width / 2;
    pic.rgb.assign(size_t(pic.w) * size_t(pic.h) * 3, 0);
    const Vec3 centre = pose.apply(cam.t);
    const Vec3 mount{double(k360MountAlbedo[0]), double(k360MountAlbedo[1]), double(k360MountAlbedo[2])};
    talvex::parallelFor(pic.h, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j)
            for (int i = 0; i < pic.w; ++i) {
                Vec3 sum;
                for (int a = 0; a < s; ++a)
                    for (int b = 0; b < s; ++b) {
                        const auto dc = unproject360(cam, i + (b + 0.5) / s, double(j) + (a + 0.5) / s);
                        // Outside the image circles stays black.
                        if (!dc) continue;
                        const Vec3 body = cam.R.apply(*dc);
                        // The mount is tested first with the LiDAR-frame direction; only rays that
                        // miss it are turned into the world and traced.
                        sum = sum + (hitsMount(cam.t, body) ? mount : colour(centre, pose.R.apply(body), opInv));
                    }
                uint8_t* px = &pic.rgb[size_t((j * pic.w + i) * 3)];
                for (int c = 0; c < 3; ++c)
                    px[c] = uint8_t(std::clamp(std::lround(sum[c] / n * po.cast[c]), 0L, 255L));
            }
    });
    return pic;
}

std::string writePreview360(const std::string& folder, const ScanSimOptions& o, const Scene& scene, const Walk& walk,
                            int64_t startNs, ScanSimResult& res) {
    namespace fs = std::filesystem;
    const Preview360Options& po = o.preview360;
    const Sim360Camera cam = make360Camera(po);
    std::error_code ec;
    // An error in creating folders is not checked here; it shows when the first file in them
    // cannot be written.
    fs::create_directories(fs::path(folder) / "preview360", ec);
    if (po.lensPictures)
        for (const char* lens : {"lens0", "lens1"}) fs::create_directories(fs::path(folder) / "preview360" / lens, ec);
    JsonText j;
    j.open().nums("cameraFromBody", cam.cameraFromBody()).num("fovDeg", cam.fovDeg).integer("width", cam.width)
        .integer("height", cam.width / 2).close();
    if (!talvex::writeFileAtomically((fs::path(folder) / "truth" / "preview360_mount.json").string(), j.text()))
        return "cannot write preview360_mount.json";
    std::string csv = "# index time tx ty tz qx qy qz qw\n";
    // The rate is tested before the division, and a rate of zero writes no pictures.
    for (int64_t k = 0; po.rate > 0 && double(k) / po.rate <= walk.duration() + 1e-9; ++k) {
        const double t = double(k) / po.rate;
        const RenderedPicture pic = render360Picture(scene, walk, cam, t, o);
        const std::string jpeg = encodePicture(pic, po.jpegQuality);
        if (jpeg.empty()) return "cannot encode a 360 picture";
        std::string name = talvex::formatInt(k);
        // Padding to six digits makes the order of names the order in time: 42 becomes 000042.
        name.insert(0, name.size() < 6 ? 6 - name.size() : 0, '0');
        if (!talvex::writeFileAtomically((fs::path(folder) / "preview360" / (name + ".jpg")).string(), jpeg))
            return "cannot write a 360 picture";
        if (po.lensPictures) {
            // The lens pictures are cut from the raw picture, so they are compressed once, not
            // twice.
            const auto [front, rear] = split360Lenses(pic);
            for (const auto& [lens, p] : {std::pair{"lens0", &front}, std::pair{"lens1", &rear}}) {
                const std::string lensJpeg = encodePicture(*p, po.jpegQuality);
                if (lensJpeg.empty() ||
                    !talvex::writeFileAtomically((fs::path(folder) / "preview360" / lens / (name + ".jpg")).string(),
                                                 lensJpeg))
                    return std::string("cannot write a ") + lens + " picture";
            }
        }
        ++res.previews360;
        const talvex::SE3 pose = walk.pose(t);
        talvex::Quaternion q = pose.R.toQuaternion();
        if (q.w < 0) q = {-q.x, -q.y, -q.z, -q.w};
        csv += talvex::formatInt(k) + " " + formatFixed(double(startNs + std::llround(t * 1e9)) * 1e-9, 6) + " " +
               formatFixed(pose.t.x, 9) + " " + formatFixed(pose.t.y, 9) + " " + formatFixed(pose.t.z, 9) + " " +
               formatFixed(q.x, 12) + " " + formatFixed(q.y, 12) + " " + formatFixed(q.z, 12) + " " +
               formatFixed(q.w, 12) + "\n";
    }
    if (!talvex::writeFileAtomically((fs::path(folder) / "truth" / "preview360.csv").string(), csv))
        return "cannot write preview360.csv";
    return {};
}

// The photo camera stands level whatever the scanner's tilt: only the heading of the LiDAR's x
// axis is used. At heading 0 the centre is 0.093 m ahead, 0.071 m to the left and 0.3 m up, and
// the view is turned 5.2 degrees to the right.
StationPhotoPose stationPhotoPose(const Walk& walk, double t) {
    const talvex::SE3 pose = walk.pose(t);
    const double yaw = std::atan2(pose.R(1, 0), pose.R(0, 0)), psi = yaw - 5.2 * M_PI / 180;
    StationPhotoPose p;
    p.time = t;
    p.centre = pose.t + Vec3{std::cos(yaw) * 0.093 - std::sin(yaw) * 0.071, std::sin(yaw) * 0.093 + std::cos(yaw) * 0.071,
                             0.3};
    // The columns are the picture's right, down and forward directions in the world.
    p.c2w = talvex::Mat3({std::sin(psi), -std::cos(psi), 0}, {0, 0, -1}, {std::cos(psi), std::sin(psi), 0});
    return p;
}

RenderedPicture renderStationPhoto(const Scene& scene, const Walk& walk, const StationPhotoPose& pose, int width,
                                   const ScanSimOptions& o) {
    const talvex::SE3 opInv = walk.operatorFrame(pose.time).inverse();
    const RayColour colour{scene, o.operatorVisible};
    RenderedPicture pic;
    pic.w = width;
    pic.h = width / 2;
    pic.rgb.assign(size_t(pic.w) * size_t(pic.h) * 3, 0);
    talvex::parallelFor(pic.h, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j) {
            // The camera's y points down, so the top row, near -90 degrees, looks up.
            // renderMountedPanorama has y up and the opposite sign.
            const double el = ((double(j) + 0.5) / pic.h - 0.5) * M_PI;
            for (int i = 0; i < pic.w; ++i) {
                const double az = ((i + 0.5) / pic.w - 0.5) * 2 * M_PI;
                const Vec3 d{std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az)};
                const Vec3 c = colour(pose.centre, pose.c2w.apply(d), opInv);
                uint8_t* px = &pic.rgb[size_t((j * pic.w + i) * 3)];
                for (int k = 0; k < 3; ++k) px[k] = uint8_t(std::clamp(std::lround(c[k]), 0L, 255L));
            }
        }
    });
    return pic;
}

// Returns the lines for the button presses, one per stop, and leaves error empty unless a file
// cannot be written.
std::string writeStationPhotos(const std::string& folder, const ScanSimOptions& o, const Scene& scene,
                               const Walk& walk, int64_t startNs, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(folder) / "photos360", ec);
    std::string presses, csv = "# k time cx cy cz x_axis(3) y_axis(3) z_axis(3)\n";
    int k = 0;
    for (const StationTruth& st : walk.stations()) {
        // Half a second into the stop.
        const StationPhotoPose pose = stationPhotoPose(walk, st.t0 + 0.5);
        const std::string jpeg = encodePicture(renderStationPhoto(scene, walk, pose, o.stationPhotoWidth, o), 92);
        const std::string name = "station_" + talvex::formatInt(++k);
        if (jpeg.empty() ||
            !talvex::writeFileAtomically((fs::path(folder) / "photos360" / (name + "_equirect.jpg")).string(), jpeg)) {
            error = "cannot write a station photo";
            return {};
        }
        // The simulator's time goes into the truth file; the press line has the scanner's clock
        // offset taken off.
        const double t = double(startNs) * 1e-9 + pose.time;
        // The scanner stamps the press with its own clock.
        presses += name + ";" + formatFixed(t - o.clockOffsetSeconds, 3) + ";" + talvex::formatInt(k) + "\n";
        csv += talvex::formatInt(k) + " " + formatFixed(t, 6);
        for (const Vec3& v : {pose.centre, pose.c2w.c0, pose.c2w.c1, pose.c2w.c2})
            csv += " " + formatFixed(v.x, 9) + " " + formatFixed(v.y, 9) + " " + formatFixed(v.z, 9);
        csv += "\n";
    }
    if (!talvex::writeFileAtomically((fs::path(folder) / "truth" / "station_photos.csv").string(), csv))
        error = "cannot write station_photos.csv";
    return presses;
}

// Unlike a station photo, this camera is fixed to the scanner and tilts with it. rotation takes
// camera directions into the LiDAR frame, and lever is the camera's centre there.
RenderedPicture renderMountedPanorama(const Scene& scene, const Walk& walk, const Mat3& rotation, const Vec3& lever,
                                      double t, int width, const ScanSimOptions& o) {
    const talvex::SE3 pose = walk.pose(t);
    const talvex::SE3 opInv = walk.operatorFrame(t).inverse();
    const RayColour colour{scene, o.operatorVisible};
    const Vec3 centre = pose.apply(lever);
    const Mat3 worldFromCamera = pose.R.mul(rotation);
    RenderedPicture pic;
    pic.w = width;
    pic.h = width / 2;
    pic.rgb.assign(size_t(pic.w) * size_t(pic.h) * 3, 0);
    talvex::parallelFor(pic.h, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j) {
            const double el = (0.5 - (double(j) + 0.5) / pic.h) * M_PI;
            for (int i = 0; i < pic.w; ++i) {
                const double az = ((i + 0.5) / pic.w - 0.5) * 2 * M_PI;
                const Vec3 d{std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az)};
                const Vec3 c = colour(centre, worldFromCamera.apply(d), opInv);
                uint8_t* px = &pic.rgb[size_t((j * pic.w + i) * 3)];
                for (int k = 0; k < 3; ++k) px[k] = uint8_t(std::clamp(std::lround(c[k]), 0L, 255L));
            }
        }
    });
    return pic;
}

// Finds the mount rotation that keeps the video upright on average: the world's vertical, seen
// from the LiDAR every half second, is summed and scaled to length one. The start must lie before
// the walk's end, or there is no sample to scale.
Vec3 uprightVideo360Mount(const ScanSimOptions& o, const Vec3& turn) {
    const Walk walk = makeWalk(o);
    Vec3 up;
    for (double t = o.video360.startSeconds; t < walk.duration(); t += 0.5)
        up += walk.pose(t).R.transpose().apply({0, 0, 1});
    up = up / talvex::norm(up);
    // Takes the vertical part out of the LiDAR's x axis, leaving the level forward direction. The
    // two must not be parallel.
    Vec3 x = Vec3{1, 0, 0} - up * up.x;
    x = x / talvex::norm(x);
    const Mat3 level(talvex::cross(up, x), up, x);
    // turn is applied in the levelled camera's own axes, and the result has the axis-angle form
    // that writeVideo360 expects in rotation.
    return talvex::logSO3(level.mul(talvex::expSO3(turn)));
}

std::string writeVideo360(const std::string& folder, const ScanSimOptions& o, const Scene& scene, const Walk& walk,
                          int64_t startNs, ScanSimResult& res) {
    namespace fs = std::filesystem;
    namespace dido = quarlis::testing::dido;
    const Video360Options& vo = o.video360;
    // A multiple of four makes the half-size height even: 1922 becomes 1920 x 960.
    const int W = std::max(4, vo.width / 4 * 4), H = W / 2;
    const double duration =
        vo.durationSeconds > 0 ? vo.durationSeconds : std::max(0.0, walk.duration() - vo.startSeconds);
    // Counts the pictures at both ends: 2 s at 30 per second gives 61.
    const int64_t nFrames = int64_t(std::floor(duration * vo.fps + 1e-9)) + 1;
    if (!(vo.fps > 0) || nFrames < 2) return "the 360 video needs a positive frame rate and duration";
    const Mat3 R = talvex::expSO3(vo.rotation);
    const fs::path dir = fs::path(folder) / "360";
    std::error_code ec;
    fs::create_directories(dir, ec);

    // The stitched views, undone into the two lenses by the video writer.
    dido::Frames panoramas;
    panoramas.width = W;
    panoramas.height = H;
    // All pictures stay in memory until the video is written, about 5.5 MB each at 1920 x 960.
    panoramas.rgb.reserve(size_t(nFrames));
    for (int64_t k = 0; k < nFrames; ++k) {
        const RenderedPicture pic =
            renderMountedPanorama(scene, walk, R, vo.lever, vo.startSeconds + double(k) / vo.fps, W, o);
        panoramas.rgb.emplace_back(reinterpret_cast<const char*>(pic.rgb.data()), pic.rgb.size());
    }

    // The camera's gyroscope: its IMU axes are the picture axes (x, y, z) ->
    // (-z, x, -y) seen the other way; degrees per second in counts of
    // -2000 / 32768, stamped in microseconds from a time base, 168.4 ms ahead
    // of the video.
    const Mat3 camFromImu{{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}};
    // Goes from LiDAR to camera with the inverse mount, then from camera to IMU.
    const Mat3 imuFromLidar = camFromImu.transpose().mul(R.transpose());
    constexpr double kCount = -2000.0 / 32768.0;
    constexpr int64_t kT0 = 987654321;
    Rng rng(o.seed, 0x360360, 1);
    std::vector<dido::Imu20> words;
    for (int64_t i = 0;; ++i) {
        // The samples run from gyroStartMs to the video's end. The rate must be positive, or the
        // loop would not reach its break.
        const double tMs = vo.gyroStartMs + double(i) * 1000.0 / vo.gyroRate;
        if (tMs > duration * 1000) break;
        const Vec3 g = imuFromLidar.apply(walk.state(vo.startSeconds + tMs / 1000).angularRate) * (180 / M_PI) +
                       Vec3{rng.normal(), rng.normal(), rng.normal()} * vo.gyroNoiseDegPerS;
        // Stored words A, B, C give the rates (A, C, B) times the count.
        const int A = int(std::lround(g.x / kCount)), B = int(std::lround(g.z / kCount)),
                  C = int(std::lround(g.y / kCount));
        words.push_back({uint64_t(kT0 + std::llround((tMs + 168.4) * 1000.0)), {0, 0, 0}, {A, B, C}});
    }
    const std::string video = (dir / "VID_0001.dido").string();
    if (std::string error = dido::writeDidoFromPanoramas(video, panoramas, dido::gyroTrailer(kT0, words),
                                                         {vo.fps, false});
        !error.empty())
        return error;
    res.video360Path = video;

    // The first picture's time on the simulator's clock, in milliseconds; the gyroscope's time
    // base plays no part in it.
    const double offsetMs = (double(startNs) * 1e-9 + vo.startSeconds) * 1000;
    JsonText j;
    j.open()
        .nums("rotation_axis_angle", {vo.rotation.x, vo.rotation.y, vo.rotation.z})
        .nums("translation_lidar", {vo.lever.x, vo.lever.y, vo.lever.z})
        .num("offset_ms", offsetMs)
        .str("video", "360/VID_0001.dido")
        .integer("width", W)
        .num("fps", vo.fps)
        .num("duration", duration)
        .close();
    if (!talvex::writeFileAtomically((fs::path(folder) / "truth" / "video360.json").string(), j.text()))
        return "cannot write video360.json";
    return {};
}

}  // namespace quarlis::scansim
