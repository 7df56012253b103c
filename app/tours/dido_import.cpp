/*
 * Collects .dido files from mounted cards and a project folder, finds outside programs by name,
 * and hands a chosen video to the splat dialog. A search pours the hits of its whole walk into one
 * vector, so the video cap counts cards and project together; duplicates and order are settled
 * only afterwards. The yes/no question about a project uses the same recursive walk but remembers
 * its last answer in unlocked statics. Program lookup first builds an ordered list of paths
 * without touching the disk, then tests them in turn.
 */
#include "app/tours/dido_import.h"

#include "app/core/loc.h"
#include "app/splats/splat360_dialog.h"
#include "platform/app_folders.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace quarlis::app {

namespace fs = std::filesystem;

// With no slash lastIndexOf gives -1, so mid(0) returns the whole path.
QString DidoVideo::name() const { return path.mid(path.lastIndexOf('/') + 1); }

QString DidoVideo::sizeMB() const
{
  // Rounds to the nearest 1048576 bytes: 524287 gives 0, 524288 gives 1.
  return QString::number(qRound64(double(size) / 1048576.0)) + QStringLiteral(" Mo");
}

QString DidoVideo::dateStr() const { return modified.toString(QStringLiteral("dd/MM/yyyy HH:mm")); }

namespace {

// Past this many videos no further folder is opened.
constexpr size_t kMaxVideos = 300;
constexpr int kProjectDepth = 4;
constexpr int kCardDepth = 3;
constexpr qint64 kHasDidoKeptMs = 5000;

// Goes through Qt's file name encoding, as fromPath does in reverse, so both libraries name the
// same file.
fs::path toPath(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }
QString fromPath(const fs::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }

// Adds the videos of `folder` and of its sub-folders down to `maxDepth`;
// links are never followed and hidden entries never looked at.
void scanDir(const fs::path& folder, std::vector<DidoVideo>& found, int depth, int maxDepth)
{
  std::error_code ec;
  // The cap is tested only on entry, so a folder already being listed is finished: with 151 videos
  // in each of three folders, the second still opens at 151 and the third is refused at 302. A
  // missing DCIM or MISC also ends here, without an error.
  if (depth > maxDepth || found.size() > kMaxVideos || !fs::is_directory(fs::symlink_status(folder, ec)))
    return;
  fs::directory_iterator it(folder, ec);
  // A failed increment ends this folder's listing but keeps what was already found.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (name.empty() || name.front() == '.')
      continue;
    // Kept apart from ec, which the loop condition reads: one unreadable entry must not end the
    // listing.
    std::error_code entryError;
    const fs::file_status status = it->symlink_status(entryError);
    if (entryError)
      continue;
    if (fs::is_directory(status)) {
      // The starting folder is depth 0, so with a limit of 3 DCIM/a/b/c is still listed and
      // DCIM/a/b/c/d is not.
      scanDir(path, found, depth + 1, maxDepth);
    } else if (fs::is_regular_file(status)) {
      const QString text = fromPath(path);
      if (!text.toLower().endsWith(QLatin1String(".dido")))
        continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;  // gone or changed since the listing
      // Whole milliseconds; files closer in time than that can compare equal when sorted.
      const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      found.push_back({text, QDateTime::fromMSecsSinceEpoch(ms), qint64(st.st_size)});
    }
  }
}

void scanCameraVolume(const fs::path& volume, std::vector<DidoVideo>& found)
{
  for (const char* sub : {"DCIM", "MISC"})
    scanDir(volume / sub, found, 0, kCardDepth);
}

// The volumes under the mount roots; a root that is missing or cannot be
// listed gives none. A root inside another root is no volume.
std::vector<fs::path> volumesUnder(const QStringList& roots)
{
  // /media/ana is itself an entry of /media; without this set it would be taken for a card. Both
  // sides are normalised so that spelling does not matter.
  std::set<fs::path> rootSet;
  for (const QString& r : roots)
    rootSet.insert(toPath(r).lexically_normal());
  std::vector<fs::path> volumes;
  for (const QString& r : roots) {
    std::error_code ec;
    fs::directory_iterator it(toPath(r), ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (!fs::is_directory(it->symlink_status(typeError)) || typeError)
        continue;  // links (to the system disk, say) and files are no volume
      if (rootSet.count(it->path().lexically_normal()) ||
          std::find(volumes.begin(), volumes.end(), it->path()) != volumes.end())
        continue;
      volumes.push_back(it->path());
    }
  }
  return volumes;
}

QString currentUser()
{
  // The password database comes before USER, which is only the fallback. The result lies in
  // storage owned by the C library, hence the immediate copy into a QString.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name)
    return QString::fromLocal8Bit(pw->pw_name);
  return qEnvironmentVariable("USER");
}

}  // namespace

QStringList DidoImport::cameraRoots()
{
  QStringList roots;
  const QString user = currentUser();
  // A user name that is not a plain name would point elsewhere.
  if (!user.isEmpty() && !user.contains('/') && user != QLatin1String(".") && user != QLatin1String(".."))
    roots << QStringLiteral("/media/") + user << QStringLiteral("/run/media/") + user;
  roots << QStringLiteral("/media");
  return roots;
}

