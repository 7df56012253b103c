#pragma once
// The home screen's datasets tab: the splat training datasets of the current
// project, each with its way to the cloud, its zip to share, its folder and
// its deletion (asked twice), and the state of the service's GPU worker.
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace quarlis::app {

class DatasetsTab : public QWidget {
  Q_OBJECT
 public:
  explicit DatasetsTab(std::optional<QString> projectPath, QWidget* parent = nullptr);
  void setProjectPath(std::optional<QString> projectPath);
  // Re-reads the datasets and redraws.
  void refresh();

  // Replaceable: how a folder is revealed and a file shared.
  std::function<void(const QString&)> reveal;
  std::function<void(const QString&)> share;

  const QSet<QString>& zipping() const { return m_zipping; }
  QToolButton* refreshButton() const { return m_refresh; }

 signals:
  // A zip export ended (shared or failed).
  void zipEnded(const QString& dataset);

 private:
  void startZip(const QString& dataset);
  void askDelete(const QString& dataset, const QString& name);
  void scheduleRefresh();

  std::optional<QString> m_projectPath;
  QSet<QString> m_zipping;
  QLabel* m_title;
  QWidget* m_worker;
  QLabel* m_workerDot;
  QLabel* m_workerText;
  QToolButton* m_refresh;
  QWidget* m_rows = nullptr;
  QVBoxLayout* m_column;
  bool m_refreshQueued = false;
};

// Removes `folder` and everything below it; links inside are removed as
// links, never followed. Empty on success, else the error text.
QString removeDatasetFolder(const QString& folder);

}  // namespace quarlis::app
