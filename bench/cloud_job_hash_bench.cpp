// The digest a splat job sends with its archive, of a 2 GiB file, streamed
// by the application's hashing helper, beside coreutils' sha256sum of the
// same file (warm page cache for both).
#include "app/common/digest.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 kSize = 2LL << 30;

const QString& archive()
{
  static QTemporaryDir dir;
  static const QString path = [] {
    const QString p = dir.filePath(QStringLiteral("dataset.zip"));
    QFile f(p);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < kSize / block.size(); ++i) {
      for (int j = 0; j < block.size(); j += 8)
        std::memcpy(block.data() + j, &i, 8), block[j + 7] = char(j);
      f.write(block);
    }
    return p;
  }();
  return path;
}

void BM_Sha256Helper2GiB(benchmark::State& state)
{
  const QString path = archive();
  for (auto _ : state) {
    const std::optional<QString> hex = quarlis::app::sha256FileHex(path);
    if (!hex)
      state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Sha256sum2GiB(benchmark::State& state)
{
  const QString path = archive();
  for (auto _ : state) {
    QProcess p;
    p.start(QStringLiteral("sha256sum"), {path});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
      state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_Sha256Helper2GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Sha256sum2GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
