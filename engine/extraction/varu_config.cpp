/*
 * Chooses the configuration folder for a VARU run and adapts it by plain text replacement in
 * copies, so the source folder is not edited. prepareConfiguration makes at most two copies: one
 * for the fine or sparse profile, then one for the pose-graph back end, taken from whatever folder
 * the first step left in use. Some settings travel through environment variables, so the user's
 * own values are captured in gUser before the engine writes any of them. The copy helpers throw on
 * failure; prepareConfiguration turns that into a logged fall-back, while makeHeadingCopy lets it
 * through.
 */
#include "engine/extraction/varu_config.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"

namespace talvex::VaruBridge {

namespace fs = std::filesystem;

namespace {

// For a tool at /a/b/c/runner the candidates are /a/b/c/config-doduz, then
// /a/Resources/varu-config. The error_code overload makes an unreadable candidate count as absent
// instead of throwing.
std::optional<std::string> configBeside(const fs::path& tool) {
    const fs::path folder = tool.parent_path();
    const fs::path candidates[] = {folder / "config-doduz", folder.parent_path().parent_path() / "Resources/varu-config"};
    for (const fs::path& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c / "config.json", ec)) return c.string();
    }
    return std::nullopt;
}

std::string readUtf8(const std::string& path) {
    std::string text;
    if (!readWholeFile(path, text)) throw std::runtime_error("lecture impossible de " + path);
    if (!isValidUtf8(text)) throw std::runtime_error(path + " n'est pas du texte UTF-8");
    return text;
}

// Inserted text is not searched again, so a replacement that contains its own search text cannot
// loop. An empty search text would match everywhere without advancing, hence the early return.
std::string replaceAll(std::string text, const std::string& of, const std::string& with) {
    if (of.empty()) return text;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(of, from)) != std::string::npos; from = at + of.size()) {
        out.append(text, from, at - from);
        out += with;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::mutex gUserMutex;
std::optional<UserRunnerSettings> gUser;

}  // namespace

// A bare relative name has no parent folder to climb from, so the path is made absolute first.
// Links are resolved only when the path as given finds nothing; if that resolution fails the
// result is nullopt.
std::optional<std::string> findConfigSource(const std::string& tool) {
    if (auto c = configBeside(fs::absolute(tool))) return c;
    std::error_code ec;
    const fs::path real = fs::canonical(tool, ec);
    if (!ec) return configBeside(real);
    return std::nullopt;
}

std::vector<size_t> rangeStatsSweeps(size_t n) {
    std::vector<size_t> out;
    // The division rounds down: 1000 sweeps give a step of 5 and 200 indices, while fewer than 400
    // give a step of 1.
    const size_t s = std::max<size_t>(1, n / 200);
    for (size_t i = 0; i < n; i += s) out.push_back(i);
    return out;
}

RangeStats rangeStats(const std::vector<LidarScan>& scans) {
    std::vector<double> ranges;
    for (size_t i : rangeStatsSweeps(scans.size())) {
        const LidarScan& scan = scans[i];
        const size_t m = scan.x.size();
        const size_t r = std::max<size_t>(1, m / 50);
        for (size_t j = 0; j < m; j += r) {
            const double x = scan.x[j], y = scan.y[j], z = scan.z[j];
            const double d = std::sqrt(x * x + y * y + z * z);
            // A NaN in the list would break the ordering that std::sort relies on.
            if (std::isfinite(d) && d > 0.05) ranges.push_back(d);
        }
    }
    RangeStats out;
    if (ranges.empty()) return out;
    std::sort(ranges.begin(), ranges.end());
    const size_t k = ranges.size();
    // With 10 samples the median is index 5 and p85 is index 85 * 10 / 100 = 8, both counted from
    // the smallest.
    out.median = ranges[k / 2];
    out.p85 = ranges[std::min(k - 1, 85 * k / 100)];
    return out;
}

