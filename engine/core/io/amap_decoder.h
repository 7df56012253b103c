#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_files.h"

namespace talvex {

// The scanner's device map: a 1028-byte header ("alph" first), then chunks of
// a pose and 13-byte points (x, y, z as floats, intensity byte).
struct AmapHeader {
    uint32_t numChunks = 0;
    uint32_t version = 0;
    uint32_t totalPoints = 0;
    double startTimestamp = 0;
};

class AmapError : public std::runtime_error {
public:
    enum class Kind { notAmap, truncated };
    static AmapError notAmap(const std::string& magic) {
        return AmapError(Kind::notAmap, magic, 0,
                         "Fichier non reconnu comme .amap (magic « " + magic + " », attendu « alph »)");
    }
    static AmapError truncated(uint64_t offset);
    Kind kind() const { return kind_; }
    const std::string& magic() const { return magic_; }
    uint64_t offset() const { return offset_; }

private:
    AmapError(Kind k, std::string magic, uint64_t offset, const std::string& text)
        : std::runtime_error(text), kind_(k), magic_(std::move(magic)), offset_(offset) {}
    Kind kind_;
    std::string magic_;
    uint64_t offset_;
};

namespace AmapDecoder {

struct Options {
    bool applyPose = true;      // move each chunk's points by the chunk's pose
    bool keepIntensity = true;  // keep the intensity byte
    Options() = default;
    Options(bool applyPose_, bool keepIntensity_) : applyPose(applyPose_), keepIntensity(keepIntensity_) {}
};

// Reads the first 32 bytes of the file.
AmapHeader readHeader(const std::string& path);

// Decodes a whole map; the cloud is in the map frame (with applyPose).
PointCloud decode(std::span<const uint8_t> data, const Options& options, const WriteProgress& progress = {});
PointCloud decode(const std::string& path, const Options& options, const WriteProgress& progress = {});

}  // namespace AmapDecoder

}  // namespace talvex
