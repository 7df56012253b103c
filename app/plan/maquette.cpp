/*
 * Prepares a browsable model of a project's tour from its point cloud, then opens it in the
 * browser or packs it as a web archive. Opening and exporting both start with preparer(), which
 * rebuilds the model when its inputs are newer, copies the page files and may start a mesh job.
 * That job goes on after the preparation has ended, and only the export waits for it. Engine calls
 * and the staging copy run on the thread pool; their continuations come back to the application
 * object's thread, where the job tables are updated and the promises settled.
 */
#include "app/plan/maquette.h"

#include "app/common/cloud_request.h"
#include "app/common/replace_file.h"
#include "app/common/temp_folder.h"
#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/ffi/talvex.h"
#include "app/tours/visite360.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrent>

#include <memory>
#include <stdexcept>

namespace quarlis::app {
namespace {

using cloud::resolve;

const QString kAssets = QStringLiteral(":/assets/maquette/");
// Extensions of the tour folder's own files that the web export carries.
const QStringList kTourExtensions = {"html", "js", "css", "json", "jpg", "jpeg", "png", "depth", "webp", "svg"};

// The text travels as a runtime_error's message and may be a key such as "maquette_failed" or
// plain words. finish() has to follow, since continuations run only once the future has finished.
template <typename T>
void fail(const std::shared_ptr<QPromise<T>>& p, const QString& text)
{
  p->setException(std::make_exception_ptr(std::runtime_error(text.toStdString())));
  p->finish();
}

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Running jobs by model folder, used on the event loop only: the mesh (at
// most one per folder) and the model itself, so that two preparations of
// one folder never write it at the same time.
QHash<QString, QFuture<int64_t>>& maillages()
{
  static QHash<QString, QFuture<int64_t>> jobs;
  return jobs;
}
QHash<QString, QFuture<int64_t>>& maquettes()
{
  static QHash<QString, QFuture<int64_t>> jobs;
  return jobs;
}

QString readText(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error((path + QStringLiteral(" : ") + f.errorString()).toStdString());
  return QString::fromUtf8(f.readAll());
}

// Whole or not at all: written beside `path`, then renamed over it.
void writeText(const QString& path, const QString& text)
{
  QSaveFile f(path);
  const QByteArray bytes = text.toUtf8();
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
    throw std::runtime_error((notWrittenText(path) + QStringLiteral(" — ") + f.errorString()).toStdString());
}

// A missing file is not an error, and the outcome of the removal is not reported.
void removeFile(const QString& path)
{
  if (QFileInfo::exists(path))
    QFile::remove(path);
}

// Replaces `to` with a copy of `from`, creating its folders; the old `to`
// stays as it was when the copy fails.
void copyOver(const QString& from, const QString& to)
{
  QDir().mkpath(QFileInfo(to).absolutePath());
  QString why;
  if (!copyReplacing(from, to, &why))
    throw std::runtime_error((notWrittenText(to) + QStringLiteral(" — ") + why).toStdString());
}

// Searches the text without parsing the JSON. Only an explicit false counts, with any white space
// around the colon; a missing key leaves the mesh wanted.
bool pasDeMaillage(const QString& meta)
{
  static const QRegularExpression off(QStringLiteral("\"maillage\"\\s*:\\s*false"));
  return off.match(meta).hasMatch();
}

QDateTime modified(const QString& path) { return QFileInfo(path).lastModified(); }

// The mesh job of one folder: "maillage.echec" says why when it gives no mesh.
void startMaillage(const QString& dir, const QString& cloud, const QString& tour)
{
  // Both files go before the job starts, so that neither an old mesh nor an old failure passes for
  // this run's result.
  removeFile(dir + QStringLiteral("/maillage.glb"));
  removeFile(dir + QStringLiteral("/maillage.echec"));
  // An exception and an engine result of 0 both leave r at 0; `error` tells them apart, and
  // "maillage.echec" then holds "erreur" or the number.
  struct Outcome {
    int64_t r = 0;
    bool error = false;
  };
  QFuture<int64_t> job = QtConcurrent::run([cloud, tour]() -> Outcome {
                           try {
                             return {maillageEnIsolat({cloud, tour}), false};
                           } catch (...) {
                             return {0, true};
                           }
                         })
                             .then(QCoreApplication::instance(), [dir](Outcome o) {
                               try {
                                 if (o.error)
                                   writeText(dir + QStringLiteral("/maillage.echec"), QStringLiteral("erreur"));
                                 else if (o.r < 1)
                                   writeText(dir + QStringLiteral("/maillage.echec"), QString::number(o.r));
                               } catch (const std::exception&) {
                                 // The job never fails its callers: nothing more to say.
                               }
                               // Done whether or not the failure could be written: while the
                               // folder stays in the table, finirPreparation() starts no other
                               // mesh for it.
                               maillages().remove(dir);
                               return o.r;
                             });
  maillages().insert(dir, job);
}

// Steps after the model is current: page files, then the mesh's state.
void finirPreparation(const QString& tour, const QString& cloud)
{
  const QString dir = tour + QStringLiteral("/maquette");
  // Copied at each preparation, even when the model was already current, so the folder has the
  // page files of the running program.
  for (const QString& file : Maquette::fichiersPage())
    copyOver(kAssets + file, dir + QLatin1Char('/') + file);
  const QString metaPath = dir + QStringLiteral("/meta.json");
  const QString meta = readText(metaPath);
  const QString glb = dir + QStringLiteral("/maillage.glb");
  // A model that declares no mesh needs no job, and a mesh left from an earlier model is removed.
  if (pasDeMaillage(meta)) {
    removeFile(glb);
    return;
  }
  // Without the tools no job is started; the reason goes into the same file that a failed job
  // writes.
  if (!Maquette::outilsMaillage()) {
    removeFile(glb);
    writeText(dir + QStringLiteral("/maillage.echec"), QStringLiteral("-2"));
    return;
  }
  // Equal times count as current: with meta.json at 10:00:05, a mesh of 10:00:05 is kept and one
  // of 10:00:04 is made again.
  if (QFileInfo(glb).isFile() && modified(glb) >= modified(metaPath))
    return;
  // A running job is left alone. After a failed one there is no maillage.glb, so the next
  // preparation tries again. Nothing here waits for the job to end.
  if (!maillages().contains(dir))
    startMaillage(dir, cloud, tour);
}

// Runs `next` once the folder's running mesh job has ended (at once without one).
void apresMaillage(const QString& dir, std::function<void()> next)
{
  // The job's result is not passed on: `next` learns only that the job is over and has to look at
  // the folder itself.
  const auto it = maillages().constFind(dir);
  if (it == maillages().constEnd())
    return next();
  QFuture<int64_t> job = *it;
  job.then(QCoreApplication::instance(), [next](int64_t) { next(); });
}

// The model build of a folder, shared by the preparations that ask meanwhile.
QFuture<int64_t> construireMaquette(const QString& dir, const QString& cloudPath, const QString& tour)
{
  // While a build is listed for the folder no second one starts, and the cloud and tour of the new
  // call are not used.
  if (const auto it = maquettes().constFind(dir); it != maquettes().constEnd())
    return *it;
  auto p = cloud::promise<int64_t>();
  QFuture<int64_t> shared = p->future();
  // Listed before the wait for the mesh, so that a request arriving during that wait finds this
  // build.
  maquettes().insert(dir, shared);
  // A mesh of the old model must not end after the new model and pass for its mesh.
  apresMaillage(dir, [p, dir, cloudPath, tour] {
    QtConcurrent::run([cloudPath, tour]() -> int64_t {
      // An exception becomes 0, which preparer() reads as a failed build like other results below
      // 1.
      try {
        return maquetteEnIsolat({cloudPath, tour});
      } catch (...) {
        return 0;
      }
    }).then(QCoreApplication::instance(), [p, dir](int64_t r) {
      // Removed before the promise is resolved, so that whoever reacts to the result and asks
      // again does not get the finished build.
      maquettes().remove(dir);
      resolve(p, r);
    });
  });
  return shared;
}

struct Staged {
  QString error;  // empty on success
};

// Copies what the web export carries into `staging`; runs in a worker.
Staged stage(const QString& tour, const QString& staging, const QString& readmeName, const QString& readme)
{
  // Failures come back as text instead of an exception, so the caller's continuation can clear the
  // work folder before it reports them.
  try {
    if (!QDir().mkpath(staging))
      throw std::runtime_error((staging + QStringLiteral(" : création impossible")).toStdString());
    // Only the tour's top level is read here; its subfolders are not entered, and the model folder
    // is copied separately below.
    for (const QFileInfo& f : QDir(tour).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
      const QString name = f.fileName();
      const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
      // "Scene.JPG" gives "jpg". A name without a dot is compared whole, so a file called just
      // "json" would be taken.
      const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
      if (kTourExtensions.contains(ext))
        copyOver(f.filePath(), staging + QLatin1Char('/') + name);
    }
    const QString model = tour + QStringLiteral("/maquette");
    const QString modelOut = staging + QStringLiteral("/maquette");
    QDir().mkpath(modelOut);
    // The model is taken with its subfolders and relative paths: "vendor/OrbitControls.js" keeps
    // its place under "maquette". The local failure notes stay behind.
    for (QDirIterator it(model, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
      const QFileInfo f(it.next());
      if (f.fileName().endsWith(QLatin1String(".echec")))
        continue;
      copyOver(f.filePath(), modelOut + QLatin1Char('/') + QDir(model).relativeFilePath(f.filePath()));
    }
    // An export without a mesh carries the plain mark "0", whatever the local reason was.
    if (!QFileInfo::exists(modelOut + QStringLiteral("/maillage.glb")))
      writeText(modelOut + QStringLiteral("/maillage.echec"), QStringLiteral("0"));
    writeText(staging + QLatin1Char('/') + readmeName, readme);
    return {};
  } catch (const std::exception& e) {
    return {errorText(e)};
  }
}

}  // namespace

// These relative paths serve twice in finirPreparation(): under the program's resources and under
// the tour's "maquette" folder. A file added here must exist in the resources, or the copy throws
// and the preparation fails.
const QStringList& Maquette::fichiersPage()
{
  static const QStringList files = {"index.html", "vendor/three.module.min.js", "vendor/OrbitControls.js",
                                    "vendor/THREE_LICENSE", "vendor/loaders/GLTFLoader.js",
                                    "vendor/utils/BufferGeometryUtils.js"};
  return files;
}

// Returned by reference, so the opener can be replaced for the whole process. It must return false
// on failure, which ouvrir() reports as no browser found.
std::function<bool(const QUrl&)>& Maquette::ouvreur()
{
  static std::function<bool(const QUrl&)> open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return open;
}

// A whole run of other characters becomes one underscore, accented letters included: "Étage 2
// (nord)" gives "_tage_2_nord_". An empty name stays empty.
QString Maquette::nomPropre(const QString& name)
{
  static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9._-]+"));
  QString n = name;
  return n.replace(other, QStringLiteral("_"));
}

std::optional<QString> Maquette::nuageDuProjet(const QString& project)
{
  if (project.isEmpty())
    return std::nullopt;
  const QFileInfo info(project);
  // `project` may be a folder or a file; for a file, the folder that holds it is used.
  const QString folder = (info.isDir() ? project : info.path()) + QStringLiteral("/Point clouds");
  // Matched anywhere in the lower-case file name, so these words must be lower case themselves:
  // "Maison-Clean.ply" is left out, and so is "mon_etage.ply".
  static const char* const excluded[] = {"_niveau_", "_groupe_", "vu_par_ouverture", "raccord_etage",
                                         "varu_brut", "etage.ply", "-clean"};
  std::optional<QString> best;
  QDateTime bestTime;
  for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files, QDir::NoSort)) {
    const QString lower = f.fileName().toLower();
    if (!lower.endsWith(QLatin1String(".ply")))
      continue;
    bool skip = false;
    for (const char* word : excluded)
      skip = skip || lower.contains(QLatin1String(word));
    if (skip)
      continue;
    // The most recently modified cloud wins. On equal times the first one listed stays, and the
    // listing has no set order.
    if (!best || f.lastModified() > bestTime) {
      best = f.filePath();
      bestTime = f.lastModified();
    }
  }
  return best;
}

