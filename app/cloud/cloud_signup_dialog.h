#pragma once
// Creating an account on the processing service from the program: e-mail,
// password, optional details and the answer to an image code. On success
// the opener gets the new account's e-mail, trimmed and in lower case.
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quarlis::app {

class BusyButton;

class SignupDialog : public QDialog {
  Q_OBJECT
 public:
  // `done` gets the e-mail after a successful sign-up, nothing when the
  // dialog is closed otherwise. Results arriving after closing are dropped.
  static SignupDialog* open(QWidget* context, std::function<void(std::optional<QString>)> done);

  QLineEdit* emailField() const { return m_email; }
  QLineEdit* passwordField() const { return m_password; }
  QLineEdit* firstNameField() const { return m_firstName; }
  QLineEdit* lastNameField() const { return m_lastName; }
  QLineEdit* cityField() const { return m_city; }
  QLineEdit* countryField() const { return m_country; }
  QLineEdit* captchaField() const { return m_captcha; }
  QToolButton* reloadButton() const { return m_reload; }
  QPushButton* cancelButton() const { return m_cancel; }
  BusyButton* signupButton() const { return m_signup; }
  bool busy() const { return m_busy; }
  QString errorText() const { return m_error; }
  // The current captcha: its decoded picture (null while loading or after a
  // failed load) and its token.
  const QImage& captchaImage() const { return m_image; }
  QString captchaToken() const { return m_token; }

  void refresh();
  void loadCaptcha();

 private:
  QHBoxLayout* buildCaptchaRow(QWidget* content);
  explicit SignupDialog(QWidget* parent);
  void submit();

  QLineEdit *m_email, *m_password, *m_firstName, *m_lastName, *m_city, *m_country, *m_captcha;
  QStackedWidget* m_captchaBox;
  QLabel* m_captchaPicture;
  QToolButton* m_reload;
  QLabel* m_errorLabel;
  QPushButton* m_cancel;
  BusyButton* m_signup;
  QImage m_image;
  QString m_token;
  bool m_busy = false;
  QString m_error;
  QString m_result;
};

}  // namespace quarlis::app
