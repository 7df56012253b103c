// The plug-in's two map computations that run beside the display:
// - the interior mask on 2 million points over a 1,500-cell grid (a 150 m
//   square of rooms walked through every door), on 2 cores: target 1.5 s,
//   the shortest time between two computations (counter "vs_target");
// - the realignment search against a 1.5 million-point map (the simulated
//   house from the first part of a walk, the source a later part turned by
//   40° and moved by 1.5 m), on one core: target 0.5 s ("vs_target").
#include "plugins/lumeno/lumeno_engine.h"

#include "engine/core/common/parallel.h"
#include "testing/scansim/sweep_points.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace quarlis::lumeno;

namespace {

// A chunked store filled directly, as the engine keeps its points.
struct Store {
  std::unique_ptr<RenderBackend> device = makeCpuBackend();
  std::vector<std::shared_ptr<DoduzPointChunk>> chunks;
  int64_t count = 0;
  static constexpr int64_t kChunk = 1 << 20;
  void add(Float3 p)
  {
    if (count % kChunk == 0) chunks.push_back(std::make_shared<DoduzPointChunk>(*device, kChunk));
    DoduzPointChunk& c = *chunks.back();
    c.buffer()[c.count++] = Point{{p[0], p[1], p[2], 0}, {0, 0, 0, 0}};
    ++count;
  }
};

// 20 × 20 rooms of 7.5 m with 2.6 m walls, a door in the middle of each
// wall; points on floors (half), walls and ceilings. The trail snakes along
// every row of rooms through their doors, 1.4 m above the floor.
struct RoomGrid {
  Store store;
  std::vector<Float3> trail;
};

const RoomGrid& roomGrid()
{
  static const RoomGrid grid = [] {
    RoomGrid g;
    constexpr int kRooms = 20;
    constexpr float kRoom = 7.5f, kSide = kRooms * kRoom, kHeight = 2.6f;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    while (g.store.count < 2000000) {
      const float r = u(rng), x = u(rng) * kSide, y = u(rng) * kSide;
      if (r < 0.5f) {
        g.store.add({x, y, 0});
      } else if (r < 0.6f) {
        g.store.add({x, y, kHeight});
      } else {
        // A wall point: on a line x = k·room or y = k·room, outside its door.
        const bool alongY = r < 0.8f;
        const float line = std::round((alongY ? x : y) / kRoom) * kRoom, along = alongY ? y : x;
        const float inRoom = std::fmod(along, kRoom);
        if (std::abs(inRoom - kRoom / 2) < 0.45f) continue;
        const float z = u(rng) * kHeight;
        g.store.add(alongY ? Float3{line, along, z} : Float3{along, line, z});
      }
    }
    for (int row = 0; row < kRooms; ++row) {
      const float y = (float(row) + 0.5f) * kRoom;
      for (float s = kRoom / 2; s <= kSide - kRoom / 2; s += 0.25f) g.trail.push_back({row % 2 ? kSide - s : s, y, 1.4f});
      if (row + 1 < kRooms)
        for (float d = 0.25f; d < kRoom; d += 0.25f) g.trail.push_back({g.trail.back()[0], y + d, 1.4f});
    }
    return g;
  }();
  return grid;
}

void BM_InteriorMask(benchmark::State& state)
{
  const RoomGrid& g = roomGrid();
  talvex::setProcessorCountForTesting(2);
  double seconds = 0, hidden = 0;
  int64_t w = 0, h = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = LumenoEngine::computeInterior(g.store.chunks, g.store.count, Store::kChunk, g.trail, {0, 0, 1}, 2);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      state.SkipWithError("no mask");
      break;
    }
    hidden = r->hiddenShare;
    w = r->grid.w;
    h = r->grid.h;
  }
  talvex::setProcessorCountForTesting(0);
  state.counters["points"] = double(g.store.count);
  state.counters["cells"] = double(w * h);
  state.counters["hidden"] = hidden;
  state.counters["vs_target"] = seconds / 1.5;
}
BENCHMARK(BM_InteriorMask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

using Mat4 = std::array<double, 16>;

struct Walked {
  DoduzRealignSnapshot snapshot;
  std::unique_ptr<RenderBackend> device;
  std::vector<uint8_t> source;
  std::array<double, 3> pivot{}, target{};
  Mat4 truth{};
};

// The house walked by the simulator: the map from the first minute, the
// source from the walk's last seconds in a frame turned by 40° and moved.
const Walked& walked()
{
  static const Walked w = [] {
    using namespace quarlis::scansim;
    Walked out;
    ScanSimOptions o;
    const Scene scene = makeBuilding(1, o.seed);
    const Walk walk = makeWalk(o);
    Store store;
    for (const Sweep& s : castSweeps(scene, walk, 600, 2600, 1.0, 3))
      for (const SweepPoint& q : s.points) {
        if (store.count == 1500000) break;
        const talvex::Vec3 p = s.pose.apply(talvex::Vec3(q.x, q.y, q.z));
        store.add({float(p.x), float(p.y), float(p.z)});
      }
    out.snapshot = DoduzRealignSnapshot{store.chunks, store.count, Store::kChunk, std::nullopt};
    out.device = std::move(store.device);
    const double yaw = 40 * M_PI / 180, c = std::cos(yaw), s = std::sin(yaw);
    out.truth = {c, -s, 0, 1.2, s, c, 0, -0.9, 0, 0, 1, 0.15, 0, 0, 0, 1};
    // Sender coordinates: the inverse of the truth.
    const auto toSender = [&](const talvex::Vec3& p) {
      const double x = p.x - 1.2, y = p.y + 0.9, z = p.z - 0.15;
      return std::array<double, 3>{c * x + s * y, -s * x + c * y, z};
    };
    // The walk ends where it began: the source sees what the map's first sweeps saw.
    const double later = walk.duration() - 5.5;
    for (const Sweep& sw : castSweeps(scene, walk, 40, 2600, later, 4))
      for (const SweepPoint& q : sw.points) {
        const auto p = toSender(sw.pose.apply(talvex::Vec3(q.x, q.y, q.z)));
        const float f[3] = {float(p[0]), float(p[1]), float(p[2])};
        out.source.insert(out.source.end(), reinterpret_cast<const uint8_t*>(f), reinterpret_cast<const uint8_t*>(f) + 12);
      }
    const talvex::Vec3 eye = walk.pose(later).t;
    out.pivot = toSender(eye);
    out.target = {eye.x + 0.08, eye.y - 0.06, eye.z};
    return out;
  }();
  return w;
}

void BM_Realign(benchmark::State& state)
{
  const Walked& w = walked();
  talvex::setProcessorCountForTesting(1);
  double seconds = 0, yawError = 0, moveError = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = LumenoEngine::computeRealign(w.snapshot, w.source, w.pivot, w.target);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      state.SkipWithError("refused");
      break;
    }
    yawError = std::abs(std::remainder(std::atan2(r->fix[4], r->fix[0]) - std::atan2(w.truth[4], w.truth[0]), 2 * M_PI)) *
               180 / M_PI;
    moveError = std::hypot(r->fix[3] - w.truth[3], r->fix[7] - w.truth[7], r->fix[11] - w.truth[11]);
  }
  talvex::setProcessorCountForTesting(0);
  state.counters["map_points"] = double(w.snapshot.count);
  state.counters["source_points"] = double(w.source.size() / 12);
  state.counters["yaw_error_deg"] = yawError;
  state.counters["move_error_m"] = moveError;
  state.counters["vs_target"] = seconds / 0.5;
}
BENCHMARK(BM_Realign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
