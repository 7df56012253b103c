// A scan folder handed to the service: its files packed with zip in a
// temporary folder, digested, uploaded (object-storage parts, else FTPS) and
// submitted with one form call; the poller brings the result home.
#include "app/cloud/cloud_jobs.h"
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/common/temp_folder.h"
#include "app/core/app_info.h"
#include "app/core/loc.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent>

#include <cmath>
#include <memory>

namespace quarlis::app {

using cloud::Answer;
using cloud::Exchange;
using cloud::Unreadable;

namespace {

// One submission: its temporary folder (marked as this program's) lives as
// long as the submission and goes with it, whichever way it ends.
struct Submission {
  // The scan folder: zip runs in it, and it is registered as the place where the result comes
  // back.
  QString folder;
  QString token;
  // Empty until pack() creates it. Destroying it removes the archive, so it must live until the
  // upload has ended.
  std::unique_ptr<TempFolder> tmp;
  QString archive;
  QString digest;
  std::shared_ptr<QPromise<CloudResult>> promise = cloud::promise<CloudResult>();
  // May be empty, as it is for the 360 photos, so steps are reported through step() and not by
  // calling this directly.
  std::function<void(const QString&)> onStep;

  void step(const QString& text) const
  {
    if (onStep)
      onStep(text);
  }
  // Ends the submission once: the first result counts and later calls do nothing. The text is an
  // error on failure, and on success the job number or the message to show.
  void finish(bool ok, const QString& text)
  {
    if (promise->future().isFinished())
      return;
    // Done before the promise is resolved, so that the temporary folder is already gone when the
    // caller sees the result.
    tmp.reset();
    cloud::resolve(promise, CloudResult{ok, text});
  }
};
using SubmissionPtr = std::shared_ptr<Submission>;

// The service's refusal codes that have a text of their own.
QString refusalText(const QString& code, const QStringList& known)
{
  static const QHash<QString, QString> keys{{QStringLiteral("credits_insuffisants"), QStringLiteral("cloud_err_credits")},
                                            {QStringLiteral("dataset_corrompu_reessayez"), QStringLiteral("cloud_err_corrupt")},
                                            {QStringLiteral("quota_photos_360"), QStringLiteral("p360_quota")}};
  // A code is translated only where the calling form lists it. `quota_photos_360` sent to the
  // lidar form therefore comes back as it is, though the table has a text for it. A code listed by
  // a caller must be in the table, or an empty key would be looked up.
  return known.contains(code) ? l10n::tr(keys.value(code)) : code;
}

// Packs `names` (relative to the scan folder) into <tmp>/<archiveName>, then `next`.
void pack(const SubmissionPtr& s, const QString& prefix, const QString& archiveName, const QStringList& zipOptions,
          const QStringList& names, std::function<void()> next)
{
  // The callbacks below hold the submission by shared pointer, which keeps this folder alive while
  // zip, the digest and the upload run.
  s->tmp = std::make_unique<TempFolder>(prefix);
  if (!s->tmp->ok()) {
    s->finish(false, QStringLiteral("zip: mkdtemp ") + QDir::tempPath());
    return;
  }
  // zip runs inside the scan folder so that entry names stay relative, and the archive is written
  // outside it so that it cannot be packed into itself.
  s->archive = s->tmp->path() + QLatin1Char('/') + archiveName;
  // "--" ends the options: a kept name such as "-x.bag" is archived, not read.
  cloud::runProgram(QStringLiteral("zip"), zipOptions + QStringList{s->archive, QStringLiteral("--")} + names, s->folder,
                    [s, next](cloud::ProgramRun run) {
                      if (!run.ok()) {
                        s->finish(false, QStringLiteral("zip: ") + run.errorText);
                        return;
                      }
                      // A large archive is digested off the event loop, as a stream.
                      cloud::after(QtConcurrent::run([archive = s->archive] { return sha256FileHex(archive); }),
                                   [s, next](std::optional<QString> digest) {
                                     if (!digest) {
                                       s->finish(false, QStringLiteral("sha256: archive illisible"));
                                       return;
                                     }
                                     // Stored before `next` runs, because the form call sends it
                                     // for the service to compare with what it received.
                                     s->digest = *digest;
                                     next();
                                   });
                    });
}

// FTPS with the stored or fetched login: the remote name, or the failure.
void ftps(const SubmissionPtr& s, const QString& prefix, int limitSec, std::function<void(QString remote)> next)
{
  cloud::after(DidazEvidi::ftpCreds(), [s, prefix, limitSec, next](std::optional<QJsonObject> creds) {
    if (!creds) {
      s->finish(false, l10n::tr("vaduvezud_ftps_down"));
      return;
    }
    // The second half of the result has two meanings: the remote file name on success, the error
    // text on failure.
    cloud::after(DidazEvidi::ftpsUpload(s->archive, prefix, limitSec, *creds), [s, next](CloudResult sent) {
      if (!sent.first) {
        s->finish(false, sent.second);
        return;
      }
      next(sent.second);
    });
  });
}

// Sends the form call and hands over the answer when it is an ok; a refusal
// or a failure ends the submission with its text.
void submit(const SubmissionPtr& s, const QString& action, const std::vector<std::pair<QString, QString>>& fields,
            const QStringList& knownCodes, std::function<void(const QJsonObject&)> accepted)
{
  Exchange e;
  e.method = "POST";
  e.url = DidazEvidi::actionUrl(action);
  e.token = s->token;
  e.contentType = "application/x-www-form-urlencoded";
  e.body = cloud::formBody(fields);
  cloud::call(std::move(e), [s, knownCodes, accepted](Answer answer) {
    // Covers a call that brought back no answer at all. An HTTP error status passes this point and
    // is judged with its body below.
    if (!answer.ok()) {
      s->finish(false, answer.errorText);
      return;
    }
    try {
      // Read as JSON before the status: an HTML error page is a failure of its own.
      const QJsonObject o = cloud::jsonObject(answer.body);
      // Both are needed: a 200 whose body is not an ok is still a refusal.
      if (answer.status == 200 && cloud::isOk(o)) {
        accepted(o);
        return;
      }
      // A 402 with `credits_insuffisants` gives the text about credits, if the caller lists that
      // code. A 500 without a code gives "HTTP 500".
      const QString code = cloud::text(o, QStringLiteral("error")).value_or(QString());
      s->finish(false, code.isEmpty() ? QStringLiteral("HTTP ") + QString::number(answer.status)
                                      : refusalText(code, knownCodes));
    } catch (const Unreadable& e) {
      s->finish(false, QString::fromUtf8(e.what()));
    }
  });
}

// The server project the result comes back to: its destination is the scan folder.
void registerProject(const SubmissionPtr& s, const QJsonObject& answer)
{
  const QJsonValue project = answer.value(QStringLiteral("project"));
  // JSON numbers arrive as doubles, so 15.0 becomes 15. A missing project or one sent as text
  // gives 0, and nothing is registered for 0 or below.
  const qint64 id = project.isDouble() ? qint64(std::trunc(project.toDouble())) : 0;
  if (id > 0)
    CloudJobs::instance().registerDestination(id, s->folder);
}

// The path is cleaned first because a trailing slash would leave the name empty: "/scans/Site/"
// gives "Site".
QString folderName(const QString& folder) { return QFileInfo(QDir::cleanPath(folder)).fileName(); }

// Starts `s` once the session token is read; none: the login message.
void startWithToken(const SubmissionPtr& s, std::function<void()> next)
{
  cloud::after(DidazEvidi::token(), [s, next](std::optional<QString> token) {
    if (!token || token->isEmpty()) {
      s->finish(false, l10n::tr("vaduvezud_login"));
      return;
    }
    s->token = *token;
    next();
  });
}

}  // namespace

// Returns at once; the work runs as a chain of callbacks: token, choice of files, zip, digest,
// upload, form call. Each link holds the shared submission, and a link that fails calls finish()
// and does not start the next.
QFuture<CloudResult> DidazEvidi::submitLidarExtraction(const QString& scanFolder,
                                                       const std::function<void(const QString&)>& onStep)
{
  auto s = std::make_shared<Submission>();
  s->folder = scanFolder;
  s->onStep = onStep;
  startWithToken(s, [s] {
    QStringList kept;
    bool lidar = false;
    const QFileInfoList entries =
        QDir(s->folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& e : entries) {
      // Used for comparing only. The name is kept in its own case, since zip has to find it on
      // disk.
      const QString lower = e.fileName().toLower();
      const bool file = e.isFile() && (lower.endsWith(QLatin1String(".bag")) || lower == QLatin1String("project_parameters.json"));
      const bool folder = e.isDir() && (lower == QLatin1String("calibration") || lower == QLatin1String("camera") ||
                                        lower == QLatin1String("photos360"));
      if (!file && !folder)
        continue;
      kept << e.fileName();
      // Among the kept names only a .bag can contain "lidar", so this asks for a lidar recording.
      // "scan_LiDaR.bag" is enough, while "IMAGE_a.bag" with a calibration folder is not.
      lidar = lidar || lower.contains(QLatin1String("lidar"));
    }
    if (!lidar) {
      s->finish(false, l10n::tr("vaduvezud_no_bag"));
      return;
    }
    s->step(l10n::tr("cloud_step_zip"));
    const QString name = folderName(s->folder);
    // -r takes in the content of the kept folders, and -1 is zip's fastest compression.
    pack(s, QStringLiteral("vaduvezud_"), name + QStringLiteral(".zip"),
         {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-1")}, kept, [s, name] {
           // Shared by the two upload roads, which differ only in the form field that tells the
           // service where the archive is.
           auto send = [s, name](const QString& field, const QString& value) {
             s->step(l10n::tr("vaduvezud_submitting"));
             submit(s, QStringLiteral("lidar_submit"),
                    {{field, value}, {QStringLiteral("name"), name}, {QStringLiteral("sha256"), s->digest},
                     {QStringLiteral("app_version"), AppInfo::version}},
                    {QStringLiteral("credits_insuffisants"), QStringLiteral("dataset_corrompu_reessayez")},
                    [s](const QJsonObject& answer) {
                      // Registered before the submission ends, so that the destination is known by
                      // the time the caller learns of the job.
                      registerProject(s, answer);
                      const QJsonValue job = answer.value(QStringLiteral("job"));
                      // A numeric job is written without decimals, 77.0 as "77"; a job sent as
                      // text is passed on unchanged.
                      s->finish(true, job.isDouble() ? QString::number(qint64(std::trunc(job.toDouble())))
                                                     : job.toVariant().toString());
                    });
           };
           s->step(l10n::tr("cloud_step_upload"));
           // The parts road first; when it gives no key, FTPS, silently.
           cloud::after(_deposerR2(s->archive, s->token, s->onStep), [s, send](std::optional<QString> key) {
             if (key) {
               send(QStringLiteral("r2_key"), *key);
               return;
             }
             // At most 14400 seconds, which is four hours.
             ftps(s, QStringLiteral("rawscan-"), 14400, [send](const QString& remote) {
               send(QStringLiteral("ftp_file"), remote);
             });
           });
         });
  });
  return s->promise->future();
}

// Sends the .insp photos by FTPS alone, without trying the parts road. Unless `all` is set, photos
// that already have a stitched picture are left out.
QFuture<CloudResult> DidazEvidi::submitStitch360(const QString& scanFolder, bool all)
{
  auto s = std::make_shared<Submission>();
  s->folder = scanFolder;
  startWithToken(s, [s, all] {
    const QString photos = s->folder + QStringLiteral("/photos360");
    if (!QFileInfo(photos).isDir()) {
      s->finish(false, l10n::tr("p360_none"));
      return;
    }
    QStringList list;
    for (const QFileInfo& e : QDir(photos).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
      if (!e.fileName().toLower().endsWith(QLatin1String(".insp")))
        continue;
      // Takes off the five characters of ".insp" in whatever case: "b.INSP" gives "b", whose
      // stitched picture is "b_equirect.jpg".
      const QString base = e.fileName().chopped(5);
      if (!all && QFileInfo::exists(s->folder + QStringLiteral("/ExportPhoto360-Jpg/") + base +
                                    QStringLiteral("_equirect.jpg")))
        continue;
      // Relative to the scan folder, where zip runs, so the archive keeps the photos360 step in
      // its entry names.
      list << QStringLiteral("photos360/") + e.fileName();
    }
    // Reached also when each photo is already stitched; zip is not started without a name to pack.
    if (list.isEmpty()) {
      s->finish(false, l10n::tr("p360_none"));
      return;
    }
    const QString name = folderName(s->folder);
    // -0 stores the photos without compressing them.
    pack(s, QStringLiteral("p360_"), name + QStringLiteral("-photos360.zip"), {QStringLiteral("-q"), QStringLiteral("-0")},
         list, [s, name, count = list.size()] {
           // The count is taken now, for the final message. The limit of 21600 seconds is six
           // hours.
           ftps(s, QStringLiteral("photos360-"), 21600, [s, name, count](const QString& remote) {
             submit(s, QStringLiteral("stitch360_submit"),
                    {{QStringLiteral("ftp_file"), remote},
                     {QStringLiteral("name"), name + QStringLiteral(" · ") + l10n::tr("p360_job_name")},
                     {QStringLiteral("sha256"), s->digest},
                     {QStringLiteral("app_version"), AppInfo::version}},
                    {QStringLiteral("dataset_corrompu_reessayez"), QStringLiteral("quota_photos_360")},
                    [s, count](const QJsonObject& answer) {
                      registerProject(s, answer);
                      s->finish(true, fillNamed(l10n::tr("p360_sent"), u"{n}", QString::number(count)));
                    });
           });
         });
  });
  return s->promise->future();
}

}  // namespace quarlis::app
