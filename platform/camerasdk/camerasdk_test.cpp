// The simulated camera as the tools see it through the kit's interface.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/camerasdk/ins_camera.h"
#include "platform/camerasdk/scenario.h"
#include "testing/peers.h"

using namespace ins_camera;

namespace {

// Puts a start code before the bytes: 00 00 00 01, or 00 00 01 when four is false, by beginning
// one byte later in the array.
std::vector<uint8_t> nal(std::initializer_list<uint8_t> b, bool four = true) {
    std::vector<uint8_t> v(b);
    const uint8_t start[] = {0, 0, 0, 1};
    v.insert(v.begin(), four ? start : start + 1, start + 4);
    return v;
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

}  // namespace

TEST(SimulatedCamera, AccessUnits) {
    // SPS, PPS, IDR | slice | slice split in two (second part not at macroblock 0) | AUD, slice.
    const auto sps = nal({0x67, 0x42, 0x00}), pps = nal({0x68, 0xce}), idr = nal({0x65, 0x88, 0x84});
    // In H.264 a slice header begins with its first macroblock number in Exp-Golomb code. The set
    // top bit of 0x9a and 0x9b means 0, a new picture; 0x40 begins with the bits 010, which mean
    // 1, so p2b continues p2a.
    const auto p1 = nal({0x41, 0x9a, 0x01}, false), p2a = nal({0x41, 0x9b, 0x02}), p2b = nal({0x41, 0x40, 0x03});
    const auto aud = nal({0x09, 0xf0}), p3 = nal({0x41, 0x9c});
    // units is both the expected result and, joined together, the input, so a case cannot state
    // the two differently.
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> units;
    };
    const Case cases[] = {
        {"parameter sets open a unit", {join({sps, pps, idr}), p1, join({p2a, p2b}), join({aud, p3})}},
        {"a lone slice", {p1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::splitAccessUnits(join(c.units)), c.units);
    }
    EXPECT_TRUE(sim::splitAccessUnits({}).empty());
}

TEST(SimulatedCamera, ScenarioErrors) {
    // Each text breaks one rule: unclosed JSON, an outcome that is a number, a mode key that is
    // not a number, a file without a path, a zero frame rate, and a gyro row with three values
    // instead of six.
    const char* bad[] = {
        "{",
        R"({"calls": {"Open": 3}})",
        R"({"resolutions": {"video": [[1, "x"]]}})",
        R"({"files": [{"size": 3}]})",
        R"({"live": {"fps": 0}})",
        R"({"live": {"gyro": [[1, 2, 3]]}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Any exception type will do, as the errors come from the JSON library, from std::stoi and
        // from the parser's own checks.
        EXPECT_ANY_THROW(sim::parseScenario(text));
    }
    const auto s = sim::parseScenario(R"({"calls": {"Open": [false, {"hang": 0.5}]}, "cameras": [{}, {"serial": "B"}]})");
    ASSERT_EQ(s.calls.at("Open").size(), 2u);
    EXPECT_FALSE(s.calls.at("Open")[0].accept);
    // An outcome object that gives only a hang still accepts the call.
    EXPECT_TRUE(s.calls.at("Open")[1].accept);
    EXPECT_EQ(s.calls.at("Open")[1].hangSeconds, 0.5);
    const auto live = sim::parseScenario(R"({"live": {"camera_time": -5, "gyro": [[1, 2, 3, 4, 5, 6.5]]}})").live;
    EXPECT_EQ(live.cameraTime, -5);
    ASSERT_EQ(live.gyro.size(), 1u);
    EXPECT_EQ(live.gyro[0][5], 6.5);
    ASSERT_EQ(s.cameras.size(), 2u);
    EXPECT_EQ(s.cameras[0].camera_name, "Insta360 X4");
    // Buses are numbered by position in the list, so two cameras without further data can still be
    // told apart.
    EXPECT_NE(s.cameras[0].info.bus, s.cameras[1].info.bus);
}

namespace {

// Keeps what the delegate receives for checks after the stream has stopped. The vectors are filled
// under mtx because callbacks arrive on other threads; the two counters are atomic instead.
class Recorder : public StreamDelegate {
public:
    void OnAudioData(const uint8_t*, size_t, int64_t) override { ++audio; }
    void OnVideoData(const uint8_t* data, size_t size, int64_t ts, uint8_t, int index) override {
        std::lock_guard lock(mtx);
        // Frames of the second stream are only counted, so frames and frameTimes describe stream 0
        // alone.
        if (index != 0) {
            ++otherIndex;
            return;
        }
        // The bytes are copied, since the buffer is gone after the call.
        frames.emplace_back(data, data + size);
        frameTimes.push_back(ts);
    }
    void OnGyroData(const std::vector<GyroData>& d) override {
        std::lock_guard lock(mtx);
        batches.push_back(d);
    }
    void OnExposureData(const ExposureData&) override {}

