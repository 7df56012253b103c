/*
 * Sends a dataset folder or a video to the processing service and follows it until the trained
 * splat is on disk. start() and startCorvida() reset the job through begin() and open a Run, whose
 * steps call one another: zip, SHA-256, upload, submission, status polling, download. Pending
 * steps hold the Run by shared pointer and the CloudJob by QPointer, so a job deleted midway ends
 * its chain quietly. Steps report failure by throwing inside guarded(), which puts the job in the
 * "error" phase. The returned future finishes either way and carries no verdict: read the phase.
 * Started jobs live in a pool whose changes all bump one CloudJobRev.
 */
#include "app/cloud/cloud_splat_job.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/common/temp_folder.h"
#include "app/common/tool_child.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quarlis::app {

using cloud::Answer;
using cloud::Exchange;

namespace {

const QString kLogWarn = QStringLiteral("\u26A0\uFE0F ");

// Replaces any earlier content; a file that cannot be opened and a short write both give false.
bool writeFile(const QString& path, const QByteArray& bytes)
{
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The answer of a submission: the object when accepted, else the thrown text.
QJsonObject readSubmission(const Answer& answer)
{
  if (!answer.ok())
    throw std::runtime_error(answer.errorText.toStdString());
  QJsonObject o;
  try {
    o = cloud::jsonObject(answer.body);
  } catch (const cloud::Unreadable& e) {
    throw std::runtime_error(e.what());
  }
  // Both are required: a 200 whose object is not ok is a refusal, and so is an ok object under
  // another status.
  if (answer.status == 200 && cloud::isOk(o))
    return o;
  const QJsonValue error = o.value(QStringLiteral("error"));
  // The refusal's text comes from a string or a number in "error"; without either it is the
  // status, such as "HTTP 500".
  const QString message = error.isString() ? error.toString()
                          : error.isDouble() ? QString::number(error.toDouble(), 'g', 17)
                                             : QStringLiteral("HTTP ") + QString::number(answer.status);
  // Codes without a translation below are shown as the service sent them.
  QString thrown = message;
  if (message == QLatin1String("credits_insuffisants"))
    thrown = l10n::tr(QStringLiteral("cloud_err_credits"));
  else if (message == QLatin1String("dataset_corrompu_reessayez"))
    thrown = l10n::tr(QStringLiteral("cloud_err_corrupt"));
  else if (message.startsWith(QLatin1String("trop_images:"))) {
    // The code carries its numbers: "trop_images:2500:2000" gives 2500 for {n} and 2000 for {max}.
    // A part that is absent or empty shows as "?".
    const QStringList parts = message.split(':');
    const QString n = parts.size() > 1 && !parts[1].isEmpty() ? parts[1] : QStringLiteral("?");
    const QString max = parts.size() > 2 && !parts[2].isEmpty() ? parts[2] : QStringLiteral("?");
    thrown = l10n::tr(QStringLiteral("cloud_err_too_many")).replace(QStringLiteral("{n}"), n).replace(QStringLiteral("{max}"), max);
  }
  throw std::runtime_error(thrown.toStdString());
}

// curl with the FTPS login on its standard input, never among its arguments.
QProcess* curlWithLogin(const QStringList& arguments, const QJsonObject& creds)
{
  // Has no parent: awaitCurl deletes it after its end, so each process made here has to be passed
  // on to it.
  auto* curl = new QProcess;
  curl->setProgram(QStringLiteral("curl"));
  // curl honours --disable only as its first argument; it keeps a personal curlrc from altering
  // the transfer. --ssl-reqd makes curl give up rather than log in without TLS, and "--config -"
  // reads the login from standard input.
  curl->setArguments(QStringList{QStringLiteral("--disable"), QStringLiteral("--ssl-reqd"), QStringLiteral("--config"),
                                 QStringLiteral("-")} +
                     arguments);
  const QByteArray config = DidazEvidi::curlUserConfig(creds.value(QStringLiteral("user")).toString(),
                                                       creds.value(QStringLiteral("pass")).toString());
  // The login is written once the process runs. Closing the channel gives curl the end of its
  // configuration, without which it would go on waiting for more.
  QObject::connect(curl, &QProcess::started, curl, [curl, config] {
    curl->write(config);
    curl->closeWriteChannel();
  });
  endWithThisProgram(*curl);
  return curl;
}

// Runs `curl` to its end: (exit code or -1, standard output, error output).
void awaitCurl(QProcess* curl, std::function<void(int, QByteArray, QString)> done)
{
  // Shared by both handlers so that done runs once, whichever signal comes first.
  auto finished = std::make_shared<bool>(false);
  QObject::connect(curl, &QProcess::finished, curl, [curl, done, finished](int code, QProcess::ExitStatus status) {
    if (std::exchange(*finished, true))
      return;
    curl->deleteLater();
    // A crash gives -1. The error output holds only what no earlier reader has taken from the
    // process.
    done(status == QProcess::NormalExit ? code : -1, curl->readAllStandardOutput(),
         QString::fromUtf8(curl->readAllStandardError()));
  });
  QObject::connect(curl, &QProcess::errorOccurred, curl, [curl, done, finished](QProcess::ProcessError e) {
    // A process that never started emits no finished signal, so this case is reported here, as -2
    // with Qt's own text. Other errors leave the result to the finished handler.
    if (e != QProcess::FailedToStart || std::exchange(*finished, true))
      return;
    curl->deleteLater();
    done(-2, {}, curl->errorString());
  });
  curl->start();
}

}  // namespace

// One started job's asynchronous chain. Each step continues with the next
// or ends the job through fail(); the job may not outlive the chain's end.
struct CloudJob::Run : std::enable_shared_from_this<CloudJob::Run> {
  // Becomes null when the job is deleted, which each continuation checks before touching it.
  QPointer<CloudJob> job;
  QString token;
  QString input;      // dataset folder or video
  QString submitDir;  // folder counted and followed
  bool video = false;
  std::optional<QVariantMap> options;
  // Path of the trajectory file that goes with a video, empty when there is none.
  QString trajectory;
  std::unique_ptr<TempFolder> tmp;  // the archive's, marked as this program's
  QString tmpFolder;
  QString archive;
  QString sha;
  // Status lookups failed in a row; a readable answer sets it back to 0.
  int failures = 0;
  std::shared_ptr<QPromise<void>> promise = cloud::promise<void>();

