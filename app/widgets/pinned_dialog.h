#pragma once
// A modal dialog the user cannot dismiss (no close button, Escape ignored):
// the work it shows closes it with finish(). Deletes itself once closed.
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>

namespace quarlis::app {

class PinnedDialog : public QDialog {
 public:
  explicit PinnedDialog(QWidget* parent) : QDialog(parent ? parent->window() : nullptr)
  {
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
  }
  void finish()
  {
    m_closing = true;
    close();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override
  {
    if (event->key() != Qt::Key_Escape)
      QDialog::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override
  {
    if (m_closing)
      QDialog::closeEvent(event);
    else
      event->ignore();
  }

 private:
  bool m_closing = false;
};

}  // namespace quarlis::app
