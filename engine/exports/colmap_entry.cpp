// The dataset export's C entry: the LiDAR bag read again, its own trajectory
// and cloud, then the COLMAP model of the scanner cameras, with a French log
// of the steps in the dataset folder.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/colour/world_recolor.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/long_job.h"
#include "engine/core/common/numfmt.h"
#include "engine/exports/colmap_export.h"
#include "engine/exports/streetview_export.h"
#include "engine/exports/tour_export.h"
#include "engine/extraction/builtin_odometry.h"
#include "engine/extraction/operator_trail.h"
#include "engine/extraction/reproject.h"
#include "engine/extraction/station_presses.h"
#include "engine/extraction/varu_bridge.h"
#include "engine/extraction/varu_locate.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "talvex.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

// `_export_log.txt`: one line per step; write failures are ignored.
class ExportLog {
public:
    explicit ExportLog(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    void mark(const std::string& text) {
        if (!out_) return;
        out_ << text << '\n';
        out_.flush();
    }

private:
    std::ofstream out_;
};

// The progress never goes back, whatever a step reports.
void advance(double v) { Progress::set(std::max(Progress::get(), std::min(v, 1.0))); }

// The registered cloud and trajectory: the VARU road when it is wanted and
// succeeds, else the built-in odometry.
struct Registered {
    PointCloud cloud;
    Trajectory trajectory;
    bool viaVaru = false;
};

Registered registerScan(const RosMessageDecoder::LidarBag& data, const OdometrySettings& settings,
                        const EngineOptionsValues& options, const std::string& scanDir) {
    Registered out;
    if (options.varu && !envIs("DODUZ_VARU", "0")) {
        if (auto tool = VaruBridge::locateTool()) {
            elog("SLAM VARU (colmap) : " + *tool);
            VaruBridge::exportStationPresses(scanDir);
            auto r = VaruBridge::run(data.scans, data.imu, *tool, settings.minRange, 60, true, options.restitch,
                                     [](double p) { advance(0.1 + 0.6 * std::clamp(p, 0.0, 1.0)); });
            if (r) {
                out.cloud = std::move(r->cloud);
                out.trajectory = std::move(r->trajectory);
                out.viaVaru = true;
            } else {
                elog("VARU indisponible/échec → moteur historique");
            }
        } else {
            elog("SLAM VARU demandé mais binaire gorran introuvable → moteur historique");
        }
    }
    if (!out.viaVaru) {
        BuiltInResult r = runBuiltInOdometry(settings, data.scans, data.imu, nullptr, [](int64_t i, int64_t n) {
            advance(0.1 + 0.6 * double(i) / double(std::max<int64_t>(n, 1)));
        });
        out.cloud = std::move(r.cloud);
        out.trajectory = std::move(r.trajectory);
    }
    return out;
}

// The 360 camera's dataset (street-view panoramas or cut views); none
// without a usable 360 camera.
std::optional<ColmapExport::Written> write360Dataset(const std::string& scanDir, const std::vector<ImuSample>& imu,
                                                     const PointCloud& cloud, const Trajectory& trajectory,
                                                     const std::string& outDir, int32_t maxImages, int32_t maxPoints,
                                                     const Build360& build, ExportLog& log) {
    auto cam = build(scanDir, imu, cloud, trajectory);
    if (!cam) return std::nullopt;
    log.mark("360 externe posée : " + formatInt((long long)cam->frames.size()) + " frames (corrélation " +
             formatFixed(cam->corr, 2) + ")");
    advance(0.8);
    if (envIs("DODUZ_STREETVIEW", "1")) {
        auto written =
            ColmapExport::writeStreetview(trajectory, cam->frames, cam->calib, cam->perFrameRt, outDir, &cloud);
        log.mark("streetview : " + formatInt((long long)written.images) + " panoramas posés");
        return written;
    }
    auto written = ColmapExport::write360(
        trajectory, cam->frames, cam->calib, cam->perFrameRt, cloud, outDir, maxImages, maxPoints, 100, 1200,
        [](int64_t i, int64_t n) { advance(0.8 + 0.2 * double(i) / double(std::max<int64_t>(n, 1))); });
    log.mark("écriture 360 ok : " + formatInt((long long)written.images) + " images posées");
    return written;
}

// The tour of the scanner's photos. The odometry's cloud carries no point
// times, and each station needs the points scanned around its photo: the
// sweeps are placed again along the trajectory for the tour alone.
ColmapExport::Written writeTour(const RosMessageDecoder::LidarBag& data, const OdometrySettings& settings,
                                const EngineOptionsValues& options, const PointCloud& cloud,
                                const Trajectory& trajectory, const std::vector<ImageColorizer::Frame>& frames,
                                const std::vector<CameraCalibration>& calibs, const std::string& outDir) {
    PointCloud timed;
    if (!cloud.hasTime()) {
        std::vector<VaruBridge::TumPose> poses;
        for (const auto& p : trajectory) poses.push_back({p.time, p.pose.t, p.pose.R.toQuaternion()});
        timed = VaruBridge::reproject(data.scans, poses, settings.minRange, 60, false);
        if (options.egoTrail > 0) removeOperatorTrail(timed, trajectory, std::max(options.egoTrail, 0.55));
    }
    // Every frame read, not only the kept ones: the stations need their spacing.
    return TourExport::write(trajectory, frames, calibs, cloud.hasTime() ? cloud : timed,
                             (fs::path(outDir) / "visite").string(), 5.0, 1100, 100.0);
}

// Without the 360 road the scanner cameras are the only source of pictures:
// a scan without their calibration (-2), their image bag or a picture in it
// (-3) fails before its SLAM. None when they are there.
std::optional<int32_t> missingCameraInputs(const std::string& scanDir, ExportLog& log) {
    if (CameraCalibration::loadAll(scanDir).empty()) {
        log.mark("pas de calibration caméra");
        return -2;
    }
    const auto imageBag = E57Export::findImageBag(scanDir);
    if (!imageBag) {
        log.mark("pas de bag IMAGE");
        return -3;
    }
    if (!ImageColorizer::hasPictures(*imageBag)) {
        log.mark("pas de photo dans le bag IMAGE");
        return -3;
    }
    return std::nullopt;
}

// The LiDAR bag read whole; the failure's code when it cannot be, or when
// the scan lacks what its pictures need.
std::optional<int32_t> readScan(const std::string& lidarBag, const std::string& scanDir, bool road360,
                                ExportLog& log, RosMessageDecoder::LidarBag& data,
                                std::map<uint32_t, RosbagConnection>& connections) {
    try {
        RosbagReader reader(lidarBag);
        if (!road360)
            if (const auto missing = missingCameraInputs(scanDir, log)) return *missing;
        data = RosMessageDecoder::readLidarBag(reader);
        connections = reader.connections();
    } catch (const std::exception& e) {
        log.mark(std::string("erreur : ") + e.what());
        return -1;
    }
    log.mark("lidar-bag lu : " + formatInt((long long)data.scans.size()) + " scans, " +
             formatInt((long long)data.imu.size()) + " imu");
    return std::nullopt;
}

// The dataset from the scanner cameras, and the tour of their photos with a
// pinhole one; a failure's code when the scan has no cameras or pictures.
struct CameraDataset {
    int32_t failure = 0;
    ColmapExport::Written written;
};

CameraDataset writeCameraDataset(const RosMessageDecoder::LidarBag& data, const OdometrySettings& settings,
                                 const EngineOptionsValues& options, PointCloud& cloud, const Trajectory& trajectory,
                                 const std::string& scanDir, const std::string& outDir, int32_t maxImages,
                                 int32_t maxPoints, double pinholeFov, int32_t outSize, ExportLog& log) {
    const auto calibs = CameraCalibration::loadAll(scanDir);
    if (calibs.empty()) return {-2, {}};
    const auto imageBag = E57Export::findImageBag(scanDir);
    if (!imageBag) return {-3, {}};
    const auto frames = ImageColorizer::extractFrames(*imageBag);
    log.mark("image-bag lu : " + formatInt((long long)frames.size()) + " frames");
    advance(0.72);
    const auto kept = ImageColorizer::cullFramesByQuality(frames, maxImages, [](int64_t i, int64_t n) {
        advance(0.72 + 0.08 * double(i) / double(std::max<int64_t>(n, 1)));
    });
    log.mark("tri qualité ok : " + formatInt((long long)kept.size()) + " frames gardées");
    advance(0.8);

    if (pinholeFov > 0 && !envIs("DODUZ_BRUSH_DATASET", "0") && !cloud.hasColor()) {
        if (auto colorizer = ImageColorizer::create(*imageBag, calibs, 0.4)) {
            log.mark("colorisation de l'amorce (dataset Brush)…");
            recolorWorld(*colorizer, cloud, trajectory, 20, 0, {});
            log.mark("amorce colorisée");
        }
    }

    const auto written = ColmapExport::write(trajectory, kept, calibs, cloud, outDir, int64_t(kept.size()), maxPoints,
                                             pinholeFov, outSize, [](int64_t i, int64_t n) {
                                                 advance(0.8 + 0.2 * double(i) / double(std::max<int64_t>(n, 1)));
                                             });
    log.mark("écriture ok : " + formatInt((long long)written.images) + " images");
    if (pinholeFov > 0 && !envIs("DODUZ_VISITE", "0")) {
        const auto tour = writeTour(data, settings, options, cloud, trajectory, frames, calibs, outDir);
        log.mark("visite ok : " + formatInt((long long)tour.images) + " stations");
        auto all = written;
        all.unwritten.insert(all.unwritten.end(), tour.unwritten.begin(), tour.unwritten.end());
        return {0, all};
    }
    return {0, written};
}

}  // namespace

