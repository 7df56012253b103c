// A trained splat fetched from the service: the archive streamed to disk,
// checked, unpacked, its files named after the job, and the walk path of the
// training cameras written beside it.
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/common/zip_check.h"
#include "app/core/loc.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace quarlis::app {

namespace {

// Fixed notation with three decimals, so 1.23456 becomes 1.235. Not-a-number is spelled out here
// because QString::number would write it in lower case.
QString coordinate(double v) { return std::isnan(v) ? QStringLiteral("NaN") : QString::number(v, 'f', 3); }

// After the archive is unpacked (or failed to): the splat found, renamed and
// touched, or the message of what is missing.
CloudResult placeSplat(const QString& destDir, const QString& base, bool unzipped)
{
  // The flag only chooses the wording for the case where no .ply turns up; the search below runs
  // either way.
  const QString missing = l10n::tr(unzipped ? QStringLiteral("cloud_dl_noply") : QStringLiteral("cloud_dl_incomplete"));
  QString splat;
  for (const QFileInfo& f : QDir(destDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
    if (!f.filePath().toLower().endsWith(QLatin1String(".ply")))
      continue;
    // An exact splat.ply wins and ends the scan. Without one the first .ply met is kept, and since
    // the listing is unsorted that may be any of them.
    if (f.fileName() == QLatin1String("splat.ply")) {
      splat = f.filePath();
      break;
    }
    if (splat.isEmpty())
      splat = f.filePath();
  }
  if (splat.isEmpty())
    return {false, missing};
  if (!base.isEmpty()) {
    const QString named = destDir + '/' + base + QStringLiteral(".ply");
    if (splat != named) {
      // QFile::rename refuses to overwrite, so a result left by an earlier download has to go
      // first. If the rename still fails, the splat is returned under its old name and the steps
      // below are skipped.
      QFile::remove(named);
      if (!QFile::rename(splat, named))
        return {true, splat};
      splat = named;
    }
    const QString raw = destDir + QStringLiteral("/splat_brut.ply");
    if (QFileInfo::exists(raw)) {
      QFile::remove(destDir + '/' + base + QStringLiteral("_brut.ply"));
      QFile::rename(raw, destDir + '/' + base + QStringLiteral("_brut.ply"));
    }
  }
  {
    // Unzip restores the time stored in the archive, so the splat is stamped with the present
    // time. ReadWrite opens it without truncating.
    QFile f(splat);
    if (f.open(QIODevice::ReadWrite))
      f.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
  }
  if (!base.isEmpty()) {
    const QString mesh = destDir + QStringLiteral("/mesh.glb");
    if (QFileInfo::exists(mesh)) {
      QFile::remove(destDir + '/' + base + QStringLiteral("_mesh.glb"));
      QFile::rename(mesh, destDir + '/' + base + QStringLiteral("_mesh.glb"));
    }
    DidazEvidi::_writePathFromPoses(destDir, base);
  }
  return {true, splat};
}

}  // namespace

QString DidazEvidi::splatBase(const QString& name, qint64 project)
{
  // Project 42 ends in _cloud_42_SPLAT, so two jobs sharing a name still get different files.
  return cleanName(name) + QStringLiteral("_cloud_") + QString::number(project) +
         QStringLiteral("_SPLAT");
}

// The returned future is resolved exactly once on every path: early when the folder or archive
// can't be created, else from the network callback or after unzip ends. Failures arrive as a
// CloudResult holding false and a message.
QFuture<CloudResult> DidazEvidi::downloadResult(qint64 project, const QString& token, const QString& destDir,
                                                const QString& base, std::function<void(double)> onProgress)
{
  auto p = cloud::promise<CloudResult>();
  if (!QDir().mkpath(destDir)) {
    cloud::resolve(p, CloudResult{false, QStringLiteral("dossier ") + destDir});
    return p->future();
  }
  const QString archive = destDir + QStringLiteral("/splat-") + QString::number(project) + QStringLiteral(".zip");
  // The exchange holds just a raw pointer to this file, so the callback's shared copy keeps it
  // alive until the transfer is over.
  auto file = std::make_shared<QFile>(archive);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    cloud::resolve(p, CloudResult{false, archive + QStringLiteral(": ") + file->errorString()});
    return p->future();
  }
  cloud::Exchange e;
  e.url = actionUrl(QStringLiteral("result"), project);
  e.token = token;
  e.sink = file.get();
  // Without a known length there is no fraction to report, and the test also avoids a division by
  // zero.
  e.onReceived = [onProgress](qint64 received, qint64 length) {
    if (onProgress && length > 0)
      onProgress(double(received) / double(length));
  };
  cloud::call(std::move(e), [p, file, archive, destDir, base](cloud::Answer answer) {
    // Closing flushes the buffered bytes; the checks and unzip below read the archive from disk by
    // its path.
    file->close();
    if (!answer.ok() || answer.status != 200) {
      QFile::remove(archive);
      cloud::resolve(p, CloudResult{false, answer.ok() ? QStringLiteral("HTTP ") + QString::number(answer.status)
                                                       : answer.errorText});
      return;
    }
    // A short body, or an archive that would write outside the folder or
    // through a link, leaves nothing behind.
    if ((answer.length > 0 && answer.received != answer.length) || zipRefusal(archive)) {
      QFile::remove(archive);
      cloud::resolve(p, CloudResult{false, l10n::tr(QStringLiteral("cloud_dl_incomplete"))});
      return;
    }
    // The -o option overwrites without asking, as a prompt would have nobody to answer it.
    cloud::runProgram(QStringLiteral("unzip"), {QStringLiteral("-o"), QStringLiteral("-q"), archive, QStringLiteral("-d"), destDir},
                      QString(), [p, archive, destDir, base](cloud::ProgramRun run) {
                        QFile::remove(archive);
                        cloud::resolve(p, placeSplat(destDir, base, run.ok()));
                      });
  });
  return p->future();
}

