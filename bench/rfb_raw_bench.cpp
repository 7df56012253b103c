// The remote screen's cost per frame: a full Raw update of the scanner's
// half-size screen decoded into the framebuffer and turned into the image the
// view shows, beside a plain copy of the same bytes.
#include "app/scanner/rfb_session.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kW = 960, kH = 540;

std::vector<uint8_t> fullRawUpdate()
{
  std::vector<uint8_t> m = {0, 0, 0, 1, 0, 0, 0, 0, uint8_t(kW >> 8), uint8_t(kW), uint8_t(kH >> 8), uint8_t(kH), 0, 0, 0, 0};
  m.reserve(m.size() + size_t(kW) * kH * 4);
  for (int i = 0; i < kW * kH; ++i)
    for (int b = 0; b < 4; ++b)
      m.push_back(uint8_t(i * 7 + b));
  return m;
}

void connected(quarlis::app::rfb::Session& s)
{
  std::vector<uint8_t> hello = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1, 0, 0, 0, 0,
                                uint8_t(kW >> 8), uint8_t(kW), uint8_t(kH >> 8), uint8_t(kH)};
  hello.resize(hello.size() + 16 + 4, 0);
  s.feed(hello);
}

void BM_RawUpdateToImage(benchmark::State& state)
{
  quarlis::app::rfb::Session session(std::nullopt);
  connected(session);
  const std::vector<uint8_t> update = fullRawUpdate();
  QImage image;
  session.onUpdate = [&] {
    image = QImage(session.framebuffer().data(), kW, kH, kW * 4, QImage::Format_RGBA8888).copy();
  };
  // Fed as a socket hands it over: 64 KiB blocks.
  for (auto _ : state)
    for (size_t at = 0; at < update.size(); at += 65536)
      session.feed(std::span(update.data() + at, std::min<size_t>(65536, update.size() - at)));
  benchmark::DoNotOptimize(image.constBits());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(update.size()));
}
BENCHMARK(BM_RawUpdateToImage)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state)
{
  const std::vector<uint8_t> update = fullRawUpdate();
  std::vector<uint8_t> target(update.size());
  for (auto _ : state) {
    std::memcpy(target.data(), update.data(), update.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(update.size()));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace
