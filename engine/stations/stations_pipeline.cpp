/*
 * Turns a scan's trajectory and tripod stops into one merged point cloud, side PLY files and a
 * report. applies decides whether the scan qualifies and yields the windows that run consumes. run
 * then builds one cloud per window, registers the clouds against one another, optionally marks
 * reflections, merges the samples on a voxel grid, writes the side files and moves the trajectory
 * along with the clouds. Warnings pile up in one list through these steps, and an empty list at
 * the end is what makes the report's status good. File names are a contract between the writers
 * and isStationPly, because the sweep after writing deletes the scan's station files that the
 * current run did not produce.
 */
#include "engine/stations/stations_pipeline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/stations/station_colour.h"
#include "engine/stations/stations_outside.h"
#include "engine/stations/stations_reflection.h"
#include "engine/stations/stations_registration.h"

namespace talvex::StPipeline {

namespace fs = std::filesystem;

namespace {

// Gives "+0" or "+2", while a negative level relies on the minus sign formatInt already prints.
// isStationPly expects a sign in front of the level digits, so a name without one would escape the
// stale-file sweep.
std::string signedLevel(int64_t level) { return (level >= 0 ? "+" : "") + formatInt(level); }

// Pads to at least two digits: 1 gives "01", 12 stays "12" and 123 stays "123". isStationPly
// demands two digits or more in group names, so the padding and that test must change together.
std::string twoDigits(int64_t n) {
    std::string s = formatInt(n);
    if (n >= 0 && s.size() < 2) s = "0" + s;
    return s;
}

struct Writer {
    std::string folder;
    PLYAttributes attributes;
    // Bare names without the folder, because the sweep compares them with the names of directory
    // entries.
    std::set<std::string> written;