  // The single way out of the chain, for success, failure and a vanished job. Calling it again
  // does nothing more, because the promise is checked first.
  void end()
  {
    // A failed or cancelled job's archive can be the whole dataset: never left behind.
    dropTemp();
    if (!promise->future().isFinished())
      promise->finish();
  }
  // Every field is set before changed() goes out, so a listener sees the phase and its reason
  // together. With the job gone only the cleanup remains.
  void fail(const QString& why)
  {
    if (job) {
      job->error = why;
      job->progress.reset();
      job->phase = QStringLiteral("error");
      job->log.prepend(kLogWarn + why);
      emit job->changed();
    }
    end();
  }
  // Runs `step`, failing the job with what it throws.
  template <typename F>
  void guarded(F&& step)
  {
    // The job may have been deleted while the last step was waiting; the step is then skipped and
    // the chain ends.
    if (!job) {
      end();
      return;
    }
    try {
      step();
    } catch (const std::exception& e) {
      fail(QString::fromUtf8(e.what()));
    }
  }
  // Called after an accepted submission and again from end(); the second call finds nothing left
  // to release.
  void dropTemp()
  {
    tmp.reset();
    tmpFolder.clear();
  }

  // --- packaging ---
  QString makeArchiveFolder()
  {
    // The member keeps the folder's owner alive until dropTemp(). An empty path means that it
    // could not be made, which both callers turn into an error.
    tmp = std::make_unique<TempFolder>(QStringLiteral("didazevidi_"));
    return tmp->path();
  }

