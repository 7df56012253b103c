/*
 * Builds the about dialog and the application's footer, and opens the service's pages from their
 * buttons. The dialog creates its widgets once, then follows two process-wide objects,
 * UpdateChecker and ConsentManager. Clicks call into these objects, and their changed signals lead
 * back to refreshUpdate and refreshConsent, which read the current state afresh. A button
 * therefore never writes a result into the dialog itself.
 */
#include "app/widgets/about_dialog.h"

#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/update_checker.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quarlis::app {
namespace {

using l10n::tr;

// The label has no parent yet; the layout it is added to gives it one. The opacity goes into the
// text colour's alpha, so the rest of the theme's palette is kept.
QLabel* mutedLabel(const QString& text, double opacity = 1.0, bool small = true)
{
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  QColor colour = theme().onSurfaceVariant;
  colour.setAlphaF(opacity);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  if (small) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
  }
  return label;
}

// The key serves both as translation key and as object name, so two buttons with the same key need
// one of them renamed. Auto-default is off because a dialog would otherwise let Enter press this
// button when it has the focus.
QPushButton* textButton(const QString& key, const QString& icon)
{
  auto* button = new QPushButton(materialIcon(icon, theme().primary), l10n::tr(key));
  button->setObjectName(key);
  button->setFlat(true);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

void openChangelogPage() { openServicePage(QStringLiteral("/changelog.php"), langQuery()); }
void openHelpPage() { openServicePage(QStringLiteral("/aide.php")); }
// The address comes from the update checker, so it must pass acceptableServiceUrl before it goes
// to the desktop. One that does not pass is dropped without a message.
void openWebsite()
{
  const QUrl url = UpdateChecker::websiteURL();
  if (acceptableServiceUrl(url))
    QDesktopServices::openUrl(url);
}

// The order matters: the widgets come first, then the connections, then the first refresh, which
// uses the member widgets and so needs them all to exist.
AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
  setObjectName(QStringLiteral("aboutDialog"));
  setWindowTitle(QStringLiteral("Quarlis"));
  setMaximumWidth(420);
  // Created without a parent; the scroll area takes ownership in setWidget below, and with it come
  // the widgets in the column.
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setAlignment(Qt::AlignHCenter);

  auto* icon = new QLabel;
  icon->setPixmap(materialIcon(QStringLiteral("radar"), theme().primary).pixmap(56, 56));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(QStringLiteral("Quarlis"));
  title->setAlignment(Qt::AlignCenter);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  column->addWidget(icon);
  column->addWidget(title);
  column->addWidget(mutedLabel(l10n::tr(QStringLiteral("subtitle")), 1.0, false));
  auto* version = new QLabel(l10n::tr(QStringLiteral("version")) + ' ' + AppInfo::version);
  version->setObjectName(QStringLiteral("version"));
  version->setAlignment(Qt::AlignCenter);
  column->addWidget(version);
  auto* build = mutedLabel(l10n::tr(QStringLiteral("build")) + ' ' + AppInfo::build, 1.0, false);
  build->setObjectName(QStringLiteral("build"));
  column->addWidget(build);

  m_check = new QPushButton(materialIcon(QStringLiteral("refresh"), theme().primary), l10n::tr(QStringLiteral("check_updates")));
  m_check->setObjectName(QStringLiteral("check_updates"));
  m_check->setAutoDefault(false);
  m_status = new QLabel;
  m_status->setObjectName(QStringLiteral("updateStatus"));
  m_status->setAlignment(Qt::AlignCenter);
  m_status->setWordWrap(true);
  m_notes = mutedLabel(QString());
  m_notes->setObjectName(QStringLiteral("updateNotes"));
  m_updateWebsite = textButton(QStringLiteral("website"), QStringLiteral("open_in_new"));
  // Replaces the name textButton derived from the key, which the permanent website button further
  // down shares.
  m_updateWebsite->setObjectName(QStringLiteral("updateWebsite"));
  column->addWidget(m_check, 0, Qt::AlignHCenter);
  column->addWidget(m_status);
  column->addWidget(m_notes);
  column->addWidget(m_updateWebsite, 0, Qt::AlignHCenter);

  auto* website = textButton(QStringLiteral("website"), QStringLiteral("language"));
  auto* changelog = textButton(QStringLiteral("changelog"), QStringLiteral("history"));
  column->addWidget(website, 0, Qt::AlignHCenter);
  column->addWidget(changelog, 0, Qt::AlignHCenter);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  column->addWidget(divider);

  // A switch row: the label wraps, the switch sits at its end.
  auto* consentLabel = new QLabel(l10n::tr(QStringLiteral("analytics_label")));
  consentLabel->setWordWrap(true);
  m_consent = new QCheckBox;
  m_consent->setObjectName(QStringLiteral("analytics_label"));
  // The check box has no text of its own, so assistive tools need the label's wording as its name.
  m_consent->setAccessibleName(consentLabel->text());
  consentLabel->setBuddy(m_consent);
  auto* consentRow = new QHBoxLayout;
  consentRow->addWidget(consentLabel, 1);
  consentRow->addWidget(m_consent);
  column->addLayout(consentRow);
  column->addWidget(mutedLabel(l10n::tr(QStringLiteral("privacy_note"))));
  column->addWidget(mutedLabel(l10n::tr(QStringLiteral("disclaimer")), 0.8));

  auto* scroll = new QScrollArea;
  scroll->setWidget(content);
  // The content follows the width of the view, which makes the long labels wrap. With the
  // horizontal bar switched off, wider content could not be scrolled into sight.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* close = new QPushButton(l10n::tr(QStringLiteral("close")));
  close->setObjectName(QStringLiteral("close"));
  // Enter closes the dialog, as the other buttons have given up auto-default.
  close->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(scroll);
  layout->addWidget(close, 0, Qt::AlignRight);

  UpdateChecker& checker = UpdateChecker::instance();
  // Capturing the local reference binds to the checker instance itself, so the lambda stays valid
  // after the constructor has returned.
  connect(m_check, &QPushButton::clicked, this, [&checker] { checker.check(); });
  connect(m_updateWebsite, &QPushButton::clicked, this, [] { openWebsite(); });
  connect(website, &QPushButton::clicked, this, [] { openWebsite(); });
  connect(changelog, &QPushButton::clicked, this, [] { openChangelogPage(); });
  connect(m_consent, &QCheckBox::toggled, this, [](bool on) { ConsentManager::instance().resolve(on); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // With the dialog as receiver, Qt drops these connections when it is destroyed, so a later
  // change signal does not reach a dead object.
  connect(&checker, &UpdateChecker::changed, this, &AboutDialog::refreshUpdate);
  connect(&ConsentManager::instance(), &ConsentManager::changed, this, &AboutDialog::refreshConsent);
  // The signals only report later changes, so the state at opening has to be fetched here.
  refreshUpdate();
  refreshConsent();
  resize(420, 640);
}

// Sets each property from the current state on every call, so nothing of the previous state
// lingers and repeated calls do no harm.
void AboutDialog::refreshUpdate()
{
  const UpdateChecker& checker = UpdateChecker::instance();
  const UpdateState state = checker.state();
  m_check->setEnabled(state != UpdateState::checking);
  QColor colour = theme().onSurfaceVariant;
  QString text;
  switch (state) {
    // The text stays empty, which hides the status label below.
    case UpdateState::idle:
      break;
    case UpdateState::checking:
      text = l10n::tr(QStringLiteral("checking"));
      break;
    case UpdateState::upToDate:
      text = l10n::tr(QStringLiteral("up_to_date"));
      colour = QColor(0x4C, 0xAF, 0x50);
      break;
    case UpdateState::available:
      text = l10n::tr(QStringLiteral("update_available")) + QStringLiteral(" — ") + checker.latest();
      colour = QColor(0xFF, 0x98, 0x00);
      break;
    case UpdateState::failed:
      text = QStringLiteral("—");
      break;
  }
  m_status->setText(text);
  m_status->setVisible(!text.isEmpty());
  QPalette palette = m_status->palette();
  palette.setColor(QPalette::WindowText, colour);
  m_status->setPalette(palette);
  const bool available = state == UpdateState::available;
  const QString notes = checker.notes().value_or(QString());
  m_notes->setText(notes);
  // Notes show only together with an available update; in other states the label is hidden even if
  // the checker still returns some.
  m_notes->setVisible(available && !notes.isEmpty());
  m_updateWebsite->setVisible(available);
}

void AboutDialog::refreshConsent()
{
  // setChecked emits toggled when the value changes, and that would call resolve as if the user
  // had clicked. The box starts unchecked, so without the blocker merely opening the dialog with
  // consent granted would do so.
  const QSignalBlocker quiet(m_consent);
  m_consent->setChecked(ConsentManager::instance().granted());
}

// Blocks in exec() until the dialog is closed, which is why it can live on the stack; each call
// builds a new one.
void showAppAboutDialog(QWidget* context)
{
  AboutDialog dialog(context);
  dialog.exec();
}

// Version 1.2 and build 34 would end in "1.2  (build 34)"; only the leading word is translated.
QString footerVersionText()
{
  return l10n::tr(QStringLiteral("version")) + ' ' + AppInfo::version + QStringLiteral("  (build ") + AppInfo::build + ')';
}

AppFooter::AppFooter(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("appFooter"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 2, 8, 2);
  QColor muted = theme().onSurfaceVariant;
  muted.setAlphaF(0.75);
  QFont small = font();
  small.setPointSize(11);
  // Captures the font and colour by reference, which is fine as it is only called within this
  // constructor.
  auto mutedText = [&](const QString& text) {
    auto* label = new QLabel(text);
    label->setFont(small);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, muted);
    label->setPalette(palette);
    return label;
  };
  auto* version = mutedText(footerVersionText());
  version->setObjectName(QStringLiteral("footerVersion"));
  // This stretch and the one at the end share the spare width, which keeps the texts centred.
  row->addStretch();
  row->addWidget(version);
  row->addWidget(mutedText(QStringLiteral("·")));
  auto* help = new QPushButton(materialIcon(QStringLiteral("help_outline"), muted), l10n::tr(QStringLiteral("support")));
  help->setObjectName(QStringLiteral("support"));
  help->setFlat(true);
  help->setCursor(Qt::PointingHandCursor);
  // A copy, so that the underline stays off the version text.
  QFont underlined = small;
  underlined.setUnderline(true);
  help->setFont(underlined);
  help->setStyleSheet(QStringLiteral("QPushButton { border-radius: 6px; padding: 1px 6px; }"
                                     "QPushButton:hover { background: rgba(255,255,255,0.08); }"));
  connect(help, &QPushButton::clicked, this, [] { openHelpPage(); });
  row->addWidget(help);
  row->addStretch();
}

}  // namespace quarlis::app
