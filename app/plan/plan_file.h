#pragma once
// The plan document as the plan file holds it ({"version": 2, "levels",
// "active"}), the wall-detection request and the merge of the engine's
// answer into a level map, and the file writer that keeps the plan on disk
// while it is edited: atomic, at most once a second, never silent.
#include "app/plan/plan_model.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlis::app {

struct PlanDocument {
  std::vector<PlanJson> levels;
  int active = 0;
};

// A level map whose every key reads whole: floor and ceiling, the scalars
// present as numbers, every list present with each element readable (rooms
// aside: they are recomputed), the underlay's turn and pivot when present.
// The editor only rewrites levels that read whole; others stay as stored.
bool planLevelReadsWhole(const PlanJson& level);

// A "levels" object, or any other object taken as one bare level. "active"
// (absent: 0, a number truncated) is clamped to the levels; when that level
// does not read whole, the first one that does. None when the text is not an
// object or no level reads whole.
std::optional<PlanDocument> readPlanDocument(std::string_view text);
// {"version":2,"levels":[...],"active":n} without white space.
std::string planDocumentText(const std::vector<PlanJson>& levels, int active);

// {"floor","ceil","top","erase"}
std::string planDetectionRequest(double floor, double ceiling, bool top,
                                 const std::vector<std::vector<double>>& erase);

// The level map after wall detection: the engine's keys replace the level's,
// the user's labels, measures, symbols and stairs are turned into the new plan
// frame, and the underlay's turn is dropped (the engine's walls lie on the
// cloud as it is). None when the answer is not an object.
std::optional<PlanJson> mergeDetectedLevel(const PlanJson& current, const PlanJson& answer);

// Writes a document text to one path, atomically. `schedule` asks for a write
// of the latest text: at once when the last write is a second old, else a
// second after it; the latest text is always the one written. A failure is
// reported once per run of failures (the earlier file stays whole).
class PlanFileWriter : public QObject {
  Q_OBJECT
 public:
  using Source = std::function<std::string()>;
  using Report = std::function<void(const QString& message)>;

  PlanFileWriter(QString path, Source source, Report report, QObject* parent = nullptr);
  ~PlanFileWriter() override;

  const QString& path() const { return m_path; }
  void schedule();
  bool pending() const { return m_dirty; }
  // Writes now if a change waits (or `force`); false on failure. A failure
  // here is always reported, for the caller acts on it.
  bool flush(bool force = false);
  // Nothing is written any more (a discarded plan).
  void stop();

 private:
  bool write(bool alwaysReport);

  QString m_path;
  Source m_source;
  Report m_report;
  QTimer m_timer;
  QElapsedTimer m_sinceWrite;
  bool m_dirty = false;
  bool m_failing = false;
  bool m_stopped = false;
};

}  // namespace quarlis::app