  // Completes the dataset folder where needed, then zips a fixed set of its entries without the
  // excluded photos. It writes into the user's folder, not into a copy.
  void zipDataset(std::function<void()> next)
  {
    const QString d = input;
    tmpFolder = makeArchiveFolder();
    if (tmpFolder.isEmpty())
      throw std::runtime_error("zip: " + std::string(std::strerror(errno)));
    archive = tmpFolder + QStringLiteral("/dataset.zip");
    const QByteArray marker = R"({"source":"vararedid"})";
    // A LIVO folder without "sparse" gets sparse/0 filled from its text files, plus the marker
    // file. On a second send "sparse" and the marker exist, so neither branch writes anything.
    const bool livo = QFileInfo(d + QStringLiteral("/LIVO")).isDir();
    if (livo && !QFileInfo::exists(d + QStringLiteral("/sparse"))) {
      QDir().mkpath(d + QStringLiteral("/sparse/0"));
      // A file that LIVO lacks is skipped, not treated as an error.
      for (const char* n : {"cameras.txt", "images.txt", "points3D.txt"})
        if (QFileInfo::exists(d + QStringLiteral("/LIVO/") + n))
          QFile::copy(d + QStringLiteral("/LIVO/") + n, d + QStringLiteral("/sparse/0/") + n);
      writeFile(d + QStringLiteral("/train_direct.json"), marker);
    } else if (livo && QFileInfo(d + QStringLiteral("/sparse/0")).isDir() &&
               !QFileInfo::exists(d + QStringLiteral("/train_direct.json"))) {
      // Reached only when sparse/0 was already there; an existing train_direct.json is kept as it
      // is.
      writeFile(d + QStringLiteral("/train_direct.json"), marker);
    }
    // Only these names enter the archive; anything else in the folder stays behind. They are
    // relative because zip runs inside the dataset folder.
    QStringList entries;
    for (const char* n : {"images", "sparse", "lidar.ply", "params.json", "train_direct.json"})
      if (QFileInfo::exists(d + '/' + n))
        entries << QString::fromLatin1(n);
    // With a 0.db beside the model, only sparse/0 is sent, which leaves that file out of the
    // archive.
    if (const qsizetype at = entries.indexOf(QStringLiteral("sparse"));
        at >= 0 && QFileInfo::exists(d + QStringLiteral("/sparse/0.db")))
      entries[at] = QStringLiteral("sparse/0");
    if (entries.isEmpty())
      throw std::runtime_error(l10n::tr(QStringLiteral("cloud_err_no_images")).toStdString());
    QStringList patterns;
    // Only the file name counts: the pattern points into "images" whatever folder the excluded
    // path gives.
    for (const QString& path : job->excluded)
      patterns << QStringLiteral("images/") + QFileInfo(path).fileName();
    // A QSet has no fixed order; sorting makes the command the same for the same selection.
    patterns.sort();
    // -r descends into the folders, and -1 picks the fastest compression over the smallest
    // archive.
    QStringList args{QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-1"), archive};
    args += entries;
    // zip takes everything after -x as patterns, so this part has to close the argument list.
    if (!patterns.isEmpty()) {
      job->_add(QString::number(patterns.size()) + ' ' + l10n::tr(QStringLiteral("cloud_excluded")));
      // zip reads wildcards in -x patterns: a photo named a*.jpg excludes itself only.
      args << QStringLiteral("-x");
      for (const QString& p : patterns) {
        QString literal;
        for (const QChar c : p) {
          // A backslash makes zip take the character literally: images/a[1].jpg becomes
          // images/a\[1\].jpg.
          if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            literal += '\\';
          literal += c;
        }
        args << literal;
      }
    }
    runZip(args, d, std::move(next));
  }

  // Builds a video360 folder in the temporary folder and zips it under that name, so the archive's
  // layout does not depend on where the video lies.
  void zipVideo(std::function<void()> next)
  {
    tmpFolder = makeArchiveFolder();
    if (tmpFolder.isEmpty())
      throw std::runtime_error("zip: " + std::string(std::strerror(errno)));
    archive = tmpFolder + QStringLiteral("/dataset.zip");
    const QString inner = tmpFolder + QStringLiteral("/video360");
    QDir().mkpath(inner);
    const QString videoName = QFileInfo(input).fileName();
    // A link avoids copying a large file, and zip stores the content it points to. The target is
    // absolute because a relative one would be looked up from the link's own folder.
    QFile::link(QFileInfo(input).absoluteFilePath(), inner + '/' + videoName);
    // -0 stores the video as it is, without spending time on compression.
    QStringList args{QStringLiteral("-q"), QStringLiteral("-0"), archive, QStringLiteral("video360/") + videoName};
    if (!trajectory.isEmpty()) {
      // Copied under a fixed name, whatever the scan called its file.
      QFile::copy(trajectory, inner + QStringLiteral("/trajectoire.txt"));
      args << QStringLiteral("video360/trajectoire.txt");
    }
    // Capturing this is enough here: runZip's own callback holds the Run while next executes. The
    // folder goes once the archive is complete.
    runZip(args, tmpFolder, [this, inner, next] {
      QDir(inner).removeRecursively();
      next();
    });
  }

  void runZip(const QStringList& args, const QString& workDir, std::function<void()> next)
  {
    // Keeps the Run alive while zip works, as no other owner is guaranteed by then.
    auto self = shared_from_this();
    cloud::runProgram(QStringLiteral("zip"), args, workDir, [self, next](cloud::ProgramRun run) {
      self->guarded([&] {
        if (!run.ok())
          throw std::runtime_error((QStringLiteral("zip: ") + run.errorText).toStdString());
        next();
      });
    });
  }

  void hash(std::function<void()> next)
  {
    // Decimal megabytes, rounded: 12,600,000 bytes are logged as "13 Mo".
    job->_add(QString::number(std::llround(double(QFileInfo(archive).size()) / 1e6)) + QStringLiteral(" Mo"));
    auto self = shared_from_this();
    // Hashing a large archive would block the event loop, so it runs on a pool thread. That thread
    // gets its own copy of the path and touches neither the Run nor the job.
    cloud::after(QtConcurrent::run([a = archive] { return sha256FileHex(a); }),
                 [self, next](std::optional<QString> digest) {
                   self->guarded([&] {
                     if (!digest)
                       throw std::runtime_error("sha256: archive illisible");
                     self->sha = *digest;
                     next();
                   });
                 });
  }

  // --- upload and submission ---
  void upload()
  {
    // Three roads in order: object storage, FTPS, then a direct post. The first that succeeds
    // submits the job, and only the end of the last one fails it.
    job->_phase(QStringLiteral("upload"), 0.0);
    auto self = shared_from_this();
    // The progress callback needs the job alone, so it holds the weak pointer and not the Run.
    QPointer<CloudJob> j = job;
    cloud::after(DidazEvidi::_deposerR2(archive, token, [j](const QString& line) {
                   if (j)
                     j->_add(line);
                 }),
                 [self](std::optional<QString> key) {
                   self->guarded([&] {
                     if (key) {
                       self->submitRef(QString(), key);
                       return;
                     }
                     self->uploadFtp([self](std::optional<QString> remote) {
                       // uploadFtp calls back from later events, outside the surrounding
                       // guarded(), so what is thrown here needs a guard of its own.
                       self->guarded([&] {
                         if (remote)
                           self->submitRef(*remote, std::nullopt);
                         else if (self->video)
                           throw std::runtime_error(l10n::tr(QStringLiteral("vaduvezud_ftps_down")).toStdString());
                         else
                           self->submitDirect();
                       });
                     });
                   });
                 });
  }

  // Submits an archive that is already uploaded. A storage key selects the r2_key field, otherwise
  // the FTP name goes out as ftp_file; the caller gives one of the two.
  void submitRef(const QString& ftpName, const std::optional<QString>& r2Key)
  {
    std::vector<std::pair<QString, QString>> fields;
    fields.emplace_back(r2Key ? QStringLiteral("r2_key") : QStringLiteral("ftp_file"), r2Key ? *r2Key : ftpName);
    fields.emplace_back(QStringLiteral("name"), job->name);
    // Counted at the time of submission, from the dataset, or from the project's Gaussian folder
    // for a video. Excluded photos are still part of the number.
    fields.emplace_back(QStringLiteral("images"), QString::number(CloudJob::_countImages(submitDir)));
    fields.emplace_back(QStringLiteral("correct_exposure"), job->correctExposure ? QStringLiteral("1") : QStringLiteral("0"));
    fields.emplace_back(QStringLiteral("sha256"), sha);
    if (video) {
      fields.emplace_back(QStringLiteral("engine"), QStringLiteral("corvida"));
      // Absent options leave the field out altogether instead of sending an empty object.
      if (options)
        fields.emplace_back(QStringLiteral("corvida_opts"),
                            QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(*options)).toJson(QJsonDocument::Compact)));
    }
    Exchange e;
    e.method = "POST";
    e.url = DidazEvidi::actionUrl(QStringLiteral("submit"));
    e.token = token;
    e.contentType = "application/x-www-form-urlencoded";
    e.body = cloud::formBody(fields);
    auto self = shared_from_this();
    cloud::call(std::move(e), [self, ftpName](Answer answer) {
      self->guarded([&] {
        // Throws on a refusal, so the remote file is deleted and the follow-up begins only after
        // acceptance.
        const QJsonObject o = readSubmission(answer);
        if (!ftpName.isEmpty())
          self->deleteFtp(ftpName);
        self->submitted(o);
      });
    });
  }

