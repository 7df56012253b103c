#pragma once
// VARU's configuration folder: config.json names one JSON file per stage
// ("global" -> "config_preprocess", "config_odometry", ...); each stage's
// parameter record takes its defaults from its file.
#include <memory>
#include <string>
#include <vector>

namespace varu {

// One JSON file of the folder. A missing file reads as empty (every value
// keeps its built-in default); a file that is not JSON, or a value of the
// wrong type, throws std::runtime_error with a French message.
class Config {
public:
    Config();
    explicit Config(const std::string& path);
    ~Config();
    Config(const Config&);
    Config& operator=(const Config&);

    bool loaded() const;
    bool has(const std::string& section, const std::string& key) const;
    const std::string& path() const { return path_; }

    double param(const std::string& section, const std::string& key, double def) const;
    int param(const std::string& section, const std::string& key, int def) const;
    bool param(const std::string& section, const std::string& key, bool def) const;
    std::string param(const std::string& section, const std::string& key, const char* def) const;
    std::string param(const std::string& section, const std::string& key, const std::string& def) const;
    std::vector<double> param(const std::string& section, const std::string& key,
                              const std::vector<double>& def) const;

private:
    struct Json;
    std::string path_;
    std::unique_ptr<Json> json_;
};

class GlobalConfig {
public:
    // The process-wide configuration. The first call fixes the folder; a later
    // call changes it only with override_path.
    static GlobalConfig* instance(const std::string& config_path = std::string(), bool override_path = false);

    const std::string& config_path() const { return folder_; }
    // The path of the file config.json names under "global"/`name`
    // (for example "config_preprocess"), or empty when it names none.
    std::string param_path(const std::string& name) const;
    // That file, read now (empty when not named or missing).
    Config module(const std::string& name) const;
    // The keys present in the stages' files that this SLAM reads and leaves
    // without effect (no iSAM2, no factors inside a sub-map, no IMU factors in
    // the global graph), as "file: key, key" texts, one per file.
    std::vector<std::string> inactive_keys() const;

private:
    explicit GlobalConfig(const std::string& folder);
    std::string folder_;
    Config root_;
};

}  // namespace varu
