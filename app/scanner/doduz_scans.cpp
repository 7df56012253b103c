/*
 * Finds the scan folders on the scanner and copies one of them to the local disk, through adb
 * processes whose results arrive as futures. A listing connects, runs one shell probe and turns
 * its lines into entries sorted by time. A download connects, lists the top level of the folder
 * and hands the names to a queue that a few workers empty side by side. The workers share one
 * Pulls record without a lock, because each step runs in the thread of the same context object.
 * Progress does not come from adb: a timer measures what has reached the local folder.
 */
#include "app/scanner/doduz_scans.h"

#include "app/common/cloud_request.h"
#include "app/scanner/doduz_installer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>

namespace quarlis::app {

namespace {

const QString kScansRoot = QStringLiteral("/home/sdcard/data");
// The number of pulls that run side by side in one download. Pulls::running must start at this
// value and pullNext() be called this many times, or the end is reported too early or never.
constexpr int kWorkers = 2;
constexpr int kProgressMs = 500;

// Every folder holding the capture software's project file, with its size
// and time; a name the shell could not give (du or stat failing) leaves 0.
const QString kListing = QStringLiteral(
    "for d in /home/sdcard/data/*/; do [ -f \"${d}project_parameters.json\" ] || continue; n=$(basename \"$d\"); "
    "echo \"$n|$(du -sb \"$d\" 2>/dev/null | cut -f1)|$(stat -c %Y \"$d\" 2>/dev/null)\"; done");

// An empty or unreadable field counts as 0, so a probe line with no size still gives an entry; "
// 4096 " gives 4096.
qint64 number(const QString& field)
{
  bool ok = false;
  const qint64 n = field.trimmed().toLongLong(&ok);
  return ok ? n : 0;
}

// Runs the private adb straight (no log, its output dropped); the exit
// code, -1 when it crashed or did not start.
QFuture<int> runAdb(QObject* owner, const QString& program, const QStringList& args)
{
  auto p = cloud::promise<int>();
  auto* adb = new QProcess(owner);
  adb->setProgram(program);
  adb->setArguments(args);
  adb->setProcessEnvironment(DoduzInstaller::_env());
  // With no input to read, adb cannot wait on a terminal. The two outputs go the same way, as
  // QProcess would otherwise keep in memory text that nobody reads.
  adb->setStandardInputFile(QProcess::nullDevice());
  adb->setStandardOutputFile(QProcess::nullDevice());
  adb->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(adb, &QProcess::finished, adb, [adb, p](int code, QProcess::ExitStatus status) {
    adb->deleteLater();
    cloud::resolve(p, status == QProcess::NormalExit ? code : -1);
  });
  // FailedToStart is the one error that finished() does not follow, so the future is resolved
  // here. A crash raises both signals, and letting it through would resolve the promise twice.
  QObject::connect(adb, &QProcess::errorOccurred, adb, [adb, p](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart)
      return;
    adb->deleteLater();
    cloud::resolve(p, -1);
  });
  adb->start();
  return p->future();
}

// What the workers of one download share.
struct Pulls {
  QString program, serial, remote, dest;
  QStringList entries;
  // Index of the next name to hand out; it only grows, so an entry whose pull failed is not tried
  // again.
  qsizetype next = 0;
  // Workers that have not yet found the queue empty; the one that brings it to 0 finishes `done`.
  int running = 0;
  bool ok = true;
  std::shared_ptr<QPromise<void>> done;
};

// One worker's step: it takes an entry, starts its pull and calls itself again when that ends.
// With three entries and two workers, entries 0 and 1 start at once, the first to end takes entry
// 2, and the other finds the queue empty and lowers `running` from 2 to 1.
void pullNext(QObject* owner, const std::shared_ptr<Pulls>& pulls)
{
  if (pulls->next >= pulls->entries.size()) {
    if (--pulls->running == 0)
      pulls->done->finish();
    return;
  }
  // Taken and advanced with no wait between: no entry is pulled twice.
  const QString entry = pulls->entries[pulls->next++];
  runAdb(owner, pulls->program,
         {QStringLiteral("-s"), pulls->serial, QStringLiteral("pull"), pulls->remote + '/' + entry, pulls->dest})
      .then(owner, [owner, pulls](int code) {
        // A failed entry marks the whole download as not complete, but the worker goes on with the
        // rest.
        if (code != 0)
          pulls->ok = false;
        pullNext(owner, pulls);
      });
}

}  // namespace

