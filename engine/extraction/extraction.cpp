#include "engine/extraction/extraction.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/huge_pages.h"
#include "engine/core/common/log.h"
#include "engine/core/common/long_job.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/work_folder.h"
#include "engine/extraction/builtin_odometry.h"
#include "engine/extraction/colour_setup.h"
#include "engine/extraction/extraction_times.h"
#include "engine/extraction/operator_trail.h"
#include "engine/extraction/pose_checks.h"
#include "engine/extraction/recolor_world.h"
#include "engine/extraction/station_presses.h"
#include "engine/extraction/varu_bridge.h"
#include "engine/extraction/varu_finish.h"
#include "engine/extraction/varu_locate.h"
#include "engine/georef/georeference.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

struct DecodedBag {
    std::map<uint32_t, RosbagConnection> connections;
    std::vector<LidarScan> scans;  // empty when the sweeps are on file
    std::vector<ImuSample> imu;
    std::unique_ptr<WorkFolder> folder;
    std::unique_ptr<VaruBridge::SweepFile> sweeps;
};

// The reader (and its mapping of the file) lives only while decoding.
std::optional<DecodedBag> readBag(const std::string& path) {
    try {
        RosbagReader reader(path);
        RosMessageDecoder::LidarBag bag = RosMessageDecoder::readLidarBag(reader);
        // No stage of the extraction reads the laser lines: their memory goes now.
        for (LidarScan& scan : bag.scans) std::vector<uint16_t>().swap(scan.ring);
        return DecodedBag{reader.connections(), std::move(bag.scans), std::move(bag.imu), nullptr, nullptr};
    } catch (...) {
        return std::nullopt;
    }
}

// The same with the sweeps going to a file as they are decoded, so that a
// long walk's points are never all in memory. They end in memory as before
// when the file cannot be made or written, or when the bag's sweeps come out
// of order (sorted in memory); DODUZ_SWEEP_FILE=0 keeps them there too.
std::optional<DecodedBag> readBagToFile(const std::string& path) {
    if (envIs("DODUZ_SWEEP_FILE", "0")) return readBag(path);
    auto folder = std::make_unique<WorkFolder>("sweeps-");
    if (!folder->ok()) return readBag(path);
    auto file = std::make_unique<VaruBridge::SweepFile>(folder->path() + "/scans.bin");
    if (!file->ok()) return readBag(path);
    try {
        RosbagReader reader(path);
        RosMessageDecoder::LidarBag bag =
            RosMessageDecoder::readLidarBag(reader, [&](LidarScan&& scan) { file->append(std::move(scan)); });
        file->finish();
        if (file->ok() && file->ordered())
            return DecodedBag{reader.connections(), {}, std::move(bag.imu), std::move(folder), std::move(file)};
    } catch (...) {
        return std::nullopt;
    }
    elog(std::string("extraction : balayages gardés en mémoire (") +
         (file->ok() ? "désordonnés dans le sac" : "fichier de travail impossible à écrire") + ")");
    file.reset();
    folder.reset();
    BagCuts::clear();
    return readBag(path);
}

// The scan's bags that a stopped recording cut short (LiDAR, images, GNSS,
// as this extraction read them): one notice with the time, from the first
// sweep, at which the earliest of them ends; one log line with what was read.
void noticeCutRecording(double scanStart) {
    const std::vector<BagCut> cuts = BagCuts::all();
    if (cuts.empty()) return;
    double end = std::numeric_limits<double>::infinity();
    std::string bags;
    for (const BagCut& c : cuts) {
        end = std::min(end, std::max(0.0, c.lastRecordTime - scanStart));
        bags += (bags.empty() ? "" : ", ") + fs::path(c.name).filename().string() + " " +
                std::to_string(c.keptBytes) + "/" + std::to_string(c.fileBytes) + " octets";
    }
    elog("extraction : enregistrement coupé avant sa fin — partie récupérée jusqu'à " + formatFixed(end, 1) +
         " s du scan (" + bags + ")");
    Notice::set("recording_cut|" + formatFixed(end, 0));
}

// The engine's stores as a new extraction starts.
void resetStores() {
    Progress::set(0);
    Progress::setStage("read");
    GeoStore::set(std::nullopt);
    CRSStore::set(std::nullopt);
    CrsXformStore::set(std::nullopt);
    ColorStatStore::set(std::nullopt);
    Notice::reset();
}

// A failed extraction: its notice, the bar at its end, no handle.
int64_t failed(const char* notice) {
    if (notice) Notice::set(notice);
    Progress::set(1.0);
    return -1;
}

