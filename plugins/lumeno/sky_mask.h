#pragma once
// The sky of a photo: a large smooth blue region above the horizon, found on
// the CPU so that the colour pass never paints branches and leaf edges in
// front of it in sky colours. Conservative: too little blue, too few uniform
// seeds or no large region give an empty mask.
#include "plugins/lumeno/lumeno_value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarlis::lumeno {

class DoduzSkyMask {
 public:
  struct Result {
    std::vector<uint8_t> mask;  // 255 = sky, row after row
    int64_t maskedPixels = 0;
  };

  // Throws LumenoError invalid. The ray cache is rebuilt when the picture
  // size or the calibration changed.
  Result make(const std::vector<uint8_t>& rgba, int64_t width, int64_t height, const LumenoMap& calibration,
              const std::vector<double>& matrix, const std::optional<std::vector<double>>& worldUp);

  static bool validWorldUp(const std::optional<std::vector<double>>& worldUp);
  static bool validRotation(const std::vector<double>& matrix);
  // 8-bit RGB to (hue 0..179, saturation, value), in 12-bit fixed point.
  static std::array<int, 3> hsv(int r, int g, int b);

  // The unit camera-frame direction of every picture pixel ((0, 0, 0): none).
  void prepareRays(int64_t width, int64_t height, const LumenoMap& calibration);
  const std::vector<std::array<float, 3>>& rays() const { return m_rays; }
  // Times the rays were computed (the cache's misses).
  int64_t rayBuilds() const { return m_rayBuilds; }

 private:
  // Candidate sky pixels by colour and direction (u: world up in the
  // camera's frame), the luma beside them; how many.
  int64_t markCandidates(const std::vector<uint8_t>& rgba, int64_t width, int64_t height, const double u[3]);
  void tabulateLuma(int64_t width, int64_t height);
  // Seeds: strong high candidates in a uniform 7 x 7 window; how many (marked from 100).
  int64_t markSeeds(int64_t width, int64_t height);
  // Candidate regions of 500 pixels or more holding 100 seeds are sky; whether any is.
  bool markSkyRegions(int64_t width, int64_t height);
  // The sky grown by two pixels into the mask; its pixels.
  int64_t dilateSky(int64_t width, int64_t height, std::vector<uint8_t>& mask);

  // Working buffers kept between photos, so that a later photo of the same
  // size touches no fresh memory.
  struct Scratch {
    std::vector<uint8_t> luma, marks, seed, across;
    std::vector<int64_t> sum, sq, region;
  };
  Scratch m_scratch;
  std::vector<double> m_rayKey;
  std::vector<std::array<float, 3>> m_rays;
  int64_t m_rayBuilds = 0;
};

}  // namespace quarlis::lumeno
