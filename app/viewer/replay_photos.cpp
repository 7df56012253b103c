/*
 * Turns the image bags at a project's root into time-sorted photo lists, one per camera, and
 * extracts the picture in force at a replay time. charger() finds the bags and gets each one's
 * entries from lireOuConstruire(), which parses the text index or has the engine rebuild it. The
 * constructor then groups and sorts them. After that photoA() looks up an entry with entreeA(),
 * has the engine write it to a file and reads the bytes back, with m_dernier remembering the last
 * index extracted per camera.
 */
#include "app/viewer/replay_photos.h"

#include "app/core/project_layout.h"
#include "app/ffi/talvex.h"
#include "engine/core/common/numfmt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace quarlis::app {

ReplayPhotoEngine ReplayPhotoEngine::talvex()
{
  ReplayPhotoEngine e;
  e.buildIndex = [](const QString& bag, const QString& index) {
    try {
      return Talvex::instance().imageBagIndex(bag, index);
    } catch (...) {
      return 0;  // no engine: no photos
    }
  };
  // Exceptions end here as 0, which photoA() takes for a failed extraction.
  e.extract = [](const ReplayPhotoEntry& p, const QString& output) {
    try {
      QByteArray path = QFile::encodeName(output);
      return Talvex::instance().imageBagRead(p.bag, p.chunkLength, p.chunkSize, p.chunkStart, p.compressed, p.inner,
                                             p.length, path.data());
    } catch (...) {
      return 0;
    }
  };
  return e;
}

QString ReplayPhotos::indexPathFor(const QString& root, const QString& bag)
{
  return root + QStringLiteral("/Point clouds/.photos_") + QFileInfo(bag).fileName() + QStringLiteral(".idx");
}

QString ReplayPhotos::photoFolder()
{
  // Not fixed names in the shared temporary folder, where another user
  // could plant a link: a folder of this process's own.
  static std::mutex lock;
  // Shared by the whole process. If creation failed, the next call tries again; meanwhile the
  // empty path makes photoA() return nothing.
  static std::unique_ptr<QTemporaryDir> dir;
  const std::lock_guard hold(lock);
  if (!dir || !dir->isValid())
    dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quarlis_photos_XXXXXX"));
  return dir->isValid() ? dir->path() : QString();
}

std::optional<std::pair<int64_t, std::vector<ReplayPhotoEntry>>> ReplayPhotos::parse(const QString& text,
                                                                                      const QString& bag)
{
  static const QRegularExpression header(QStringLiteral("^# v2 .*taille=(\\d+)")), blanks(QStringLiteral("\\s+"));
  std::optional<int64_t> size;
  std::vector<ReplayPhotoEntry> entries;
  for (const QString& raw : text.split('\n')) {
    if (raw.startsWith('#')) {
      if (const QRegularExpressionMatch m = header.match(raw); m.hasMatch())
        size = m.captured(1).toLongLong();
      continue;
    }
    const QStringList f = raw.trimmed().split(blanks, Qt::SkipEmptyParts);
    // Short lines and lines whose first field is not a number are skipped. Past those two tests a
    // bad integer throws instead, so "11.0 front 40 x 1 2 0 3 4 5" ends the whole load.
    if (f.size() < 10)
      continue;
    const auto time = talvex::parseDouble(f[0].toStdString());
    if (!time)
      continue;
    const auto whole = [&f](int i) {
      bool ok = false;
      const int64_t v = f[i].toLongLong(&ok);
      if (!ok)
        throw std::runtime_error("index de photos illisible : " + f[i].toStdString());
      return v;
    };
    ReplayPhotoEntry e;
    e.time = *time;
    e.cam = f[1];
    e.width = int(whole(2));
    e.height = int(whole(3));
    e.chunkStart = whole(4);
    e.chunkLength = whole(5);
    e.compressed = f[6] == QLatin1String("1");
    e.chunkSize = whole(7);
    e.inner = whole(8);
    e.length = whole(9);
    e.bag = bag;
    entries.push_back(std::move(e));
  }
  // Without a header the entries are dropped, since there is no size to compare with the bag's.
  if (!size)
    return std::nullopt;
  return std::pair{*size, std::move(entries)};
}

std::vector<ReplayPhotoEntry> ReplayPhotos::lireOuConstruire(const QString& bag, const QString& index,
                                                             const ReplayPhotoEngine& engine)
{
  const int64_t bagSize = QFileInfo(bag).size();
  const auto read = [&index, &bag]() -> std::optional<std::pair<int64_t, std::vector<ReplayPhotoEntry>>> {
    QFile f(index);
    if (!f.open(QIODevice::ReadOnly))
      return std::nullopt;
    return parse(QString::fromUtf8(f.readAll()), bag);
  };
  if (QFileInfo::exists(index))
    if (auto current = read(); current && current->first == bagSize)
      return std::move(current->second);
  // Reached when the index is absent, has no header or records another size. An engine without
  // buildIndex counts as a failed rebuild.
  const int written = engine.buildIndex ? engine.buildIndex(bag, index) : 0;
  if (written > 0 && QFileInfo::exists(index))
    if (auto fresh = read())
      return std::move(fresh->second);
  // A stale index whose rebuild failed is not used.
  return {};
}