bool Maquette::aJour(const QString& tour, const QString& cloud)
{
  const QString metaPath = tour + QStringLiteral("/maquette/meta.json");
  QFile meta(metaPath);
  // A meta.json without "planes" counts as out of date, as a missing one does, and leads to a new
  // build.
  if (!meta.open(QIODevice::ReadOnly) || !meta.readAll().contains("\"planes\""))
    return false;
  const QDateTime made = modified(metaPath);
  const QString nodes = tour + QStringLiteral("/nodes.json");
  // Only a newer nodes.json calls for a build; a missing one does not.
  if (QFileInfo::exists(nodes) && modified(nodes) > made)
    return false;
  // A cloud with the same time as meta.json leaves the model current; one second later makes it
  // stale.
  return !(modified(cloud) > made);
}

// Both tools must be found, but not in the same folder: each is looked for first in the folder
// named by the environment variable, if set, then in "poisson" beside the program.
bool Maquette::outilsMaillage()
{
  QStringList folders;
  if (const QString dir = qEnvironmentVariable("DODUZ_POISSON_DIR"); !dir.isEmpty())
    folders << dir;
  folders << QCoreApplication::applicationDirPath() + QStringLiteral("/poisson");
  auto found = [&](const QString& name) {
    for (const QString& folder : folders)
      if (QFileInfo(folder + QLatin1Char('/') + name).isFile())
        return true;
    return false;
  };
  return found(QStringLiteral("PoissonRecon")) && found(QStringLiteral("SurfaceTrimmer"));
}

