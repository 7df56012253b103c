/*
 * Builds a tile with two panels, one signed out and one signed in, and shows one of them at a
 * time. Handlers change the session members (login flag, busy flag, error, credits, inputs) and
 * then call refresh(), which derives texts, visibility and enabled state from them. Calls to the
 * service answer later in callbacks that follow the same pattern. A login leads to a credit read;
 * a purchase goes from the pack list to the browser and then to a bounded series of credit reads.
 * The main button sends datasets, or the video when a video path is set.
 */
#include "app/cloud/cloud_splat_tile.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_send_dialog.h"
#include "app/cloud/cloud_signup_dialog.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace quarlis::app {


namespace {

QLabel* note(QWidget* parent, const char* object, double points, const QColor& colour, bool medium = false)
{
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(object));
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSizeF(points);
  if (medium)
    f.setWeight(QFont::Medium);
  l->setFont(f);
  // HexArgb keeps the alpha of the colour, which a plain name() would drop.
  l->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name(QColor::HexArgb)));
  return l;
}

// The caption is left empty here; refresh() sets it, as it does for the tile's other texts.
QPushButton* tileButton(QWidget* parent, const char* object, const QString& icon = {})
{
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(object));
  b->setProperty("role", "text");
  if (!icon.isEmpty())
    b->setIcon(materialIcon(icon, theme().primary));
  return b;
}

// A price as shown: no decimals when whole, else two.
QString price(double value)
{
  // 12.0 gives "12" and 4.5 gives "4.50".
  return value == std::floor(value) ? QString::number(qint64(value)) : QString::number(value, 'f', 2);
}

// Only the exact value "1" turns this on; an unset variable or "true" leaves it off.
bool autoCorvida() { return qEnvironmentVariable("QUARLIS_AUTOCORVIDA") == QLatin1String("1"); }

}  // namespace

bool openPaymentPage(const QString& url)
{
  // StrictMode makes a malformed address invalid instead of repairing it, so the test below
  // refuses it.
  const QUrl address(url, QUrl::StrictMode);
  // Only the service's own secure pages; any other scheme could start a program.
  if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty())
    return false;
  QDesktopServices::openUrl(address);
  return true;
}

// Returns a reference to one value shared by all tiles, so a caller can assign to it.
// pollPurchase() reads it when its timer starts, so a later change doesn't affect a polling
// already under way.
int& DidazEvidiTile::purchasePollMs()
{
  static int ms = 5000;
  return ms;
}

// One flag for the whole process, handed out by reference: a launch from one tile stops the
// automatic launch in the others too.
bool& DidazEvidiTile::autoLaunched()
{
  static bool done = false;
  return done;
}

// Signed out: the lock, its hint and, once asked for, the login form.
QWidget* DidazEvidiTile::buildSignedOut()
{
  const ColourScheme& s = theme();
  m_out = new QWidget(this);
  auto* outColumn = new QVBoxLayout(m_out);
  outColumn->setContentsMargins(0, 0, 0, 0);
  // A faded copy of the text colour, used for both the icon and the caption so that they match.
  QColor muted = s.onSurface;
  muted.setAlphaF(0.55);
  m_lock = new QPushButton(materialIcon(QStringLiteral("lock"), muted), QString(), m_out);
  m_lock->setObjectName(QStringLiteral("cloudLock"));
  m_lock->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border-radius:18px;padding:8px 16px;}")
                            .arg(s.surfaceContainerHigh.name(), muted.name(QColor::HexArgb)));
  outColumn->addWidget(m_lock, 0, Qt::AlignLeft);
  m_lockedHint = note(m_out, "lockedHint", 11, s.onSurfaceVariant);
  outColumn->addWidget(m_lockedHint);
  // The sign-up message sits outside the login form, so its visibility depends on its own text and
  // not on whether the form is open.
  m_infoLabel = note(m_out, "signupInfo", 12, s.primary, true);
  m_infoLabel->setFixedWidth(320);
  outColumn->addWidget(m_infoLabel);
  // Needs m_out, the form's parent, and creates m_form, which the next line adds to the column.
  buildLoginForm();
  outColumn->addWidget(m_form);
  return m_out;
}