    std::mutex mtx;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> frameTimes;
    std::vector<std::vector<GyroData>> batches;
    std::atomic<int> audio{0}, otherIndex{0};
};

}  // namespace

// One scenario per process: this is the only test that reads it.
TEST(SimulatedCamera, LiveStreamAndCallLog) {
    quarlis::testing::TempDir dir;
    // Three access units, the first with parameter sets before its slice. Each has a different
    // last byte, so a frame that is repeated or out of order shows up.
    const auto units = std::vector<std::vector<uint8_t>>{join({nal({0x67, 1}), nal({0x68, 2}), nal({0x65, 0x88, 3})}),
                                                         nal({0x41, 0x9a, 4}), nal({0x41, 0x9a, 5})};
    const auto bytes = join(units);
    quarlis::testing::writeFile(dir.file("preview.h264"), std::string(bytes.begin(), bytes.end()));
    quarlis::testing::writeFile(
        dir.file("scenario.json"),
        R"({"log": ")" + dir.file("camera.log") + R"(", "cameras": [{"serial": "S1"}],
            "calls": {"StartLiveStreaming": [false, true]},
            "live": {"h264": ")" + dir.file("preview.h264") + R"(", "fps": 50, "gyro_rate": 1000, "gyro_batch": 20,
                     "second_stream": true}})");
    ::setenv("QUARLIS_CAMERA_SCENARIO", dir.file("scenario.json").c_str(), 1);

    DeviceDiscovery discovery;
    auto list = discovery.GetAvailableDevices();
    ASSERT_EQ(list.size(), 1u);
    Camera camera(list[0].info);
    ASSERT_TRUE(camera.Open());
    auto recorder = std::make_shared<Recorder>();
    camera.SetStreamDelegate(recorder);
    LiveStreamParam p;
    p.enable_audio = false;
    p.enable_gyro = true;
    // The scenario lists false, then true for this call: the first start is refused and the second
    // goes through.
    EXPECT_FALSE(camera.StartLiveStreaming(p));
    ASSERT_TRUE(camera.StartLiveStreaming(p));
    // At 50 frames a second this is time for about 15 frames and 15 gyro batches. The checks below
    // ask for 6 and 5, which leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    camera.StopLiveStreaming();
    const size_t framesAtStop = recorder->frames.size();
    // Five frame periods, long enough for a delivery that wrongly outlived the stop to change the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder->frames.size(), framesAtStop);
    camera.Close();

    ASSERT_GE(recorder->frames.size(), 6u);
    for (size_t i = 0; i < recorder->frames.size(); ++i) {
        // The file plays in a loop: frame 3 is units[0] again, with time 3 * 20000 = 60000
        // microseconds.
        EXPECT_EQ(recorder->frames[i], units[i % units.size()]) << i;
        EXPECT_EQ(recorder->frameTimes[i], int64_t(i) * 20000);
    }
    EXPECT_GT(recorder->otherIndex.load(), 0);
    EXPECT_EQ(recorder->audio.load(), 0);
    ASSERT_GE(recorder->batches.size(), 5u);
    // next runs on across batches, so a gap or overlap between two of them fails too. At 1000
    // samples a second the step is 1000 microseconds, and the second batch starts at 20000.
    int64_t next = 0;
    for (const auto& b : recorder->batches) {
        ASSERT_EQ(b.size(), 20u);
        for (const auto& g : b) {
            EXPECT_EQ(g.timestamp, next);
            next += 1000;
        }
    }
    const std::string log = quarlis::testing::readFile(dir.file("camera.log"));
    // The values not set above are the defaults of LiveStreamParam: the bitrate is 1024 * 1024 * 2
    // = 2097152. The refused start is logged like the accepted one.
    EXPECT_NE(log.find("Camera(S1)\t-\nOpen()\t-\nSetStreamDelegate(delegate)\t-\n"
                       "StartLiveStreaming(audio=0,video=1,bitrate=2097152,resolution=9,lrv_resolution=9,lrv=0,gyro=1)\t-\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("StopLiveStreaming()\t-\nClose()\t-\n"), std::string::npos) << log;
    // Every delivery is in the log, before the delegate got it.
    size_t video = 0, gyro = 0;
    // ++at steps past the start of the hit, or find would return the same one forever.
    for (size_t at = 0; (at = log.find("OnVideoData(", at)) != std::string::npos; ++at) ++video;
    for (size_t at = 0; (at = log.find("OnGyroData(", at)) != std::string::npos; ++at) ++gyro;
    // With second_stream on, each frame is logged once per stream, while the recorder kept only
    // stream 0.
    EXPECT_EQ(video, 2 * recorder->frames.size());
    EXPECT_EQ(gyro, recorder->batches.size());
    EXPECT_NE(log.find("OnVideoData(20000," + std::to_string(units[1].size()) + ",0)"), std::string::npos) << log;
    EXPECT_NE(log.find("OnGyroData(20000,20)"), std::string::npos) << log;
}