// The key is the exact string used when the job was started, the tour folder plus "/maquette";
// another spelling of the same folder finds nothing.
std::optional<QFuture<int64_t>> Maquette::maillageEnCours(const QString& modelFolder)
{
  const auto it = maillages().constFind(modelFolder);
  if (it == maillages().constEnd())
    return std::nullopt;
  return *it;
}

// The future gives the tour folder once the model and page files are in place, though the mesh may
// still be running. A missing tour or cloud and a failed build come as message keys.
QFuture<QString> Maquette::preparer(const QString& project)
{
  auto p = cloud::promise<QString>();
  const auto tour = Visite360::dossier(project);
  if (!tour) {
    fail(p, QStringLiteral("maquette_no_tour"));
    return p->future();
  }
  const auto cloudPath = nuageDuProjet(project);
  if (!cloudPath) {
    fail(p, QStringLiteral("maquette_no_cloud"));
    return p->future();
  }
  // Everything is captured by value because this may run long after preparer() has returned. An
  // exception from the copies or from reading meta.json fails the promise.
  auto finish = [p, tour = *tour, cloudPath = *cloudPath] {
    try {
      finirPreparation(tour, cloudPath);
      resolve(p, tour);
    } catch (const std::exception& e) {
      fail(p, errorText(e));
    }
  };
  // With a current model no build is started, and the future is already settled when it is
  // returned.
  if (aJour(*tour, *cloudPath)) {
    finish();
    return p->future();
  }
  construireMaquette(*tour + QStringLiteral("/maquette"), *cloudPath, *tour)
      .then(QCoreApplication::instance(), [p, finish](int64_t r) {
        // Tested first because -99 is also below 1 and would otherwise get the general message.
        if (r == -99)
          return fail(p, QStringLiteral("maquette_old_engine"));
        if (r < 1)
          return fail(p, QStringLiteral("maquette_failed"));
        finish();
      });
  return p->future();
}

