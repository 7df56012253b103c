// A 1 GiB file sent in 64 MiB parts to the fake service (its own process,
// on loopback, over TLS), beside curl -T of the same file in one PUT; and
// the client's peak memory above idle during the upload, which must stay
// below one part (parts are streamed from the file, never held whole).
// Then a splat job of a 1 GiB dataset with neither parts nor FTPS on offer:
// its direct multipart submission must stream the archive too (target: a
// few MiB above idle).
#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/net_service.h"
#include "testing/fakecloud/fake_cloud.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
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

void ensureApp()
{
  static int argc = 1;
  static char name[] = "bench_cloud_upload";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

// 1 GiB that no compressor shrinks much.
void writeBigFile(const QString& path)
{
  constexpr qint64 kSize = 1LL << 30;
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  QByteArray block(1 << 20, Qt::Uninitialized);
  quint64 x = 88172645463325252ull;
  for (qint64 i = 0; i < kSize / block.size(); ++i) {
    for (int j = 0; j < block.size(); j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + j, &x, 8);
    }
    f.write(block);
  }
}

// The fake service in its own process, trusted by this one; its root and
// certificate file.
std::optional<std::pair<QUrl, QString>> startService(QProcess& server, const QStringList& args)
{
  server.start(QString::fromStdString(quarlis::testing::binaryPath("testing/fakecloud/fakecloud")), args);
  if (!server.waitForReadyRead(30000))
    return std::nullopt;
  const QList<QByteArray> line = server.readLine().trimmed().split(' ');
  const QUrl root(QString::fromUtf8(line.value(0)));
  const QString cert = QString::fromUtf8(line.value(1));
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificates(cert);
  QSslConfiguration::setDefaultConfiguration(conf);
  quarlis::app::setServiceHost(root);
  return std::pair{root, cert};
}

void restartPeak()
{
  QFile reset(QStringLiteral("/proc/self/clear_refs"));
  if (reset.open(QIODevice::WriteOnly))
    reset.write("5");  // restarts the peak count at the current size
}

void BM_ChunkedUpload1GiB(benchmark::State& state)
{
  ensureApp();
  constexpr qint64 kPart = 64LL << 20;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.zip"));
  writeBigFile(path);
  QProcess server;
  const auto service = startService(server, {QString::number(kPart)});
  if (!service) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  const auto& [root, cert] = *service;

  for (auto _ : state) {
    const qint64 idle = statusKiB("VmRSS:");
    restartPeak();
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

void BM_DirectMultipart1GiB(benchmark::State& state)
{
  ensureApp();
  QTemporaryDir dir;
  const QString dataset = dir.filePath(QStringLiteral("Salle_colmap"));
  QDir().mkpath(dataset + QStringLiteral("/images"));
  QDir().mkpath(dataset + QStringLiteral("/sparse/0"));
  writeBigFile(dataset + QStringLiteral("/images/big.png"));
  QFile cams(dataset + QStringLiteral("/sparse/0/cameras.txt"));
  cams.open(QIODevice::WriteOnly);
  cams.write("cams");
  cams.close();
  QProcess server;
  const auto service = startService(
      server, {"--always", "r2_start", "503", R"({"ok":false})", "--always", "ftp", "200", R"({"ok":false})",
               "--always", "submit", "200", R"({"ok":true,"project_id":12,"job_id":340})", "--always", "status", "200",
               R"({"status":"processing","job":{"status":"processing"}})"});
  if (!service) {
    state.SkipWithError("the fake service did not start");
    return;
  }
  using quarlis::app::CloudJob;
  for (auto _ : state) {
    CloudJob* job = CloudJob::spawn();
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 idle = 0;
    double upload = 0;
    // From the archive's upload on, until the service holds the submission.
    QObject::connect(job, &CloudJob::changed, &loop, [&] {
      if (job->phase == QLatin1String("upload") && !clock.isValid()) {
        idle = statusKiB("VmRSS:");
        restartPeak();
        clock.start();
      } else if (job->phase != QLatin1String("upload") && clock.isValid()) {
        upload = clock.elapsed() / 1000.0;
        loop.quit();
      }
      if (!job->active())
        loop.quit();
    });
    job->start(dataset, QStringLiteral("tok-7f3a9c"), false, {});
    loop.exec();
    const qint64 peak = statusKiB("VmHWM:");
    if (job->error || upload == 0) {
      state.SkipWithError(("the direct submission failed: " + job->error.value_or(job->phase)).toStdString().c_str());
      break;
    }
    state.counters["upload_s"] = upload;
    state.counters["peak_above_idle_MiB"] = double(peak - idle) / 1024.0;
  }
  server.kill();
  server.waitForFinished();
}
BENCHMARK(BM_DirectMultipart1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
