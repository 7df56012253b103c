/*
 * Takes a cloud from the viewer to a shared link through a chain of modal dialogs and asynchronous
 * steps: sign-in check, options, preview built on a worker, upload, then a result dialog that can
 * copy, open, mail or revoke the link. shareCloud() starts the chain; showOptions() and
 * showUpload() carry it on, one step starting from the callback of the step before. The steps
 * share the screen's busy flag, which showUpload() sets and then clears on success and on failure.
 * Screens and dialogs may be destroyed while a step is pending, so callbacks hold QPointers and
 * test them before use.
 */
#include "app/viewer/share_dialogs.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quarlis::app {

// A replaceable variable rather than a plain function, so a caller can substitute its own handler
// and no browser is started.
std::function<void(const QString&)> ShareDesktop::openUrl = [](const QString& url) {
  QDesktopServices::openUrl(QUrl(url));
};

namespace {

QLabel* wrapped(const QString& text, QWidget* parent)
{
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

QPushButton* textButton(const QString& text, QWidget* parent)
{
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", "text");
  // In a QDialog, push buttons are auto-default unless told otherwise, and Enter in a line edit
  // would then click one of them. With this off here and in filledButton(), Enter in the name or
  // password field triggers nothing.
  b->setAutoDefault(false);
  return b;
}

QPushButton* filledButton(const QString& text, QWidget* parent)
{
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", "filled");
  b->setAutoDefault(false);
  return b;
}

QLabel* titleLabel(const QString& text, QWidget* parent)
{
  auto* title = new QLabel(text, parent);
  title->setProperty("role", "title");
  return title;
}

void prepare(QDialog* d, const char* name, const QString& title, int width)
{
  d->setObjectName(QLatin1String(name));
  d->setWindowTitle(title);
  d->setModal(true);
  // The dialogs are created with new and shown without blocking, so closing has to free them.
  // Whoever keeps a pointer past that moment needs a QPointer.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFixedWidth(width);
}

// The height that shows every wrapped line at the dialog's fixed width.
void fitHeight(QDialog* d)
{
  // Applies pending layout changes first; otherwise rows just shown or hidden would be measured in
  // their old state.
  d->layout()->activate();
  // Word-wrapped labels make the height depend on the width, and sizeHint() does not know the
  // fixed width. It serves only when nothing in the layout wraps.
  const int h = d->layout()->hasHeightForWidth() ? d->layout()->heightForWidth(d->width()) : d->sizeHint().height();
  d->setFixedHeight(std::max(h, d->layout()->minimumSize().height()));
}

// The password never outlives its use: no undo history, no clipboard copy.
void hidePassword(QLineEdit* field)
{
  field->setEchoMode(QLineEdit::Password);
  // This call replaces the whole set of hints, so all the wanted ones must be listed together.
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                             Qt::ImhNoAutoUppercase);
}

void showUpload(QPointer<ViewerScreen> screen, const QString& name, std::optional<QString> password);

}  // namespace

// Keeps what follows the last slash and drops only the last extension: "a/b/scan.v2.ply" gives
// "scan.v2". A name without a dot is unchanged, and one whose only dot comes first, such as
// ".ply", gives an empty string.
QString shareDefaultName(const QString& cloudPath)
{
  QString last = cloudPath.section(QLatin1Char('/'), -1);
  static const QRegularExpression extension(QStringLiteral("\\.[^.]*$"));
  return last.remove(extension);
}

// Maps known failure codes to translated texts. Anything else comes back as it is, which is how
// the message of an exception caught in showUpload()'s worker reaches the user.
QString shareFailureText(const QString& reason)
{
  static const std::pair<const char*, const char*> codes[] = {{"reseau", "share_err_network"},
                                                              {"apercu_taille", "share_err_size"},
                                                              {"trop_de_partages", "share_err_rate"},
                                                              {"compte_requis", "share_need_account"}};
  for (const auto& [code, key] : codes)
    if (reason == QLatin1String(code))
      return l10n::tr(QLatin1String(key));
  return reason;
}