// One extraction of a scan's LiDAR bag: the decoded bag, the colouriser and
// the road's cloud and trajectory, handed from step to step.
class Extraction {
public:
    Extraction(const std::string& bagPath, bool colour, bool geo)
        : bagPath_(bagPath),
          scanDir_(fs::path(bagPath).parent_path().empty() ? std::string(".")
                                                            : fs::path(bagPath).parent_path().string()),
          colour_(colour),
          geo_(geo),
          varuWanted_(EngineOptions::get().varu && !envIs("DODUZ_VARU", "0")) {}

    int64_t run() {
        BagCuts::clear();
        if (const char* notice = readScanBag()) return failed(notice);
        const double scanStart = bag_->sweeps ? bag_->sweeps->allHeaderTimes().front() : bag_->scans.front().headerTime;
        ExtractionTimes::mark("reading and decoding");
        prepareColouring();
        Progress::set(0.15);
        Progress::setStage("slam");
        const OdometrySettings settings = settingsOfBag();
        SlamChoixStore::set("", "");
        std::optional<VaruBridge::Result> varu;
        if (varuWanted_ && !runVaru(settings, varu)) return failed("bag_unreadable");
        if (varu) {
            finishVaruRoad(std::move(*varu));
        } else if (!runBuiltIn(settings)) {
            // A trajectory no walk can make: no cloud rather than a wrong one (logged).
            return failed(nullptr);
        }
        finishCloud(scanStart);
        Progress::setStage("");
        Progress::set(1.0);
        const int64_t handle = CloudStore::add(std::move(cloud_));
        ExtractionTimes::mark("stores");
        return handle;
    }

private:
    // The bag read (only the VARU road reads its sweeps from a file); the
    // notice of a failure, null on success.
    const char* readScanBag() {
        bag_ = varuWanted_ ? readBagToFile(bagPath_) : readBag(bagPath_);
        // A failure names its reason to the window through the notices.
        if (!bag_) return "bag_unreadable";
        if (bag_->sweeps ? bag_->sweeps->sweepCount() == 0 : bag_->scans.empty()) {
            // A bag without a single sweep would give an empty cloud reported as
            // a success: it fails like an unreadable bag, with its reason.
            elog("extraction : aucun balayage LiDAR dans " + fs::path(bagPath_).filename().string());
            return "bag_no_sweep";
        }
        return nullptr;
    }

    // The sweeps whole, for the roads that hold them in memory.
    void sweepsInMemory() {
        if (!bag_->sweeps) return;
        bag_->scans = bag_->sweeps->loadAll();
        bag_->sweeps.reset();
        bag_->folder.reset();
    }

    void prepareColouring() {
        if (colour_) colorizer_ = prepareColour(bagPath_, scanDir_, CameraCalibration::loadAll(scanDir_));
        // The station colouring picks its turns' pictures among these instead of reading the bag again.
        if (colorizer_) StationStore::setSharedFrames(colorizer_->allFrames());
        if (colour_) ExtractionTimes::mark("colour set-up");
    }

    OdometrySettings settingsOfBag() const {
        if (!bag_->sweeps) return odometrySettings(bag_->connections, bag_->scans, EngineOptions::get());
        // The settings sample the ranges of a bag that is not the Livox's only:
        // for a Livox bag a step past the last sweep loads the first alone.
        const bool livox = std::any_of(bag_->connections.begin(), bag_->connections.end(),
                                       [](const auto& kv) { return kv.second.topic == "/livox/lidar"; });
        const size_t n = bag_->sweeps->sweepCount();
        const std::vector<LidarScan> sample =
            livox ? bag_->sweeps->sampleAll(n + 1) : bag_->sweeps->sampleAll(settingsSweepStep(n));
        return odometrySettings(bag_->connections, sample, EngineOptions::get());
    }

    // The VARU road, when its runner is found; false when its failure left
    // no sweeps for the built-in road to read again.
    bool runVaru(const OdometrySettings& settings, std::optional<VaruBridge::Result>& varu) {
        const auto tool = VaruBridge::locateTool();
        if (!tool) {
            elog("SLAM VARU demandé mais binaire gorran introuvable → moteur historique");
            return true;
        }
        elog("SLAM VARU : " + *tool);
        VaruBridge::exportStationPresses(scanDir_);
        // The bridge's fraction goes back at times (a comparison run, the
        // station pipeline): the window's bar never does.
        std::mutex progressLock;
        double shown = 0;
        varu = VaruBridge::run(
            bag_->scans, bag_->imu, *tool, settings.minRange, settings.maxRange, true, EngineOptions::get().restitch,
            [&](double p) {
                std::lock_guard lock(progressLock);
                shown = std::max(shown, p);
                Progress::set(0.15 + 0.8 * shown);
            },
            &bag_->scans, bag_->sweeps.get());
        if (varu) return true;
        elog("VARU indisponible/échec → moteur historique");
        sweepsInMemory();
        // A cloud judged too poor after the sweeps went: the built-in road reads them again.
        if (bag_->scans.empty()) {
            BagCuts::clear();
            bag_ = readBag(bagPath_);
            if (!bag_ || bag_->scans.empty()) return false;
        }
        return true;
    }

