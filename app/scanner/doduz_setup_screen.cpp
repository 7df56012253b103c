/*
 * Runs the page that finds a scanner, installs or removes software on it and shows the result.
 * Work is handed to a shared DoduzInstaller, whose futures continue on the page; results land in
 * members such as m_status and m_qsStatus, and refresh() redraws the page from them. Installation,
 * removal, power and status checks pass through run(), which picks the address, and busyFrame(),
 * which ends the busy state and turns failures into log lines. Cloud linking and the report have
 * their own ending steps. On opening, a USB scanner is tried first, then the saved address, then a
 * network scan.
 */
#include "app/scanner/doduz_setup_screen.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/app_info.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/scanner/doduz_cloud_link.h"
#include "app/scanner/doduz_installer.h"
#include "app/scanner/doduz_rfb_client.h"
#include "app/scanner/doduz_screen_view.h"
#include "app/scanner/doduz_setup_card.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace quarlis::app {


namespace {

const QString kWarn = QStringLiteral("\u26A0\uFE0F ");
const QString kDone = QStringLiteral("\u2705 ");

QFuture<void> done() { return QtFuture::makeReadyFuture(); }

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

void dropFocus()
{
  if (QWidget* w = QApplication::focusWidget())
    w->clearFocus();
}

QLabel* wrapped(const QString& text, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

}  // namespace

// The installer is shared because openScreen() hands it to the screen view as well, so it may
// still exist when this page is gone.
DoduzSetupScreen::DoduzSetupScreen(QWidget* parent) : Screen(parent), m_inst(std::make_shared<DoduzInstaller>())
{
  setObjectName(QStringLiteral("doduzSetupScreen"));
  m_inst->onLog = [this](const QString& line) { append(line); };
  build();

  DoduzInstaller::availableAgentVersion().then(this, [this](const QString& version) {
    m_agentAvail = version;
    scheduleRefresh();
  });
  // The future is ready for callers as soon as the page is built, though the look itself starts on
  // a later turn of the event loop. Both endings below finish it, so a waiter is not left hanging
  // after an error.
  auto look = cloud::promise<void>();
  m_firstLook = look->future();
  // Once the preference is read and the page stands: the first look.
  QTimer::singleShot(0, this, [this, look] {
    m_ipField->setText(Prefs::value(QString::fromLatin1(ipKey)).toString());
    refresh();
    // Failures that busyFrame() catches in checkStatus() and scan() are logged there and do not
    // come here. What is left for onFailed is an error of the USB detection that autoOnOpen()
    // starts with, which runs outside that frame.
    autoOnOpen().then(this, [look] { look->finish(); }).onFailed(this, [this, look](const std::exception& e) {
      append(QStringLiteral("Erreur : ") + errorText(e));
      look->finish();
    });
  });
  refresh();
}

DoduzSetupScreen::~DoduzSetupScreen()
{
  if (m_rfb)
    m_rfb->dispose();
  // Stops the private server at once; later lines and updates of running
  // operations go nowhere, their continuations being tied to this page.
  m_inst->dispose();
  // onLog holds a plain `this`. The installer may outlive the page, and a later log line would
  // then call into a destroyed object.
  m_inst->onLog = nullptr;
}

// Must run before the first refresh(), which uses these widgets without null checks. Parents and
// layouts own them, so the members are plain pointers with no deletion of their own.
void DoduzSetupScreen::build()
{
  const ColourScheme& t = theme();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QWidget(this);
  auto* head = new QHBoxLayout(bar);
  head->setContentsMargins(8, 6, 8, 6);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back")));
  back->setAutoRaise(true);
  // Deletion waits for the event loop because the clicked button is a child of this page and is
  // still sending its signal.
  connect(back, &QToolButton::clicked, this, [this] { deleteLater(); });
  auto* title = new QLabel(l10n::tr(QStringLiteral("rv_setup_title")), bar);
  title->setProperty("role", "title");
  head->addWidget(back);
  head->addWidget(title, 1);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 8, 20, 20);
  column->setSpacing(12);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);

  auto* intro = wrapped(l10n::tr(QStringLiteral("rv_intro")), page);
  intro->setProperty("role", "muted");
  column->addWidget(intro);

  m_scanButton = new QPushButton(materialIcon(QStringLiteral("wifi"), t.onSecondaryContainer), l10n::tr(QStringLiteral("rv_scan")), page);
  m_scanButton->setObjectName(QStringLiteral("scan"));
  m_scanButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: 8px 16px; }"
                                             "QPushButton:disabled { color: %3; }")
                                  .arg(t.secondaryContainer.name(), t.onSecondaryContainer.name(), t.onSurfaceVariant.name()));
  connect(m_scanButton, &QPushButton::clicked, this, [this] { scan(); });
  column->addWidget(m_scanButton, 0, Qt::AlignLeft);

  m_usbLine = new QWidget(page);
  auto* usb = new QHBoxLayout(m_usbLine);
  usb->setContentsMargins(0, 0, 0, 0);
  auto* usbIcon = new QLabel(m_usbLine);
  usbIcon->setPixmap(materialIcon(QStringLiteral("usb"), t.primary).pixmap(18, 18));
  usb->addWidget(usbIcon, 0, Qt::AlignTop);
  m_usbText = wrapped(QString(), m_usbLine);
  m_usbText->setObjectName(QStringLiteral("usbText"));
  usb->addWidget(m_usbText, 1);
  column->addWidget(m_usbLine);

  column->addLayout(buildAddressRow(page));

  m_statusArea = new QVBoxLayout;
  m_statusArea->setSpacing(12);
  column->addLayout(m_statusArea);

  m_spinner = new BusySpinner(page, {18, 2, t.primary});
  m_spinner->setObjectName(QStringLiteral("spinner"));
  column->addWidget(m_spinner);

  buildLog(page, column);
  column->addStretch(1);
}

