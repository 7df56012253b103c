// The tour's web building model: its points and description, and its surface
// mesh.
#include "engine/core/common/log.h"
#include "engine/core/common/long_job.h"
#include "engine/core/io/cloud_files.h"
#include "engine/plan/maillage_export.h"
#include "engine/plan/maquette_export.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

// Two nested try blocks keep exceptions from reaching the C caller: the inner one logs a failed
// read, the outer one turns anything else thrown, including by the build, into 0.
int64_t doduz_build_maquette(const char* cloudPath, const char* tourDir) {
    try {
        // Declared outside the inner try, so the guard lives through both the read and the build.
        const LongJobGuard awake;
        PointCloud cloud;
        try {
            // Thrown here so that a null path ends in the same log line and 0 as a failed read.
            if (!cloudPath || !tourDir) throw std::invalid_argument("no path");
            cloud = CloudReader::read(cloudPath);
        } catch (...) {
            elog("maquette : nuage illisible");
            return 0;
        }
        return MaquetteExport::build(cloud, tourDir, 5'000'000, 12, 0.02);
    } catch (...) {
        return 0;  // out of memory
    }
}

int64_t doduz_build_maillage(const char* cloudPath, const char* tourDir) {
    try {
        const LongJobGuard awake;
        PointCloud cloud;
        try {
            if (!cloudPath || !tourDir) throw std::invalid_argument("no path");
            cloud = CloudReader::read(cloudPath);
        } catch (...) {
            elog("maillage : nuage illisible");
            return 0;
        }
        // The cloud outlives the inner try because it is declared before it.
        return MaillageExport::build(cloud, tourDir);
    } catch (...) {
        return 0;  // out of memory
    }
}

}  // extern "C"
