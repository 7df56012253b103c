#pragma once
// The simulator's 360 preview pictures and truth points for the colouring
// tests: pictures as BGRA frames, poses as row-major matrices, and the
// colours' error against the scene's albedo.
#include "plugins/lumeno/lumeno_engine.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"

#include <algorithm>
#include <random>
#include <vector>

namespace quarlis::lumeno::fixtures {

using quarlis::scansim::RenderedPicture;
using quarlis::scansim::Scene;
using quarlis::scansim::Surface;
using talvex::SE3;

inline quarlis::gpu::PixelBuffer bgraOf(const RenderedPicture& picture)
{
  quarlis::gpu::PixelBuffer f;
  f.width = picture.w;
  f.height = picture.h;
  f.bytes.resize(size_t(picture.w) * size_t(picture.h) * 4);
  for (size_t i = 0; i < size_t(picture.w) * size_t(picture.h); ++i) {
    f.bytes[i * 4] = picture.rgb[i * 3 + 2];
    f.bytes[i * 4 + 1] = picture.rgb[i * 3 + 1];
    f.bytes[i * 4 + 2] = picture.rgb[i * 3];
    f.bytes[i * 4 + 3] = 255;
  }
  return f;
}

inline std::vector<double> rowMajor(const SE3& cw)
{
  std::vector<double> m(16, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[size_t(r * 4 + c)] = cw.R(r, c);
    m[size_t(r * 4 + 3)] = cw.t[r];
  }
  m[15] = 1;
  return m;
}

// Median of the largest channel error against the albedo over coloured
// diffuse points at least 10 cm from an albedo edge.
inline double medianAlbedoError(LumenoEngine& engine, const Scene& scene, const std::vector<Float3>& points,
                                size_t* counted)
{
  std::vector<double> errors;
  for (size_t i = 0; i < points.size(); ++i) {
    const size_t chunk = size_t(engine.pointChunkSize);
    const Point& q = engine.pointChunks[i / chunk]->buffer()[i % chunk];
    if (!(q.rgbScore[3] > 0)) continue;
    const auto albedo = quarlis::scansim::albedoAt(scene, {points[i][0], points[i][1], points[i][2]}, 1e-3);
    if (!albedo || albedo->surface != Surface::Diffuse || albedo->edgeDistance < 0.1) continue;
    double worst = 0;
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(q.rgbScore[size_t(c)] * 255.0 - albedo->rgb[size_t(c)]));
    errors.push_back(worst);
  }
  *counted = errors.size();
  if (errors.empty()) return 1e9;
  std::nth_element(errors.begin(), errors.begin() + ptrdiff_t(errors.size() / 2), errors.end());
  return errors[errors.size() / 2];
}

// Truth points: a ray through every `stride` × `stride` block of the 360
// pictures taken at the given times.
inline std::vector<Float3> truthPointsOf360(const Scene& scene, const quarlis::scansim::Walk& walk,
                                           const quarlis::scansim::Sim360Camera& cam, const std::vector<double>& times,
                                           int stride, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(0, stride);
  std::vector<Float3> points;
  for (double t : times) {
    const SE3 wc = walk.pose(t).compose(SE3{cam.R, cam.t});
    for (int y = 0; y < cam.width / 2; y += stride)
      for (int x = 0; x < cam.width; x += stride) {
        const auto dc = quarlis::scansim::unproject360(cam, x + jitter(rng), y + jitter(rng));
        if (!dc) continue;
        const talvex::Vec3 dir = wc.R.apply(*dc);
        const auto hit = scene.intersect(wc.t, dir, 1e-3, 30);
        if (!hit) continue;
        const talvex::Vec3 at = wc.t + dir * hit->t;
        points.push_back({float(at.x), float(at.y), float(at.z)});
      }
  }
  return points;
}

}  // namespace quarlis::lumeno::fixtures
