// One hover of the plan editor's drawing tool over a level of 400 walls, as
// every pointer move asks for: the axis snap, the point snap over every wall
// end, midpoint and segment, and the alignment snap with its guides
// (target: 1 ms). "next" hovers with a segment's first point set, "first"
// without.
#include "app/plan/plan_pointer.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace quarlis::app;

std::unique_ptr<PlanState> level()
{
  // A 40 x 30 m storey cut into 2 m cells: 20 x 15 cells give 400 wall pieces.
  PlanJson walls = PlanJson::array();
  for (int i = 0; i <= 20; ++i)
    for (int j = 0; j < 15 && walls.size() < 200; ++j)
      walls.push_back({2.0 * i, 2.0 * j, 2.0 * i, 2.0 * j + 2, 0.1});
  for (int j = 0; j <= 15; ++j)
    for (int i = 0; i < 20 && walls.size() < 400; ++i)
      walls.push_back({2.0 * i, 2.0 * j, 2.0 * i + 2, 2.0 * j, 0.1});
  PlanJson doc = {{"levels", {{{"floor", 0}, {"ceiling", 2.5}, {"angle", 0}, {"walls", walls}}}}, {"active", 0}};
  PlanOpenArgs args;
  args.planJson = doc.dump();
  auto st = PlanState::open(args);
  st->input.canvasSize = QSizeF(1920, 1080);
  st->input.tool = PlanTool::draw;
  return st;
}

void run(benchmark::State& state, bool next)
{
  auto st = level();
  if (st->data().walls.size() != 400) {
    state.SkipWithError("not 400 walls");
    return;
  }
  PlanPointer pointer(*st);
  if (next)
    st->input.start = QPointF(7.03, 9.01);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> x(100, 1800), y(60, 1000);
  std::vector<QPointF> pixels(1024);
  for (QPointF& p : pixels)
    p = QPointF(x(rng), y(rng));
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pointer.hover(pixels[k++ % pixels.size()], Qt::NoModifier));
    benchmark::DoNotOptimize(st->input.hover);
  }
  state.counters["target_ms"] = 1;
}

void BM_PlanHoverNext(benchmark::State& state) { run(state, true); }
void BM_PlanHoverFirst(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_PlanHoverNext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanHoverFirst)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
