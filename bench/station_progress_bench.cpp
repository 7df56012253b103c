// One frame of the fixed-station import view's painters at the view's own
// size, offscreen on one core: the forming cloud (230 x 230) and the live
// bar repaint on every animation frame, so the pair must stay within 4 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <cmath>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "app/home/station_progress.h"

namespace {

using namespace quarlis::app;

void BM_FormingCloudAndBarFrame(benchmark::State& state)
{
  const std::vector<Pt> nuage = Pt::genere();
  const double p = double(state.range(0)) / 100;
  QImage cloud(230, 230, QImage::Format_ARGB32_Premultiplied);
  QImage bar(230, 6, QImage::Format_ARGB32_Premultiplied);
  double tour = 0;
  int drawn = 0;
  for (auto _ : state) {
    tour += 1.0 / (60 * 14);  // one frame of the 14 s turn at 60 Hz
    cloud.fill(Qt::transparent);
    {
      QPainter painter(&cloud);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath frame;
      frame.addRoundedRect(QRectF(0.5, 0.5, 229, 229), 12, 12);
      painter.fillPath(frame, QColor(0x08, 0x12, 0x11));
      painter.setClipPath(frame);
      drawn = NuageQuiSeForme{&nuage, tour, p}.paint(painter, QSizeF(230, 230)).drawn;
    }
    {
      QPainter painter(&bar);
      BarreVivante{p, std::fmod(7 * tour, 1.0)}.paint(painter, QSizeF(230, 6));
    }
    benchmark::DoNotOptimize(cloud.constBits());
  }
  state.counters["points"] = drawn;
}
BENCHMARK(BM_FormingCloudAndBarFrame)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
