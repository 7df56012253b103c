/*
 * Lets the user sign in to the cloud account, look at it and leave it, and shows its state in the
 * top bar. The session itself is held by DidazEvidi: the dialogs call its login and logout, while
 * the button and the badge redraw from account() when its notifier reports a change, so no dialog
 * has to tell them. A click on either goes through showCloudAccountDialog(), which turns to the
 * sign-in dialog when no account is known. CloudLoginDialog keeps its state in fields, and a
 * change to them reaches the widgets only through refresh(). Dialogs delete themselves once
 * closed, so late answers must check before touching one.
 */
#include "app/cloud/cloud_account_dialogs.h"

#include "app/cloud/cloud_project_dialogs.h"
#include "app/cloud/cloud_signup_dialog.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quarlis::app {


namespace {

QLabel* smallLabel(QWidget* parent, const QColor& colour, int points)
{
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSize(points);
  label->setFont(font);
  // A default-made QColor is invalid and leaves the label in the colour of the theme; the
  // information line uses that.
  if (colour.isValid())
    label->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name()));
  return label;
}

QPushButton* textButton(QWidget* parent, const QString& text, const QString& icon = {})
{
  auto* b = icon.isEmpty() ? new QPushButton(text, parent) : new QPushButton(materialIcon(icon), text, parent);
  b->setProperty("role", "text");
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field
  // would then press one of them as well. Switched off, Enter does only what the field's own
  // signal is connected to.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent), m_text(text), m_spinner(new BusySpinner(this, {}))
{
  setProperty("role", "filled");
  setAutoDefault(false);
  m_spinner->hide();
  // Measured while the text is still there. setBusy() empties the text, and without this floor the
  // button could shrink around the ring.
  setMinimumWidth(sizeHint().width());
}

void BusyButton::setBusy(bool busy)
{
  m_busy = busy;
  setEnabled(!busy);
  // The text comes back from m_text, so a text given with setText() from outside lasts only until
  // the next call of this method.
  setText(busy ? QString() : m_text);
  // Centred anew on each call, because the layout may have resized the button since: a ring 16
  // wide in a button 100 wide goes to x = 42.
  m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
  m_spinner->setVisible(busy);
}

void openAccountPage() { openServicePage(QStringLiteral("/compte/")); }
void openPasswordResetPage() { openServicePage(QStringLiteral("/compte/"), QUrlQuery(QStringLiteral("tab=forgot"))); }

// ---------------------------------------------------------------- sign-in

CloudLoginDialog::CloudLoginDialog(QWidget* parent) : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("cloudLoginDialog"));
  setWindowTitle(l10n::tr("cloud_login_title"));
  setModal(true);
  // Deletes the dialog after accept() and reject() as well as after a close, so a pointer to it is
  // good only until then.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(10);
  auto* title = new QLabel(l10n::tr("cloud_login_title"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  m_infoLabel = smallLabel(this, {}, 9);
  column->addWidget(m_infoLabel);
  auto* form = new QFormLayout;
  m_email = new QLineEdit(this);
  m_email->setObjectName(QStringLiteral("email"));
  m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  m_password = new QLineEdit(this);
  m_password->setObjectName(QStringLiteral("password"));
  m_password->setEchoMode(QLineEdit::Password);
  // Asks input methods and on-screen keyboards neither to predict the password nor to remember it.
  m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  form->addRow(l10n::tr("cloud_email"), m_email);
  form->addRow(l10n::tr("cloud_password"), m_password);
  column->addLayout(form);
  m_errorLabel = smallLabel(this, theme().error, 9);
  column->addWidget(m_errorLabel);
  auto* webRow = new QHBoxLayout;
  m_forgot = textButton(this, l10n::tr("cloud_forgot_pw"));
  m_web = textButton(this, l10n::tr("cloud_open_web"), QStringLiteral("open_in_new"));
  webRow->addWidget(m_forgot);
  webRow->addWidget(m_web);
  webRow->addStretch(1);
  column->addLayout(webRow);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_create = textButton(this, l10n::tr("cloud_create_account"));
  m_cancel = textButton(this, l10n::tr("cancel"));
  m_login = new BusyButton(l10n::tr("cloud_login_btn"), this);
  actions->addWidget(m_create);
  actions->addWidget(m_cancel);
  actions->addWidget(m_login);
  column->addLayout(actions);
  setMinimumWidth(420);

  // Only the password field submits on Enter; the e-mail field has no such connection.
  connect(m_password, &QLineEdit::returnPressed, this, &CloudLoginDialog::logIn);
  connect(m_login, &QPushButton::clicked, this, &CloudLoginDialog::logIn);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_create, &QPushButton::clicked, this, &CloudLoginDialog::createAccount);
  connect(m_forgot, &QPushButton::clicked, this, [] { openPasswordResetPage(); });
  connect(m_web, &QPushButton::clicked, this, [] { openAccountPage(); });
  // Puts the start state in place: both text lines are empty and therefore hidden.
  refresh();
}

