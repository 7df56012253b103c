// Colouring on the simulator: photos rendered from truth poses by the
// scanner's cameras colour a cloud of truth points; the colours are checked
// against the scene's albedo and against truth ray casts.
#include "plugins/lumeno/colorize_fixtures.h"
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/scansim_colour_fixtures.h"
#include "testing/scansim/albedo.h"
#include "testing/scansim/cameras.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace quarlis::lumeno;
using namespace quarlis::scansim;
using talvex::SE3;
using talvex::Vec3;

namespace {

struct Photo {
  SimCamera cam;
  SE3 worldFromCamera;
  std::vector<uint8_t> jpeg;
  std::vector<double> matrix;  // cameraFromWorld, row-major
  LumenoMap calibration;
};

Point& pointAt(LumenoEngine& e, int64_t g)
{
  return e.pointChunks[size_t(g / e.pointChunkSize)]->buffer()[g % e.pointChunkSize];
}

using fixtures::bgraOf;
using fixtures::medianAlbedoError;
using fixtures::rowMajor;

}  // namespace

TEST(ColorizeOnScansim, PhotosColourTruthPointsWithTheirAlbedo)
{
  ScanSimOptions o;
  o.durationSeconds = 20;
  o.operatorVisible = false;
  o.cameras.enabled = true;
  o.cameras.left = true;
  o.cameras.width = 480;
  o.cameras.height = 640;
  const Scene scene = makeBuilding(1, o.seed);
  const Walk walk = makeWalk(o);
  const auto cams = makeCameras(o.cameras);

  std::vector<Photo> photos;
  for (double t : {2.0, 5.0, 8.0, 11.0, 14.0, 17.0})
    for (const SimCamera& cam : cams) {
      Photo p;
      p.cam = cam;
      p.worldFromCamera = walk.pose(t).compose(SE3{cam.R, cam.t});
      const RenderedPicture picture = renderPicture(scene, walk, cam, t, o, 1.0, false);
      const std::string bytes = encodePicture(picture, 90);
      p.jpeg.assign(bytes.begin(), bytes.end());
      const SE3 cw = p.worldFromCamera.inverse();
      p.matrix.assign(16, 0.0);
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) p.matrix[size_t(r * 4 + c)] = cw.R(r, c);
        p.matrix[size_t(r * 4 + 3)] = cw.t[r];
      }
      p.matrix[15] = 1;
      // The simulator's pixel (i, j) covers [i, i + 1); the plug-in puts the
      // centre of the first pixel at 0.
      p.calibration = fixtures::kbCalibration(cam.fx, cam.fy, cam.cx - 0.5, cam.cy - 0.5, cam.width, cam.height,
                                              {cam.k[0], cam.k[1], cam.k[2], cam.k[3]},
                                              cam.landscapeStored ? "portrait_to_landscape_cw" : "none");
      photos.push_back(std::move(p));
    }

  // Truth points: two rays through every 2 × 2 block of each photo's
  // calibrated pixels (one occlusion cell), so that every surface a photo
  // sees holds points in each of its cells. The pass takes positions up to
  // the outer pixels' centres: so do the rays.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  auto within = [&](int i, int size) {
    const double lo = std::max(double(i), 0.5), hi = std::min(i + 2.0, size - 0.5);
    return lo + (hi - lo) * unit(rng);
  };
  std::vector<Float3> points;
  for (const Photo& p : photos)
    for (int j = 0; j < p.cam.height; j += 2)
      for (int i = 0; i < p.cam.width; i += 2)
        for (int n = 0; n < 2; ++n) {
          const auto dc = unprojectPixel(p.cam, within(i, p.cam.width), within(j, p.cam.height));
          if (!dc) continue;
          const Vec3 origin = p.worldFromCamera.t, dir = p.worldFromCamera.R.apply(*dc);
          const auto hit = scene.intersect(origin, dir, 1e-3, 30);
          if (!hit) continue;
          const Vec3 at = origin + dir * hit->t;
          points.push_back({float(at.x), float(at.y), float(at.z)});
        }
  std::shuffle(points.begin(), points.end(), rng);
  const size_t givenCount = 20000;
  std::vector<uint8_t> given(givenCount * 3);
  for (auto& c : given) c = uint8_t(rng() & 255);

  LumenoEngine engine(64, 64, 1 << 20);
  std::vector<uint8_t> xyz(points.size() * 12);
  std::memcpy(xyz.data(), points.data(), xyz.size());
  engine.append(xyz, given);
  ASSERT_EQ(engine.count, int64_t(points.size()));

  std::vector<int> source(points.size(), -1);
  int64_t hiddenColoured = 0, checked = 0;
  for (size_t k = 0; k < photos.size(); ++k) {
    const Photo& p = photos[k];
    std::vector<float> before(points.size());
    for (size_t i = 0; i < points.size(); ++i) before[i] = pointAt(engine, int64_t(i)).rgbScore[3];
    engine.colorize(p.jpeg, p.matrix, p.calibration);
    const SE3 cw = p.worldFromCamera.inverse();
    for (size_t i = 0; i < points.size(); ++i) {
      if (pointAt(engine, int64_t(i)).rgbScore[3] == before[i]) continue;
      source[i] = int(k);
      // Hidden: the truth ray to the point and the rays one occlusion cell
      // to each side are all blocked well before it.
      const Vec3 P{points[i][0], points[i][1], points[i][2]}, C = p.worldFromCamera.t;
      const double d = talvex::norm(P - C), tolerance = 0.04 + 0.01 * d;
      auto blocked = [&](const Vec3& dir) {
        const auto hit = scene.intersect(C, dir, 1e-3, d);
        return hit && hit->t < d - tolerance;
      };
      if (!blocked((P - C) * (1 / d))) continue;
      ++checked;
      const auto uv = projectPoint(p.cam, cw.apply(P));
      bool all = uv.has_value();
      for (const auto& [du, dv] : {std::pair{-2.0, 0.0}, {2.0, 0.0}, {0.0, -2.0}, {0.0, 2.0}}) {
        if (!all) break;
        const auto dc = unprojectPixel(p.cam, uv->first + du, uv->second + dv);
        all = dc && blocked(p.worldFromCamera.R.apply(*dc));
      }
      hiddenColoured += all;
    }
  }

  std::vector<double> errors;
  int64_t givenChanged = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& q = pointAt(engine, int64_t(i));
    if (i < givenCount) {
      givenChanged += q.rgbScore != Float4{given[i * 3] / 255.0f, given[i * 3 + 1] / 255.0f, given[i * 3 + 2] / 255.0f, 10};
      continue;
    }
    if (source[i] < 0) continue;
    const auto albedo = albedoAt(scene, {points[i][0], points[i][1], points[i][2]}, 1e-3);
    if (!albedo || albedo->surface != Surface::Diffuse || albedo->edgeDistance < 0.1) continue;
    double worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(q.rgbScore[size_t(c)] * 255.0 - albedo->rgb[size_t(c)]));
    errors.push_back(worst);
  }
  ASSERT_GT(errors.size(), points.size() / 4);
  std::nth_element(errors.begin(), errors.begin() + ptrdiff_t(errors.size() / 2), errors.end());
  const double median = errors[errors.size() / 2];
  std::nth_element(errors.begin(), errors.begin() + ptrdiff_t(errors.size() * 9 / 10), errors.end());
  RecordProperty("points", std::to_string(points.size()));
  RecordProperty("median_error_levels", std::to_string(median));
  RecordProperty("p90_error_levels", std::to_string(errors[errors.size() * 9 / 10]));
  RecordProperty("hidden_candidates_checked", std::to_string(checked));
  EXPECT_LE(median, 6.0);
  EXPECT_EQ(hiddenColoured, 0) << "of " << checked << " coloured points whose own ray is blocked";
  EXPECT_EQ(givenChanged, 0);
}

