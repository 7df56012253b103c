/*
 * Finds, downloads, checks and installs the colmap and brush programs listed in a catalogue read
 * over https. ensureTool and ensureTools return an executable that is already installed and
 * stamped, and otherwise call install, which lets all callers for one tool share a single running
 * Install. An Install downloads the archive, checks its SHA-256 and its listing, unpacks it in a
 * staging folder, merges that into the tools folder and stamps the result; each step starts the
 * next, and a failure leaves through end. The map of running installs has no lock, so install and
 * its callbacks belong on one thread.
 */
#include "app/splats/local_train.h"
#include "app/common/temp_folder.h"

#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/common/tool_child.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "platform/app_folders.h"
#include "platform/gl/gl_context.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPromise>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace quarlis::app {
namespace {

using l10n::tr;

constexpr int kCatalogueTimeoutSec = 15;
// Seconds without data after which an archive download fails.
constexpr int kArchiveStallSec = 120;

using cloud::resolve;

// Ends the promise with a ToolFailure. finish is needed as well as the exception, since
// continuations run only once the promise is finished.
template <typename T>
void fail(const std::shared_ptr<QPromise<T>>& p, const QString& message)
{
  p->setException(std::make_exception_ptr(ToolFailure(message)));
  p->finish();
}

// The platform object of the catalogue, read over https from the service host.
void fetchPlatform(std::function<void(std::optional<QJsonObject>)> done)
{
  const QUrl url = serviceUrl(QStringLiteral("/download/tools/tools.json"));
  auto* context = QCoreApplication::instance();
  if (url.scheme() != QLatin1String("https")) {
    // Posted through the event loop, so on this path `done` does not run before fetchPlatform has
    // returned.
    QTimer::singleShot(0, context, [done] { done(std::nullopt); });
    return;
  }
  netGet(url, kCatalogueTimeoutSec, context, [done](std::optional<QString> body) {
    if (!body)
      return done(std::nullopt);
    // Malformed text gives a null document, whose object is empty; the test below then reports it
    // as no catalogue.
    const QJsonDocument doc = QJsonDocument::fromJson(body->toUtf8());
    const QJsonValue platform = doc.object().value(LocalTrain::platformKey());
    if (!doc.isObject() || !platform.isObject())
      return done(std::nullopt);
    done(platform.toObject());
  });
}

// Both programs are required: a platform that lists only one counts as having none.
bool hasTrainingTools(const QJsonObject& platform)
{
  return platform.value(QStringLiteral("colmap")).isObject() && platform.value(QStringLiteral("brush")).isObject();
}

// A child started from an argument vector; `done` gets its exit status (-1
// when it did not start or was killed) and both outputs.
void runChild(const QString& program, const QStringList& args,
              std::function<void(int status, QByteArray out, QByteArray err)> done)
{
  // The process has no parent and deletes itself after reporting, in whichever handler runs.
  auto* p = new QProcess;
  p->setProgram(program);
  p->setArguments(args);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Keeps tar's wording in English: listed looks for "Removing leading" and refusedMember for "
  // link to ".
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  p->setProcessEnvironment(env);
  // With an empty input the child cannot wait for an answer that never comes.
  p->setStandardInputFile(QProcess::nullDevice());
  // Shared by both handlers so that `done` is called once, whichever signal comes first.
  auto reported = std::make_shared<bool>(false);
  QObject::connect(p, &QProcess::finished, p, [p, done, reported](int code, QProcess::ExitStatus status) {
    if (std::exchange(*reported, true))
      return;
    done(status == QProcess::NormalExit ? code : -1, p->readAllStandardOutput(), p->readAllStandardError());
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [p, done, reported](QProcess::ProcessError e) {
    // Only a failed start is reported here. After a crash Qt also emits finished, which reports -1
    // with the outputs read so far.
    if (e != QProcess::FailedToStart || std::exchange(*reported, true))
      return;
    done(-1, {}, p->errorString().toUtf8());
    p->deleteLater();
  });
  endWithThisProgram(*p);
  p->start();
}

// When tar is not found the bare name is used, so the failed start reaches the caller as an
// ordinary error.
QString tarProgram()
{
  const QString found = QStandardPaths::findExecutable(QStringLiteral("tar"));
  return found.isEmpty() ? QStringLiteral("tar") : found;
}

// One C-quoted text of tar's listing (--quoting-style=c) starting at `at`
// (on its opening quote); `at` ends past the closing quote.
std::optional<QByteArray> unquote(const QByteArray& line, qsizetype& at)
{
  if (at >= line.size() || line[at] != '"')
    return std::nullopt;
  QByteArray out;
  for (++at; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= line.size())
      return std::nullopt;
    const char e = line[at];
    // An octal escape of up to three digits makes one byte: \303\251 gives the two UTF-8 bytes of
    // é.
    if (e >= '0' && e <= '7') {
      int v = 0, n = 0;
      while (n < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7')
        v = v * 8 + (line[at++] - '0'), ++n;
      // The inner loop stopped on the character after the digits; stepping back lets the outer
      // ++at land on it.
      --at;
      out += char(v);
    } else {
      static const std::map<char, char> named{{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'a', '\a'},
                                              {'b', '\b'}, {'f', '\f'}, {'v', '\v'}};
      const auto it = named.find(e);
      // An escape outside the table stands for its own character, as with \" and \\.
      out += it == named.end() ? e : it->second;
    }
  }
  // The line ended before the closing quote, so the text is refused rather than returned in part.
  return std::nullopt;
}

// Compares whole parts between slashes: "a/../b" is refused, while "a..b" passes.
bool plainMemberPath(const QByteArray& path)
{
  if (path.isEmpty() || path.startsWith('/') || path.contains('\0'))
    return false;
  for (const QByteArray& part : path.split('/'))
    if (part == "..")
      return false;
  return true;
}

// Checks tar's verbose listing: only files, folders and links, no member
// absolute or holding "..", no link leading out. Gives the first refused
// member, or none when all are acceptable.
std::optional<QString> refusedMember(const QByteArray& listing)
{
  for (const QByteArray& line : listing.split('\n')) {
    if (line.trimmed().isEmpty())
      continue;
    // The columns before the name hold no quote, since --numeric-owner prints numbers instead of
    // owner names. The first quote therefore opens the member's name.
    qsizetype at = line.indexOf('"');
    const auto name = at < 0 ? std::nullopt : unquote(line, at);
    if (!name)
      return QString::fromUtf8(line);
    // The first letter of the mode column gives the kind: file, folder, symbolic link or hard
    // link. Devices, pipes and the rest are refused.
    const char type = line[0];
    if (!plainMemberPath(*name) || (type != '-' && type != 'd' && type != 'l' && type != 'h'))
      return QString::fromUtf8(*name);
    if (type == 'l' || type == 'h') {
      // unquote left `at` just past the name, so what follows must be the arrow and then the
      // quoted target, as in "lib/a" -> "b".
      const QByteArray rest = line.mid(at);
      const QByteArray arrow = type == 'l' ? QByteArrayLiteral(" -> ") : QByteArrayLiteral(" link to ");
      if (!rest.startsWith(arrow))
        return QString::fromUtf8(*name);
      at += arrow.size();
      const auto target = unquote(line, at);
      // A target with ".." is refused even if it would stay inside: "bin/x" -> "../lib/x" does not
      // pass.
      if (!target || !plainMemberPath(*target))
        return QString::fromUtf8(*name);
    }
  }
  return std::nullopt;
}

// The added slash keeps /a/tools2 from passing as a child of /a/tools. An empty canonical path,
// which Qt gives for a missing file, is never within.
bool within(const QString& canonicalRoot, const QString& canonicalPath)
{
  return !canonicalPath.isEmpty() &&
         (canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + QLatin1Char('/')));
}

// Every link unpacked in `staging` must stay inside it.
std::optional<QString> linkLeadingOut(const QString& staging)
{
  // Link targets come back fully resolved, so the root must be resolved as well before the two are
  // compared.
  const QString root = QFileInfo(staging).canonicalFilePath();
  // Hidden brings in dot files and System broken links, which would otherwise be skipped. The
  // iterator does not enter linked folders.
  QDirIterator it(staging, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info = it.nextFileInfo();
    if (!info.isSymLink())
      continue;
    const QString target = info.canonicalFilePath();
    if (!target.isEmpty() && !within(root, target))
      return info.filePath().mid(staging.size() + 1);
  }
  return std::nullopt;
}

// Moves what `from` holds into `to`, replacing files of the same names and
// merging folders; never follows a link already in `to`.
bool mergeInto(const QString& from, const QString& to)
{
  namespace fs = std::filesystem;
  const QFileInfoList entries =
      QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString target = to + QLatin1Char('/') + entry.fileName();
    const QFileInfo existing(target);
    // A link to a folder does not count as a folder here, so it is replaced below instead of being
    // written through.
    const bool existingDir = existing.isDir() && !existing.isSymLink();
    // Two real folders are merged entry by entry, which keeps files in `to` that the new archive
    // does not have.
    if (entry.isDir() && !entry.isSymLink() && existingDir) {
      if (!mergeInto(entry.filePath(), target))
        return false;
      continue;
    }
    std::error_code ec;
    // The old entry goes first because rename cannot put a file over a folder, or a folder over a
    // file or a full folder.
    if (existingDir)
      fs::remove_all(fs::path(QFile::encodeName(target).toStdString()), ec);
    else if (existing.isSymLink() || existing.exists())
      fs::remove(fs::path(QFile::encodeName(target).toStdString()), ec);
    // rename works only within one file system, which holds because staging is created inside the
    // tools folder. It also resets ec, so its own outcome decides. A failure stops the merge and
    // leaves the entries already moved in place.
    fs::rename(fs::path(QFile::encodeName(entry.filePath()).toStdString()),
               fs::path(QFile::encodeName(target).toStdString()), ec);
    if (ec)
      return false;
  }
  return true;
}