QString shareMailFailureText(const QString& reason)
{
  static const std::pair<const char*, const char*> codes[] = {
      {"email_invalide", "share_mail_bad"}, {"trop_d_envois", "share_mail_toomany"}, {"reseau", "share_err_network"}};
  for (const auto& [code, key] : codes)
    if (reason == QLatin1String(code))
      return l10n::tr(QLatin1String(key));
  return reason;
}

bool shareMailAddressValid(const QString& address)
{
  static const QRegularExpression rule(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  return rule.match(address.trimmed()).hasMatch();
}

// Accepts only a strictly valid https address with a host. ShareResultDialog uses the answer both
// to offer the open button and to enable the copy button.
bool shareLinkOpenable(const QString& url)
{
  const QUrl u(url, QUrl::StrictMode);
  return u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty();
}

// ---------------------------------------------------------------- options

ShareOptionsDialog::ShareOptionsDialog(QWidget* parent, const QString& defaultName, Done done)
    : QDialog(parent ? parent->window() : nullptr), m_default(defaultName), m_done(std::move(done))
{
  prepare(this, "shareOptionsDialog", l10n::tr("share_title"), 460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(10);
  column->addWidget(titleLabel(l10n::tr("share_title"), this));
  column->addWidget(wrapped(l10n::tr("share_intro"), this));
  auto* form = new QFormLayout;
  m_name = new QLineEdit(defaultName, this);
  m_name->setObjectName(QStringLiteral("shareName"));
  form->addRow(l10n::tr("share_name"), m_name);
  column->addLayout(form);
  m_protect = new QCheckBox(l10n::tr("share_protect"), this);
  m_protect->setObjectName(QStringLiteral("shareProtect"));
  column->addWidget(m_protect);
  auto* passwordForm = new QFormLayout;
  m_passwordLabel = new QLabel(l10n::tr("share_password"), this);
  m_password = new QLineEdit(this);
  m_password->setObjectName(QStringLiteral("sharePassword"));
  hidePassword(m_password);
  passwordForm->addRow(m_passwordLabel, m_password);
  column->addLayout(passwordForm);
  m_error = wrapped(QString(), this);
  m_error->setStyleSheet(QStringLiteral("color:%1;").arg(theme().error.name()));
  m_error->hide();
  column->addWidget(m_error);
  auto* lifetime = wrapped(l10n::tr("share_lifetime"), this);
  lifetime->setStyleSheet(QStringLiteral("color:%1;").arg(theme().onSurfaceVariant.name()));
  column->addWidget(lifetime);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_cancel = textButton(l10n::tr("cancel"), this);
  m_send = filledButton(l10n::tr("share_send"), this);
  actions->addWidget(m_cancel);
  actions->addWidget(m_send);
  column->addLayout(actions);

  auto showPassword = [this](bool on) {
    m_passwordLabel->setVisible(on);
    m_password->setVisible(on);
    if (!on)
      m_error->hide();
    // Showing or hiding the password row and the error changes the needed height, and the fixed
    // height would not follow by itself.
    fitHeight(this);
  };
  // Sets the initial unprotected state. It must come after all widgets are in the layout, because
  // it also makes the first height measurement.
  showPassword(false);
  connect(m_protect, &QCheckBox::toggled, this, showPassword);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_send, &QPushButton::clicked, this, &ShareOptionsDialog::send);
  // The cancel button, Escape and the window's close button all end in rejected(), so this one
  // handler covers them. Taking m_done out with std::exchange means the callback can run at most
  // once.
  connect(this, &QDialog::rejected, this, [this] {
    m_password->clear();
    if (auto done = std::exchange(m_done, {}))
      done(std::nullopt);
  });
}

// Validates, then hands the choice to the callback. A missing password returns early with m_done
// untouched, so the user can correct the field and send again. No password is passed on as nullopt
// when the box is unchecked, even if text was typed in the field before.
void ShareOptionsDialog::send()
{
  std::optional<QString> password;
  if (m_protect->isChecked()) {
    password = m_password->text().trimmed();
    // The text is trimmed first, so a password made only of spaces counts as missing.
    if (password->isEmpty()) {
      m_error->setText(l10n::tr("share_need_pass"));
      m_error->show();
      fitHeight(this);
      return;
    }
  }
  const QString typed = m_name->text().trimmed();
  // The field is emptied before the dialog closes; the local copy is then moved into the callback.
  m_password->clear();
  auto done = std::exchange(m_done, {});
  // Closes this modal dialog before the callback opens the next one. With WA_DeleteOnClose,
  // accept() only schedules the deletion, so m_default can still be read below.
  accept();
  if (done)
    done(std::pair{typed.isEmpty() ? m_default : typed, std::move(password)});
}

// ---------------------------------------------------------------- progress

ShareProgressDialog::ShareProgressDialog(QWidget* parent) : PinnedDialog(parent)
{
  prepare(this, "shareProgressDialog", l10n::tr("share_title"), 420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  m_bar = new QProgressBar(this);
  m_bar->setTextVisible(false);
  m_label = new QLabel(this);
  column->addWidget(m_bar);
  column->addWidget(m_label);
  // Needs m_bar and m_label, so it stays after their creation.
  setProgress(0);
}

void ShareProgressDialog::setProgress(double fraction)
{
  // Indeterminate until the first slice has gone.
  if (fraction == 0) {
    // An empty range makes QProgressBar show its busy animation instead of a value.
    m_bar->setRange(0, 0);
  } else {
    m_bar->setRange(0, 1000);
    // The bar counts in thousandths while the label shows whole percent: 0.256 sets the bar to 256
    // and the label to 26.
    m_bar->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
  }
  m_label->setText(l10n::trf("share_sending", int(std::lround(fraction * 100))));
}

// ---------------------------------------------------------------- result

ShareResultDialog::ShareResultDialog(QWidget* parent, const ShareLink& link, qint64 previewBytes,
                                     const QString& cloudPath)
    : QDialog(parent ? parent->window() : nullptr), m_link(link)
{
  prepare(this, "shareResultDialog", l10n::tr("share_ready"), 520);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(10);
  column->addWidget(titleLabel(l10n::tr("share_ready"), this));
  // Plain text always: a link is never activated from the label itself.
  m_url = new QLabel(this);
  m_url->setTextFormat(Qt::PlainText);
  m_url->setText(link.url);
  m_url->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  m_url->setWordWrap(true);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  m_url->setFont(mono);
  column->addWidget(m_url);
  // Without an expiry date from the service the line is left out altogether.
  if (!link.expiresAt.isEmpty()) {
    m_expiry = wrapped(l10n::trf("share_expires_on", link.expiresAt, link.days), this);
    column->addWidget(m_expiry);
  }
  // Points are shown in millions with two decimals and the size in whole units of 1048576 bytes:
  // 1234567 points and 5500000 bytes give "1.23 M" and 5.
  m_points = wrapped(l10n::trf("share_points", QString::number(double(link.points) / 1e6, 'f', 2) + " M",
                               qint64(std::llround(double(previewBytes) / 1048576.0))),
                     this);
  column->addWidget(m_points);

  const bool openable = shareLinkOpenable(link.url);
  auto* actions = new QHBoxLayout;
  m_revoke = textButton(l10n::tr("share_revoke"), this);
  m_revoke->setObjectName(QStringLiteral("shareRevoke"));
  actions->addWidget(m_revoke);
  // Mail is sent by project id, see ShareMailDialog::send(), so without a positive id there is
  // nothing to offer.
  if (link.projectId > 0) {
    m_mail = textButton(l10n::tr("share_mail"), this);
    m_mail->setObjectName(QStringLiteral("shareMail"));
    actions->addWidget(m_mail);
  }
  actions->addStretch(1);
  if (openable) {
    m_open = textButton(l10n::tr("share_open"), this);
    m_open->setObjectName(QStringLiteral("shareOpen"));
    actions->addWidget(m_open);
  }
  m_copy = filledButton(l10n::tr("share_copy"), this);
  m_copy->setObjectName(QStringLiteral("shareCopy"));
  // A link that fails the check stays visible and selectable above, but the button will not copy
  // it.
  m_copy->setEnabled(openable);
  actions->addWidget(m_copy);
  column->addLayout(actions);
  fitHeight(this);

  // Messages shown after closing hang on the parent, because this dialog is deleted when it
  // closes.
  QPointer<QWidget> anchor(parent);
  connect(m_revoke, &QPushButton::clicked, this, [this, anchor, cloudPath] {
    // Prevents a second revocation request while the first is pending.
    m_revoke->setEnabled(false);
    // The user may close the dialog before the answer comes, so the callback must not hold a bare
    // this.
    QPointer<ShareResultDialog> self(this);
    cloud::after(CloudShare::revoke(cloudPath), [self, anchor](bool revoked) {
      if (self)
        self->close();
      if (revoked && anchor)
        SnackBar::show(anchor, l10n::tr("share_revoked"));
    });
  });
  // Relies on m_mail being null when the button was not made above; m_open below works the same
  // way.
  if (m_mail)
    connect(m_mail, &QPushButton::clicked, this, [this] { (new ShareMailDialog(this, m_link))->show(); });
  if (m_open)
    connect(m_open, &QPushButton::clicked, this, [this] { ShareDesktop::openUrl(m_link.url); });
  connect(m_copy, &QPushButton::clicked, this, [this, anchor] {
    QApplication::clipboard()->setText(m_link.url);
    close();
    if (anchor)
      SnackBar::show(anchor, l10n::tr("share_copied"));
  });
}

// ---------------------------------------------------------------- e-mail

ShareMailDialog::ShareMailDialog(QWidget* parent, const ShareLink& link) : QDialog(parent), m_link(link)
{
  prepare(this, "shareMailDialog", l10n::tr("share_mail"), 380);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 16);
  column->setSpacing(10);
  column->addWidget(titleLabel(l10n::tr("share_mail"), this));
  column->addWidget(new QLabel(l10n::tr("share_mail_to"), this));
  m_to = new QLineEdit(this);
  m_to->setObjectName(QStringLiteral("shareMailTo"));
  m_to->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  column->addWidget(m_to);
  column->addWidget(new QLabel(l10n::tr("share_mail_note"), this));
  m_note = new QPlainTextEdit(this);
  m_note->setObjectName(QStringLiteral("shareMailNote"));
  // Room for three lines of text plus 16 pixels for frame and margins: a line spacing of 17 gives
  // 67.
  m_note->setFixedHeight(m_note->fontMetrics().lineSpacing() * 3 + 16);
  column->addWidget(m_note);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_cancel = textButton(l10n::tr("cancel"), this);
  m_send = filledButton(l10n::tr("share_mail"), this);
  actions->addWidget(m_cancel);
  actions->addWidget(m_send);
  column->addLayout(actions);
  fitHeight(this);
  m_to->setFocus();
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_send, &QPushButton::clicked, this, &ShareMailDialog::send);
}

