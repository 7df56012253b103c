#pragma once
// The tour block of a scan's 360-video card: the tour's panoramas and size,
// and buttons to open it, publish it on the maker's service (with its
// progress) and copy the published address. Hidden while the scan has no
// tour.
#include <QFrame>
#include <QFuture>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace quarlis::app {

class VisiteBlock : public QFrame {
  Q_OBJECT
 public:
  explicit VisiteBlock(QString scanFolder, QWidget* parent = nullptr);

  // Rebuilt from the tour folder: counted and measured afresh each time.
  void refresh();

  bool publishing() const { return m_publishing; }
  double publishProgress() const { return m_publishProgress; }
  const std::optional<QString>& publishedUrl() const { return m_publishedUrl; }

  // The tour screen and the publication; tests replace them.
  std::function<void(const QString& folder, const QString& title)> showTour;
  std::function<QFuture<QString>(const QString& folder, const QString& name, std::function<void(double)> onProgress)>
      publish;

  // The scan folder's name: the last part of the tour folder's parent.
  static QString tourName(const QString& tourFolder);

 private:
  void _ouvrirVisite(const QString& folder);
  void _publierVisite(const QString& folder);
  void copyLink();

  QString m_scanFolder;
  bool m_publishing = false;
  double m_publishProgress = 0;
  std::optional<QString> m_publishedUrl;
  bool m_noTour = false;

  QLabel* m_title = nullptr;
  QLabel* m_sub = nullptr;
  QWidget* m_progressRow = nullptr;
  QLabel* m_progressText = nullptr;
  QProgressBar* m_progressBar = nullptr;
  QWidget* m_buttons = nullptr;
  QPushButton* m_open = nullptr;
  QPushButton* m_publish = nullptr;
  QPushButton* m_copy = nullptr;
};

}  // namespace quarlis::app
