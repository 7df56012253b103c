/*
 * Runs an account sign-up as a modal dialog: it builds the form, fetches an image code, sends the
 * fields and hands the new e-mail to the opener's callback. The static open is the way in, as the
 * constructor neither shows the dialog nor fetches the image. The visible state lives in the busy
 * flag, the error text and the image, and refresh copies it into the widgets, so a change to one
 * of them shows only after a refresh. A refused sign-up keeps the dialog open with its fields as
 * typed and fetches a new image.
 */
#include "app/cloud/cloud_signup_dialog.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quarlis::app {


namespace {

// Gives a null image when the bytes cannot be read, which refresh shows as the waiting ring. The
// buffer is not opened here because QImageReader opens its device itself.
QImage decodeImage(const QByteArray& bytes)
{
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  return reader.read();
}

// A line of the form, its label shown inside it while empty.
QLineEdit* formField(QWidget* content, const QString& label, const char* name)
{
  auto* edit = new QLineEdit(content);
  edit->setObjectName(QLatin1String(name));
  edit->setPlaceholderText(label);
  // The placeholder disappears once something is typed; the tooltip keeps the label within reach.
  edit->setToolTip(label);
  return edit;
}

}  // namespace

// Takes the parent's top-level window, so the dialog belongs to the whole window even when it is
// opened from an inner widget.
SignupDialog::SignupDialog(QWidget* parent) : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("signupDialog"));
  setWindowTitle(l10n::tr("cloud_signup_title"));
  setModal(true);
  // The dialog deletes itself after closing, so a pointer returned by open must not be used past
  // that point.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 16);
  outer->setSpacing(12);
  auto* title = new QLabel(l10n::tr("cloud_signup_title"), this);
  title->setProperty("role", "title");
  outer->addWidget(title);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  content->setFixedWidth(460);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // The layout has to be on the content before this call, or the scroll area would not show the
  // widget.
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* note = new QLabel(l10n::tr("cloud_signup_required"), content);
  note->setWordWrap(true);
  note->setProperty("role", "muted");
  QFont noteFont = note->font();
  noteFont.setPointSize(9);
  note->setFont(noteFont);
  column->addWidget(note);

  const auto field = [content](const QString& label, const char* name) { return formField(content, label, name); };
  // The star marks the fields submit insists on: e-mail, password and the image text. Changing one
  // place means changing the other.
  m_email = field(l10n::tr("cloud_email") + QStringLiteral(" *"), "email");
  m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  column->addWidget(m_email);
  m_password = field(l10n::tr("cloud_password") + QStringLiteral(" *"), "password");
  m_password->setEchoMode(QLineEdit::Password);
  m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  column->addWidget(m_password);
  auto* hint = new QLabel(l10n::tr("cloud_pass_hint"), content);
  hint->setProperty("role", "muted");
  QFont hintFont = hint->font();
  hintFont.setPointSize(8);
  hint->setFont(hintFont);
  column->addWidget(hint);
  m_firstName = field(l10n::tr("cloud_first_name"), "firstName");
  m_lastName = field(l10n::tr("cloud_last_name"), "lastName");
  m_city = field(l10n::tr("cloud_city"), "city");
  m_country = field(l10n::tr("cloud_country"), "country");
  for (auto [a, b] : {std::pair{m_firstName, m_lastName}, std::pair{m_city, m_country}}) {
    auto* row = new QHBoxLayout;
    row->addWidget(a, 1);
    row->addWidget(b, 1);
    column->addLayout(row);
  }

  column->addLayout(buildCaptchaRow(content));

  m_errorLabel = new QLabel(content);
  m_errorLabel->setObjectName(QStringLiteral("signupError"));
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setStyleSheet(QStringLiteral("color:%1;").arg(theme().error.name()));
  column->addWidget(m_errorLabel);
  column->addStretch(1);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  m_cancel = new QPushButton(l10n::tr("cancel"), this);
  m_cancel->setProperty("role", "text");
  // Push buttons in a dialog are auto-default, so without this Enter in a field could press Cancel
  // and close the form.
  m_cancel->setAutoDefault(false);
  m_signup = new BusyButton(l10n::tr("cloud_signup_btn"), this);
  actions->addWidget(m_cancel);
  actions->addWidget(m_signup);
  outer->addLayout(actions);
  // Tall enough for the whole form where the screen allows; it scrolls otherwise.
  scroll->setMinimumSize(content->width() + scroll->verticalScrollBar()->sizeHint().width(),
                         std::min(content->sizeHint().height() + 40, 560));

  connect(m_reload, &QToolButton::clicked, this, &SignupDialog::loadCaptcha);
  connect(m_captcha, &QLineEdit::returnPressed, this, &SignupDialog::submit);
  connect(m_signup, &QPushButton::clicked, this, &SignupDialog::submit);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  refresh();
}

