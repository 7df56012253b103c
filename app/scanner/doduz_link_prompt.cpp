/*
 * Asks the cloud service for the state of the linked scanner and offers to have the scans still
 * missing there uploaded. A check goes through the stored token, the state request, the filter for
 * pending scans and the comparison with the last offer before it opens a dialog; its future
 * completes on whichever step ends it. The dialog collects the ticked names, and its answer leads
 * to the order request and a snack bar. The static flag and the last offered set link successive
 * checks, preventing a second dialog and a repeated offer. Everything runs through callbacks, so
 * widgets are held by guarded pointers and tested again after each wait.
 */
#include "app/scanner/doduz_link_prompt.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace quarlis::app {


namespace {

constexpr int kPeriodMs = 300 * 1000;

// 1 as a number: a boolean true does not count.
bool isOne(const QJsonValue& v) { return v.isDouble() && v.toDouble() == 1.0; }

// Gives an empty text for a missing or null value and turns a number into its digits, so a
// "queued" of 5 and one of "5" read the same.
QString asText(const QJsonValue& v)
{
  if (v.isString())
    return v.toString();
  if (v.isUndefined() || v.isNull())
    return {};
  return v.toVariant().toString();
}

}  // namespace

QTimer* DoduzLinkPrompt::_promptTimer = nullptr;
// The names of the last offered set joined by commas, empty until a first offer. It lives in
// memory alone, so a restart offers the same set again.
std::optional<QString> DoduzLinkPrompt::_lastOffered;
// Set just before a dialog is made and cleared when its future resolves. If it stayed set, later
// checks would end at once.
bool DoduzLinkPrompt::_promptOpen = false;

std::optional<QString> DoduzLinkPrompt::lastOffered() { return _lastOffered; }
bool DoduzLinkPrompt::promptOpen() { return _promptOpen; }
bool DoduzLinkPrompt::timerStarted() { return _promptTimer != nullptr; }
void DoduzLinkPrompt::forget() { _lastOffered.reset(); }

// Gathers the names from the inbox and the keys of the orders, then keeps the scans whose name is
// not among them. With scans A, B and C, A in the inbox and B as an order key, C remains. A
// missing or null field counts as empty, while another shape throws and so ends the check without
// an offer.
QList<QJsonObject> DoduzLinkPrompt::pendingScans(const QJsonObject& state)
{
  QSet<QString> known;
  const QJsonValue inbox = state.value(QStringLiteral("inbox"));
  if (!inbox.isUndefined() && !inbox.isNull()) {
    if (!inbox.isArray())
      throw cloud::Unreadable("inbox");
    for (const QJsonValue& name : inbox.toArray())
      known.insert(asText(name));
  }
  const QJsonValue orders = state.value(QStringLiteral("orders"));
  if (!orders.isUndefined() && !orders.isNull()) {
    if (!orders.isObject())
      throw cloud::Unreadable("orders");
    // Only the keys matter: an order counts as placed whatever its value says.
    for (const QString& name : orders.toObject().keys())
      known.insert(name);
  }
  QList<QJsonObject> pending;
  const QJsonValue scans = state.value(QStringLiteral("scans"));
  if (scans.isUndefined() || scans.isNull())
    return pending;
  if (!scans.isArray())
    throw cloud::Unreadable("scans");
  for (const QJsonValue& scan : scans.toArray()) {
    if (!scan.isObject())
      throw cloud::Unreadable("scans");
    if (!known.contains(asText(scan.toObject().value(QStringLiteral("name")))))
      pending << scan.toObject();
  }
  return pending;
}

// 1572864 bytes are 1.5 MiB and give "2 Mo"; 1572863 bytes give "1 Mo". A missing size, or one
// that is not a number, gives "0 Mo".
QString DoduzLinkPrompt::sizeText(const QJsonObject& scan)
{
  const double bytes = scan.value(QStringLiteral("size")).toDouble(0);
  // std::round takes halves away from zero.
  return QString::number(qint64(std::round(bytes / 1048576.0))) + QStringLiteral(" Mo");
}