// The agent's address typed in, and the button that checks it.
QHBoxLayout* DoduzSetupScreen::buildAddressRow(QWidget* page)
{
  auto* ipRow = new QHBoxLayout;
  auto* field = new QVBoxLayout;
  field->setSpacing(2);
  auto* ipLabel = new QLabel(l10n::tr(QStringLiteral("rv_ip_label")), page);
  m_ipField = new QLineEdit(page);
  m_ipField->setObjectName(QStringLiteral("ipField"));
  m_ipField->setPlaceholderText(QStringLiteral("ex. 192.168.0.69"));
  // Limits typing to digits and dots, without checking that they form an address. The pattern also
  // matches an empty field, so Enter still works there and run() can log that no address is known.
  m_ipField->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), m_ipField));
  connect(m_ipField, &QLineEdit::textChanged, this, [this] { scheduleRefresh(); });
  connect(m_ipField, &QLineEdit::returnPressed, this, [this] { checkStatus(); });
  auto* helper = wrapped(l10n::tr(QStringLiteral("rv_ip_helper")), page);
  helper->setProperty("role", "muted");
  field->addWidget(ipLabel);
  field->addWidget(m_ipField);
  field->addWidget(helper);
  ipRow->addLayout(field, 1);
  m_checkButton = new QPushButton(page);
  m_checkButton->setObjectName(QStringLiteral("check"));
  m_checkButton->setProperty("role", "filled");
  connect(m_checkButton, &QPushButton::clicked, this, [this] { checkStatus(); });
  ipRow->addWidget(m_checkButton, 0, Qt::AlignTop);
  return ipRow;
}

// The agent's log: a title over the lines, or a word while there are none.
void DoduzSetupScreen::buildLog(QWidget* page, QVBoxLayout* column)
{
  auto* logTitle = new QLabel(l10n::tr(QStringLiteral("rv_log")), page);
  QFont bold = logTitle->font();
  bold.setWeight(QFont::DemiBold);
  logTitle->setFont(bold);
  column->addWidget(logTitle);
  auto* logBox = new QStackedWidget(page);
  logBox->setObjectName(QStringLiteral("logPane"));
  logBox->setFixedHeight(260);
  m_logEmpty = new QLabel(l10n::tr(QStringLiteral("rv_log_empty")), logBox);
  m_logEmpty->setAlignment(Qt::AlignCenter);
  m_logEmpty->setProperty("role", "muted");
  m_logModel = new QStringListModel(this);
  m_log = new QListView(logBox);
  m_log->setObjectName(QStringLiteral("log"));
  m_log->setModel(m_logModel);
  // Rows are laid out only as they come into view.
  m_log->setUniformItemSizes(true);
  m_log->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_log->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Keeps a long line on one row, as setUniformItemSizes() promises the view that rows have the
  // same height.
  m_log->setWordWrap(false);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(11.5);
  m_log->setFont(mono);
  logBox->addWidget(m_logEmpty);
  logBox->addWidget(m_log);
  column->addWidget(logBox);
}