    void finishVaruRoad(VaruBridge::Result varu) {
        cloud_ = std::move(varu.cloud);
        trajectory_ = std::move(varu.trajectory);
        bag_->scans.clear();
        bag_->scans.shrink_to_fit();
        bag_->sweeps.reset();
        bag_->folder.reset();
        returnFreedMemory();
        SlamDiagStore::set({true, false, 1.0});
        std::optional<ColouriserWorld> world;
        if (colorizer_) world.emplace(*colorizer_);
        ExtractionTimes::mark("cloud hand-over");
        finishVaruResult(cloud_, trajectory_, world ? &*world : nullptr, scanDir_, bag_->imu, EngineOptions::get());
        ExtractionTimes::mark("finishing (ground, colour)");
    }

    // The built-in odometry; false when its trajectory diverged.
    bool runBuiltIn(const OdometrySettings& settings) {
        // Stations belong to a VARU result: a built-in cloud has none.
        VaruBridge::clearStations();
        sweepsInMemory();
        BuiltInResult result =
            runBuiltInOdometry(settings, bag_->scans, bag_->imu, colorizer_.get(), [](int64_t i, int64_t n) {
                Progress::set(0.15 + 0.85 * double(i) / double(std::max<int64_t>(n, 1)));
            });
        bag_.reset();  // the sweeps are no longer needed; their memory goes before the cloud is copied out
        if (result.diverged) return false;
        SlamDiagStore::set({false, varuWanted_, result.matchedFrac});
        SlamChoixStore::set("historique", varuWanted_ ? "repli : nouveau moteur en échec" : "");
        if (colorizer_) ColorStatStore::set(colorizer_->lastStats());
        cloud_ = std::move(result.cloud);
        trajectory_ = std::move(result.trajectory);
        ExtractionTimes::mark("built-in odometry");
        return true;
    }

    // Both roads' last steps: the operator's trail, the stored trajectory,
    // the georeference and the cut recording's notice.
    void finishCloud(double scanStart) {
        const double egoTrail = EngineOptions::get().egoTrail;
        if (egoTrail > 0) {
            Progress::setStage("trail");
            removeOperatorTrail(cloud_, trajectory_, std::max(egoTrail, 0.55));
            ExtractionTimes::mark("operator trail filter");
        }
        TrajStore::set(trajectory_, scanDir_);
        if (geo_) {
            // The cloud moves onto the GNSS fixes beside the scan; the stored
            // trajectory stays in the SLAM frame (its exports apply the fit).
            Progress::setStage("georef");
            GeoStore::set(Georeference::georeference(cloud_, trajectory_, scanDir_, bagPath_));
            ExtractionTimes::mark("georeferencing");
        }
        noticeCutRecording(scanStart);
    }

    const std::string& bagPath_;
    const std::string scanDir_;
    const bool colour_, geo_, varuWanted_;
    std::optional<DecodedBag> bag_;
    std::unique_ptr<ImageColorizer> colorizer_;
    PointCloud cloud_;
    std::vector<TrajPose> trajectory_;
};

}  // namespace

int64_t extractBagImpl(const std::string& bagPath, bool colour, bool geo) {
    ExtractionTimes::begin();
    // What a killed or crashed extraction left in the temporary folder goes now.
    for (const char* kind : {"sweeps-", "varu-"}) sweepAbandonedWorkFolders(kind);
    resetStores();
    // An earlier scan's pictures must never colour this scan's stations; and
    // this extraction's are released when it ends, whichever way.
    StationStore::setSharedFrames({});
    struct SharedFramesRelease {
        ~SharedFramesRelease() { StationStore::setSharedFrames({}); }
    } sharedFramesRelease;
    return Extraction(bagPath, colour, geo).run();
}

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_extract_bag_geo(const char* path, int32_t color, int32_t geo) {
    try {
        LongJobGuard job;
        return extractBagImpl(fromCString(path), color != 0, geo != 0);
    } catch (...) {
        Progress::set(1.0);
        return -1;
    }
}

int64_t doduz_extract_bag(const char* path, int32_t color) { return doduz_extract_bag_geo(path, color, 0); }

}  // extern "C"
