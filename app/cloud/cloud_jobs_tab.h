#pragma once
// The home screen's cloud tab: the newest splat job of this run while it is
// under way, the account's splat history, the fetch of a finished result
// into its project's Gaussian folder (by hand, or by itself when the job
// belongs to the open project or to a sibling project folder) and the
// announcement of each fetched result.
#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;

namespace quarlis::app {

class CloudJobsTab : public QWidget {
  Q_OBJECT
 public:
  // `projectPath`: the open project folder or a path in it; `onRefreshClouds`
  // re-lists the clouds of the open folder after a result came or opened.
  CloudJobsTab(std::optional<QString> projectPath, std::function<void()> onRefreshClouds, QWidget* parent = nullptr);
  ~CloudJobsTab() override;

  // A new path loads the history again.
  void setProjectPath(std::optional<QString> projectPath);
  const std::optional<QString>& projectPath() const { return m_projectPath; }

  // Shared by every tab of the run: ids being fetched, their last progress,
  // and ids whose automatic fetch was started.
  static QSet<qint64>& downloadingIds();
  static QHash<qint64, double>& downloadProgress();
  static QSet<qint64>& autoTried();
  // Milliseconds of the clock that spaces progress redraws (tests set it).
  static std::function<qint64()>& clock();

  std::optional<QString> projectRootForJob(const QString& name) const;
  bool belongsToOpenProject(const QString& name) const;
  // <root>/Gaussian/cloud_splat_<id> (creating Gaussian), or none.
  std::optional<QString> destFor(qint64 id, const QString& name) const;
  bool isDownloaded(qint64 id, const QString& name) const;

  void load();
  // Completes when the fetch ended (at once when it does not start).
  QFuture<void> download(qint64 id, const QString& name);

  bool loading() const { return m_loading; }
  const QList<QJsonObject>& jobs() const { return m_jobs; }
  int progressRedraws() const { return m_progressRedraws; }

 signals:
  // A history answer was stored (or there was no session).
  void loaded();

 private:
  void autoDownloadReady();
  void announceDownloaded(const QString& name, const QString& resultPath);
  void openInClouds(qint64 id, const QString& name, bool fetched);
  void showFirstTab();
  void onJob();
  void rebuild();
  QWidget* buildCurrentJob(QWidget* parent);
  QWidget* buildRow(QWidget* parent, const QJsonObject& entry);
  void snack(const QString& text);

  std::optional<QString> m_projectPath;
  std::function<void()> m_onRefreshClouds;
  bool m_loading = true;
  QList<QJsonObject> m_jobs;
  std::optional<QString> m_token;
  int m_finishedCount = 0;
  int m_progressRedraws = 0;
  QScrollArea* m_scroll;
};

}  // namespace quarlis::app
