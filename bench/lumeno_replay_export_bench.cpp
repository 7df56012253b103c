// A 60 s replay (1440 preview pictures, a ray-cast map revealed along the
// walk) exported at 1280 x 720 through OpenGL, beside ffmpeg encoding the
// same number of frames with the writer's settings (libx264 veryfast,
// 8 Mb/s, yuv420p): the encoder's share of the export.
// Counters: "wall_per_video_s" (export wall time over the video's length),
// "ffmpeg_per_video_s", "encoder_share" and the file's "mbit_per_s";
// reported, no target.
#include "plugins/lumeno/replay/replay_exporter.h"
#include "testing/peers.h"
#include "testing/replay_folder.h"
#include "testing/video_check.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

using namespace quarlis::lumeno;

namespace {

void BM_ReplayExport60s(benchmark::State& state)
{
  quarlis::testing::TempDir dir;
  quarlis::testing::ReplayFolderOptions o;
  o.seconds = 60;
  o.walkStart = 2;
  o.lensSize = 128;  // ffmpeg scales each lens to 832 × 832 as the preparation does
  o.raysPerStep = 20000;
  const auto folder = quarlis::testing::writeReplayFolder(dir.path(), o);
  if (!folder.error.empty()) {
    state.SkipWithError(folder.error.c_str());
    return;
  }
  const std::string video = dir.file("walk.mp4"), again = dir.file("ffmpeg.mp4");
  double exportWall = 0, ffmpegWall = 0, videoSeconds = 0, bitRate = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DoduzReplayExporter exporter;
    exporter.run(dir.path(), video, 1280, 720, {});
    exportWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    const auto facts = quarlis::testing::probeVideo(video);
    videoSeconds = double(facts.frames) / 24;
    bitRate = double(std::filesystem::file_size(video)) * 8 / videoSeconds;
    const auto encodeStart = std::chrono::steady_clock::now();
    const auto run = quarlis::testing::runPeer({"ffmpeg", "-loglevel", "error", "-y", "-i", video, "-c:v", "libx264",
                                                "-preset", "veryfast", "-b:v", "8M", "-pix_fmt", "yuv420p", "-r", "24",
                                                again},
                                               "ffmpeg");
    ffmpegWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - encodeStart).count();
    if (run.exitCode != 0) state.SkipWithError(run.err.c_str());
    state.ResumeTiming();
  }
  state.counters["frames"] = videoSeconds * 24;
  state.counters["map_points"] = double(folder.reveal.size());
  state.counters["wall_per_video_s"] = exportWall / videoSeconds;
  state.counters["ffmpeg_per_video_s"] = ffmpegWall / videoSeconds;
  state.counters["encoder_share"] = ffmpegWall / exportWall;
  state.counters["mbit_per_s"] = bitRate / 1e6;
}

}  // namespace

BENCHMARK(BM_ReplayExport60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
