/*
 * Finds the bag that holds a scan's pictures and prepares the colorizer for it. The bag is chosen
 * first, then a refused device model, missing calibrations and a failed colorizer each end the
 * attempt with a log line and a null pointer, which means a grey cloud. The caller owns the
 * colorizer it gets.
 */
#include "engine/extraction/colour_setup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSupportContact = "support@quarlis.app";

// Changes ASCII letters only; the bytes of accented UTF-8 letters pass through untouched, whatever
// the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A trailing slash gives an empty filename, so "/data/scan1/" first steps up to "/data/scan1" and
// yields "scan1". The root is its own parent: without the test on it, "/" would loop for ever.
std::string lastComponent(const std::string& path) {
    fs::path p(path);
    while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

}  // namespace

std::string findImageBag(const std::string& scanDir, const std::string& lidarBag) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(scanDir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // An error part-way drops the names already read too, so the choice never rests on a partial
    // listing.
    if (ec) return lidarBag;
    // Directory order is unspecified; sorting makes the choice repeatable when several names
    // match.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string l = lower(name);
        // Case is ignored: "Image_0.BAG" matches, "my_image.bag" and "image.bag.txt" do not.
        if (l.rfind("image", 0) == 0 && lower(fs::path(name).extension().string()) == ".bag")
            return (fs::path(scanDir) / name).string();
    }
    return lidarBag;
}

std::unique_ptr<ImageColorizer> prepareColour(const std::string& lidarBag, const std::string& scanDir,
                                              const std::vector<CameraCalibration>& calibrations) {
    const std::string imageBag = findImageBag(scanDir, lidarBag);
    std::string model;
    // The first calibration that names a model decides; with none, the model stays empty and the
    // next test lets it pass.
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
    std::unique_ptr<ImageColorizer> colorizer = ImageColorizer::create(imageBag, calibrations, 0.4);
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
