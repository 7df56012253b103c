/*
 * Checks the projector against recorded engine calls, then against the real engine. A Recorder
 * supplies functions that count calls, keep the colours and masks they receive, and answer with a
 * handle and frame result the test can change. These functions point back to the Recorder, so it
 * must outlive the projector, whose destructor still calls free; the tests therefore declare it
 * first.
 */
#include "app/viewer/native_projector.h"
#include "app/viewer/orbit_camera.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarlis::app {
namespace {

// Engine calls as the projector makes them.
struct Recorder {
  int creates = 0, frees = 0, frames = 0, intensities = 0, opacities = 0;
  std::vector<std::vector<uint8_t>> alive;  // empty entry: mask cleared
  std::vector<uint8_t> createdColours;
  int64_t handle = 7;
  int64_t frameResult = 5;

  // n is the cloud's size; the mask arrives as a bare pointer, so its length has to be known
  // beforehand.
  ProjectorCalls calls(int64_t n)
  {
    ProjectorCalls c;
    c.create = [this](const float*, const uint8_t* rgb, int64_t count) {
      ++creates;
      // Copied during the call, because the staging buffer is gone once create returns.
      createdColours.assign(rgb, rgb + 3 * count);
      return handle;
    };
    c.free = [this](int64_t) { ++frees; };
    c.setAlive = [this, n](int64_t, const uint8_t* m) {
      alive.push_back(m ? std::vector<uint8_t>(m, m + n) : std::vector<uint8_t>());
    };
    c.setIntensity = [this](int64_t, const uint8_t*) { ++intensities; };
    c.setOpacity = [this](int64_t, const float*) { ++opacities; };
    c.frame = [this](int64_t, const double*, float, float, int, int, int, float, float, float, float, float, float,
                     float*, int32_t*, double*, int) {
      ++frames;
      return frameResult;
    };
    return c;
  }
};

// A grid with 0.1 spacing, ten points to a row, and z from 0 to 1.2. Colours follow the index, so
// point 3 is (9, 15, 21); larger products wrap at 256.
CloudData cloud(int n)
{
  CloudData d;
  d.count = n;
  for (int i = 0; i < n; ++i) {
    d.positions.insert(d.positions.end(), {float(i % 10) * 0.1f, float(i / 10) * 0.1f, float(i % 7) * 0.2f});
    d.colors.insert(d.colors.end(), {uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 7)});
  }
  d.max[0] = d.max[1] = 1;
  d.max[2] = 1.2;
  return d;
}

