/*
 * Polls the account's server-side jobs and fetches finished results into the folders registered
 * for them. start() sets a timer on refresh(), which runs one CloudRefresh: it gets the token,
 * lists the jobs and walks them in order, turning changes into events, results without a folder
 * into the awaiting list, and the rest into downloads that are checked, unzipped into a hidden
 * folder and moved into place. What was seen, asked, wanted and done is kept in the preferences,
 * so it outlives the process. assign() and assignMany() write there first and then refresh; a
 * refresh() called while one is under way joins it.
 */
#include "app/cloud/cloud_jobs.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/zip_check.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/startup_steps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>

namespace quarlis::app {

using cloud::Answer;
using cloud::Exchange;
using cloud::Unreadable;

// These hooks are empty until something sets them, so they are tested before each call.
std::function<void(const QString&)> CloudJobs::onResultDownloaded;
std::function<void(const CloudExtraction&)> CloudJobs::onPickDestination;
std::function<void(const std::vector<CloudExtraction>&)> CloudJobs::onPickDestinations;

namespace {

// Time of the first listing on this machine. Without a valid value the next refresh takes all
// listed jobs as already handled.
const QString kSince = QStringLiteral("cloudjob_since");
// Ids that need no fetch: those fetched, and those already there at the first listing.
const QString kDone = QStringLiteral("cloudjob_done");
// Ids whose missing folder has been announced by an event, so that it happens once.
const QString kAsked = QStringLiteral("cloudjob_asked");
// The last status seen for each id, against which a turn to "error" is noticed.
const QString kSeen = QStringLiteral("cloudjob_seen");
// The folder registered for each id.
const QString kDest = QStringLiteral("cloudjob_dest");
// Ids given a folder by assign() or assignMany() and not fetched yet; they are exempt from the age
// test.
const QString kWanted = QStringLiteral("cloudjob_wanted");
// Which parts to fetch for each id: "clouds", "scan", or both with "all".
const QString kFilter = QStringLiteral("cloudjob_filter");

// True for a JSON true or the number 1. A string "1", another number or a missing field gives
// false.
bool flag(const QJsonValue& v) { return (v.isBool() && v.toBool()) || (v.isDouble() && v.toDouble() == 1); }

QSet<QString> readSet(const QString& key)
{
  const QStringList list = Prefs::value(key).toStringList();
  return QSet<QString>(list.begin(), list.end());
}

void writeSet(const QString& key, const QSet<QString>& set)
{
  QStringList list(set.begin(), set.end());
  // Sorted, because the order of a hash set varies and the stored list should not.
  list.sort();
  Prefs::setValue(key, list);
}

QJsonObject readMap(const QString& key)
{
  // A missing or unreadable value gives an empty map rather than an error.
  const QJsonDocument doc = QJsonDocument::fromJson(Prefs::value(key).toString().toUtf8());
  return doc.isObject() ? doc.object() : QJsonObject();
}

void writeMap(const QString& key, const QJsonObject& map)
{
  Prefs::setValue(key, QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact)));
}

QString keyOf(qint64 id) { return QString::number(id); }

// Removes what is at `path` without following a link: a link goes as a link.
void removeItem(const QString& path)
{
  const QFileInfo info(path);
  // isDir() follows links, so the link test has to come first: a link to a folder would otherwise
  // have the folder behind it emptied.
  if (info.isSymLink() || !info.isDir())
    QFile::remove(path);
  else
    QDir(path).removeRecursively();  // does not descend into links
}

// Moves `from` to `to`, replacing what is there.
bool replaceItem(const QString& from, const QString& to)
{
  const QFileInfo there(to);
  // exists() is false for a link that points nowhere, yet the link would still block the rename,
  // hence the second test.
  if (there.exists() || there.isSymLink())
    removeItem(to);
  return QDir().rename(from, to);
}

// Moves the content of `from` into `to` as unzip -o would write it: folders
// merged, files replaced; a link in `to` is replaced, never written through.
bool mergeInto(const QString& from, const QString& to)
{
  const QFileInfoList entries =
      QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString target = to + '/' + entry.fileName();
    const QFileInfo there(target);
    // Two folders of the same name are merged, so files found only in the target stay: with a/x
    // there and a/y arriving, both remain. In the other cases the entry replaces what is there.
    if (entry.isDir() && there.isDir() && !there.isSymLink()) {
      if (!mergeInto(entry.filePath(), target))
        return false;
      continue;
    }
    if (!replaceItem(entry.filePath(), target))
      return false;
  }
  return true;
}

