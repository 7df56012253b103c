#pragma once
// The about dialog (version, update check, change log, the consent switch)
// and the one-line footer with the version and the help link.
#include <QDialog>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace quarlis::app {

class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AboutDialog(QWidget* parent = nullptr);

 private:
  // Redrawn whenever the update checker or the consent notifies.
  void refreshUpdate();
  void refreshConsent();

  QPushButton* m_check;
  QLabel* m_status;
  QLabel* m_notes;
  QPushButton* m_updateWebsite;
  QCheckBox* m_consent;
};

// Shows the about dialog over `context` and returns when it closes.
void showAppAboutDialog(QWidget* context);

// "Version 1.2.3  (build 45)" in the interface language.
QString footerVersionText();

class AppFooter : public QWidget {
  Q_OBJECT
 public:
  explicit AppFooter(QWidget* parent = nullptr);
};

// Pages of the maker's site, in the interface language where they have one.
void openChangelogPage();
void openHelpPage();
void openWebsite();

}  // namespace quarlis::app
