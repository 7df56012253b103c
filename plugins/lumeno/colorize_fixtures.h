/*
 * Builds inputs for the colour tests: calibration maps, poses and compressed pictures. A test
 * starts from a complete calibration and changes single keys to reach one check at a time, while a
 * pose from an eye and a target goes straight into a colour record. The helpers share no state,
 * and the calibration is an ordered list of pairs searched from the front.
 */
#pragma once
// Test helpers of the colour pass: calibrations, camera matrices, JPEG bytes.
#include "plugins/lumeno/color_params.h"
#include "plugins/lumeno/lumeno_value.h"

#include <turbojpeg.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace quarlis::lumeno::fixtures {

inline LumenoMap kbCalibration(double fx, double fy, double cx, double cy, double width, double height,
                               std::array<double, 4> k, const std::string& orientation = "none")
{
  // maxTheta is left out, so a test that needs a limit adds it with setKey.
  return {{"fx", fx},
          {"fy", fy},
          {"cx", cx},
          {"cy", cy},
          {"width", width},
          {"height", height},
          {"k", LumenoList{k[0], k[1], k[2], k[3]}},
          {"orientation", orientation}};
}

inline void setKey(LumenoMap& map, const std::string& key, LumenoValue value)
{
  // Overwrites the first match in place, so the order of keys holds and no duplicate appears; a
  // missing key is appended.
  for (auto& [k, v] : map)
    if (k == key) {
      v = std::move(value);
      return;
    }
  map.emplace_back(key, std::move(value));
}

inline void eraseKey(LumenoMap& map, const std::string& key)
{
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i].first == key) {
      // Returns at once because erasing shifts the later entries. A key that is absent changes
      // nothing.
      map.erase(map.begin() + ptrdiff_t(i));
      return;
    }
}

// Row-major cameraFromWorld of a camera at `eye` looking at `target`, its
// y axis (picture down) against `up`.
inline std::vector<double> lookAt(std::array<double, 3> eye, std::array<double, 3> target,
                                  std::array<double, 3> up = {0, 0, 1})
{
  auto sub = [](auto a, auto b) { return std::array<double, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  auto cross = [](auto a, auto b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  auto unit = [](auto a) {
    const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return std::array<double, 3>{a[0] / n, a[1] / n, a[2] / n};
  };
  const auto z = unit(sub(target, eye));
  // The eye must differ from the target and the view must not run along `up`, or a zero length is
  // divided by and the matrix fills with NaN.
  const auto x = unit(cross(z, up));
  // Already of unit length, as z and x are perpendicular units. Looking along +x with z up gives x
  // = (0, −1, 0) and y = (0, 0, −1), which is down.
  const auto y = cross(z, x);
  std::vector<double> m(16, 0.0);
  const std::array<double, 3> rows[3] = {x, y, z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[size_t(r * 4 + c)] = rows[r][size_t(c)];
    // Minus the rotated eye, so that the eye itself maps to the camera's origin.
    m[size_t(r * 4 + 3)] = -(rows[r][0] * eye[0] + rows[r][1] * eye[1] + rows[r][2] * eye[2]);
  }
  m[15] = 1;
  return m;
}

// JPEG bytes of tightly packed RGB or RGBA pixels.
inline std::vector<uint8_t> encodeJpeg(const uint8_t* pixels, int width, int height, int channels, int quality = 95,
                                       int subsampling = TJSAMP_444)
{
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> bytes;
  // A pitch of 0 means rows without padding. The library allocates the output, so it is copied and
  // then released with tjFree; on failure the result is empty.
  if (tjCompress2(tj, pixels, width, 0, height, channels == 4 ? TJPF_RGBA : TJPF_RGB, &out, &size, subsampling,
                  quality, 0) == 0)
    bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Only the channel count picks the pixel format, so the bytes must be in RGB or RGBA order
// whatever `bgra` says.
inline std::vector<uint8_t> encodeJpeg(const TextureImage& image, int quality = 95)
{
  return encodeJpeg(image.bytes.data(), image.width, image.height, image.channels, quality);
}

}  // namespace quarlis::lumeno::fixtures