std::shared_ptr<ReplayPhotos> ReplayPhotos::charger(const QString& cloudPath, ReplayPhotoEngine engine)
{
  const QString root = ProjectLayout::rootFrom(QFileInfo(cloudPath).absolutePath());
  static const QRegularExpression bagName(QStringLiteral("[/\\\\]IMAGE_[^/\\\\]*\\.bag$"));
  QStringList bags;
  for (const QFileInfo& info : QDir(root).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort))
    if (bagName.match(info.absoluteFilePath()).hasMatch())
      bags << info.absoluteFilePath();
  if (bags.isEmpty())
    return nullptr;
  // The folder was listed unsorted, and bag order decides which of two photos with equal times
  // comes later.
  std::sort(bags.begin(), bags.end());
  ProjectLayout::dir(root, QStringLiteral("Point clouds"));
  std::vector<ReplayPhotoEntry> all;
  for (const QString& bag : bags) {
    std::vector<ReplayPhotoEntry> some = lireOuConstruire(bag, indexPathFor(root, bag), engine);
    all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  if (all.empty())
    return nullptr;
  return std::make_shared<ReplayPhotos>(std::move(all), std::move(engine));
}

ReplayPhotos::ReplayPhotos(std::vector<ReplayPhotoEntry> entries, ReplayPhotoEngine engine)
    : m_engine(std::move(engine))
{
  QStringList seen;
  for (ReplayPhotoEntry& e : entries) {
    // Tested before operator[] below creates the list, so each camera enters seen once, in order
    // of first appearance.
    if (!m_parCamera.count(e.cam))
      seen << e.cam;
    m_parCamera[e.cam].push_back(std::move(e));
  }
  // The sort must be stable: photos with equal times keep their bag and file order, and entreeA()
  // returns the last of them.
  for (auto& [cam, list] : m_parCamera)
    std::stable_sort(list.begin(), list.end(),
                     [](const ReplayPhotoEntry& a, const ReplayPhotoEntry& b) { return a.time < b.time; });
  static const QStringList order{QStringLiteral("front"), QStringLiteral("left"), QStringLiteral("right"),
                                 QStringLiteral("back")};
  // Cameras outside the list rank 9, after the known 0 to 3, and keep their order among
  // themselves: left, top, front becomes front, left, top.
  const auto rank = [](const QString& cam) {
    const qsizetype i = order.indexOf(cam);
    return i < 0 ? 9 : int(i);
  };
  m_cameras = seen;
  std::stable_sort(m_cameras.begin(), m_cameras.end(),
                   [&rank](const QString& a, const QString& b) { return rank(a) < rank(b); });
}

const std::vector<ReplayPhotoEntry>& ReplayPhotos::parCamera(const QString& cam) const
{
  // Static, so the returned reference stays valid for an unknown camera.
  static const std::vector<ReplayPhotoEntry> none;
  const auto it = m_parCamera.find(cam);
  return it == m_parCamera.end() ? none : it->second;
}

const ReplayPhotoEntry* ReplayPhotos::entreeA(const QString& cam, double t) const
{
  const std::vector<ReplayPhotoEntry>& L = parCamera(cam);
  if (L.empty() || t < L.front().time)
    return nullptr;
  // L[lo].time <= t holds throughout, thanks to the test above. With times 10, 11, 11, 13 and t =
  // 11, lo goes 0, 1, 2 while hi stays 3; L[3] is too late, so L[2] is returned, the later of the
  // equal pair. With one entry lo and hi are both 0 and the loop is skipped.
  size_t lo = 0, hi = L.size() - 1;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (t < L[mid].time)
      hi = mid;
    else
      lo = mid;
  }
  return L[hi].time <= t ? &L[hi] : &L[lo];
}

std::optional<ReplayPhotos::Photo> ReplayPhotos::photoA(const QString& cam, bool force, double t)
{
  const ReplayPhotoEntry* entry = entreeA(cam, t);
  if (!entry)
    return std::nullopt;
  // entreeA() points into this same vector, so the subtraction gives the entry's index.
  const size_t i = size_t(entry - parCamera(cam).data());
  if (!force) {
    const auto it = m_dernier.find(cam);
    if (it != m_dernier.end() && it->second == i)
      return std::nullopt;
  }
  const QString folder = photoFolder();
  if (folder.isEmpty() || !m_engine.extract)
    return std::nullopt;
  // The camera's name comes from a file: it never leaves the folder.
  QString safe = cam;
  // Everything but ASCII letters, digits, '_' and '-' becomes '_', so "../x" turns into "___x" and
  // holds no path separator.
  for (QChar& c : safe)
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_' && c != '-')
      c = '_';
  const QString file = folder + QStringLiteral("/qs_photo_") + safe + QStringLiteral(".jpg");
  ++m_extractions;
  if (m_engine.extract(*entry, file) <= 0)
    return std::nullopt;
  // Recorded only after a successful extraction, so a failed one is tried again on the next call
  // even without force.
  m_dernier[cam] = i;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly))
    return std::nullopt;
  // The bytes are copied out now because the camera's next extraction writes to the same file
  // name.
  return Photo{*entry, f.readAll()};
}

}  // namespace quarlis::app