bool fineProfileWanted(const RangeStats& ranges) {
    if (auto v = getEnv("DODUZ_VARU_PROFILE")) return *v == "fin";
    // When nothing was sampled p85 is still 99, so the fine profile is not picked automatically.
    return ranges.p85 < 9;
}

void patchFile(const std::string& dir, const std::string& file, const std::vector<Patch>& pairs) {
    const std::string path = dir + "/" + file;
    std::string text = readUtf8(path);
    // Each pair works on the result of the one before, so their order matters: a later pair also
    // finds values an earlier one has just written. A search text that is absent changes nothing
    // and raises no error.
    for (const auto& [of, with] : pairs) text = replaceAll(std::move(text), of, with);
    // A rename into place: the copy's entry is replaced, whatever it pointed to.
    if (!writeFileAtomically(path, text)) throw std::runtime_error("écriture impossible de " + path);
}

void copyConfigFolder(const std::string& source, const std::string& destination) {
    std::error_code ec;
    // The old copy goes first because fs::copy, given no overwrite option, reports an error on a
    // file that already exists. The source must therefore not lie inside the destination.
    fs::remove_all(destination, ec);
    const fs::path real = fs::canonical(source, ec);
    if (ec) throw std::runtime_error(source + " : " + ec.message());
    // Without copy_symlinks the links inside are followed: only real files land in the copy.
    fs::copy(real, destination, fs::copy_options::recursive, ec);
    if (ec) throw std::runtime_error("copie de " + real.string() + " vers " + destination + " : " + ec.message());
}

const UserRunnerSettings& userRunnerSettings() {
    std::lock_guard lock(gUserMutex);
    // The three variables are read together, once, under the lock. Code that writes one of them
    // has to call this function first, or its own value would be captured as the user's.
    if (!gUser)
        gUser = UserRunnerSettings{getEnv("DODUZ_VARU_DEGEN_FRAC"), getEnv("DODUZ_VARU_LOOP_WAIT"),
                                   getEnv("DODUZ_VARU_BACKEND")};
    return *gUser;
}

void resetUserRunnerSettingsForTesting() {
    std::lock_guard lock(gUserMutex);
    gUser.reset();
}

void settleDegenFrac() {
    // Tests the captured value, not the environment, where a "0" may remain from an earlier run.
    if (userRunnerSettings().degenFrac) return;
    const auto presses = getEnv("DODUZ_VARU_STATION_PRESSES");
    if (!presses || presses->empty()) {
        setEnvVar("DODUZ_VARU_DEGEN_FRAC", "0");
        elog("VARU: scan sans appui STATION — garde-fou de dégénérescence désactivé");
    } else {
        // Removes the "0" that an earlier run without presses may have written.
        setEnvVar("DODUZ_VARU_DEGEN_FRAC", std::nullopt);
    }
}

