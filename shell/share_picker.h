#pragma once
// The share picker of the shell: a small chooser for one file, to show it in
// the file manager or copy its path.
#include <QDialog>
#include <QString>

class QPushButton;

namespace quarlis::shell {

class SharePicker : public QDialog {
  Q_OBJECT
 public:
  // Opens the picker over `parent` for `path`, replacing one already open.
  static SharePicker* show(QWidget* parent, const QString& path);

  const QString& path() const { return m_path; }
  QPushButton* revealButton() const { return m_reveal; }
  QPushButton* copyButton() const { return m_copy; }

 private:
  SharePicker(QWidget* parent, const QString& path);
  void reveal();
  void copyPath();

  QString m_path;
  QPushButton* m_reveal;
  QPushButton* m_copy;
};

// Shows `path` selected in the file manager (freedesktop FileManager1), else
// opens its folder. Returns whether something was asked to open.
bool revealInFileManager(const QString& path);

}  // namespace quarlis::shell
