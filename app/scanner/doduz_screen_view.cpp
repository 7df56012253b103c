/*
 * Displays a remote framebuffer and turns mouse events on it into pointer messages. The
 * constructor builds three stacked pages and defers begin(), which takes the given client or
 * starts one through the installer. warmupAndReveal() then moves the remote pointer about and
 * waits for a further frame before it sets m_ready or m_failed, and refresh() turns those flags
 * and m_progress into the visible page. The easing and the waits read one replaceable clock,
 * shared by all views in the process.
 */
#include "app/scanner/doduz_screen_view.h"

#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/scanner/doduz_installer.h"
#include "app/scanner/doduz_rfb_client.h"
#include "app/widgets/icons.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace quarlis::app {

namespace {

// A function-local static, so the slot exists at its first use, even when setClock() runs before
// there is a view.
std::function<qint64()>& clockSlot()
{
  static std::function<qint64()> now = [] {
    // The timer starts at the first reading, so a value has meaning only as a difference, such as
    // now() - m_start.
    static QElapsedTimer since = [] {
      QElapsedTimer t;
      t.start();
      return t;
    }();
    return since.elapsed();
  };
  return now;
}

qint64 now() { return clockSlot()(); }

// The client's current image, scaled to fit and centred on black.
class Picture : public QWidget {
 public:
  explicit Picture(QWidget* parent) : QWidget(parent)
  {
    setObjectName(QStringLiteral("remotePicture"));
    // Without tracking, Qt reports moves only while a button is held, and the remote pointer would
    // not follow a plain hover.
    setMouseTracking(true);
    // Qt no longer clears the background, so paintEvent() has to cover the whole widget itself;
    // its black fill comes before the early return for that reason.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  QPointer<RfbClient> client;

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!client || client->width() <= 0 || client->image().isNull())
      return;
    const QSizeF frame(client->width(), client->height());
    // The smaller ratio keeps the whole frame visible: 800 x 600 in a 1000 x 600 widget gives
    // min(1.25, 1) = 1 and a left margin of 100. framebufferPoint() repeats this geometry, so
    // change both together or clicks land beside what is shown.
    const double scale = std::min(width() / frame.width(), height() / frame.height());
    const QSizeF shown = frame * scale;
    const QRectF target(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, client->image());
  }
};

QLabel* viewLabel(const QString& text, double points, const QString& colour, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSizeF(points);
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  return l;
}

}  // namespace

void DoduzScreenView::setClock(std::function<qint64()> clock) { clockSlot() = std::move(clock); }

double DoduzScreenView::easedProgress(qint64 elapsedMs)
{
  const qint64 steps = std::max<qint64>(0, elapsedMs / easeIntervalMs);
  // Whole steps only: 1000 ms / 90 is 11 steps, 0.975^11 is about 0.757, and 0.97 * 0.243 gives
  // about 24 %. A negative elapsed time counts as no step.
  return 0.97 * (1.0 - std::pow(0.975, double(steps)));
}

QPoint DoduzScreenView::framebufferPoint(QPointF position, QSizeF area, QSize frame)
{
  // Undoes the centring, then the scaling. In an 800 x 800 area an 800 x 600 frame has scale 1 and
  // a top margin of 100, so (400, 150) becomes (400, 50). The frame must not be empty, since its
  // sides are divisors.
  const double scale = std::min(area.width() / frame.width(), area.height() / frame.height());
  const double left = (area.width() - frame.width() * scale) / 2;
  const double top = (area.height() - frame.height() * scale) / 2;
  return QPoint(int(std::lround((position.x() - left) / scale)), int(std::lround((position.y() - top) / scale)));
}

