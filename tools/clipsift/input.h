#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/clipsift/insta360/byte_source.h"
#include "tools/clipsift/insta360/mod.h"
#include "tools/clipsift/insta360/tags.h"

namespace clipsift {

// The telemetry of one video: the reader that recognised it and its samples.
// Only the 360-camera reader is carried; any other file is unsupported.
class Input {
public:
    // Recognises the file and runs its reader. Throws TelemetryError for a read
    // error, an empty file or an unsupported file; a recognised 360 video whose
    // trailer does not parse succeeds with absent samples.
    static Input from_stream(ByteSource& stream, uint64_t size, const std::string& path, const ProgressFn& progress,
                             const CancelFlag& cancel);
    static Input from_stream_with_options(ByteSource& stream, uint64_t size, const std::string& path,
                                          const ProgressFn& progress, const CancelFlag& cancel,
                                          const InputOptions& options);

    // An input holding given samples, for code that builds its telemetry itself.
    static Input with_samples(std::optional<std::vector<SampleInfo>> samples) {
        Input in;
        in.samples_ = std::move(samples);
        return in;
    }

    std::string camera_type() const { return "Insta360"; }
    std::optional<std::string> camera_model() const { return reader_.model; }
    // The reader's adjustment of an IMU axis-order text; none for this camera.
    std::string normalize_imu_orientation(const std::string& orientation) const { return orientation; }
    // Absent when the reader was selected but its parse failed.
    const std::optional<std::vector<SampleInfo>>& samples() const { return samples_; }

private:
    Insta360 reader_;
    std::optional<std::vector<SampleInfo>> samples_;
};

// Bytes looked at from each end of the file for recognition.
uint64_t detectionLength(uint64_t fileSize);

// The lower-cased text after the last dot of the path's last component, if any.
std::optional<std::string> fileExtension(const std::string& path);

}  // namespace clipsift