// Those waiting for one running install. There can be fewer listeners than waiters, as a caller
// without a progress callback adds only its promise.
struct InFlight {
  std::vector<ToolProgress> listeners;
  std::vector<std::shared_ptr<QPromise<QString>>> waiters;
};

// Keyed by tool name. An entry lives from the call that starts an install until its result is
// known.
std::map<QString, std::shared_ptr<InFlight>>& inFlight()
{
  static std::map<QString, std::shared_ptr<InFlight>> installs;
  return installs;
}

// The steps of one install, each calling the next when it went through.
class Install : public std::enable_shared_from_this<Install> {
 public:
  // The object must be owned by a shared_ptr: the callbacks of each step hold `self`, and nothing
  // else keeps it alive between steps.
  Install(QString tool, QJsonObject entry, QString folder, ToolProgress progress,
          std::function<void(std::optional<QString> path, QString error)> done)
      : m_tool(std::move(tool)), m_entry(std::move(entry)), m_folder(std::move(folder)),
        m_progress(std::move(progress)), m_done(std::move(done))
  {
  }

  // Checks every catalogue value it relies on before any download, so a bad entry fails without
  // touching the disk. Such a failure calls m_done before start returns.
  void start()
  {
    const QString url = m_entry.value(QStringLiteral("archive")).toString();
    const QString exe = m_entry.value(QStringLiteral("exe")).toString();
    const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    const auto sha = LocalTrain::digest(m_entry.value(QStringLiteral("sha256")));
    if (!sha)
      return end(QStringLiteral("empreinte SHA-256 absente du catalogue pour ") + m_tool);
    if (QUrl(url).scheme() != QLatin1String("https") || QUrl(url).host().isEmpty())
      return end(QStringLiteral("adresse d'archive refusée : ") + url);
    // The archive is saved under this name directly in the tools folder, where installed.json and
    // cache are already taken.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name == QLatin1String("installed.json") || name == QLatin1String("cache") || name.contains(QChar(0)))
      return end(QStringLiteral("nom d'archive refusé : ") + name);
    if (!LocalTrain::safeRelative(exe))
      return end(QStringLiteral("chemin d'exécutable refusé : ") + exe);
    m_sha = *sha;
    m_url = url;
    m_archive = m_folder + QLatin1Char('/') + name;
    auto self = shared_from_this();
    const QString label = tr(QStringLiteral("lt_downloading")) + QLatin1Char(' ') + m_tool + QChar(0x2026);
    netDownload(
        QUrl(url), m_archive, kArchiveStallSec, QCoreApplication::instance(),
        [self, label](qint64 received, qint64 total) {
          // A fraction of -1 tells listeners that the total is unknown.
          self->m_progress(label, total > 0 ? double(received) / double(total) : -1.0);
        },
        [self](NetDownload result) { self->downloaded(result); });
  }

