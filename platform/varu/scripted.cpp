/*
 * Replays a recorded trajectory in the place of a SLAM engine, driven by a JSON script in the
 * configuration folder. current() finds the script and caches it, load() parses and validates it
 * together with its trajectory file, and the loaded Script then answers pose queries by
 * interpolation and raises the failure it was told to raise. Validation happens at loading, so
 * pose_at can count on ordered times and at least one pose.
 */
#include "platform/varu/scripted.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "engine/core/common/lignes.h"
#include "engine/core/common/numfmt.h"
#include "platform/varu/global_config.h"
#include "platform/varu/logging.h"

namespace varu::scripted {

namespace {

// `what` only names the file's role in the error message. An empty file gives an empty string, not
// an error.
std::string readText(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("VARU : " + what + " illisible : " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Eigen::Isometry3d poseFrom(const nlohmann::json& v, const std::string& path) {
    if (!v.is_array() || v.size() != 7)
        throw std::runtime_error("VARU : pose attendue en 7 nombres (x y z qx qy qz qw) dans " + path);
    double n[7];
    for (int i = 0; i < 7; ++i) {
        if (!v[i].is_number()) throw std::runtime_error("VARU : pose non numérique dans " + path);
        n[i] = v[i].get<double>();
    }
    // The file puts qw last, while Eigen's constructor takes w first.
    Eigen::Quaterniond q(n[6], n[3], n[4], n[5]);
    // Written as a negation so that a NaN norm is refused as well as a zero one.
    if (!(q.norm() > 0)) throw std::runtime_error("VARU : quaternion nul dans " + path);
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    // Any non-zero length is accepted: 0 0 0 2 becomes the identity. Without normalising, the
    // matrix would not be a rotation.
    T.linear() = q.normalized().toRotationMatrix();
    T.translation() = Eigen::Vector3d(n[0], n[1], n[2]);
    return T;
}

void readTrajectory(Script& s, const std::string& path) {
    const std::string text = readText(path, "trajectoire du script");
    for (const std::string& line : talvex::lignes(text, true)) {
        // A comment needs its # in the first column; after leading blanks the line is parsed as
        // data.
        if (line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos) continue;
        std::vector<double> v;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto [x, used] = talvex::parseDoublePrefix(rest);
            // Text that is not a number stops the loop and stays in `rest`, which the check below
            // then rejects, even after eight good values.
            if (used == 0) break;
            v.push_back(x);
            rest.remove_prefix(used);
            while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        }
        if (v.size() != 8 || !rest.empty())
            throw std::runtime_error("VARU : ligne de trajectoire illisible dans " + path + " : " + line);
        // Equal times are accepted, only a step backwards is refused: pose_at does a binary search
        // over these times.
        if (!s.times.empty() && v[0] < s.times.back())
            throw std::runtime_error("VARU : trajectoire du script non ordonnée dans le temps : " + path);
        Eigen::Quaterniond q(v[7], v[4], v[5], v[6]);
        if (!(q.norm() > 0)) throw std::runtime_error("VARU : quaternion nul dans " + path);
        // The three arrays grow together, so one index addresses the same sample in each.
        s.times.push_back(v[0]);
        s.positions.emplace_back(v[1], v[2], v[3]);
        s.rotations.push_back(q.normalized());
    }
    if (s.times.empty()) throw std::runtime_error("VARU : trajectoire du script vide : " + path);
}

}  // namespace

Eigen::Isometry3d Script::pose_at(double t) const {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    // This finds the first sample later than t. When several samples share the time t, the last of
    // them is used.
    size_t hi = size_t(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    // Outside the recorded span the nearest end pose is held; there is no extrapolation.
    if (hi == 0 || hi == times.size()) {
        const size_t i = hi == 0 ? 0 : times.size() - 1;
        T.linear() = rotations[i].toRotationMatrix();
        T.translation() = positions[i];
        return T;
    }
    const size_t lo = hi - 1;
    const double span = times[hi] - times[lo];
    // For samples at 10.0 and 10.5 and t = 10.125, a is 0.25: a quarter of the way, along the line
    // for the position and by slerp for the rotation.
    const double a = span > 0 ? (t - times[lo]) / span : 0.0;
    T.linear() = rotations[lo].slerp(a, rotations[hi]).toRotationMatrix();
    T.translation() = positions[lo] + a * (positions[hi] - positions[lo]);
    return T;
}

void Script::check(const char* stage, int call) const {
    // The call number must match exactly, so earlier and later calls of the same stage pass.
    if (!failure || failure->stage != stage || failure->call != call) return;
    if (failure->message) throw std::runtime_error(*failure->message);
    throw UnknownFailure{};
}

std::shared_ptr<const Script> load(const std::string& path) {
    nlohmann::json j;
    try {
        // The last two arguments make parse errors throw and let the script contain comments.
        j = nlohmann::json::parse(readText(path, "script"), nullptr, true, true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("VARU : script illisible " + path + " (" + e.what() + ")");
    }
    auto s = std::make_shared<Script>();
    s->path = path;
    const std::string folder = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    try {
        std::string traj = j.at("trajectory").get<std::string>();
        // A relative trajectory path is taken from the script's folder, not the working directory:
        // conf/run.json naming t.txt reads conf/t.txt.
        if (!traj.empty() && traj[0] != '/' && !folder.empty()) traj = folder + "/" + traj;
        readTrajectory(*s, traj);
        // Only the trajectory is required; each key from here on may be absent and then leaves a
        // default. A value of the wrong type throws a JSON exception, which the handler below
        // turns into an error naming the script.
        if (j.contains("T_imu_lidar")) s->T_imu_lidar = poseFrom(j["T_imu_lidar"], path);
        s->lag = j.value("lag", 0);
        s->submap_frames = j.value("submap_frames", 10);
        s->point_covariance = j.value("point_covariance", 1e-4);
        if (s->lag < 0 || s->submap_frames < 1)
            throw std::runtime_error("VARU : script " + path + " : lag >= 0 et submap_frames >= 1 attendus");
        if (j.contains("submap_corrections"))
            for (const auto& c : j["submap_corrections"]) s->corrections.push_back(poseFrom(c, path));
        // Each entry is a pair of integers, key then value; a repeated key keeps its last value.
        if (j.contains("odom_frames_kept"))
            for (const auto& p : j["odom_frames_kept"]) s->odom_frames_kept[p.at(0).get<int>()] = p.at(1).get<int>();
        if (j.contains("throw")) {
            const auto& t = j["throw"];
            Throw f;
            f.stage = t.at("stage").get<std::string>();
            f.call = t.value("call", 1);
            // A null message counts as none, and check() then throws UnknownFailure instead of a
            // runtime_error.
            if (t.contains("message") && !t["message"].is_null()) f.message = t["message"].get<std::string>();
            s->failure = f;
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("VARU : script " + path + " incomplet (" + e.what() + ")");
    }
    logger()->info("mode scripté : {} poses de {}", s->times.size(), path);
    return s;
}

std::shared_ptr<const Script> current() {
    static std::mutex lock;
    static std::string loadedFolder;
    static std::shared_ptr<const Script> loaded;
    const std::string folder = GlobalConfig::instance()->config_path();
    // The lock is held through loading, so simultaneous first callers wait and share one script.
    std::lock_guard<std::mutex> guard(lock);
    // The cache is keyed by folder alone: editing the script in place has no effect once it is
    // loaded, while switching folders loads anew.
    if (loaded && loadedFolder == folder) return loaded;
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + kScriptFile;
    struct stat st {};
    // A missing script is not an error here and is not remembered, so a later call looks again.
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    loaded = load(path);
    // Set only after load() succeeds; if it throws, the previous script and folder still belong
    // together and the next call tries again.
    loadedFolder = folder;
    return loaded;
}

// Never returns normally; the message tells the user which file was looked for and where.
void noEngine() {
    throw std::runtime_error(
        "VARU : aucun moteur SLAM n'est intégré à cette version (mode scripté seulement : " +
        std::string(kScriptFile) + " absent du dossier de configuration " +
        GlobalConfig::instance()->config_path() + ")");
}

}  // namespace varu::scripted
