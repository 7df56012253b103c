#pragma once
// Sample frames of the scanner's cameras and of the 360 camera's video side by
// side, so that the user chooses the images of a COLMAP dataset. Answers
// "doduz", "insta360" or nothing.
#include <QDialog>
#include <QFuture>
#include <QImage>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTemporaryDir;
class QVBoxLayout;

namespace quarlis::app {

// Run in a worker: writes three frames of the image bag args[0] into the
// folder args[1] through that worker's engine binding; the number written
// (0 on any failure).
int compareSourcesDumpTask(const QStringList& args);

class CompareSourcesDialog : public QDialog {
  Q_OBJECT
 public:
  CompareSourcesDialog(QWidget* parent, const QString& folder);
  ~CompareSourcesDialog() override;

  std::optional<QString> answer() const { return m_answer; }
  // The private folder of the sample frames; empty once the dialog closed.
  QString tmpPath() const;
  const QStringList& doduzFrames() const { return m_doduzFrames; }
  const QStringList& instaFrames() const { return m_instaFrames; }
  bool doduzLoading() const { return m_doduzLoading; }
  bool instaLoading() const { return m_instaLoading; }
  QPushButton* useButton(const QString& source) const;
  QPushButton* closeButton() const { return m_close; }

  void done(int result) override;

 private:
  struct Column {
    QStackedWidget* body = nullptr;
    QVBoxLayout* frames = nullptr;
    QPushButton* use = nullptr;
  };
  Column column(const QString& title, const QString& source);
  void loadDoduz();
  void loadInsta();
  void fill(Column& c, const QStringList& frames, bool loading);

  QString m_folder;
  std::unique_ptr<QTemporaryDir> m_tmp;
  std::shared_ptr<std::atomic<bool>> m_closed = std::make_shared<std::atomic<bool>>(false);
  QStringList m_doduzFrames, m_instaFrames;
  bool m_doduzLoading = true, m_instaLoading = true;
  Column m_doduz, m_insta;
  QPushButton* m_close;
  std::optional<QString> m_answer;
};

// Opens the dialog over `context`'s window; the future gives its answer.
QFuture<std::optional<QString>> showCompareSources(QWidget* context, const QString& folder);

}  // namespace quarlis::app