 private:
  void downloaded(const NetDownload& result)
  {
    if (!result.error.isEmpty())
      return end(result.error);
    // A transfer can succeed and still carry an error page, so any status but 200 ends the
    // install.
    if (result.status != 200)
      return end(QStringLiteral("HTTP %1 — %2").arg(result.status).arg(m_url));
    const auto sum = sha256FileHex(m_archive);
    // Compared before tar reads the archive; on a mismatch, or when no sum can be made, the file
    // is deleted.
    if (!sum || *sum != m_sha) {
      QFile::remove(m_archive);
      return end(QStringLiteral("empreinte SHA-256 incorrecte : ") + QFileInfo(m_archive).fileName());
    }
    m_progress(tr(QStringLiteral("lt_installing")) + QLatin1Char(' ') + m_tool + QChar(0x2026), -1.0);
    auto self = shared_from_this();
    // Lists the members without unpacking them. C-style quoting escapes line breaks and quotes in
    // names, so each member stays on one line that refusedMember can split.
    runChild(tarProgram(), {QStringLiteral("--numeric-owner"), QStringLiteral("--quoting-style=c"), QStringLiteral("-tvf"), m_archive},
             [self](int status, QByteArray out, QByteArray err) { self->listed(status, out, err); });
  }

  void listed(int status, const QByteArray& listing, const QByteArray& err)
  {
    if (status != 0)
      return end(QStringLiteral("tar: ") + QString::fromUtf8(err).trimmed());
    // tar lists some link targets with their leading "../" or "/" already
    // removed, and says so.
    const QByteArray stripped = err.contains("Removing leading") ? err.trimmed() : QByteArray();
    const auto refused = refusedMember(listing);
    // Either sign is enough to refuse: a member the listing check rejects, or tar's notice that it
    // shortened a path.
    if (refused || !stripped.isEmpty()) {
      QFile::remove(m_archive);
      return end(QStringLiteral("archive refusée, membre hors du dossier des outils : ") +
                 (refused ? *refused : QString::fromUtf8(stripped)));
    }
    // Marked as this run's: one a dead run left in the folder goes now.
    m_staging = std::make_unique<TempFolder>(QStringLiteral(".staging-"), m_folder);
    if (!m_staging->ok())
      return end(QStringLiteral("dossier de dépaquetage impossible dans ") + m_folder);
    auto self = shared_from_this();
    // --no-same-owner gives the files to the current user even when running as root, where tar
    // would otherwise restore the archive's owners.
    runChild(tarProgram(), {QStringLiteral("--no-same-owner"), QStringLiteral("-xf"), m_archive, QStringLiteral("-C"), m_staging->path()},
             [self](int status, QByteArray, QByteArray err) { self->unpacked(status, err); });
  }