void DidazEvidi::_writePathFromPoses(const QString& destDir, const QString& base)
{
  QFile poses(destDir + QStringLiteral("/poses/images.txt"));
  if (!poses.open(QIODevice::ReadOnly | QIODevice::Text))
    return;
  struct Centre {
    QString name;
    double x, y, z;
  };
  // Groups of images whose names differ only in digits, in order of first appearance.
  std::vector<std::vector<Centre>> groups;
  std::map<QString, size_t> groupOf;
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  static const QRegularExpression digits(QStringLiteral("[0-9]"));
  QTextStream in(&poses);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    const QStringList f = line.split(blanks);
    if (f.size() < 10 || !isPhotoPath(f[9]))
      continue;
    auto num = [&](int i, double otherwise) {
      bool ok = false;
      const double v = f[i].toDouble(&ok);
      return ok ? v : otherwise;
    };
    // Fields 1 to 4 are the rotation quaternion w, x, y, z and 5 to 7 the translation. Unreadable
    // numbers fall back to no rotation and no shift.
    const double w = num(1, 1), x = num(2, 0), y = num(3, 0), z = num(4, 0);
    const double tx = num(5, 0), ty = num(6, 0), tz = num(7, 0);
    // The camera centre is minus the transposed rotation times the translation, which needs a unit
    // quaternion. With no rotation (1, 2, 3) gives (-1, -2, -3); with a quarter turn about z (w =
    // z = 0.7071) the translation (1, 0, 0) gives (0, 1, 0).
    Centre c{f[9],
             -((1 - 2 * (y * y + z * z)) * tx + 2 * (x * y + w * z) * ty + 2 * (x * z - w * y) * tz),
             -(2 * (x * y - w * z) * tx + (1 - 2 * (x * x + z * z)) * ty + 2 * (y * z + w * x) * tz),
             -(2 * (x * z + w * y) * tx + 2 * (y * z - w * x) * ty + (1 - 2 * (x * x + y * y)) * tz)};
    // IMG_0012.jpg and IMG_0013.jpg both become IMG_.jpg and so share a group.
    const QString key = QString(f[9]).remove(digits);
    // The size before insertion is the index the new group will get, so emplace_back must follow
    // whenever the key is fresh.
    auto [it, fresh] = groupOf.try_emplace(key, groups.size());
    if (fresh)
      groups.emplace_back();
    groups[it->second].push_back(std::move(c));
  }
  const std::vector<Centre>* best = nullptr;
  // The strict comparison keeps the earliest group on a tie.
  for (const auto& g : groups)
    if (!best || g.size() > best->size())
      best = &g;
  if (!best || best->size() < 2)
    return;
  std::vector<Centre> walk = *best;
  // Names compare as text, so the walk follows the shooting order when the numbers are
  // zero-padded.
  std::stable_sort(walk.begin(), walk.end(), [](const Centre& a, const Centre& b) { return a.name < b.name; });
  // QSaveFile replaces the target at commit, so an interrupted write leaves an earlier path file
  // intact.
  QSaveFile out(destDir + '/' + base + QStringLiteral(".path.txt"));
  if (!out.open(QIODevice::WriteOnly))
    return;
  QByteArray text;
  for (const Centre& c : walk)
    text += (coordinate(c.x) + ' ' + coordinate(c.y) + ' ' + coordinate(c.z) + '\n').toUtf8();
  out.write(text);
  out.commit();
}

}  // namespace quarlis::app
