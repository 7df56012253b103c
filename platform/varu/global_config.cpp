/*
 * Reads JSON settings files and hands out typed values, with the caller's default for whatever is
 * absent. A Config parses its whole file on construction; its param overloads share one look-up by
 * section and key, then check the JSON type before converting. GlobalConfig keeps the root file of
 * a folder, resolves stage names to paths through it and parses the stage's file anew at each
 * module() call. One instance serves the process, created or replaced under a mutex.
 */
#include "platform/varu/global_config.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/varu/logging.h"

namespace varu {

struct Config::Json {
    // Starts as an empty object, so look-ups on a Config without a file simply find nothing.
    nlohmann::json value = nlohmann::json::object();
};

Config::Config() : json_(std::make_unique<Json>()) {}
Config::~Config() = default;
// Copies the whole JSON tree, so the two objects share nothing afterwards.
Config::Config(const Config& o) : path_(o.path_), json_(std::make_unique<Json>(*o.json_)) {}
Config& Config::operator=(const Config& o) {
    path_ = o.path_;
    // The new tree is built before the old one is released, so assigning a Config to itself works.
    json_ = std::make_unique<Json>(*o.json_);
    return *this;
}

Config::Config(const std::string& path) : path_(path), json_(std::make_unique<Json>()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        logger()->debug("configuration absente : {}", path);
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        // The arguments after the text mean no callback, exceptions on, and comments accepted. A
        // file that exists but is empty is a parse error, unlike a missing one.
        json_->value = nlohmann::json::parse(text.str(), nullptr, true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("VARU : fichier de configuration illisible " + path + " (" + e.what() + ")");
    }
    if (!json_->value.is_object())
        throw std::runtime_error("VARU : fichier de configuration illisible " + path + " (objet JSON attendu)");
}

// A file holding just {} counts as not loaded, the same as a missing one.
bool Config::loaded() const { return !json_->value.empty(); }

namespace {

// Gives null for a missing section, a section that is not an object, a missing key or an explicit
// JSON null, so writing null in a file selects the default. The pointer leads into `root` and is
// good only as long as that tree.
const nlohmann::json* find(const nlohmann::json& root, const std::string& section, const std::string& key) {
    auto s = root.find(section);
    if (s == root.end() || !s->is_object()) return nullptr;
    auto k = s->find(key);
    return k == s->end() || k->is_null() ? nullptr : &*k;
}

[[noreturn]] void wrongType(const std::string& path, const std::string& key, const char* expected) {
    throw std::runtime_error("VARU : « " + key + " » dans " + path + " n'est pas " + expected);
}

}  // namespace

bool Config::has(const std::string& section, const std::string& key) const {
    return find(json_->value, section, key) != nullptr;
}

double Config::param(const std::string& section, const std::string& key, double def) const {
    const auto* v = find(json_->value, section, key);
    if (!v) return def;
    // Integers pass too: 2 reads as 2.0.
    if (!v->is_number()) wrongType(path_, key, "un nombre");
    return v->get<double>();
}

int Config::param(const std::string& section, const std::string& key, int def) const {
    const auto* v = find(json_->value, section, key);
    if (!v) return def;
    // A number written with a decimal point is refused even when whole: 10 is accepted, 10.0
    // throws.
    if (!v->is_number_integer()) wrongType(path_, key, "un entier");
    return v->get<int>();
}

bool Config::param(const std::string& section, const std::string& key, bool def) const {
    const auto* v = find(json_->value, section, key);
    if (!v) return def;
    if (!v->is_boolean()) wrongType(path_, key, "un booléen");
    return v->get<bool>();
}

// Needed for string literals: without this overload a const char* would convert to bool in
// preference to std::string, and the boolean version would be called.
std::string Config::param(const std::string& section, const std::string& key, const char* def) const {
    return param(section, key, std::string(def));
}

std::string Config::param(const std::string& section, const std::string& key, const std::string& def) const {
    const auto* v = find(json_->value, section, key);
    if (!v) return def;
    if (!v->is_string()) wrongType(path_, key, "un texte");
    return v->get<std::string>();
}

std::vector<double> Config::param(const std::string& section, const std::string& key,
                                  const std::vector<double>& def) const {
    const auto* v = find(json_->value, section, key);
    if (!v) return def;
    if (!v->is_array()) wrongType(path_, key, "une liste de nombres");
    // An empty array in the file gives an empty list, not the default; a single element that is
    // not a number rejects the whole list.
    std::vector<double> out;
    for (const auto& e : *v) {
        if (!e.is_number()) wrongType(path_, key, "une liste de nombres");
        out.push_back(e.get<double>());
    }
    return out;
}

// An empty folder name means built-in defaults throughout, without a warning. A malformed
// config.json throws from here.
GlobalConfig::GlobalConfig(const std::string& folder)
    : folder_(folder), root_(folder.empty() ? Config() : Config(folder + "/config.json")) {
    if (!folder.empty() && !root_.loaded())
        logger()->warn("config.json absent de {} : réglages par défaut", folder);
}

GlobalConfig* GlobalConfig::instance(const std::string& config_path, bool override_path) {
    // A first call without a path fixes an empty folder, so the call that names the folder has to
    // come before any other or set override_path.
    static std::mutex lock;
    static std::unique_ptr<GlobalConfig> current;
    std::lock_guard<std::mutex> guard(lock);
    // The new object is built before the old one is destroyed, so a constructor that throws leaves
    // the earlier instance in place. After a successful override, pointers returned before it are
    // invalid.
    if (!current || override_path) current.reset(new GlobalConfig(config_path));
    return current.get();
}

std::string GlobalConfig::param_path(const std::string& name) const {
    const std::string file = root_.param("global", name, std::string());
    if (file.empty()) return "";
    // With folder /data/cfg, "pre.json" becomes /data/cfg/pre.json, while a name starting with /
    // is used as it stands.
    if (file.front() == '/' || folder_.empty()) return file;
    return folder_ + "/" + file;
}

Config GlobalConfig::module(const std::string& name) const {
    const std::string path = param_path(name);
    return path.empty() ? Config() : Config(path);
}

std::vector<std::string> GlobalConfig::inactive_keys() const {
    struct Stage {
        const char *module, *section;
        std::vector<const char*> keys;
    };
    // The odometry is a filter that relinearises at every iteration; sub-maps
    // are merged from the odometry's poses without a graph of their own; the
    // global graph holds sub-map poses only, solved again in full each time.
    const Stage stages[] = {
        {"config_odometry", "odometry_estimation", {"use_isam2_dogleg", "isam2_relinearize_skip", "isam2_relinearize_thresh"}},
        {"config_sub_mapping", "sub_mapping",
         {"enable_optimization", "create_between_factors", "between_registration_type", "registration_error_factor_type",
          "keyframe_voxelmap_levels", "keyframe_voxelmap_scaling_factor", "submap_voxel_resolution", "submap_voxelmap_levels"}},
        {"config_global_mapping", "global_mapping", {"enable_imu", "isam2_relinearize_skip", "isam2_relinearize_thresh", "registration_type"}},
    };
    std::vector<std::string> out;
    for (const auto& stage : stages) {
        // A stage without a file gives an empty Config, in which no key is found, so it adds no
        // line. A malformed file throws out of this method.
        const Config c = module(stage.module);
        std::string line;
        for (const char* key : stage.keys)
            if (c.has(stage.section, key)) line += (line.empty() ? "" : ", ") + std::string(key);
        if (!line.empty()) {
            const std::string& path = c.path();
            // Gives for example "odometry.json : use_isam2_dogleg". For a path without a slash,
            // npos + 1 wraps to 0 and the whole path is kept.
            out.push_back(path.substr(path.find_last_of('/') + 1) + " : " + line);
        }
    }
    return out;
}

}  // namespace varu