namespace {

}  // namespace

// The 360 camera's preview pictures, rendered from truth poses with the
// operator in view, colour truth points through the X4 road: front lens
// first, then both lenses once the operator mask is learned.
TEST(ColorizeOnScansim, PreviewFramesColourTruthPoints)
{
  ScanSimOptions o;
  o.durationSeconds = 30;
  o.preview360.width = 640;
  o.preview360.supersample = 1;
  const Scene scene = makeBuilding(1, o.seed);
  const Walk walk = makeWalk(o);
  const Sim360Camera cam = make360Camera(o.preview360);
  std::vector<double> times;
  for (double t = 3; t < 28; t += 0.6) times.push_back(t);

  // Truth points: a ray through every 2 × 2 block of every fourth picture.
  std::vector<double> sampled;
  for (size_t k = 0; k < times.size(); k += 4) sampled.push_back(times[k]);
  const std::vector<Float3> points = fixtures::truthPointsOf360(scene, walk, cam, sampled, 2, 5);
  std::vector<uint8_t> xyz(points.size() * 12);
  std::memcpy(xyz.data(), points.data(), xyz.size());

  LumenoEngine engine(64, 64, 1 << 20);
  engine.append(xyz);
  engine.x4WhiteBalance = false;
  // Points that took the colours of the operator, who walks behind the
  // camera and shows in the rear lens. A few points of the front lens match
  // by chance (the sampled colour across an albedo edge).
  auto coloured = [&](LumenoEngine& engine) {
    int64_t n = 0;
    for (size_t i = 0; i < points.size(); ++i) n += pointAt(engine, int64_t(i)).rgbScore[3] > 0;
    return n;
  };
  auto operatorColoured = [&](LumenoEngine& engine) {
    std::vector<size_t> out;
    for (size_t i = 0; i < points.size(); ++i) {
      const Point& q = pointAt(engine, int64_t(i));
      if (!(q.rgbScore[3] > 0)) continue;
      const auto albedo = albedoAt(scene, {points[i][0], points[i][1], points[i][2]}, 1e-3);
      if (!albedo) continue;
      for (int box : {0, 1, 2}) {
        const Rgb8 body = operatorAlbedo(box);
        double toBody = 0, albedoToBody = 0;
        for (int c = 0; c < 3; ++c) {
          toBody = std::max(toBody, std::abs(q.rgbScore[size_t(c)] * 255.0 - body[size_t(c)]));
          albedoToBody = std::max(albedoToBody, std::abs(double(albedo->rgb[size_t(c)]) - body[size_t(c)]));
        }
        if (toBody <= 6 && albedoToBody > 20) {
          out.push_back(i);
          break;
        }
      }
    }
    return out;
  };
  std::vector<quarlis::gpu::PixelBuffer> frames;
  for (double t : times) frames.push_back(bgraOf(render360Picture(scene, walk, cam, t, o)));
  std::vector<size_t> byChance;
  int learnedAt = -1;
  for (size_t k = 0; k < times.size(); ++k) {
    if (k == 29) {
      byChance = operatorColoured(engine);
      EXPECT_LE(byChance.size(), 10u) << "front lens only, before the mask";
    }
    const SE3 wc = walk.pose(times[k]).compose(SE3{cam.R, cam.t});
    engine.followEye = {float(wc.t.x), float(wc.t.y), float(wc.t.z)};
    const LumenoMap reply = engine.colorizeX4(frames[k], rowMajor(wc.inverse()));
    if (learnedAt < 0 && find(reply, "x4RearLens")->asBool()) learnedAt = int(k);
  }
  // The learned mask over the operator's pixels: those that change when
  // the operator is hidden.
  ScanSimOptions noOperator = o;
  noOperator.operatorVisible = false;
  int64_t operatorPixels = 0, covered = 0, maskedCells = 0;
  for (double t : {10.0, 20.0}) {
    const auto with = render360Picture(scene, walk, cam, t, o), without = render360Picture(scene, walk, cam, t, noOperator);
    const TextureImage mask = engine.x4MaskImage(with.w, with.h, maskedCells);
    for (size_t i = 0; i < with.rgb.size() / 3; ++i) {
      if (std::equal(&with.rgb[i * 3], &with.rgb[i * 3 + 3], &without.rgb[i * 3])) continue;
      ++operatorPixels;
      covered += mask.bytes[i] == 255;
    }
  }
  const double coverage = double(covered) / double(std::max<int64_t>(operatorPixels, 1));
  RecordProperty("x4_operator_pixels_masked", std::to_string(coverage));
  EXPECT_GT(operatorPixels, 4000);
  EXPECT_GE(coverage, 0.97);
  size_t counted = 0;
  const double median = medianAlbedoError(engine, scene, points, &counted);
  RecordProperty("x4_points", std::to_string(points.size()));
  RecordProperty("x4_median_error_levels", std::to_string(median));
  RecordProperty("x4_mask_learned_at_frame", std::to_string(learnedAt));
  RecordProperty("x4_masked_share", std::to_string(engine.x4MaskedShare));
  EXPECT_GT(counted, points.size() / 4);
  EXPECT_LE(median, 8.0);
  EXPECT_EQ(learnedAt, 29);
  // The operator's outline sways by more than a mask cell around the cells
  // the learning finds static; the mask grown by the sway keeps every point
  // from the operator's colours once the rear lens is open.
  const auto afterwards = operatorColoured(engine);
  const auto taken = std::count_if(afterwards.begin(), afterwards.end(), [&](size_t i) {
    return std::find(byChance.begin(), byChance.end(), i) == byChance.end();
  });
  RecordProperty("x4_points_with_operator_colours_by_chance", std::to_string(byChance.size()));
  RecordProperty("x4_points_with_operator_colours", std::to_string(taken));
  RecordProperty("x4_points_coloured", std::to_string(coloured(engine)));
  EXPECT_EQ(taken, 0);
  // The learning's own ring of one cell lets the outline through.
  {
    LumenoEngine narrow(64, 64, 1 << 20);
    narrow.append(xyz);
    narrow.x4WhiteBalance = false;
    narrow.x4MaskSway = 0;
    for (size_t k = 0; k < times.size(); ++k) {
      const SE3 wc = walk.pose(times[k]).compose(SE3{cam.R, cam.t});
      narrow.followEye = {float(wc.t.x), float(wc.t.y), float(wc.t.z)};
      narrow.colorizeX4(frames[k], rowMajor(wc.inverse()));
    }
    const size_t leaked = operatorColoured(narrow).size();
    RecordProperty("x4_masked_share_without_sway", std::to_string(narrow.x4MaskedShare));
    RecordProperty("x4_points_coloured_without_sway", std::to_string(coloured(narrow)));
    RecordProperty("x4_points_with_operator_colours_without_sway", std::to_string(leaked));
    EXPECT_GT(leaked, 1000u);
  }

  // A colour cast: the white balance brings the colours closer.
  ScanSimOptions cast = o;
  cast.preview360.cast = {1.2, 1.0, 0.8};
  double medians[2];
  for (int balance = 0; balance < 2; ++balance) {
    LumenoEngine e(64, 64, 1 << 20);
    e.append(xyz);
    e.x4WhiteBalance = balance == 1;
    e.x4RearLens = false;
    for (size_t k = 0; k < times.size(); k += 6) {
      const SE3 wc = walk.pose(times[k]).compose(SE3{cam.R, cam.t});
      e.colorizeX4(bgraOf(render360Picture(scene, walk, cam, times[k], cast)), rowMajor(wc.inverse()));
    }
    medians[balance] = medianAlbedoError(e, scene, points, &counted);
  }
  RecordProperty("x4_cast_median_without_balance", std::to_string(medians[0]));
  RecordProperty("x4_cast_median_with_balance", std::to_string(medians[1]));
  EXPECT_LT(medians[1], medians[0]);
}
