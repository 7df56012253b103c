/*
 * Turns the JSON text of a scenario into a Scenario for the simulated camera. Each section is
 * optional and is read on its own, with defaults for absent members, while wrong types and broken
 * rules throw. The result is returned only at the end, so a caller gets a complete scenario or an
 * exception.
 */
#include "platform/camerasdk/scenario.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ins_camera::sim {

namespace {

using nlohmann::json;

// Reads one call outcome: a plain boolean, or an object whose accept defaults to true and hang to
// 0.
Outcome outcomeOf(const json& j) {
    Outcome o;
    if (j.is_boolean()) {
        o.accept = j.get<bool>();
    } else if (j.is_object()) {
        o.accept = j.value("accept", true);
        o.hangSeconds = j.value("hang", 0.0);
    } else {
        throw std::runtime_error("call outcome: expected true, false or an object");
    }
    return o;
}

int modeKey(const std::string& key) {
    size_t used = 0;
    const int mode = std::stoi(key, &used);
    // std::stoi stops at the first character that is not a digit: "7x" gives 7 with used = 1,
    // which this test rejects. A key without leading digits makes stoi itself throw.
    if (used != key.size()) throw std::runtime_error("mode key is not a number: " + key);
    return mode;
}

// A member, or an empty object or array: range loops over items() need a
// json that outlives them.
const json& member(const json& j, const char* key, const json& empty) {
    auto it = j.find(key);
    return it == j.end() ? empty : *it;
}

}  // namespace

Scenario parseScenario(const std::string& jsonText) {
    const json j = json::parse(jsonText);
    const json noObject = json::object();
    const json noArray = json::array();
    Scenario s;
    // Also throws when the top level is not an object.
    s.log = j.value("log", std::string());
    int bus = 1;
    for (const auto& c : member(j, "cameras", noArray)) {
        DeviceDescriptor d;
        d.info.bus = bus;
        // Bus and address get the same number, counted from 1 in list order.
        d.info.address = bus++;
        d.camera_name = c.value("name", std::string("Insta360 X4"));
        d.serial_number = c.value("serial", std::string());
        d.fw_version = c.value("firmware", std::string());
        s.cameras.push_back(d);
    }
    for (const auto& [name, v] : member(j, "calls", noObject).items()) {
        // A single outcome is stored as a list of one, so readers find one form.
        auto& list = s.calls[name];
        if (v.is_array())
            for (const auto& e : v) list.push_back(outcomeOf(e));
        else
            list.push_back(outcomeOf(v));
        // An empty array leaves no entry, so a name present in calls has at least one outcome.
        if (list.empty()) s.calls.erase(name);
    }
    for (const auto& [mode, list] : member(j, "resolutions", noObject).items())
        for (const auto& r : list) s.resolutions[modeKey(mode)].emplace_back(r.at(0).get<int>(), r.at(1).get<std::string>());
    for (const auto& [mode, attrs] : member(j, "attributes", noObject).items())
        for (const auto& [attr, values] : attrs.items())
            s.attributes[modeKey(mode)][attr] = values.get<std::vector<std::string>>();
    for (const auto& [mode, e] : member(j, "exposure", noObject).items()) {
        // null leaves the mode without settings, whereas an empty object stores the defaults, such
        // as ISO 100 and a limit of 6400.
        if (e.is_null()) continue;
        ExposureSettings x;
        x.SetExposureMode(PhotographyOptions_ExposureMode(e.value("mode", 0)));
        x.SetShutterSpeed(e.value("shutter", 0.0));
        x.SetIso(e.value("iso", 100));
        x.SetVideoISOTopLimit(e.value("iso_max", 6400));
        x.SetEVBias(e.value("ev", 0));
        s.exposure[modeKey(mode)] = x;
    }
    for (const auto& [mode, c] : member(j, "capture", noObject).items()) {
        if (c.is_null()) continue;
        CaptureSettings x;
        // The value is stored with the apply flag off, so WhiteBalanceSet() reports false for it.
        x.SetWhiteBalance(c.value("white_balance", 0), false);
        s.capture[modeKey(mode)] = x;
    }
    for (const auto& f : member(j, "files", noArray)) {
        CameraFile file;
        // path is the one required member; at() throws without it.
        file.path = f.at("path").get<std::string>();
        file.size = f.value("size", int64_t(0));
        file.content = f.value("content", std::string());
        s.files.push_back(file);
    }
    for (const auto& [path, attempts] : member(j, "downloads", noObject).items()) {
        // Attempts keep their order. The entry is made on the first push, so an empty array adds
        // none.
        for (const auto& a : attempts) {
            DownloadAttempt d;
            d.step = a.value("step", int64_t(0));
            d.failAt = a.value("fail_at", int64_t(-1));
            d.stallAt = a.value("stall_at", int64_t(-1));
            d.stallSeconds = a.value("stall", 0.0);
            d.delaySeconds = a.value("delay", 0.0);
            d.result = a.value("result", true);
            s.downloads[path].push_back(d);
        }
    }
    s.stopRecording = j.value("stop_recording", std::vector<std::string>());
    s.takePhoto = j.value("take_photo", std::vector<std::string>());
    // Without this section s.live keeps its initial values and the check below is skipped.
    if (j.contains("live")) {
        const json& l = j.at("live");
        s.live.h264 = l.value("h264", std::string());
        s.live.fps = l.value("fps", 30.0);
        s.live.gyroRate = l.value("gyro_rate", 1000.0);
        s.live.gyroBatch = l.value("gyro_batch", 10);
        s.live.secondStream = l.value("second_stream", false);
        s.live.cameraTime = l.value("camera_time", int64_t(0));
        s.live.gyro = l.value("gyro", std::vector<std::array<double, 6>>());
        // A gyro_rate of 0 passes, but an fps of 0 throws.
        if (s.live.fps <= 0 || s.live.gyroRate < 0 || s.live.gyroBatch < 1)
            throw std::runtime_error("live: fps above 0, gyro_rate not below 0, gyro_batch at least 1");
    }
    return s;
}

}  // namespace ins_camera::sim