// Creates `relative` below `root`, a link on the way replaced by a folder so
// that nothing is written outside `root`.
bool makeFolderBelow(const QString& root, const QString& relative)
{
  // The root itself is taken as it is, links included; the steps below it are the ones checked.
  if (!QDir().mkpath(root))
    return false;
  QString path = root;
  // One step at a time, since mkpath would follow a link on the way. "EXPORT_quarlis/cloud_81"
  // takes two steps; an empty path takes none and leaves just the root.
  for (const QString& step : relative.split('/', Qt::SkipEmptyParts)) {
    path += '/' + step;
    const QFileInfo info(path);
    if (info.isSymLink())
      QFile::remove(path);
    // A fresh QFileInfo, because `info` may still hold what it read before the link was removed.
    if (!QFileInfo(path).isDir() && !QDir().mkdir(path))
      return false;
  }
  return true;
}

// Every file below `root` dated now (links left alone); stops at the first failure.
void touchAll(const QString& root)
{
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (it.fileInfo().isSymLink())
      continue;
    // A null time pointer sets access and modification time to now, where unzip would have left
    // the dates stored in the archive.
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
      return;
  }
}

struct FetchFailed {
  QString text;
};

}  // namespace

bool CloudExtraction::running() const
{
  return status == QLatin1String("queued") || status == QLatin1String("processing") ||
         status == QLatin1String("uploaded");
}

// Reads one listing entry leniently: a missing field gets a default instead of failing, and an
// absent id becomes 0.
CloudExtraction CloudExtraction::fromJson(const QJsonObject& o)
{
  CloudExtraction e;
  e.hasScan = flag(o.value(QStringLiteral("has_scan")));
  e.scanMb = cloud::number(o, QStringLiteral("scan_mb")).value_or(0);
  e.id = qint64(std::trunc(cloud::number(o, QStringLiteral("id")).value_or(0)));
  e.name = cloud::text(o, QStringLiteral("name")).value_or(QString());
  // The kind decides where the result goes: "stitch360" is unpacked into the chosen folder itself,
  // other kinds into a subfolder of their own.
  e.kind = cloud::text(o, QStringLiteral("kind")).value_or(QStringLiteral("lidar"));
  // job_status wins; the project's own status is used when it is absent.
  e.status = cloud::text(o, QStringLiteral("job_status"))
                 .value_or(cloud::text(o, QStringLiteral("status")).value_or(QString()));
  e.progress = cloud::number(o, QStringLiteral("job_progress")).value_or(0);
  e.hasResult = flag(o.value(QStringLiteral("has_result")));
  e.resultMb = cloud::number(o, QStringLiteral("result_mb")).value_or(0);
  // The space between date and time becomes a T and a Z is added, so that the time is read as UTC
  // and not as local time. An unreadable time leaves createdAt empty, and next() then does not
  // skip the job for its age.
  if (const QJsonValue created = o.value(QStringLiteral("created_at")); created.isString()) {
    QString text = created.toString();
    if (const qsizetype space = text.indexOf(' '); space >= 0)
      text[space] = 'T';
    QDateTime when = QDateTime::fromString(text + 'Z', Qt::ISODateWithMs);
    if (when.isValid())
      e.createdAt = when.toUTC();
  }
  // An error text of blanks counts as none.
  if (const QJsonValue error = o.value(QStringLiteral("error_msg")); error.isString() && !error.toString().trimmed().isEmpty())
    e.errorMsg = error.toString();
  return e;
}

// One refresh: lists the jobs, then walks them in order, fetching one at a
// time; `finished` is called once at the end.
class CloudRefresh : public std::enable_shared_from_this<CloudRefresh> {
 public:
  CloudRefresh(CloudJobs& jobs, std::function<void()> finished) : m_jobs(jobs), m_finished(std::move(finished)) {}

