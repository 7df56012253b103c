#pragma once
// The home screen's offer for a scan's 360 station photos: the local pass,
// then, for the photos still pending, the choice between the maker's
// service and Insta360 Studio (remembered in the preference p360_mode when
// asked), or, when every photo is already stitched, a re-stitch of them all
// on the service.
#include "app/cloud/cloud_splat.h"

#include <QDialog>
#include <QFuture>
#include <QString>

#include <functional>

class QCheckBox;
class QPushButton;

namespace quarlis::app {

class Photos360Offer {
 public:
  // The offer over `screen` for scan folder `scanFolder`. Before an
  // extraction (`avantExtraction`) nothing is said about copied photos and
  // a submission is not waited for. The future ends with the offer; every
  // step after a dialog or a submission first checks that `screen` lives.
  static QFuture<void> proposer(QWidget* screen, const QString& scanFolder, bool avantExtraction = false);

  // The cloud submission, the jobs poller's refresh and the opening of a
  // folder in the file manager; tests replace them.
  static std::function<QFuture<CloudResult>(const QString& scanFolder, bool all)> submit;
  static std::function<QFuture<void>()> refreshJobs;
  static std::function<void(const QString& folder)> openFolder;
};

// How to stitch: "server", "studio", or "later" when dismissed (also when
// its window goes away); `always` tells whether the box was ticked.
class Photos360ChoiceDialog : public QDialog {
  Q_OBJECT
 public:
  static Photos360ChoiceDialog* ask(QWidget* parent, int pending,
                                    std::function<void(const QString& answer, bool always)> done);
  ~Photos360ChoiceDialog() override;
  QString body() const { return m_body; }
  QCheckBox* alwaysBox() const { return m_always; }
  QPushButton* button(const QString& answer) const;

 private:
  Photos360ChoiceDialog(QWidget* parent, int pending);
  void answer(const QString& answer, bool always);
  std::function<void(const QString&, bool)> m_done;
  QString m_body;
  QString m_answer = QStringLiteral("later");
  QCheckBox* m_always;
  QPushButton* m_later;
  QPushButton* m_studio;
  QPushButton* m_server;
};

// How to export the photos from Insta360 Studio; its reveal button opens the
// scan's photos360 folder and leaves it open, "OK" closes it. `closed` runs
// once, also when its window goes away.
class Photos360StudioDialog : public QDialog {
  Q_OBJECT
 public:
  static Photos360StudioDialog* show(QWidget* parent, const QString& scanFolder, std::function<void()> closed);
  ~Photos360StudioDialog() override;
  QPushButton* revealButton() const { return m_reveal; }
  QPushButton* okButton() const { return m_ok; }

 private:
  Photos360StudioDialog(QWidget* parent, const QString& scanFolder);
  void notifyClosed();
  std::function<void()> m_closed;
  QPushButton* m_reveal;
  QPushButton* m_ok;
};

}  // namespace quarlis::app