// Closes the dialog first, then checks the address and sends. Both texts are therefore read before
// accept(), and every outcome, a bad address included, is told on the parent.
void ShareMailDialog::send()
{
  const QString address = m_to->text().trimmed();
  const QString note = m_note->toPlainText().trimmed();
  // Messages go over the result dialog, which stays open.
  QPointer<QWidget> anchor(parentWidget());
  accept();
  if (!shareMailAddressValid(address)) {
    if (anchor)
      SnackBar::show(anchor, l10n::tr("share_mail_bad"));
    return;
  }
  // The callback captures the anchor and the address but not this, since the mail dialog is gone
  // by the time the answer arrives.
  cloud::after(CloudShare::sendByMail(m_link.projectId, address, note),
               [anchor, address](std::optional<QString> failure) {
                 if (!anchor)
                   return;
                 if (!failure)
                   SnackBar::show(anchor, l10n::trf("share_mail_sent", address));
                 else
                   SnackBar::show(anchor, l10n::trf("share_mail_failed", shareMailFailureText(*failure)));
               });
}

// ---------------------------------------------------------------- the flow

namespace {

void showOptions(QPointer<ViewerScreen> screen)
{
  // Tested again although shareCloud() did so: the token query and perhaps a login have passed
  // since, and the screen may have closed or become busy.
  if (!screen || screen->busy())
    return;
  auto* dialog = new ShareOptionsDialog(screen, shareDefaultName(screen->cloudPath()),
                                        [screen](std::optional<std::pair<QString, std::optional<QString>>> chosen) {
                                          if (chosen && screen)
                                            showUpload(screen, chosen->first, std::move(chosen->second));
                                        });
  dialog->show();
}

// What the worker hands back: the encoded block, or the reason it could not be made. showUpload()
// takes an empty error as success.
struct Preview {
  QByteArray bytes;
  QString error;
};

// Builds the preview, uploads it and shows the result. The password comes by value so that it can
// be moved into the continuation and dropped there.
void showUpload(QPointer<ViewerScreen> screen, const QString& name, std::optional<QString> password)
{
  if (!screen || screen->busy())
    return;
  screen->setBusy(true);
  QPointer<ShareProgressDialog> progress(new ShareProgressDialog(screen));
  progress->show();
  const QString cloudPath = screen->cloudPath();
  // Ends the flow on every road: the dialog closed, the failure told, the
  // busy state cleared.
  auto fail = [screen, progress](const QString& reason) {
    if (progress)
      progress->finish();
    if (!screen)
      return;
    SnackBar::show(screen, l10n::trf("share_failed", shareFailureText(reason)));
    screen->setBusy(false);
  };
  // The engine copy and the preview block are heavy: a worker makes them.
  auto fill = screen->engine().fillCloud;
  const int64_t handle = screen->handle();
  QFuture<Preview> made = QtConcurrent::run([fill, handle] {
    try {
      const CloudData data = fill(handle, CloudShare::maxPoints);
      // At most CloudShare::maxPoints is requested from the engine, and data lives until
      // buildRvpv() has returned, since only raw pointers are passed.
      return Preview{CloudShare::buildRvpv(data.positions.data(), data.colors.data(), data.count), {}};
    } catch (const std::exception& e) {
      // The exception becomes text here, so the continuation has one kind of failure to handle.
      return Preview{{}, QString::fromUtf8(e.what())};
    }
  });
  // Capturing by copy matters for name: it is a reference to the caller's string, which is gone
  // when this runs. The lambda is mutable so that the password can be reset.
  cloud::after(made, [=, password = std::move(password)](Preview preview) mutable {
    if (!preview.error.isEmpty()) {
      fail(preview.error);
      return;
    }
    auto onProgress = [progress](double fraction) {
      if (progress)
        progress->setProgress(fraction);
    };
    // Kept for the size shown in the result dialog, which opens after the preview itself is gone.
    const qint64 previewBytes = preview.bytes.size();
    QFuture<ShareUpload> sent = CloudShare::upload(preview.bytes, name, onProgress, password, cloudPath);
    // The request holds the only copy from here on.
    password.reset();
    cloud::after(sent, [=](ShareUpload upload) {
      if (!upload.link) {
        fail(upload.error);
        return;
      }
      if (progress)
        progress->finish();
      if (!screen)
        return;
      // Cleared before the result dialog opens: the upload is over, and the dialog's own actions
      // do not depend on the flag.
      screen->setBusy(false);
      (new ShareResultDialog(screen, *upload.link, previewBytes, cloudPath))->show();
    });
  });
}

}  // namespace

// Entry point of the flow. It does nothing for a null or busy screen; a signed-in user goes
// straight to the options, others get there only after a successful login, and a login that fails
// or is cancelled ends the flow with no further step here.
void shareCloud(ViewerScreen* screen)
{
  QPointer<ViewerScreen> guarded(screen);
  if (!screen || screen->busy())
    return;
  cloud::after(DidazEvidi::hasToken(), [guarded](bool signedIn) {
    if (!guarded)
      return;
    if (signedIn) {
      showOptions(guarded);
      return;
    }
    showCloudLoginDialog(guarded, [guarded](bool ok) {
      if (ok)
        showOptions(guarded);
    });
  });
}

}  // namespace quarlis::app