  void run()
  {
    // Nobody else holds this object once refresh() returns: the pointer caught by each callback
    // keeps it alive until the last step. It must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    cloud::after(DidazEvidi::token(), [self](std::optional<QString> token) {
      if (!token || token->isEmpty()) {
        // Without a token the known jobs are dropped, but the preferences and the awaiting list
        // stay as they are.
        self->m_jobs.m_jobs.clear();
        emit self->m_jobs.jobsChanged();
        self->m_finished();
        return;
      }
      self->m_token = *token;
      self->list();
    });
  }

 private:
  void list()
  {
    Exchange e;
    e.url = DidazEvidi::actionUrl(QStringLiteral("lidar_list"));
    e.token = m_token;
    e.headTimeoutSec = 20;
    auto self = shared_from_this();
    cloud::call(std::move(e), [self](Answer answer) {
      std::vector<CloudExtraction> listed;
      // The listing is taken whole or not at all: a failed call, a refusal or one entry that is no
      // object leaves the former job list in place.
      try {
        if (!answer.ok())
          throw Unreadable("reseau");
        const QJsonObject o = cloud::jsonObject(answer.body);
        const QJsonValue projects = o.value(QStringLiteral("projects"));
        if (!cloud::isOk(o) || !projects.isArray())
          throw Unreadable("refus");
        for (const QJsonValue& entry : projects.toArray()) {
          if (!entry.isObject())
            throw Unreadable("entrée");
          listed.push_back(CloudExtraction::fromJson(entry.toObject()));
        }
      } catch (const Unreadable&) {
        // Failure has to end the refresh too; otherwise it would stay in flight and later calls
        // would join it forever.
        self->m_finished();
        return;
      }
      self->listed(std::move(listed));
    });
  }

  void listed(std::vector<CloudExtraction> list)
  {
    m_jobs.m_jobs = std::move(list);
    emit m_jobs.jobsChanged();
    // Read once the listing is in, so that folders assigned while the request was under way
    // already count.
    m_done = readSet(kDone);
    m_asked = readSet(kAsked);
    m_wanted = readSet(kWanted);
    m_seen = readMap(kSeen);
    m_dest = readMap(kDest);
    const QDateTime since = QDateTime::fromString(Prefs::value(kSince).toString(), Qt::ISODateWithMs);
    // First listing on this machine: the jobs found are recorded as done and seen, without events
    // or downloads, so that old results do not all come in at once.
    if (!since.isValid()) {
      Prefs::setValue(kSince, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
      for (const CloudExtraction& job : m_jobs.m_jobs) {
        m_done.insert(keyOf(job.id));
        m_seen.insert(keyOf(job.id), job.status);
      }
      writeSet(kDone, m_done);
      end(false);
      return;
    }
    m_since = since.toUTC();
    // A copy for the walk, whose index must stay valid across the downloads in between.
    m_list = m_jobs.m_jobs;
    next(0);
  }

  // Walks on from `index` until a job has to be fetched, then returns; the fetch calls next(index
  // + 1) whether it succeeds or fails. That is what keeps downloads one at a time.
  void next(size_t index)
  {
    for (; index < m_list.size(); ++index) {
      const CloudExtraction& job = m_list[index];
      const QString key = keyOf(job.id);
      // Jobs older than the first listing are left alone unless a folder was assigned to them, but
      // their status is still noted.
      if (job.createdAt && *job.createdAt < m_since && !m_wanted.contains(key)) {
        m_seen.insert(key, job.status);
        continue;
      }
      // Read before the line below overwrites it; otherwise no change of status could be seen.
      const QString previous = m_seen.value(key).toString();
      m_seen.insert(key, job.status);
      if (job.status == QLatin1String("error")) {
        // One event per turn to "error": "processing" then "error" raises it, "error" again does
        // not. A job first seen in error raises it too, as its former status is empty.
        if (previous != QLatin1String("error"))
          m_jobs.pushEvent({true, false, job, std::nullopt, std::nullopt});
        continue;
      }
      if (job.status != QLatin1String("done") || !job.hasResult || m_done.contains(key))
        continue;
      const QString folder = m_dest.value(key).toString();
      // A registered folder that no longer exists counts as none, so the job goes back to waiting.
      if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        fetch(job, folder, index);
        return;
      }
      m_waiting.push_back(job);
      // The job joins the waiting list at each refresh, but the event asking for a folder comes
      // once, even after a restart, since the set is stored at once.
      if (!m_asked.contains(key)) {
        m_asked.insert(key);
        writeSet(kAsked, m_asked);
        m_jobs.pushEvent({false, true, job, std::nullopt, std::nullopt});
      }
    }
    end(true);
  }

  void end(bool looped)
  {
    // After the first listing there was no walk, so the awaiting list is left as it was.
    if (looped)
      m_jobs.setAwaiting(std::move(m_waiting));
    writeMap(kSeen, m_seen);
    Prefs::sync();
    m_finished();
  }

  // The steps of a fetch, each continuing with the next or failing the whole.
  using Step = std::function<void(std::function<void()> next, std::function<void(QString)> fail)>;

  // Builds the steps for one job, the scan before the result, and runs them in turn. The job
  // counts as done when the last step has succeeded.
  void fetch(const CloudExtraction& job, const QString& folder, size_t index)
  {
    const QString key = keyOf(job.id);
    const bool stitch = job.kind == QLatin1String("stitch360");
    // Without a stored filter both parts are fetched. "clouds" leaves out the scan, "scan" leaves
    // out the result.
    const QString filter = readMap(kFilter).value(key).toString(QStringLiteral("all"));
    // Job 91 in /p goes to /p/EXPORT_quarlis/cloud_91; a stitch360 job goes to /p itself.
    const QString target = stitch ? folder : folder + QStringLiteral("/EXPORT_quarlis/cloud_") + key;
    std::vector<Step> steps;
    auto self = shared_from_this();
    if (!stitch && filter != QLatin1String("clouds") && job.hasScan)
      steps.push_back([self, job, folder](auto next, auto fail) { self->downloadScan(job, folder, next, fail); });
    if (filter != QLatin1String("scan"))
      steps.push_back([self, job, folder, stitch](auto next, auto fail) {
        self->download(job, folder, stitch ? QString() : QStringLiteral("EXPORT_quarlis/cloud_") + keyOf(job.id),
                       next, fail);
      });
    auto finish = [self, job, key, target, folder, index] {
      // Stored here and nowhere earlier in the fetch, so one that was interrupted or failed is
      // tried again at a later refresh.
      self->m_done.insert(key);
      writeSet(kDone, self->m_done);
      // The wish is fulfilled, so the job falls under the age test again.
      if (self->m_wanted.remove(key))
        writeSet(kWanted, self->m_wanted);
      Prefs::sync();
      if (CloudJobs::onResultDownloaded)
        CloudJobs::onResultDownloaded(target);
      self->m_jobs.pushEvent({false, false, job, target, folder});
      self->m_jobs.setDownloading(std::nullopt);
      self->next(index + 1);
    };
    // A failure is logged, raises no event and does not stop the walk. The job stays out of the
    // done set and keeps its folder, so a later refresh tries it again.
    auto fail = [self, job, index](QString why) {
      qInfo("cloud job %lld: fetch failed: %s", qlonglong(job.id), qUtf8Printable(why));
      self->m_jobs.setDownloading(std::nullopt);
      self->next(index + 1);
    };
    runSteps(std::make_shared<std::vector<Step>>(std::move(steps)), 0, finish, fail);
  }

  // Each step gets the run of the following one as its continuation. The shared pointer keeps the
  // list alive while a step waits for the network or for unzip.
  static void runSteps(std::shared_ptr<std::vector<Step>> steps, size_t at, std::function<void()> finish,
                       std::function<void(QString)> fail)
  {
    if (at == steps->size()) {
      finish();
      return;
    }
    (*steps)[at]([steps, at, finish, fail] { runSteps(steps, at + 1, finish, fail); }, fail);
  }

  // GETs `url` into `path` chunk by chunk; `headLimit` bounds the wait for the answer.
  void fetchInto(const QUrl& url, const QString& path, const CloudExtraction& job, const QString& label,
                 int headLimit, std::function<void(Answer)> done)
  {
    // Set before the first byte, so that listeners show the download at 0 while the service
    // prepares its answer.
    m_jobs.setDownloading(CloudDownload{job.id, label, 0.0});
    // The exchange holds a bare pointer to this file; the completion callback shares ownership, so
    // the file lives until the transfer has ended.
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      Answer failed;
      failed.failure = Answer::Failure::other;
      failed.errorText = file->errorString();
      // Reported from the event loop, so that `done` does not run inside this call.
      QTimer::singleShot(0, &m_jobs, [done, failed] { done(failed); });
      return;
    }
    Exchange e;
    e.url = url;
    e.token = m_token;
    e.headTimeoutSec = headLimit;
    e.sink = file.get();
    QPointer<CloudJobs> jobs(&m_jobs);
    e.onReceived = [jobs, id = job.id, label](qint64 received, qint64 length) {
      // Without an announced length there is no share to show and nothing to divide by. 50 bytes
      // of 200 give 0.25.
      if (jobs && length > 0)
        jobs->setDownloading(CloudDownload{id, label, double(received) / double(length)});
    };
    cloud::call(std::move(e), [file, done](Answer answer) {
      // Closed first, which writes out buffered bytes: `done` goes on to read the archive from
      // disk.
      file->close();
      done(std::move(answer));
    });
  }

  // Unpacks a checked archive into a fresh hidden folder (deleted first).
  void unpack(const QString& archive, const QString& staging, std::function<void()> next,
              std::function<void(QString)> fail)
  {
    // An interrupted run may have left this folder behind, and mkdir would then fail.
    removeItem(staging);
    // The archive is checked before anything is unpacked. Each failure below deletes it, so no zip
    // stays in the user's folder.
    if (const std::optional<QString> refusal = zipRefusal(archive)) {
      QFile::remove(archive);
      fail(*refusal);
      return;
    }
    if (!QDir().mkdir(staging)) {
      QFile::remove(archive);
      fail(QStringLiteral("dossier de dépaquetage"));
      return;
    }
    // -o overwrites without asking; a question about a repeated name would leave unzip waiting for
    // an answer.
    cloud::runProgram(QStringLiteral("unzip"), {QStringLiteral("-o"), QStringLiteral("-q"), archive, QStringLiteral("-d"), staging},
                      QString(), [archive, staging, next, fail](cloud::ProgramRun run) {
                        QFile::remove(archive);
                        if (!run.ok()) {
                          removeItem(staging);
                          fail(l10n::tr("cloud_dl_incomplete") + QStringLiteral(" (unzip: ") + run.errorText + ')');
                          return;
                        }
                        next();
                      });
  }

  void download(const CloudExtraction& job, const QString& folder, const QString& relative, std::function<void()> next,
                std::function<void(QString)> fail)
  {
    // An empty `relative` means the chosen folder itself.
    const QString target = relative.isEmpty() ? folder : folder + '/' + relative;
    if (!makeFolderBelow(folder, relative)) {
      m_jobs.setDownloading(CloudDownload{job.id, job.name, 0.0});
      fail(QStringLiteral("dossier ") + target);
      return;
    }
    const QString key = keyOf(job.id);
    const QString archive = target + QStringLiteral("/cloud_") + key + QStringLiteral(".zip");
    // The staging folder lies inside the target, so the later moves are renames within one file
    // system and copy no data.
    const QString staging = target + QStringLiteral("/.cloud_") + key;
    auto self = shared_from_this();
    fetchInto(DidazEvidi::actionUrl(QStringLiteral("result"), job.id), archive, job, job.name, 0,
              [self, archive, staging, target, next, fail](Answer answer) {
                // ok() tells that an answer came; its HTTP status is a separate matter. The body
                // of an error answer has been written to the file as well, so it is removed.
                if (!answer.ok() || answer.status != 200) {
                  QFile::remove(archive);
                  fail(answer.ok() ? QStringLiteral("HTTP ") + QString::number(answer.status) : answer.errorText);
                  return;
                }
                // 900 bytes received of 1000 announced is a failure. Without an announced length
                // the comparison is left out, and the check of the archive has to notice a cut
                // file.
                if (answer.length >= 1 && answer.received != answer.length) {
                  QFile::remove(archive);
                  fail(l10n::tr("cloud_dl_incomplete"));
                  return;
                }
                self->unpack(archive, staging, [staging, target, next, fail] {
                  // The staging folder goes in either case. A failed merge may have moved some
                  // files already; the next attempt replaces them.
                  const bool moved = mergeInto(staging, target);
                  removeItem(staging);
                  if (!moved) {
                    fail(QStringLiteral("déplacement vers ") + target);
                    return;
                  }
                  touchAll(target);
                  next();
                }, fail);
              });
  }

  // Fetches the scan into the chosen folder itself, not into the job's subfolder.
  void downloadScan(const CloudExtraction& job, const QString& folder, std::function<void()> next,
                    std::function<void(QString)> fail)
  {
    const QString key = keyOf(job.id);
    QDir().mkpath(folder);
    const QString archive = folder + QStringLiteral("/scan_") + key + QStringLiteral(".zip");
    const QString staging = folder + QStringLiteral("/.scan_") + key;
    auto self = shared_from_this();
    fetchInto(DidazEvidi::actionUrl(QStringLiteral("scan"), job.id), archive, job,
              job.name + QStringLiteral(" — scan"), 120, [self, archive, staging, folder, next, fail](Answer answer) {
                if (!answer.ok() || answer.status != 200 || (answer.length > 0 && answer.received < answer.length)) {
                  QFile::remove(archive);
                  fail(l10n::tr("cloud_dl_incomplete"));
                  return;
                }
                self->unpack(archive, staging, [staging, folder, next, fail] {
                  QFileInfoList items;
                  for (const QFileInfo& e : QDir(staging).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                        QDir::NoDotAndDotDot))
                    if (!e.fileName().startsWith('.'))
                      items << e;
                  // A single folder around everything is peeled off: scan/a and scan/b arrive as a
                  // and b. Its hidden entries are moved too. A link to a folder is not opened.
                  if (items.size() == 1 && items.first().isDir() && !items.first().isSymLink())
                    items = QDir(items.first().filePath())
                                .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
                  // Replaces whole items, unlike mergeInto: a folder of the same name gives way
                  // entirely to the new one.
                  for (const QFileInfo& item : items)
                    if (!replaceItem(item.filePath(), folder + '/' + item.fileName())) {
                      removeItem(staging);
                      fail(QStringLiteral("déplacement de ") + item.fileName());
                      return;
                    }
                  // Removed before the dates are set, so that touchAll does not walk the
                  // leftovers.
                  removeItem(staging);
                  touchAll(folder);
                  next();
                }, fail);
              });
  }

  CloudJobs& m_jobs;
  std::function<void()> m_finished;
  QString m_token;
  std::vector<CloudExtraction> m_list;
  // Working copies of the stored sets, each written back as soon as the walk changes it; m_seen is
  // written once, in end().
  QSet<QString> m_done, m_asked, m_wanted;
  QJsonObject m_seen, m_dest;
  QDateTime m_since;
  // Gathered during the walk and handed over in end(), so listeners get the complete list in one
  // change.
  std::vector<CloudExtraction> m_waiting;
};

