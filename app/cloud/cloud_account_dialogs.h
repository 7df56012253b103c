#pragma once
// The cloud account in the window: the sign-in dialog (with its way to the
// sign-up dialog and to the service's pages), the account dialog, and the
// top bar's account button and badge. The dialogs open without a nested
// event loop and answer through a callback; each deletes itself once closed.
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QToolButton>

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;

namespace quarlis::app {

class BusySpinner;

// A filled button that shows a small turning ring instead of its text while busy.
class BusyButton : public QPushButton {
 public:
  BusyButton(const QString& text, QWidget* parent);
  void setBusy(bool busy);
  bool busy() const { return m_busy; }

 private:
  QString m_text;
  BusySpinner* m_spinner;
  bool m_busy = false;
};

class CloudLoginDialog : public QDialog {
  Q_OBJECT
 public:
  // `done` gets true only after a successful sign-in; a cancel, Escape or
  // closing the window gives false, also while a sign-in is under way (its
  // answer is then dropped; a session it brings is still stored).
  static CloudLoginDialog* open(QWidget* context, std::function<void(bool)> done = {});

  QLineEdit* emailField() const { return m_email; }
  QLineEdit* passwordField() const { return m_password; }
  QPushButton* createButton() const { return m_create; }
  QPushButton* cancelButton() const { return m_cancel; }
  BusyButton* loginButton() const { return m_login; }
  QPushButton* forgotButton() const { return m_forgot; }
  QPushButton* webButton() const { return m_web; }
  bool busy() const { return m_busy; }
  QString errorText() const { return m_error; }
  QString infoText() const { return m_info; }

  void refresh();

 private:
  explicit CloudLoginDialog(QWidget* parent);
  void logIn();
  void createAccount();

  QLabel* m_infoLabel;
  QLineEdit* m_email;
  QLineEdit* m_password;
  QLabel* m_errorLabel;
  QPushButton* m_forgot;
  QPushButton* m_web;
  QPushButton* m_create;
  QPushButton* m_cancel;
  BusyButton* m_login;
  bool m_busy = false;
  QString m_error, m_info;
};

class CloudAccountDialog : public QDialog {
  Q_OBJECT
 public:
  QLabel* emailLabel() const { return m_emailLabel; }
  QLabel* idLabel() const { return m_idLabel; }  // null for an account number below 1
  QPushButton* projectsButton() const { return m_projects; }
  QPushButton* webButton() const { return m_web; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* logoutButton() const { return m_logout; }

 private:
  friend QDialog* showCloudAccountDialog(QWidget* context);
  CloudAccountDialog(QWidget* context, const QString& email, qint64 uid);
  QPointer<QWidget> m_context;
  QLabel* m_emailLabel;
  QLabel* m_idLabel = nullptr;
  QPushButton* m_projects;
  QPushButton* m_web;
  QPushButton* m_cancel;
  QPushButton* m_logout;
};

// The sign-in dialog over `context`'s window.
CloudLoginDialog* showCloudLoginDialog(QWidget* context, std::function<void(bool)> done = {});
// The account dialog when an account is known, else the sign-in dialog;
// returns the dialog shown.
QDialog* showCloudAccountDialog(QWidget* context);

// The service's account page and its password-reset tab, in the browser.
void openAccountPage();
void openPasswordResetPage();

// The account's e-mail as the badge shows it: whole up to 22 characters,
// else its first 20 and "…".
QString badgeLabel(const QString& email);
// The badge's tooltip: the e-mail, and "  ·  ID <n>" for a number of 1 or more.
QString badgeTooltip(const QString& email, qint64 uid);

// The top bar's account button: outlined without an account, filled with
// one (its e-mail as tooltip). Opens the account dialog.
class CloudAccountButton : public QToolButton {
  Q_OBJECT
 public:
  explicit CloudAccountButton(QWidget* parent);
  bool filled() const { return m_filled; }
  void refresh();

 private:
  bool m_filled = false;
};

// The top bar's chip with the signed-in account; hidden without one.
class CloudAccountBadge : public QPushButton {
  Q_OBJECT
 public:
  explicit CloudAccountBadge(QWidget* parent);
  void refresh();
};

}  // namespace quarlis::app