DoduzScreenView::DoduzScreenView(QString ip, std::shared_ptr<DoduzInstaller> installer, RfbClient* client,
                                 QWidget* parent)
    : QWidget(parent), m_ip(std::move(ip)), m_installer(std::move(installer)), m_given(client)
{
  setObjectName(QStringLiteral("doduzScreenView"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#doduzScreenView { background: black; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("appBar"));
  bar->setStyleSheet(QStringLiteral("background: black;"));
  auto* head = new QHBoxLayout(bar);
  head->setContentsMargins(8, 6, 8, 6);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(materialIcon(QStringLiteral("arrow_back"), Qt::white));
  back->setAutoRaise(true);
  // Deletion waits for the event loop because the button, a descendant of this view, is still
  // emitting its signal here.
  connect(back, &QToolButton::clicked, this, [this] { deleteLater(); });
  auto* title = viewLabel(l10n::tr(QStringLiteral("rv_screen")), 15, QStringLiteral("white"), bar);
  title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  head->addWidget(back);
  head->addWidget(title, 1);
  column->addWidget(bar);

  // refresh() picks pages by index, so the order of insertion matters: loading is 0, the failure
  // text 1, the picture last.
  m_pages = new QStackedWidget(this);
  column->addWidget(m_pages, 1);

  auto* loading = new QWidget(m_pages);
  loading->setObjectName(QStringLiteral("loading"));
  auto* outer = new QVBoxLayout(loading);
  auto* panel = new QWidget(loading);
  panel->setMaximumWidth(320);
  auto* pc = new QVBoxLayout(panel);
  m_percent = viewLabel(QStringLiteral("0 %"), 30, QStringLiteral("white"), panel);
  m_percent->setObjectName(QStringLiteral("percent"));
  m_bar = new QProgressBar(panel);
  m_bar->setRange(0, 1000);
  m_bar->setTextVisible(false);
  m_bar->setFixedHeight(6);
  pc->addWidget(m_percent);
  pc->addWidget(m_bar);
  pc->addWidget(viewLabel(l10n::tr(QStringLiteral("rv_screen_receiving")), 13, QStringLiteral("white"), panel));
  pc->addWidget(viewLabel(l10n::tr(QStringLiteral("rv_screen_hint")), 10.5, QStringLiteral("#9e9e9e"), panel));
  outer->addStretch(1);
  outer->addWidget(panel, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  m_pages->addWidget(loading);

  auto* failed = viewLabel(l10n::tr(QStringLiteral("rv_screen_failed")), 13, QStringLiteral("#bdbdbd"), m_pages);
  failed->setObjectName(QStringLiteral("failedText"));
  m_pages->addWidget(failed);

  auto* picture = new Picture(m_pages);
  // The picture handles no mouse input itself; eventFilter() sees its events first and forwards
  // them.
  picture->installEventFilter(this);
  m_picture = picture;
  m_pages->addWidget(picture);

  m_start = now();
  m_timer.setInterval(easeIntervalMs);
  connect(&m_timer, &QTimer::timeout, this, &DoduzScreenView::tick);
  m_timer.start();
  refresh();
  // Runs from the event loop, once construction is over; with the view as context, the call is
  // dropped if the view goes first.
  QTimer::singleShot(0, this, &DoduzScreenView::begin);
}

DoduzScreenView::~DoduzScreenView()
{
  m_timer.stop();
  // A borrowed client is left connected for its owner. An own client was created without a parent,
  // so this is where it is freed; the QPointer is null if it is already gone.
  if (m_client && m_ownsClient) {
    m_client->dispose();
    delete m_client.data();
  }
}

QWidget* DoduzScreenView::pictureArea() const { return m_picture; }

void DoduzScreenView::tick()
{
  // Stopping here also keeps the easing from overwriting the final progress of 1 set at the
  // reveal.
  if (m_ready || m_failed) {
    m_timer.stop();
    return;
  }
  m_progress = easedProgress(now() - m_start);
  refresh();
}

void DoduzScreenView::refresh()
{
  const int percent = int(std::lround(m_progress * 100));
  m_percent->setText(QString::number(percent) + QStringLiteral(" %"));
  m_bar->setValue(int(std::lround(m_progress * 1000)));
  // Failure wins over readiness, and the picture page also needs a client that still exists.
  QWidget* shown = m_failed ? m_pages->widget(1) : (m_ready && m_client) ? m_picture : m_pages->widget(0);
  m_pages->setCurrentWidget(shown);
  m_picture->update();
}

void DoduzScreenView::begin()
{
  auto use = [this](RfbClient* client) {
    m_client = client;
    static_cast<Picture*>(m_picture)->client = client;
    // The picture is the receiver, so the connection ends with it even when a borrowed client
    // lives on.
    connect(client, &RfbClient::changed, m_picture, qOverload<>(&QWidget::update));
    warmupAndReveal();
  };
  // m_given is a QPointer: if the lent client was destroyed before this deferred call, it is null
  // and the view starts its own.
  if (m_given) {
    m_ownsClient = false;
    use(m_given);
    return;
  }
  // With the view as context, the continuation does not run once the view is destroyed, so closing
  // during the start creates no client.
  m_installer->startScreen(m_ip).then(this, [this, use](const std::optional<ScreenAccess>& access) {
    if (!access) {
      m_failed = true;
      refresh();
      return;
    }
    auto* client = new RfbClient(m_ip, access->port, access->password);
    m_ownsClient = true;
    client->connect();
    use(client);
  });
}

QFuture<bool> DoduzScreenView::waitUntil(std::function<bool()> condition)
{
  auto p = cloud::promise<bool>();
  const qint64 start = now();
  auto* poll = new QTimer(this);
  poll->setInterval(pollIntervalMs);
  // The condition is tested before the deadline, so one that holds at the last moment still yields
  // true. The limit is measured with now(), while the polling runs on a real timer.
  auto check = [p, poll, condition, start] {
    const bool held = condition();
    if (held || now() - start >= waitLimitMs) {
      poll->deleteLater();
      // deleteLater() only takes effect later; stopping now prevents another timeout from
      // resolving the same promise twice.
      poll->stop();
      cloud::resolve(p, held);
    }
  };
  connect(poll, &QTimer::timeout, this, check);
  poll->start();
  QTimer::singleShot(0, poll, check);
  return p->future();
}

void DoduzScreenView::warmupAndReveal()
{
  waitUntil([this] { return m_client && !m_client->image().isNull(); })
      .then(this, [this](bool) {
        if (!m_client)
          return;
        // Counted before any pointer message, so a frame caused by the moves below is seen as new.
        // The first wait's result is ignored; each later step checks again that the client exists.
        const int frames = m_client->frames();
        const int cx = int(std::lround(m_client->width() / 2.0));
        const int cy = int(std::lround(m_client->height() / 2.0));
        m_client->sendPointer(cx, cy, false);
        QTimer::singleShot(120, this, [this, cx, cy, frames] {
          if (!m_client)
            return;
          m_client->sendPointer(cx + 30, cy + 30, false);
          m_client->sendPointer(2, 2, true);
          QTimer::singleShot(80, this, [this, frames] {
            if (!m_client)
              return;
            m_client->sendPointer(2, 2, false);
            // This result is ignored too: after a timeout, the client's width alone decides
            // between picture and failure text.
            waitUntil([this, frames] { return m_client && m_client->frames() > frames; }).then(this, [this](bool) {
              m_progress = 1;
              // A client that never connected has nothing to show.
              if (!m_client || m_client->width() <= 0)
                m_failed = true;
              else
                m_ready = true;
              refresh();
            });
          });
        });
      });
}

void DoduzScreenView::send(QPointF position, QSizeF area, bool down)
{
  // Before a framebuffer size is known the event is dropped, which also keeps framebufferPoint()
  // from dividing by zero.
  if (!m_client || m_client->width() <= 0)
    return;
  const QPoint p = framebufferPoint(position, area, QSize(m_client->width(), m_client->height()));
  m_client->sendPointer(p.x(), p.y(), down);
}

bool DoduzScreenView::eventFilter(QObject* watched, QEvent* event)
{
  if (watched != m_picture)
    return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    // Qt delivers the second press of a double click as its own event type; left out, the remote
    // side would miss that press.
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      send(e->position(), m_picture->size(), true);
      return true;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      // The held state comes from the event, so a drag with whichever button stays a drag on the
      // remote side.
      send(e->position(), m_picture->size(), e->buttons() != Qt::NoButton);
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      send(e->position(), m_picture->size(), false);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quarlis::app