CloudJobs& CloudJobs::instance()
{
  // Never deleted, so callbacks that arrive while the program closes still find it.
  static CloudJobs* jobs = new CloudJobs();
  return *jobs;
}

void CloudJobs::start()
{
  // A second call does nothing. With the variable set there is no timer, and tests call refresh()
  // themselves.
  if (m_timer || qEnvironmentVariableIsSet("QUARLIS_TEST_HARNESS"))
    return;
  m_timer = new QTimer(this);
  // A tick during a long download joins the running refresh instead of starting another.
  m_timer->setInterval(90 * 1000);
  connect(m_timer, &QTimer::timeout, this, [this] { (void)refresh(); });
  m_timer->start();
  (void)refresh();
}

// The future tells that the refresh has ended, not that it succeeded: a failed listing finishes it
// as well.
QFuture<void> CloudJobs::refresh()
{
  if (m_inFlight)
    return *m_inFlight;
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  const QFuture<void> future = promise->future();
  // Set before run(), so that a refresh ending at once finds it and can clear it.
  m_inFlight = future;
  const quint64 serial = ++m_refreshes;
  auto refresh = std::make_shared<CloudRefresh>(*this, [this, promise, serial] {
    // Cleared before the promise finishes: a continuation that calls refresh() again, as
    // refreshUntilFetched does, then starts a new one instead of joining the one just ended. The
    // serial keeps an older refresh from clearing a newer one.
    if (m_inFlight && m_refreshes == serial)
      m_inFlight.reset();
    promise->finish();
  });
  refresh->run();
  return future;
}