DidoScanResult DidoImport::findVideosDetailed(const QString& projectFolder, const QStringList& roots)
{
  DidoScanResult result;
  std::vector<DidoVideo> found;
  for (const fs::path& volume : volumesUnder(roots)) {
    std::error_code ec;
    // Opened only to learn whether the volume can be listed. scanDir swallows errors, so a refused
    // card would otherwise look like one without camera folders.
    fs::directory_iterator top(volume, ec);
    if (ec) {
      result.volumeDenied = true;
      continue;
    }
    scanCameraVolume(volume, found);
  }
  if (!projectFolder.isEmpty())
    scanDir(toPath(projectFolder), found, 0, kProjectDepth);

  // The project folder may lie on a card and be walked twice. The set copies the path before the
  // video is moved out, and the first hit stays.
  std::set<QString> seen;
  for (DidoVideo& v : found)
    if (seen.insert(v.path).second)
      result.videos.push_back(std::move(v));
  // Stable, so videos with equal times keep walk order, cards before project.
  std::stable_sort(result.videos.begin(), result.videos.end(),
                   [](const DidoVideo& a, const DidoVideo& b) { return a.modified > b.modified; });
  return result;
}

std::vector<DidoVideo> DidoImport::findVideos(const QString& projectFolder, const QStringList& roots)
{
  return findVideosDetailed(projectFolder, roots).videos;
}

std::function<qint64()> DidoImport::clock = [] { return QDateTime::currentMSecsSinceEpoch(); };

bool DidoImport::projectHasDido(const QString& folder)
{
  static QString lastFolder;
  static bool lastAnswer = false;
  static qint64 hasCacheAt = 0;  // the epoch: the first call walks
  if (folder.isEmpty())
    return false;
  const qint64 now = clock();
  // An answer aged 4999 ms is reused, one aged 5000 ms is not. Only one folder is remembered, so
  // asking about another replaces it.
  const qint64 age = now - hasCacheAt;
  // A clock set back makes the answer's age unknown: walk again.
  if (folder == lastFolder && age >= 0 && age < kHasDidoKeptMs)
    return lastAnswer;
  std::vector<DidoVideo> found;
  scanDir(toPath(folder), found, 0, kProjectDepth);
  lastFolder = folder;
  lastAnswer = !found.empty();
  // The time read before the walk, so a slow walk uses up part of the five seconds.
  hasCacheAt = now;
  return lastAnswer;
}

QStringList DidoImport::candidates(const QString& name, const QString& programFolder, const QString& settingFolder,
                                   const QString& pathVariable)
{
  QStringList out;
  if (!programFolder.isEmpty())
    out << programFolder + '/' + name << programFolder + QStringLiteral("/tools/") + name;
  out << QStringLiteral("/usr/local/bin/") + name << QStringLiteral("/usr/bin/") + name;
  // Trailing slashes go first, so /p2/ and /p2 give one candidate; the root is reduced to an empty
  // prefix to give /ffmpeg, not //ffmpeg. Empty PATH entries fail the absolute test.
  auto addFolder = [&](QString dir) {
    while (dir.size() > 1 && dir.endsWith('/'))
      dir.chop(1);
    if (!dir.startsWith('/'))
      return;  // relative: it would depend on where the user stands
    const QString candidate = (dir == QLatin1String("/") ? QString() : dir) + '/' + name;
    // A repeated folder keeps its earlier place: /usr/bin on PATH adds nothing.
    if (!out.contains(candidate))
      out << candidate;
  };
  if (!settingFolder.isEmpty())
    addFolder(settingFolder);
  for (const QString& dir : pathVariable.split(':'))
    addFolder(dir);
  return out;
}

std::optional<QString> DidoImport::locate(const QString& name)
{
  // A name with a path part would leave the listed folders.
  if (name.isEmpty() || name.contains('/') || name == QLatin1String(".") || name == QLatin1String(".."))
    return std::nullopt;
  for (const QString& c : candidates(name, platform::programFolder(), qEnvironmentVariable("DODUZ_360_TOOLS_DIR"),
                                     qEnvironmentVariable("PATH"))) {
    const QFileInfo info(c);
    // QFileInfo follows links, so a link to an executable counts, unlike in the video walk. An
    // unsuitable file does not stop the search.
    if (info.isFile() && info.isExecutable())
      return c;
  }
  return std::nullopt;
}

void DidoImport::exportSplat(QWidget* context, const QString& videoPath, const QString& projectFolder,
                             const QString& format)
{
  auto* dialog = new SplatDialog(videoPath, projectFolder, format, context);
  // open() returns at once and no pointer is kept here, so the dialog must delete itself when
  // closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void DidoImport::pickAndExportSplat(QWidget* context, const QString& projectFolder, const QString& format,
                                    const std::function<QString(QWidget*)>& pick)
{
  QPointer<QWidget> screen(context);
  QString chosen;
  if (pick) {
    chosen = pick(context);
  } else {
    QFileDialog dialog(context, l10n::tr("dido_open"), projectFolder, QStringLiteral("Insta360 (*.dido *.DIDO)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // constFirst needs a non-empty list, so that is checked first.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chosen = dialog.selectedFiles().constFirst();
  }
  // The screen may be hidden or gone once the choice arrives; the QPointer is tested for null
  // before isVisible is called through it.
  if (chosen.isEmpty() || !screen || !screen->isVisible())
    return;
  exportSplat(screen, chosen, projectFolder, format);
}

}  // namespace quarlis::app
