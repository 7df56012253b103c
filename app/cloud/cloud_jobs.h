#pragma once
// The single poller of the account's server-side jobs (LiDAR extractions and
// 360 stitching): it lists them every 90 s or when asked, remembers in the
// preferences what it has seen, told and fetched, downloads finished results
// into the folder chosen for each job and queues one-line events for the
// home screen. Everything runs on the GUI thread's event loop.
#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QTimer;

namespace quarlis::app {

// One server-side job as the service lists it.
struct CloudExtraction {
  bool hasScan = false;
  double scanMb = 0;
  qint64 id = 0;
  QString name;
  QString kind = QStringLiteral("lidar");  // "stitch360" for a 360 stitching job
  QString status;
  double progress = 0;  // 0..1
  bool hasResult = false;
  double resultMb = 0;
  std::optional<QDateTime> createdAt;  // UTC
  std::optional<QString> errorMsg;

  bool running() const;
  // Throws cloud::Unreadable when a field has the wrong type.
  static CloudExtraction fromJson(const QJsonObject& o);
};

// Exactly one of: failed, needs a folder, ready (both paths set).
struct CloudExtractionEvent {
  bool failed = false;
  bool needsFolder = false;
  CloudExtraction job;
  std::optional<QString> resultPath;
  std::optional<QString> projectRoot;
};

struct CloudDownload {
  qint64 id = 0;
  QString name;
  double progress = 0;  // 0..1
};

// A destination chosen for a job: what to fetch ("all", "clouds", "scan")
// and the folder.
struct CloudAssignment {
  QString filter = QStringLiteral("all");
  CloudExtraction job;
  QString root;
};

class CloudJobs : public QObject {
  Q_OBJECT
 public:
  static CloudJobs& instance();

  // Set by other parts of the application; skipped when unset.
  static std::function<void(const QString& folder)> onResultDownloaded;
  static std::function<void(const CloudExtraction&)> onPickDestination;
  static std::function<void(const std::vector<CloudExtraction>&)> onPickDestinations;

  // Notifiers.
  const std::vector<CloudExtraction>& jobs() const { return m_jobs; }
  const std::optional<CloudExtractionEvent>& event() const { return m_event; }
  const std::optional<CloudDownload>& downloading() const { return m_downloading; }
  const std::vector<CloudExtraction>& awaiting() const { return m_awaiting; }

  // The 90-second timer and a first refresh; nothing under the test harness.
  void start();
  bool started() const { return m_timer != nullptr; }
  // One refresh at a time: a caller during a refresh shares it.
  QFuture<void> refresh();
  // Queues an event; it shows at once when none is shown.
  void pushEvent(CloudExtractionEvent event);
  // Shows the oldest queued event (none when the queue is empty).
  void consumeEvent();
  void registerDestination(qint64 id, const QString& folder);
  // Gives a finished job a destination and fetches it now.
  QFuture<void> assign(const CloudExtraction& job, const QString& folder, bool redownload,
                       const QString& filter = QStringLiteral("all"));
  QFuture<void> assignMany(const std::vector<CloudAssignment>& items);

 signals:
  void jobsChanged();
  void eventChanged();
  void downloadingChanged();
  void awaitingChanged();

 private:
  friend class CloudRefresh;
  CloudJobs() = default;
  void setDownloading(std::optional<CloudDownload> d);
  void setAwaiting(std::vector<CloudExtraction> list);
  void dropAwaiting(const QSet<qint64>& ids);

  std::vector<CloudExtraction> m_jobs;
  std::optional<CloudExtractionEvent> m_event;
  std::deque<CloudExtractionEvent> m_events;
  std::optional<CloudDownload> m_downloading;
  QTimer* m_timer = nullptr;
  std::optional<QFuture<void>> m_inFlight;
  quint64 m_refreshes = 0;
  std::vector<CloudExtraction> m_awaiting;
};

}  // namespace quarlis::app
