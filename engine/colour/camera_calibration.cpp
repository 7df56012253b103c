/*
 * Reads a scan folder's calibration files into a list of cameras, each with its lens model, image
 * size and LiDAR-to-camera extrinsic. loadAll tries the YAML file first and falls back to the JSON
 * one, whose entries go one by one through parse; load keeps the first camera of that list, so the
 * order of the list matters. The YAML is not parsed in full: the calibration_yaml functions pick
 * keys, indented blocks and bracketed lists out of its lines. Bad or absent data is reported by an
 * empty optional or a camera left out of the list.
 */
#include "engine/core/common/cstring.h"
#include "engine/colour/camera_calibration.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A whole number of pixels read from the files: truncated toward zero; not
// finite or beyond 64 bits counts as missing.
std::optional<int64_t> truncated(double v) {
    // 9223372036854775808.0 is 2^63, the first double too large for int64_t, hence >= on that
    // side; -2^63 itself fits, hence < on the other. Converting a value outside this range would
    // be undefined behaviour.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return std::nullopt;
    return int64_t(std::trunc(v));
}

// A JSON integer that fits 64 bits.
std::optional<int64_t> jsonInteger(const json* v) {
    if (!v) return std::nullopt;
    // Tested first because is_number_integer() is also true for unsigned values, and one above
    // INT64_MAX would turn negative in get<int64_t>(). A number written with a decimal point, such
    // as 3504.0, is a float and gives none.
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

// Gives null for a missing key and for a value that is not an object, so it can feed nums and
// jsonInteger directly. The pointer leads into the document and is valid only while that document
// lives unchanged.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A list of numbers; none for anything else, a list holding a non-number included.
std::optional<std::vector<double>> nums(const json* v) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<double> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        if (!e.is_number()) return std::nullopt;
        out.push_back(e.get<double>());
    }
    return out;
}