    // Written atomically; a failure is logged and leaves no earlier file to pass for this run's.
    bool ply(const std::vector<StSample>& samples, bool colored, const std::string& name) {
        try {
            PointCloudExporter::writePLY(pointCloud(samples, colored), folder + "/" + name, attributes);
            // Reached only when writePLY did not throw, so the name of a failed file stays out of
            // the set and the sweep then removes an older file of that name.
            written.insert(name);
            return true;
        } catch (const std::exception& e) {
            elog("stations : écriture impossible de " + name + " (" + e.what() + ")");
            return false;
        }
    }
};

// One coloured sample is enough to make the whole output coloured; pointCloud fills in the samples
// that have none.
bool anyColour(const std::vector<StSample>& samples) {
    return std::any_of(samples.begin(), samples.end(), [](const StSample& s) { return s.rgb.has_value(); });
}

void removeLogged(const fs::path& path) {
    std::error_code ec;
    // With an error code, remove returns false both for a path that does not exist and for a
    // failure. Only the failure sets ec, so a file already gone is passed over silently.
    if (fs::remove(path, ec)) elog("stations : ancien fichier retiré : " + path.filename().string());
    else if (ec) elog("stations : ancien fichier non retiré : " + path.filename().string() + " (" + ec.message() + ")");
}

bool allDigits(std::string_view s) {
    // The emptiness test is needed because all_of is true on an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A path ending in a separator has an empty filename(), so the loop steps up once: "/data/scan7/"
// becomes "/data/scan7" and the result is "scan7". The name goes into the output file names, so
// both spellings of the folder must lead to the same files.
std::string scanName(const std::string& scanDir) {
    fs::path p(scanDir);
    while (!p.empty() && p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

std::string outputFolder(const std::string& scanDir) { return (fs::path(scanDir) / "Point clouds").string(); }

// Decides what the sweep may delete, so it matches the full name and not just the prefix. For scan
// "a", "LIDAR_a_stations_niveau_+1.ply" and "LIDAR_a_stations_groupe_01.ply" pass, while
// "LIDAR_a_stations_copy.ply" and the .json and .md reports do not. A new kind of station file has
// to be added here too, or its old copies would stay behind.
bool isStationPly(const std::string& fileName, const std::string& scan) {
    const std::string prefix = "LIDAR_" + scan + "_stations_";
    std::string_view rest(fileName);
    if (!rest.starts_with(prefix) || !rest.ends_with(".ply")) return false;
    rest.remove_prefix(prefix.size());
    // At least four characters are left here: the prefix ends in an underscore, which ".ply" does
    // not contain, so prefix and suffix cannot overlap.
    rest.remove_suffix(4);
    if (rest == "interieur" || rest == "vu_par_ouverture") return true;
    if (rest.starts_with("niveau_")) {
        rest.remove_prefix(7);
        // A sign and then at least one digit: "+0" and "-12" pass, "0", "+" and "+1b" do not.
        return rest.size() >= 2 && (rest[0] == '+' || rest[0] == '-') && allDigits(rest.substr(1));
    }
    if (rest.starts_with("groupe_")) {
        rest.remove_prefix(7);
        return rest.size() >= 2 && allDigits(rest);
    }
    return false;
}

std::optional<std::vector<StWindow>> applies(const std::vector<std::vector<double>>& rows,
                                             const std::vector<double>& presses, const std::vector<StPose>& poses) {
    const auto mode = getEnv("DODUZ_STATIONS_MODE");
    if (mode && *mode == "0") return std::nullopt;
    // Mode "1" lifts only the need for a button press; with the variable unset or holding another
    // value, at least one press is required. The window counts below apply in both cases, so even
    // a forced run needs two trusted windows.
    if (!(mode && *mode == "1") && presses.empty()) return std::nullopt;
    std::vector<StWindow> windows = StBuild::windows(rows, presses, poses);
    const auto trusted = std::count_if(windows.begin(), windows.end(), [](const StWindow& w) { return w.trusted; });
    if (windows.size() < 2 || trusted < 2) return std::nullopt;
    return windows;
}

// Narrows coordinates to float and keeps the sample order, so the arrays stay parallel. Without
// colour the three colour arrays stay empty.
PointCloud pointCloud(const std::vector<StSample>& samples, bool colored) {
    PointCloud c;
    const size_t n = samples.size();
    c.x.reserve(n);
    c.y.reserve(n);
    c.z.reserve(n);
    c.intensity.reserve(n);
    if (colored) {
        c.red.reserve(n);
        c.green.reserve(n);
        c.blue.reserve(n);
    }
    for (const StSample& s : samples) {
        c.x.push_back(float(s.p.x));
        c.y.push_back(float(s.p.y));
        c.z.push_back(float(s.p.z));
        c.intensity.push_back(s.intensity);
        if (colored) {
            // A sample without colour gets its intensity on all three channels, a grey, so that
            // the colour arrays stay as long as the coordinates. An uncoloured sample of intensity
            // 50 becomes (50, 50, 50).
            c.red.push_back(s.rgb ? s.rgb->r : s.intensity);
            c.green.push_back(s.rgb ? s.rgb->g : s.intensity);
            c.blue.push_back(s.rgb ? s.rgb->b : s.intensity);
        }
    }
    return c;
}

std::optional<std::string> imageBag(const std::string& scanDir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code keeps an unreadable folder from throwing: the loop just ends, and the names
    // read so far are still searched.
    for (fs::directory_iterator it(scanDir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting makes the choice repeatable when several bags
    // match: the first name in byte order wins.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string upper = name, ext = fs::path(name).extension().string();
        // The unsigned char parameter matters, since toupper is undefined for negative values and
        // bytes of accented names can be negative as plain char.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (upper.starts_with("IMAGE_") && ext == ".bag") return (fs::path(scanDir) / name).string();
    }
    return std::nullopt;
}

// Moves each pose rigidly with the station nearest to it in time, so the path follows the
// corrected clouds. Timestamps and the number of poses stay as they were.
std::vector<VaruBridge::TumPose> correctedTrajectory(const std::vector<VaruBridge::TumPose>& traj,
                                                    const std::vector<StCloud>& clouds) {
    std::vector<VaruBridge::TumPose> out = traj;
    // Besides having nothing to correct, an empty list would leave nearest null in the loop below,
    // where it is dereferenced.
    if (clouds.empty()) return out;
    // A station cloud stands at its chained height, not at the trajectory's
    // height during its turn: the poses take that step too, or the corrected
    // trajectory would carry the registration's height corrections of the
    // chain onto heights that never had the chain's error.
    std::vector<double> lift(clouds.size(), 0.0);
    for (size_t k = 0; k < clouds.size(); ++k) {
        double sum = 0;
        size_t count = 0;
        for (const auto& pose : traj)
            if (pose.t >= clouds[k].t0 && pose.t <= clouds[k].t1) {
                sum += pose.p.z;
                ++count;
            }
        // The step is the pivot height less the mean pose height during the turn: a pivot at 3.2 m
        // and a mean of 3.0 m lift the poses by 0.2 m. With no pose inside the window the step
        // stays 0, which also avoids dividing by zero.
        if (count > 0) lift[k] = clouds[k].pivot.z - sum / double(count);
    }
    for (auto& pose : out) {
        const StCloud* nearest = nullptr;
        double best = 0, step = 0;
        for (size_t k = 0; k < clouds.size(); ++k) {
            const StCloud& c = clouds[k];
            // Time distance from the pose to the window, 0 inside it. For a window from 10 to 20
            // s, a pose at 7 s is 3 away, one at 15 s is 0 and one at 24 s is 4.
            const double d = pose.t < c.t0 ? c.t0 - pose.t : pose.t > c.t1 ? pose.t - c.t1 : 0.0;
            // The strict comparison keeps the earlier cloud in the list on a tie, for instance for
            // a pose midway between two windows.
            if (!nearest || d < best) {
                nearest = &c;
                best = d;
                step = lift[k];
            }
        }
        pose.p.z += step;
        const double cy = std::cos(nearest->yaw), sy = std::sin(nearest->yaw);
        const Vec3 d = pose.p - nearest->pivot;
        // Rotates about the vertical axis through the pivot and then translates. With a yaw of
        // 90°, a pose 1 m along +x from the pivot ends 1 m along +y from it, plus the shift; z is
        // not affected by the rotation.
        pose.p = Vec3{cy * d.x - sy * d.y, sy * d.x + cy * d.y, d.z} + nearest->pivot + nearest->shift;
        // A quaternion holds half the rotation angle. Multiplying on the left turns the pose in
        // the world frame, as was done for its position; on the right it would turn about the
        // sensor's own axis.
        const double rz = std::sin(nearest->yaw / 2), rw = std::cos(nearest->yaw / 2);
        const Quaternion q = pose.q;
        // r ⊗ q with r = (0, 0, rz, rw).
        pose.q = {rw * q.x - rz * q.y, rw * q.y + rz * q.x, rw * q.z + rz * q.w, rw * q.w - rz * q.z};
    }
    return out;
}

// The default stages, used by the shorter run. The longer one takes them as a parameter, so a
// caller can put in other functions for the registration and the openings filter.
Stages engineStages() {
    Stages s;
    s.registration = StRegistration::run;
    s.outside = StOutside::split;
    return s;
}

Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
           const std::string& scanDir, const StOptions& options, const std::function<void(double)>& progress) {
    return run(scans, imu, traj, windows, scanDir, options, progress, engineStages());
}

namespace {

// The station groups: the components the registration left apart.
std::set<int64_t> componentsOf(const std::vector<StCloud>& clouds) {
    std::set<int64_t> set;
    for (const StCloud& c : clouds) set.insert(c.component);
    return set;
}

// What the registration, the turns and the transits leave to check.
std::vector<std::string> registrationWarnings(const std::vector<StCloud>& clouds, const std::vector<StLink>& links,
                                              const std::vector<StTransit>& transits, int64_t components) {
    std::vector<std::string> warnings;
    if (components > 1)
        warnings.push_back(formatInt(components) +
                           " groupes sans raccord validé entre eux (ni géométrique, ni par la trajectoire) : leurs "
                           "positions relatives sont des estimations (trajectoire + IMU)");
    // The kind of link is recognised by the opening words of its reason, so rewording that text
    // where links are made would silently drop this warning.
    const auto byTrajectory = std::count_if(links.begin(), links.end(), [](const StLink& l) {
        return l.accepted && l.reason.starts_with("raccord par la trajectoire");
    });
    if (byTrajectory >= 1)
        warnings.push_back(formatInt(byTrajectory) +
                           " raccord(s) par la trajectoire (stations qui ne se voient pas, passage SLAM/IMU "
                           "concordant) : précision celle du SLAM sur ces passages, à contrôler si besoin");
    for (const StCloud& c : clouds)
        if (!c.trusted) warnings.push_back("station " + formatInt(c.id) + " : tour non validé, données conservées pour contrôle");
    for (const StTransit& t : transits)
        if (t.uncertain)
            warnings.push_back("transit " + formatInt(t.from) + " → " + formatInt(t.to) + " : " + t.note +
                               " (variation utilisée " + formatFixed(t.usedRise, 2) + " m)");
    return warnings;
}

// The station files beside the cloud: what the openings saw, the inside or
// one file per level, one per group; an earlier run's files of this scan
// that this run did not write go.
void writeStationFiles(const std::vector<StCloud>& clouds, const std::set<int64_t>& componentSet,
                       const std::string& scanDir, const StOptions& options, bool colored, const Stages& stages,
                       std::vector<std::string>& warnings) {
    const std::string folder = outputFolder(scanDir);
    const std::string scan = scanName(scanDir);
    std::error_code ec;
    fs::create_directories(folder, ec);
    Writer writer{folder, colored ? PLYAttributes::rgb({0, 166, 252}) : PLYAttributes::intensity(), {}};

    // Pointers, not copies: they lead into clouds or, after a split, into split->inside, so both
    // must stay alive and unresized until the last file is written.
    std::vector<const std::vector<StSample>*> perStation;
    for (const StCloud& c : clouds) perStation.push_back(&c.samples);
    std::optional<OutsideSplit> split;
    if (!envIs("DODUZ_STATIONS_FENETRE", "0")) split = stages.outside(clouds, 8);
    if (split) {
        // Both bounds are tested because the stage is replaceable and may return fewer lists than
        // there are stations; a station without a list keeps its full samples.
        for (size_t i = 0; i < perStation.size() && i < split->inside.size(); ++i) perStation[i] = &split->inside[i];
        const std::vector<StSample> outside = stVoxelize(split->outside, options.voxel);
        const std::string name = "LIDAR_" + scan + "_stations_vu_par_ouverture.ply";
        writer.ply(outside, colored, name);
        warnings.push_back("fichiers par niveau filtrés : " + formatInt((long long)outside.size()) +
                           " points vus par les ouvertures (fenêtres) mis à part dans " + name +
                           " ; le nuage complet les garde");
    }

    std::set<int64_t> levels;
    for (const StCloud& c : clouds) levels.insert(c.level);
    // Merges the kept stations in a single voxel pass, using the filtered samples where a split
    // exists.
    auto joined = [&](auto keep) {
        std::vector<const std::vector<StSample>*> parts;
        for (size_t i = 0; i < clouds.size(); ++i)
            if (keep(clouds[i])) parts.push_back(perStation[i]);
        return stVoxelize(parts, options.voxel);
    };
    // With a single level and no split, a side file would only repeat the complete cloud, so none
    // is written.
    if (levels.size() < 2) {
        if (split) {
            const std::vector<StSample> inside = joined([](const StCloud&) { return true; });
            const std::string name = "LIDAR_" + scan + "_stations_interieur.ply";
            writer.ply(inside, colored, name);
            elog("stations : nuage intérieur filtré → " + formatInt((long long)inside.size()) + " points · " + name);
        }
    } else {
        for (int64_t level : levels) {
            const std::vector<StSample> pts = joined([&](const StCloud& c) { return c.level == level; });
            // A level with 1000 points or fewer gets no file. Its name is then not recorded
            // either, so a file from an earlier run is swept away below.
            if (pts.size() <= 1000) continue;
            const std::string name = "LIDAR_" + scan + "_stations_niveau_" + signedLevel(level) + ".ply";
            if (writer.ply(pts, colored, name))
                elog("stations : niveau " + formatInt(level) + " → " + formatInt((long long)pts.size()) + " points · " +
                     name);
        }
    }
    if (componentSet.size() > 1) {
        for (int64_t component : componentSet) {
            std::vector<const std::vector<StSample>*> parts;
            // Group files take the unfiltered samples, unlike the level files, so points seen
            // through openings remain in them.
            for (const StCloud& c : clouds)
                if (c.component == component) parts.push_back(&c.samples);
            const std::vector<StSample> pts = stVoxelize(parts, options.voxel);
            if (pts.size() <= 1000) continue;
            // Components count from 0 but are shown from 1, so component 0 is written as
            // "groupe_01", the same number the report's table gives.
            const std::string name = "LIDAR_" + scan + "_stations_groupe_" + twoDigits(component + 1) + ".ply";
            if (writer.ply(pts, colored, name))
                elog("stations : groupe " + formatInt(component + 1) + " → " + formatInt((long long)pts.size()) +
                     " points · " + name);
        }
    }
    // An earlier run's files of this scan that this run did not write would pass for its own.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Must stay after the last write, since a name not yet recorded counts as stale and its
        // file would be deleted.
        if (isStationPly(name, scan) && !writer.written.count(name)) removeLogged(it->path());
    }
    // Both conditions are needed: the advice points to the level files, which are only considered
    // when there are two levels or more.
    if (componentSet.size() >= 2 && levels.size() >= 2)
        warnings.push_back("raccord incomplet : utilisez plutôt les fichiers par niveau (LIDAR_" + scan +
                           "_stations_niveau_…), chacun est cohérent en lui-même ; le nuage complet garde des "
                           "positions relatives estimées entre groupes");
}

std::vector<StStationSummary> stationSummaries(const std::vector<StCloud>& clouds,
                                               const std::vector<int64_t>& suspects) {
    std::vector<StStationSummary> out;
    for (size_t i = 0; i < clouds.size(); ++i) {
        const StCloud& c = clouds[i];
        StStationSummary s;
        s.id = c.id;
        s.start = c.t0;
        s.end = c.t1;
        s.position = {c.center.x, c.center.y, c.center.z};
        s.points = int64_t(c.samples.size());
        // Relies on suspects being parallel to clouds and at least as long; run sizes it from the
        // clouds before the reflection step.
        s.suspectPoints = suspects[i];
        s.closureCM = c.closure;
        s.component = c.component + 1;
        s.level = c.level;
        s.trusted = c.trusted;
        s.note = c.note;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

Output run(const std::vector<LidarScan>& scans, const std::vector<ImuSample>& imu,
           const std::vector<VaruBridge::TumPose>& traj, const std::vector<StWindow>& windows,
           const std::string& scanDir, const StOptions& requested, const std::function<void(double)>& progress,
           const Stages& stages) {
    const auto started = std::chrono::steady_clock::now();
    auto report = [&](double p) {
        if (progress) progress(p);
    };
    StOptions options = requested;
    // Resolved once here, so the colouriser, the merged cloud and the side files all work with the
    // same voxel size.
    options.voxel = stVoxelSize(requested.voxel);

    std::vector<StPose> poses;
    poses.reserve(traj.size());
    for (const auto& p : traj) poses.push_back({p.t, p.p, p.q});
    std::vector<double> references;
    // One reference per window, in window order; a window without its own reference time uses its
    // end.
    for (const StWindow& w : windows) references.push_back(w.referenceTime.value_or(w.t1));
    const std::vector<StTransit> transits = StBuild::transits(references, poses, imu);
    const auto automatic = std::count_if(windows.begin(), windows.end(), [](const StWindow& w) { return w.automatic; });
    const auto uncertain = std::count_if(transits.begin(), transits.end(), [](const StTransit& t) { return t.uncertain; });
    elog("stations : " + formatInt((long long)windows.size()) + " tours retenus (" + formatInt(automatic) +
         " sans appui), " + formatInt(uncertain) + " transit(s) incertain(s)");

    std::unique_ptr<StColorizer> colorizer;
    // The colouriser stays null when colour is turned off or the folder has no image bag. The
    // steps below test for that, and the run carries on without colour.
    if (options.colorize)
        if (const auto bag = imageBag(scanDir)) colorizer = StColorizer::create(scanDir, *bag, windows, options.voxel);

    std::vector<StCloud> clouds =
        StBuild::build(scans, poses, windows, transits, options, colorizer.get(), progress);
    // The stage reports 0 to 1 on its own scale, mapped here to 0.4 to 0.8: half done shows as
    // 0.6. Reflections then take 0.8 to 0.92.
    const std::vector<StLink> links =
        stages.registration(clouds, options.maxRange * 0.5, transits, [&](double p) { report(0.4 + 0.4 * p); });
    // Read only after the registration, which decides which stations end up in the same component.
    const std::set<int64_t> componentSet = componentsOf(clouds);
    const int64_t components = int64_t(componentSet.size());
    std::vector<std::string> warnings = registrationWarnings(clouds, links, transits, components);

    int64_t suspectTotal = 0;
    std::vector<int64_t> suspects(clouds.size(), 0);
    if (options.reflections) {
        StReflection::Result reflections = StReflection::run(clouds, [&](double p) { report(0.8 + 0.12 * p); });
        suspectTotal = reflections.suspects;
        // Without reflections, or for stations past the end of the returned counts, the suspect
        // count stays 0.
        for (size_t i = 0; i < suspects.size() && i < reflections.counts.size(); ++i) suspects[i] = reflections.counts[i];
        warnings.insert(warnings.end(), reflections.warnings.begin(), reflections.warnings.end());
    }
    if (colorizer) warnings.insert(warnings.end(), colorizer->warnings.begin(), colorizer->warnings.end());

    std::vector<const std::vector<StSample>*> all;
    for (const StCloud& c : clouds) all.push_back(&c.samples);
    // Works on the stations' own samples, before any openings filter, so the complete cloud keeps
    // what was seen through windows.
    std::vector<StSample> reduced = stVoxelize(all, options.voxel);
    // Decided once on the merged cloud and passed on, so the side files have the same attributes
    // as each other even if one level has no coloured sample.
    const bool colored = anyColour(reduced);
    Output out;
    out.cloud = pointCloud(reduced, colored);
    out.colored = colored;
    // Swapping with an empty vector gives the memory back before the side files are built; clear()
    // would keep the capacity.
    std::vector<StSample>().swap(reduced);

    // Can add warnings, so it has to run before the status and the warning list are put into the
    // report.
    writeStationFiles(clouds, componentSet, scanDir, options, colored, stages, warnings);
    out.trajectory = correctedTrajectory(traj, clouds);

    StReport r;
    r.stations = stationSummaries(clouds, suspects);
    r.status = warnings.empty() ? "raccords vérifiés" : "à vérifier";
    r.warnings = warnings;
    r.links = links;
    r.transits = transits;
    if (colorizer) r.color = colorizer->summaries;
    r.pointCount = out.cloud.count();
    r.suspectCount = suspectTotal;
    r.components = components;
    r.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writeReport(r, scanDir);

    const auto accepted = std::count_if(links.begin(), links.end(), [](const StLink& l) { return l.accepted; });
    elog("stations : " + formatInt((long long)clouds.size()) + " stations, " + formatInt(components) + " groupe(s), " +
         formatInt(accepted) + "/" + formatInt((long long)links.size()) + " liens acceptés, " +
         formatInt(r.pointCount) + " points, " + formatFixed(r.elapsed, 0) + " s");
    for (const std::string& w : warnings) elog("stations : " + w);
    report(0.97);
    // The move comes last because the log lines above still read r.
    out.report = std::move(r);
    return out;
}

std::string reportMarkdown(const StReport& r) {
    std::string md;
    auto line = [&](const std::string& s) { md += s + "\n"; };
    line("# Mode stations — " + r.status);
    line("");
    line(formatInt((long long)r.stations.size()) + " stations · " + formatInt(r.pointCount) + " points · " +
         formatInt(r.components) + " groupe(s) · " + formatInt((long long)std::trunc(r.elapsed)) + " s");
    line("");
    if (!r.warnings.empty()) {
        line("## Points à contrôler");
        line("");
        for (const std::string& w : r.warnings) line("- " + w);
        line("");
    }
    line("## Stations");
    line("");
    line("| Station | Groupe | Niveau | Points | Suspects | Fermeture du tour | Note |");
    line("|---|---|---|---:|---:|---|---|");
    for (const StStationSummary& s : r.stations)
        line("| " + formatInt(s.id) + " | " + formatInt(s.component) + " | " + formatInt(s.level) + " | " +
             formatInt(s.points) + " | " + formatInt(s.suspectPoints) + " | " +
             (s.closureCM ? formatFixed(*s.closureCM, 2) + " cm" : std::string("—")) + " | " + s.note + " |");
    line("");
    line("## Raccords");
    line("");
    line("| De | À | Accepté | Recouvrement | p90 | Raison |");
    line("|---|---|---|---:|---:|---|");
    for (const StLink& l : r.links)
        line("| " + formatInt(l.from) + " | " + formatInt(l.to) + " | " + (l.accepted ? "oui" : "non") + " | " +
             formatFixed(l.overlap, 2) + " | " + formatFixed(l.residualCM, 1) + " cm | " + l.reason + " |");
    if (!r.color.empty()) {
        line("");
        line("## Couleur");
        line("");
        line("| Station | Images | Colorisés | Couverture |");
        line("|---|---:|---:|---:|");
        for (const StColorSummary& c : r.color) {
            // The divisor is at least 1, so a station without points shows 0.0 % instead of
            // dividing by zero. 450 coloured of 1800 points gives 25.0 %.
            const double coverage = double(c.colored) * 100 / double(c.points < 2 ? 1 : c.points);
            line("| " + formatInt(c.station) + " | " + formatInt(c.frames) + " | " + formatInt(c.colored) + " / " +
                 formatInt(c.points) + " | " + formatFixed(coverage, 1) + " % |");
        }
    }
    line("");
    line("## Fichiers");
    line("");
    line("Un PLY par NIVEAU (filtré des points vus par les fenêtres quand le scan est intérieur) "
         "(`…_stations_niveau_+0.ply`, `+1`, `−1` : niveau de la station qui a vu le point, pas une coupe en "
         "hauteur) et, s'il reste des groupes non raccordés, un PLY par groupe (`…_stations_groupe_01.ply`) — à "
         "côté du nuage complet.");
    line("");
    line("## Méthode");
    line("");
    line("Stations rigides (centre médian, lacet du suivi, bras de levier du trépied), points des trajets écartés, "
         "recalage point-plan à 4 degrés de liberté avec contrôle réciproque, graphe de stations et contrôle des "
         "cycles, raccord d'étage cage d'escalier × étages entiers, reflets mis à part sur contradiction depuis "
         "deux directions. Une validation géométrique interne n'est pas une certification métrologique.");
    return md;
}

// Writes the JSON and Markdown reports independently: a failure of one is logged and does not hold
// back the other.
void writeReport(const StReport& report, const std::string& scanDir) {
    const std::string folder = outputFolder(scanDir);
    const std::string base = folder + "/LIDAR_" + scanName(scanDir) + "_stations";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (const auto json = encodeReportJson(report)) {
        if (!writeFileAtomically(base + ".json", *json)) elog("stations : écriture impossible de " + base + ".json");
    } else {
        elog("stations : rapport JSON impossible (nombre non fini)");
        // When no JSON can be encoded, a report left by an earlier run would be taken for this
        // one's, so it is removed.
        if (fs::exists(base + ".json", ec)) removeLogged(base + ".json");
    }
    if (!writeFileAtomically(base + ".md", reportMarkdown(report))) elog("stations : écriture impossible de " + base + ".md");
}

// Removes the two report files only; the PLY files of the scan are left in place.
void removeReport(const std::string& scanDir) {
    const std::string base = outputFolder(scanDir) + "/LIDAR_" + scanName(scanDir) + "_stations";
    std::error_code ec;
    for (const char* ext : {".json", ".md"})
        if (fs::exists(base + ext, ec)) removeLogged(base + ext);
}

}  // namespace talvex::StPipeline