void DidazEvidiTile::buildLoginForm()
{
  const ColourScheme& s = theme();
  m_form = new QWidget(m_out);
  m_form->setObjectName(QStringLiteral("loginForm"));
  m_form->setFixedWidth(320);
  auto* form = new QVBoxLayout(m_form);
  form->setContentsMargins(0, 0, 0, 0);
  m_formTitle = new QLabel(m_form);
  m_formTitle->setProperty("role", "title");
  form->addWidget(m_formTitle);
  m_email = new QLineEdit(m_form);
  m_email->setObjectName(QStringLiteral("email"));
  m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  m_password = new QLineEdit(m_form);
  m_password->setObjectName(QStringLiteral("password"));
  m_password->setEchoMode(QLineEdit::Password);
  form->addWidget(m_email);
  form->addWidget(m_password);
  m_errorLabel = note(m_form, "loginError", 12, s.error);
  form->addWidget(m_errorLabel);
  m_forgot = tileButton(m_form, "forgot");
  form->addWidget(m_forgot, 0, Qt::AlignLeft);
  auto* buttons = new QHBoxLayout;
  m_login = new BusyButton(QString(), m_form);
  m_login->setObjectName(QStringLiteral("login"));
  m_create = tileButton(m_form, "createAccount");
  buttons->addWidget(m_login);
  buttons->addWidget(m_create);
  buttons->addStretch(1);
  form->addLayout(buttons);
  m_web = tileButton(m_form, "openWeb", QStringLiteral("open_in_new"));
  form->addWidget(m_web, 0, Qt::AlignLeft);
}

// Signed in: the main action, the credits and the account's buttons.
QWidget* DidazEvidiTile::buildSignedIn()
{
  const ColourScheme& s = theme();
  m_in = new QWidget(this);
  auto* inColumn = new QVBoxLayout(m_in);
  inColumn->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  m_main = new QPushButton(materialIcon(QStringLiteral("cloud_upload"), s.onPrimary), QString(), m_in);
  m_main->setObjectName(QStringLiteral("cloudMain"));
  m_main->setProperty("role", "filled");
  m_chip = new QPushButton(materialIcon(QStringLiteral("toll"), s.primary), QString(), m_in);
  m_chip->setObjectName(QStringLiteral("creditsChip"));
  m_chip->setProperty("role", "chip");
  m_buy = tileButton(m_in, "buyTokens", QStringLiteral("shopping_cart"));
  m_logout = tileButton(m_in, "logout");
  row->addWidget(m_main);
  row->addWidget(m_chip);
  row->addWidget(m_buy);
  row->addStretch(1);
  row->addWidget(m_logout);
  inColumn->addLayout(row);
  m_status = note(m_in, "cloudStatus", 11, s.onSurfaceVariant);
  inColumn->addWidget(m_status);
  return m_in;
}

