#pragma once
// The way into a project from the home screen: the remembered projects with
// their search, and the dialogs that name a new project or group several
// dropped scans into one.
#include "app/core/projects.h"

#include <QDialog>
#include <QFrame>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quarlis::app {

// Lower case, with accented letters folded to their base letter.
QString normaliseForSearch(const QString& text);
// The name or the folder's last component holds the trimmed search text.
bool projectMatches(const Project& project, const QString& search);

class ProjectsPanel : public QFrame {
  Q_OBJECT
 public:
  // `open` gets the folder of the project whose Open button was pressed.
  explicit ProjectsPanel(std::function<void(const Project&)> open, QWidget* parent = nullptr);
  void refresh();
  QLineEdit* searchField() const { return m_search; }
  // The projects listed now, in order.
  QStringList listedPaths() const { return m_listed; }

 private:
  void askRemove(const Project& project);
  std::function<void(const Project&)> m_open;
  QLabel* m_title;
  QLineEdit* m_search;
  QStackedWidget* m_body;
  QLabel* m_none;
  QVBoxLayout* m_cards;
  QStringList m_listed;
  QString m_signature;
};

// Asks a name for a folder opened for the first time; `done` gets the
// trimmed name, or none.
class ProjectNameDialog : public QDialog {
  Q_OBJECT
 public:
  static ProjectNameDialog* ask(QWidget* parent, const QString& folder,
                                std::function<void(std::optional<QString>)> done);
  QLineEdit* field() const { return m_field; }
  QPushButton* createButton() const { return m_create; }
  QPushButton* cancelButton() const { return m_cancel; }

 private:
  ProjectNameDialog(QWidget* parent, const QString& folder);
  QLineEdit* m_field;
  QPushButton* m_cancel;
  QPushButton* m_create;
};

// Offers to group dropped scan folders into one project; `done` gets
// whether to create it, the trimmed name and the location.
class MultiProjectDialog : public QDialog {
  Q_OBJECT
 public:
  using Done = std::function<void(bool, const QString& name, const QString& location)>;
  static MultiProjectDialog* ask(QWidget* parent, const QStringList& folders, const QString& location,
                                 std::function<QString(QWidget*)> pickFolder, Done done);
  QLineEdit* field() const { return m_field; }
  QPushButton* createButton() const { return m_create; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* changeButton() const { return m_change; }
  QString location() const { return m_location; }
  QString titleText() const;

 private:
  MultiProjectDialog(QWidget* parent, const QStringList& folders, const QString& location);
  void update();
  QString m_location;
  QLabel* m_title;
  QLabel* m_path;
  QLineEdit* m_field;
  QPushButton* m_change;
  QPushButton* m_cancel;
  QPushButton* m_create;
};

// The folder a multi-scan project is created in: each run of characters a
// file name cannot hold becomes one "_".
QString multiProjectPath(const QString& location, const QString& name);

}  // namespace quarlis::app