// The picture to read, its reload button and the field for its text.
QHBoxLayout* SignupDialog::buildCaptchaRow(QWidget* content)
{
  auto* captchaRow = new QHBoxLayout;
  m_captchaBox = new QStackedWidget(content);
  m_captchaBox->setObjectName(QStringLiteral("captchaBox"));
  m_captchaBox->setFixedSize(160, 60);
  m_captchaBox->setStyleSheet(
      QStringLiteral("#captchaBox{border:1px solid %1;}").arg(theme().outlineVariant.name()));
  auto* waiting = new QWidget(m_captchaBox);
  auto* waitingLayout = new QHBoxLayout(waiting);
  waitingLayout->addWidget(new BusySpinner(waiting, {}), 0, Qt::AlignCenter);
  m_captchaPicture = new QLabel(m_captchaBox);
  m_captchaPicture->setAlignment(Qt::AlignCenter);
  // The order of the two pages is fixed: refresh selects the ring as index 0 and the picture as
  // index 1.
  m_captchaBox->addWidget(waiting);
  m_captchaBox->addWidget(m_captchaPicture);
  m_reload = new QToolButton(content);
  m_reload->setObjectName(QStringLiteral("captchaReload"));
  m_reload->setIcon(materialIcon(QStringLiteral("refresh")));
  m_reload->setToolTip(l10n::tr("cloud_captcha_reload"));
  m_reload->setAutoRaise(true);
  m_captcha = formField(content, l10n::tr("cloud_captcha") + QStringLiteral(" *"), "captcha");
  m_captcha->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
  captchaRow->addWidget(m_captchaBox);
  captchaRow->addWidget(m_reload);
  captchaRow->addWidget(m_captcha, 1);
  return captchaRow;
}

// Derives the widgets' state from the members alone, so it can be called after each change and as
// often as needed.
void SignupDialog::refresh()
{
  for (QWidget* w : std::initializer_list<QWidget*>{m_email, m_password, m_firstName, m_lastName, m_city, m_country,
                                                    m_captcha, m_reload, m_cancel})
    w->setEnabled(!m_busy);
  m_signup->setBusy(m_busy);
  if (m_image.isNull()) {
    m_captchaPicture->clear();
    m_captchaBox->setCurrentIndex(0);
  } else {
    // The box is 160 by 60 with a border of one pixel, which leaves 158 by 58. A picture of 316 by
    // 58 is scaled to 158 by 29.
    m_captchaPicture->setPixmap(QPixmap::fromImage(m_image.scaled(158, 58, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    m_captchaBox->setCurrentIndex(1);
  }
  m_errorLabel->setText(m_error);
  m_errorLabel->setVisible(!m_error.isEmpty());
}

// Drops the old picture first, so the ring shows while the new one is on its way. The continuation
// is tied to the dialog and does not run once the dialog is destroyed.
void SignupDialog::loadCaptcha()
{
  m_image = QImage();
  refresh();
  DidazEvidi::fetchCaptcha().then(this, [this](std::optional<CaptchaRecord> captcha) {
    // A closed dialog may still exist for a moment, so visibility is checked too. When no captcha
    // came, the ring stays and the reload button can be used again.
    if (!isVisible() || !captcha)
      return;
    // An image Qt cannot read leaves the ring: the user may ask for another.
    m_image = decodeImage(captcha->image);
    // The token belongs to this picture, and submit sends it with the text typed for it, so the
    // two are replaced together.
    m_token = captcha->token;
    refresh();
  });
}

void SignupDialog::submit()
{
  // The button and Enter in the image text field both lead here; a second trigger during a running
  // request is dropped.
  if (m_busy)
    return;
  // Trimming serves only this check, and the texts are sent as typed. The password is counted with
  // its spaces: 7 characters are refused, 8 pass.
  if (m_email->text().trimmed().isEmpty() || m_password->text().size() < 8 || m_captcha->text().trimmed().isEmpty()) {
    m_error = l10n::tr("cloud_signup_fill");
    refresh();
    return;
  }
  m_busy = true;
  m_error.clear();
  // Locks the fields and the reload button until the answer arrives.
  refresh();
  const QString email = m_email->text();
  DidazEvidi::signup(email, m_password->text(), m_token, m_captcha->text(), m_city->text(), m_country->text(),
                     m_firstName->text(), m_lastName->text())
      .then(this, [this, email](CloudResult result) {
        if (!isVisible())
          return;
        if (result.first) {
          // Must be set before accept, which emits finished, because the handler in open reads it
          // there.
          m_result = email.trimmed().toLower();
          accept();
          return;
        }
        m_busy = false;
        // The service's error word completes the translation key: a word x looks up
        // cloud_signup_err_x.
        m_error = l10n::tr(QStringLiteral("cloud_signup_err_") + result.second);
        refresh();
        // Replaces only the image, so the error just shown stays visible next to the new code.
        loadCaptcha();
      });
}

SignupDialog* SignupDialog::open(QWidget* context, std::function<void(std::optional<QString>)> done)
{
  auto* dialog = new SignupDialog(context);
  // finished is emitted for accept and reject alike, so `done` hears of both outcomes and gets an
  // e-mail only for the first.
  connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    if (done)
      done(result == QDialog::Accepted ? std::optional<QString>(dialog->m_result) : std::nullopt);
  });
  // The qualified name is needed because the static open hides the one from QDialog. Showing comes
  // before loading, since loadCaptcha ignores an answer that finds the dialog invisible.
  dialog->QDialog::open();
  dialog->loadCaptcha();
  return dialog;
}

}  // namespace quarlis::app
