/*
 * Builds a camera for the colouriser from a 360-degree video lying beside a scan. The video's
 * gyroscope is matched with the scan's to find the clock offset and a first rotation, and the
 * stretch both cover is stitched by ffmpeg into panoramas in a private work folder. The mount then
 * takes shape in a fixed order, each step starting from the one before: level, heading, a known
 * mount if one fits, refinement, and a polish per frame. A step that cannot go on logs its reason
 * and returns nothing, so the caller can do without this camera.
 */
#include "engine/colour/external360/build360.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/colour/external360/mount_refine.h"
#include "engine/colour/external360/outside_tools.h"
#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/program_paths.h"
#include "engine/core/common/progress.h"
#include "engine/core/common/work_folder.h"
#include "engine/core/geometry/rigid.h"

namespace talvex::External360 {

namespace {

namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;
// stitchFilter spells out the same 0.8 in its fps filter, and readPanoramas derives the time of
// each picture from this constant, so the two must change together.
constexpr double kRate = 0.8;  // panoramas per second of video
const std::string kPrefix = "360 externe : ";
const std::string kGiveUp = " → caméra Doduz";

double degrees(double radians) { return radians * 180 / kPi; }
// The angle of the single turn that leads from A to B, in degrees; swapping A and B gives the same
// value.
double angleBetween(const Mat3& A, const Mat3& B) { return degrees(norm(logSO3(A.transpose().mul(B)))); }

std::string fixed(double v, int decimals) { return formatFixed(v, decimals); }
std::string signedFixed(double v, int decimals) { return formatFixedSigned(v, decimals); }
std::string integer(int64_t v) { return formatInt(v); }

// Elements that are not numbers are skipped before counting, so [1, "a", 2, 3] still gives (1, 2,
// 3). With more or fewer than three numbers there is no vector.
std::optional<Vec3> vec3Of(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return std::nullopt;
    std::vector<double> values;
    for (const auto& v : *it)
        if (v.is_number()) values.push_back(v.get<double>());
    if (values.size() != 3) return std::nullopt;
    return Vec3{values[0], values[1], values[2]};
}

std::optional<nlohmann::json> readJsonObject(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text)) return std::nullopt;
    // The false turns parse exceptions off; malformed text comes back as a discarded value and is
    // rejected below.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::string jsonArray(const Vec3& v) {
    return "[" + formatShortest(v.x) + ", " + formatShortest(v.y) + ", " + formatShortest(v.z) + "]";
}

// Leaves the mount in use beside the video, in the keys readMountFile reads for rotation and
// translation. A failed write is ignored, as the camera does not depend on this file.
void writeUsedMount(const std::string& video, const Mat3& R, const Vec3& t, bool refined) {
    const fs::path p(video);
    // Going through a JSON string gives the name its quotes and escapes; the replace handler in
    // dump keeps bytes that are not valid UTF-8 from throwing.
    nlohmann::json name = p.filename().string();
    const std::string text = "{\n  \"rotation_axis_angle\": " + jsonArray(logSO3(R)) +
                             ",\n  \"translation_lidar\": " + jsonArray(t) + ",\n  \"video\": " +
                             name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             ",\n  \"raffine\": " + (refined ? "true" : "false") + "\n}\n";
    writeFileAtomically((p.parent_path() / "montage_utilise.json").string(), text);
}

// A directory is listed in no guaranteed order, and both users need one: readPanoramas takes a
// picture's time from its place in the list, and chooseMount settles equal distances by it. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> sortedEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Puts the video's two streams side by side as one double fisheye picture and remaps that to an
// equirectangular one. The fps filter comes before v360, so the costly remapping is done just for
// the frames that are kept.
std::string stitchFilter(int64_t W, int64_t H, bool hflip) {
    return "[0:0][0:1]hstack[du];[du]fps=0.8,v360=input=dfisheye:output=equirect:ih_fov=193:iv_fov=193:w=" +
           integer(W) + ":h=" + integer(H) + (hflip ? ",hflip" : "") + "[out]";
}