void CloudJobs::pushEvent(CloudExtractionEvent event)
{
  m_events.push_back(std::move(event));
  // One event is current at a time; further ones queue until the consumer calls consumeEvent().
  if (!m_event)
    consumeEvent();
}

void CloudJobs::consumeEvent()
{
  m_event.reset();
  if (!m_events.empty()) {
    m_event = std::move(m_events.front());
    m_events.pop_front();
  }
  // Emitted even when the queue was empty, so that listeners see the current event go.
  emit eventChanged();
}

void CloudJobs::registerDestination(qint64 id, const QString& folder)
{
  QJsonObject dest = readMap(kDest);
  dest.insert(keyOf(id), folder);
  writeMap(kDest, dest);
  Prefs::sync();
}

void CloudJobs::setDownloading(std::optional<CloudDownload> d)
{
  // Clearing what is already clear raises no signal.
  if (!d && !m_downloading)
    return;
  m_downloading = std::move(d);
  emit downloadingChanged();
}

void CloudJobs::setAwaiting(std::vector<CloudExtraction> list)
{
  m_awaiting = std::move(list);
  emit awaitingChanged();
}

// Takes the jobs out at once, so that the request for a folder disappears before the refresh has
// run.
void CloudJobs::dropAwaiting(const QSet<qint64>& ids)
{
  std::vector<CloudExtraction> kept;
  for (const CloudExtraction& job : m_awaiting)
    if (!ids.contains(job.id))
      kept.push_back(job);
  setAwaiting(std::move(kept));
}