  void unpacked(int status, const QByteArray& err)
  {
    if (status != 0)
      return end(QStringLiteral("tar: ") + QString::fromUtf8(err).trimmed());
    // The listing was judged as text; this looks at where the unpacked links really lead, before
    // anything reaches the tools folder.
    if (const auto out = linkLeadingOut(m_staging->path())) {
      QFile::remove(m_archive);
      return end(QStringLiteral("archive refusée, membre hors du dossier des outils : ") + *out);
    }
    // Its owner's mark stays out of the tools folder.
    const QString staging = m_staging->release();
    m_staging.reset();
    const bool merged = mergeInto(staging, m_folder);
    // Deleted by hand whether or not the merge worked, since m_staging no longer holds the folder.
    QDir(staging).removeRecursively();
    if (!merged)
      return end(QStringLiteral("installation impossible dans ") + m_folder);
    QFile::remove(m_archive);
    const QString exe = m_entry.value(QStringLiteral("exe")).toString();
    // Adds the execute bits and keeps the other permissions. If the path is refused nothing
    // changes here, and installedExe below refuses it too.
    if (const auto path = LocalTrain::pathInside(m_folder, exe)) {
      QFile file(*path);
      file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser |
                          QFileDevice::ExeGroup | QFileDevice::ExeOther);
    }
    // Must come before installedExe, which accepts a tool only when its stamp names the same
    // archive.
    LocalTrain::stamp(m_tool, m_entry);
    if (const auto path = LocalTrain::installedExe(m_entry, m_tool))
      return m_done(*path, {});
    end(exe + QStringLiteral(" absent ou tronqué après extraction"));
  }

  // The common exit for failures: lets go of the staging folder first, then reports the error with
  // no path.
  void end(const QString& error)
  {
    m_staging.reset();
    m_done(std::nullopt, error);
  }

  QString m_tool;
  QJsonObject m_entry;
  QString m_folder;
  ToolProgress m_progress;
  std::function<void(std::optional<QString>, QString)> m_done;
  QString m_url, m_archive, m_sha;
  std::unique_ptr<TempFolder> m_staging;
};

}  // namespace