void CloudLoginDialog::refresh()
{
  m_infoLabel->setText(m_info);
  // An empty line is hidden, so that it takes no room in the column.
  m_infoLabel->setVisible(!m_info.isEmpty());
  m_errorLabel->setText(m_error);
  m_errorLabel->setVisible(!m_error.isEmpty());
  // The two web buttons are left out on purpose: they touch nothing of the sign-in and stay usable
  // while it runs. The login button is disabled by setBusy() below.
  for (QWidget* w : {static_cast<QWidget*>(m_email), static_cast<QWidget*>(m_password),
                     static_cast<QWidget*>(m_create), static_cast<QWidget*>(m_cancel)})
    w->setEnabled(!m_busy);
  m_login->setBusy(m_busy);
}

// One sign-in at a time: m_busy is set before the request leaves and cleared only on a refusal.
// After a success it stays set, since the dialog closes.
void CloudLoginDialog::logIn()
{
  // Only the e-mail is trimmed for the test: a password of blanks is a password.
  if (m_busy || m_email->text().trimmed().isEmpty() || m_password->text().isEmpty())
    return;
  m_busy = true;
  m_error.clear();
  refresh();
  // With the dialog as context the continuation runs on its thread and is dropped once the dialog
  // is destroyed, so capturing `this` holds.
  DidazEvidi::login(m_email->text(), m_password->text()).then(this, [this](CloudResult result) {
    // Covers the time between closing and deletion. An accept() here would emit finished() again
    // and call `done` a second time, with true after the false of the cancel.
    if (!isVisible())
      return;
    if (result.first) {
      accept();
      return;
    }
    m_busy = false;
    // The service's code completes the key: "compte_bloque" gives "cloud_login_err_compte_bloque".
    // A code without a text shows the key itself.
    m_error = l10n::tr(QStringLiteral("cloud_login_err_") + result.second);
    refresh();
  });
}

void CloudLoginDialog::createAccount()
{
  // The sign-up may answer after this dialog is gone, hence the QPointer in place of `this`.
  SignupDialog::open(this, [self = QPointer<CloudLoginDialog>(this)](std::optional<QString> email) {
    // An empty answer means that the sign-up was given up; the fields and messages then stay as
    // they are.
    if (!email || !self || !self->isVisible())
      return;
    self->m_email->setText(*email);
    // The note stays through later sign-in attempts, because logIn() clears only the error. The
    // new account is not signed in: the user still has to press the button.
    self->m_info = l10n::tr("cloud_signup_ok");
    self->m_error.clear();
    self->refresh();
  });
}

CloudLoginDialog* CloudLoginDialog::open(QWidget* context, std::function<void(bool)> done)
{
  auto* dialog = new CloudLoginDialog(context);
  // finished() follows every way of closing, so one connection covers them all. It ends with the
  // dialog, which is its context.
  connect(dialog, &QDialog::finished, dialog, [done = std::move(done)](int result) {
    // Calling an empty std::function throws, and the callback is optional.
    if (done)
      done(result == QDialog::Accepted);
  });
  // Named with its class, because the static open() of this class hides the one of QDialog. It
  // returns at once, without waiting for an answer.
  dialog->QDialog::open();
  return dialog;
}

CloudLoginDialog* showCloudLoginDialog(QWidget* context, std::function<void(bool)> done)
{
  return CloudLoginDialog::open(context, std::move(done));
}

// ---------------------------------------------------------------- account

