// The 3D plan model, built on the user-interface thread by the plan editor's
// 3D export: three storeys of an 84 x 84 m building of 14 x 14 rooms (420
// walls, a door and a window per room, every room a floor and a ceiling),
// whose footprint grid of about 1725 x 1725 cells sits just under its 3,000,000
// cell bound. Target: 0.3 s on one core for the model, and the OBJ and
// COLLADA texts of it.
#include "app/plan/plan_model3d.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quarlis::app;

constexpr int kRooms = 14;
constexpr double kSide = 6;

PlanJson storey(double floor, double ceiling)
{
  PlanJson walls = PlanJson::array(), openings = PlanJson::array(), rooms = PlanJson::array();
  for (int i = 0; i <= kRooms; ++i)
    for (int j = 0; j < kRooms; ++j) {
      const double a = i * kSide, b0 = j * kSide, b1 = b0 + kSide;
      walls.push_back({a, b0, a, b1, 0.2});
      walls.push_back({b0, a, b1, a, 0.2});
    }
  for (int i = 0; i < kRooms; ++i)
    for (int j = 0; j < kRooms; ++j) {
      const double x = i * kSide, y = j * kSide;
      // A door in the room's left wall, a window in its lower wall.
      openings.push_back(PlanJson{{"a", {x, y + 2}}, {"b", {x, y + 2.9}}, {"win", false}, {"h", 2.1}, {"sill", 0.0}});
      openings.push_back(PlanJson{{"a", {x + 2, y}}, {"b", {x + 3.2, y}}, {"win", true}, {"h", 1.2}, {"sill", 1.0}});
      rooms.push_back(PlanJson{{"poly", {x + 0.1, y + 0.1, x + kSide - 0.1, y + 0.1, x + kSide - 0.1, y + kSide - 0.1,
                                         x + 0.1, y + kSide - 0.1}}});
    }
  return PlanJson{{"floor", floor}, {"ceiling", ceiling}, {"angle", 0.2},  {"walls", walls},
                  {"openings", openings}, {"rooms", rooms}, {"hspmean", 2.5}};
}

std::vector<PlanJson> building() { return {storey(0, 2.5), storey(2.8, 5.3), storey(5.6, 8.1)}; }

void BM_PlanModelThreeStoreys(benchmark::State& state)
{
  const auto levels = building();
  size_t triangles = 0;
  for (auto _ : state) {
    const PlanModel3D m = PlanModel3D::fromLevels(levels);
    triangles = (m.murs.size() + m.sols.size() + m.plafonds.size() + m.dalles.size()) / 3;
    benchmark::DoNotOptimize(m.positions.data());
  }
  state.counters["walls"] = double(3 * 2 * (kRooms + 1) * kRooms);
  state.counters["triangles"] = double(triangles);
  state.counters["target_ms"] = 300;
}
BENCHMARK(BM_PlanModelThreeStoreys)->Unit(benchmark::kMillisecond);

void BM_PlanModelFootprint(benchmark::State& state)
{
  const auto levels = building();
  std::vector<PlanSegment> walls;
  for (const auto& w : levels[0]["walls"])
    walls.push_back(w.get<std::vector<double>>());
  size_t rings = 0;
  for (auto _ : state) {
    rings = PlanModel3D::footprint(walls).size();
    benchmark::ClobberMemory();
  }
  state.counters["rings"] = double(rings);
}
BENCHMARK(BM_PlanModelFootprint)->Unit(benchmark::kMillisecond);

void BM_PlanModelTexts(benchmark::State& state)
{
  const PlanModel3D m = PlanModel3D::fromLevels(building());
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string obj = m.toObj(), dae = m.toDae();
    bytes = obj.size() + dae.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_PlanModelTexts)->Unit(benchmark::kMillisecond);

}  // namespace