QVariantMap ScanEntry::toMap() const
{
  return {{QStringLiteral("name"), name}, {QStringLiteral("bytes"), bytes}, {QStringLiteral("mtime"), mtime}};
}

QVariantMap ScanDownload::toMap() const
{
  if (!attached)
    return {{QStringLiteral("ok"), false}};
  return {{QStringLiteral("ok"), ok}, {QStringLiteral("seconds"), seconds}, {QStringLiteral("dest"), dest}};
}

bool isPlainSegment(const QString& name)
{
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
    return false;
  // The category test adds the control characters from 0x80 to 0x9f, which the number checks let
  // through. Spaces and quotes pass, so a name still needs shellWord() in a shell line.
  return std::none_of(name.begin(), name.end(), [](QChar c) {
    return c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control;
  });
}

QString shellWord(const QString& text)
{
  // Between single quotes the shell takes everything literally except the quote itself, which is
  // written by closing, escaping and reopening: it's becomes 'it'\''s'.
  return '\'' + QString(text).replace('\'', QLatin1String("'\\''")) + '\'';
}

QList<ScanEntry> parseScanListing(const QString& out)
{
  QList<ScanEntry> scans;
  for (const QString& raw : QString(out).remove('\r').split('\n')) {
    QStringList fields = raw.trimmed().split('|');
    if (fields.size() < 3 || fields[0].isEmpty())
      continue;
    // Size and time are the last two fields: a "|" in a name stays in it.
    ScanEntry e;
    // Taken from the end, time before size: "a|b|2048|1700000000" gives that time, then 2048, and
    // leaves "a|b" as the name.
    e.mtime = number(fields.takeLast());
    e.bytes = number(fields.takeLast());
    e.name = fields.join('|');
    if (isPlainSegment(e.name))
      scans << e;
  }
  // The sort is stable, so scans of equal time keep the order of the listing; those with an
  // unknown time, 0, come after the dated ones.
  std::stable_sort(scans.begin(), scans.end(), [](const ScanEntry& a, const ScanEntry& b) { return a.mtime > b.mtime; });
  return scans;
}

// With a total of 200 MiB, 10 MiB at 500 ms gives 5 percent and 20 MiB/s. Then 30 MiB at 1000 ms
// is 40 MiB/s for that stretch, so the rate becomes 30, at 15 percent.
std::pair<int, double> ScanProgress::step(qint64 size, qint64 ms)
{
  const double dt = double(ms - m_lastMs) / 1000.0;
  // Two readings in the same millisecond keep the old rate, which avoids a division by zero.
  if (dt > 0) {
    const double instant = double(size - m_lastBytes) / 1048576.0 / dt;
    m_rate = m_rate == 0.0 ? instant : 0.5 * m_rate + 0.5 * instant;
  }
  m_lastBytes = size;
  m_lastMs = ms;
  // An unknown total stays at 0 percent, and a folder larger than expected stops at 100.
  const int percent = m_total < 1 ? 0 : int(std::clamp<qint64>(size * 100 / m_total, 0, 100));
  return {percent, rate()};
}

qint64 DoduzInstaller::_dirSize(const QString& path)
{
  if (!QFileInfo(path).isDir())
    return 0;
  qint64 total = 0;
  QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo f = it.nextFileInfo();
    // Links are left out, so a target's size is not added to the bytes received.
    if (f.isFile() && !f.isSymLink())
      total += f.size();
  }
  return total;
}

// A scanner that cannot be reached gives an empty list, the same as one that holds no scan.
QFuture<QList<ScanEntry>> DoduzInstaller::listScans(const QString& address)
{
  QObject* context = m_alive.get();
  const QString serial = _serial(address);
  return connect(address)
      .then(context,
            [this, serial](bool attached) {
              if (!attached)
                return QtFuture::makeReadyFuture(QList<ScanEntry>());
              return _adb({QStringLiteral("-s"), serial, QStringLiteral("shell"), kListing}, true)
                  .then([](const AdbResult& r) { return parseScanListing(r.out); });
            })
      .unwrap();
}