namespace {

// Waits for one refresh, and for one more when a job is still not fetched:
// the first may have joined a refresh that began before the preferences changed.
QFuture<void> refreshUntilFetched(CloudJobs& jobs, QSet<QString> keys)
{
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  cloud::after(jobs.refresh(), [&jobs, promise, keys] {
    // Read from the preferences again, where the walk stores each job it has fetched.
    const QSet<QString> done = readSet(kDone);
    bool missing = false;
    for (const QString& key : keys)
      missing = missing || !done.contains(key);
    if (!missing) {
      promise->finish();
      return;
    }
    // The second refresh is the last: the future finishes even when a fetch failed, so its end
    // does not prove that the files are there.
    cloud::after(jobs.refresh(), [promise] { promise->finish(); });
  });
  return promise->future();
}

}  // namespace

// All preferences are written before the refresh, because the walk reads its folders and sets from
// there.
QFuture<void> CloudJobs::assign(const CloudExtraction& job, const QString& folder, bool redownload, const QString& filter)
{
  const QString key = keyOf(job.id);
  registerDestination(job.id, folder);
  // Without this a job already fetched would be passed over in the walk.
  if (redownload) {
    QSet<QString> done = readSet(kDone);
    done.remove(key);
    writeSet(kDone, done);
  }
  QSet<QString> wanted = readSet(kWanted);
  // Lets the job through even when it is older than the first listing.
  wanted.insert(key);
  writeSet(kWanted, wanted);
  QJsonObject filters = readMap(kFilter);
  filters.insert(key, filter);
  writeMap(kFilter, filters);
  Prefs::sync();
  dropAwaiting({job.id});
  return refreshUntilFetched(*this, {key});
}

