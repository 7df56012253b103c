// One repaint of the plan canvas at 1920 x 1080, as every pointer move over
// the canvas asks for one: 150,000 cloud points, 80 walls, 20 openings,
// 15 symbols and 40 dimensions (target: 33 ms on one core). "hover" moves
// only the pointer (the points stay drawn); "cold" draws the points anew
// each time, as a pan or a zoom does.
#include "app/plan/plan_dims.h"
#include "app/plan/plan_painter.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace quarlis::app;

// The frame holds the addresses of data and underlay, so a Scene must stay where it was built: a
// copy's frame would still point into the first one.
struct Scene {
  PlanData data;
  std::vector<float> underlay;
  PlanFrame frame;

  Scene()
  {
    data.floor = 0, data.ceiling = 2.6;
    // A 20 x 12 m storey cut into 4 x 4 m rooms: 16 outer walls and 64 inner pieces.
    const auto line = [&](double x0, double y0, double x1, double y1, int pieces, double t) {
      // Piece k ends where piece k + 1 starts, by the same formula, so the ends meet exactly. A 20
      // m side in 4 pieces breaks at 5, 10 and 15.
      for (int k = 0; k < pieces; ++k)
        data.walls.push_back({x0 + (x1 - x0) * k / pieces, y0 + (y1 - y0) * k / pieces,
                              x0 + (x1 - x0) * (k + 1) / pieces, y0 + (y1 - y0) * (k + 1) / pieces, t});
    };
    line(0, 0, 20, 0, 4, 0.25), line(20, 0, 20, 12, 4, 0.25), line(20, 12, 0, 12, 4, 0.25), line(0, 12, 0, 0, 4, 0.25);
    // Four lines of 9 pieces and two of 14 give 36 + 28 = 64.
    for (double x : {4, 8, 12, 16})
      line(x, 0, x, 12, 9, 0.1);
    for (double y : {4, 8})
      line(0, y, 20, y, 14, 0.1);
    for (int i = 0; i < 15; ++i) {
      const double x = 4 * (i % 5), y = 4 * (i / 5);
      data.rooms.push_back({16, x + 2, y + 2, {{x, y}, {x + 4, y}, {x + 4, y + 4}, {x, y + 4}}});
    }
    // The fixed seed gives the hover and cold runs the same points.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> ux(-0.5f, 20.5f), uy(-0.5f, 12.5f);
    for (int i = 0; i < 150000; ++i)
      underlay.insert(underlay.end(), {ux(rng), uy(rng)});
    frame.data = &data;
    frame.bounds = data.bounds();
    frame.underlay = &underlay;
    // Places repeat every five openings: 0 and 5 both start at (1.2, 0), one "fixe" and the other
    // "simple".
    for (int i = 0; i < 20; ++i) {
      const double x = 4 * (i % 5) + 1.2, y = i < 10 ? 0.0 : 12.0;
      Opening o{{x, y}, {x + 1.0, y}, i % 2 == 0, 1.0, 1.3, 0.9, false, false, i % 2 == 0 ? "fixe" : "simple"};
      frame.openings.push_back(o);
      frame.openingLabels.push_back(openingLabel(o, false));
    }
    const char* types[] = {"wc", "lavabo", "douche", "baignoire", "evier", "plaques", "frigo", "lit140", "canape",
                           "placard", "radiateur", "lit90", "lit160", "armoire", "wc"};
    for (int i = 0; i < 15; ++i)
      frame.symbols.push_back({types[i], {4.0 * (i % 5) + 2, 4.0 * (i / 5) + 2}, 0.3 * i, 1.2, 0.8});
    frame.measures = generateAutoDims(data);
    // Cut to at most 40 here, then padded to exactly 40 below, so the load stays the same however
    // many dimensions the generator returns.
    frame.measures.resize(std::min<size_t>(frame.measures.size(), 40));
    while (frame.measures.size() < 40)
      frame.measures.push_back({{0, -1}, {double(frame.measures.size() % 20), -1}, 0.5, {}, {}});
    frame.tool = PlanTool::draw;
    frame.drawStart = QPointF(3, 3);
  }
};

void run(benchmark::State& state, bool cold)
{
  Scene scene;
  QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  PlanPainter painter;
  int k = 0;
  for (auto _ : state) {
    // Built on every pass, in the hover run too, so that its construction weighs on both timings
    // alike.
    PlanPainter fresh;
    PlanPainter& p = cold ? fresh : painter;
    // The pointer differs from one pass to the next and returns to its start after 100 passes, so
    // no two successive repaints are of the same frame.
    scene.frame.cursor = QPointF(5 + 0.01 * (k % 100), 5);
    scene.frame.cursorPx = QPointF(800 + k % 100, 500);
    ++k;
    QPainter canvas(&image);
    p.paint(canvas, image.size(), scene.frame);
    canvas.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["target_ms"] = 33;
}

void BM_PlanRepaintHover(benchmark::State& state) { run(state, false); }
void BM_PlanRepaintCold(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_PlanRepaintHover)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanRepaintCold)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  // Must come before QApplication, which picks its platform plugin when constructed; "offscreen"
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
