/*
 * Turns a folder of tripod scans into one PLY cloud and, when colour is on, a virtual tour. run
 * loads the calibration, lists the station folders, then has readStations rebuild and place the
 * points; registerStations shifts them in place before writeTour and stationsCloud use them.
 * Recorded holds what belongs to one station, while Samples joins the per-point values of the
 * stations end to end, so both must keep the same station and point order. The C functions at the
 * end wrap detect and run and turn exceptions into return codes.
 */
#include "engine/georef/fixed_station_import.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/georef/station_panorama.h"
#include "talvex.h"

namespace talvex::FixedStationImport {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of accented UTF-8 names pass
// through untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A decimal integer: an optional sign and digits only.
std::optional<int64_t> decimal(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Rejects an empty string or a lone sign. The limit of 18 digits keeps the value below the
    // int64_t maximum of about 9.22e18, so stoll cannot throw out_of_range.
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
}

// A folder's entries in name order; empty when it cannot be listed.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        out.push_back(*it);
    }
    // Directory iteration has no defined order; sorting makes the choice of bag and the order of
    // equal station numbers repeatable.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return out;
}

// "%.3f" through the locale-independent formatter.
std::string f3(double v) { return formatFixed(v, 3); }

}  // namespace

std::vector<StationFolder> stationFolders(const std::string& folder) {
    std::vector<StationFolder> out;
    for (const fs::directory_entry& e : listing(folder)) {
        const std::string name = e.path().filename().string();
        const std::string low = lower(name);
        if (!low.starts_with("station")) continue;
        // 7 is the length of "station". The rest must be a number as a whole: "station-1" gives
        // -1, while "station", "station_3" and "station3x" are skipped.
        const auto index = decimal(name.substr(7));
        if (!index) continue;
        std::error_code ec;
        if (!e.is_directory(ec)) continue;
        std::vector<fs::path> bags;
        for (const fs::directory_entry& f : listing(e.path()))
            if (lower(f.path().extension().string()) == ".bag") bags.push_back(f.path());
        if (bags.empty()) continue;
        // Built from the parsed number, not from the folder's text: "station03" looks for
        // "task3.bag". The name is lower case because it is compared with lowered file names.
        const std::string preferred = "task" + formatInt(*index) + ".bag";
        fs::path bag = bags.front();
        for (const fs::path& b : bags)
            if (lower(b.filename().string()) == preferred) {
                bag = b;
                break;
            }
        out.push_back({*index, e.path().string(), bag.string()});
    }
    // Sorting by number puts station10 after station2. Stability keeps the name order of equal
    // numbers, so station01 stays before station1.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return out;
}

