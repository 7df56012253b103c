// The interior-only mask: the grid and visibility rules on small made-up
// clouds, the background computation's life in the engine, and the mask on
// a simulated walk through a house whose windows look out on a garden.
#include "plugins/lumeno/background_pool.h"
#include "plugins/lumeno/lumeno_engine.h"

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/surroundings.h"
#include "testing/scansim/sweep_points.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

using namespace quarlis::lumeno;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Points in chunks, as the engine stores them.
struct Cloud {
  std::unique_ptr<RenderBackend> device = makeCpuBackend();
  std::vector<std::shared_ptr<DoduzPointChunk>> chunks;
  int64_t count = 0;
  int64_t chunkSize = 4096;

  void add(Float3 p)
  {
    if (count % chunkSize == 0) chunks.push_back(std::make_shared<DoduzPointChunk>(*device, chunkSize));
    DoduzPointChunk& c = *chunks.back();
    c.buffer()[c.count++] = Point{{p[0], p[1], p[2], 0}, {0, 0, 0, 0}};
    ++count;
  }
  // A patch of points every `step` metres at height z.
  void patch(float x0, float x1, float y0, float y1, float z, float step = 0.05f)
  {
    for (float x = x0; x <= x1 + 1e-4f; x += step)
      for (float y = y0; y <= y1 + 1e-4f; y += step) add({x, y, z});
  }
  std::optional<InteriorResult> compute(const std::vector<Float3>& trail, Float3 up = {0, 0, 1},
                                        int64_t wallSlices = 2) const
  {
    return LumenoEngine::computeInterior(chunks, count, chunkSize, trail, up, wallSlices);
  }
};

// The mask byte of the cell holding p; none outside the grid.
std::optional<uint8_t> maskAt(const InteriorResult& r, Float3 p)
{
  const InteriorGrid& g = r.grid;
  const float a = (p[0] * g.e1[0] + p[1] * g.e1[1] + p[2] * g.e1[2] - g.a0) / g.cell;
  const float b = (p[0] * g.e2[0] + p[1] * g.e2[1] + p[2] * g.e2[2] - g.b0) / g.cell;
  if (!(a > -1) || !(b > -1) || a >= float(g.w) || b >= float(g.h)) return std::nullopt;
  return (*r.mask)[size_t(int64_t(a) + int64_t(b) * g.w)];
}

std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// Holds every thread of the shared pool until released, so that a queued
// computation waits at a known point.
class PoolGate {
 public:
  PoolGate()
  {
    for (int i = 0; i < utilityThreadCount(); ++i)
      submitUtility([s = m_state] {
        std::unique_lock lock(s->mutex);
        ++s->held;
        s->wake.notify_all();
        s->wake.wait(lock, [&] { return s->open; });
      });
    std::unique_lock lock(m_state->mutex);
    m_state->wake.wait(lock, [&] { return m_state->held == utilityThreadCount(); });
  }
  ~PoolGate() { open(); }
  void open()
  {
    std::lock_guard lock(m_state->mutex);
    m_state->open = true;
    m_state->wake.notify_all();
  }