void DoduzSetupScreen::refresh()
{
  const std::optional<QString> address = ip();
  m_scanButton->setEnabled(!m_busy);
  m_ipField->setEnabled(!m_busy);
  m_checkButton->setEnabled(!m_busy);
  m_checkButton->setText(l10n::tr(address ? QStringLiteral("rv_connect") : QStringLiteral("rv_check")));
  m_checkButton->setIcon(materialIcon(address ? QStringLiteral("link") : QStringLiteral("search"), theme().onPrimary));
  m_usbLine->setVisible(m_usbSerial.has_value());
  if (m_usbSerial)
    m_usbText->setText(l10n::trf(QStringLiteral("rv_usb_target"), *m_usbSerial));
  m_spinner->setVisible(m_busy);
  auto* logBox = static_cast<QStackedWidget*>(m_log->parentWidget());
  logBox->setCurrentWidget(m_lines.isEmpty() ? static_cast<QWidget*>(m_logEmpty) : m_log);

  // The banner and the card follow the state whole; the old ones may be
  // the sender of the click that led here, so they go on the next turn.
  if (m_statusWidgets) {
    // Hidden at once, or the old widgets would stay visible beside the new ones until the deferred
    // deletion runs.
    m_statusWidgets->hide();
    m_statusWidgets->deleteLater();
    m_statusWidgets = nullptr;
  }
  if (!m_status)
    return;
  m_statusWidgets = new QWidget(m_scanButton->parentWidget());
  m_statusWidgets->setObjectName(QStringLiteral("statusWidgets"));
  auto* column = new QVBoxLayout(m_statusWidgets);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(makeBanner(statusBanner(*m_status, m_agentToken), m_statusWidgets));
  // An unreachable scanner gets the banner alone: the card's buttons would act on a scanner that
  // does not answer.
  if (m_status->value(QStringLiteral("reachable")).toBool()) {
    CardInputs in{*m_status, m_qsStatus, m_agentAvail, m_qsAvail, m_usbSerial, m_busy};
    CardHandlers handlers;
    handlers.onAction = [this](const QString& action) { onAction(action); };
    handlers.onCloud = [this](bool enabled) { toggleCloud(enabled); };
    handlers.cloudEnabled = m_cloudEnabled;
    handlers.cloudBusy = m_cloudBusy;
    column->addWidget(makeCard(logiciels(in), handlers, m_statusWidgets));
  }
  m_statusArea->addWidget(m_statusWidgets);
  m_statusWidgets->show();
}

void DoduzSetupScreen::onAction(const QString& action)
{
  if (action == QLatin1String("install"))
    install();
  else if (action == QLatin1String("uninstall"))
    uninstall();
  else if (action == QLatin1String("installQs"))
    installQs();
  else if (action == QLatin1String("uninstallQs"))
    uninstallQs();
  else if (action == QLatin1String("openScreen"))
    openScreen();
  else if (action == QLatin1String("reboot") || action == QLatin1String("poweroff"))
    power(action);
  else if (action == QLatin1String("report"))
    sendReport();
}

void DoduzSetupScreen::append(const QString& text)
{
  // The text is kept twice: m_lines goes whole into the report and tells refresh() whether the log
  // is empty, while the model feeds the view. Adding one row to the model spares a reset, which
  // would lose the selection.
  m_lines << text;
  const int row = m_logModel->rowCount();
  m_logModel->insertRows(row, 1);
  m_logModel->setData(m_logModel->index(row), text);
  scheduleRefresh();
  // After the next frame, so the new row is laid out.
  QTimer::singleShot(0, m_log, [log = m_log] { log->scrollToBottom(); });
}

