// The account's splat history as it shows, and the local datasets a project
// folder holds for splat training.
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/temp_folder.h"
#include "app/core/loc.h"
#include "app/core/project_layout.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

namespace quarlis::app {

namespace {

// Gives a JSON string as it stands and a number as text; a missing key, null, boolean, array or
// object gives an empty string. Callers therefore compare and test for empty without checking the
// type first.
QString field(const QJsonObject& o, const char* key)
{
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isString())
    return v.toString();
  // With 17 significant digits a double survives the trip to text, and whole numbers print
  // plainly: 12 gives "12", which cloudJobError() can append to a key.
  if (v.isDouble())
    return QString::number(v.toDouble(), 'g', 17);
  return QString();
}

// The root, its Gaussian and EXPORT_quarlis folders.
QStringList candidateFolders(const QString& root)
{
  return {root, root + QStringLiteral("/Gaussian"), root + QStringLiteral("/EXPORT_quarlis")};
}

// Direct sub-folders (links followed) of the candidates that exist.
QFileInfoList subFolders(const QString& folder)
{
  // QDir lists nothing for a folder that does not exist, so callers pass every candidate without
  // testing it.
  return QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Reading the size walks the whole tree below the folder, so call this only for folders that
// already passed the name test.
_Dataset datasetOf(const QFileInfo& info, const QString& name)
{
  return _Dataset{info.absoluteFilePath(), name, info.lastModified(), DidazEvidi::_dirSizeMB(info.absoluteFilePath())};
}

// The sub-folders of the candidate folders that `counts` takes, once each, of 1 MB or more.
QList<_Dataset> datasetsBelow(const QString& root, const std::function<bool(const QFileInfo&)>& counts)
{
  QList<_Dataset> out;
  QSet<QString> seen;
  for (const QString& candidate : candidateFolders(root))
    for (const QFileInfo& f : subFolders(candidate)) {
      if (!counts(f) || seen.contains(f.absoluteFilePath()))
        continue;
      seen.insert(f.absoluteFilePath());
      _Dataset d = datasetOf(f, f.fileName());
      // sizeMB is already rounded, so the limit really lies at half a megabyte: 500,000 bytes
      // round to 1 and stay, 499,999 round to 0 and drop out.
      if (d.sizeMB >= 1)
        out << d;
    }
  return out;
}

void newestFirst(QList<_Dataset>& list)
{
  // The sort is stable, so datasets with the same time keep the order of candidateFolders(), the
  // root's own first.
  std::stable_sort(list.begin(), list.end(),
                   [](const _Dataset& a, const _Dataset& b) { return a.modified > b.modified; });
}

// Adds up the sizes of the files below `path`, following links but entering
// no folder twice; false once a folder cannot be read.
bool addSizes(const QByteArray& path, std::set<std::pair<dev_t, ino_t>>& seen, qint64& sum)
{
  DIR* dir = opendir(path.constData());
  if (!dir)
    return false;
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    // Skips exactly "." and ".."; following ".." would climb out of the folder and add up its
    // parent. Other names that start with a dot are counted.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
      continue;
    const QByteArray child = path + '/' + n;
    struct stat st {};
    if (stat(child.constData(), &st) != 0)
      continue;  // a dangling link holds nothing
    if (S_ISDIR(st.st_mode)) {
      // Device and inode identify a folder whatever path led to it, so a link that points back up
      // ends here instead of recursing for ever.
      if (!seen.insert({st.st_dev, st.st_ino}).second)
        continue;
      if (!addSizes(child, seen, sum)) {
        // Leaves by break rather than return, so that closedir() below still runs at each level of
        // the recursion.
        ok = false;
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      sum += st.st_size;
    }
  }
  closedir(dir);
  return ok;
}

}  // namespace

// Judges by the ending alone, in either case; the path need not exist or be a file.
bool isPhotoPath(const QString& path)
{
  const QString lower = path.toLower();
  return lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")) ||
         lower.endsWith(QLatin1String(".png"));
}

// A whole run of other characters becomes one underscore: "Villa n° 3" gives "Villa_n_3". Accented
// letters count as others too.
QString DidazEvidi::cleanName(const QString& text)
{
  static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9_-]+"));
  return QString(text).replace(others, QStringLiteral("_"));
}