CloudAccountDialog::CloudAccountDialog(QWidget* context, const QString& email, qint64 uid)
    : QDialog(context ? context->window() : nullptr), m_context(context)
{
  setObjectName(QStringLiteral("cloudAccountDialog"));
  setWindowTitle(l10n::tr("cloud_account"));
  setModal(true);
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(10);
  auto* title = new QLabel(l10n::tr("cloud_account"), this);
  title->setProperty("role", "title");
  column->addWidget(title);
  auto* who = new QHBoxLayout;
  auto* person = new QLabel(this);
  person->setPixmap(materialIcon(QStringLiteral("person")).pixmap(20, 20));
  m_emailLabel = new QLabel(email, this);
  m_emailLabel->setObjectName(QStringLiteral("accountEmail"));
  who->addWidget(person);
  who->addWidget(m_emailLabel, 1);
  column->addLayout(who);
  // Below 1 no label is built at all, which leaves no blank line in the column and m_idLabel null.
  if (uid >= 1) {
    m_idLabel = new QLabel(QStringLiteral("ID ") + QString::number(uid), this);
    m_idLabel->setObjectName(QStringLiteral("accountId"));
    m_idLabel->setStyleSheet(QStringLiteral("color:%1;").arg(theme().onSurfaceVariant.name()));
    column->addWidget(m_idLabel);
  }
  m_projects = textButton(this, l10n::tr("cloud_projects_title"), QStringLiteral("cloud"));
  m_web = textButton(this, l10n::tr("cloud_open_web"), QStringLiteral("open_in_new"));
  // One row each, with the spare width after the button, so both stay at their natural size on the
  // left.
  for (QPushButton* b : {m_projects, m_web}) {
    auto* row = new QHBoxLayout;
    row->addWidget(b);
    row->addStretch(1);
    column->addLayout(row);
  }
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_cancel = textButton(this, l10n::tr("cancel"));
  m_logout = new QPushButton(l10n::tr("cloud_logout"), this);
  m_logout->setProperty("role", "filled");
  m_logout->setAutoDefault(false);
  actions->addWidget(m_cancel);
  actions->addWidget(m_logout);
  column->addLayout(actions);
  setMinimumWidth(380);

  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_web, &QPushButton::clicked, this, [] { openAccountPage(); });
  connect(m_projects, &QPushButton::clicked, this, [this] {
    // Copied before reject(), which sets off the dialog's deletion. The widget behind it may have
    // gone in the meantime, so it is tested before use.
    QPointer<QWidget> context = m_context;
    reject();
    if (context)
      showCloudProjectsDialog(context);
  });
  connect(m_logout, &QPushButton::clicked, this, [this] {
    // Closed first, so the dialog is no longer on show when the account is emptied. The logout
    // uses nothing of the dialog and is not waited for.
    accept();
    DidazEvidi::logout();
  });
}

QDialog* showCloudAccountDialog(QWidget* context)
{
  const std::optional<CloudAccount> account = DidazEvidi::account();
  if (!account)
    return showCloudLoginDialog(context);
  // The dialog gets the e-mail and the number as they are now. It does not listen to the notifier,
  // so a later change would not alter what it shows.
  auto* dialog = new CloudAccountDialog(context, account->email, account->uid);
  dialog->open();
  return dialog;
}

// ---------------------------------------------------------------- top bar

QString badgeLabel(const QString& email)
{
  // At 22 characters the address is whole; at 23 it becomes 20 and the ellipsis, 21 in all, so a
  // cut text is shorter than the longest whole one.
  return email.size() > 22 ? email.left(20) + QStringLiteral("…") : email;
}

QString badgeTooltip(const QString& email, qint64 uid)
{
  return uid >= 1 ? email + QStringLiteral("  ·  ID ") + QString::number(uid) : email;
}

CloudAccountButton::CloudAccountButton(QWidget* parent) : QToolButton(parent)
{
  setObjectName(QStringLiteral("accountButton"));
  setAutoRaise(true);
  setIconSize(QSize(20, 20));
  connect(this, &QToolButton::clicked, this, [this] { showCloudAccountDialog(this); });
  connect(&DidazEvidi::notifier(), &CloudSession::accountChanged, this, &CloudAccountButton::refresh);
  // Without an account the tooltip is a translated text, so a change of language has to renew it.
  // The badge shows no translated text and needs no such connection.
  connect(&Loc::instance(), &Loc::changed, this, &CloudAccountButton::refresh);
  refresh();
}

void CloudAccountButton::refresh()
{
  const std::optional<CloudAccount> account = DidazEvidi::account();
  m_filled = account.has_value();
  // The font has no outlined account circle; the outlined person stands for it.
  setIcon(materialIcon(m_filled ? QStringLiteral("account_circle") : QStringLiteral("person_outline")));
  // `account` may be read only where m_filled is true.
  setToolTip(m_filled ? account->email : l10n::tr("cloud_account_btn"));
}

CloudAccountBadge::CloudAccountBadge(QWidget* parent) : QPushButton(parent)
{
  setObjectName(QStringLiteral("accountBadge"));
  setAutoDefault(false);
  setIconSize(QSize(15, 15));
  QFont small = font();
  small.setPointSize(8);
  setFont(small);
  setStyleSheet(QStringLiteral("QPushButton{border:1px solid %1;border-radius:8px;padding:2px 8px;margin-right:4px;}")
                    .arg(theme().outlineVariant.name()));
  connect(this, &QPushButton::clicked, this, [this] { showCloudAccountDialog(this); });
  connect(&DidazEvidi::notifier(), &CloudSession::accountChanged, this, &CloudAccountBadge::refresh);
  // The notifier speaks only of changes, so the state at creation has to be read once here.
  refresh();
}

void CloudAccountBadge::refresh()
{
  const std::optional<CloudAccount> account = DidazEvidi::account();
  // Set before the early return, so a sign-out hides the badge. Its old text stays behind unseen
  // and is replaced at the next sign-in.
  setVisible(account.has_value());
  if (!account)
    return;
  setIcon(materialIcon(QStringLiteral("cloud_done"), theme().primary));
  setText(badgeLabel(account->email));
  setToolTip(badgeTooltip(account->email, account->uid));
}

}  // namespace quarlis::app
