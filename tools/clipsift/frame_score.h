#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clipsift {

// An 8-bit RGB image, rows top to bottom without padding.
struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Decodes an image file; nothing when it cannot be read or decoded, or when
// its header claims more pixels than a 360 lens frame can have.
std::optional<RgbImage> loadImage(const std::string& path);

// The focus score of a decoded frame: the variance of the 4-neighbour
// Laplacian of the frame reduced to fit 480 × 480 and turned grey.
double sharpnessOf(const RgbImage& image);

// The focus score of the frame in a file: −1 when it cannot be read as an
// image, 0 when the reduced frame is under 3 pixels in a direction.
double sharpness(const std::string& path);

// The text of the first QR code of the frame that decodes (read at full
// size), exactly as carried; nothing when none decodes or the file is no image.
std::optional<std::string> decode_qr(const std::string& path);

}  // namespace clipsift
