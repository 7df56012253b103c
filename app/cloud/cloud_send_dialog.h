#pragma once
// The cloud send dialog: the project's splat datasets with their cost and
// the account's balance, the photo check before sending (strip, browser,
// over-exposure, exclusions, added photos), the optional high-quality
// re-extraction, the cost confirmation, and every cloud splat job of this
// run with its progress and log. It lies over its window like a sheet: a
// click beside it closes it, and jobs go on without it.
#include "app/cloud/cloud_splat.h"

#include <QFrame>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QKeyEvent;
class QMouseEvent;
class QScrollArea;
class QVBoxLayout;

namespace quarlis::app {

// Hooks through which the cloud-processing dialog runs a high-quality
// dataset extraction; set by the home screen, empty until it has
// refreshed once.
extern std::function<bool()> hqDatasetAvailable;
extern std::function<QFuture<bool>()> hqDatasetExtract;

class CloudDialog : public QWidget {
  Q_OBJECT
 public:
  CloudDialog(QList<_Dataset> datasets, const QString& selected, const QString& token,
              const std::optional<QString>& projectPath, QWidget* window);
  ~CloudDialog() override;

  // Replaceable by tests: the photo picker and the reveal of a folder.
  static std::function<QStringList(QWidget*)>& pickPhotos();
  static std::function<void(const QString&)>& revealFolder();

  QFrame* card() const { return m_card; }
  const QList<_Dataset>& datasets() const { return m_datasets; }
  QString selected() const { return m_sel; }
  std::optional<CreditRecord> credits() const { return m_credits; }
  bool hqSend() const { return m_hqSend; }
  bool hqExtracting() const { return m_hqExtracting; }
  const QStringList& allImages() const { return m_allImages; }
  const QStringList& preview() const { return m_preview; }
  const QStringList& over() const { return m_over; }
  const QSet<QString>& excluded() const { return m_excluded; }
  bool fixExposure() const { return m_fixExposure; }
  // The photos the sampling runs tested, in order (for the tests).
  const QStringList& sampled() const { return m_sampled; }
  // A sampling run is testing photos.
  bool detecting() const { return m_detecting; }
  QDialog* browser() const { return m_browser; }

  int selCost() const;
  // Closes without clearing the finished jobs (a click beside the dialog).
  void dismiss();

  // The panel's state changes, as the widgets make them.
  void select(const QString& path);
  void toggleExcluded(const QString& path);
  void lazyDetect(const QString& path);
  // A decoded thumbnail, or a null image while it loads (`ready` is called
  // once it is there).
  QImage thumbnail(const QString& path, int height, const std::function<void()>& ready);

 signals:
  void closed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleRefresh();
  void refresh();
  void place();
  void closeWith(bool clearFinished);
  QWidget* buildJobs(QWidget* parent, bool canPick);
  QWidget* buildPicker(QWidget* parent);
  QScrollArea* buildDatasetList(QWidget* section);
  QWidget* buildPhotoPanel(QWidget* parent);
  void rescan();
  void refreshPreview();
  void detectExposure(const QStringList& list);
  void detectStep(int run, QStringList queue);
  void send();
  void startJob(const QString& path);
  void confirmCost(int n, std::function<void(bool)> answer);
  void extractHqAndSend();
  void addPhotos();
  void showAllPhotos();
  void excludeOver();

  QList<_Dataset> m_datasets;
  QString m_sel;
  QString m_token;
  std::optional<QString> m_projectPath;
  std::optional<CreditRecord> m_credits;
  bool m_hqSend = false;
  bool m_hqExtracting = false;

  QStringList m_allImages;
  QStringList m_preview;
  QStringList m_over;
  QSet<QString> m_asked;
  QSet<QString> m_excluded;
  bool m_fixExposure = false;
  int m_detectRun = 0;
  bool m_detecting = false;
  std::function<void()> m_browserRefresh;
  QStringList m_sampled;
  QHash<QString, QImage> m_thumbs;
  QSet<QString> m_decoding;

  QPointer<QWidget> m_window;
  QFrame* m_card;
  QVBoxLayout* m_column;
  QWidget* m_content = nullptr;
  QPointer<QDialog> m_browser;
  int m_listScroll = 0;
  bool m_refreshQueued = false;
  bool m_closing = false;
};

}  // namespace quarlis::app
