// The replay video's own share of the work: composing 300 frames from the
// offscreen render and three photo insets, reading them back as RGBA and
// piping them to ffmpeg, beside ffmpeg encoding the same raw frames from a
// file. Target: "vs_encode" (the median pipeline over the median encoding
// alone, of QUARLIS_BENCH_ROUNDS rounds, 5 by default) at most 1.2;
// "vs_encode_rounds" is the median of each round's own ratio. The
// GPU render's time per frame is reported apart ("render_ms"): it is the
// renderer's cost, not the recording's. "input_only_vs_encode" feeds the
// composed frames without composing: the floor any composing stands on.
// "compose_alone_ms" and "compose_alone_cpu_ms" time composing with nothing
// else running (clock and processor time), "own_cpu_ms" the processor time
// the pipeline's own threads take beside ffmpeg.
#include "app/tours/dido_import.h"
#include "app/viewer/cloud_view.h"
#include "app/viewer/replay_video.h"
#include "bench/room_cloud.h"
#include "bench/seconds_of.h"
#include "bench/work_dir.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

using namespace quarlis::app;

namespace {

constexpr int kFrames = 300;
// Distinct renders cycled through the 300 frames: 4K frames are 33 MB each.
constexpr int kRenders = 8;

// Processor time of the whole process (every thread of ours), in seconds:
// less swayed than the clock by what else the machine runs.
double processorSeconds()
{
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The room from kRenders points of view orbiting it; none without a GPU road.
std::vector<QImage> orbitRenders(CloudView& view, double& seconds)
{
  std::vector<QImage> renders;
  for (int i = 0; i < kRenders; ++i) {
    view.camera.orbit(12, 1, 1920, 1080);
    std::optional<QImage> frame;
    seconds += quarlis::bench::secondsOf([&] { frame = view.renderOffscreen(nullptr); });
    if (!frame)
      return {};
    renders.push_back(std::move(*frame));
  }
  return renders;
}

// Each render composed once, as RGBA; the kFrames frames written raw to `raw`.
std::vector<QImage> composeToFile(const std::vector<QImage>& renders, const std::vector<ReplayInset>& insets,
                                  const QString& raw)
{
  std::vector<QImage> composed;
  ReplayInsetLayer layer;
  for (const QImage& r : renders)
    composed.push_back(composeReplayFrame(r, insets, &layer).convertToFormat(QImage::Format_RGBA8888));
  QFile out(raw);
  out.open(QIODevice::WriteOnly);
  for (int m = 0; m < kFrames; ++m) {
    const QImage& f = composed[m % kRenders];
    out.write(reinterpret_cast<const char*>(f.constBits()), f.sizeInBytes());
  }
  return composed;
}

// Composing the kFrames frames with nothing else running: clock seconds, and
// processor seconds in `processor`.
double composeAloneSeconds(const std::vector<QImage>& renders, const std::vector<ReplayInset>& insets,
                           double& processor)
{
  ReplayInsetLayer layer;
  processor = -processorSeconds();
  const double seconds = quarlis::bench::secondsOf([&] {
    for (int m = 0; m < kFrames; ++m) {
      const QImage frame = composeReplayFrame(renders[m % kRenders], insets, &layer);
      benchmark::DoNotOptimize(frame.constBits());
    }
  });
  processor += processorSeconds();
  return seconds;
}

QImage photo(int w, int h, int seed)
{
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.fillRect(img.rect(), QColor(40 + 30 * seed, 120, 200 - 40 * seed));
  p.setPen(QPen(Qt::white, 6));
  for (int i = 0; i < 12; ++i) p.drawLine(0, i * h / 12, w, h - i * h / 12);
  return img;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// What the rounds measured: each run's seconds, and the pipeline's parts
// summed over every round.
struct PipelineTimes {
  std::vector<double> pipelines, inputs, encodes, ratios;
  double compose, readBack, write, finish, own;
};

void reportCounters(benchmark::State& state, const PipelineTimes& t, int rounds, double renderSeconds,
                    double composeAlone, double composeAloneProcessor)
{
  const double pipeline = median(t.pipelines), encode = median(t.encodes), inputOnly = median(t.inputs);
  const double frames = double(kFrames) * double(rounds);
  state.counters["frames"] = kFrames;
  state.counters["render_ms"] = 1000 * renderSeconds / kRenders;
  state.counters["pipeline_s"] = pipeline;
  state.counters["encode_alone_s"] = encode;
  state.counters["vs_encode"] = pipeline / encode;
  state.counters["vs_encode_rounds"] = median(t.ratios);
  state.counters["rounds"] = rounds;
  state.counters["input_only_s"] = inputOnly;
  state.counters["input_only_vs_encode"] = inputOnly / encode;
  // Where the pipeline's time goes, per frame: composing, reading back (on
  // the writing thread, beside the next composing) and waiting on the write
  // while ffmpeg is two frames behind.
  state.counters["compose_ms"] = 1000 * t.compose / frames;
  state.counters["compose_alone_ms"] = 1000 * composeAlone / kFrames;
  state.counters["compose_alone_cpu_ms"] = 1000 * composeAloneProcessor / kFrames;
  state.counters["read_back_ms"] = 1000 * t.readBack / frames;
  state.counters["write_ms"] = 1000 * t.write / frames;
  state.counters["finish_s"] = t.finish / rounds;
  // Processor time the pipeline's own threads (composing, writing) take
  // from beside ffmpeg, per frame.
  state.counters["own_cpu_ms"] = 1000 * t.own / frames;
}

void BM_ReplayVideo(benchmark::State& state)
{
  const std::optional<QString> ffmpeg = DidoImport::locate(QStringLiteral("ffmpeg"));
  if (!ffmpeg) {
    state.SkipWithError("ffmpeg not found");
    return;
  }
  CloudViewConfig c;
  c.data = quarlis::bench::room(2'000'000);
  c.useGpu = true;
  CloudView view(c);
  view.resize(1920, 1080);
  view.camera.frame({0, 0, 0}, {20, 12, 3});
  view.camera.distance *= 0.7;

  double renderSeconds = 0;
  const std::vector<QImage> renders = orbitRenders(view, renderSeconds);
  if (renders.empty()) {
    state.SkipWithError("no GPU road for the offscreen render");
    return;
  }
  const std::vector<ReplayInset> insets = {
      {photo(480, 640, 0), false}, {photo(480, 640, 1), false}, {photo(640, 480, 2), true}};

  // The raw frames ffmpeg reads on its own: the very frames the pipeline sends.
  const QString raw = QString::fromStdString((quarlis::bench::workDir() / "frames.rgba").string());
  const std::vector<QImage> composed = composeToFile(renders, insets, raw);

  // Composing alone, beside nothing else: the frames' own cost, where the
  // pipeline's "compose_ms" also holds the contention with ffmpeg.
  double composeAloneProcessor = 0;
  const double composeAlone = composeAloneSeconds(renders, insets, composeAloneProcessor);

  // ffmpeg alone moves by up to ±20 % from run to run on a shared or virtual
  // machine: the three runs are repeated in turn, each round in another
  // order, and the medians compared.
  const int rounds = std::max(1, qEnvironmentVariableIntValue("QUARLIS_BENCH_ROUNDS") ?: 5);
  std::vector<double> pipelines, inputs, encodes, ratios;
  double compose = 0, readBack = 0, write = 0, finish = 0, own = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      bool failed = false;
      const auto runPipeline = [&] {
        const QString piped = QString::fromStdString((quarlis::bench::workDir() / "piped.mp4").string());
        own -= processorSeconds();
        pipelines.push_back(quarlis::bench::secondsOf([&] {
          ReplayVideoEncoder encoder;
          ReplayInsetLayer layer;
          failed = encoder.start(*ffmpeg, piped).has_value() || failed;
          for (int m = 0; !failed && m < kFrames; ++m) {
            QImage frame;
            compose += quarlis::bench::secondsOf(
                [&] { frame = composeReplayFrame(renders[m % kRenders], insets, &layer); });
            write += quarlis::bench::secondsOf([&] { failed = encoder.write(frame).has_value(); });
          }
          finish += quarlis::bench::secondsOf([&] { failed = encoder.finish().has_value() || failed; });
          readBack += double(encoder.readBackUs()) / 1e6;
        }));
        own += processorSeconds();
      };
      // The same frames already composed, through the same input: what
      // feeding ffmpeg's standard input costs beside reading a file,
      // whatever we compose.
      const auto runInputOnly = [&] {
        const QString fed = QString::fromStdString((quarlis::bench::workDir() / "fed.mp4").string());
        inputs.push_back(quarlis::bench::secondsOf([&] {
          ReplayVideoEncoder encoder;
          failed = encoder.start(*ffmpeg, fed).has_value() || failed;
          for (int m = 0; !failed && m < kFrames; ++m) failed = encoder.write(composed[m % kRenders]).has_value();
          failed = encoder.finish().has_value() || failed;
        }));
      };
      const auto runEncode = [&] {
        QStringList args =
            replayVideoArgs(QString::fromStdString((quarlis::bench::workDir() / "alone.mp4").string()));
        args[args.indexOf(QStringLiteral("-"))] = raw;
        int status = -1;
        encodes.push_back(quarlis::bench::secondsOf([&] { status = QProcess::execute(*ffmpeg, args); }));
        failed = failed || status != 0;
      };
      const std::function<void()> runs[] = {runPipeline, runInputOnly, runEncode};
      for (int k = 0; k < 3; ++k) runs[(round + k) % 3]();
      if (failed) {
        state.SkipWithError("ffmpeg failed");
        return;
      }
      ratios.push_back(pipelines.back() / encodes.back());
    }
  }
  reportCounters(state, {pipelines, inputs, encodes, ratios, compose, readBack, write, finish, own}, rounds,
                 renderSeconds, composeAlone, composeAloneProcessor);
}
BENCHMARK(BM_ReplayVideo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
