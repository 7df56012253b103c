#pragma once
// The cloud-jobs poller as far as the home screen needs it: its queue of
// extraction events and its list of server-side extractions. The poller's
// network side lands with the cloud services; until then the list is empty
// and events come only from whoever queues them.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace quarlis::app {

struct CloudExtraction {
  qint64 id = 0;
  QString name;
  QString kind = QStringLiteral("lidar");
  QString status;
  double progress = 0;
  bool hasResult = false;
  double resultMB = 0;
  QDateTime created;
  QString errorMsg;
};

struct CloudExtractionEvent {
  bool failed = false;
  bool needsFolder = false;
  CloudExtraction job;
  QString resultFolder;
  QString projectFolder;
};

class CloudJobs : public QObject {
  Q_OBJECT
 public:
  static CloudJobs& instance();

  const std::optional<CloudExtractionEvent>& currentEvent() const { return m_current; }
  // Queues an event; it becomes current when none is.
  void pushEvent(CloudExtractionEvent event);
  // Makes the next queued event current (none when the queue is empty).
  void consumeEvent();

  const std::vector<CloudExtraction>& extractions() const { return m_extractions; }
  // The list the last refresh found; notifies like a refresh.
  void setExtractions(std::vector<CloudExtraction> list) { m_extractions = std::move(list); }
  void refresh(std::function<void()> done);
  void assign(const CloudExtraction& extraction, const QString& folder, bool again, std::function<void()> done);

 signals:
  void eventChanged();
  void progressChanged(double fraction);

 private:
  CloudJobs() = default;
  std::optional<CloudExtractionEvent> m_current;
  std::deque<CloudExtractionEvent> m_queue;
  std::vector<CloudExtraction> m_extractions;
};

// Process-wide slots the cloud-jobs indicator calls; the home screen fills them.
extern std::function<void(const CloudExtraction&)> chooseProjectHook;
extern std::function<void(const std::vector<CloudExtraction>&)> pendingResultsHook;

}  // namespace quarlis::app
