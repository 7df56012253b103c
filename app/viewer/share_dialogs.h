#pragma once
// Publishing the shown cloud as a share link: the sign-in gate, the options
// dialog, the upload's progress, the link with its actions (revoke, e-mail,
// open, copy) and the service's codes as texts. The dialogs open without a
// nested event loop and delete themselves once closed.
#include "app/cloud/cloud_share.h"
#include "app/widgets/pinned_dialog.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quarlis::app {

class ViewerScreen;

// The share flow of the viewer's share button.
void shareCloud(ViewerScreen* screen);

// "/a/b/nuage.v2.ply" -> "nuage.v2".
QString shareDefaultName(const QString& cloudPath);
// The text shown for an upload failure: the service codes translated, any
// other text unchanged.
QString shareFailureText(const QString& reason);
// The same for a failed e-mail send.
QString shareMailFailureText(const QString& reason);
// The address rule of the e-mail dialog, on the trimmed address.
bool shareMailAddressValid(const QString& address);
// Only an https address with a host is opened or offered as a link.
bool shareLinkOpenable(const QString& url);

// What the flow asks of the desktop; tests replace them.
struct ShareDesktop {
  static std::function<void(const QString& url)> openUrl;
};

class ShareOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  // `done` gets the name and the password (none when not protected), or
  // nothing when cancelled.
  using Done = std::function<void(std::optional<std::pair<QString, std::optional<QString>>>)>;
  ShareOptionsDialog(QWidget* parent, const QString& defaultName, Done done);

  QLineEdit* nameField() const { return m_name; }
  QCheckBox* protectBox() const { return m_protect; }
  QLineEdit* passwordField() const { return m_password; }
  QLabel* errorLabel() const { return m_error; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* sendButton() const { return m_send; }

 private:
  void send();

  QString m_default;
  Done m_done;
  QLineEdit* m_name;
  QCheckBox* m_protect;
  QLabel* m_passwordLabel;
  QLineEdit* m_password;
  QLabel* m_error;
  QPushButton* m_cancel;
  QPushButton* m_send;
};

// Cannot be dismissed: it closes when the upload ends.
class ShareProgressDialog : public PinnedDialog {
  Q_OBJECT
 public:
  explicit ShareProgressDialog(QWidget* parent);
  void setProgress(double fraction);
  QProgressBar* bar() const { return m_bar; }
  QLabel* label() const { return m_label; }

 private:
  QProgressBar* m_bar;
  QLabel* m_label;
};

class ShareResultDialog : public QDialog {
  Q_OBJECT
 public:
  ShareResultDialog(QWidget* parent, const ShareLink& link, qint64 previewBytes, const QString& cloudPath);

  QLabel* urlLabel() const { return m_url; }
  QLabel* expiryLabel() const { return m_expiry; }  // null without an expiry date
  QLabel* pointsLabel() const { return m_points; }
  QPushButton* revokeButton() const { return m_revoke; }
  QPushButton* mailButton() const { return m_mail; }  // null without a project id
  QPushButton* openButton() const { return m_open; }  // null for a link that is not https
  QPushButton* copyButton() const { return m_copy; }

 private:
  ShareLink m_link;
  QLabel* m_url;
  QLabel* m_expiry = nullptr;
  QLabel* m_points;
  QPushButton* m_revoke;
  QPushButton* m_mail = nullptr;
  QPushButton* m_open = nullptr;
  QPushButton* m_copy;
};

class ShareMailDialog : public QDialog {
  Q_OBJECT
 public:
  ShareMailDialog(QWidget* parent, const ShareLink& link);

  QLineEdit* toField() const { return m_to; }
  QPlainTextEdit* noteField() const { return m_note; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* sendButton() const { return m_send; }

 private:
  void send();

  ShareLink m_link;
  QLineEdit* m_to;
  QPlainTextEdit* m_note;
  QPushButton* m_cancel;
  QPushButton* m_send;
};

}  // namespace quarlis::app
