#pragma once
// Modal dialogs shared by the screens. They open without a nested event
// loop and report their answer through a callback; a click outside does
// not close them, Escape or the window's close answers "no".
#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quarlis::app {

// The frame of every dialog here: modal, deleted once closed, a title
// (hidden when empty) over a muted text; gives the column under them.
QVBoxLayout* dialogFrame(QDialog* dialog, const QString& title, const QString& body);

// Keeps `dialog` centred on the window of its parent while it is shown: at
// its first show and whenever its laid-out size changes. Qt places a dialog
// before its texts have set its size, so it would open off-centre.
void centreOnWindow(QDialog* dialog);

struct ConfirmTexts {
  QString title;
  QString body;
  QString cancel;
  QString confirm;
  bool destructive = false;  // the confirm button in the theme's error colour
};

class ConfirmDialog : public QDialog {
  Q_OBJECT
 public:
  // Opens modally over `parent`'s window; `done` gets true only for the
  // confirm button. The dialog deletes itself once closed.
  static ConfirmDialog* ask(QWidget* parent, const ConfirmTexts& texts, std::function<void(bool)> done);

  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* confirmButton() const { return m_confirm; }
  QString title() const;
  QString body() const;

 private:
  ConfirmDialog(QWidget* parent, const ConfirmTexts& texts);
  QPushButton* m_cancel;
  QPushButton* m_confirm;
  QString m_title;
  QString m_body;
};

// A title, a text and an "OK" button that closes it; deletes itself once closed.
class InfoDialog : public QDialog {
  Q_OBJECT
 public:
  static InfoDialog* tell(QWidget* parent, const QString& title, const QString& body);

  QString title() const { return m_title; }
  QString body() const { return m_body; }
  QPushButton* okButton() const { return m_ok; }

 private:
  InfoDialog(QWidget* parent, const QString& title, const QString& body);
  QString m_title;
  QString m_body;
  QPushButton* m_ok;
};

// A title, a progress text and, 12 units below it, a bar (a fraction from 0
// to 1, or moving without one when negative) for work the user waits on;
// Escape and the window's close do nothing. Its parts are named after
// `name`: "<name>ProgressDialog", "<name>Label" and "<name>Bar".
class ProgressDialog : public QDialog {
  Q_OBJECT
 public:
  ProgressDialog(QWidget* parent, const QString& title, const QString& name);

  void setProgress(const QString& text, double fraction);
  // Where a caller adds its own rows (a cancel button) under the bar.
  QVBoxLayout* column() const { return m_column; }
  void reject() override {}

 private:
  QVBoxLayout* m_column;
  QLabel* m_label;
  QProgressBar* m_bar;
};

}  // namespace quarlis::app
