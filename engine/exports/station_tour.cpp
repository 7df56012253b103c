// The station tour: the tripod stations' 360 photos placed on the cloud by the
// fixed mounting model and the rigid mount estimated over all shots, written
// through the street-view writer into the output folder's "Visite virtuelle".
#include "engine/exports/station_tour.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <regex>
#include <set>

#include "engine/colour/camera_calibration.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/exports/e57_export.h"
#include "engine/exports/streetview_export.h"

namespace talvex::StationTour {
namespace {

namespace fs = std::filesystem;
constexpr double kPi = std::numbers::pi;

// A whole field, no blanks around it: "12", "-3", "+4".
std::optional<int64_t> wholeInt(std::string_view s) {
    if (s.empty()) return std::nullopt;
    size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int64_t v = 0;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(b, s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> wholeDouble(std::string_view s) {
    if (s.empty() || std::isspace(uint8_t(s.front())) || std::isspace(uint8_t(s.back()))) return std::nullopt;
    const auto v = parseDouble(s);
    // A time that is not finite places nothing.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = line.find(';', start);
        out.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// The index names a photo by its file name only: its last path component,
// never "." or "..", so a line cannot reach outside the photo folders.
std::optional<std::string> baseName(const std::string& field) {
    const size_t slash = field.find_last_of("/\\");
    std::string name = slash == std::string::npos ? field : field.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// The tour's own files in its folder: what a build replaces.
bool tourFile(const std::string& name) {
    static const std::regex own(R"(eq[0-9]{5}\.(jpg|depth)|nodes\.json|minimap\.(png|json))");
    return std::regex_match(name, own);
}

std::string sameFileKey(const fs::path& p) {
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : c.string();
}

double deg(double r) { return r * 180.0 / kPi; }

// Moves the street-view folder's files into the tour folder, replacing the
// tour files of an earlier build and keeping everything else there, the
// photos this build read above all. An empty text on success, else why not.
std::string placeTour(const fs::path& staged, const fs::path& tour, const std::set<std::string>& photos) {
    std::error_code ec;
    const auto st = fs::symlink_status(tour, ec);
    if (fs::exists(st) && !fs::is_directory(st)) return "« " + tour.filename().string() + " » n'est pas un dossier";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staged, ec)) names.push_back(e.path().filename().string());
    if (ec) return ec.message();
    for (const std::string& n : names)
        if (photos.count(sameFileKey(tour / n)))
            return "« " + n + " » est une photo de la visite";
    fs::create_directories(tour, ec);
    if (ec) return ec.message();
    std::vector<fs::path> earlier;
    for (const auto& e : fs::directory_iterator(tour, ec))
        if (tourFile(e.path().filename().string()) && !photos.count(sameFileKey(e.path()))) earlier.push_back(e.path());
    for (const fs::path& old : earlier) {
        std::error_code rm;
        fs::remove(old, rm);
    }
    for (const std::string& n : names) {
        fs::rename(staged / n, tour / n, ec);
        if (ec) return ec.message();
    }
    fs::remove(staged, ec);
    return {};
}

}  // namespace

std::vector<Prise> prises(const std::string& scanDir) {
    std::vector<Prise> out;
    std::string text;
    if (!readWholeFile(scanDir + "/photos360/index.csv", text) || sanitizeUtf8(text) != text) return out;
    static const char* const kFolders[] = {"ExportPhoto360-Jpg", "photos360", kFolder};
    for (const std::string& line : lignes(text, true)) {
        const std::vector<std::string> f = splitFields(line);
        if (f.size() < 3) continue;
        const auto t = wholeDouble(f[1]);
        const auto station = wholeInt(f[2]);
        const auto base = baseName(f[0]);
        if (!t || !station || !base) continue;
        std::vector<std::string> candidates;
        if (*base == "video") {
            char buf[64];
            std::snprintf(buf, sizeof buf, "station_%02lld", (long long)*station);
            candidates = {std::string(buf) + "_equirect.jpg", std::string(buf) + ".jpg"};
        } else {
            candidates = {*base + "_equirect.jpg", *base + ".jpg"};
        }
        std::optional<std::string> found;
        for (const char* folder : kFolders) {
            for (const std::string& c : candidates) {
                const std::string path = scanDir + "/" + folder + "/" + c;
                std::error_code ec;
                if (fs::is_regular_file(path, ec)) {
                    found = path;
                    break;
                }
            }
            if (found) break;
        }
        if (found) out.push_back({*t, *found, *station});
    }
    std::stable_sort(out.begin(), out.end(), [](const Prise& a, const Prise& b) { return a.t < b.t; });
    return out;
}

Mat3 nearestRotation(const Mat3& A) {
    Mat3 X = A;
    const double s = norm(A.c0);
    if (s > 1e-9) X = scaleMat3(A, 1.0 / s);
    for (int k = 0; k < 20; ++k) {
        const Mat3 XtX = X.transpose().mul(X);
        X = scaleMat3(X.mul(add(scaleMat3(Mat3::identity(), 3.0), XtX, -1.0)), 0.5);
    }
    return X;
}

namespace {

// A shot with its photo's bytes and the pose nearest in time; none when the
// photo does not read or the shot lies past the trajectory.
std::optional<Prep> prepared(const Prise& shot, const std::vector<TrajPose>& traj) {
    std::string bytes;
    if (!readWholeFile(shot.url, bytes)) return std::nullopt;
    size_t e = 1;
    while (e < traj.size() && !(traj[e].time >= shot.t)) ++e;
    if (e == traj.size()) return std::nullopt;
    const TrajPose& pose =
        std::fabs(traj[e - 1].time - shot.t) <= std::fabs(traj[e].time - shot.t) ? traj[e - 1] : traj[e];
    const Mat3& R = pose.pose.R;
    const double yaw = std::atan2(R(1, 0), R(0, 0));
    const double psi = yaw + dpsiDeg * kPi / 180.0;
    Prep p;
    p.p = shot;
    p.jpeg.assign(bytes.begin(), bytes.end());
    p.R = R;
    p.c2w0 = Mat3({std::sin(psi), -std::cos(psi), 0}, {0, 0, -1}, {std::cos(psi), std::sin(psi), 0});
    const Vec3& t = pose.pose.t;
    p.centre = {t.x + std::cos(yaw) * dh.x - std::sin(yaw) * dh.y, t.y + std::sin(yaw) * dh.x + std::cos(yaw) * dh.y,
                t.z + dh.z + dz};
    return p;
}

// The shots within 8 s of a station's window (all of them when no station is known).
std::vector<Prep> preparedShots(const std::vector<Prise>& shots, const std::vector<TrajPose>& traj,
                                const std::vector<StationInfo>& stations) {
    std::vector<Prep> preps;
    for (const Prise& shot : shots) {
        if (!stations.empty() && std::none_of(stations.begin(), stations.end(), [&](const StationInfo& s) {
                return s.t0 - 8 <= shot.t && shot.t <= s.t1 + 8;
            }))
            continue;
        if (auto p = prepared(shot, traj)) preps.push_back(std::move(*p));
    }
    return preps;
}

// What the panorama writer takes per shot.
struct PosedFrames {
    std::vector<ImageColorizer::Picture> frames;
    std::vector<Mat3> rt;
    std::vector<Vec3> centre;
    std::vector<CloudFilters::Centre> ground;
};

PosedFrames posedFrames(const std::vector<Prep>& preps, const Mat3& M, const PointCloud& cloud) {
    const bool ciel = envIs("DODUZ_VISITE_CIEL", "1");
    PosedFrames f;
    for (const Prep& p : preps) {
        Mat3 C = p.R.mul(M);
        const Vec3 w = logSO3(p.c2w0.transpose().mul(C));
        elog("visite : station " + formatInt(p.p.station) + " — montage rigide : écart à « cap + droite » " +
             formatFixed(deg(norm(w)), 1) + "° (composantes " + formatFixedSigned(deg(w.x), 1) + "°, " +
             formatFixedSigned(deg(w.y), 1) + "°, " + formatFixedSigned(deg(w.z), 1) + "°)");
        if (ciel) C = alignStation(C, p.centre, p.jpeg, cloud, p.p.station);
        // The photo, read as it is, is already in the panorama convention of
        // the node files (columns towards -x, row 0 towards +y) for the camera
        // turned half a turn about its optical axis (x left, y up): that
        // orientation goes to the writer, and the photo is not mirrored, so
        // the image, its depth raster and its node agree.
        const Mat3 viewer(-C.c0, -C.c1, C.c2);
        f.rt.push_back(viewer.transpose().mul(p.R));
        f.centre.push_back(p.centre);
        // The photo goes out as it is: one that does not decode whole is left
        // out here (its index kept), as the writer leaves out what it cannot decode.
        const bool decodes = E57Export::jpegDims(p.jpeg).has_value();
        f.frames.push_back({p.p.t, decodes ? std::make_shared<const Bytes>(p.jpeg) : nullptr});
        f.ground.push_back({p.centre.x, p.centre.y});
    }
    return f;
}

CameraCalibration panoramaCalibration() {
    CameraCalibration calib;
    calib.model = CameraCalibration::Model::equirect;
    calib.name = "front";
    calib.fx = calib.fy = 1;
    calib.width = calib.height = 1;
    calib.extrinsicTranslation = {0.093, 0.071, 0.3};
    calib.maxIncidentAngle = 120;
    calib.convention = CameraCalibration::Convention::rotationOnly;
    return calib;
}

// The staged panoramas moved into the tour folder; the folder they end in.
fs::path fileTour(const std::string& out, const std::vector<Prise>& shots) {
    fs::path tour = fs::path(out) / kFolder;
    std::set<std::string> photos;
    for (const Prise& s : shots) photos.insert(sameFileKey(s.url));
    const std::string why = placeTour(fs::path(out) / "streetview", tour, photos);
    if (!why.empty()) {
        elog("visite : renommage impossible (" + why + ") — dossier « streetview » conservé");
        // The minimap goes with the panoramas, not among the user's files.
        tour = fs::path(out) / "streetview";
    }
    return tour;
}

}  // namespace

int64_t build(const PointCloud& cloud, const std::vector<TrajPose>& traj, const std::vector<StationInfo>& stations,
              const std::string& scanDir, const std::string& out) {
    const std::vector<Prise> shots = prises(scanDir);
    if (shots.empty() || traj.size() < 2) {
        elog("visite : aucune photo de station exploitable");
        return 0;
    }
    const std::vector<Prep> preps = preparedShots(shots, traj, stations);
    if (preps.empty()) {
        elog("visite : aucune prise ne tombe dans une fenêtre de station");
        return 0;
    }

    // The camera rides rigidly on the scanner: one mounting rotation for all shots.
    Mat3 sum = Mat3::zero();
    for (const Prep& p : preps) sum = add(sum, p.R.transpose().mul(p.c2w0), 1.0);
    const Mat3 M = nearestRotation(sum);
    const PosedFrames posed = posedFrames(preps, M, cloud);

    PointCloud filled = cloud;
    CloudFilters::fillGround(filled, posed.ground, 12.0, 0.03, 1.6);
    const ColmapExport::Written written = ColmapExport::writeStreetview(
        traj, posed.frames, panoramaCalibration(), posed.rt, out, &filled, posed.centre, false);
    int64_t n = written.images;
    if (!written.unwritten.empty()) {
        // Panoramas without their node list are no tour.
        elog("visite : liste des panoramas non écrite (" + written.unwritten.front() + ")");
        n = 0;
    }
    const fs::path tour = n > 0 ? fileTour(out, shots) : fs::path(out) / kFolder;
    elog("visite : " + formatInt(n) + " panoramas de station posés (cap constant " + formatFixed(dpsiDeg, 1) + "°)");
    if (n > 0) planDeDessus(cloud, tour.string(), 0.08, 3.0, 4000000);
    return n;
}

}  // namespace talvex::StationTour