TEST(NativeProjector, CreationStagesTheCloud)
{
  struct Case {
    const char* name;
    int colours;  // entries of the colour list
    int intensities, opacities;
    bool created;
    int setIntensity, setOpacity;
    std::array<uint8_t, 3> lastColour;
  } cases[] = {
      {"full", 12, 4, 4, true, 1, 1, {9, 15, 21}},
      {"intensity of another length", 12, 3, 0, true, 0, 0, {9, 15, 21}},
      {"no colours, intensity as grey", 0, 4, 0, true, 1, 0, {40, 40, 40}},
      {"short colours, no intensity", 5, 0, 0, true, 0, 0, {200, 200, 210}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudData d = cloud(4);
    d.colors.resize(c.colours);
    // Five values are cut to the wanted number, which leaves 40 for point 3 when there are four.
    // The comma puts both steps under the one condition.
    if (c.intensities) d.intensity = CloudArray<uint8_t>{10, 20, 30, 40, 50}, d.intensity->resize(c.intensities);
    if (c.opacities) d.opacity = CloudArray<float>(c.opacities, 0.5f);
    Recorder r;
    auto p = NativeProjector::create(d, r.calls(4));
    ASSERT_EQ(p != nullptr, c.created);
    EXPECT_EQ(r.intensities, c.setIntensity);
    EXPECT_EQ(r.opacities, c.setOpacity);
    // The engine gets three bytes for each of the four points, however short the cloud's own list
    // is.
    ASSERT_EQ(r.createdColours.size(), 12u);
    EXPECT_EQ(r.createdColours[9], c.lastColour[0]);
    EXPECT_EQ(r.createdColours[10], c.lastColour[1]);
    EXPECT_EQ(r.createdColours[11], c.lastColour[2]);
  }
  Recorder refused;
  // Handles below 1 mean the engine refused the cloud.
  refused.handle = 0;
  EXPECT_EQ(NativeProjector::create(cloud(4), refused.calls(4)), nullptr);
  Recorder empty;
  EXPECT_EQ(NativeProjector::create(cloud(0), empty.calls(0)), nullptr);
  // The empty cloud is turned away before the engine is called.
  EXPECT_EQ(empty.creates, 0);
}

TEST(NativeProjector, FramesMasksAndDispose)
{
  Recorder r;
  auto p = NativeProjector::create(cloud(4), r.calls(4));
  ASSERT_TRUE(p);
  // The zero matrix will do, since the recorder ignores it.
  std::array<double, 16> vp{};
  struct Case {
    int nb;
    int64_t engine;
    int64_t result;
    int calls;
  } cases[] = {{2048, 5, 5, 1}, {2049, 5, 0, 0}, {28, -1, 0, 1}};
  // 2048 buckets just fit; 2049 return 0 without reaching the engine; an engine result of -1 is
  // called for but becomes 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nb);
    r.frames = 0;
    r.frameResult = c.engine;
    EXPECT_EQ(p->frame(vp, 1, 1, false, c.nb, 100, 100, 2, 4.5, 9, 0, 1, 0), c.result);
    EXPECT_EQ(r.frames, c.calls);
  }

  auto mask = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 0, 1, 1});
  auto shortMask = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 0});
  p->setAlive(mask);
  p->setAlive(mask);
  // The same mask object given twice is sent once.
  ASSERT_EQ(r.alive.size(), 1u);
  EXPECT_EQ(r.alive[0], *mask);
  p->invalidateAlive();
  p->setAlive(mask);
  EXPECT_EQ(r.alive.size(), 2u);
  p->setAlive(shortMask);  // another length clears the engine's mask
  ASSERT_EQ(r.alive.size(), 3u);
  EXPECT_TRUE(r.alive[2].empty());
  p->setAlive(nullptr);
  // Null is a different pointer from the short mask, so it is sent although the engine's mask was
  // already cleared. Repeating it sends nothing.
  EXPECT_EQ(r.alive.size(), 4u);
  p->setAlive(nullptr);
  EXPECT_EQ(r.alive.size(), 4u);

  EXPECT_THROW(p->setOpacity(std::vector<float>(5, 1.f)), std::out_of_range);
  // Three values for four points are accepted; the missing one is filled in.
  p->setOpacity(std::vector<float>(3, 1.f));

  p->dispose();
  p->dispose();
  EXPECT_EQ(r.frees, 1);
  r.frames = 0;
  EXPECT_EQ(p->frame(vp, 1, 1, false, 28, 100, 100, 2, 4.5, 9, 0, 1, 0), 0);
  EXPECT_EQ(r.frames, 0);
  p.reset();
  // Two calls of dispose and the destructor together free the handle once.
  EXPECT_EQ(r.frees, 1);
}

TEST(NativeProjector, RealEngineAndTheHarness)
{
  // With the variable set, available() would be false and nothing below could run on the engine.
  ASSERT_EQ(std::getenv("QUARLIS_TEST_HARNESS"), nullptr);
  ASSERT_TRUE(NativeProjector::available());
  CloudData d = cloud(100);
  auto p = NativeProjector::create(d);
  ASSERT_TRUE(p);
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {1, 1, 1.2});
  // The aspect ratio matches the 640 by 480 frame below, and the camera is framed on the cloud's
  // bounds, so all 100 points are visible.
  auto vp = cam.viewProjection(640.0 / 480).values;
  int64_t v = p->frame(vp, 1, 1, false, 28, 640, 480, 2, 4.5, 9, 0, 1.2, 0);
  EXPECT_EQ(v, 100);
  int64_t sum = 0;
  for (int b = 0; b < 28; ++b) sum += p->counts()[b];
  // Each visible point falls in exactly one of the 28 buckets, so the counts add up to the frame's
  // result.
  EXPECT_EQ(sum, 100);
  auto hideAll = std::make_shared<const std::vector<uint8_t>>(100, uint8_t(0));
  p->setAlive(hideAll);
  EXPECT_EQ(p->frame(vp, 1, 1, false, 28, 640, 480, 2, 4.5, 9, 0, 1.2, 0), 0);
  p->setAlive(nullptr);
  // Clearing the mask brings the points back without creating a new projector.
  EXPECT_EQ(p->frame(vp, 1, 1, false, 28, 640, 480, 2, 4.5, 9, 0, 1.2, 0), 100);

  setenv("QUARLIS_TEST_HARNESS", "0", 1);  // present, whatever its value
  EXPECT_FALSE(NativeProjector::available());
  EXPECT_EQ(NativeProjector::create(d), nullptr);
  // The environment belongs to the whole process, so the variable is removed for tests that run
  // later.
  unsetenv("QUARLIS_TEST_HARNESS");
}

}  // namespace
}  // namespace quarlis::app