int32_t exportColmapImpl(const std::string& lidarBag, const std::string& outDir, int32_t maxImages, int32_t maxPoints,
                         double pinholeFov, int32_t outSize, const Build360& build) {
    Progress::set(0);
    const fs::path bag(lidarBag);
    const std::string scanDir = bag.parent_path().string();
    std::error_code ec;
    fs::create_directories(outDir, ec);
    ExportLog log(fs::path(outDir) / "_export_log.txt");
    log.mark("begin bag=" + bag.filename().string());
    auto finish = [](int32_t result) {
        Progress::set(1.0);
        return result;
    };

    const EngineOptionsValues options = EngineOptions::get();
    const bool road360 = options.export360 || envIs("DODUZ_360_EXPORT", "1");
    RosMessageDecoder::LidarBag data;
    std::map<uint32_t, RosbagConnection> connections;
    if (const auto failure = readScan(lidarBag, scanDir, road360, log, data, connections)) return finish(*failure);
    advance(0.1);

    const OdometrySettings settings = odometrySettings(connections, data.scans, options);
    SlamChoixStore::set("", "");

    Registered reg = registerScan(data, settings, options, scanDir);
    PointCloud& cloud = reg.cloud;
    const Trajectory& trajectory = reg.trajectory;
    const bool viaVaru = reg.viaVaru;
    log.mark("slam ok " + formatInt((long long)trajectory.size()) + " poses, " + formatInt((long long)cloud.count()) +
             " points" + (viaVaru ? " (VARU)" : ""));
    if (options.egoTrail > 0) removeOperatorTrail(cloud, trajectory, std::max(options.egoTrail, 0.55));

    // A dataset missing one of its files is a failed export, not a count.
    auto counted = [&](const ColmapExport::Written& written) {
        if (written.unwritten.empty()) return finish(int32_t(std::min<int64_t>(written.images, INT32_MAX)));
        for (const auto& path : written.unwritten) elog("COLMAP : écriture impossible : " + path);
        return finish(-4);
    };

    // Without a usable 360 camera the scanner cameras serve.
    if (road360)
        if (auto written =
                write360Dataset(scanDir, data.imu, cloud, trajectory, outDir, maxImages, maxPoints, build, log))
            return counted(*written);
    const CameraDataset d = writeCameraDataset(data, settings, options, cloud, trajectory, scanDir, outDir, maxImages,
                                               maxPoints, pinholeFov, outSize, log);
    if (d.failure != 0) return finish(d.failure);
    return counted(d.written);
}

}  // namespace talvex

extern "C" {

int32_t doduz_export_colmap(const char* lidarBag, const char* outDir, int32_t maxImages, int32_t maxPoints,
                            double pinholeFov, int32_t outSize) {
    try {
        if (!lidarBag || !outDir) {
            talvex::Progress::set(1.0);
            return -1;
        }
        talvex::LongJobGuard guard;
        return talvex::exportColmapImpl(lidarBag, outDir, maxImages, maxPoints, pinholeFov, outSize);
    } catch (...) {
        try {
            talvex::Progress::set(1.0);
        } catch (...) {
        }
        return -1;
    }
}

}  // extern "C"
