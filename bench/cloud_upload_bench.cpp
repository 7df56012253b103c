// A 1 GiB file sent in 64 MiB parts to the fake service (its own process,
// on loopback, over TLS), beside curl -T of the same file in one PUT; and
// the client's peak memory above idle during the upload, which must stay
// below one part (parts are streamed from the file, never held whole).
#include "app/cloud_splat.h"
#include "app/models/net_service.h"
#include "testing/fakecloud/fake_cloud.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <cstring>

#include <benchmark/benchmark.h>
#include "testing/build_paths.h"

namespace {

qint64 statusKiB(const char* field)
{
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
  return -1;
}

void BM_ChunkedUpload1GiB(benchmark::State& state)
{
  int argc = 1;
  char name[] = "bench_cloud_upload";
  char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  constexpr qint64 kPart = 64LL << 20, kSize = 1LL << 30;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.zip"));
  {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < kSize / block.size(); ++i) {
      for (int j = 0; j < block.size(); j += 8)
        std::memcpy(block.data() + j, &i, 8), block[j + 7] = char(j);
      f.write(block);
    }
  }
  QProcess server;
  server.start(QString::fromStdString(quarlis::testing::binaryPath("testing/fakecloud/fakecloud")), {QString::number(kPart)});
  if (!server.waitForReadyRead(30000)) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  const QList<QByteArray> line = server.readLine().trimmed().split(' ');
  const QUrl root(QString::fromUtf8(line.value(0)));
  const QString cert = QString::fromUtf8(line.value(1));
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificates(cert);
  QSslConfiguration::setDefaultConfiguration(conf);
  quarlis::app::setServiceHost(root);

  for (auto _ : state) {
    const qint64 idle = statusKiB("VmRSS:");
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    if (reset.open(QIODevice::WriteOnly))
      reset.write("5");  // restarts the peak count at the current size
    reset.close();
    QElapsedTimer clock;
    clock.start();
    double partsSent = 0;  // the rest is the service joining the parts
    const auto key = quarlis::testing::awaitFuture(
        quarlis::app::DidazEvidi::_deposerR2(path, QStringLiteral("tok-7f3a9c"),
                                             [&](const QString& step) {
                                               if (step.endsWith(QLatin1String(" 100 %")))
                                                 partsSent = clock.elapsed() / 1000.0;
                                             }),
        3'600'000);
    const double ours = clock.elapsed() / 1000.0;
    const qint64 peak = statusKiB("VmHWM:");
    if (!key)
      state.SkipWithError("the chunked upload failed");

    clock.restart();
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"--silent", "--show-error", "--fail", "--cacert", cert, "-T", path,
                                        root.toString() + "/raw/big.zip", "-o", "/dev/null"});
    curl.waitForFinished(3'600'000);
    const double theirs = clock.elapsed() / 1000.0;
    if (curl.exitCode() != 0)
      state.SkipWithError("curl -T failed");
    state.counters["chunked_s"] = ours;
    state.counters["parts_sent_s"] = partsSent;
    state.counters["curl_T_s"] = theirs;
    state.counters["chunked_MiB_per_s"] = 1024.0 / ours;
    state.counters["curl_MiB_per_s"] = 1024.0 / theirs;
    state.counters["peak_above_idle_MiB"] = double(peak - idle) / 1024.0;
    state.counters["part_MiB"] = double(kPart >> 20);
  }
  server.kill();
  server.waitForFinished();
}
BENCHMARK(BM_ChunkedUpload1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
