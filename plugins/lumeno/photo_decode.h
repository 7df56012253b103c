#pragma once
// The scanner's photos as the colour pass needs them: checked, their size read
// from the header without decoding, then decoded at a reduced size (the
// JPEG's own DCT scaling, then an area resampling to the exact size) with the
// longer side at most 2048 pixels. The orientation tag is not applied.
#include "plugins/lumeno/color_params.h"

#include <cstdint>
#include <vector>

namespace quarlis::lumeno {

inline constexpr int64_t kPhotoMaxBytes = 16777216;
inline constexpr int kPhotoMaxSide = 2048;

// Throws LumenoError invalid unless the bytes may be a JPEG of at most 16 MiB.
void checkPhotoBytes(const std::vector<uint8_t>& jpeg);
// The declared width and height; throws LumenoError invalid unless both are
// readable and within 1..16384.
std::array<int, 2> photoDimensions(const std::vector<uint8_t>& jpeg);
// The size the photo is decoded at: the longer side min(max(w, h), 2048),
// the other in proportion, rounded, at least 1.
std::array<int, 2> reducedSize(int width, int height);
// All three steps: RGBA pixels (alpha 255) of the reduced size. Throws
// LumenoError invalid.
TextureImage decodePhoto(const std::vector<uint8_t>& jpeg);

}  // namespace quarlis::lumeno