// Reads "x,y,z". Empty pieces and pieces that are no finite number are skipped, and exactly three
// values must be left: "0,,0.1,0.4" gives (0, 0.1, 0.4), while "0,0.4" gives none.
std::optional<Vec3> imposedLever(const std::string& text) {
    std::vector<double> values;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string_view piece(text.data() + start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;
        if (const auto v = parseDouble(piece); v && std::isfinite(*v)) values.push_back(*v);
    }
    if (values.size() != 3) return std::nullopt;
    return Vec3{values[0], values[1], values[2]};
}

std::optional<MountFile> readMountFile(const std::string& path, bool needEmpreinte) {
    const auto j = readJsonObject(path);
    if (!j) return std::nullopt;
    MountFile m;
    m.nom = fs::path(path).stem().string();
    const auto r = vec3Of(*j, "rotation_axis_angle"), t = vec3Of(*j, "translation_lidar");
    const auto e = vec3Of(*j, "empreinte_axis_angle");
    if (!r || !t || (needEmpreinte && !e)) return std::nullopt;
    m.rotation = *r;
    m.translation = *t;
    if (e) m.empreinte = *e;
    const auto raffiner = j->find("raffiner");
    // Refinement is the default: nothing but an explicit JSON false switches it off, and a missing
    // key or a value of another type counts as true.
    m.raffiner = raffiner == j->end() || !raffiner->is_boolean() || raffiner->get<bool>();
    return m;
}

// Starts from the estimate R1 and t0 and replaces it when a known mount fits. Library mounts are
// recognised by their fingerprint, compared with the rotation the gyroscopes gave. The single
// calibrated file is looked at just when the library holds no readable mount. With
// DODUZ_360_MONTAGE=0, or without a support folder, the estimate stands.
MountChoice chooseMount(const Mat3& syncR, const Mat3& R1, const Vec3& t0, bool capMeasured) {
    MountChoice m{R1, t0};
    const std::string support = applicationSupportFolder();
    if (envIs("DODUZ_360_MONTAGE", "0") || support.empty()) return m;
    std::optional<MountFile> candidate;
    double ecart = 0;
    const std::string library = support + "/montages_360";
    for (const std::string& n : sortedEntries(library)) {
        if (fs::path(n).extension() != ".json") continue;
        const auto file = readMountFile(library + "/" + n, true);
        if (!file) continue;
        const double dev = angleBetween(expSO3(file->empreinte), syncR);
        // The strict comparison lets the first name in sorted order win when two mounts are
        // equally near.
        if (!candidate || dev < ecart) {
            candidate = file;
            ecart = dev;
        }
    }
    // A nearest fingerprint 10° or more away is reported as unknown and the estimate stays. The
    // calibrated file is not tried in that case either.
    if (candidate && ecart < 10) {
        elog(kPrefix + "montage « " + candidate->nom + " » RECONNU (empreinte à " + fixed(ecart, 1) + "°)" +
             (candidate->raffiner ? " — raffiné" : " — appliqué tel quel"));
        m.R = expSO3(candidate->rotation);
        m.t = candidate->translation;
        m.known = true;
        m.skipRefine = !candidate->raffiner;
    } else if (candidate) {
        elog(kPrefix + "montage INCONNU (le plus proche : « " + candidate->nom + " » à " + fixed(ecart, 0) +
             "°) → estimation automatique ; étalonnez ce montage avec les cibles RSCAL");
        // A notice already set is not overwritten.
        if (Notice::get().empty()) Notice::set("montage_360_inconnu");
    } else if (const auto single = readMountFile(support + "/montage_360.json", false)) {
        const Mat3 Rm = expSO3(single->rotation);
        const double dev = angleBetween(Rm, R1);
        // The file has no fingerprint check, so its rotation is held against R1 instead. It is
        // turned down for being more than 15° off just when the heading was really measured; a
        // heading taken from the gyroscope is too weak to overrule a calibration.
        if (dev > 15 && capMeasured) {
            elog(kPrefix + "montage calibré (montage_360.json) contredit par la mesure de cap (écart " + fixed(dev, 0) +
                 "°) → ignoré");
        } else {
            elog(kPrefix + "montage CALIBRÉ chargé (montage_360.json, écart à la mesure " + fixed(dev, 1) + "°)");
            m.R = Rm;
            m.t = single->translation;
            m.known = true;
        }
    }
    return m;
}