  // Posts the archive itself as multipart form data: the text fields and the file's header, the
  // archive read from disk, then the closing boundary.
  void submitDirect()
  {
    const QByteArray boundary = cloud::multipartBoundary();
    QByteArray head;
    auto field = [&](const char* name, const QString& value) { head += cloud::multipartField(boundary, name, value); };
    field("name", job->name);
    field("images", QString::number(CloudJob::_countImages(submitDir)));
    field("correct_exposure", job->correctExposure ? QStringLiteral("1") : QStringLiteral("0"));
    field("sha256", sha);
    head += cloud::multipartFileHead(boundary, "dataset", "dataset.zip", "application/zip");
    // The Exchange receives a bare pointer to this device, so the callback below shares its
    // ownership to keep it alive until the answer.
    auto body = std::make_shared<cloud::PartsDevice>(head, archive, cloud::multipartTail(boundary));
    if (!body->open(QIODevice::ReadOnly))
      throw std::runtime_error((archive + QStringLiteral(": illisible")).toStdString());
    const qint64 archiveSize = QFileInfo(archive).size();
    Exchange e = cloud::multipartPost(DidazEvidi::actionUrl(QStringLiteral("submit")), token, boundary, body.get());
    QPointer<CloudJob> j = job;
    const qint64 headSize = head.size();
    // The network may report nought once the body is through: the count only grows.
    auto most = std::make_shared<qint64>(0);
    e.onSent = [j, headSize, archiveSize, most](qint64 sent) {
      if (!j)
        return;
      // An empty archive would mean dividing by zero, so only the phase is shown.
      if (archiveSize < 1) {
        j->_phase(QStringLiteral("upload"));
        return;
      }
      *most = std::max(*most, std::clamp<qint64>(sent - headSize, 0, archiveSize));
      // Bytes sent include the form's head, which is subtracted first. With a head of 500 and an
      // archive of 10,000, 5,500 sent gives 0.5, and 10,600 sent is held at 1.0.
      j->_phase(QStringLiteral("upload"), double(*most) / double(archiveSize));
    };
    auto self = shared_from_this();
    cloud::call(std::move(e), [self, body](Answer answer) {
      body->close();
      self->guarded([&] { self->submitted(readSubmission(answer)); });
    });
  }

