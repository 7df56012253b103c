#include "engine/extraction/colour_setup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/interface/stores.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSupportContact = "support@quarlis.app";

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string lastComponent(const std::string& path) {
    fs::path p(path);
    while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

// The colouriser over the image bag's pictures. Only the names and the
// device model are read from the calibration file so far.
std::unique_ptr<ImageColorizer> makeImageColorizer(const std::string& imageBag,
                                                   const std::vector<CameraCalibrationInfo>& infos,
                                                   double maxTimeDelta) {
    std::vector<CameraCalibration> calibrations;
    for (const auto& info : infos) {
        CameraCalibration c;
        c.name = info.name;
        c.deviceModel = info.deviceModel;
        calibrations.push_back(std::move(c));
    }
    return ImageColorizer::create(imageBag, calibrations, maxTimeDelta);
}

}  // namespace

namespace {

// At least n numbers in a JSON array.
bool numbers(const nlohmann::json& j, size_t n) {
    if (!j.is_array() || j.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (!j[i].is_number()) return false;
    return true;
}

bool hasExtrinsics(const nlohmann::json& cam) {
    const auto it = cam.find("extrinsics");
    if (it == cam.end() || !it->is_object()) return false;
    const auto r = it->find("rotation"), t = it->find("translation");
    return r != it->end() && t != it->end() && numbers(*r, 3) && numbers(*t, 3);
}

bool usableMatrix(const nlohmann::json* m) {
    if (!m || !m->is_array() || m->size() < 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if (!numbers((*m)[i], 4)) return false;
    return true;
}

// Whether a camera entry gives a usable camera: a polynomial fisheye with its
// coefficients and extrinsics, else a Kannala-Brandt camera with its matrix
// and an extrinsic (transform matrix or rotation and translation).
bool cameraAccepted(const nlohmann::json& cam, const nlohmann::json* transform) {
    const auto model = cam.find("camera_model");
    if (model != cam.end() && model->is_string() && lower(model->get<std::string>()) == "polyfisheye") {
        const auto poly = cam.find("poly"), affine = cam.find("affine");
        if (poly != cam.end() && affine != cam.end() && numbers(*poly, 6) && numbers(*affine, 5))
            return hasExtrinsics(cam);
    }
    const auto K = cam.find("K");
    if (K == cam.end() || !numbers(*K, 9)) return false;
    return usableMatrix(transform) || hasExtrinsics(cam);
}

std::optional<nlohmann::json> readJsonObject(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

// Reads the scanner's JSON calibration (the YAML layout of other scanners is
// not read yet): the cameras' names and the device model.
std::vector<CameraCalibrationInfo> loadCameraCalibrations(const std::string& scanDir) {
    std::optional<nlohmann::json> root = readJsonObject(fs::path(scanDir) / "calibration" / "calib.json");
    if (!root) root = readJsonObject(fs::path(scanDir) / "calib.json");
    if (!root) return {};
    const auto info = root->find("camera_info");
    if (info == root->end() || !info->is_object()) return {};
    std::vector<std::string> names;
    for (const char* n : {"front", "left", "right"})
        if (info->contains(n)) names.push_back(n);
    std::vector<std::string> others;
    for (const auto& [key, value] : info->items())
        if (key != "front" && key != "left" && key != "right") others.push_back(key);
    std::sort(others.begin(), others.end());
    names.insert(names.end(), others.begin(), others.end());

    std::string model;
    if (const auto dev = root->find("device"); dev != root->end() && dev->is_object()) {
        if (const auto m = dev->find("model"); m != dev->end() && m->is_string()) model = m->get<std::string>();
        if (model.empty())
            if (const auto sn = dev->find("SN"); sn != dev->end() && sn->is_string() && sn->get<std::string>().size() >= 4)
                model = sn->get<std::string>().substr(0, 4);
    }
    for (char& c : model)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');

    std::vector<CameraCalibrationInfo> cams;
    const auto out = root->find("out_put");
    for (const std::string& name : names) {
        const nlohmann::json& cam = (*info)[name];
        if (!cam.is_object()) continue;
        const nlohmann::json* transform = nullptr;
        if (out != root->end() && out->is_object())
            if (const auto e = out->find(name); e != out->end() && e->is_object())
                if (const auto m = e->find("transform_matrix"); m != e->end()) transform = &*m;
        if (cameraAccepted(cam, transform)) cams.push_back({name, model});
    }
    return cams;
}

std::string findImageBag(const std::string& scanDir, const std::string& lidarBag) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(scanDir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return lidarBag;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string l = lower(name);
        if (l.rfind("image", 0) == 0 && lower(fs::path(name).extension().string()) == ".bag")
            return (fs::path(scanDir) / name).string();
    }
    return lidarBag;
}

std::unique_ptr<ImageColorizer> prepareColour(const std::string& lidarBag, const std::string& scanDir,
                                              const std::vector<CameraCalibrationInfo>& calibrations) {
    const std::string imageBag = findImageBag(scanDir, lidarBag);
    std::string model;
    for (const auto& c : calibrations)
        if (!c.deviceModel.empty()) {
            model = c.deviceModel;
            break;
        }
    if (model == "JMK5" && !envIs("DODUZ_HAWK_COLOR", "1")) {
        elog(std::string("colorisation NON APPLIQUÉE : appareil Hawk (JMK5). Sa colorisation n'est pas encore au "
                         "point chez nous et donnerait des couleurs fausses — le nuage est produit en niveaux de "
                         "gris. Pour nous aider à la mettre au point, envoyez-nous votre projet : ") +
             kSupportContact);
        Notice::set("hawk_no_color");
        return nullptr;
    }
    if (calibrations.empty()) {
        elog("colorisation : calibration/calib.json absent ou illisible dans " + lastComponent(scanDir) +
             "/ → nuage gris");
        return nullptr;
    }
    if (imageBag == lidarBag)
        elog("colorisation : images lues dans le bag LiDAR lui-même (" + fs::path(lidarBag).filename().string() + ")");
    std::unique_ptr<ImageColorizer> colorizer = makeImageColorizer(imageBag, calibrations, 0.4);
    if (!colorizer) {
        elog("colorisation : ÉCHEC init (aucune image JPEG extraite de " + fs::path(imageBag).filename().string() +
             ")");
        return nullptr;
    }
    std::string names;
    for (const auto& c : calibrations) names += (names.empty() ? "" : ",") + c.name;
    elog("colorisation : " + formatInt((long long)colorizer->frameCount()) + " images, " + formatInt((long long)calibrations.size()) +
         " caméra(s) [" + names + "]");
    return colorizer;
}

}  // namespace talvex