// Every build that is not arm64 gets the x86_64 key; supported tells whether the platform is
// really one of the two.
QString LocalTrain::platformKey()
{
#if defined(__aarch64__)
  return QStringLiteral("linux-arm64");
#else
  return QStringLiteral("linux-x86_64");
#endif
}

bool LocalTrain::supported()
{
#if defined(__linux__) && (defined(__aarch64__) || defined(__x86_64__))
  return true;
#else
  return false;
#endif
}

// Creates a GL context just to read the renderer's name. When that throws, the name is empty.
QString LocalTrain::gpuName()
{
  try {
    return QString::fromStdString(gl::GlContext::create()->renderer());
  } catch (const std::exception&) {
    return {};
  }
}

// An unreachable catalogue and a tool it does not list give the same empty answer.
QFuture<std::optional<QJsonObject>> LocalTrain::toolInfo(const QString& tool)
{
  auto p = cloud::promise<std::optional<QJsonObject>>();
  fetchPlatform([p, tool](std::optional<QJsonObject> platform) {
    const QJsonValue entry = platform ? platform->value(tool) : QJsonValue();
    resolve(p, entry.isObject() ? std::optional<QJsonObject>(entry.toObject()) : std::nullopt);
  });
  return p->future();
}

// Empty unless the catalogue has both training tools, so a network failure also makes available
// answer false.
QFuture<std::optional<QJsonObject>> LocalTrain::platformTools()
{
  auto p = cloud::promise<std::optional<QJsonObject>>();
  fetchPlatform([p](std::optional<QJsonObject> platform) {
    resolve(p, platform && hasTrainingTools(*platform) ? platform : std::nullopt);
  });
  return p->future();
}

QFuture<bool> LocalTrain::available()
{
  return platformTools().then([](std::optional<QJsonObject> tools) { return tools.has_value(); });
}

// Asks the catalogue even when the tool is installed, because a changed archive address there
// means it must be installed again. Without a catalogue it fails; installedTool is the way to find
// a tool offline.
QFuture<QString> LocalTrain::ensureTool(const QString& tool, ToolProgress onProgress)
{
  auto p = cloud::promise<QString>();
  fetchPlatform([p, tool, onProgress](std::optional<QJsonObject> platform) {
    const QJsonValue entry = platform ? platform->value(tool) : QJsonValue();
    if (!entry.isObject())
      return fail(p, tr(QStringLiteral("lt_unavailable")));
    if (const auto path = installedExe(entry.toObject(), tool))
      return resolve(p, *path);
    install(tool, entry.toObject(), toolsDir(), onProgress)
        .then(QCoreApplication::instance(), [p](QString path) { resolve(p, path); })
        .onFailed(QCoreApplication::instance(), [p](const std::exception& e) { fail(p, ToolFailure::of(e)); });
  });
  return p->future();
}