  // Passes the remote name to done only when the uploaded size matches the local one, otherwise
  // nothing, which sends upload() to the next road. If the job is gone the Run ends here and done
  // is not called.
  void uploadFtp(std::function<void(std::optional<QString>)> done)
  {
    auto self = shared_from_this();
    cloud::after(DidazEvidi::ftpCreds(), [self, done](std::optional<QJsonObject> creds) {
      if (!self->job)
        return self->end();
      if (!creds)
        return done(std::nullopt);
      const std::optional<QString> host = DidazEvidi::ftpsHost(*creds);
      // Logs the reason and goes on: a broken FTPS road is not yet a failure of the job.
      auto down = [self, done](const QString& why) {
        if (self->job)
          self->job->_add(l10n::trf(QStringLiteral("msg_ftps_down"), why));
        done(std::nullopt);
      };
      if (!host)
        return down(QStringLiteral("hôte FTPS"));
      // The time in milliseconds keeps successive uploads from overwriting each other.
      const QString remote = QStringLiteral("dataset-") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".zip");
      // The plain ftp scheme starts an ordinary connection that curl must then raise to TLS,
      // because curlWithLogin asks for --ssl-reqd.
      const QString url = QStringLiteral("ftp://") + *host + '/' + remote;
      self->job->_phase(QStringLiteral("upload"), 0.0);
      // At most 20 seconds to connect and 21,600 seconds, six hours, for the whole transfer.
      // --silent is left out because the progress meter is read below.
      QProcess* curl = curlWithLogin({QStringLiteral("--ftp-pasv"), QStringLiteral("--connect-timeout"), QStringLiteral("20"),
                                      QStringLiteral("--max-time"), QStringLiteral("21600"), QStringLiteral("--show-error"),
                                      QStringLiteral("--upload-file"), self->archive, url},
                                     *creds);
      curl->setStandardOutputFile(QProcess::nullDevice());
      // curl's meter: lines (ended by CR or LF) starting with the percentage.
      auto meter = std::make_shared<QString>();
      // Reading the meter empties the process's error channel, so the text is also kept here for
      // the message of a failed transfer.
      auto collected = std::make_shared<QString>();
      QPointer<CloudJob> j = self->job;
      QObject::connect(curl, &QProcess::readyReadStandardError, curl, [curl, meter, collected, j] {
        const QString piece = QString::fromUtf8(curl->readAllStandardError());
        *collected += piece;
        *meter += piece;
        static const QRegularExpression ends(QStringLiteral("[\r\n]"));
        // Matches a line that opens with one to three digits followed by another column: " 45
        // 120M" gives 45, shown as 0.45. The meter's heading lines do not match.
        static const QRegularExpression percent(QStringLiteral("^\\s*(\\d{1,3})\\s+\\S"));
        // A piece may stop in the middle of a line. The last part goes back into the buffer and is
        // completed by the next piece, so half a number is never read as a percentage.
        QStringList lines = meter->split(ends);
        *meter = lines.takeLast();
        for (const QString& line : lines)
          if (const auto m = percent.match(line); m.hasMatch() && j) {
            const int n = m.captured(1).toInt();
            if (n <= 100)
              j->_phase(QStringLiteral("upload"), n / 100.0);
          }
      });
      const QJsonObject login = *creds;
      awaitCurl(curl, [self, done, down, collected, url, remote, login](int code, QByteArray, QString rest) {
        if (!self->job)
          return self->end();
        *collected += rest;
        if (code != 0) {
          // The last line that is not empty carries curl's explanation, as the meter comes before
          // it. An exit code 28 reads "curl 28: " and that line; -2 has no code to show.
          QStringList lines = collected->split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
          const QString last = lines.isEmpty() ? QString() : lines.last().trimmed();
          return down(code == -2 ? last : QStringLiteral("curl ") + QString::number(code) + QStringLiteral(": ") + last);
        }
        // A second curl asks for the stored file's size, so a truncated upload is noticed even
        // when the first one ended with code 0.
        QProcess* head = curlWithLogin({QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--head"), url}, login);
        awaitCurl(head, [self, done, remote, login](int, QByteArray out, QString) {
          if (!self->job)
            return self->end();
          static const QRegularExpression length(QStringLiteral("Content-Length:\\s*(\\d+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
          const auto m = length.match(QString::fromUtf8(out));
          // Without a length in the reply the size is -1, which equals no local size, so the
          // upload counts as incomplete.
          const qint64 remoteSize = m.hasMatch() ? m.captured(1).toLongLong() : -1;
          const qint64 localSize = QFileInfo(self->archive).size();
          if (remoteSize == localSize)
            return done(remote);
          self->job->_add(l10n::trf(QStringLiteral("msg_ftps_incomplete"), remoteSize, localSize));
          // The incomplete file is deleted first; done follows even when the deletion fails.
          deleteFtpWith(login, remote, [done] { done(std::nullopt); });
        });
      });
    });
  }

  // Static, so a deletion needs neither the Run nor the job and can outlast both. Its outcome is
  // not reported: done runs in each case.
  static void deleteFtpWith(const QJsonObject& creds, const QString& remote, std::function<void()> done)
  {
    const std::optional<QString> host = DidazEvidi::ftpsHost(creds);
    if (!host)
      return done();
    // The DELE command is sent through --quote while curl lists the root folder, whose listing is
    // thrown away.
    QProcess* curl = curlWithLogin({QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--quote"),
                                    QStringLiteral("DELE ") + remote, QStringLiteral("ftp://") + *host + '/'},
                                   creds);
    curl->setStandardOutputFile(QProcess::nullDevice());
    awaitCurl(curl, [done](int, QByteArray, QString) { done(); });
  }

  // Starts the deletion and returns at once; the job's follow-up does not wait for it.
  void deleteFtp(const QString& remote)
  {
    cloud::after(DidazEvidi::ftpCreds(), [remote](std::optional<QJsonObject> creds) {
      if (creds)
        deleteFtpWith(*creds, remote, [] {});
    });
  }

  // Takes the numbers from an accepted answer and starts polling. The project number is required,
  // because status and download are addressed by it.
  void submitted(const QJsonObject& o)
  {
    // The service has the archive now and no later step reads it, so its disk space is freed
    // before the long wait.
    dropTemp();
    const QJsonValue pid = o.value(QStringLiteral("project_id"));
    bool ok = pid.isDouble();
    // The number may come as a JSON number or as text: 42 and "42" both give 42, anything else
    // fails the job.
    qint64 project = ok ? qint64(pid.toDouble()) : pid.toString().toLongLong(&ok);
    if (!ok)
      throw std::runtime_error("project_id");
    job->projectId = project;
    const QJsonValue jid = o.value(QStringLiteral("job_id"));
    bool jok = jid.isDouble();
    const qint64 jobNo = jok ? qint64(jid.toDouble()) : jid.toString().toLongLong(&jok);
    // The job number only serves the display, so an unreadable one is left empty instead of
    // failing.
    job->jobId = jok ? std::optional<qint64>(jobNo) : std::nullopt;
    QString line = l10n::tr(QStringLiteral("cloud_step_queued"));
    if (job->jobId)
      line += QStringLiteral(" — ") + l10n::tr(QStringLiteral("cloud_job_no")) + ' ' + QString::number(*job->jobId);
    job->_add(line);
    job->_phase(QStringLiteral("queued"));
    poll();
  }

  // --- follow-up ---
  void poll()
  {
    // Each answer arms the next look, so status requests never overlap. The interval is read anew
    // each time, and a changed value applies from the next wait.
    auto self = shared_from_this();
    QTimer::singleShot(CloudJob::pollIntervalMs(), QCoreApplication::instance(), [self] {
      self->guarded([&] { self->status(); });
    });
  }

  // The tenth failure in a row gives up, after about a minute at the default 6 seconds plus the
  // requests' own time. It throws, so it must run inside guarded().
  void pollFailed()
  {
    if (++failures >= 10)
      throw std::runtime_error(l10n::tr(QStringLiteral("cloud_status_lost")).toStdString());
    poll();
  }

  // Asks for the project once and decides: download, failure, or another wait. A network failure
  // or an unreadable body counts as a lost look and not as the job's failure.
  void status()
  {
    if (!job->projectId)
      return pollFailed();
    Exchange e;
    e.url = DidazEvidi::actionUrl(QStringLiteral("status"), *job->projectId);
    e.token = token;
    auto self = shared_from_this();
    cloud::call(std::move(e), [self](Answer answer) {
      self->guarded([&] {
        QJsonObject o;
        try {
          if (!answer.ok())
            throw cloud::Unreadable("reseau");
          o = cloud::jsonObject(answer.body);
        } catch (const cloud::Unreadable&) {
          return self->pollFailed();
        }
        const QJsonObject jobAnswer = o.value(QStringLiteral("job")).toObject();
        const QString jobStatus = jobAnswer.value(QStringLiteral("status")).toString();
        const QString projectStatus = o.value(QStringLiteral("status")).toString();
        const QJsonValue p = jobAnswer.value(QStringLiteral("progress"));
        // Accepts a number or its text; text that is no number counts as 0.
        const double progress = p.isDouble() ? p.toDouble() : p.isString() ? p.toString().toDouble() : 0.0;
        // Either status is enough, and it is tested before the error, so a finished project is
        // downloaded whatever its job reports.
        if (projectStatus == QLatin1String("done") || jobStatus == QLatin1String("done"))
          return self->download();
        if (jobStatus == QLatin1String("error"))
          throw std::runtime_error(DidazEvidi::cloudJobError(jobAnswer).toStdString());
        CloudJob* j = self->job;
        const QJsonValue pod = jobAnswer.value(QStringLiteral("pod"));
        j->pod = pod.isObject() ? std::optional<QJsonObject>(pod.toObject()) : std::nullopt;
        if (jobStatus == QLatin1String("processing")) {
          j->phase = QStringLiteral("processing");
          // A progress of 0 is shown as no percentage at all.
          j->progress = progress > 0 ? std::optional<double>(progress) : std::nullopt;
        } else {
          // Any other status, an unknown or empty one included, is treated as still queued and
          // polled again.
          j->phase = QStringLiteral("queued");
          j->progress.reset();
        }
        emit j->changed();
        self->failures = 0;
        self->poll();
      });
    });
  }

  void download()
  {
    job->_phase(QStringLiteral("download"));
    job->_add(l10n::tr(QStringLiteral("cloud_step_download")));
    const QString folder = submitDir + QStringLiteral("/cloud_splat");
    // status() has checked that the project number is set before it can lead here.
    const qint64 project = *job->projectId;
    auto self = shared_from_this();
    cloud::after(DidazEvidi::downloadResult(project, token, folder, DidazEvidi::splatBase(job->name, project)),
                 [self, folder](CloudResult got) {
                   self->guarded([&] {
                     if (!got.first)
                       throw std::runtime_error(got.second.toStdString());
                     // Set before the phase changes, so a listener that reacts to "done" already
                     // finds the folder.
                     self->job->resultDir = folder;
                     self->job->_phase(QStringLiteral("done"), 1.0);
                     self->job->_add(QStringLiteral("\u2705 ") + l10n::tr(QStringLiteral("cloud_step_done")) +
                                     QStringLiteral(" → ") + folder);
                     self->end();
                   });
                 });
  }
};

CloudJob::CloudJob(QObject* parent) : QObject(parent) {}

// Jobs in the order they were started; instance() relies on the newest being last.
QList<CloudJob*>& CloudJob::pool()
{
  static QList<CloudJob*> jobs;
  return jobs;
}

CloudJobRev& CloudJob::rev()
{
  static CloudJobRev* r = new CloudJobRev;  // lives as long as the program
  return *r;
}

int& CloudJob::pollIntervalMs()
{
  static int ms = 6000;
  return ms;
}

// Each job is a child of the shared notifier and forwards its changes to it, so a single
// connection to rev() follows them all.
CloudJob* CloudJob::spawn()
{
  auto* job = new CloudJob(&rev());
  pool().append(job);
  connect(job, &CloudJob::changed, &rev(), [] { rev().bump(); });
  rev().bump();
  return job;
}

CloudJob* CloudJob::instance()
{
  if (!pool().isEmpty())
    return pool().last();
  static CloudJob* idle = new CloudJob(&rev());
  return idle;
}

bool CloudJob::isFinished(const QString& phase)
{
  return phase == QLatin1String("idle") || phase == QLatin1String("done") || phase == QLatin1String("error");
}

// Packing counts as well: in both phases the local archive is still needed, so the work depends on
// this program running.
bool CloudJob::anyUploading()
{
  for (CloudJob* j : pool())
    if (j->phase == QLatin1String("zip") || j->phase == QLatin1String("upload"))
      return true;
  return false;
}

bool CloudJob::anyActive()
{
  for (CloudJob* j : pool())
    if (j->active())
      return true;
  return false;
}

// Builds the list of jobs to keep and swaps it in afterwards, so the pool is not modified while it
// is walked.
void CloudJob::clearFinished()
{
  QList<CloudJob*> kept;
  for (CloudJob* j : pool()) {
    if (j->active()) {
      kept << j;
    } else {
      // Cut off first, so a job on its way out no longer bumps the notifier. Deferred deletion
      // lets slots still running on it return, and QPointers to it then turn null.
      j->disconnect(&rev());
      j->deleteLater();
    }
  }
  pool() = kept;
  rev().bump();
}

// The newest line comes first in the log.
void CloudJob::_add(const QString& line)
{
  log.prepend(line);
  emit changed();
}

// Phase and progress change together under one signal; an empty fraction removes the percentage
// from label().
void CloudJob::_phase(const QString& p, std::optional<double> fraction)
{
  phase = p;
  progress = fraction;
  emit changed();
}

// Clears the previous outcome so that a reused job does not show it, and records the input as
// submitted before anything is sent. It starts no work: the caller completes the Run and launches
// its first step.
std::shared_ptr<CloudJob::Run> CloudJob::begin(const QString& input, const QString& token, const QString& jobName)
{
  DidazEvidi::submittedPaths().insert(input);
  phase = QStringLiteral("zip");
  progress.reset();
  error.reset();
  resultDir.reset();
  projectId.reset();
  log.clear();
  name = jobName;
  emit changed();
  // Has to be owned by a shared pointer from the start, because the steps call shared_from_this().
  auto run = std::make_shared<Run>();
  run->job = this;
  run->token = token;
  run->input = input;
  return run;
}

QFuture<void> CloudJob::start(const QString& datasetDir, const QString& token, bool exposure,
                              const QSet<QString>& excludedPhotos)
{
  // A running job is left alone: the call changes nothing and returns a finished future.
  if (active())
    return QtFuture::makeReadyFuture();
  correctExposure = exposure;
  excluded = excludedPhotos;
  QString n = QFileInfo(datasetDir).fileName();
  // The job is named after the folder without this seven-letter ending: "garden_colmap" becomes
  // "garden".
  if (n.endsWith(QLatin1String("_colmap")))
    n.chop(7);
  auto run = begin(datasetDir, token, n);
  run->submitDir = datasetDir;
  run->guarded([run, datasetDir, this] {
    // Comes before the photo count, because it moves loose photos into "images", where they are
    // counted.
    if (_prepareCasB(datasetDir))
      _add(l10n::tr(QStringLiteral("msg_lidar_attached")));
    // A dataset needs a sparse/0 folder or at least one photo; either is enough.
    if (!QFileInfo(datasetDir + QStringLiteral("/sparse/0")).isDir() && _countImages(datasetDir) == 0)
      throw std::runtime_error(l10n::tr(QStringLiteral("cloud_err_no_images")).toStdString());
    _add(l10n::tr(QStringLiteral("cloud_step_zip")));  // the text ends with its own "…"
    // Each step receives the following one as a callback, and the captured pointer keeps the Run
    // alive between them.
    run->zipDataset([run] { run->hash([run] { run->upload(); }); });
  });
  return run->promise->future();
}

// The video counterpart of start(): the project's Gaussian folder is created if needed and later
// receives the result, and there is no direct-post road if both uploads fail.
QFuture<void> CloudJob::startCorvida(const QString& videoPath, const QString& token,
                                     const std::optional<QVariantMap>& options, const QString& projectRoot)
{
  if (active())
    return QtFuture::makeReadyFuture();
  QDir().mkpath(projectRoot + QStringLiteral("/Gaussian"));
  QString video = QFileInfo(videoPath).fileName();
  if (video.endsWith(QLatin1String(".dido"), Qt::CaseInsensitive))
    video.chop(5);
  // Joins the project folder's name and the video's, without a .dido ending, then cleans the
  // whole: project "site" and "walk.dido" give "site_walk".
  auto run = begin(videoPath, token, DidazEvidi::cleanName(QFileInfo(projectRoot).fileName() + '_' + video));
  run->video = true;
  run->options = options;
  run->submitDir = projectRoot + QStringLiteral("/Gaussian");
  run->guarded([run, options, projectRoot, this] {
    _add(l10n::tr(QStringLiteral("cloud_step_zip")));  // the text ends with its own "…"
    // The trajectory goes along unless the options hold repere_lidar with a value other than true.
    // A scan without a trajectory file is sent without one.
    if (!options || !options->contains(QStringLiteral("repere_lidar")) ||
        options->value(QStringLiteral("repere_lidar")) == QVariant(true))
      run->trajectory = trajectoireDuScan(projectRoot).value_or(QString());
    run->zipVideo([run] { run->hash([run] { run->upload(); }); });
  });
  return run->promise->future();
}

QString CloudJob::label() const
{
  // The fraction is rounded to a whole percentage: 0.456 shows as 46%.
  const QString percent = progress ? ' ' + QString::number(std::llround(*progress * 100)) + '%' : QString();
  const QString number =
      jobId ? QStringLiteral(" · ") + l10n::tr(QStringLiteral("cloud_job_no")) + ' ' + QString::number(*jobId) : QString();
  if (phase == QLatin1String("zip"))
    return l10n::tr(QStringLiteral("cloud_step_zip"));
  if (phase == QLatin1String("upload"))
    return l10n::tr(QStringLiteral("cloud_step_upload")) + percent;
  if (phase == QLatin1String("queued"))
    return l10n::tr(QStringLiteral("cloud_state_queued")) + number;
  if (phase == QLatin1String("processing"))
    return l10n::tr(QStringLiteral("cloud_state_processing")) + percent + number;
  if (phase == QLatin1String("download"))
    return l10n::tr(QStringLiteral("cloud_step_download")) + number;
  if (phase == QLatin1String("done"))
    return l10n::tr(QStringLiteral("cloud_step_done"));
  if (phase == QLatin1String("error"))
    return kLogWarn + error.value_or(QString());
  // An idle job has no label.
  return QString();
}

std::optional<QString> CloudJob::trajectoireDuScan(const QString& scanDir)
{
  // An empty folder name would turn the path below into one at the root of the disk.
  if (scanDir.isEmpty())
    return std::nullopt;
  // QDir::Time sorts the newest first, so the first match is the latest trajectory.
  for (const QFileInfo& f : QDir(scanDir + QStringLiteral("/Point clouds")).entryInfoList(QDir::Files | QDir::Hidden, QDir::Time))
    if (f.filePath().endsWith(QLatin1String(".trajectory.txt")))
      return f.filePath();
  return std::nullopt;
}

// Looks only directly inside "images"; a folder that does not exist gives 0.
int CloudJob::_countImages(const QString& dir)
{
  int n = 0;
  for (const QFileInfo& f : QDir(dir + QStringLiteral("/images")).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
    if (isPhotoPath(f.filePath()))
      ++n;
  return n;
}

// Searches three folders of the project that holds the dataset and returns the best-scoring cloud,
// or none.
std::optional<QString> CloudJob::_findLidarPly(const QString& datasetDir)
{
  const QString root = ProjectLayout::rootFrom(QFileInfo(datasetDir).path());
  std::optional<QString> best;
  // Below any real score, so even an empty file can be chosen when it is the only candidate.
  qint64 bestScore = -1;
  for (const QString& folder : {root + QStringLiteral("/Point clouds"), root, root + QStringLiteral("/EXPORT_quarlis")})
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
      // The tests below read the whole path in lower case, so a folder's name counts as much as
      // the file's.
      const QString lower = f.absoluteFilePath().toLower();
      if (!lower.endsWith(QLatin1String(".ply")) || lower.contains(QLatin1String("splat")) ||
          lower.contains(QLatin1String("point_cloud")))
        continue;
      // The score is the size in bytes, plus a billion when the path mentions lidar or slam. A 200
      // MB lidar file scores 1.2 billion and beats a plain one of 900 MB, but not one of 1.5 GB.
      qint64 score = f.size();
      if (lower.contains(QLatin1String("lidar")) || lower.contains(QLatin1String("slam")))
        score += 1'000'000'000;
      // Strictly greater, so on equal scores the first one found stays.
      if (score > bestScore) {
        bestScore = score;
        best = f.absoluteFilePath();
      }
    }
  return best;
}

// Readies a folder without a sparse/0 model: gathers its photos, adds the parameters and attaches
// a point cloud. Returns the path of lidar.ply, or none when a model exists already or no cloud
// could be attached.
std::optional<QString> CloudJob::_prepareCasB(const QString& d)
{
  if (QFileInfo(d + QStringLiteral("/sparse/0")).exists())
    return std::nullopt;
  QDir().mkpath(d + QStringLiteral("/images"));
  // Photos lying loose in the folder are moved, not copied. QFile::rename does not overwrite, so a
  // photo whose name is taken in "images" stays where it is.
  for (const QFileInfo& f : QDir(d).entryInfoList(QDir::Files | QDir::Hidden))
    if (isPhotoPath(f.filePath()))
      QFile::rename(f.filePath(), d + QStringLiteral("/images/") + f.fileName());
  // Parameters that are already there are kept.
  if (!QFileInfo::exists(d + QStringLiteral("/params.json")))
    writeFile(d + QStringLiteral("/params.json"), R"({"source":"photos"})");
  const QString lidar = d + QStringLiteral("/lidar.ply");
  // A cloud already in the dataset wins, and no search is made.
  if (QFileInfo::exists(lidar))
    return lidar;
  const std::optional<QString> found = _findLidarPly(d);
  if (!found)
    return std::nullopt;
  // A failed copy only means going on without a point cloud; the caller does not treat it as an
  // error.
  return QFile::copy(*found, lidar) ? std::optional<QString>(lidar) : std::nullopt;
}

}  // namespace quarlis::app