namespace {

// Where one key has two pairs, the smaller value is replaced first: ivox_resolution 0.3 becomes
// 0.15, and only then does 1.0 become 0.3. In the other order the 1.0 would end at 0.15 too. The
// same holds for ivox_min_dist. The keyframe count depends on p85, so the table is built at each
// call: 5 from 3.5 m up, 10 below.
std::vector<std::pair<std::string, std::vector<Patch>>> fineTable(double p85) {
    return {
        {"config_preprocess.json",
         {{"\"distance_near_thresh\": 0.5", "\"distance_near_thresh\": 0.2"},
          {"\"downsample_resolution\": 1.0", "\"downsample_resolution\": 0.25"},
          {"\"random_downsample_target\": 10000", "\"random_downsample_target\": 20000"}}},
        {"config_odometry_cpu.json",
         {{"\"ivox_resolution\": 0.3", "\"ivox_resolution\": 0.15"},
          {"\"ivox_min_dist\": 0.03", "\"ivox_min_dist\": 0.015"},
          {"\"ivox_resolution\": 1.0", "\"ivox_resolution\": 0.3"},
          {"\"ivox_min_dist\": 0.1", "\"ivox_min_dist\": 0.03"},
          {"\"vgicp_resolution\": 0.5", "\"vgicp_resolution\": 0.25"},
          {"\"max_iterations\": 8", "\"max_iterations\": 16"}}},
        {"config_sub_mapping_cpu.json",
         {{"\"keyframe_update_strategy\": \"OVERLAP\"", "\"keyframe_update_strategy\": \"DISPLACEMENT\""},
          {"\"max_num_keyframes\": 15", std::string("\"max_num_keyframes\": ") + (p85 >= 3.5 ? "5" : "10")},
          {"\"keyframe_update_interval_rot\": 3.14", "\"keyframe_update_interval_rot\": 0.6"}}},
    };
}

const std::vector<std::pair<std::string, std::vector<Patch>>>& sparseTable() {
    static const std::vector<std::pair<std::string, std::vector<Patch>>> table = {
        {"config_odometry_cpu.json",
         {{"\"target_downsampling_rate\": 0.1", "\"target_downsampling_rate\": 1.0"},
          {"\"max_iterations\": 8", "\"max_iterations\": 32"}}},
        {"config_preprocess.json", {{"\"distance_near_thresh\": 0.5", "\"distance_near_thresh\": 1.5"}}},
    };
    return table;
}

std::string makeProfileCopy(const std::string& source, const std::string& destination,
                            const std::vector<std::pair<std::string, std::vector<Patch>>>& table) {
    copyConfigFolder(source, destination);
    for (const auto& [file, pairs] : table) patchFile(destination, file, pairs);
    return destination;
}

std::string ranges(const RangeStats& r) {
    return "portée médiane " + formatFixed(r.median, 1) + " m, p85 " + formatFixed(r.p85, 1) + " m";
}

}  // namespace

