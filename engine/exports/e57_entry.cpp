// The C entry of the complete E57 export.
#include <exception>
#include <string>

#include "engine/core/common/log.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/exports/e57_export.h"
#include "engine/extraction/trajectory_outputs.h"
#include "talvex.h"

using namespace talvex;

extern "C" {

// Returns how many images were written, where 0 still means the cloud was exported; -1 covers a
// null argument, an unknown handle or an exception. Every one of these paths tries to bring the
// progress to 1.0.
int64_t doduz_export_e57(const char* scanFolder, int64_t h, const char* outPath, double everySeconds) {
    try {
        Progress::set(0);
        const CloudRef cloud = CloudStore::get(h);
        if (!cloud || !scanFolder || !outPath) {
            Progress::set(1.0);
            return -1;
        }
        std::optional<Trajectory> trajectory;
        // An empty stored trajectory must stay unset: complet would take a given empty one as
        // final and skip the folder's trajectory file.
        if (auto stored = trajectoireExport().second; !stored.empty()) trajectory = std::move(stored);
        try {
            const E57Export::Rapport r = E57Export::complet(
                scanFolder, *cloud, outPath, everySeconds, E57Export::Settings{}, trajectory, reportProgress,
                [](const std::string& line) { elog(line); });
            Progress::set(1.0);
            return r.images;
        } catch (const std::exception& e) {
            elog(std::string("E57 complet : ") + e.what());
        }
    } catch (...) {
        // Nothing escapes the C interface.
    }
    // This call has its own guard because an exception here would leave the C function.
    try {
        Progress::set(1.0);
    } catch (...) {
    }
    return -1;
}

}  // extern "C"
