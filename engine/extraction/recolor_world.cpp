/*
 * Recolours a point cloud from camera pictures, either in steps through ColouriserWorld or in one
 * call through the C entry. In the stepwise use, build360 keeps the camera it built, useCamera360
 * hands it to the colouriser, and recolorWorld then works with that colouriser. The C entry leads
 * to recolorWorldImpl, which colours a copy of the stored cloud and swaps it in under the same
 * handle at the end, so an early error return leaves the stored cloud as it was.
 */
#include "engine/extraction/recolor_world.h"

#include <filesystem>
#include <system_error>

#include "engine/colour/world_recolor.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/log.h"
#include "engine/core/common/long_job.h"
#include "engine/interface/stores.h"
#include "talvex.h"

namespace talvex {

namespace fs = std::filesystem;

std::optional<WorldColouring::Camera360> ColouriserWorld::build360(const std::string& scanDir,
                                                                  const std::vector<ImuSample>& imu,
                                                                  const PointCloud& cloud,
                                                                  const std::vector<TrajPose>& trajectory) {
    // The result replaces any earlier one, even on failure, after which useCamera360 does nothing.
    built_ = External360::build(scanDir, imu, cloud, trajectory);
    if (!built_) return std::nullopt;
    return Camera360{int64_t(built_->frames.size()), built_->corr};
}

void ColouriserWorld::useCamera360() {
    if (!built_) return;
    // Panoramas are upright; the colouriser keeps 1.2 s between a point and its picture.
    c_.setExternalCamera(built_->calib, built_->frames, built_->perFrameRt);
}

void ColouriserWorld::recolorWorld(PointCloud& cloud, const std::vector<TrajPose>& trajectory, double maxRange,
                                   int64_t onlyFrom, const std::function<bool(double)>& frameFilter) {
    // The qualification is needed: inside the class, the plain name finds this member and hides
    // the free function.
    talvex::recolorWorld(c_, cloud, trajectory, maxRange, onlyFrom, frameFilter);
}

namespace {

std::string lower(std::string s) {
    // Changes ASCII letters only, so the bytes of accented UTF-8 names pass through unchanged.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The first entry of the listing named image*.bag, any case; empty when none
// or when the folder cannot be listed.
std::string imageBagIn(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    // Listing order is unspecified, so a folder should hold a single matching bag for the choice
    // to be predictable.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        const fs::path& p = it->path();
        if (lower(p.filename().string()).starts_with("image") && lower(p.extension().string()) == ".bag")
            return p.string();
    }
    return {};
}

bool sameFolder(const std::string& a, const std::string& b) {
    // An empty name matches nothing, not even another empty one, so a trajectory with no recorded
    // folder is refused.
    if (a.empty() || b.empty()) return false;
    std::error_code ea, eb;
    const fs::path pa = fs::weakly_canonical(a, ea), pb = fs::weakly_canonical(b, eb);
    // If either path cannot be resolved, both are compared by spelling alone, without following
    // symbolic links.
    if (ea || eb) return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
    return pa == pb;
}

}  // namespace

int64_t recolorWorldImpl(const std::string& path, int64_t handle) {
    // Tested before the cloud is looked up, so the handle comes back unchecked in this case.
    if (StationStore::colored()) {
        elog("colorisation : déjà faite par le chemin stations (locale à la station) — étape sautée");
        return handle;
    }
    CloudRef ref = CloudStore::get(handle);
    if (!ref) return -1;
    PointCloud cloud = *ref;
    ref.reset();
    const std::vector<TrajPose> trajectory = TrajStore::get();
    const std::string parent = fs::path(path).parent_path().string();
    // A bare file name has an empty parent: "a.bag" means the current folder.
    const std::string scanDir = parent.empty() ? std::string(".") : parent;
    // Another scan's poses would colour this cloud wrongly and report success.
    if (trajectory.empty() || !sameFolder(TrajStore::scanDir(), scanDir)) return -2;
    const std::vector<CameraCalibration> calibrations = CameraCalibration::loadAll(scanDir);
    const std::string bag = imageBagIn(scanDir);
    if (calibrations.empty() || bag.empty()) return -3;
    std::unique_ptr<ImageColorizer> colorizer = ImageColorizer::create(bag, calibrations, 0.4);
    if (!colorizer) return -3;
    Progress::setStage("colorize");
    recolorWorld(*colorizer, cloud, trajectory, 20, 0, {});
    // An exception above skips this line, which is why the C entry clears the stage as well.
    Progress::setStage("");
    ColorStatStore::set(colorizer->lastStats());
    CloudStore::replace(handle, std::move(cloud));
    return handle;
}

}  // namespace talvex

using namespace talvex;

extern "C" int64_t doduz_recolor_world(const char* path, int64_t handle) {
    // Exceptions must not cross into C callers, so any of them becomes -3, the code also used for
    // missing calibration or images. The job guard is destroyed before the handler runs.
    try {
        LongJobGuard job;
        return recolorWorldImpl(fromCString(path), handle);
    } catch (...) {
        Progress::setStage("");
        return -3;
    }
}