// Writes the choices for several jobs at once and waits for one common refresh. The done set is
// not touched, so a job already fetched is not fetched again. When an id occurs twice, its last
// entry wins.
QFuture<void> CloudJobs::assignMany(const std::vector<CloudAssignment>& items)
{
  if (items.empty())
    return QtFuture::makeReadyFuture();
  QJsonObject dest = readMap(kDest);
  QJsonObject filters = readMap(kFilter);
  QSet<QString> wanted = readSet(kWanted);
  QSet<QString> keys;
  QSet<qint64> ids;
  for (const CloudAssignment& item : items) {
    const QString key = keyOf(item.job.id);
    dest.insert(key, item.root);
    filters.insert(key, item.filter);
    wanted.insert(key);
    keys.insert(key);
    ids.insert(item.job.id);
  }
  writeMap(kDest, dest);
  writeMap(kFilter, filters);
  writeSet(kWanted, wanted);
  Prefs::sync();
  dropAwaiting(ids);
  return refreshUntilFetched(*this, keys);
}

namespace {
// Lists the jobs from the start of the user interface on.
const bool jobsPollerRegistered = [] {
  // The initializer just hands over the step; the poller is built when the step runs, not while
  // globals are being set up.
  addStartupStep(StartupStep::background, [] { CloudJobs::instance().start(); });
  return true;
}();
}  // namespace

}  // namespace quarlis::app
