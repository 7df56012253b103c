#include "engine/colour/image_colorizer.h"

namespace talvex {

void ImageColorizer::colorize(const std::vector<Vec3>& localPoints, double, std::vector<uint8_t>& outR,
                              std::vector<uint8_t>& outG, std::vector<uint8_t>& outB,
                              std::vector<bool>& outColored) {
    const size_t n = localPoints.size();
    outR.insert(outR.end(), n, 0);
    outG.insert(outG.end(), n, 0);
    outB.insert(outB.end(), n, 0);
    outColored.insert(outColored.end(), n, false);
    stats_.total += int64_t(n);
}

}  // namespace talvex