// Both panels are built before the first refresh(), because refresh() uses the widgets of both
// whatever the login state.
DidazEvidiTile::DidazEvidiTile(std::optional<QString> preferDir, std::optional<QString> projectPath,
                               std::optional<QString> videoPath, std::optional<QVariantMap> corvidaOpts,
                               QWidget* parent)
    : QFrame(parent),
      m_preferDir(std::move(preferDir)),
      m_projectPath(std::move(projectPath)),
      m_videoPath(std::move(videoPath)),
      m_corvidaOpts(std::move(corvidaOpts))
{
  setObjectName(QStringLiteral("didazEvidiTile"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->addWidget(buildSignedOut());
  column->addWidget(buildSignedIn());
  column->addStretch(1);

  // Opens the form and nothing more. It stays open until a login succeeds, which is where
  // m_formShown goes back to false.
  connect(m_lock, &QPushButton::clicked, this, [this] {
    m_formShown = true;
    refresh();
  });
  connect(m_password, &QLineEdit::returnPressed, this, &DidazEvidiTile::logIn);
  connect(m_login, &QPushButton::clicked, this, &DidazEvidiTile::logIn);
  connect(m_create, &QPushButton::clicked, this, &DidazEvidiTile::signUp);
  connect(m_forgot, &QPushButton::clicked, this, [] { openPasswordResetPage(); });
  connect(m_web, &QPushButton::clicked, this, [] { openAccountPage(); });
  // The mode is tested at the click, so inputs changed through setInputs() count without a new
  // connection.
  connect(m_main, &QPushButton::clicked, this, [this] {
    if (corvidaMode())
      lancerCorvida();
    else
      DidazEvidi::run(this, m_preferDir, m_projectPath);
  });
  connect(m_chip, &QPushButton::clicked, this, &DidazEvidiTile::buyTokens);
  connect(m_buy, &QPushButton::clicked, this, &DidazEvidiTile::buyTokens);
  connect(m_logout, &QPushButton::clicked, this, &DidazEvidiTile::logOut);
  // Shows the signed-out panel until the token check below has answered.
  refresh();

  DidazEvidi::hasToken().then(this, [this](bool has) {
    m_loggedIn = has;
    refresh();
    if (!has)
      return;
    loadCredits();
    // The automatic launch is armed here, for a session found at start; logIn() doesn't arm it. If
    // the tile is still hidden or has no video, the flag stays set and showEvent() or setInputs()
    // tries again.
    m_autoPending = autoCorvida() && !autoLaunched();
    maybeAutoLaunch();
  });
}

// The token answer may have armed the automatic launch while the tile was hidden, so becoming
// visible is another moment to try it.
void DidazEvidiTile::showEvent(QShowEvent* event)
{
  QFrame::showEvent(event);
  maybeAutoLaunch();
}

// The launch asked by QUARLIS_AUTOCORVIDA: once per run, 2 s after the tile
// is shown signed in with a video.
void DidazEvidiTile::maybeAutoLaunch()
{
  // Called after the token check, on show and on new inputs, whichever completes the conditions
  // last. Calls made too early return without clearing m_autoPending.
  if (!m_autoPending || !m_loggedIn || !corvidaMode() || !isVisible() || autoLaunched())
    return;
  // Both flags change before the delay starts, so another call within the two seconds can't
  // schedule a second launch.
  m_autoPending = false;
  autoLaunched() = true;
  // Visibility is tested again when the delay ends. A tile hidden by then skips the launch, and it
  // isn't retried since autoLaunched() is already true. With the tile as context, the timer's
  // callback is dropped if the tile is destroyed first.
  QTimer::singleShot(2000, this, [this] {
    if (isVisible())
      lancerCorvida();
  });
}

// Login state, credits and form are untouched. The refresh is needed because the main caption and
// the status line depend on the inputs, and a newly set video may be what the automatic launch was
// waiting for.
void DidazEvidiTile::setInputs(std::optional<QString> preferDir, std::optional<QString> projectPath,
                               std::optional<QString> videoPath, std::optional<QVariantMap> corvidaOpts)
{
  m_preferDir = std::move(preferDir);
  m_projectPath = std::move(projectPath);
  m_videoPath = std::move(videoPath);
  m_corvidaOpts = std::move(corvidaOpts);
  refresh();
  maybeAutoLaunch();
}

// Recomputes the whole display from the members and changes none of them, so it can be called at
// any time after construction. A handler that changes a member must call it for the change to
// show.
void DidazEvidiTile::refresh()
{
  m_out->setVisible(!m_loggedIn);
  m_in->setVisible(m_loggedIn);
  m_lock->setText(l10n::tr("cloud_btn"));
  m_lockedHint->setText(l10n::tr("cloud_locked_hint"));
  m_lockedHint->setVisible(!m_formShown);
  m_infoLabel->setText(m_info);
  m_infoLabel->setVisible(!m_info.isEmpty());
  m_form->setVisible(m_formShown);
  m_formTitle->setText(l10n::tr("cloud_login_title"));
  m_email->setPlaceholderText(l10n::tr("cloud_email"));
  m_password->setPlaceholderText(l10n::tr("cloud_password"));
  m_email->setEnabled(!m_busy);
  m_password->setEnabled(!m_busy);
  m_errorLabel->setText(m_error);
  m_errorLabel->setVisible(!m_error.isEmpty());
  m_forgot->setText(l10n::tr("cloud_forgot_pw"));
  m_login->setText(l10n::tr("cloud_login_btn"));
  m_login->setBusy(m_busy);
  m_create->setText(l10n::tr("cloud_create_account"));
  m_create->setEnabled(!m_busy);
  m_web->setText(l10n::tr("cloud_open_web"));

  const bool corvida = corvidaMode();
  m_main->setText(l10n::tr(corvida ? "cloud_corvida_btn" : "cloud_btn"));
  // A running upload blocks the button in video mode only; sending datasets stays possible.
  m_main->setEnabled(!corvida || !CloudJob::anyUploading());
  // While the credits are unknown, admin is false and both the chip and the buy button are hidden,
  // so the 0 used as a fallback text isn't seen.
  const bool admin = m_credits && m_credits->admin;
  m_chip->setVisible(m_credits.has_value());
  m_chip->setText(admin ? QStringLiteral("∞") : QString::number(m_credits ? m_credits->credits : 0));
  m_chip->setEnabled(!admin);
  m_buy->setVisible(m_credits && !admin);
  m_buy->setText(l10n::tr("cloud_buy_tokens"));
  m_logout->setText(l10n::tr("cloud_logout"));
  // The first match wins: a known balance of 0 hides the "ready" text even when a video is set.
  // Unknown credits and admin accounts skip that case. Without a video, a non-empty preferred
  // folder counts as a dataset and the project isn't searched.
  QString status;
  if (m_credits && !admin && m_credits->credits == 0)
    status = l10n::tr("cloud_no_credits");
  else if (corvida)
    status = l10n::tr("cloud_corvida_ready");
  else
    status = l10n::tr(m_preferDir.value_or(QString()).isEmpty() && !DidazEvidi::hasDatasets(m_projectPath.value_or(QString()))
                    ? "cloud_need_dataset"
                    : "gs_ready_dataset");
  m_status->setText(status);
}

void DidazEvidiTile::logIn()
{
  // Return in the password field also leads here, so the busy test stops a second request while
  // one is running. The password isn't trimmed, since spaces can belong to it.
  if (m_busy || m_email->text().trimmed().isEmpty() || m_password->text().isEmpty())
    return;
  m_busy = true;
  m_error.clear();
  refresh();
  // The first part of the result is success; on failure the second completes a translation key,
  // for example "reseau" gives "cloud_login_err_reseau". The typed password is cleared on success
  // and kept after a failure for another try.
  DidazEvidi::login(m_email->text(), m_password->text()).then(this, [this](const CloudResult& result) {
    m_busy = false;
    if (result.first) {
      m_loggedIn = true;
      m_formShown = false;
      m_password->clear();
      loadCredits();
    } else {
      m_error = l10n::tr(QStringLiteral("cloud_login_err_") + result.second);
    }
    refresh();
  });
}

// Creating an account doesn't sign in: it fills the email field and shows a message, and the user
// still logs in with the form. The guarded pointer covers a tile destroyed before the dialog
// answers.
void DidazEvidiTile::signUp()
{
  QPointer<DidazEvidiTile> self(this);
  SignupDialog::open(this, [self](std::optional<QString> email) {
    if (!email || !self)
      return;
    self->m_email->setText(*email);
    self->m_info = l10n::tr("cloud_signup_ok");
    self->m_error.clear();
    self->refresh();
  });
}

// The tile stays signed in until the logout has answered. Dropping the credits then keeps the old
// balance from showing at the next login.
void DidazEvidiTile::logOut()
{
  DidazEvidi::logout().then(this, [this] {
    m_loggedIn = false;
    m_credits.reset();
    refresh();
  });
}

void DidazEvidiTile::loadCredits()
{
  DidazEvidi::credits().then(this, [this](std::optional<CreditRecord> credits) {
    // An empty answer replaces the known balance too, which hides the chip and the buy button
    // until a later read succeeds.
    m_credits = credits;
    refresh();
  });
}

// An empty pack list gives a message instead of a dialog with nothing to buy.
void DidazEvidiTile::buyTokens()
{
  DidazEvidi::packs().then(this, [this](const QList<PackRecord>& packs) {
    if (packs.isEmpty())
      SnackBar::show(this, l10n::tr("cloud_login_err_reseau"));
    else
      showPacks(packs);
  });
}

void DidazEvidiTile::showPacks(const QList<PackRecord>& packs)
{
  const ColourScheme& s = theme();
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("packsDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(l10n::tr("cloud_buy_tokens"));
  dialog->setFixedWidth(360);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 16);
  auto* title = new QLabel(l10n::tr("cloud_buy_tokens"), dialog);
  title->setProperty("role", "title");
  column->addWidget(title);
  QLabel* intro = note(dialog, "buyIntro", 12, s.onSurface);
  intro->setText(l10n::tr("cloud_buy_intro"));
  column->addWidget(intro);
  for (const PackRecord& pack : packs) {
    auto* card = new QFrame(dialog);
    card->setObjectName(QStringLiteral("packCard"));
    card->setStyleSheet(QStringLiteral("#packCard{background:%1;border-radius:10px;}").arg(s.surfaceContainerHigh.name()));
    auto* row = new QHBoxLayout(card);
    auto* icon = new QLabel(card);
    icon->setPixmap(materialIcon(QStringLiteral("toll"), s.primary).pixmap(22, 22));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* name = new QLabel(QString::number(pack.credits) + ' ' + l10n::tr("cloud_tokens_word"), card);
    name->setObjectName(QStringLiteral("packTitle"));
    // Price per token: 25 € for 500 tokens gives "0.05". A pack with no tokens shows a dash, which
    // avoids dividing by zero.
    const QString each = pack.credits > 0 ? QString::number(pack.price / double(pack.credits), 'f', 2) : QStringLiteral("–");
    QLabel* sub = note(card, "packPrice", 11, s.onSurfaceVariant);
    sub->setText(price(pack.price) + QStringLiteral(" €  ·  ") + each + QStringLiteral(" €/") + l10n::tr("cloud_token_singular"));
    texts->addWidget(name);
    texts->addWidget(sub);
    row->addLayout(texts, 1);
    auto* buy = new QPushButton(l10n::tr("cloud_buy"), card);
    buy->setObjectName(QStringLiteral("buyPack"));
    buy->setProperty("role", "filled");
    row->addWidget(buy);
    // The address is copied into the handler because the pack list is only borrowed for this call.
    // Polling starts only when the address was accepted.
    connect(buy, &QPushButton::clicked, dialog, [this, dialog, url = pack.url] {
      const bool opened = openPaymentPage(url);
      dialog->reject();
      if (opened)
        pollPurchase();
    });
    column->addWidget(card);
  }
  QLabel* after = note(dialog, "buyAfter", 11, s.onSurfaceVariant);
  after->setText(l10n::tr("cloud_buy_after"));
  column->addWidget(after);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* done = new QPushButton(l10n::tr("cloud_buy_done"), dialog);
  done->setObjectName(QStringLiteral("buyDone"));
  done->setProperty("role", "text");
  connect(done, &QPushButton::clicked, dialog, [this, dialog] {
    loadCredits();
    dialog->accept();
  });
  actions->addWidget(done);
  column->addLayout(actions);
  // finished() follows accept(), reject() and closing the window, so the credits are read again
  // however the dialog ends.
  connect(dialog, &QDialog::finished, this, [this] { loadCredits(); });
  // open() returns at once, so the dialog must live on the heap; WA_DeleteOnClose frees it.
  dialog->open();
}

void DidazEvidiTile::pollPurchase()
{
  // Eighteen asks at most, and the end on the answers: a service slower
  // than the ticks still has each of its answers read.
  constexpr int kAsks = 18;
  // The balance to beat. An unknown balance counts as 0.
  const qint64 before = m_credits ? m_credits->credits : 0;
  auto* timer = new QTimer(this);
  // The counters are shared because the ticks and the answers use them after this function has
  // returned.
  auto asked = std::make_shared<int>(0);
  auto answered = std::make_shared<int>(0);
  auto over = std::make_shared<bool>(false);
  connect(timer, &QTimer::timeout, this, [this, timer, asked, answered, over, before] {
    // The 18th tick stops the timer but still sends its request. At the default 5 s the first
    // request goes out after 5 s and the last after 90 s.
    if (++*asked >= kAsks)
      timer->stop();
    DidazEvidi::credits().then(this, [this, timer, answered, over, before](std::optional<CreditRecord> credits) {
      // Answers arriving after the end are ignored, so the message and the signal come once per
      // polling.
      if (*over)
        return;
      const bool credited = credits && (credits->admin || credits->credits > before);
      // Failed reads count as answers too, so 18 of them end the polling. With 100 credits before,
      // an answer of 100 is counted and the wait goes on, while 600 ends it at once. The 18th
      // answer without new credits falls through to the end, with no message.
      if (!credited && ++*answered < kAsks)
        return;
      *over = true;
      timer->deleteLater();
      if (credited) {
        // Stored only on success, so unlike in loadCredits() a failed read here doesn't erase the
        // known balance.
        m_credits = credits;
        refresh();
        SnackBar::show(this, l10n::tr("cloud_buy_credited") + QStringLiteral(" (") +
                                 (credits->admin ? QStringLiteral("∞") : QString::number(credits->credits)) + ')');
      }
      emit purchasePollEnded();
    });
  });
  timer->start(purchasePollMs());
}

// Runs in two steps: token and file are checked first, then go() starts the job, either directly
// or after the user confirms. A missing token, video path or readable file ends it silently.
void DidazEvidiTile::lancerCorvida()
{
  DidazEvidi::token().then(this, [this](std::optional<QString> token) {
    if (!token || token->isEmpty() || !m_videoPath)
      return;
    const QString video = *m_videoPath;
    const QFileInfo info(video);
    if (!info.isFile() || !info.isReadable())
      return;
    // The size is given in units of 10^9 bytes with one decimal: 2,540,000,000 bytes shows as
    // "2.5".
    const QString body = l10n::trf("cloud_corvida_body", info.fileName(), QString::number(double(info.size()) / 1e9, 'f', 1));
    QPointer<DidazEvidiTile> self(this);
    // Video and token are copied, so the job uses the file named in the question even if
    // setInputs() runs while it is open. The options and the project path are read from the tile
    // when go() runs.
    auto go = [self, video, token = *token] {
      if (!self)
        return;
      // Without a project, the root is the folder above the video's own: /a/b/clip.mp4 gives /a.
      const QString root =
          self->m_projectPath ? *self->m_projectPath : QFileInfo(QFileInfo(video).absolutePath()).absolutePath();
      CloudJob* job = CloudJob::spawn();
      job->startCorvida(video, token, self->m_corvidaOpts, root);
      DidazEvidi::_show(self, {}, QString(), token, self->m_projectPath);
      // Updates the main button, whose enabled state depends on whether an upload is running.
      self->refresh();
    };
    // With the variable set, a click on the main button skips the question as well, not just the
    // automatic launch.
    if (autoCorvida()) {
      go();
      return;
    }
    ConfirmDialog* ask = ConfirmDialog::ask(this, {l10n::tr("cloud_corvida_btn"), body, l10n::tr("cancel"), l10n::tr("cloud_send")},
                                            [go](bool yes) {
                                              if (yes)
                                                go();
                                            });
    ask->setObjectName(QStringLiteral("corvidaConfirm"));
  });
}

}  // namespace quarlis::app
