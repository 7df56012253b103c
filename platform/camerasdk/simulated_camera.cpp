// The simulated camera behind the kit's interface: one scenario per process,
// read at first use; every call is appended to the scenario's log before it
// answers, so a call that hangs is logged too.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/camerasdk/ins_camera.h"
#include "platform/camerasdk/scenario.h"

namespace ins_camera {

namespace sim {
namespace {

// Its content is copied as it stands after the tab that ends each log line, so a log shows what
// the file held when the call was made.
const char* const kStateFile = "/tmp/station_etat";

// The simulator's own waits never go through nanosleep(), which the tools'
// tests intercept to record the tools' pauses.
void waitSeconds(double seconds) {
    if (!(seconds > 0)) return;
    timespec t{};
    t.tv_sec = time_t(seconds);
    t.tv_nsec = long((seconds - double(t.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

// Until `offset` after `start` on the monotonic clock (steady_clock's own).
void waitUntil(const timespec& start, int64_t offsetUs) {
    const int64_t ns = int64_t(start.tv_nsec) + (offsetUs % 1000000) * 1000;
    timespec t{};
    t.tv_sec = start.tv_sec + time_t(offsetUs / 1000000) + time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// ok tells whether the file could be opened, which separates a missing file from an empty one;
// both give an empty string.
std::string readAll(const std::string& path, bool* ok = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (ok) *ok = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Process-wide: the scenario, the log, and how often each call was made.
class World {
public:
    // A function-local static, so the scenario is read once, by whichever call comes first, even
    // when several threads arrive together.
    static World& get() {
        static World w;
        return w;
    }
    const Scenario& scenario() const { return scenario_; }

    // Logs the call, then answers it as the scenario says (after its hang).
    bool call(const std::string& name, const std::vector<std::string>& args) {
        note(name, args);
        Outcome o = next(args.empty() ? name : name + ":" + args.front());
        // The lookup above leaves the counters alone for an unlisted key, so falling back to the
        // bare name uses up exactly one outcome.
        if (!args.empty() && !known(name + ":" + args.front())) o = next(name);
        waitSeconds(o.hangSeconds);
        return o.accept;
    }

    // Logs a call or a delivery to the stream delegate.
    void note(const std::string& name, const std::vector<std::string>& args) {
        if (scenario_.log.empty()) return;
        std::string line = name + "(";
        for (size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + args[i];
        // The state word is read at the moment of logging, and a tab separates it from the call.
        line += ")\t" + stateWord() + "\n";
        append(line);
    }

    // Returns 0 for the first attempt on a path, then 1, 2 and so on. This count is separate from
    // that of the calls, so a refused call doesn't use up a download description.
    int nextAttempt(const std::string& cameraPath) {
        std::lock_guard lock(mtx_);
        return attempts_[cameraPath]++;
    }

private:
    // Without the variable or a readable file the scenario stays empty: no cameras, no log, and
    // calls that are accepted. A malformed scenario is reported on stderr and replaced by the same
    // empty one, so no half-read state is kept.
    World() {
        const char* path = std::getenv("QUARLIS_CAMERA_SCENARIO");
        if (!path || !*path) return;
        bool ok = false;
        const std::string text = readAll(path, &ok);
        if (!ok) return;
        try {
            scenario_ = parseScenario(text);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "simulated camera: scenario %s: %s\n", path, e.what());
            scenario_ = Scenario{};
        }
    }

    bool known(const std::string& key) const { return scenario_.calls.count(key) > 0; }

    Outcome next(const std::string& key) {
        std::lock_guard lock(mtx_);
        auto it = scenario_.calls.find(key);
        if (it == scenario_.calls.end()) return Outcome{};
        const size_t n = counts_[key]++;
        // The last outcome repeats: with [false, true], n = 0 gives false, n = 1 gives true, and n
        // = 2 is clamped to index 1, true again.
        return it->second[std::min(n, it->second.size() - 1)];
    }

    static std::string stateWord() {
        bool ok = false;
        std::string w = readAll(kStateFile, &ok);
        // "-" stands for a state file that can't be opened, while an empty file gives an empty
        // word.
        return ok ? w : "-";
    }

    // The log is opened again for each line, so one that was removed between two calls is created
    // anew. If it can't be opened, the line is dropped and the call goes on.
    void append(const std::string& line) {
        if (scenario_.log.empty()) return;
        const int fd = ::open(scenario_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write per line keeps lines whole across threads and processes.
        [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
        ::close(fd);
    }

    // Filled by the constructor and not changed afterwards, which is why scenario() hands it out
    // without locking; mtx_ is for the two counters below, which streaming and calling threads may
    // reach together.
    Scenario scenario_;
    std::mutex mtx_;
    std::map<std::string, size_t> counts_;
    std::map<std::string, int> attempts_;
};

std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& b) {
    // NAL units as [start code position, payload position).
    std::vector<std::pair<size_t, size_t>> nals;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code and must go with the
            // new unit. For 00 00 00 01 65 the match is at i = 1, giving start 0 and payload 4.
            const size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(start, i + 3);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    // Bytes ahead of the first start code are left out, and input without a start code yields no
    // units at all.
    size_t unitStart = nals.empty() ? b.size() : nals.front().first;
    bool sawSlice = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        const size_t p = nals[k].second;
        // A start code at the very end of the data has no header byte to read.
        if (p >= b.size()) continue;
        // The low five bits are the NAL unit type: 1 and 5 are slices (5 of an IDR picture), 6 is
        // SEI, 7 and 8 are parameter sets, 9 is the access unit delimiter.
        const int type = b[p] & 0x1f;
        const bool slice = type == 1 || type == 5;
        // A slice header begins with first_mb_in_slice in Exp-Golomb code, where 0 is the single
        // bit 1. A set top bit therefore means the slice starts a picture, and a clear one that it
        // continues the picture.
        const bool firstMb = slice && p + 1 < b.size() && (b[p + 1] & 0x80);
        const bool opens = (type == 9 || type == 7 || type == 8 || type == 6) || firstMb;
        // Requiring an earlier slice keeps parameter sets with the picture they precede: types 7,
        // 8, 5, 1 give the units 7-8-5 and 1, provided the last slice starts a picture.
        if (sawSlice && opens) {
            units.emplace_back(b.begin() + long(unitStart), b.begin() + long(nals[k].first));
            unitStart = nals[k].first;
            sawSlice = false;
        }
        if (slice) sawSlice = true;
    }
    // The last unit has no successor to close it, so it runs to the end of the data.
    if (unitStart < b.size()) units.emplace_back(b.begin() + long(unitStart), b.end());
    return units;
}

}  // namespace sim

using sim::World;

// The state behind one Camera: its settings per mode, its delegate and the threads that play the
// live stream. Settings start as copies of the scenario's, so changes made through one camera
// don't show in another.
class SimulatedCamera {
public:
    explicit SimulatedCamera(const DeviceConnectionInfo& info) : info_(info) {
        const auto& s = World::get().scenario();
        exposure_ = s.exposure;
        capture_ = s.capture;
        // The device is recognised by bus and address. The serial stays empty when no camera in
        // the scenario matches.
        for (const auto& d : s.cameras)
            if (d.info.bus == info.bus && d.info.address == info.address) serial_ = d.serial_number;
    }
    ~SimulatedCamera() { stopStreaming(); }

    const std::string& serial() const { return serial_; }
    // Keyed by function mode; an accepted SetExposureSettings changes it and GetExposureSettings
    // reads it back.
    std::map<int, ExposureSettings> exposure_;
    std::map<int, CaptureSettings> capture_;
    // Copied when streaming starts, so replacing it has no effect on a stream already running.
    std::shared_ptr<StreamDelegate> delegate_;

    // Loads and cuts the H.264 file, then starts up to two threads, one for video (with audio and
    // exposure data) and one for gyro samples. It returns true even if there is no delegate or
    // nothing to play; the stream is then just silent.
    bool startStreaming(const LiveStreamParam& param) {
        // The old threads must be joined first: the video thread reads units_ without a lock, and
        // stop_ is cleared below.
        stopStreaming();
        const auto& live = World::get().scenario().live;
        std::ifstream in(live.h264, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        units_ = sim::splitAccessUnits(bytes);
        stop_ = false;
        // The threads hold their own reference, so the delegate outlives a SetStreamDelegate call
        // made during the stream.
        auto delegate = delegate_;
        if (!delegate) return true;
        // Both threads count from this one start, so equal camera times in video and gyro data
        // mean the same moment.
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (param.enable_video && !units_.empty())
            video_ = std::thread([this, delegate, start, param, live] {
                World& w = World::get();
                for (int64_t n = 0; !stop_; ++n) {
                    const auto& u = units_[size_t(n) % units_.size()];
                    // Computed from the frame number rather than by adding rounded periods, so
                    // rounding doesn't build up: at 30 fps, frame 1 is at 33333 us and frame 3 at
                    // exactly 100000 us.
                    const int64_t offset = int64_t(std::llround(double(n) * 1e6 / live.fps));
                    const int64_t ts = live.cameraTime + offset;
                    sim::waitUntil(start, offset);
                    // A stop may have come during the wait; checking again avoids a delivery after
                    // it.
                    if (stop_) break;
                    w.note("OnVideoData", {std::to_string(ts), std::to_string(u.size()), "0"});
                    delegate->OnVideoData(u.data(), u.size(), ts, 0, 0);
                    if (live.secondStream) {
                        w.note("OnVideoData", {std::to_string(ts), std::to_string(u.size()), "1"});
                        delegate->OnVideoData(u.data(), u.size(), ts, 0, 1);
                    }
                    // Audio goes with each frame under the frame's time and, like the exposure
                    // data below, isn't written to the log.
                    if (param.enable_audio) {
                        const uint8_t silence[64] = {};
                        delegate->OnAudioData(silence, sizeof silence, ts);
                    }
                    // Sent with frames 0, 30, 60 and so on, so the very first frame has one.
                    if (n % 30 == 0) delegate->OnExposureData(ExposureData{ts, 1.0 / 120});
                }
            });
        if (param.enable_gyro && live.gyroRate > 0)
            gyro_ = std::thread([this, delegate, start, live] {
                World& w = World::get();
                std::vector<GyroData> batch;
                int64_t offset = 0;
                // n counts samples, not batches, and moves on in the inner loop, so sample times
                // continue without a gap from one batch to the next.
                for (int64_t n = 0; !stop_;) {
                    batch.clear();
                    for (int k = 0; k < live.gyroBatch; ++k, ++n) {
                        offset = int64_t(std::llround(double(n) * 1e6 / live.gyroRate));
                        GyroData g;
                        g.timestamp = live.cameraTime + offset;
                        if (!live.gyro.empty()) {
                            const auto& v = live.gyro[size_t(n) % live.gyro.size()];
                            g.ax = v[0], g.ay = v[1], g.az = v[2], g.gx = v[3], g.gy = v[4], g.gz = v[5];
                        } else {
                            // Without samples in the scenario, the values follow from the time
                            // since the start of the stream, so each run produces the same motion.
                            const double t = double(offset) * 1e-6;
                            g.ax = 0.01 * std::sin(t);
                            g.ay = 0.02;
                            g.az = 9.81;
                            g.gx = 0.1 * std::sin(2 * t);
                            g.gy = 0.1 * std::cos(2 * t);
                            g.gz = 0.05;
                        }
                        batch.push_back(g);
                    }
                    // offset is now that of the batch's last sample, so a batch is delivered once
                    // its samples would all have been taken. With 1000 samples per second and
                    // batches of 10, the first goes out at 9000 us and the second at 19000 us.
                    sim::waitUntil(start, offset);
                    if (stop_) break;
                    w.note("OnGyroData", {std::to_string(batch.front().timestamp), std::to_string(batch.size())});
                    delegate->OnGyroData(batch);
                }
            });
        return true;
    }

    // Returns once both threads have ended, after which no callback can arrive. It may be called
    // repeatedly or with nothing running, but not from a delegate callback, where a thread would
    // be joining itself. A thread sees stop_ only after its current wait or callback.
    void stopStreaming() {
        stop_ = true;
        if (video_.joinable()) video_.join();
        if (gyro_.joinable()) gyro_.join();
    }

private:
    DeviceConnectionInfo info_;
    std::string serial_;
    std::vector<std::vector<uint8_t>> units_;
    // Written by the controlling thread and read by both streaming threads, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread video_, gyro_;
};

namespace {

// Also takes the enums and booleans of the interface, so these appear in the log and in scenario
// keys as numbers, with 0 or 1 for a boolean.
std::string num(int64_t v) { return std::to_string(v); }

// The fewest significant digits that read back to the same value, in the C
// locale (the scanner's GCC 10 libstdc++ has no to_chars for reals); whole
// seconds keep their digits ("30", not "3e+01").
std::string real(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    const double a = std::fabs(v);
    // Starts with as many digits as the integer part has, then adds one until the text reads back
    // equal: 30 starts and ends at two digits, while 12.5 fails with two and succeeds with three.
    // Seventeen digits are enough for any double, and infinities and NaN return at once since they
    // would not read back.
    for (int digits = a >= 1 && a < 1e17 ? int(std::log10(a)) + 1 : 1;; ++digits) {
        s.str("");
        s << std::setprecision(digits) << v;
        std::istringstream back(s.str());
        back.imbue(std::locale::classic());
        double read = 0;
        if (digits >= 17 || !std::isfinite(v) || ((back >> read) && read == v)) return s.str();
    }
}

std::string describe(const ExposureSettings& e) {
    return "mode=" + num(e.ExposureMode()) + ",shutter=" + real(e.ShutterSpeed()) +
           ",iso_max=" + num(e.VideoISOTopLimit()) + ",ev=" + num(e.EVBias());
}

}  // namespace

// The scenario's answer to this call is ignored: it can log and delay the listing, but an outcome
// of false doesn't empty it.
std::vector<DeviceDescriptor> DeviceDiscovery::GetAvailableDevices() {
    World::get().call("GetAvailableDevices", {});
    return World::get().scenario().cameras;
}

void DeviceDiscovery::FreeDeviceDescriptors(std::vector<DeviceDescriptor> list) {
    World::get().call("FreeDeviceDescriptors", {num(int64_t(list.size()))});
}

// The simulated device is built first because its serial is the logged argument, which also lets a
// scenario address one camera with a key such as "Camera:IAQ1".
Camera::Camera(const DeviceConnectionInfo& info) : sim_(std::make_unique<SimulatedCamera>(info)) {
    World::get().call("Camera", {sim_->serial()});
}

// Defined where SimulatedCamera is a complete type. Its destructor joins any streaming threads,
// and nothing is logged.
Camera::~Camera() = default;

bool Camera::Open() { return World::get().call("Open", {}); }

// Streaming ends before the call is logged, so this camera's deliveries all stand above the
// "Close" line.
void Camera::Close() {
    sim_->stopStreaming();
    World::get().call("Close", {});
}

void Camera::SetStreamDelegate(const std::shared_ptr<StreamDelegate>& delegate) {
    World::get().call("SetStreamDelegate", {delegate ? "delegate" : "none"});
    sim_->delegate_ = delegate;
}

// Because outcomes may depend on the first argument, "StartLiveStreaming:audio=1" is a possible
// key. A refused start doesn't touch a stream that is already running.
bool Camera::StartLiveStreaming(const LiveStreamParam& p) {
    const bool ok = World::get().call(
        "StartLiveStreaming",
        {"audio=" + num(p.enable_audio), "video=" + num(p.enable_video), "bitrate=" + num(p.video_bitrate),
         "resolution=" + num(p.video_resolution), "lrv_resolution=" + num(p.lrv_video_resulution),
         "lrv=" + num(p.using_lrv), "gyro=" + num(p.enable_gyro)});
    return ok && sim_->startStreaming(p);
}

// The stream stops even when the scenario answers false.
bool Camera::StopLiveStreaming() {
    sim_->stopStreaming();
    return World::get().call("StopLiveStreaming", {});
}

bool Camera::SyncLocalTimeToCamera(uint64_t seconds, int offset) {
    return World::get().call("SyncLocalTimeToCamera", {num(int64_t(seconds)), num(offset)});
}

bool Camera::SetVideoSubMode(SubVideoMode mode) { return World::get().call("SetVideoSubMode", {num(mode)}); }

bool Camera::SetPhotoSubMode(SubPhotoMode mode) { return World::get().call("SetPhotoSubMode", {num(mode)}); }

// The resolution comes first so that a scenario can refuse a single one. The parameters are logged
// but not stored.
bool Camera::SetVideoCaptureParams(const RecordParams& p, CameraFunctionMode mode) {
    return World::get().call("SetVideoCaptureParams",
                             {num(p.resolution), num(mode), "bitrate=" + num(p.bitrate), "framerate=" + num(p.framerate)});
}

// An accepted call replaces the mode's settings except for the ISO: if the scenario gave 400 and
// 800 is sent, 400 is read back. A mode with no stored settings takes the ISO that was sent. A
// refused call or a null pointer changes nothing.
bool Camera::SetExposureSettings(CameraFunctionMode mode, const std::shared_ptr<ExposureSettings>& s) {
    const bool ok = World::get().call("SetExposureSettings", {num(mode), s ? describe(*s) : "none"});
    if (ok && s) {
        // The camera meters its own ISO; the rest is what was sent.
        const int iso = sim_->exposure_.count(mode) ? sim_->exposure_[mode].Iso() : s->Iso();
        sim_->exposure_[mode] = *s;
        sim_->exposure_[mode].SetIso(iso);
    }
    return ok;
}

// The settings are stored only if the call is accepted and the pointer isn't null; the mode is the
// argument that selects an outcome.
bool Camera::SetCaptureSettings(CameraFunctionMode mode, const std::shared_ptr<CaptureSettings>& s) {
    const bool ok = World::get().call(
        "SetCaptureSettings",
        {num(mode), s ? "white_balance=" + num(s->WhiteBalance()) + ",apply=" + num(s->WhiteBalanceSet()) : "none"});
    if (ok && s) sim_->capture_[mode] = *s;
    return ok;
}

bool Camera::EnableAutoStopRecordAfterDisconnet(bool enable) {
    return World::get().call("EnableAutoStopRecordAfterDisconnet", {num(enable)});
}

// Returns a copy, so the caller can edit it without changing the camera until it is sent back. A
// mode without settings gives null; the scenario's outcome has no influence.
std::shared_ptr<ExposureSettings> Camera::GetExposureSettings(CameraFunctionMode mode) {
    World::get().call("GetExposureSettings", {num(mode)});
    auto it = sim_->exposure_.find(mode);
    if (it == sim_->exposure_.end()) return nullptr;
    return std::make_shared<ExposureSettings>(it->second);
}

std::shared_ptr<CaptureSettings> Camera::GetCaptureSettings(CameraFunctionMode mode) {
    World::get().call("GetCaptureSettings", {num(mode)});
    auto it = sim_->capture_.find(mode);
    if (it == sim_->capture_.end()) return nullptr;
    return std::make_shared<CaptureSettings>(it->second);
}

bool Camera::StartRecording() { return World::get().call("StartRecording", {}); }

// The paths come from the scenario whatever the call's outcome, and are the same after each
// recording.
MediaUrl Camera::StopRecording() {
    World::get().call("StopRecording", {});
    return MediaUrl(World::get().scenario().stopRecording);
}

MediaUrl Camera::TakePhoto(RawCaptureType type, int flags) {
    World::get().call("TakePhoto", {num(type), num(flags)});
    return MediaUrl(World::get().scenario().takePhoto);
}

std::vector<VideoResolution> Camera::GetSupportedVideoResolutions(CameraFunctionMode mode) {
    World::get().call("GetSupportedVideoResolutions", {num(mode)});
    std::vector<VideoResolution> codes;
    auto it = World::get().scenario().resolutions.find(mode);
    if (it != World::get().scenario().resolutions.end())
        for (const auto& r : it->second) codes.push_back(VideoResolution(r.first));
    return codes;
}

// Modes are searched in ascending order and the first entry with this code gives the name; an
// unknown code gives an empty string.
std::string Camera::GetVideoResolutionName(VideoResolution resolution) {
    World::get().call("GetVideoResolutionName", {num(resolution)});
    for (const auto& [mode, list] : World::get().scenario().resolutions)
        for (const auto& r : list)
            if (r.first == resolution) return r.second;
    return "";
}

// The filter is logged but doesn't narrow the result. An unknown mode or attribute gives an empty
// list.
std::vector<std::string> Camera::GetSupportedAttrValues(CameraFunctionMode mode, const std::string& attribute,
                                                        const std::string& filter) {
    World::get().call("GetSupportedAttrValues", {num(mode), attribute, filter});
    const auto& attrs = World::get().scenario().attributes;
    auto m = attrs.find(mode);
    if (m == attrs.end()) return {};
    auto a = m->second.find(attribute);
    return a == m->second.end() ? std::vector<std::string>() : a->second;
}

std::vector<std::string> Camera::GetCameraFilesList() {
    World::get().call("GetCameraFilesList", {});
    std::vector<std::string> paths;
    for (const auto& f : World::get().scenario().files) paths.push_back(f.path);
    return paths;
}

// Plays one attempt from the scenario: the local file grows step by step, with a progress report
// after each, until the attempt completes, fails or stalls. What arrived before a failure stays on
// disk. The function blocks throughout, and progress runs on the calling thread.
bool Camera::DownloadCameraFile(const std::string& cameraPath, const std::string& localPath,
                                DownloadProgress progress) {
    World& w = World::get();
    if (!w.call("DownloadCameraFile", {cameraPath, localPath})) return false;
    const sim::CameraFile* file = nullptr;
    for (const auto& f : w.scenario().files)
        if (f.path == cameraPath) file = &f;
    if (!file) return false;

    // Counted only once the call is accepted and the file is known, so refused calls leave the
    // sequence of attempts where it was.
    const int n = w.nextAttempt(cameraPath);
    sim::DownloadAttempt attempt;
    auto d = w.scenario().downloads.find(cameraPath);
    // As with call outcomes, the last description repeats; without one, the defaults of
    // DownloadAttempt apply.
    if (d != w.scenario().downloads.end() && !d->second.empty())
        attempt = d->second[std::min(size_t(n), d->second.size() - 1)];

    std::string content;
    if (!file->content.empty()) {
        bool ok = false;
        content = sim::readAll(file->content, &ok);
        if (!ok) return false;
    }
    // With a content file its real length counts, not the "size" of the scenario.
    const int64_t total = file->content.empty() ? file->size : int64_t(content.size());
    // Truncates, so each attempt starts from zero bytes, and an empty camera file still leaves a
    // local one.
    std::ofstream out(localPath, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.close();
    // A quarter rounded up, so that no fifth step is needed: 10 bytes give (10 + 3) / 4 = 3 and
    // stops at 3, 6, 9 and 10. The minimum of 1 covers an empty file.
    const int64_t step = attempt.step > 0 ? attempt.step : std::max<int64_t>(1, (total + 3) / 4);

    int64_t done = 0;
    std::error_code ec;
    while (done < total) {
        int64_t next = std::min(done + step, total);
        bool fails = false, stalls = false;
        // The step is cut to end exactly at the limit. With step 100 and fail_at 300, progress
        // reports 100, 200 and 300, then the attempt fails. A limit beyond the file's size is not
        // reached, and a limit of 0 fails without any report.
        if (attempt.failAt >= 0 && next >= attempt.failAt) next = attempt.failAt, fails = true;
        // Tested after the failure limit, so when one step reaches both and the stall comes no
        // later, the attempt stops at the stall and waits before failing.
        if (attempt.stallAt >= 0 && next >= attempt.stallAt) next = attempt.stallAt, stalls = true;
        if (next > done) {
            if (file->content.empty()) {
                // Growing the file this way fills it with zeros without writing them.
                std::filesystem::resize_file(localPath, uintmax_t(next), ec);
            } else {
                std::ofstream app(localPath, std::ios::binary | std::ios::app);
                app.write(content.data() + done, std::streamsize(next - done));
            }
            done = next;
            if (progress) progress(done, total);
        }
        if (stalls) {
            sim::waitSeconds(attempt.stallSeconds);
            return false;
        }
        if (fails) return false;
        sim::waitSeconds(attempt.delaySeconds);
    }
    // The loop doesn't run for an empty file, so this is its one report.
    if (total == 0 && progress) progress(0, 0);
    // May be false although all the bytes arrived, which lets a scenario fail a download at its
    // very end.
    return attempt.result;
}

}  // namespace ins_camera