QFuture<ScanDownload> DoduzInstaller::downloadScan(const QString& address, const QString& name,
                                                   const QString& destParent,
                                                   std::function<void(int, double, const QString&)> onProgress,
                                                   qint64 totalBytes)
{
  // Nothing but one plain folder name may reach a path here or there.
  if (!isPlainSegment(name))
    return QtFuture::makeReadyFuture(ScanDownload{});
  // The continuations, the timer and the pull processes all hang on this object: once it is
  // destroyed, none of them reports any more.
  QObject* context = m_alive.get();
  return connect(address)
      .then(context,
            [this, context, address, name, destParent, onProgress, totalBytes](bool attached) {
              if (!attached)
                return QtFuture::makeReadyFuture(ScanDownload{});
              auto pulls = std::make_shared<Pulls>();
              pulls->program = _ensureAdb();
              pulls->serial = _serial(address);
              pulls->remote = kScansRoot + '/' + name;
              pulls->dest = destParent + '/' + name;
              pulls->done = cloud::promise<void>();
              // The folder must exist before the workers start: adb puts an entry inside an
              // existing folder, but would take a missing one as the new name of the entry.
              QDir().mkpath(pulls->dest);
              auto clock = std::make_shared<QElapsedTimer>();
              clock->start();
              // adb passes this line to the scanner's shell, hence the quoting. -A also lists
              // hidden entries, without "." and "..".
              return _adb({QStringLiteral("-s"), pulls->serial, QStringLiteral("shell"),
                           QStringLiteral("ls -1A -- ") + shellWord(pulls->remote)},
                          true)
                  .then(context,
                        [context, pulls, clock, destParent, onProgress, totalBytes](const AdbResult& listing) {
                          for (const QString& line : QString(listing.out).remove('\r').split('\n')) {
                            // The line is tested without trimming, because spaces at either end
                            // belong to the name.
                            if (line.isEmpty())
                              continue;
                            // Kept out, and the download not complete.
                            if (!isPlainSegment(line))
                              pulls->ok = false;
                            else
                              pulls->entries << line;
                          }
                          // Names from a failed listing may be partial, so they are dropped and
                          // the whole folder is pulled below instead.
                          if (listing.exitCode != 0)
                            pulls->entries.clear();
                          auto progress = std::make_shared<ScanProgress>(totalBytes);
                          auto* timer = new QTimer(context);
                          QObject::connect(timer, &QTimer::timeout, timer, [pulls, clock, progress, onProgress] {
                            const auto [percent, rate] = progress->step(_dirSize(pulls->dest), clock->elapsed());
                            if (onProgress)
                              onProgress(percent, rate, QString());
                          });
                          timer->start(kProgressMs);
                          QFuture<void> transfers;
                          // This pull targets the parent folder: given the existing scan folder,
                          // adb would nest a second folder of the same name in it.
                          if (pulls->entries.isEmpty()) {
                            // adb makes the folder itself.
                            transfers = runAdb(context, pulls->program,
                                               {QStringLiteral("-s"), pulls->serial, QStringLiteral("pull"),
                                                pulls->remote, destParent})
                                            .then(context, [pulls](int code) { pulls->ok = pulls->ok && code == 0; });
                          } else {
                            // Set in full before the first call: with a single entry the second
                            // worker finds nothing and counts down to 1 at once, while the first
                            // is still pulling.
                            pulls->running = kWorkers;
                            for (int w = 0; w < kWorkers; ++w)
                              pullNext(context, pulls);
                            transfers = pulls->done->future();
                          }
                          return transfers.then(context, [pulls, clock, progress, timer, onProgress] {
                            // Stopped before the final report, so that no later tick can follow
                            // the 100 percent.
                            timer->stop();
                            timer->deleteLater();
                            const qint64 micros = clock->nsecsElapsed() / 1000;
                            // The measured size can end below the expected total, so the full
                            // percentage is sent outright, and only when everything succeeded.
                            if (pulls->ok && onProgress)
                              onProgress(100, progress->rate(), QString());
                            return ScanDownload{true, pulls->ok, micros / 1000000, pulls->dest};
                          });
                        })
                  .unwrap();
            })
      .unwrap();
}

}  // namespace quarlis::app