bool detect(const std::string& folder) {
    std::ifstream in(fs::path(folder) / "calibration" / "calib.json", std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // test turns into a plain false.
    const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    if (deviceModel(j) != "JMK8") return false;
    return !stationFolders(folder).empty();
}

bool resetTourFolder(const std::string& tour) {
    std::error_code ec;
    // remove_all removes a link at that name, and links inside, never what
    // they point to: the scan folder comes from outside.
    fs::remove_all(tour, ec);
    // Creates one level only, so the scan folder itself must already exist.
    fs::create_directory(tour, ec);
    return !ec;
}

// The JSON is put together by hand; the file names need no escaping because they hold only
// letters, digits, a dot and possibly a minus sign. The number in "t" is one above "i", and the
// four "q" values are the same for every node.
std::string nodeText(int64_t j, const Vec3& P) {
    return "{\"i\":" + formatInt(j) + ",\"t\":" + formatInt(j + 1) + ",\"img\":\"" + photoFileName(j) +
           "\",\"d\":\"" + depthFileName(j) + "\",\"p\":[" + f3(P.x) + "," + f3(P.y) + "," + f3(P.z) +
           "],\"q\":[" + formatFixed(0.5, 6) + "," + formatFixed(0.5, 6) + "," + formatFixed(0.5, 6) + "," +
           formatFixed(0.5, 6) + "]}";
}

// Five digits is a minimum width, so 12 gives eq00012.jpg and 123456 keeps its six digits. The
// longest int64_t takes 20 characters, which fits the buffer here and in depthFileName.
std::string photoFileName(int64_t j) {
    char text[32];
    std::snprintf(text, sizeof text, "eq%05lld.jpg", static_cast<long long>(j));
    return text;
}

std::string depthFileName(int64_t j) {
    char text[32];
    std::snprintf(text, sizeof text, "eq%05lld.depth", static_cast<long long>(j));
    return text;
}

namespace {

// A station's points placed in the world, with what its panorama needs.
struct Recorded {
    // Placed by pose at first, then moved in place by registerStations when a correction is found.
    std::vector<Vec3> world;
    // The pose from the device's chain. It is not updated by refinement, so the final pose is
    // correction composed with pose.
    SE3 pose;
    std::string dir;
    Exposure expo;
    SE3 correction;
};

// The stations' per-point values, in the order of their points.
struct Samples {
    // One intensity per point but three consecutive rgb bytes, so point k has its colour at 3k, 3k
    // + 1 and 3k + 2.
    std::vector<uint8_t> intensity, rgb;
    std::vector<bool> colored;
};

// Each station's points rebuilt from its bag, coloured when asked, and
// placed along the device's chain; an unreadable station is left out.
std::vector<Recorded> readStations(const std::string& folder, const std::vector<StationFolder>& folders,
                                   const Calibration& calib, bool colorize, Samples& samples) {
    // Counts the folders found, readable or not, so that a station's place in the chain does not
    // depend on whether the others could be read.
    const int64_t S = int64_t(folders.size());
    const std::vector<SE3> chain = loadChain(folder, S);
    std::vector<Recorded> stations;
    for (int64_t i = 0; i < S; ++i) {
        const StationFolder& sf = folders[size_t(i)];
        // Each station owns an equal slice of the bar. With three stations, the second starts at
        // 1/3 and a share of 0.5 sets the bar to 0.5.
        const double base = double(i) / double(S), span = 1.0 / double(S);
        const auto share = [&](double f) { Progress::set(base + span * f); };
        Station st;
        try {
            st = reconstruct(sf.bag, calib, share);
        } catch (const std::exception& e) {
            elog("stations fixes : station " + formatInt(sf.index) + " illisible (" + e.what() + ")");
            // Nothing has been added to samples or stations yet, so skipping here leaves the two
            // aligned.
            continue;
        }
        elog("stations fixes : station " + formatInt(sf.index) + " — " + formatInt(int64_t(st.points.size())) +
             " points");
        Exposure expo;
        if (colorize) {
            Progress::setStage("color");
            expo = applyColor(st, sf.dir, calib, share);
            int64_t coloured = 0;
            for (bool c : st.colored) coloured += c;
            // The floor of 1 on the divisor makes a station without points log 0.0 % instead of
            // dividing by zero.
            elog("stations fixes : station " + formatInt(sf.index) + " — " +
                 formatFixed(100.0 * double(coloured) / double(std::max<size_t>(st.points.size(), 1)), 1) +
                 " % colorés");
        }
        // Indexed by folder position i, not by stations.size(), which falls behind after a skipped
        // station. If the chain is shorter than the folder list, the later stations reuse its last
        // pose; the clamp needs at least one pose in the chain.
        const SE3& c = chain[size_t(std::min<int64_t>(i, int64_t(chain.size()) - 1))];
        // Applied right to left: head to device, device along the chain, then device axes to the
        // upright world. The translation goes through upFromDevice alone, because deviceFromHead
        // is only a rotation here.
        const SE3 pose{upFromDevice().mul(c.R).mul(deviceFromHead()), upFromDevice().apply(c.t)};
        Recorded r;
        r.world.resize(st.points.size());
        for (size_t k = 0; k < st.points.size(); ++k) r.world[k] = pose.apply(st.points[k]);
        r.pose = pose;
        r.dir = sf.dir;
        r.expo = expo;
        samples.intensity.insert(samples.intensity.end(), st.intensity.begin(), st.intensity.end());
        samples.rgb.insert(samples.rgb.end(), st.rgb.begin(), st.rgb.end());
        samples.colored.insert(samples.colored.end(), st.colored.begin(), st.colored.end());
        stations.push_back(std::move(r));
        // The last station ends at 1 - 0.05 / S: 0.95 for one station, but already 0.975 for two,
        // which is above the 0.97 where writing starts.
        Progress::set(base + 0.95 * span);
    }
    return stations;
}

// Every 25th point above the floor's level, appended to `into`.
void thinned(const std::vector<Vec3>& pts, std::vector<Vec3>& into) {
    std::vector<Vec3> above;
    for (const Vec3& p : pts)
        if (p.z > -0.9) above.push_back(p);
    // Thinning comes after the height filter, so the step of 25 counts kept points only.
    const std::vector<Vec3> every = subsample(above, 25);
    into.insert(into.end(), every.begin(), every.end());
}

// Refinement of each station against the ones before it.
void registerStations(std::vector<Recorded>& stations) {
    std::vector<Vec3> target;
    // The first station is the fixed reference and keeps its chain pose. front() needs a non-empty
    // list, which run checks beforehand.
    thinned(stations.front().world, target);
    for (size_t k = 1; k < stations.size(); ++k) {
        std::vector<Vec3> source;
        thinned(stations[k].world, source);
        const auto fix = refine(source, target);
        if (!fix) {
            elog("stations fixes : station " + formatInt(int64_t(k) + 1) + " — recalage de l'appareil conservé");
            // Without a fix the station stays at its chain pose and still joins the target, so
            // later stations can be matched against it.
            target.insert(target.end(), source.begin(), source.end());
            continue;
        }
        for (Vec3& p : stations[k].world) p = fix->apply(p);
        stations[k].correction = *fix;
        // Thinned again from the moved points instead of reusing source, because the correction
        // can carry points across the height limit.
        thinned(stations[k].world, target);
    }
}

// The stations' panoramas and the tour's nodes in the scan's tour folder.
void writeTour(const std::string& folder, const std::vector<Recorded>& stations, const Calibration& calib) {
    const std::string tour = (fs::path(folder) / "Visite virtuelle").string();
    // Clears the results of an earlier import, so old panoramas cannot mix with the new nodes.
    resetTourFolder(tour);
    std::vector<std::string> nodes;
    std::string trajectory;
    for (size_t j = 0; j < stations.size(); ++j) {
        const Recorded& r = stations[j];
        // The correction acts after the chain pose, as it did on the world points, so the
        // panorama's pose and its points share one frame.
        const SE3 final = r.correction.compose(r.pose);
        const bool written = writePanorama(r.dir, calib, r.world, final.R, final.t, r.expo,
                                           (fs::path(tour) / photoFileName(int64_t(j))).string(),
                                           (fs::path(tour) / depthFileName(int64_t(j))).string(), int64_t(j) + 1);
        if (written) {
            // A station whose panorama fails gets no node but keeps its trajectory entry and its
            // number: if the second of three fails, the nodes have "i" 0 and 2.
            nodes.push_back(nodeText(int64_t(j), final.t));
            elog("stations fixes : panorama " + formatInt(int64_t(j) + 1) + " écrit");
        } else {
            elog("stations fixes : panorama " + formatInt(int64_t(j) + 1) + " non écrit");
        }
        if (j) trajectory += ",";
        trajectory += "[" + formatFixed(final.t.x, 2) + "," + formatFixed(final.t.y, 2) + "," +
                      formatFixed(final.t.z, 2) + "]";
    }
    std::string text = "{\"standard\":1,\"nodes\":[\n";
    for (size_t k = 0; k < nodes.size(); ++k) {
        if (k) text += ",\n";
        text += nodes[k];
    }
    text += "\n],\"trajectory\":[" + trajectory + "]}";
    // Written after the images, so the nodes it lists already have their files.
    writeFileAtomically((fs::path(tour) / "nodes.json").string(), text);
}

// Takes samples by mutable reference because the intensities are moved out, not copied; they must
// not be read from samples afterwards.
PointCloud stationsCloud(const std::vector<Recorded>& stations, Samples& samples, bool colorize) {
    PointCloud cloud;
    size_t total = 0;
    for (const Recorded& r : stations) total += r.world.size();
    cloud.x.reserve(total);
    cloud.y.reserve(total);
    cloud.z.reserve(total);
    for (const Recorded& r : stations)
        for (const Vec3& p : r.world) {
            cloud.x.push_back(float(p.x));
            cloud.y.push_back(float(p.y));
            cloud.z.push_back(float(p.z));
        }
    cloud.intensity = std::move(samples.intensity);
    if (colorize) {
        // resize fills with zeros, so points that no camera coloured stay black.
        cloud.red.resize(total);
        cloud.green.resize(total);
        cloud.blue.resize(total);
        for (size_t k = 0; k < total; ++k) {
            if (!samples.colored[k]) continue;
            // k runs over the whole cloud: if the first station has 2 points, k = 2 is the first
            // point of the second one and reads rgb[6] to rgb[8].
            cloud.red[k] = samples.rgb[3 * k];
            cloud.green[k] = samples.rgb[3 * k + 1];
            cloud.blue[k] = samples.rgb[3 * k + 2];
        }
    }
    return cloud;
}

}  // namespace

int64_t run(const std::string& folder, const std::string& outPLY, bool colorize) {
    // Checked before the folders, so a scan lacking both a usable calibration and stations returns
    // -2, not -3.
    const auto calib = loadCalibration(folder);
    if (!calib) {
        elog("stations fixes : calibration illisible");
        return -2;
    }
    const std::vector<StationFolder> folders = stationFolders(folder);
    if (folders.empty()) return -3;
    elog("stations fixes : " + formatInt(int64_t(folders.size())) + " station(s), " +
         formatInt(int64_t(calib->cameras.size())) + " caméra(s)");
    // An earlier import may have left the bar at 1, and the writer's callback never goes below the
    // current value.
    Progress::set(0);
    Progress::setStage("read");
    Samples samples;
    std::vector<Recorded> stations = readStations(folder, folders, *calib, colorize, samples);
    // Folders were found but none could be read. This return also protects registerStations, which
    // needs a first station.
    if (stations.empty()) return -3;
    Progress::setStage("register");
    registerStations(stations);

    // Only the exact value "0" turns the panoramas off; unset or any other text leaves them on.
    // Without colour the variable has no effect.
    const std::optional<std::string> panos = getEnv("DODUZ_FIXED_PANOS");
    if (colorize && !(panos && *panos == "0")) {
        Progress::setStage("panos");
        writeTour(folder, stations, *calib);
    }

    Progress::setStage("write");
    const PointCloud cloud = stationsCloud(stations, samples, colorize);
    const size_t total = cloud.x.size();
    try {
        const fs::path out(outPLY);
        // A bare file name has no parent path, and there is then no folder to create.
        if (out.has_parent_path()) fs::create_directories(out.parent_path());
        PointCloudExporter::writePLY(cloud, outPLY,
                                     colorize ? PLYAttributes::rgb(RGB8{0, 166, 252}) : PLYAttributes::intensity(),
                                     [](double f) {
                                         // With many stations the last one ends above 0.97:
                                         // the bar never moves back.
                                         Progress::set(std::max(Progress::get(), 0.97 + 0.03 * f));
                                     });
    } catch (const std::exception& e) {
        // Covers both creating the folder and writing the cloud. A tour written earlier stays in
        // place.
        elog(std::string("stations fixes : écriture impossible (") + e.what() + ")");
        return -4;
    }
    Progress::set(1);
    elog("stations fixes : " + formatInt(int64_t(total)) + " points → " + fs::path(outPLY).filename().string());
    return int64_t(total);
}

}  // namespace talvex::FixedStationImport

extern "C" {

// Exceptions must not cross the C boundary, so any of them counts as "not a tripod scan", as does
// a null folder.
int32_t doduz_fixed_stations_detect(const char* folder) {
    try {
        return folder && talvex::FixedStationImport::detect(folder) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int64_t doduz_fixed_stations_import(const char* folder, const char* outPly, int32_t colorize) {
    try {
        // Null arguments share the code for "no station". They are tested first because building a
        // std::string from null is undefined.
        if (!folder || !outPly) return -3;
        return talvex::FixedStationImport::run(folder, outPly, colorize != 0);
    } catch (const std::exception& e) {
        // Reached by exceptions raised outside run's own try block, for example while the tour is
        // being written.
        talvex::elog(std::string("stations fixes : écriture impossible (") + e.what() + ")");
        return -4;
    } catch (...) {
        return -4;
    }
}

}  // extern "C"