void DoduzLinkPrompt::start(QWidget* context)
{
  if (qEnvironmentVariableIsSet("QUARLIS_TEST_HARNESS"))
    return;
  if (!_promptTimer) {
    // Owned by the application object and not by the widget, so the checks go on after the first
    // window has closed.
    _promptTimer = new QTimer(QCoreApplication::instance());
    _promptTimer->setInterval(kPeriodMs);
    // The guarded pointer turns null when that widget is destroyed, so a later tick passes null
    // instead of a dangling pointer.
    QObject::connect(_promptTimer, &QTimer::timeout, _promptTimer, [first = QPointer<QWidget>(context)] { _check(first); });
    _promptTimer->start();
  }
  // The timer first fires after a full interval, so the check at start-up has to be made by hand.
  _check(context);
}

QFuture<void> DoduzLinkPrompt::_check(QWidget* contextWidget)
{
  auto done = cloud::promise<void>();
  if (_promptOpen) {
    done->finish();
    return done->future();
  }
  // The token and the answer arrive later, and the widget may be destroyed in the meantime.
  QPointer<QWidget> context(contextWidget);
  cloud::after(DidazEvidi::token(), [done, context](const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty())
      return done->finish();
    // Copied for the later steps, so that the order goes out under the same token as the state it
    // is based on.
    const QString token = *stored;
    cloud::Exchange state;
    state.url = DidazEvidi::actionUrl(QStringLiteral("dezazivud_state"));
    state.token = token;
    state.connectTimeoutSec = 8;
    cloud::call(std::move(state), [done, context, token](const cloud::Answer& answer) {
      QList<QJsonObject> pending;
      try {
        if (!answer.ok())
          return done->finish();
        const QJsonObject o = cloud::jsonObject(answer.body);
        // The service must report success, and both flags must be the number 1: an offline scanner
        // could not upload, and a true in place of 1 is refused.
        if (!cloud::isOk(o) || !isOne(o.value(QStringLiteral("linked"))) || !isOne(o.value(QStringLiteral("online"))))
          return done->finish();
        pending = pendingScans(o);
      } catch (const cloud::Unreadable&) {
        return done->finish();
      }
      // A check that was in flight while a dialog opened leaves its offer
      // for a later tick: never two dialogs.
      if (pending.isEmpty() || _promptOpen)
        return done->finish();
      QStringList names;
      for (const QJsonObject& scan : pending)
        names << asText(scan.value(QStringLiteral("name")));
      const QString key = names.join(',');
      if (_lastOffered == key)
        return done->finish();
      // Recorded before the dialog opens, so the set counts as offered whatever the user answers.
      // After "A,B" the same list stays quiet, while "A,B,C" is a new key and brings back all
      // three names.
      _lastOffered = key;
      if (!context)
        return done->finish();
      _promptOpen = true;
      // The answer itself is not needed here: sent, postponed or closed with its window, the flag
      // is released and the check completes.
      cloud::after(_dialog(context, token, pending), [done](bool) {
        _promptOpen = false;
        done->finish();
      });
    });
  });
  return done->future();
}