// Counts by name among the direct entries of "images", without opening a file. A missing folder
// gives 0.
int _Dataset::imageCount() const
{
  int n = 0;
  for (const QFileInfo& f : QDir(path + QStringLiteral("/images")).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    if (isPhotoPath(f.filePath()))
      ++n;
  return n;
}

// The first 500 images cost 1, and each started block of 1500 beyond them adds 1. Adding 999 does
// the rounding up: 501 gives 1 + 1500/1500 = 2, 2000 gives 1 + 2999/1500 = 2, and 2001 gives 1 +
// 3000/1500 = 3. The folder is listed anew on each call.
int _Dataset::cost() const
{
  const int n = imageCount();
  return n <= 500 ? 1 : 1 + (n + 999) / 1500;
}

QString _Dataset::stamp() const
{
  const QDate d = modified.date();
  const QTime t = modified.time();
  return QString::number(d.year()) + QStringLiteral("-%1-%2 %3:%4")
                                         .arg(d.month(), 2, 10, QChar('0'))
                                         .arg(d.day(), 2, 10, QChar('0'))
                                         .arg(t.hour(), 2, 10, QChar('0'))
                                         .arg(t.minute(), 2, 10, QChar('0'));
}

// The order of the tests decides when the two fields disagree: "done" in either beats an error in
// the other, and an error beats "processing". Whatever remains, unknown or absent states included,
// shows as queued.
CloudHistState DidazEvidi::cloudHistState(const QJsonObject& entry)
{
  const QString status = field(entry, "status");
  const QString job = field(entry, "job_status");
  if (status == QLatin1String("done") || job == QLatin1String("done"))
    return {true, false, 1.0, l10n::tr(QStringLiteral("cloud_step_done"))};
  if (job == QLatin1String("error") || status == QLatin1String("error"))
    return {false, true, 0.0, cloudJobError(entry)};
  if (job == QLatin1String("processing")) {
    const QJsonValue v = entry.value(QStringLiteral("job_progress"));
    // Progress may arrive as a number or as text; text that does not parse gives 0.
    double p = v.isDouble() ? v.toDouble() : v.isString() ? v.toString().toDouble() : 0.0;
    // Text such as "nan" parses to a value that llround() below cannot turn into a percentage.
    if (!std::isfinite(p))
      p = 0;
    // Progress is a fraction, so 0.426 shows as 43%.
    return {false, false, p,
            l10n::tr(QStringLiteral("cloud_state_processing")) + ' ' + QString::number(std::llround(p * 100)) + '%'};
  }
  return {false, false, 0.0, l10n::tr(QStringLiteral("cloud_state_queued"))};
}

// Tries three sources in turn: a translated text for the error code, the entry's own message, then
// a general error text.
QString DidazEvidi::cloudJobError(const QJsonObject& entry)
{
  const QString code = field(entry, "error_code");
  if (!code.isEmpty()) {
    const QString key = QStringLiteral("cloud_joberr_") + code;
    const QString text = l10n::tr(key);
    // Getting the key itself back is taken to mean that no text exists for this code.
    if (text != key)
      return text;
  }
  const QString message = field(entry, "error_msg");
  return message.isEmpty() ? l10n::tr(QStringLiteral("cloud_state_error")) : message;
}

// Stricter than cloudHistState(): an entry with an unknown or missing job_status shows as queued
// there but is not active here. Asking for the shown state first keeps an entry with status "done"
// from being active while its job_status still says "processing".
bool DidazEvidi::cloudHistActive(const QJsonObject& entry)
{
  const CloudHistState shown = cloudHistState(entry);
  if (shown.done || shown.failed)
    return false;
  const QString job = field(entry, "job_status");
  return job == QLatin1String("queued") || job == QLatin1String("claimed") || job == QLatin1String("processing");
}

QString DidazEvidi::cloudLocalTime(const QString& utc)
{
  if (utc.isEmpty())
    return QString();
  QString iso = utc;
  const int blank = iso.indexOf(' ');
  if (blank >= 0)
    iso[blank] = 'T';
  // The input carries no zone, so the added Z makes Qt read it as UTC; without it the time would
  // be taken as local and not be shifted.
  const QDateTime t = QDateTime::fromString(iso + 'Z', Qt::ISODate);
  // Text that does not parse is still shown, cut to 16 characters, the length of "yyyy-MM-dd
  // HH:mm".
  if (!t.isValid())
    return utc.left(16);
  return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Anything that is not an existing folder is treated as a file, so a path that does not exist
// gives its parent.
QString DidazEvidi::rootOf(const QString& path)
{
  const QFileInfo info(path);
  return info.isDir() ? path : info.path();
}

qint64 DidazEvidi::_dirSizeMB(const QString& folder)
{
  const QByteArray top = QFile::encodeName(folder);
  struct stat st {};
  if (stat(top.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    return 0;
  // The top folder counts as visited from the start, so a link inside that leads back to it is not
  // added up again.
  std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
  qint64 sum = 0;
  addSizes(top, seen, sum);
  // Megabytes are decimal and rounded to the nearest: 1,499,999 bytes give 1, and 1,500,000 give
  // 2.
  return std::llround(double(sum) / 1e6);
}

QList<_Dataset> DidazEvidi::findDatasets(const QString& projectPath)
{
  if (projectPath.isEmpty())
    return {};
  const QString root = rootOf(projectPath);
  QList<_Dataset> out =
      datasetsBelow(root, [](const QFileInfo& f) { return f.absoluteFilePath().endsWith(QLatin1String("_colmap")); });
  const QFileInfo scanner(root + QStringLiteral("/gaussian/tmp_gs"));
  // Both the image list and the image folder must be there. This entry bypasses the size limit of
  // datasetsBelow() and gets a made-up name, since its folder name tells the user nothing about
  // the project.
  if (QFileInfo(scanner.filePath() + QStringLiteral("/LIVO/images.txt")).isFile() &&
      QFileInfo(scanner.filePath() + QStringLiteral("/images")).isDir())
    out << datasetOf(scanner, QStringLiteral("VarAredid — ") + QFileInfo(root).fileName());
  newestFirst(out);
  return out;
}

QList<_Dataset> DidazEvidi::findAllDatasets(const QString& projectPath)
{
  if (projectPath.isEmpty())
    return {};
  QList<_Dataset> out = datasetsBelow(rootOf(projectPath),
                                      [](const QFileInfo& f) { return ProjectLayout::isDataset(f.fileName()); });
  newestFirst(out);
  return out;
}

// Stops at the first matching name and measures nothing, which makes it much cheaper than
// findDatasets(); a folder too small for that list still counts here.
bool DidazEvidi::hasDatasets(const QString& projectPath)
{
  if (projectPath.isEmpty())
    return false;
  for (const QString& candidate : candidateFolders(rootOf(projectPath)))
    for (const QFileInfo& f : subFolders(candidate))
      if (f.absoluteFilePath().endsWith(QLatin1String("_colmap")))
        return true;
  return false;
}

// Resolves to true with the archive's path, or to false with an error text. After success the
// archive stays in its own temporary folder, as the receiver still needs it.
QFuture<CloudResult> DidazEvidi::_zipDataset(const QString& folder)
{
  auto p = cloud::promise<CloudResult>();
  const QString temp = makeTempFolder(QStringLiteral("dataset_"));
  if (temp.isEmpty()) {
    cloud::resolve(p, CloudResult{false, QStringLiteral("zip: ") + QString::fromLocal8Bit(std::strerror(errno))});
    return p->future();
  }
  const QString archive = temp + '/' + QFileInfo(folder).fileName() + QStringLiteral(".zip");
  // Packing "." relative to the dataset keeps the absolute path out of the archive. Option -1
  // picks speed over size.
  cloud::runProgram(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-1"), archive, QStringLiteral(".")},
                    folder, [p, archive](cloud::ProgramRun run) {
                      // A failed zip's partial archive is nobody's to share.
                      if (!run.ok())
                        QDir(QFileInfo(archive).path()).removeRecursively();
                      // Resolved after the clean-up, so whoever waits on a failure finds the
                      // partial archive already dealt with.
                      cloud::resolve(p, run.ok() ? CloudResult{true, archive}
                                                 : CloudResult{false, QStringLiteral("zip: ") + run.errorText});
                    });
  return p->future();
}

}  // namespace quarlis::app
