// Feeds arbitrary bytes to the telemetry input as a whole .dido file, then
// normalises its IMU and uses every value the trailer produced, deferred ones
// included.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/clipsift/imu.h"
#include "tools/clipsift/input.h"

using namespace clipsift;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySource src(std::span<const uint8_t>(data, size));
    try {
        Input in = Input::from_stream(src, size, "fuzz.dido", nullptr, nullptr);
        try {
            (void)normalized_imu(in, std::nullopt);
        } catch (const std::invalid_argument&) {
        }
        if (!in.samples()) return 0;
        for (const SampleInfo& s : *in.samples()) {
            if (!s.tag_map) continue;
            for (const auto& [group, tags] : *s.tag_map)
                for (const auto& [id, tag] : tags)
                    std::visit(
                        [](const auto& v) {
                            if constexpr (requires { v.get(); }) {
                                try {
                                    (void)v.get();
                                } catch (const TelemetryError&) {
                                }
                            }
                        },
                        tag.value);
        }
    } catch (const TelemetryError&) {
    }
    return 0;
}
