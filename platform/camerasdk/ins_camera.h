#pragma once
// The 360 camera kit's interface, as the camera tools call it (libCameraSDK.so,
// namespace ins_camera). This build of the library is a simulated camera
// driven by a scenario file (simulated_camera.h); the tools on the scanner
// load the camera maker's own library of the same name instead.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ins_camera {

// Function modes of the camera, the kit's codes.
enum CameraFunctionMode {
    FUNCTION_MODE_NORMAL_IMAGE = 6,
    FUNCTION_MODE_NORMAL_VIDEO = 7,
    FUNCTION_MODE_HDR_IMAGE = 8,
};

enum SubVideoMode {
    VIDEO_NORMAL = 0,
};

enum SubPhotoMode {
    PHOTO_SINGLE = 0,
    PHOTO_HDR = 1,
};

// Video resolution codes of the kit's table (those the tools use).
enum VideoResolution {
    RES_1440_720P30 = 9,
    RES_5760_2880P30 = 10,
    RES_7680_3840P24 = 165,
};

// Exposure modes, the kit's codes.
enum PhotographyOptions_ExposureMode {
    EXPOSURE_AUTO = 0,
    EXPOSURE_ISO_PRIORITY = 1,
    EXPOSURE_SHUTTER_PRIORITY = 2,
    EXPOSURE_MANUAL = 3,
    EXPOSURE_ADAPTIVE = 4,
};

enum RawCaptureType {
    RAW_CAPTURE_NONE = 0,
    RAW_CAPTURE_INSP = 3,
};

// Where a camera sits on the USB bus.
struct DeviceConnectionInfo {
    int bus = 0;
    int address = 0;
};

struct DeviceDescriptor {
    DeviceConnectionInfo info;
    std::string camera_name;
    std::string serial_number;
    std::string fw_version;
};

class DeviceDiscovery {
public:
    // Cameras on USB, in bus order; empty when none.
    std::vector<DeviceDescriptor> GetAvailableDevices();
    void FreeDeviceDescriptors(std::vector<DeviceDescriptor> list);
};

struct GyroData {
    int64_t timestamp = 0;  // microseconds of the camera's clock
    double ax = 0, ay = 0, az = 0;
    double gx = 0, gy = 0, gz = 0;
};

struct ExposureData {
    int64_t timestamp = 0;
    double exposure_time = 0;  // seconds
};

// Receives the live stream on the kit's own threads; buffers are valid only
// during the call.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void OnAudioData(const uint8_t* data, size_t size, int64_t timestamp) = 0;
    virtual void OnVideoData(const uint8_t* data, size_t size, int64_t timestamp, uint8_t streamType,
                             int stream_index) = 0;
    virtual void OnGyroData(const std::vector<GyroData>& data) = 0;
    virtual void OnExposureData(const ExposureData& data) = 0;
};

struct LiveStreamParam {
    bool enable_audio = true;
    bool enable_video = true;
    bool enable_gyro = false;
    int64_t video_bitrate = 1024 * 1024 * 2;
    VideoResolution video_resolution = RES_1440_720P30;
    VideoResolution lrv_video_resulution = RES_1440_720P30;
    bool using_lrv = false;
    int64_t lrv_video_bitrate = 1024 * 1024;
    int audio_samplerate = 48000;
    int64_t audio_bitrate = 128000;
};

struct RecordParams {
    VideoResolution resolution = VideoResolution(0);
    int64_t bitrate = 0;
    int framerate = 0;
};

class ExposureSettings {
public:
    void SetExposureMode(PhotographyOptions_ExposureMode mode) { mode_ = mode; }
    void SetShutterSpeed(double seconds) { shutter_ = seconds; }
    void SetVideoISOTopLimit(int iso) { isoTop_ = iso; }
    void SetEVBias(int bias) { ev_ = bias; }
    void SetIso(int iso) { iso_ = iso; }
    PhotographyOptions_ExposureMode ExposureMode() const { return mode_; }
    double ShutterSpeed() const { return shutter_; }
    int VideoISOTopLimit() const { return isoTop_; }
    int Iso() const { return iso_; }
    int EVBias() const { return ev_; }

private:
    PhotographyOptions_ExposureMode mode_ = EXPOSURE_AUTO;
    double shutter_ = 0;
    int isoTop_ = 0;
    int iso_ = 0;
    int ev_ = 0;
};

class CaptureSettings {
public:
    void SetWhiteBalance(int value, bool apply) {
        wb_ = value;
        wbSet_ = apply;
    }
    int WhiteBalance() const { return wb_; }
    bool WhiteBalanceSet() const { return wbSet_; }

private:
    int wb_ = 0;
    bool wbSet_ = false;
};

// What a capture left on the camera.
class MediaUrl {
public:
    MediaUrl() = default;
    explicit MediaUrl(std::vector<std::string> origins) : origins_(std::move(origins)) {}
    bool Empty() const { return origins_.empty(); }
    const std::vector<std::string>& OriginUrls() const { return origins_; }
    bool IsSingleOrigin() const { return origins_.size() == 1; }
    std::string GetSingleOrigin() const { return origins_.empty() ? std::string() : origins_.front(); }

private:
    std::vector<std::string> origins_;
};

class SimulatedCamera;

class Camera {
public:
    explicit Camera(const DeviceConnectionInfo& info);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool Open();
    void Close();

    void SetStreamDelegate(const std::shared_ptr<StreamDelegate>& delegate);
    bool StartLiveStreaming(const LiveStreamParam& param);
    bool StopLiveStreaming();

    bool SyncLocalTimeToCamera(uint64_t secondsSinceEpoch, int utcOffsetSeconds);
    bool SetVideoSubMode(SubVideoMode mode);
    bool SetPhotoSubMode(SubPhotoMode mode);
    bool SetVideoCaptureParams(const RecordParams& params, CameraFunctionMode mode);
    bool SetExposureSettings(CameraFunctionMode mode, const std::shared_ptr<ExposureSettings>& settings);
    bool SetCaptureSettings(CameraFunctionMode mode, const std::shared_ptr<CaptureSettings>& settings);
    bool EnableAutoStopRecordAfterDisconnet(bool enable);
    // The mode's settings as the camera holds them, or none.
    std::shared_ptr<ExposureSettings> GetExposureSettings(CameraFunctionMode mode);
    std::shared_ptr<CaptureSettings> GetCaptureSettings(CameraFunctionMode mode);

    bool StartRecording();
    MediaUrl StopRecording();
    MediaUrl TakePhoto(RawCaptureType type, int flags);

    std::vector<VideoResolution> GetSupportedVideoResolutions(CameraFunctionMode mode);
    std::string GetVideoResolutionName(VideoResolution resolution);
    std::vector<std::string> GetSupportedAttrValues(CameraFunctionMode mode, const std::string& attribute,
                                                    const std::string& filter);
    std::vector<std::string> GetCameraFilesList();

    using DownloadProgress = std::function<void(int64_t done, int64_t total)>;
    bool DownloadCameraFile(const std::string& cameraPath, const std::string& localPath,
                            DownloadProgress progress = nullptr);

private:
    std::unique_ptr<SimulatedCamera> sim_;
};

}  // namespace ins_camera
