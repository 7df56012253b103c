// One refresh of the home screen on a progress notification during a run,
// with 300 listed files (offscreen): the poll notifies five times a second,
// so a refresh must stay within 5 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/home/home_screen.h"
#include "app/models/app_model.h"

namespace {

using namespace quarlis::app;

void BM_HomeRefreshDuringRun(benchmark::State& state)
{
  // Gives the model a folder path that is removed at the end; the files listed below are entries
  // in the model and are never written here.
  QTemporaryDir tmp;
  const QString dir = tmp.path();
  AppModel model;
  model.folder = dir;
  model.inputName = QStringLiteral("scan");
  model.sources = {{QStringLiteral("lidarBag"), dir + QStringLiteral("/LIDAR_a.bag")},
                   {QStringLiteral("filteredAmap"), dir + QStringLiteral("/map_filter.amap")}};
  model.deviceModel = QStringLiteral("DIZ7");
  model.cameraCount = 2;
  const QDateTime now = QDateTime::currentDateTime();
  for (int i = 0; i < 200; ++i)
    model.clouds.push_back({dir + QStringLiteral("/Point clouds/c%1.ply").arg(i), 1'000'000 + i, now.addSecs(-i)});
  for (int i = 0; i < 100; ++i)
    model.documents.push_back({dir + QStringLiteral("/Plans/p%1.pdf").arg(i), 50'000 + i, now.addSecs(-i)});
  model.stage = Stage::decoding;
  model.stageText = QStringLiteral("slam");
  HomeScreen screen(model);
  screen.resize(1400, 800);
  screen.show();
  QCoreApplication::processEvents();
  // One refresh ahead of the loop, after the show events are handled, keeps the first-time work
  // out of the measure.
  screen.refresh();
  int tick = 0;
  for (auto _ : state) {
    // Progress and status change at every tick, so no refresh sees the values of the one before:
    // tick 250 gives 0.25 and "50 %".
    model.progress = (++tick % 1000) / 1000.0;
    model.status = QStringLiteral("Extraction… %1 %").arg(tick % 100);
    screen.refresh();
  }
  state.counters["files"] = double(model.clouds.size() + model.documents.size());
}
BENCHMARK(BM_HomeRefreshDuringRun)->Unit(benchmark::kMillisecond);

}  // namespace

// Widgets need a QApplication, hence no BENCHMARK_MAIN. The platform must be set before it is
// constructed, and it takes Qt's own arguments out of argv before the benchmark library reads the
// rest.
int main(int argc, char** argv)
{
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