// Installs colmap, then brush, one after the other, and gives both paths by tool name. If either
// fails the whole call fails, though a colmap already installed stays.
QFuture<QMap<QString, QString>> LocalTrain::ensureTools(ToolProgress onProgress)
{
  auto p = cloud::promise<QMap<QString, QString>>();
  platformTools().then(QCoreApplication::instance(), [p, onProgress](std::optional<QJsonObject> platform) {
    if (!platform)
      return fail(p, tr(QStringLiteral("lt_unavailable")));
    auto paths = std::make_shared<QMap<QString, QString>>();
    // Gives a finished future for an installed tool, so the chain below is the same with or
    // without a download.
    auto one = [platform, onProgress, paths](const QString& tool) -> QFuture<QString> {
      const QJsonObject entry = platform->value(tool).toObject();
      if (const auto path = installedExe(entry, tool))
        return QtFuture::makeReadyFuture(*path);
      return install(tool, entry, toolsDir(), onProgress);
    };
    // The first continuation itself returns a future, which unwrap flattens; an error from either
    // tool then reaches the single onFailed.
    one(QStringLiteral("colmap"))
        .then(QCoreApplication::instance(),
              [one, paths](QString colmap) {
                paths->insert(QStringLiteral("colmap"), colmap);
                return one(QStringLiteral("brush"));
              })
        .unwrap()
        .then(QCoreApplication::instance(),
              [p, paths](QString brush) {
                paths->insert(QStringLiteral("brush"), brush);
                resolve(p, *paths);
              })
        .onFailed(QCoreApplication::instance(), [p](const std::exception& e) { fail(p, ToolFailure::of(e)); });
  });
  return p->future();
}

// Needs no network. The entry is rebuilt from the tool's own stamp, so the archive comparison in
// installedExe always agrees, and the path and file checks decide.
std::optional<QString> LocalTrain::installedTool(const QString& tool)
{
  const QJsonValue stamped = stamps().value(tool);
  if (!stamped.isObject())
    return std::nullopt;
  const QJsonObject s = stamped.toObject();
  return installedExe({{QStringLiteral("exe"), s.value(QStringLiteral("exe"))},
                       {QStringLiteral("archive"), s.value(QStringLiteral("archive"))}},
                      tool);
}

// Adds up the sizes of the tools still to be installed. 0 can mean that nothing is missing, that
// the catalogue gave no tools or that it states no size.
QFuture<int> LocalTrain::missingDownloadMb()
{
  return platformTools().then([](std::optional<QJsonObject> platform) {
    if (!platform)
      return 0;
    int mb = 0;
    for (const QString& tool : {QStringLiteral("colmap"), QStringLiteral("brush")}) {
      const QJsonObject entry = platform->value(tool).toObject();
      if (!installedExe(entry, tool))
        mb += sizeMb(entry);
    }
    return mb;
  });
}

QString LocalTrain::toolsDir()
{
  const QString dir = platform::appSupportFolder() + QStringLiteral("/local_train_tools");
  QDir().mkpath(dir);
  return dir;
}

QString LocalTrain::cacheDir()
{
  const QString dir = toolsDir() + QStringLiteral("/cache");
  QDir().mkpath(dir);
  return dir;
}

QString LocalTrain::stampFile() { return toolsDir() + QStringLiteral("/installed.json"); }

