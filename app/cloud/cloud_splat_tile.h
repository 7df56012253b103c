#pragma once
// The cloud tile of the home screen's splat options: signed out, a way to
// sign in (or up); signed in, the cloud send action for the project's
// datasets or, with a 360 video, the cloud splat engine job on that video,
// the account's tokens, their purchase and signing out.
#include "app/cloud/cloud_splat.h"

#include <QFrame>
#include <QString>
#include <QVariantMap>

#include <optional>

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTimer;
class QToolButton;
class QWidget;

namespace quarlis::app {

class BusyButton;

class DidazEvidiTile : public QFrame {
  Q_OBJECT
 public:
  DidazEvidiTile(std::optional<QString> preferDir, std::optional<QString> projectPath,
                 std::optional<QString> videoPath, std::optional<QVariantMap> corvidaOpts, QWidget* parent = nullptr);
  // The home screen's new inputs; the tile's own state stays.
  void setInputs(std::optional<QString> preferDir, std::optional<QString> projectPath,
                 std::optional<QString> videoPath, std::optional<QVariantMap> corvidaOpts);
  void refresh();

  // The wait between two credit reads after a purchase (5 s; shorter in tests).
  static int& purchasePollMs();
  // Whether this run's automatic cloud splat launch has happened.
  static bool& autoLaunched();

  bool loggedIn() const { return m_loggedIn; }
  bool formShown() const { return m_formShown; }
  bool busy() const { return m_busy; }
  QString errorText() const { return m_error; }
  QString infoText() const { return m_info; }
  std::optional<CreditRecord> credits() const { return m_credits; }

  QLineEdit* emailField() const { return m_email; }
  QLineEdit* passwordField() const { return m_password; }
  QPushButton* lockButton() const { return m_lock; }
  BusyButton* loginButton() const { return m_login; }
  QPushButton* createButton() const { return m_create; }
  QPushButton* forgotButton() const { return m_forgot; }
  QPushButton* webButton() const { return m_web; }
  QPushButton* mainButton() const { return m_main; }
  QPushButton* creditsChip() const { return m_chip; }
  QPushButton* buyButton() const { return m_buy; }
  QPushButton* logoutButton() const { return m_logout; }
  QLabel* statusLine() const { return m_status; }

  void buyTokens();

 signals:
  // A purchase's credit polling ended (credited or given up).
  void purchasePollEnded();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildSignedOut();
  void buildLoginForm();
  QWidget* buildSignedIn();
  void logIn();
  void signUp();
  void logOut();
  void loadCredits();
  void showPacks(const QList<PackRecord>& packs);
  void pollPurchase();
  void lancerCorvida();
  void maybeAutoLaunch();
  bool corvidaMode() const { return m_videoPath && !m_videoPath->isEmpty(); }

  std::optional<QString> m_preferDir, m_projectPath, m_videoPath;
  std::optional<QVariantMap> m_corvidaOpts;
  bool m_loggedIn = false;
  bool m_formShown = false;
  bool m_busy = false;
  QString m_error;
  std::optional<CreditRecord> m_credits;
  QString m_info;
  bool m_autoPending = false;

  QWidget* m_out;
  QPushButton* m_lock;
  QLabel* m_lockedHint;
  QLabel* m_infoLabel;
  QWidget* m_form;
  QLabel* m_formTitle;
  QLineEdit* m_email;
  QLineEdit* m_password;
  QLabel* m_errorLabel;
  QPushButton* m_forgot;
  BusyButton* m_login;
  QPushButton* m_create;
  QPushButton* m_web;

  QWidget* m_in;
  QPushButton* m_main;
  QPushButton* m_chip;
  QPushButton* m_buy;
  QPushButton* m_logout;
  QLabel* m_status;
};

// Opens `url` in the browser when it is an https address; answers whether it did.
bool openPaymentPage(const QString& url);

}  // namespace quarlis::app