// Takes the top-level window of the given widget as parent, so the dialog is modal to the whole
// window and is destroyed with it.
DoduzLinkDialog::DoduzLinkDialog(QWidget* parent, const QList<QJsonObject>& scans) : QDialog(parent ? parent->window() : nullptr)
{
  setObjectName(QStringLiteral("doduzLinkDialog"));
  setModal(true);
  setWindowTitle(l10n::tr(QStringLiteral("rvp_title")));
  auto* column = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(materialIcon(QStringLiteral("sensors"), QColor::fromRgba(seedColour)).pixmap(24, 24));
  auto* title = new QLabel(l10n::tr(QStringLiteral("rvp_title")), this);
  title->setObjectName(QStringLiteral("title"));
  title->setProperty("role", "title");
  head->addWidget(icon);
  head->addWidget(title, 1);
  column->addLayout(head);

  auto* content = new QWidget(this);
  content->setFixedWidth(440);
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 0);
  auto* intro = new QLabel(l10n::tr(QStringLiteral("rvp_intro")), content);
  intro->setObjectName(QStringLiteral("intro"));
  intro->setWordWrap(true);
  contentColumn->addWidget(intro);
  auto* scroll = new QScrollArea(content);
  scroll->setObjectName(QStringLiteral("scanList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(260);
  auto* lines = new QWidget(scroll);
  auto* lineColumn = new QVBoxLayout(lines);
  lineColumn->setContentsMargins(0, 4, 0, 4);
  lineColumn->setSpacing(2);

  m_later = new QPushButton(l10n::tr(QStringLiteral("rvp_later")), this);
  m_later->setObjectName(QStringLiteral("later"));
  m_later->setProperty("role", "text");
  m_send = new QPushButton(materialIcon(QStringLiteral("cloud_upload")), l10n::tr(QStringLiteral("rvp_send")), this);
  m_send->setObjectName(QStringLiteral("send"));
  m_send->setProperty("role", "filled");
  // Nothing is ticked at first, and an order without names would be pointless; the tick handler
  // below enables the button.
  m_send->setEnabled(false);

  for (const QJsonObject& scan : scans) {
    const QString name = asText(scan.value(QStringLiteral("name")));
    auto* box = new QCheckBox(name, lines);
    box->setObjectName(QStringLiteral("scanBox"));
    box->setProperty("scan", name);
    auto* subtitle = new QLabel(asText(scan.value(QStringLiteral("date"))) + QStringLiteral(" · ") +
                                    DoduzLinkPrompt::sizeText(scan),
                                lines);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setProperty("role", "muted");
    subtitle->setContentsMargins(24, 0, 0, 0);
    lineColumn->addWidget(box);
    lineColumn->addWidget(subtitle);
    connect(box, &QCheckBox::toggled, this, [this, name](bool on) {
      // Removing before adding keeps a name from being listed twice and puts a scan ticked again
      // at the end. Ticking B, C and A and then unticking C leaves B, A.
      m_chosen.removeAll(name);
      if (on)
        m_chosen << name;
      m_send->setEnabled(!m_chosen.isEmpty());
    });
  }
  lineColumn->addStretch(1);
  scroll->setWidget(lines);
  contentColumn->addWidget(scroll);
  column->addWidget(content);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_later);
  buttons->addWidget(m_send);
  column->addLayout(buttons);
  connect(m_later, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_send, &QPushButton::clicked, this, &QDialog::accept);
}

// The future gives false for "Later", for an empty choice and for a dialog destroyed unanswered.
// Otherwise it gives true once the order's request has ended, whether or not it succeeded.
QFuture<bool> DoduzLinkPrompt::_dialog(QWidget* contextWidget, const QString& token, const QList<QJsonObject>& scans)
{
  auto sent = cloud::promise<bool>();
  QPointer<QWidget> context(contextWidget);
  auto* dialog = new DoduzLinkDialog(contextWidget, scans);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // A dialog that goes with its window answers nothing: taken as "Later",
  // or no later check would ever open one again.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QObject::destroyed, [sent, answered] {
    if (!*answered)
      cloud::resolve(sent, false);
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, sent, context, token, answered](int result) {
    *answered = true;
    // Read now, because the dialog deletes itself once closed and may be gone when the order is
    // answered.
    const QStringList chosen = dialog->chosen();
    // Dismissing counts as "Later".
    if (result != QDialog::Accepted || chosen.isEmpty() || !context)
      return cloud::resolve(sent, false);
    cloud::Exchange order;
    order.method = "POST";
    order.url = DidazEvidi::actionUrl(QStringLiteral("dezazivud_order"));
    order.token = token;
    order.contentType = "application/x-www-form-urlencoded";
    // Encoded after joining, so the service receives a single field, and an "&" or "=" within a
    // name cannot split the form.
    order.body = "scans=" + cloud::uriComponent(chosen.join(','));
    order.connectTimeoutSec = 10;
    cloud::call(std::move(order), [sent, context, count = chosen.size()](const cloud::Answer& answer) {
      // Every failure here is silent.
      try {
        // The window may have closed while the request ran, and the snack bar needs it to appear
        // on.
        if (answer.ok() && context) {
          const QJsonObject o = cloud::jsonObject(answer.body);
          const QJsonValue queued = o.value(QStringLiteral("queued"));
          // The service's own count is preferred; without one the number of ticked names is shown.
          const QString n = queued.isUndefined() || queued.isNull() ? QString::number(count) : asText(queued);
          SnackBar::show(context, l10n::trf(QStringLiteral("rvp_queued"), n), 6000);
        }
      } catch (const cloud::Unreadable&) {
      }
      cloud::resolve(sent, true);
    });
  });
  // Returns at once, unlike exec, so no nested event loop runs; the answer comes through the
  // finished signal.
  dialog->open();
  return sent->future();
}

}  // namespace quarlis::app