// The future ends when the opener has accepted the address, not when the page has loaded.
QFuture<void> Maquette::ouvrir(const QString& project)
{
  auto p = cloud::promise<void>();
  preparer(project)
      .then(QCoreApplication::instance(),
            [p](const QString& tour) {
              try {
                QUrl url(Visite360::servir(tour));
                QString path = url.path();
                // Cuts the 10 characters of "index.html" from the end, so a path "/index.html"
                // becomes "/maquette/index.html".
                path.chop(QStringLiteral("index.html").size());
                url.setPath(path + QStringLiteral("maquette/index.html"));
                // The server's address already carries its token as a query.
                QUrlQuery query(url);
                // Added to the query parsed from the address, so what was already there is kept.
                query.addQueryItem(QStringLiteral("lang"), Loc::instance().lang());
                url.setQuery(query);
                if (!ouvreur()(url))
                  return fail(p, QStringLiteral("navigateur introuvable"));
                p->finish();
              } catch (const std::exception& e) {
                fail(p, errorText(e));
              }
            })
      .onFailed(QCoreApplication::instance(), [p](const std::exception& e) { fail(p, errorText(e)); });
  return p->future();
}

QFuture<QString> Maquette::exporterWeb(const QString& project, const QString& target, const QString& name)
{
  auto p = cloud::promise<QString>();
  const QString n = nomPropre(name);
  // The name is cleaned before it is used: "Plan 1" exported to "/out" gives
  // "/out/Plan_1_web.zip".
  const QString archive = QFileInfo(target + QLatin1Char('/') + n + QStringLiteral("_web.zip")).absoluteFilePath();
  // Both texts are read at the time of the call, so a change of language during the preparation
  // does not affect them.
  const QString readmeName = l10n::tr(QStringLiteral("webexp_readme_name"));
  const QString readme = l10n::tr(QStringLiteral("webexp_readme"));
  preparer(project)
      .then(QCoreApplication::instance(),
            [p, n, archive, readmeName, readme](const QString& tour) {
              // preparer() may have just started the mesh. Without this wait the copy could run
              // before maillage.glb is there, and the archive would go out without it.
              apresMaillage(tour + QStringLiteral("/maquette"), [p, n, archive, readmeName, readme, tour] {
                // Shared by the continuations below, so the work folder outlives this function and
                // lasts until the last step. From here on each way out calls remove() before it
                // reports.
                auto temp = std::make_shared<TempFolder>(QStringLiteral("maquette_web_"));
                if (!temp->ok())
                  return fail(p, QStringLiteral("mkdtemp : ") + QDir::tempPath());
                // The content sits in one folder such as "Plan_1_web", so unpacking the archive
                // does not scatter files.
                const QString staging = temp->path() + QLatin1Char('/') + n + QStringLiteral("_web");
                QtConcurrent::run([tour, staging, readmeName, readme] { return stage(tour, staging, readmeName, readme); })
                    .then(QCoreApplication::instance(), [p, temp, n, archive](Staged staged) {
                      if (!staged.error.isEmpty()) {
                        temp->remove();
                        return fail(p, staged.error);
                      }
                      // Packed in the work folder, then copied beside the
                      // archive's name and renamed over it once whole. An
                      // absolute archive and "./" before the folder: no name
                      // is read as an option.
                      const QString packed = temp->path() + QStringLiteral("/web.zip");
                      // Run from the work folder, so that the entries' names start at the export's
                      // own folder and do not contain the temporary path.
                      cloud::runProgram(QStringLiteral("zip"),
                                        {QStringLiteral("-q"), QStringLiteral("-r"), packed,
                                         QStringLiteral("./") + n + QStringLiteral("_web")},
                                        temp->path(), [p, temp, packed, archive](cloud::ProgramRun run) {
                                          if (!run.ok()) {
                                            temp->remove();
                                            return fail(p, QStringLiteral("zip: ") + run.errorText);
                                          }
                                          QString why;
                                          const bool placed = copyReplacing(packed, archive, &why);
                                          // The packed file is no longer needed once the copy has
                                          // been tried, so the work folder goes on success and
                                          // failure alike; `why` already holds the reason.
                                          temp->remove();
                                          if (!placed)
                                            return fail(p, notWrittenText(archive) + QStringLiteral(" — ") + why);
                                          resolve(p, archive);
                                        });
                    });
              });
            })
      .onFailed(QCoreApplication::instance(), [p](const std::exception& e) { fail(p, errorText(e)); });
  return p->future();
}

// The list holds the cloud first and the tour second; value() gives an empty string for a missing
// entry instead of reading out of range. The call runs on the caller's thread until the engine
// returns, so construireMaquette() makes it from a worker.
int64_t maquetteEnIsolat(const QStringList& paths)
{
  return Talvex::instance().buildMaquette(paths.value(0), paths.value(1));
}

// Takes its two paths in the same order as maquetteEnIsolat(). startMaillage() records a result
// below 1 as the failure's reason.
int64_t maillageEnIsolat(const QStringList& paths)
{
  return Talvex::instance().buildMaillage(paths.value(0), paths.value(1));
}

}  // namespace quarlis::app
