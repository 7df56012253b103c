/*
 * Reads a scanner's calib.json into a Calibration and holds the two fixed rotations that link the
 * head, device and up frames. loadCalibration parses the file, then walks the tree through small
 * helpers that turn a missing key or a wrong type into null or an empty result, so malformed data
 * ends in a skipped camera or no calibration. deviceModel works on a tree that its caller has
 * already parsed.
 */
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/core/common/log.h"
#include "engine/georef/fixed_station.h"

namespace talvex::FixedStationImport {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The result points into object, so it is usable only while that tree lives unchanged. Null stands
// both for a missing key and for a parent that is not an object, which lets lookups be chained.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The numeric entries of an array, others skipped; empty for anything else.
std::vector<double> numbers(const json* v) {
    std::vector<double> out;
    if (!v || !v->is_array()) return out;
    // Skipping closes the gap: [1, "x", 2] gives {1, 2}. Size checks on the result therefore count
    // numbers, not array entries, and a matrix nested in rows gives nothing.
    for (const json& e : *v)
        if (e.is_number()) out.push_back(e.get<double>());
    return out;
}

std::optional<int64_t> integer(const json* v) {
    if (!v) return std::nullopt;
    // Unsigned comes first because is_number_integer is also true for unsigned values, and one
    // above INT64_MAX would not survive the conversion. A float such as 8000.0 gives none.
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

std::optional<json> readObject(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // With exceptions turned off, a syntax error comes back as a discarded value, tested below.
    json j = json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Mat3 takes columns, so the entries are regrouped here and the constants below can be written row
// by row.
Mat3 byRows(std::array<double, 9> m) {
    return Mat3({m[0], m[3], m[6]}, {m[1], m[4], m[7]}, {m[2], m[5], m[8]});
}

std::string upper(std::string s) {
    // ASCII letters only: the bytes of multi-byte UTF-8 characters stay as they are.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace

const Mat3& deviceFromHead() {
    // Maps (x, y, z) to (-z, y, x), so head +z becomes device -x.
    static const Mat3 m = byRows({0, 0, -1, 0, 1, 0, 1, 0, 0});
    return m;
}

const Mat3& upFromDevice() {
    // Maps (x, y, z) to (x, z, -y), so device -y becomes up.
    static const Mat3 m = byRows({1, 0, 0, 0, 0, 1, 0, -1, 0});
    return m;
}

std::optional<SE3> matrix4(const json& value) {
    if (!value.is_array() || value.size() < 3) return std::nullopt;
    // The sizes must be settled first, since operator[] on a const json does not check its bounds.
    for (size_t i = 0; i < 3; ++i)
        if (!value[i].is_array() || value[i].size() < 4) return std::nullopt;
    const auto at = [&](size_t r, size_t c) {
        const json& e = value[r][c];
        // An entry that is not a number reads as 0 and keeps its place, unlike in numbers().
        return e.is_number() ? e.get<double>() : 0.0;
    };
    SE3 pose;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) pose.R(r, c) = at(size_t(r), size_t(c));
    pose.t = {at(0, 3), at(1, 3), at(2, 3)};
    return pose;
}

// A non-empty model string wins; otherwise the code is the first four characters of SN, and a
// shorter SN gives an empty string.
std::string deviceModel(const json& dictionary) {
    const json* device = member(dictionary, "device");
    if (!device || !device->is_object()) return "";
    const json* model = member(*device, "model");
    if (model && model->is_string() && !model->get<std::string>().empty()) return upper(model->get<std::string>());
    const json* sn = member(*device, "SN");
    if (sn && sn->is_string()) {
        // Four characters, not bytes: a serial number may hold any text.
        const std::string& s = sn->get_ref<const std::string&>();
        size_t i = 0, count = 0;
        while (i < s.size() && count < 4) {
            // Steps over one lead byte, then over its continuation bytes (10xxxxxx). For "é12345"
            // i stops at 5 with count 4, which gives "É123" only in its digits: the accent keeps
            // its case.
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            ++count;
        }
        if (count == 4) return upper(s.substr(0, i));
    }
    return "";
}

std::optional<Calibration> loadCalibration(const std::string& folder) {
    const auto root = readObject(fs::path(folder) / "calibration" / "calib.json");
    if (!root) return std::nullopt;
    const std::vector<double> theta = numbers(member(*root, "theta_vec"));
    const std::vector<double> trans = numbers(member(*root, "trans_vec"));
    if (theta.size() < 3 || trans.size() < 3) {
        elog("stations fixes : theta_vec / trans_vec absents de calib.json");
        return std::nullopt;
    }
    Calibration calib;
    calib.axisR = expSO3({theta[0], theta[1], theta[2]});
    calib.axisT = {trans[0], trans[1], trans[2]};

    // Stands in for a missing section, so the loop below needs no null checks and simply finds no
    // camera.
    static const json kEmpty = json::object();
    const json* info = member(*root, "camera_info");
    const json* outPut = member(*root, "out_put");
    if (!info || !info->is_object()) info = &kEmpty;
    if (!outPut || !outPut->is_object()) outPut = &kEmpty;
    for (const char* name : {"top", "middle", "bottom"}) {
        const json* entry = member(*info, name);
        if (!entry || !entry->is_object()) continue;
        const std::vector<double> K = numbers(member(*entry, "K"));
        const std::vector<double> coeff = numbers(member(*entry, "coeff"));
        if (K.size() < 9 || coeff.size() < 4) continue;
        const json* out = member(*outPut, name);
        const json* transform = out ? member(*out, "transform_matrix") : nullptr;
        const auto pose = transform ? matrix4(*transform) : std::nullopt;
        // A camera needs its lens numbers and its pose; lacking either, it is left out and the
        // others still load.
        if (!pose) continue;
        Camera cam;
        cam.name = name;
        CameraCalibration& c = cam.calib;
        // K is a 3x3 matrix stored row by row: fx 0 cx, 0 fy cy, 0 0 1.
        c.fx = K[0];
        c.fy = K[4];
        c.cx = K[2];
        c.cy = K[5];
        c.k1 = coeff[0];
        c.k2 = coeff[1];
        c.k3 = coeff[2];
        c.k4 = coeff[3];
        c.width = integer(member(*entry, "image_width")).value_or(8000);
        c.height = integer(member(*entry, "image_height")).value_or(6000);
        c.extrinsicRotation = {};
        c.extrinsicTranslation = {};
        // The same for each camera; the one that tells them apart, and that photoPath receives, is
        // cam.name.
        c.name = "front";
        c.deviceModel = "";
        c.flip180 = false;
        c.model = CameraCalibration::Model::fisheyeKB;
        c.poly.clear();
        c.a11 = c.a12 = c.a22 = 0;
        c.maxIncidentAngle = 120;
        c.convention = CameraCalibration::Convention::rotationOnly;
        cam.headFromCam = *pose;
        calib.cameras.push_back(std::move(cam));
    }
    return calib;
}

}  // namespace talvex::FixedStationImport
