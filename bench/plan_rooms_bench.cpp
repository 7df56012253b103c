// The plan editor's room recomputation, run on the user-interface thread
// after each edit of the line work: a 20 x 12 m house of 60 walls (target:
// 20 ms on one core) and the largest grid it accepts, just under 8,000,000
// cells with a room every 10 m (target: 1 s).
#include "app/plan/plan_rooms.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace quarlis::app;

// The line from (x0, y0) to (x1, y1) as `pieces` walls end to end.
void line(std::vector<PlanSegment>& walls, double x0, double y0, double x1, double y1, int pieces)
{
  for (int k = 0; k < pieces; ++k)
    walls.push_back({x0 + (x1 - x0) * k / pieces, y0 + (y1 - y0) * k / pieces, x0 + (x1 - x0) * (k + 1) / pieces,
                     y0 + (y1 - y0) * (k + 1) / pieces});
}

// 5 x 3 rooms of 4 x 4 m: 16 outer walls, 24 across, 20 along.
std::vector<PlanSegment> house()
{
  std::vector<PlanSegment> walls;
  line(walls, 0, 0, 20, 0, 4);
  line(walls, 20, 0, 20, 12, 4);
  line(walls, 20, 12, 0, 12, 4);
  line(walls, 0, 12, 0, 0, 4);
  for (double x : {4, 8, 12, 16})
    line(walls, x, 0, x, 12, 6);
  for (double y : {4, 8})
    line(walls, 0, y, 20, y, 10);
  return walls;
}

// A square of side s has floor((s + 0.36) / 0.06) + 1 cells along each axis:
// 2828 x 2828 = 7,997,584 cells.
std::vector<PlanSegment> largest()
{
  const double side = 2827 * 0.06 - 0.36 + 0.001;
  std::vector<PlanSegment> walls;
  for (double t = 0; t < side; t += 10) {
    walls.push_back({t, 0, t, side});
    walls.push_back({0, t, side, t});
  }
  walls.push_back({side, 0, side, side});
  walls.push_back({0, side, side, side});
  return walls;
}

void run(benchmark::State& state, const std::vector<PlanSegment>& walls, double targetMs)
{
  size_t rooms = 0;
  for (auto _ : state) {
    const auto r = recomputeRooms(walls, {}, {}, {}, {});
    if (!r) {
      state.SkipWithError("grid refused");
      return;
    }
    rooms = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["walls"] = double(walls.size());
  state.counters["rooms"] = double(rooms);
  state.counters["target_ms"] = targetMs;
}

void BM_RoomsHouse(benchmark::State& state) { run(state, house(), 20); }
BENCHMARK(BM_RoomsHouse)->Unit(benchmark::kMillisecond);

void BM_RoomsLargestGrid(benchmark::State& state) { run(state, largest(), 1000); }
BENCHMARK(BM_RoomsLargestGrid)->Unit(benchmark::kMillisecond);

}  // namespace