 private:
  // Shared with the held jobs, which still wake after the gate is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    int held = 0;
    bool open = false;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

bool busy(const LumenoEngine& e)
{
  std::lock_guard lock(e.interiorLock);
  return e.interiorBusy;
}

void waitIdle(const LumenoEngine& e)
{
  for (int i = 0; i < 6000 && busy(e); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(busy(e)) << "the computation never ended";
}

std::unique_ptr<LumenoEngine> cpuEngine() { return std::make_unique<LumenoEngine>(64, 64, 4096, [] { return makeCpuBackend(); }); }

// A 10 × 10 m floor of 0.1 m spacing (10,201 points) around the origin.
std::vector<Float3> floorPoints(int64_t n = -1)
{
  std::vector<Float3> p;
  for (int i = 0; i <= 100; ++i)
    for (int j = 0; j <= 100; ++j) p.push_back({-5 + 0.1f * float(i), -5 + 0.1f * float(j), 0});
  if (n >= 0) p.resize(size_t(n));
  return p;
}

}  // namespace

TEST(InteriorGrid, AxesCellsAndBounds)
{
  struct Case {
    const char* name;
    Float3 up;
    Float3 far;  // the cloud spans the origin to here
    Float3 e1, e2;
    float cell;
  };
  const Case cases[] = {
      {"z up", {0, 0, 1}, {0, 5, 0}, {0, 1, 0}, {-1, 0, 0}, 0.1f},
      {"z up, any length", {0, 0, 7}, {0, 5, 0}, {0, 1, 0}, {-1, 0, 0}, 0.1f},
      {"x up", {1, 0, 0}, {0, 0, 5}, {0, 0, 1}, {0, -1, 0}, 0.1f},
      {"100 m keeps 0.1 m cells", {0, 0, 1}, {0, 100, 0}, {0, 1, 0}, {-1, 0, 0}, 0.1f},
      {"150 m: 1500 cells still fit", {0, 0, 1}, {0, 150, 0}, {0, 1, 0}, {-1, 0, 0}, 0.1f},
      {"300 m grows twice", {0, 0, 1}, {0, 300, 0}, {0, 1, 0}, {-1, 0, 0}, 0.225f},
      {"300 m along the other axis", {0, 0, 1}, {-300, 0, 0}, {0, 1, 0}, {-1, 0, 0}, 0.225f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    for (int i = 0; i <= 1000; ++i) {
      const float f = float(i) / 1000;
      cloud.add({c.far[0] * f, c.far[1] * f, c.far[2] * f});
    }
    const Float3 walker{c.far[0] / 2 + c.up[0] * 0.2f, c.far[1] / 2 + c.up[1] * 0.2f, c.far[2] / 2 + c.up[2] * 0.2f};
    const auto r = cloud.compute({walker}, c.up);
    ASSERT_TRUE(r);
    const InteriorGrid& g = r->grid;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(g.e1[k], c.e1[k], 1e-6);
      EXPECT_NEAR(g.e2[k], c.e2[k], 1e-6);
    }
    EXPECT_NEAR(g.cell, c.cell, 1e-6);
    // Two empty cells before the lowest point on each axis, at least three after the highest.
    const float extentA = std::abs(c.far[0] * c.e1[0] + c.far[1] * c.e1[1] + c.far[2] * c.e1[2]);
    const float extentB = std::abs(c.far[0] * c.e2[0] + c.far[1] * c.e2[1] + c.far[2] * c.e2[2]);
    EXPECT_EQ(g.w, int64_t((extentA + 2 * g.cell) / g.cell) + 3);
    EXPECT_EQ(g.h, int64_t((extentB + 2 * g.cell) / g.cell) + 3);
    EXPECT_LE(std::max(g.w, g.h), 1505);
    EXPECT_EQ(r->mask->size(), size_t(g.w * g.h));
  }
}

TEST(InteriorGrid, NoResult)
{
  Cloud room;
  room.patch(-2, 2, -2, 2, 0);
  Cloud unusable;
  for (int i = 0; i < 2000; ++i) unusable.add({kNaN, 1, 1});
  unusable.add({1, std::numeric_limits<float>::infinity(), 0});
  struct Case {
    const char* name;
    const Cloud& cloud;
    int64_t count;
    std::vector<Float3> trail;
    Float3 up;
  };
  const Case cases[] = {
      {"no points", room, 0, {{0, 0, 1.5f}}, {0, 0, 1}},
      {"only non-finite points", unusable, unusable.count, {{0, 0, 1.5f}}, {0, 0, 1}},
      {"no trail", room, room.count, {}, {0, 0, 1}},
      {"trail off the grid", room, room.count, {{30, 0, 1.5f}}, {0, 0, 1}},
      {"non-finite trail only", room, room.count, {{kNaN, 0, 1.5f}}, {0, 0, 1}},
      {"zero up", room, room.count, {{0, 0, 1.5f}}, {0, 0, 0}},
      {"NaN up", room, room.count, {{0, 0, 1.5f}}, {kNaN, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LumenoEngine::computeInterior(c.cloud.chunks, c.count, c.cloud.chunkSize, c.trail, c.up, 2));
  }
  // Non-finite points and trail points are passed over, not fatal.
  Cloud mixed;
  mixed.patch(-2, 2, -2, 2, 0);
  mixed.add({kNaN, 0, 0});
  mixed.add({0, 0, std::numeric_limits<float>::infinity()});
  const auto r = mixed.compute({{kNaN, kNaN, kNaN}, {0, 0, 1.5f}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hiddenShare, 0.0);
  EXPECT_NEAR(r->grid.cell, 0.1f, 1e-7);
}

// One walker at the origin 1.5 m above a floor at z = 0; a wall across the
// floor at x = 1.5 m holds points in some of the band slices 0.2 to 0.9 m
// above the floor (slice k covers k/10 to (k+1)/10 m). The cell behind it
// is shown only when fewer than `wallSlices` of them are set.
TEST(InteriorVisibility, WallSlices)
{
  struct Case {
    int64_t wallSlices;
    std::vector<int> slices;  // band slices 2 … 8 above the floor that the wall holds
    bool behindShown;
  };
  const Case cases[] = {
      {1, {}, true},
      {1, {5}, false},
      {1, {9}, true},  // above the band
      {1, {1}, true},  // below it
      {2, {5}, true},
      {2, {2, 8}, false},
      {7, {2, 3, 4, 5, 6, 7}, true},
      {7, {2, 3, 4, 5, 6, 7, 8}, false},
      {7, {1, 2, 3, 4, 5, 6, 7, 9}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wallSlices " << c.wallSlices << ", " << c.slices.size() << " slices");
    Cloud cloud;
    cloud.patch(-3, 3, -3, 3, 0, 0.1f);
    for (int k : c.slices)
      for (float y = -3; y <= 3; y += 0.05f) cloud.add({1.55f, y, 0.1f * float(k) + 0.05f});
    const auto r = cloud.compute({{0, 0, 1.5f}}, {0, 0, 1}, c.wallSlices);
    ASSERT_TRUE(r);
    EXPECT_EQ(maskAt(*r, {1.25f, 0.05f, 0}), 1) << "before the wall";
    EXPECT_EQ(maskAt(*r, {2.5f, 0.05f, 0}), c.behindShown ? 1 : 0);
    EXPECT_EQ(maskAt(*r, {2.5f, 2.05f, 0}), c.behindShown ? 1 : 0) << "at a slant";
    // The wall's own cell is the target, never tested.
    EXPECT_EQ(maskAt(*r, {1.55f, 0.05f, 0}), 1);
  }
}

TEST(InteriorVisibility, NearCellsReachAndGrowth)
{
  // A wall of every band slice in a ring 0.15 m around the walker: the
  // cells within two cells stay shown, everything beyond is hidden.
  Cloud ring;
  ring.patch(-3, 3, -3, 3, 0, 0.1f);
  for (float t = -0.25f; t <= 0.25f; t += 0.02f)
    for (int k = 2; k <= 8; ++k) {
      const float z = 0.1f * float(k) + 0.05f;
      for (Float3 p : {Float3{t, 0.25f, z}, Float3{t, -0.25f, z}, Float3{0.25f, t, z}, Float3{-0.25f, t, z}}) ring.add(p);
    }
  auto r = ring.compute({{0.05f, 0.05f, 1.5f}}, {0, 0, 1}, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(maskAt(*r, {0.25f, 0.25f, 0}), 1) << "two cells away";
  EXPECT_EQ(maskAt(*r, {1.05f, 0.05f, 0}), 0);
  EXPECT_EQ(maskAt(*r, {-2.05f, -2.05f, 0}), 0);
  EXPECT_GT(r->hiddenShare, 0.75);

  // A floor line reaching 25 m: shown to 20 m from the walker, hidden past it;
  // empty cells next to a shown one are shown, the next ones not.
  Cloud line;
  for (float x = 0; x <= 25; x += 0.05f) line.add({x, 0.05f, 0});
  line.add({0.05f, 1.0f, 0});  // widens the grid sideways
  r = line.compute({{0.05f, 0.05f, 1.5f}});
  ASSERT_TRUE(r);
  EXPECT_EQ(maskAt(*r, {19.9f, 0.05f, 0}), 1);
  EXPECT_EQ(maskAt(*r, {20.3f, 0.05f, 0}), 0);
  EXPECT_EQ(maskAt(*r, {5.05f, 0.2f, 0}), 1) << "empty neighbour";
  EXPECT_EQ(maskAt(*r, {5.05f, 0.3f, 0}), 0) << "one step only";
  EXPECT_EQ(maskAt(*r, {20.5f, 0.2f, 0}), 0) << "beside a hidden cell";
  EXPECT_NEAR(r->hiddenShare, 4.9 / 25, 0.03);

  // Every sampled point in a shown cell: nothing hidden.
  Cloud room;
  room.patch(-2, 2, -2, 2, 0);
  r = room.compute({{0, 0, 1.5f}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hiddenShare, 0.0);
}

// A cell behind a wall from a cluster of sources 1 m apart, in plain
// sight of one source 12 m away: only the 24 nearest sources are tried.
TEST(InteriorVisibility, OnlyTheNearest24SourcesAreTried)
{
  for (int cluster : {23, 24}) {
    SCOPED_TRACE(cluster);
    Cloud cloud;
    cloud.patch(-13, 7, -4, 4, 0, 0.1f);
    for (float y = -4; y <= 4; y += 0.05f)
      for (float z = 0.25f; z < 0.9f; z += 0.1f) cloud.add({1.05f, y, z});
    std::vector<Float3> trail;
    for (int i = 0; i < cluster; ++i) trail.push_back({2.05f + float(i / 5), -1.95f + float(i % 5), 1.5f});
    trail.push_back({-11.95f, 0.05f, 1.5f});
    const auto r = cloud.compute(trail);
    ASSERT_TRUE(r);
    EXPECT_EQ(maskAt(*r, {0.05f, 0.05f, 0}), cluster == 24 ? 0 : 1);
    EXPECT_EQ(maskAt(*r, {-6.05f, 0.05f, 0}), 1) << "nearer the lone source";
  }
}

// A source takes the floor where most of its 7 × 7 cells have points 0.4 to
// 2.4 m below the walker; without any it takes 1.3 m below. A wall holding
// points 0.95 and 1.05 m above the ground blocks only with the second floor
// (band 0.4 to 1.1 m), not with the ground one (band 0.2 to 0.9 m).
TEST(InteriorVisibility, FloorFallback)
{
  struct Case {
    const char* name;
    bool floorUnderWalker;
    bool behindShown;
  };
  const Case cases[] = {{"floor found", true, true}, {"no floor near the walker", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    for (float x = -3; x <= 3.01f; x += 0.1f)
      for (float y = -3; y <= 3.01f; y += 0.1f)
        if (c.floorUnderWalker || std::max(std::abs(x), std::abs(y)) > 0.6f) cloud.add({x, y, 0});
    for (float y = -3; y <= 3; y += 0.05f)
      for (float z : {0.95f, 1.05f}) cloud.add({1.55f, y, z});
    const auto r = cloud.compute({{0.05f, 0.05f, 1.5f}});
    ASSERT_TRUE(r);
    EXPECT_EQ(maskAt(*r, {2.5f, 0.05f, 0}), c.behindShown ? 1 : 0);
  }
}

TEST(InteriorDebug, PictureAndSummaryLine)
{
  quarlis::testing::TempDir dir;
  const std::string path = dir.file("interior.pgm");
  Cloud cloud;
  cloud.patch(-3, 6, -2, 2, 0, 0.1f);
  for (float y = -2; y <= 2; y += 0.05f)
    for (float z = 0.25f; z < 0.9f; z += 0.1f) cloud.add({3.55f, y, z});
  // Trail points 0.5 m apart: a source at every other one (5 of 9), a
  // non-finite one passed over.
  std::vector<Float3> trail;
  for (int i = 0; i <= 8; ++i) trail.push_back({-2 + 0.5f * float(i), 0.05f, 1.5f});
  trail.insert(trail.begin() + 3, Float3{kNaN, 0, 1.5f});
  talvex::setEnvVar("DODUZ_INTERIOR_DEBUG", path);
  ::testing::internal::CaptureStderr();
  const auto r = cloud.compute(trail);
  const std::string line = ::testing::internal::GetCapturedStderr();
  talvex::setEnvVar("DODUZ_INTERIOR_DEBUG", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(line, "intérieur : grille " + std::to_string(r->grid.w) + "×" + std::to_string(r->grid.h) +
                      ", trajet 10 pts, caché " + talvex::formatShortest(r->hiddenShare) +
                      ", haut 0.0 0.0 1.0, 5 sources\n");
  EXPECT_GT(r->hiddenShare, 0.1);

  // The picture as PIL reads it: one grey per cell, row 0 first.
  const auto run = quarlis::testing::runPython(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "print(im.format, im.mode, im.size[0], im.size[1])\n"
      "print(' '.join(str(v) for v in im.tobytes()))\n",
      {path}, "python3-pil");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream in(run.out);
  std::string format, mode;
  int64_t w = 0, h = 0;
  in >> format >> mode >> w >> h;
  EXPECT_EQ(format, "PPM");
  EXPECT_EQ(mode, "L");
  ASSERT_EQ(w, r->grid.w);
  ASSERT_EQ(h, r->grid.h);
  std::vector<int> grey;
  for (int v; in >> v;) grey.push_back(v);
  ASSERT_EQ(grey.size(), size_t(w * h));
  std::set<size_t> sourceCells;
  for (const Float3& t : trail) {
    if (!std::isfinite(t[0]) || int(std::lround((t[0] + 2) / 0.5f)) % 2) continue;
    const float a = (t[1] - r->grid.a0) / r->grid.cell, b = (-t[0] - r->grid.b0) / r->grid.cell;
    sourceCells.insert(size_t(int64_t(a) + int64_t(b) * w));
  }
  ASSERT_EQ(sourceCells.size(), 5u);
  int64_t behind = 0;
  for (size_t c = 0; c < grey.size(); ++c) {
    SCOPED_TRACE(c);
    if (sourceCells.count(c))
      EXPECT_EQ(grey[c], 128);
    else if ((*r->mask)[c])
      EXPECT_EQ(grey[c], 255);
    else
      EXPECT_TRUE(grey[c] == 60 || grey[c] == 0) << grey[c];
    behind += grey[c] == 60;
  }
  EXPECT_GT(behind, 50) << "the floor behind the wall";

  // An unwritable path: the line is still written.
  talvex::setEnvVar("DODUZ_INTERIOR_DEBUG", dir.file("missing/interior.pgm"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cloud.compute(trail));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" 5 sources\n"), std::string::npos);
  talvex::setEnvVar("DODUZ_INTERIOR_DEBUG", std::nullopt);
}

TEST(InteriorEngine, WhenAComputationIsDue)
{
  auto e = cpuEngine();
  e->setView({{"interiorOnly", true}});
  e->noteTrail({0.05f, 0.05f, 1.5f});
  e->append(bytesOf(floorPoints(1000)));
  EXPECT_EQ(e->interiorComputedAt, 0) << "1,000 points are not enough";
  EXPECT_FALSE(busy(*e));
  e->append(bytesOf({{0.5f, 0.5f, 0}}));
  EXPECT_EQ(e->interiorComputedCount, 1001 + 1 * 1000003);
  waitIdle(*e);
  {
    std::lock_guard lock(e->interiorLock);
    ASSERT_TRUE(e->interiorGrid);
    ASSERT_TRUE(e->interiorMask);
    EXPECT_GT(e->interiorLastCost, 0);
  }
  // The time gate: the larger of 1.5 s and three times the last cost since
  // the last start; then only a changed key starts one, unless forced.
  struct Gate {
    const char* name;
    double ago, lastCost;
    bool grown, force, starts;
  };
  const Gate gates[] = {
      {"just started", 0, 0, true, false, false},
      {"1.5 s floor passed", 1.6, 0, true, false, true},
      {"three costs not passed", 10, 4, true, false, false},
      {"three costs passed", 10, 3, true, false, true},
      {"nothing grew", 10, 0, false, false, false},
      {"forced", 0, 4, false, true, true},
      {"gate opened by a new wall threshold", -1, 0, true, false, true},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.name);
    waitIdle(*e);
    const double before = g.ago < 0 ? 0 : uptimeSeconds() - g.ago;
    if (g.ago < 0)
      e->setView({{"interiorWallSlices", 3}});
    else
      e->interiorComputedAt = before;
    {
      std::lock_guard lock(e->interiorLock);
      e->interiorLastCost = g.lastCost;
    }
    const int64_t key = e->count + int64_t(e->interiorTrail.size()) * 1000003;
    e->interiorComputedCount = g.grown ? key - 1 : key;
    e->updateInteriorIfDue(g.force);
    EXPECT_EQ(e->interiorComputedAt != before, g.starts);
    if (g.starts) {
      EXPECT_EQ(e->interiorComputedCount, key);
    }
  }
  waitIdle(*e);

  // Off: growth never starts one. Switching on does at once, even unchanged.
  auto off = cpuEngine();
  off->noteTrail({0.05f, 0.05f, 1.5f});
  off->append(bytesOf(floorPoints()));
  off->noteTrail({1.05f, 0.05f, 1.5f});
  EXPECT_EQ(off->interiorComputedAt, 0);
  off->interiorComputedCount = off->count + int64_t(off->interiorTrail.size()) * 1000003;
  off->setView({{"interiorOnly", true}});
  EXPECT_GT(off->interiorComputedAt, 0);
  EXPECT_TRUE(busy(*off) || off->interiorGrid);
  waitIdle(*off);
  // No trail: nothing, even forced.
  auto trailless = cpuEngine();
  trailless->append(bytesOf(floorPoints()));
  trailless->setView({{"interiorOnly", true}});
  EXPECT_EQ(trailless->interiorComputedAt, 0);
}

TEST(InteriorEngine, ResetOrEndDuringAComputation)
{
  // Published when nothing intervenes; the statistics report the share.
  auto e = cpuEngine();
  std::vector<Float3> points = floorPoints();
  for (float y = -5; y <= 5; y += 0.05f)
    for (float z = 0.25f; z < 0.9f; z += 0.1f) points.push_back({2.05f, y, z});
  e->append(bytesOf(points));
  e->noteTrail({0.05f, 0.05f, 1.5f});
  e->setView({{"interiorOnly", true}});
  waitIdle(*e);
  ASSERT_TRUE(e->interiorGrid);
  const double share = find(e->stats(0), "interiorHidden")->asDouble();
  EXPECT_GT(share, 0.2);
  EXPECT_EQ(share, e->interiorHiddenShare);

  // A reset while it runs: the result is dropped, the flag clears.
  {
    PoolGate gate;
    e->append(bytesOf(points));
    e->setView({{"interiorOnly", false}});
    e->setView({{"interiorOnly", true}});
    ASSERT_TRUE(busy(*e));
    e->reset();
    gate.open();
    waitIdle(*e);
  }
  {
    std::lock_guard lock(e->interiorLock);
    EXPECT_FALSE(e->interiorGrid);
    EXPECT_FALSE(e->interiorMask);
    EXPECT_EQ(e->interiorHiddenShare, 0);
    EXPECT_GT(e->interiorLastCost, 0) << "the dropped run still records its cost";
  }
  EXPECT_TRUE(e->interiorTrail.empty());

  // The engine gone before its computation ends: the job lets go of the
  // points and touches nothing.
  std::weak_ptr<DoduzPointChunk> chunk;
  {
    PoolGate gate;
    auto gone = cpuEngine();
    gone->append(bytesOf(points));
    gone->noteTrail({0.05f, 0.05f, 1.5f});
    gone->setView({{"interiorOnly", true}});
    chunk = gone->pointChunks.front();
    gone.reset();
    EXPECT_FALSE(chunk.expired()) << "held by the queued job";
  }
  for (int i = 0; i < 6000 && !chunk.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(chunk.expired());
}

// A one-storey house with a fence, trees, a façade across the street and an
// open front door, seen along the whole walk (glass mostly let through); the
// walked path as the follow eye notes it. What stands on the floor below the ceiling inside
// the walls (furniture, stairs, a column, a glass partition) hides, by the
// mask's rule, what lies behind it from every source: such shadows are
// counted apart.
TEST(InteriorOnScansim, HidesWhatWasSeenThroughTheWindows)
{
  using namespace quarlis::scansim;
  ScanSimOptions o;
  o.street = o.surroundings = true;
  Scene scene = makeBuilding(1, o.seed, false, {o.street, o.roomMirror});
  addSurroundings(scene);
  const Walk walk = makeWalk(o);
  const int sweeps = int(walk.duration() / 0.1) - 10;
  std::vector<Float3> points;
  for (const Sweep& s : castSweeps(scene, walk, sweeps, 2000, 0.5, 7, 0.1))
    for (const SweepPoint& q : s.points) {
      const talvex::Vec3 w = s.pose.apply(talvex::Vec3(q.x, q.y, q.z));
      points.push_back({float(w.x), float(w.y), float(w.z)});
    }
  std::vector<Float3> trail;
  for (double t = 0; t <= walk.duration(); t += 0.05) {
    const talvex::Vec3 p = walk.pose(t).t;
    const Float3 f{float(p.x), float(p.y), float(p.z)};
    if (trail.empty() || std::hypot(f[0] - trail.back()[0], f[1] - trail.back()[1], f[2] - trail.back()[2]) >= 0.25f)
      trail.push_back(f);
  }
  std::vector<Box> standing;
  for (const Box& b : scene.boxes())
    if (b.lo.x >= 0.1 && b.hi.x <= 17.9 && b.lo.y >= 0.1 && b.hi.y <= 9.9 && b.lo.z <= 0.25 && b.hi.z <= 2.85)
      standing.push_back(b);
  const auto nearStanding = [&](const Float3& p) {
    for (const Box& b : standing)
      if (p[0] > b.lo.x - 0.3 && p[0] < b.hi.x + 0.3 && p[1] > b.lo.y - 0.3 && p[1] < b.hi.y + 0.3) return true;
    return false;
  };

  Cloud cloud;
  cloud.chunkSize = 1 << 18;
  for (const Float3& p : points) cloud.add(p);
  const auto r = cloud.compute(trail);
  ASSERT_TRUE(r);
  int64_t outside = 0, outsideHidden = 0, inside = 0, insideShown = 0, clear = 0, clearShown = 0;
  for (const Float3& p : points) {
    const auto m = maskAt(*r, p);
    ASSERT_TRUE(m);
    if (outsideBuilding(talvex::Vec3(p[0], p[1], p[2]))) {
      ++outside;
      outsideHidden += *m == 0;
      continue;
    }
    ++inside;
    insideShown += *m;
    if (nearStanding(p)) continue;
    ++clear;
    clearShown += *m;
  }
  const double hiddenOutside = double(outsideHidden) / double(outside);
  const double shownInside = double(insideShown) / double(inside), shownClear = double(clearShown) / double(clear);
  std::printf("%zu points, %lld outside, %zu trail points: outside hidden %.4f; inside shown %.4f, "
              "away from what stands on the floor %.4f (%lld points); hidden share %.4f\n",
              points.size(), (long long)outside, trail.size(), hiddenOutside, shownInside, shownClear,
              (long long)clear, r->hiddenShare);
  EXPECT_GT(outside, 20000) << "the windows must show the garden";
  EXPECT_GE(hiddenOutside, 0.90);
  EXPECT_GE(shownClear, 0.98);
  EXPECT_GE(shownInside, 0.92);
  EXPECT_NEAR(r->hiddenShare, double(outsideHidden + inside - insideShown) / double(points.size()), 0.01);
}