// A missing, unreadable or malformed file gives an empty object, so every tool then counts as not
// installed.
QJsonObject LocalTrain::stamps()
{
  QFile f(stampFile());
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// Rereads the file so the stamps of other tools are kept. QSaveFile replaces it only on commit, so
// an interrupted write leaves the old stamps.
void LocalTrain::stamp(const QString& tool, const QJsonObject& entry)
{
  QJsonObject all = stamps();
  all.insert(tool, QJsonObject{{QStringLiteral("archive"), entry.value(QStringLiteral("archive"))},
                               {QStringLiteral("exe"), entry.value(QStringLiteral("exe"))}});
  QSaveFile f(stampFile());
  if (f.open(QIODevice::WriteOnly)) {
    f.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
    f.commit();
  }
}

// Gives the path only if the file is at least kMinExeBytes long and the stamp names the same
// archive as `entry`. A new archive address in the catalogue thus makes an older copy count as
// missing.
std::optional<QString> LocalTrain::installedExe(const QJsonObject& entry, const QString& tool)
{
  const QJsonValue exe = entry.value(QStringLiteral("exe"));
  const QJsonValue archive = entry.value(QStringLiteral("archive"));
  if (!exe.isString() || !archive.isString())
    return std::nullopt;
  const auto path = pathInside(toolsDir(), exe.toString());
  if (!path)
    return std::nullopt;
  const QFileInfo info(*path);
  if (!info.isFile() || info.size() < kMinExeBytes)
    return std::nullopt;
  const QJsonValue stamped = stamps().value(tool);
  if (!stamped.isObject() || stamped.toObject().value(QStringLiteral("archive")) != archive)
    return std::nullopt;
  return path;
}

// Starts an install, or joins the one already running for this tool.
QFuture<QString> LocalTrain::install(const QString& tool, const QJsonObject& entry, const QString& toolsFolder,
                                     ToolProgress onProgress)
{
  auto p = cloud::promise<QString>();
  auto& installs = inFlight();
  // A later caller gets the result of the running install; its own entry and folder are not used.
  if (const auto it = installs.find(tool); it != installs.end()) {
    if (onProgress)
      it->second->listeners.push_back(onProgress);
    it->second->waiters.push_back(p);
    return p->future();
  }
  auto flight = std::make_shared<InFlight>();
  if (onProgress)
    flight->listeners.push_back(onProgress);
  flight->waiters.push_back(p);
  installs[tool] = flight;
  // Goes through flight at each call, so listeners that join halfway also hear the rest.
  auto progress = [flight](const QString& label, double fraction) {
    for (const ToolProgress& listener : flight->listeners)
      listener(label, fraction);
  };
  auto done = [tool, flight](std::optional<QString> path, QString error) {
    // Erased before the waiters are told, so one that asks again at once starts a new install
    // instead of joining a finished one.
    inFlight().erase(tool);
    for (const auto& waiter : flight->waiters) {
      if (path)
        resolve(waiter, *path);
      else
        fail(waiter, error);
    }
  };
  // The flight must be registered before this line: start can fail immediately, and `done` then
  // erases the entry and fails the promise before it is returned.
  std::make_shared<Install>(tool, entry, toolsFolder, progress, done)->start();
  return p->future();
}

// Looks at the text alone, not the disk: "bin/../x" is refused and "bin/x..y" passes.
bool LocalTrain::safeRelative(const QString& relative)
{
  if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QChar(0)))
    return false;
  for (const QString& part : relative.split(QLatin1Char('/')))
    if (part == QLatin1String(".."))
      return false;
  return true;
}

// Adds to safeRelative a check on disk: an existing path is resolved through its links and must
// still lie in `folder`. The unresolved path is what callers get.
std::optional<QString> LocalTrain::pathInside(const QString& folder, const QString& relative)
{
  if (!safeRelative(relative))
    return std::nullopt;
  const QString path = QDir::cleanPath(folder + QLatin1Char('/') + relative);
  const QString canonical = QFileInfo(path).canonicalFilePath();
  if (canonical.isEmpty())
    return path;  // not there (yet): the path itself cannot leave the folder
  if (!within(QFileInfo(folder).canonicalFilePath(), canonical))
    return std::nullopt;
  return path;
}

// Whole megabytes, rounded down: 120.7 gives 120. A missing, negative or non-finite size gives 0,
// and the cap of 1e9 keeps the conversion within int.
int LocalTrain::sizeMb(const QJsonObject& entry)
{
  const double mb = entry.value(QStringLiteral("size_mb")).toDouble(0);
  return std::isfinite(mb) && mb > 0 ? int(std::min(std::floor(mb), 1e9)) : 0;
}

// Accepts 64 hexadecimal digits in either case and lowers them, because downloaded compares the
// two sums as plain text.
std::optional<QString> LocalTrain::digest(const QJsonValue& value)
{
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  if (!value.isString() || !hex.match(value.toString()).hasMatch())
    return std::nullopt;
  return value.toString().toLower();
}

}  // namespace quarlis::app