Mat3 withHeadingOf(const Mat3& level, const Mat3& heading) {
    // M = level^T heading, read as a turn about the camera's y axis.
    const Mat3 M = level.transpose().mul(heading);
    // For a pure turn by phi about y, the two arguments are 2 sin phi and 2 cos phi: 30° gives 1
    // and 1.732, and atan2 returns 30°. If M also tilts, the tilt is left out.
    const double phi = std::atan2(M(0, 2) - M(2, 0), M(0, 0) + M(2, 2));
    // Turning about the camera's own y axis leaves that axis where level put it, so the upright
    // stance survives and the heading alone changes.
    return level.mul(expSO3({0, phi, 0}));
}

Mat3 gyroMountPrior(const Mat3& syncR) {
    // The camera's gyroscope reads R^T * (the body's rate) in its own axes,
    // which camFromImu turns into the panorama's.
    return syncR.transpose().mul(camFromImu.transpose());
}

namespace {

std::optional<BuiltCam> giveUp(const std::string& why) {
    elog(kPrefix + why + kGiveUp);
    return std::nullopt;
}

// The camera's gyroscope: the video's trailer, else the extraction tool's imu.csv.
std::optional<std::vector<GyroSample>> cameraGyro(const std::string& video, const WorkFolder& work,
                                                  const ToolFinder& locate) {
    const std::string videoName = fs::path(video).filename().string();
    std::optional<std::vector<GyroSample>> camera = loadImuFromDidoTrailer(video);
    if (camera) {
        elog(kPrefix + videoName + " — télémétrie lue dans la remorque (" + integer(int64_t(camera->size())) +
             " mesures)");
        return camera;
    }
    elog(kPrefix + videoName + " — remorque illisible, extraction IMU par clipsift…");
    // The tool writes its result into the work folder, so without one it is not started. A missing
    // tool, a failed run or an unreadable table leaves the result empty, and build gives up.
    if (const auto clipsift = locate("clipsift"); clipsift && !work.path().empty()) {
        if (run(*clipsift, {video, work.path(), "99999", "1"}, 1800) == 0) camera = loadImuCsv(work.path() + "/imu.csv");
    }
    return camera;
}

// The panoramas' width (DODUZ_360_W, else 2400).
int64_t panoramaWidth() {
    // The height is W / 2, so a width under 2 would leave no rows at all; that is why the lower
    // bound is 2 and not 1.
    int64_t W = 2400;
    if (const auto w = getEnv("DODUZ_360_W")) {
        // A width that is no positive whole number keeps the default.
        if (const auto v = parseInt(*w); v && *v >= 2 && *v <= 65536) W = *v;
    }
    return W;
}

// The video's stretch from `start` for `duration` seconds stitched into
// equirectangular pictures in the work folder; false when ffmpeg fails.
bool stitchVideo(const std::string& ffmpeg, const std::string& video, const WorkFolder& work, double start,
                 double duration, int64_t W, int64_t H) {
    elog(kPrefix + "assemblage équirect " + fixed(duration, 0) + " s de vidéo (" + integer(W) + "×" + integer(H) + ", " +
         fixed(kRate, 1) + " img/s)…");
    Progress::setStage("video360");
    const bool hflip = !envIs("DODUZ_360_HFLIP", "0");
    // The video as a file: URL, so that no name reads as a protocol.
    const std::vector<std::string> args = {"-y",        "-loglevel", "error",
                                           "-ss",       fixed(start, 3),
                                           "-t",        fixed(duration, 3),
                                           "-i",        "file:" + video,
                                           "-filter_complex", stitchFilter(W, H, hflip),
                                           "-map",      "[out]",
                                           "-q:v",      "3",
                                           work.path() + "/eq_%05d.jpg"};
    // The pictures go into the work folder, so ffmpeg is not started when that could not be made.
    const bool ok = !work.path().empty() && runFfmpegWithProgress(ffmpeg, args, duration, 3600) == 0;
    if (ok) Progress::setStage("video360");
    return ok;
}

// The stitched panoramas, each at the middle of its 1.25 s slot (scan time: video time + off).
std::vector<Panorama> readPanoramas(const WorkFolder& work, double start, double off) {
    std::vector<Panorama> frames;
    std::vector<std::string> names;
    for (const std::string& n : sortedEntries(work.path()))
        if (n.rfind("eq_", 0) == 0 && fs::path(n).extension() == ".jpg") names.push_back(n);
    // The file numbers are padded with zeros, so name order is time order. i counts names, not
    // pictures read: a file that cannot be read leaves a gap and does not shift the times of those
    // after it.
    for (size_t i = 0; i < names.size(); ++i) {
        auto bytes = std::make_shared<Bytes>();
        std::string text;
        if (!readWholeFile(work.path() + "/" + names[i], text)) continue;
        bytes->assign(text.begin(), text.end());
        // With start 10 s and off 2 s, the first picture gets 10 + 0.5 / 0.8 + 2 = 12.625 s and
        // the second 13.875 s.
        frames.push_back({start + (double(i) + 0.5) / kRate + off, std::move(bytes)});
    }
    return frames;
}

// The lever arm: imposed by DODUZ_360_LEVIER, else 0.5 m up.
Vec3 leverArm(bool& imposed) {
    // A value that does not give three numbers keeps this default and leaves imposed false, so
    // refineMount will not apply the tight limits meant for a given lever.
    Vec3 t0{0, 0, 0.5};
    imposed = false;
    if (const auto lever = getEnv("DODUZ_360_LEVIER")) {
        if (const auto v = imposedLever(*lever)) {
            t0 = *v;
            imposed = true;
            elog(kPrefix + "bras de levier IMPOSÉ (" + fixed(t0.x, 3) + ", " + fixed(t0.y, 3) + ", " + fixed(t0.z, 3) +
                 ") m");
        }
    }
    return t0;
}

// The level prior turned to the heading the panoramas measure against the
// cloud; without a measured heading the gyroscope's is kept: the level
// prior turned about its up axis as the gyroscope's mount is.
Mat3 measuredHeading(const Mat3& Rlevel, const Mat3& Rgyro, const Vec3& t0, const std::vector<Panorama>& frames,
                     const PointCloud& cloud, std::span<const TrajPose> trajectory, bool& capMeasured) {
    const bool debug = getEnv("DODUZ_360_DEBUG").has_value();
    // The answer for both early returns below; a measured heading replaces it altogether and is
    // not added to it.
    Mat3 R1 = withHeadingOf(Rlevel, Rgyro);
    capMeasured = false;
    const auto m1 = measureCap(Rlevel, t0, frames, cloud, trajectory, 24);
    if (!m1) {
        elog(kPrefix + "cap NON mesurable (trop peu de panoramas exploitables) → cap du gyroscope conservé");
        return R1;
    }
    // Fewer than five panoramas that agree are too few to overrule the gyroscope.
    if (m1->agree < 5) {
        elog(kPrefix + "cap NON mesurable (" + integer(m1->agree) + " panoramas d'accord sur " + integer(m1->sharp) +
             " nets, " + integer(m1->tested) + " testés) → cap du gyroscope conservé");
        return R1;
    }
    const double h = m1->capDeg * kPi / 180;
    // Starts again from the level prior and turns it by the measured angle with its sign reversed:
    // a measurement of +30° becomes a turn of -30° about y.
    R1 = Rlevel.mul(expSO3({0, -h, 0}));
    elog(kPrefix + "cap mesuré " + signedFixed(m1->capDeg, 1) + "° (" + integer(m1->agree) +
         " panoramas d'accord sur " + integer(m1->sharp) + " nets, " + integer(m1->tested) + " testés, dispersion " +
         fixed(m1->dispersionDeg, 1) + "°) — appliqué");
    if (debug)
        elog(kPrefix + "[debug] pics de corrélation moyens — direct " + fixed(m1->peakDirect, 3) + ", miroir " +
             fixed(m1->peakMirror, 3));
    // A wide spread is a warning and no more: the heading stays applied and still counts as
    // measured.
    if (m1->dispersionDeg > 20) elog(kPrefix + "ATTENTION dispersion du cap > 20° — mesure peu fiable");
    // Measures again with the corrected mount, where the residue should be near zero. The result
    // goes to the log and changes nothing.
    if (const auto m2 = measureCap(R1, t0, frames, cloud, trajectory, 24))
        elog(kPrefix + "vérification du cap après correction — résidu " + signedFixed(m2->capDeg, 1) + "° (" +
             integer(m2->agree) + " d'accord / " + integer(m2->sharp) + " nets / " + integer(m2->tested) +
             " testés)");
    capMeasured = true;
    if (debug) {
        // R1 already holds a turn of -h, so adding 2h gives +h, the correction with the opposite
        // sign. It lets the log show which sign leaves the smaller residue.
        if (const auto m3 = measureCap(R1.mul(expSO3({0, 2 * h, 0})), t0, frames, cloud, trajectory, 24))
            elog(kPrefix + "[debug] signe opposé — résidu " + signedFixed(m3->capDeg, 1) + "° (" +
                 integer(m3->agree) + "/" + integer(m3->sharp) + "/" + integer(m3->tested) + ")");
    }
    return R1;
}

// Whether the mount is refined (DODUZ_360_RAFFINER, else unless the mount says not to).
bool refinementWanted(const MountChoice& mount) {
    if (envIs("DODUZ_360_RAFFINER", "1")) return true;
    if (envIs("DODUZ_360_RAFFINER", "0")) return false;
    // skipRefine is set by a library mount alone; the calibrated file and the estimate are refined
    // by default.
    return !mount.skipRefine;
}

// The mount refined within the limits of what is known of it.
void refineMount(Mat3& R, Vec3& t, bool known, bool leverImposed, bool capMeasured,
                 const std::vector<Panorama>& frames, const PointCloud& cloud, std::span<const TrajPose> trajectory) {
    // The more is known of the mount, the less it may move. These first limits are for a plain
    // estimate, where 1e9 leaves the rotation practically free. The tests run from the most to the
    // least trusted source, so a known mount keeps its own limits even when a lever was imposed
    // too.
    double maxTrans = 1.2, maxRot = 1e9;
    if (known) {
        maxTrans = 0.12;
        maxRot = 0.15;
    } else if (leverImposed) {
        maxTrans = 0.05;
        maxRot = 0.15;
        // DODUZ_360_MAXROT is read in this branch alone; text that is no number falls back to
        // 0.15.
        if (const auto v = getEnv("DODUZ_360_MAXROT")) maxRot = parseDouble(*v).value_or(0.15);
    } else if (capMeasured) {
        maxTrans = 0.5;
        maxRot = 0.15;
    }
    std::tie(R, t) = refine(R, t, frames, cloud, trajectory, maxTrans, maxRot);
}

BuiltCam builtCamera(int64_t W, const Mat3& R, const Vec3& t, std::vector<Panorama> frames, double corr,
                     std::optional<std::vector<Mat3>> perFrame) {
    BuiltCam cam;
    cam.calib.width = W;
    // An equirectangular picture spans 360° by 180°, so it is twice as wide as it is high.
    cam.calib.height = W / 2;
    cam.calib.extrinsicRotation = logSO3(R);
    cam.calib.extrinsicTranslation = t;
    cam.calib.name = "insta360";
    cam.calib.deviceModel.clear();
    cam.calib.flip180 = false;
    cam.calib.model = CameraCalibration::Model::equirect;
    cam.calib.poly.clear();
    cam.calib.maxIncidentAngle = 120;
    cam.calib.convention = CameraCalibration::Convention::rotationTranslation;
    cam.frames = std::move(frames);
    cam.corr = corr;
    // Empty when the mount was not refined, since build skips the polish then.
    cam.perFrameRt = std::move(perFrame);
    return cam;
}

}  // namespace