std::optional<QString> DoduzSetupScreen::ip() const
{
  const QString text = m_ipField->text().trimmed();
  return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

std::optional<QString> DoduzSetupScreen::target() const { return m_usbSerial ? m_usbSerial : ip(); }

void DoduzSetupScreen::saveIp()
{
  const std::optional<QString> address = ip();
  // An empty field is saved as an empty string, so clearing it also forgets the former address at
  // the next opening.
  Prefs::setValue(QString::fromLatin1(ipKey), address.value_or(QString()));
}

void DoduzSetupScreen::setBusy(bool busy)
{
  m_busy = busy;
  scheduleRefresh();
}

QFuture<void> DoduzSetupScreen::run(std::function<QFuture<void>(const QString&)> action)
{
  // With no target the action is not called: the log says why and the returned future is already
  // finished, without settled being emitted.
  const std::optional<QString> address = target();
  if (!address) {
    append(l10n::tr(QStringLiteral("rv_no_ip")));
    return done();
  }
  dropFocus();
  if (!m_usbSerial)
    saveIp();
  setBusy(true);
  return busyFrame(action(*address), QStringLiteral("Erreur : "));
}

// The returned future finishes normally whether `work` succeeded or failed. Callers that chain on
// it must look elsewhere for the outcome, as autoOnOpen() does in m_status and installQs() in a
// flag.
QFuture<void> DoduzSetupScreen::busyFrame(QFuture<void> work, const QString& errorPrefix)
{
  auto finished = cloud::promise<void>();
  auto end = [this, finished] {
    setBusy(false);
    finished->finish();
    emit settled();
  };
  work.then(this, end)
      .onFailed(this, [this, end, errorPrefix](const std::exception& e) {
        append(errorPrefix + errorText(e));
        end();
      })
      .onFailed(this, [this, end, errorPrefix] {
        // Reached for a thrown value that is not a std::exception and so has no text to show; with
        // the prefix from run() the log then reads "Erreur : ?".
        append(errorPrefix + '?');
        end();
      });
  return finished->future();
}

QFuture<bool> DoduzSetupScreen::detectUsb()
{
  return m_inst->detectUsb().then(this, [this](const QStringList& serials) {
    // The first serial is taken if several are plugged in. An empty list clears an earlier serial,
    // so target() falls back to the typed address after unplugging.
    m_usbSerial = serials.isEmpty() ? std::nullopt : std::optional<QString>(serials.first());
    scheduleRefresh();
    return m_usbSerial.has_value();
  });
}

QFuture<void> DoduzSetupScreen::statusSteps(const QString& address)
{
  return m_inst->status(address)
      .then(this,
            [this, address](const ScannerStatus& s) {
              // Stored before the program is queried, so the banner can appear while that second
              // answer is still on its way.
              m_status = s.toMap();
              scheduleRefresh();
              QFuture<void> qs = s.isDoduz ? refreshQs(address) : done();
              // `s` and `address` are copied: the references are no longer valid when the query
              // ends. A stopped agent gets no prewarming.
              return qs.then(this, [this, address, s] {
                if (s.installed && s.active)
                  prewarmScreen(address);
              });
            })
      .unwrap();
}

QFuture<void> DoduzSetupScreen::scan()
{
  dropFocus();
  setBusy(true);
  QFuture<void> work = detectUsb()
      .then(this,
            [this](bool usb) -> QFuture<void> {
              if (usb)
                return statusSteps(*m_usbSerial);
              return m_inst->scanForDoduz([this](const QString& line) { append(line); })
                  .then(this,
                        [this](const QStringList& found) -> QFuture<void> {
                          if (found.isEmpty()) {
                            append(l10n::tr(QStringLiteral("rv_scan_none")));
                            return done();
                          }
                          // Goes into the field first, because saveIp() reads the address back
                          // from there. With several scanners found, the first is used.
                          m_ipField->setText(found.first());
                          saveIp();
                          return statusSteps(found.first());
                        })
                  .unwrap();
            })
      .unwrap();
  return busyFrame(work, QStringLiteral("Erreur scan : "));
}

QFuture<void> DoduzSetupScreen::checkStatus()
{
  return run([this](const QString& address) { return statusSteps(address); });
}

QFuture<void> DoduzSetupScreen::autoOnOpen()
{
  return detectUsb()
      .then(this,
            [this](bool usb) -> QFuture<void> {
              if (usb)
                return checkStatus();
              if (!ip())
                return scan();
              // checkStatus() also finishes normally after an error, so the stored status is read
              // to decide. A missing or unreachable one leads on to the network scan, for instance
              // when the scanner's address has changed since it was saved.
              return checkStatus()
                  .then(this,
                        [this]() -> QFuture<void> {
                          if (m_status && m_status->value(QStringLiteral("reachable")).toBool())
                            return done();
                          return scan();
                        })
                  .unwrap();
            })
      .unwrap();
}

QFuture<void> DoduzSetupScreen::refreshQs(const QString& address)
{
  return m_inst->qsStatus(address)
      .then(this,
            [this](const QsStatus& qs) -> QFuture<void> {
              const QVariantMap map = qs.toMap();
              auto store = [this, map] {
                m_qsStatus = map;
                scheduleRefresh();
              };
              // The offered version is fetched once and then kept for the life of the page; later
              // calls just store the new status.
              if (m_qsAvail) {
                store();
                return done();
              }
              return DoduzInstaller::availableQsVersion().then(this, [this, store](const QString& version) {
                if (!m_qsAvail)
                  m_qsAvail = version;
                store();
              });
            })
      .unwrap();
}

void DoduzSetupScreen::install()
{
  run([this](const QString& address) {
    return m_inst->install(address)
        .then(this,
              [this, address](const std::optional<QString>& token) {
                // A failed install drops a token of an earlier one.
                m_agentToken = token;
                scheduleRefresh();
                // Has to follow the token's assignment, since the request to the agent carries
                // m_agentToken.
                refreshCloud();
                // Read again when no token came back too, so the card shows what is really on the
                // scanner.
                return m_inst->status(address);
              })
        .unwrap()
        .then(this, [this](const ScannerStatus& s) {
          m_status = s.toMap();
          scheduleRefresh();
        });
  });
}

void DoduzSetupScreen::uninstall()
{
  run([this](const QString& address) {
    return m_inst->uninstall(address).then(this, [this](bool removed) {
      if (!removed)
        return;
      m_agentToken.reset();
      // Written by hand rather than read again from the scanner. It has just the four keys needed
      // for a reachable scanner without an agent; with no model or isDoduz, the banner has no
      // details line and the card hides the program row and the footer until the next check.
      m_status = QVariantMap{{QStringLiteral("reachable"), true},
                             {QStringLiteral("installed"), false},
                             {QStringLiteral("active"), false},
                             {QStringLiteral("compatible"), true}};
      scheduleRefresh();
    });
  });
}

void DoduzSetupScreen::installQs()
{
  ConfirmDialog::ask(this, {l10n::tr(QStringLiteral("qs_title")), l10n::tr(QStringLiteral("qs_confirm")), l10n::tr(QStringLiteral("cancel")),
                            l10n::tr(QStringLiteral("qs_install"))},
                     [self = QPointer<DoduzSetupScreen>(this)](bool yes) {
                       // The dialog's callback is not tied to the page as a future's continuation
                       // is, so the QPointer tells whether the page still exists.
                       if (!yes || !self)
                         return;
                       // run() returns no result and hides failures, so this flag carries the
                       // installer's answer to the reboot question. It stays false when the
                       // installation throws.
                       auto installed = std::make_shared<bool>(false);
                       self->run([self, installed](const QString& address) {
                             return self->m_inst->installQs(address)
                                 .then(self.data(),
                                       [self, installed, address](bool ok) {
                                         *installed = ok;
                                         return self->refreshQs(address);
                                       })
                                 .unwrap();
                           })
                           .then(self.data(), [self, installed] {
                             if (!*installed)
                               return;
                             ConfirmDialog::ask(self, {l10n::tr(QStringLiteral("qs_title")), l10n::tr(QStringLiteral("qs_reboot_now")),
                                                       l10n::tr(QStringLiteral("qs_later")), l10n::tr(QStringLiteral("qs_reboot"))},
                                                [self](bool reboot) {
                                                  if (!self)
                                                    return;
                                                  self->append(QStringLiteral("popup redémarrage : ") +
                                                               (reboot ? QStringLiteral("oui") : QStringLiteral("non")));
                                                  // power() asks for confirmation of poweroff alone,
                                                  // so the restart follows without a second question.
                                                  if (reboot)
                                                    self->power(QStringLiteral("reboot"));
                                                });
                           });
                     });
}

void DoduzSetupScreen::uninstallQs()
{
  run([this](const QString& address) {
    return m_inst->uninstallQs(address).then(this, [this, address](bool) { return refreshQs(address); }).unwrap();
  });
}

void DoduzSetupScreen::power(const QString& action)
{
  if (action != QLatin1String("poweroff")) {
    powerNow(action);
    return;
  }
  ConfirmDialog::ask(this, {QString(), l10n::tr(QStringLiteral("qs_poweroff_confirm")), l10n::tr(QStringLiteral("cancel")),
                            l10n::tr(QStringLiteral("qs_poweroff")), true},
                     [self = QPointer<DoduzSetupScreen>(this), action](bool yes) {
                       if (yes && self)
                         self->powerNow(action);
                     });
}

void DoduzSetupScreen::powerNow(const QString& action)
{
  run([this, action](const QString& address) {
    return m_inst->power(address, action).then(this, [this](const std::optional<QString>& answer) {
      if (answer == QStringLiteral("scan"))
        SnackBar::show(this, l10n::tr(QStringLiteral("qs_power_scan")));
    });
  });
}

void DoduzSetupScreen::sendReport()
{
  const std::optional<QString> address = target();
  if (!address || !m_status) {
    SnackBar::show(this, l10n::tr(QStringLiteral("rv_scan_none")));
    return;
  }
  setBusy(true);
  // Logged before m_lines is handed over below, so the report includes this line.
  append(l10n::tr(QStringLiteral("rv_report_collecting")));
  SnackBar::show(this, l10n::tr(QStringLiteral("rv_report_collecting")), 8000);
  auto end = [this] {
    setBusy(false);
    emit settled();
  };
  m_inst->collectReport(*address, AppInfo::version, m_lines, *m_status)
      .then(this, [this](const QVariantMap& report) { return m_inst->sendReport(report); })
      .unwrap()
      .then(this,
            [this, end](bool sent) {
              // `sent` can be false without an exception; that case gets the same failure message
              // as a thrown error, but no log line.
              SnackBar::show(this, l10n::tr(sent ? QStringLiteral("rv_report_sent") : QStringLiteral("rv_report_failed")));
              end();
            })
      .onFailed(this, [this, end](const std::exception& e) {
        append(QStringLiteral("Erreur : ") + errorText(e));
        SnackBar::show(this, l10n::tr(QStringLiteral("rv_report_failed")));
        end();
      });
}

void DoduzSetupScreen::openScreen()
{
  const std::optional<QString> address = ip();
  if (!address)
    return;
  // m_rfb may be null: it exists once prewarmScreen() has been given access to the scanner's
  // screen.
  pushFullPage(this, new DoduzScreenView(*address, m_inst, m_rfb));
}

void DoduzSetupScreen::prewarmScreen(const QString& address)
{
  // One client per page is enough, and its constructor needs a network address, which a USB serial
  // is not.
  if (m_rfb || address == m_usbSerial)
    return;
  m_inst->startScreen(address).then(this, [this, address](const std::optional<ScreenAccess>& access) {
    // Checked again because two status checks can both pass the first test before either gets its
    // answer.
    if (!access || m_rfb)
      return;
    m_rfb = new RfbClient(address, access->port, access->password, this);
    // Holds the connection so the slot can cut it on its first call; it is shared because
    // connect() returns it after the lambda has been made. Later changes of the client no longer
    // warm up the input.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(m_rfb, &RfbClient::changed, this, [this, once, client = QPointer<RfbClient>(m_rfb)] {
      disconnect(*once);
      scheduleRefresh();
      if (client)
        warmupInput(client);
    });
    // Starts after the slot is in place, so that the first change is not missed.
    m_rfb->connect();
  });
}