std::string prepareConfiguration(const ProfileInputs& in) {
    std::string inUse = in.source;
    // The fine profile takes precedence over the sparse one. In both branches inUse changes only
    // once makeProfileCopy has returned, so after a failure it still names the source folder.
    if (in.fine) {
        try {
            inUse = makeProfileCopy(in.source, in.work + "/config-fin", fineTable(in.ranges.p85));
            elog("VARU: profil INTÉRIEUR FIN (" + ranges(in.ranges) + ")");
        } catch (const std::exception& e) {
            elog(std::string("VARU: profil fin indisponible (") + e.what() + ") — config standard");
        }
    } else if (in.sparseTotal >= 10 && !in.stationsMode && !envIs("DODUZ_VARU_CLAIRSEME", "0")) {
        try {
            inUse = makeProfileCopy(in.source, in.work + "/config-clairseme", sparseTable());
            elog("VARU: profil CLAIRSEMÉ (" + formatFixed(in.sparseTotal, 0) + " s d'images clairsemées ; " +
                 ranges(in.ranges) + ") — carte cible complète, 32 itérations");
        } catch (const std::exception& e) {
            elog(std::string("VARU: profil clairsemé indisponible (") + e.what() + ") — config standard");
        }
    } else {
        elog("VARU: profil standard (" + ranges(in.ranges) + ")");
    }

    // The back end follows the user's own choice, never a fall-back an
    // earlier run wrote into the environment.
    std::string features;
    // A features.txt that cannot be read counts as empty, which turns a posegraph choice into
    // dense below.
    if (!readWholeFile(inUse + "/features.txt", features) || !isValidUtf8(features)) features.clear();
    std::string backend = userRunnerSettings().backend.value_or("posegraph");
    if (backend == "posegraph" && features.find("posegraph") == std::string::npos) {
        elog("VARU: feeder sans pose-graph (features.txt) — backend dense");
        backend = "dense";
    }
    setEnvVar("DODUZ_VARU_BACKEND", backend);
    if (backend != "posegraph") return inUse;

    const std::string pg = in.work + "/config-pg";
    const char* kGm = "config_global_mapping_pose_graph.json";
    try {
        // Copies inUse rather than the source, so the profile's patches carry over.
        copyConfigFolder(inUse, pg);
        patchFile(pg, "config.json", {{"config_global_mapping_cpu.json", kGm}});
        patchFile(pg, kGm,
                  {{"\"min_travel_dist\": 50.0", "\"min_travel_dist\": 40.0"},
                   {"\"max_neighbor_dist\": 5.0", "\"max_neighbor_dist\": 20.0"}});
        // Stations mode forces the wait to 0 even over a value the user set. Otherwise the user's
        // value wins, and without one the wait is 6 for the fine profile and 15 for the others.
        if (in.stationsMode) {
            setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
            patchFile(pg, kGm, {{"\"enable_optimization\": true", "\"enable_optimization\": false"}});
        } else {
            const auto& user = userRunnerSettings().loopWait;
            setEnvVar("DODUZ_VARU_LOOP_WAIT", user ? *user : std::string(in.fine ? "6" : "15"));
        }
        // Must run after the first patch of this file: a min_travel_dist of 50.0 is 40.0 by now
        // and ends at 10.0 here.
        std::vector<Patch> second = {
            {"\"min_travel_dist\": 40.0", "\"min_travel_dist\": 10.0"},
            {"\"vgicp_voxel_resolution\": 2.0", "\"vgicp_voxel_resolution\": 0.5"},
            {"\"gicp_max_correspondence_dist\": 2.0", "\"gicp_max_correspondence_dist\": 0.5"},
            {"\"min_inliear_fraction\": 0.5", in.fine ? "\"min_inliear_fraction\": 0.35" : "\"min_inliear_fraction\": 0.25"},
            {"\"odom_factor_stddev\": 1e-3", in.fine ? "\"odom_factor_stddev\": 0.01" : "\"odom_factor_stddev\": 0.05"},
            {"\"loop_factor_stddev\": 0.1", in.fine ? "\"loop_factor_stddev\": 0.05" : "\"loop_factor_stddev\": 0.02"},
            {"\"loop_candidate_eval_per_thread\": 2", "\"loop_candidate_eval_per_thread\": 4"},
        };
        if (in.fine) second.push_back({"\"num_threads\": 2", "\"num_threads\": 4"});
        patchFile(pg, kGm, second);
        // The fine table sets this count itself, so only the other profiles take it from the
        // environment. A value of "20" gives 20; with "0" or "-3" kf stays "15" and the patch
        // replaces the text by itself.
        if (!in.fine) {
            // Only a count reaches the JSON text: any other value keeps the default.
            std::string kf = "15";
            if (auto v = getEnv("DODUZ_VARU_KF_STD"); v && parseInt(*v) && *parseInt(*v) > 0) kf = formatInt(*parseInt(*v));
            patchFile(pg, "config_sub_mapping_cpu.json", {{"\"max_num_keyframes\": 15", "\"max_num_keyframes\": " + kf}});
        }
        // Comes last, so that a failure in any step above leaves the profile folder in use, with
        // the back end switched to dense by the handler.
        inUse = pg;
    } catch (const std::exception& e) {
        elog(std::string("VARU: config pose-graph indisponible (") + e.what() + ") — backend dense");
        setEnvVar("DODUZ_VARU_BACKEND", "dense");
    }
    return inUse;
}

std::string makeHeadingCopy(const std::string& inUse, const std::string& work) {
    const std::string cap = work + "/config-cap";
    copyConfigFolder(inUse, cap);
    // The searched values 0.25, 0.15 and 0.3 are ones fineTable writes into this file, so both
    // ivox resolutions of a fine copy end at 0.08. An ivox_resolution of 0.3 in an unpatched
    // folder is caught by the last pair as well.
    patchFile(cap, "config_odometry_cpu.json",
              {{"\"vgicp_resolution\": 0.25", "\"vgicp_resolution\": 0.1"},
               {"\"ivox_resolution\": 0.15", "\"ivox_resolution\": 0.08"},
               {"\"ivox_resolution\": 0.3", "\"ivox_resolution\": 0.08"}});
    return cap;
}

}  // namespace talvex::VaruBridge
