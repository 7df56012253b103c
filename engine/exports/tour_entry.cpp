// The C entry of the station tour.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>

#include "engine/core/common/listing.h"
#include "engine/core/common/log.h"
#include "engine/core/io/cloud_files.h"
#include "engine/exports/station_tour.h"
#include "engine/extraction/trajectory_outputs.h"
#include "engine/interface/stores.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

// Returns the number of stations. Null arguments, an empty trajectory, an unreadable cloud and an
// exception all give 0, so callers cannot tell them apart by the result.
int32_t doduz_build_tour(const char* cloudPathOrFolder, const char* scanDir, const char* outDir) {
    try {
        if (!cloudPathOrFolder || !scanDir || !outDir) return 0;
        // In the frame of the saved cloud (the SLAM frame unless georeferenced).
        const std::vector<TrajPose> traj = trajectoireExport().second;
        const std::vector<StationInfo> stations = StationStore::get();
        if (traj.empty()) {
            elog("visite : pas de trajectoire en mémoire");
            return 0;
        }
        std::string cloudPath = cloudPathOrFolder;
        std::error_code ec;
        // The overload with an error code returns false for a missing path instead of throwing.
        // The path is then handled as a file, and the read below reports it.
        if (std::filesystem::is_directory(cloudPath, ec)) {
            // Takes the first .ply in listing order. If none is found, the folder path itself goes
            // to the reader.
            for (const std::string& name : listFolder(cloudPath).value_or(std::vector<std::string>{})) {
                std::string ext = std::filesystem::path(name).extension().string();
                // The unsigned char parameter matters: tolower is undefined for negative values,
                // which bytes beyond ASCII can be.
                std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                if (ext == ".ply") {
                    cloudPath = (std::filesystem::path(cloudPath) / name).string();
                    break;
                }
            }
        }
        PointCloud cloud;
        try {
            cloud = CloudReader::read(cloudPath);
        } catch (const std::exception&) {
            elog("visite : nuage illisible (" + cloudPath + ")");
            return 0;
        }
        const int64_t n = StationTour::build(cloud, traj, stations, scanDir, outDir);
        // Negative results become 0, and large ones stop at INT32_MAX instead of wrapping.
        return int32_t(std::clamp<int64_t>(n, 0, INT32_MAX));
    } catch (...) {
        // Nothing escapes the C interface.
    }
    return 0;
}

}  // extern "C"