void DoduzSetupScreen::warmupInput(RfbClient* client)
{
  if (!client->connected())
    return;
  // Rounded to a whole pixel: a width of 1023 gives 511.5 and so 512.
  const int x = int(std::lround(client->width() / 2.0));
  const int y = int(std::lround(client->height() / 2.0));
  QPointer<RfbClient> c(client);
  c->sendPointer(x, y, false);
  // The steps run on timers to keep the page responsive: centre at 0 ms, corner (1, 1) at 200,
  // press at 300, release at 380. The client may be deleted between two steps, hence the QPointer.
  // The last step matters most: without it the button would stay pressed on the scanner.
  QTimer::singleShot(200, this, [this, c] {
    if (!c)
      return;
    c->sendPointer(1, 1, false);
    QTimer::singleShot(100, this, [this, c] {
      if (!c)
        return;
      c->sendPointer(1, 1, true);
      QTimer::singleShot(80, this, [c] {
        if (c)
          c->sendPointer(1, 1, false);
      });
    });
  });
}

void DoduzSetupScreen::toggleCloud(bool enabled)
{
  const std::optional<QString> address = ip();
  if (!address || m_cloudBusy)
    return;
  m_cloudBusy = true;
  scheduleRefresh();
  // Each path below has to come here once, or the switch stays locked by m_cloudBusy.
  auto end = [this] {
    m_cloudBusy = false;
    scheduleRefresh();
    emit settled();
  };
  auto fail = [this, end](const QString& why) {
    append(kWarn + l10n::tr(QStringLiteral("rvcloud_fail")) + QStringLiteral(" : ") + why);
    end();
  };
  // The last step for both directions: turning the link off sends an empty link token, turning it
  // on sends the one obtained below.
  auto configure = [this, address, enabled, end, fail](const QString& linkToken) {
    DoduzCloudLink::agentRequest(*m_inst, *address, "POST", QStringLiteral("/api/cloud/config"),
                                 DoduzCloudLink::configBody(DoduzCloudLink::serverRoot(), linkToken, enabled), m_agentToken,
                                 DoduzCloudLink::configTimeoutSec, this)
        .then(this, [this, enabled, end, fail](const LinkReply& reply) {
          if (!reply.body)
            return fail(reply.failure);
          // m_cloudEnabled follows the agent's answer, not the click, so a refusal leaves the
          // switch at its former state.
          if (cloud::isOk(*reply.body)) {
            m_cloudEnabled = enabled;
            append(enabled ? kDone + l10n::tr(QStringLiteral("rvcloud_on_ok")) : l10n::tr(QStringLiteral("rvcloud_off_ok")));
          } else {
            const QJsonValue error = reply.body->value(QStringLiteral("error"));
            append(kWarn + QStringLiteral("agent : ") + (error.isString() ? error.toString() : QStringLiteral("?")));
          }
          end();
        });
  };
  if (!enabled) {
    configure(QString());
    return;
  }
  DidazEvidi::token().then(this, [this, configure, end, fail](const std::optional<QString>& session) {
    if (!session || session->isEmpty()) {
      append(kWarn + l10n::tr(QStringLiteral("rvcloud_need_login")));
      end();
      return;
    }
    DoduzCloudLink::linkToken(*session, this).then(this, [configure, fail](const LinkReply& reply) {
      if (!reply.body)
        return fail(reply.failure);
      const QJsonValue token = reply.body->value(QStringLiteral("token"));
      // The token may come as text or as a number, so 12345 is sent as "12345". Other types give
      // an empty string, which the next step treats as a failure.
      const QString text = token.isString() ? token.toString() : token.isDouble() ? token.toVariant().toString() : QString();
      if (text.isEmpty())
        return fail(QStringLiteral("jeton de liaison indisponible"));
      configure(text);
    });
  });
}

void DoduzSetupScreen::refreshCloud()
{
  const std::optional<QString> address = ip();
  if (!address)
    return;
  DoduzCloudLink::agentRequest(*m_inst, *address, "GET", QStringLiteral("/api/cloud/status"), {}, m_agentToken,
                               DoduzCloudLink::statusTimeoutSec, this)
      .then(this, [this](const LinkReply& reply) {
        // No answer leaves the last known state and writes nothing to the log.
        if (!reply.body)
          return;
        // Strict comparison: a missing key, the number 1 or the text "true" all count as off.
        m_cloudEnabled = reply.body->value(QStringLiteral("enabled")) == QJsonValue(true);
        scheduleRefresh();
      });
}

}  // namespace quarlis::app