std::optional<BuiltCam> build(const std::string& projectFolder, std::span<const ImuSample> imu,
                              const PointCloud& cloud, std::span<const TrajPose> trajectory,
                              const ToolFinder& findTool) {
    const ToolFinder locate = findTool ? findTool : ToolFinder([](const std::string& n) { return locateTool(n); });
    const auto video = findDido(projectFolder);
    // Returns without a log line, as does the next test: a project with no such video, or a scan
    // too small to use, is no failure to report.
    if (!video) return std::nullopt;
    if (trajectory.empty() || cloud.count() <= 10000) return std::nullopt;
    const auto ffmpeg = locate("ffmpeg");
    if (!ffmpeg) return giveUp("ffmpeg introuvable");
    // A private folder (not a guessable name in the shared temporary folder),
    // removed on every return once any child has been reaped.
    const WorkFolder work("x4-");
    const std::optional<std::vector<GyroSample>> camera = cameraGyro(*video, work, locate);
    if (!camera) return giveUp("échec extraction IMU");

    const std::vector<GyroSample> scan = scanGyro(imu);
    const auto sync = gyroSync(*camera, scan);
    // Written as a negated >= so that a correlation that is NaN is turned down as well; the
    // duration test below has the same form.
    if (!sync || !(sync->corr >= 0.85)) return giveUp("synchro gyro insuffisante");
    elog(kPrefix + "synchro OK (corrélation " + fixed(sync->corr, 2) + ", décalage " + fixed(sync->offsetMs / 1000, 3) +
         " s)");

    // Overlap in video seconds.
    const double off = sync->offsetMs / 1000;
    // Scan time less off is video time. For a scan from 100 to 400 s, off 40 and gyroscope data
    // from 0 to 300 s, start is max(60, 0.5) = 60, end is min(360, 299.5) = 299.5 and the duration
    // 239.5 s. The half second keeps clear of both ends of the camera's data.
    const double start = std::max(trajectory.front().time - off, camera->front().tMs / 1000 + 0.5);
    const double end = std::min(trajectory.back().time - off, camera->back().tMs / 1000 - 0.5);
    const double duration = end - start;
    if (!(duration > 15)) return giveUp("recouvrement vidéo/scan trop court");

    const int64_t W = panoramaWidth();
    if (!stitchVideo(*ffmpeg, *video, work, start, duration, W, W / 2)) return giveUp("échec assemblage ffmpeg");
    std::vector<Panorama> frames = readPanoramas(work, start, off);
    // 15 s at 0.8 pictures per second make about 12, so even the shortest accepted stretch can
    // lose one or two unreadable files.
    if (frames.size() < 10) return giveUp("trop peu de frames assemblées");
    elog(kPrefix + integer(int64_t(frames.size())) + " frames équirect — raffinement du montage…");

    // Priors, lever arm, heading.
    const Mat3 Rgyro = gyroMountPrior(sync->R);
    const Mat3 Rlevel = levelPrior(frames, trajectory);
    bool leverImposed = false;
    const Vec3 t0 = leverArm(leverImposed);
    elog(kPrefix + "a priori caméra droite (haut du monde dans le corps du lidar) ; écart au repère du gyroscope " +
         fixed(angleBetween(Rgyro, Rlevel), 0) + "°");
    bool capMeasured = false;
    const Mat3 R1 = measuredHeading(Rlevel, Rgyro, t0, frames, cloud, trajectory, capMeasured);

    // Mount: a recognised library mount, else the calibrated file, else the estimate.
    const MountChoice mount = chooseMount(sync->R, R1, t0, capMeasured);
    // Copies, because refineMount changes both in place.
    Mat3 R = mount.R;
    Vec3 t = mount.t;
    const bool refined = refinementWanted(mount);
    if (refined) refineMount(R, t, mount.known, leverImposed, capMeasured, frames, cloud, trajectory);

    // Comes after the refinement, so the file records the mount really used.
    writeUsedMount(*video, R, t, refined);
    elog(kPrefix + "polissage des poses par frame…");
    std::optional<std::vector<Mat3>> perFrame;
    // The polish starts from the refined mount and reads the frames, so it must run before they
    // are moved into the camera below.
    if (refined) perFrame = polishPerFrame(R, t, frames, cloud, trajectory);
    // The polish gives camera-to-body mounts; the colouriser and the exports
    // take each frame's rotation the other way, body to camera.
    if (perFrame)
        for (Mat3& m : *perFrame) m = m.transpose();
    return builtCamera(W, R, t, std::move(frames), sync->corr, std::move(perFrame));
}

}  // namespace talvex::External360
