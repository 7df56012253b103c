#pragma once
// What the simulated camera does, read from the JSON file named by
// QUARLIS_CAMERA_SCENARIO (absent or unreadable: no camera on USB):
//
// {
//   "log": "/tmp/camera.log",          every call, its arguments and the
//                                      word then in /tmp/station_etat
//   "cameras": [{"name": "Insta360 X4", "serial": "IAQ1", "firmware": "v1.0"}],
//   "calls": {"Open": false,           a call's outcomes in turn (the last one
//             "SetExposureSettings": [false, true],   repeats); a key
//             "SetVideoCaptureParams:165": false,     "Name:first argument"
//             "StartRecording": {"accept": true, "hang": 2.5}},   goes first
//   "resolutions": {"7": [[165, "8K24"], [10, "5.7K30"]]},
//   "attributes": {"7": {"exposure_mode": ["auto", "shutter"]}},
//   "exposure": {"7": {"mode": 4, "shutter": 0.008, "iso": 400, "iso_max": 6400, "ev": 0}},
//   "capture": {"7": {"white_balance": 0}},
//   "files": [{"path": "/DCIM/VID_A.dido", "size": 1000}, {"path": "...", "content": "/tmp/a.bin"}],
//   "downloads": {"/DCIM/VID_A.dido": [{"step": 100, "fail_at": 300},
//                                      {"step": 100, "stall_at": 200, "stall": 30},
//                                      {"step": 100, "delay": 0.01, "result": true}]},
//   "stop_recording": ["/DCIM/VID_A.dido"],
//   "take_photo": ["/DCIM/IMG_1.insp"],
//   "live": {"h264": "/tmp/preview.h264", "fps": 30, "gyro_rate": 1000, "gyro_batch": 10,
//            "second_stream": false, "camera_time": 1000,
//            "gyro": [[ax, ay, az, gx, gy, gz], ...]}
// }
//
// The live stream's camera times (microseconds) start at "camera_time" for
// both the frames and the gyro samples; the samples' six reals cycle through
// "gyro" when given. Each delivery is logged before the delegate gets it:
// "OnVideoData(<camera time>,<bytes>,<stream index>)" and
// "OnGyroData(<first sample's time>,<samples>)".
//
// A file without "content" is delivered as zero bytes of its "size" (sparse).
// A download attempt without a description of its own arrives whole in four steps.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/camerasdk/ins_camera.h"

namespace ins_camera::sim {

struct Outcome {
    bool accept = true;
    double hangSeconds = 0;  // the call blocks this long before answering
};

struct CameraFile {
    std::string path;
    int64_t size = 0;
    std::string content;  // a local file holding the bytes, or empty
};

struct DownloadAttempt {
    int64_t step = 0;       // bytes per progress report (0: a quarter of the file)
    int64_t failAt = -1;    // the attempt fails once this many bytes arrived
    int64_t stallAt = -1;   // no more progress from this many bytes on ...
    double stallSeconds = 0;  // ... for this long, then the attempt fails
    double delaySeconds = 0;  // between progress reports
    bool result = true;
};

struct LiveSpec {
    std::string h264;  // Annex-B file, played in a loop
    double fps = 30;
    double gyroRate = 1000;  // samples per second
    int gyroBatch = 10;      // samples per callback
    bool secondStream = false;  // also deliver each frame as stream index 1
    int64_t cameraTime = 0;     // camera time of the first frame and sample
    std::vector<std::array<double, 6>> gyro;  // sample values in turn, or a built-in motion
};

struct Scenario {
    std::string log;
    std::vector<DeviceDescriptor> cameras;
    std::map<std::string, std::vector<Outcome>> calls;
    std::map<int, std::vector<std::pair<int, std::string>>> resolutions;
    std::map<int, std::map<std::string, std::vector<std::string>>> attributes;
    std::map<int, ExposureSettings> exposure;
    std::map<int, CaptureSettings> capture;
    std::vector<CameraFile> files;
    std::map<std::string, std::vector<DownloadAttempt>> downloads;
    std::vector<std::string> stopRecording;
    std::vector<std::string> takePhoto;
    LiveSpec live;
};

// Throws std::runtime_error on a malformed scenario.
Scenario parseScenario(const std::string& jsonText);

}  // namespace ins_camera::sim

namespace ins_camera::sim {

// Annex-B H.264 bytes cut into access units (start codes kept): a unit
// begins at an access unit delimiter, a parameter set or SEI after a slice,
// or a slice starting a new picture (first macroblock 0) after a slice.
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& annexB);

}  // namespace ins_camera::sim
