// The 360 preview stream: parsing x4p1 fed in 64 KiB chunks (target at least
// 1 GB/s), and decoding 1664 x 832 access units to BGRA beside ffmpeg's own
// single-threaded decoding of the same stream (target at least 0.8 x its
// frame rate).
#include <benchmark/benchmark.h>

#include <chrono>

#include "plugins/lumeno/x4/x4_decoder.h"
#include "plugins/lumeno/x4/x4_parser.h"
#include "testing/peers.h"

namespace {

using namespace quarlis::lumeno;
using quarlis::testing::runPeer;

// Times three things: splitting an in-memory packet stream, decoding H.264 access units with
// DoduzX4Decoder, and ffmpeg decoding the same clip as a yardstick. The two decoding runs share
// one clip, encoded and cut into units on the first encoded() call, before either enters its timed
// loop. Their fps counters therefore compare the same pictures.
void parseChunked(benchmark::State& state) {
  // About 200 MB of 42 KB access units, the size of an 8 Mbit/s preview.
  std::string stream = x4HeaderLine({{"proto", "x4p1"}});
  DoduzX4Parser::Packet p;
  p.h264.assign(42 * 1024, 0x5A);
  while (stream.size() < 200u * 1000 * 1000) appendX4Packet(stream, p);
  const size_t chunk = 64 * 1024;
  for (auto _ : state) {
    // The stream opens with its header line, so each pass needs a parser in its initial state.
    DoduzX4Parser parser;
    size_t packets = 0;
    // A chunk of 65536 bytes outruns a 43008-byte payload, so packets straddle calls and the
    // parser must carry the remainder over; the last chunk is cut to what is left.
    for (size_t i = 0; i < stream.size(); i += chunk)
      packets += parser.feed({reinterpret_cast<const uint8_t*>(stream.data()) + i, std::min(chunk, stream.size() - i)})
                     .size();
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(parseChunked)->Unit(benchmark::kMillisecond);

struct Encoded {
  quarlis::testing::TempDir dir;
  // Initialised after dir, which it uses: keep this declaration order.
  std::string path = dir.file("bench.h264");
  std::vector<std::vector<uint8_t>> units;
  static constexpr int frames = 96;
  Encoded() {
    // aud=1 starts every access unit with a delimiter, which the split below relies on.
    runPeer({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1664x832:rate=24", "-frames:v",
             std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast", "-b:v", "8M", "-g", "24", "-bf", "0",
             "-x264-params", "aud=1:repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", path},
            "ffmpeg");
    const std::string s = quarlis::testing::readFile(path);
    std::vector<size_t> starts;
    // NAL type 9 is the delimiter: a byte 0x09 after the start code gives 0x09 & 0x1F = 9. The
    // bound keeps s[i + 4] readable.
    for (size_t i = 0; i + 4 < s.size(); ++i)
      if (s.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (uint8_t(s[i + 4]) & 0x1F) == 9) starts.push_back(i);
    // Each unit ends where the next starts, the last at the end of the file.
    for (size_t k = 0; k < starts.size(); ++k)
      units.emplace_back(s.begin() + ptrdiff_t(starts[k]),
                         s.begin() + ptrdiff_t(k + 1 < starts.size() ? starts[k + 1] : s.size()));
  }
};
Encoded& encoded() {
  static Encoded e;
  return e;
}

void decodeToBgra(benchmark::State& state) {
  auto& e = encoded();
  for (auto _ : state) {
    DoduzX4Decoder decoder;
    for (const auto& u : e.units) benchmark::DoNotOptimize(decoder.decode(u));
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()) * double(e.units.size()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(decodeToBgra)->Unit(benchmark::kMillisecond)->UseRealTime();

void ffmpegReference(benchmark::State& state) {
  auto& e = encoded();
  for (auto _ : state)
    runPeer({"ffmpeg", "-v", "error", "-threads", "1", "-i", e.path, "-pix_fmt", "bgra", "-f", "null", "-"}, "ffmpeg");
  state.counters["fps"] = benchmark::Counter(double(state.iterations()) * Encoded::frames,
                                             benchmark::Counter::kIsRate);
}
// The decoding happens in a child process, so only wall time covers it, process start included.
BENCHMARK(ffmpegReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