// Used for the cells of a transform matrix: a cell that is not a number counts as 0, where nums
// would refuse the whole list.
double d(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::string asciiUpper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string asciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The first n characters (code points) of UTF-8 text, or none when shorter.
std::optional<std::string> firstCharacters(const std::string& s, size_t n) {
    size_t count = 0, i = 0;
    for (; i < s.size() && count < n; ++count) {
        // Takes one lead byte, then the continuation bytes (10xxxxxx) that follow it, so a
        // character is never cut in half. With n = 2, the bytes C3 A9 31 32 stop at i = 3 and give
        // "é1".
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    if (count < n) return std::nullopt;
    return s.substr(0, i);
}

std::optional<std::string> readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error counts as failure. An empty file gives empty text: inserting nothing sets
    // the fail bit on text, not on in.
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<json> readJsonObject(const fs::path& file) {
    const auto text = readText(file);
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the
    // next line.
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The index of the first line whose trimmed text starts with "key:".
std::optional<size_t> keyLine(const std::string& key, const std::vector<std::string>& lines) {
    // The colon is part of the match, so "k2" does not pick up a line starting with "k20:".
    const std::string head = key + ":";
    for (size_t i = 0; i < lines.size(); ++i)
        if (trimmed(lines[i]).starts_with(head)) return i;
    return std::nullopt;
}

size_t indentation(const std::string& line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

// The extrinsic pair of a matrix M and column c that map LiDAR points into
// the camera (camera point = M p + c): the stored pair gives that mapping
// back through toCamera.
void extrinsicFromMapping(CameraCalibration& cam, const Mat3& M, const Vec3& c) {
    // For a rotation M the inverse is its transpose. Storing R = M^T and t = -M^T c gives R^T (p -
    // t) = M p + c again. With M the identity and c = (1, 2, 3), t is (-1, -2, -3): the camera's
    // centre in the LiDAR frame.
    const Mat3 Mt = M.transpose();
    cam.extrinsicRotation = logSO3(Mt);
    cam.extrinsicTranslation = -Mt.apply(c);
    cam.convention = CameraCalibration::Convention::rotationTranslation;
}

}  // namespace

Mat3 CameraCalibration::R() const { return expSO3(extrinsicRotation); }

std::optional<std::pair<int64_t, int64_t>> CameraCalibration::project(const Vec3& p) const {
    const auto f = projectF(p);
    if (!f) return std::nullopt;
    // The conversion cuts toward zero and does not round: (12.9, 7.2) becomes pixel (12, 7).
    return std::pair{int64_t(f->first), int64_t(f->second)};
}

std::optional<CameraCalibration> CameraCalibration::parse(const json& entry, const json* transformMatrix) {
    CameraCalibration cam;
    const json* modelName = member(entry, "camera_model");
    if (modelName && modelName->is_string() && asciiLower(modelName->get<std::string>()) == "polyfisheye") {
        const auto poly = nums(member(entry, "poly"));
        const auto affine = nums(member(entry, "affine"));
        // When either list is missing or too short, cam is still untouched and the entry is tried
        // as a K camera below.
        if (poly && poly->size() >= 6 && affine && affine->size() >= 5) {
            cam.poly.assign(poly->begin(), poly->begin() + 6);
            // The affine list is ordered a11, a12, a22, then the image centre. The two diagonal
            // terms are also copied to fx and fy.
            cam.a11 = (*affine)[0];
            cam.a12 = (*affine)[1];
            cam.a22 = (*affine)[2];
            cam.cx = (*affine)[3];
            cam.cy = (*affine)[4];
            cam.fx = cam.a11;
            cam.fy = cam.a22;
            // No fallback: a polynomial camera without its extrinsic is unusable.
            const json* extrinsics = member(entry, "extrinsics");
            if (!extrinsics || !extrinsics->is_object()) return std::nullopt;
            const auto rotation = nums(member(*extrinsics, "rotation"));
            const auto translation = nums(member(*extrinsics, "translation"));
            if (!rotation || rotation->size() < 3 || !translation || translation->size() < 3) return std::nullopt;
            cam.extrinsicRotation = {(*rotation)[0], (*rotation)[1], (*rotation)[2]};
            cam.extrinsicTranslation = {(*translation)[0], (*translation)[1], (*translation)[2]};
            cam.convention = Convention::rotationTranslation;
            // Only JSON integers are taken here; a size written as a decimal gives the default,
            // whereas the K branch truncates it.
            cam.width = jsonInteger(member(entry, "image_width")).value_or(3504);
            cam.height = jsonInteger(member(entry, "image_height")).value_or(4672);
            const json* angle = member(entry, "max_incident_angle");
            cam.maxIncidentAngle = angle && angle->is_number() ? angle->get<double>() : 120.0;
            cam.model = Model::polyFisheye;
            return cam;
        }
    }

    const auto K = nums(member(entry, "K"));
    if (!K || K->size() < 9) return std::nullopt;
    // K is a 3x3 matrix stored row by row: fx at 0, cx at 2, fy at 4, cy at 5.
    cam.fx = (*K)[0];
    cam.cx = (*K)[2];
    cam.fy = (*K)[4];
    cam.cy = (*K)[5];
    // Three rows of at least four cells are enough: a 4x4 matrix passes too, and its last row is
    // not read.
    const auto usableMatrix = [](const json* m) {
        if (!m || !m->is_array() || m->size() < 3) return false;
        for (size_t i = 0; i < 3; ++i)
            if (!(*m)[i].is_array() || (*m)[i].size() < 4) return false;
        return true;
    };
    // The transform matrix wins over the entry's own extrinsics, which are read only when it is
    // absent or misshapen.
    if (usableMatrix(transformMatrix)) {
        const json& m = *transformMatrix;
        Mat3 M;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) M(i, j) = d(m[size_t(i)][size_t(j)]);
        extrinsicFromMapping(cam, M, {d(m[0][3]), d(m[1][3]), d(m[2][3])});
    } else {
        const json* extrinsics = member(entry, "extrinsics");
        const auto rotation = extrinsics ? nums(member(*extrinsics, "rotation")) : std::nullopt;
        const auto translation = extrinsics ? nums(member(*extrinsics, "translation")) : std::nullopt;
        if (!rotation || rotation->size() < 3 || !translation || translation->size() < 3) return std::nullopt;
        cam.extrinsicRotation = {(*rotation)[0], (*rotation)[1], (*rotation)[2]};
        cam.extrinsicTranslation = {(*translation)[0], (*translation)[1], (*translation)[2]};
        // The pair is kept as the file gives it, under another convention than a pair derived from
        // a matrix. The tag must stay in step with the source of the numbers.
        cam.convention = Convention::rotationOnly;
    }
    // An early factory extrinsic known to be wrong is replaced by the right one.
    if (std::abs(cam.extrinsicTranslation.x - 2.4401329198639417) <= 1e-9 &&
        std::abs(cam.extrinsicRotation.x - 0.1870044821124045) <= 1e-9 && !envIs("DODUZ_CAM_LEGACY", "1")) {
        // Both x values must match within 1e-9 for the swap, whichever source they came from. The
        // convention set above is kept.
        cam.extrinsicRotation = {-1.397567, -0.37156, 1.00522};
        cam.extrinsicTranslation = {0, 0, 0};
    }
    const auto coeff = nums(member(entry, "coeff")).value_or(std::vector<double>{});
    // Coefficients beyond the end of the list count as 0: with two given, k3 and k4 are 0. An
    // absent list gives four zeros.
    const auto k = [&](size_t i) { return i < coeff.size() ? coeff[i] : 0.0; };
    cam.k1 = k(0);
    cam.k2 = k(1);
    cam.k3 = k(2);
    cam.k4 = k(3);
    const auto size = [&](const char* key) -> std::optional<int64_t> {
        const json* v = member(entry, key);
        if (!v || !v->is_number()) return std::nullopt;
        if (const auto i = jsonInteger(v)) return i;
        // An unsigned value refused by jsonInteger is too large for 64 signed bits. What goes on
        // to truncated is a decimal: 3000.7 becomes 3000.
        if (v->is_number_unsigned()) return std::nullopt;
        return truncated(v->get<double>());
    };
    const auto w = size("image_width"), h = size("image_height");
    // With a size missing, the optical centre tells the orientation. For cx = 2000 and cy = 1500,
    // 2000 exceeds 1725 and the image is taken as 4000 x 3000; for cx = 1500 and cy = 2000 it is
    // 3000 x 4000. A size that was given is kept, and only the missing one is filled in.
    const bool landscape = (!w || !h) && cam.cx > 1.15 * cam.cy && !envIs("DODUZ_EAGLE_PAYSAGE", "0");
    cam.width = w.value_or(landscape ? 4000 : 3000);
    cam.height = h.value_or(landscape ? 3000 : 4000);
    cam.model = Model::fisheyeKB;
    return cam;
}

std::optional<std::vector<CameraCalibration>> CameraCalibration::loadShareYAML(const std::string& folder) {
    const fs::path root(folder);
    std::optional<fs::path> file;
    for (const fs::path& candidate : {root / "info" / "calibration.yaml", root / "scan" / "info" / "calibration.yaml",
                                      root / "calibration.yaml", root.parent_path() / "info" / "calibration.yaml"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            // The first file that exists is the one used: if it turns out unusable, the later
            // places are not tried.
            file = candidate;
            break;
        }
    }
    if (!file) return std::nullopt;
    const auto text = readText(*file);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    std::vector<std::string> lines;
    // The loop ends after the piece that has no line feed behind it, so a last line without one is
    // kept. A carriage return stays on its line, and trimmed removes it later.
    for (size_t start = 0;;) {
        const size_t end = text->find('\n', start);
        lines.push_back(text->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<CameraCalibration> cams;
    // Left comes first and is therefore what load returns when it is complete. A side lacking its
    // block, its matrix or a coefficient is skipped without dropping the other.
    for (const char* side : {"left", "right"}) {
        const auto camBlock = calibration_yaml::block(std::string("fisheye_") + side, lines);
        if (!camBlock) continue;
        // Looked up in the whole file, not inside camBlock. Twelve numbers are the three rows of
        // four that the code below reads.
        const auto m = calibration_yaml::matrix(std::string("lidar_") + side + "camera", lines);
        if (!m || m->size() < 12) continue;
        std::vector<double> values;
        bool complete = true;
        // The order of the keys fixes the indices used below: 0 to 4 are the affine terms and the
        // centre, 5 to 10 the six polynomial coefficients.
        for (const char* key : {"A11", "A12", "A22", "u0", "v0", "k2", "k3", "k4", "k5", "k6", "k7"}) {
            const auto v = calibration_yaml::scalar(key, *camBlock);
            if (!v) {
                complete = false;
                break;
            }
            values.push_back(*v);
        }
        if (!complete) continue;
        CameraCalibration cam;
        const auto size = [&](const char* key, int64_t fallback) {
            const auto v = calibration_yaml::scalar(key, *camBlock);
            return v ? truncated(*v).value_or(fallback) : fallback;
        };
        cam.width = size("image_width", 3504);
        cam.height = size("image_height", 4672);
        const std::vector<double>& n = *m;
        // The list is row by row with four columns: the rotation cell (1, 2) is n[6], and the
        // translation is the fourth column, n[3], n[7] and n[11].
        Mat3 M;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) M(i, j) = n[size_t(4 * i + j)];
        extrinsicFromMapping(cam, M, {n[3], n[7], n[11]});
        cam.fx = cam.a11 = values[0];
        cam.a12 = values[1];
        cam.fy = cam.a22 = values[2];
        cam.cx = values[3];
        cam.cy = values[4];
        cam.poly.assign(values.begin() + 5, values.end());
        cam.maxIncidentAngle = calibration_yaml::scalar("maxIncidentAngle", *camBlock).value_or(120.0);
        cam.model = Model::polyFisheye;
        cam.name = side;
        cams.push_back(std::move(cam));
    }
    if (cams.empty()) return std::nullopt;
    elog("calibration SHARE S20 lue : " + formatInt((long long)cams.size()) + " caméra(s) POLYFISHEYE (" +
         file->filename().string() + ")");
    return cams;
}

std::vector<CameraCalibration> CameraCalibration::loadAll(const std::string& folder) {
    if (auto yaml = loadShareYAML(folder); yaml && !yaml->empty()) return std::move(*yaml);
    std::optional<json> root = readJsonObject(fs::path(folder) / "calibration" / "calib.json");
    // Also reached when the first file exists but does not hold a JSON object.
    if (!root) root = readJsonObject(fs::path(folder) / "calib.json");
    if (!root) return {};
    const json* info = member(*root, "camera_info");
    if (!info || !info->is_object()) return {};
    // The front camera leads, so load prefers it. These three names need not be in the file: the
    // loop below skips the absent ones.
    std::vector<std::string> names{"front", "left", "right"};
    std::vector<std::string> others;
    for (const auto& [key, value] : info->items())
        if (key != "front" && key != "left" && key != "right") others.push_back(key);
    std::sort(others.begin(), others.end());
    names.insert(names.end(), others.begin(), others.end());

    std::string model;
    if (const json* device = member(*root, "device")) {
        if (const json* m = member(*device, "model"); m && m->is_string()) model = m->get<std::string>();
        // Without a model name, the first four characters of the serial number stand in for it; a
        // shorter one leaves the model empty.
        if (model.empty())
            if (const json* sn = member(*device, "SN"); sn && sn->is_string())
                model = firstCharacters(sn->get<std::string>(), 4).value_or("");
    }
    model = asciiUpper(model);
    const bool flipOn = !envIs("DODUZ_EAGLE_FLIP", "0");

    std::vector<CameraCalibration> cams;
    const json* out = member(*root, "out_put");
    for (const std::string& name : names) {
        const json* entry = member(*info, name.c_str());
        if (!entry || !entry->is_object()) continue;
        // Stays null when the file has no matrix for this camera, which sends parse to the entry's
        // extrinsics.
        const json* transform = nullptr;
        if (out && out->is_object())
            if (const json* e = member(*out, name.c_str()); e && e->is_object()) transform = member(*e, "transform_matrix");
        auto cam = parse(*entry, transform);
        if (!cam) continue;
        cam->name = name;
        cam->deviceModel = model;
        // Set for two cameras of this one model; the left one is not turned. The comparison relies
        // on model being in capitals by now.
        cam->flip180 = model == "JMK1" && (name == "front" || name == "right") && flipOn;
        cams.push_back(std::move(*cam));
    }
    return cams;
}

std::optional<CameraCalibration> CameraCalibration::load(const std::string& folder) {
    auto all = loadAll(folder);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

namespace calibration_yaml {

std::optional<double> scalar(const std::string& key, const std::vector<std::string>& lines) {
    const auto at = keyLine(key, lines);
    if (!at) return std::nullopt;
    const std::string_view line = trimmed(lines[*at]);
    // Skips the key and its colon: "A11: 1250.5" leaves "1250.5". keyLine has checked that the
    // trimmed line begins with both, so the offset is within it.
    return parseDouble(trimmed(line.substr(key.size() + 1)));
}

std::optional<std::vector<std::string>> block(const std::string& key, const std::vector<std::string>& lines) {
    const auto at = keyLine(key, lines);
    if (!at) return std::nullopt;
    const size_t indent = indentation(lines[*at]);
    std::vector<std::string> out;
    for (size_t i = *at + 1; i < lines.size(); ++i) {
        // A line indented no deeper than the key ends the block: for a key at 2 spaces, lines at 4
        // belong to it and the next one at 2 does not. Blank lines are let through, as their
        // indentation means nothing.
        if (!trimmed(lines[i]).empty() && indentation(lines[i]) <= indent) break;
        out.push_back(lines[i]);
    }
    return out;
}

std::optional<std::vector<double>> matrix(const std::string& key, const std::vector<std::string>& lines) {
    const auto body = block(key, lines);
    if (!body) return std::nullopt;
    std::string joined;
    // The space keeps the last number of one line from merging with the first of the next. The
    // key's own line is not in the block, so the list is looked for in the lines below it.
    for (size_t i = 0; i < body->size(); ++i) joined += (i ? " " : "") + (*body)[i];
    const size_t open = joined.find('['), close = joined.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    const std::string inside = joined.substr(open + 1, close - open - 1);
    std::vector<double> out;
    size_t start = 0;
    // Runs one step past the end so that the last number, with no separator after it, is also
    // taken. "1, 0,2" splits into "1", "", "0" and "2", and the empty piece is dropped.
    for (size_t i = 0; i <= inside.size(); ++i) {
        if (i < inside.size() && inside[i] != ',' && inside[i] != ' ') continue;
        const std::string_view piece = trimmed(std::string_view(inside).substr(start, i - start));
        if (!piece.empty())
            if (const auto v = parseDouble(piece)) out.push_back(*v);
        start = i + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace calibration_yaml

}  // namespace talvex
