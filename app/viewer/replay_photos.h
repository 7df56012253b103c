#pragma once
// The scanner's photos of a replayed project: the image bags at the
// project's root, each with its text index kept beside the clouds
// ("Point clouds/.photos_<bag>.idx", rebuilt when the bag's size changes),
// merged per camera by time, and the photo in force at a replay time
// extracted through the engine into the process's private photo folder.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarlis::app {

struct ReplayPhotoEntry {
  double time = 0;  // seconds, the trajectory's clock
  QString cam;
  int width = 0, height = 0;  // as stored
  int64_t chunkStart = 0, chunkLength = 0;
  bool compressed = false;
  int64_t chunkSize = 0, inner = 0, length = 0;
  QString bag;
};

// The engine's two calls, replaceable in tests: the index build (images
// written, 0 on failure) and the extraction of one picture to a file (> 0
// on success).
struct ReplayPhotoEngine {
  std::function<int(const QString& bag, const QString& index)> buildIndex;
  std::function<int(const ReplayPhotoEntry& entry, const QString& output)> extract;
  // The calling thread's engine binding.
  static ReplayPhotoEngine talvex();
};

class ReplayPhotos {
 public:
  using Photo = std::pair<ReplayPhotoEntry, QByteArray>;

  // The photos of the project holding `cloudPath`; none without an image
  // bag or a photo. Blocking: run it in a worker (the index build uses the
  // worker's own binding). Throws when an index line is malformed.
  static std::shared_ptr<ReplayPhotos> charger(const QString& cloudPath,
                                               ReplayPhotoEngine engine = ReplayPhotoEngine::talvex());
  // The entries of one bag, reading its index when current, else rebuilding it.
  static std::vector<ReplayPhotoEntry> lireOuConstruire(const QString& bag, const QString& index,
                                                        const ReplayPhotoEngine& engine);
  // (recorded bag size, entries in file order); none without a header.
  static std::optional<std::pair<int64_t, std::vector<ReplayPhotoEntry>>> parse(const QString& text,
                                                                                const QString& bag);
  static QString indexPathFor(const QString& root, const QString& bag);
  // The private folder (0700, removed at exit) where photos are extracted.
  static QString photoFolder();

  ReplayPhotos(std::vector<ReplayPhotoEntry> entries, ReplayPhotoEngine engine);

  const QStringList& cameras() const { return m_cameras; }
  const std::vector<ReplayPhotoEntry>& parCamera(const QString& cam) const;
  // The camera's last photo taken at or before `t`; none before its first.
  const ReplayPhotoEntry* entreeA(const QString& cam, double t) const;
  // The photo in force and its JPEG bytes; none when it is the one last
  // extracted (unless forced) or the extraction failed.
  std::optional<Photo> photoA(const QString& cam, bool force, double t);
  void oublier() { m_dernier.clear(); }
  // For tests: how many extractions ran.
  int extractions() const { return m_extractions; }

 private:
  std::map<QString, std::vector<ReplayPhotoEntry>> m_parCamera;
  QStringList m_cameras;
  std::map<QString, size_t> m_dernier;
  ReplayPhotoEngine m_engine;
  int m_extractions = 0;
};

}  // namespace quarlis::app
