/*
 * Shows two kinds of passing message as frames laid over a window, one at its foot and one at its
 * head. The static show() functions find the anchor's window, delete the message of that kind
 * already there, then build, place and raise the new one. The window's child list is the sole
 * record of what is shown, so current() searches it. Both frames filter the window's events to
 * follow its size.
 */
#include "app/widgets/messages.h"

#include "app/widgets/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

namespace quarlis::app {
namespace {

QWidget* hostOf(QWidget* anchor) { return anchor ? anchor->window() : nullptr; }

// Looks at direct children alone, so a message belonging to a nested widget is not taken for the
// window's. Gives null for a null anchor.
template <class T>
T* childOf(QWidget* anchor)
{
  QWidget* host = hostOf(anchor);
  return host ? host->findChild<T*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

SnackBar::SnackBar(QWidget* window) : QFrame(window), m_label(new QLabel(this))
{
  setProperty("role", "snackbar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 6, 6, 6);
  m_label->setWordWrap(true);
  row->addWidget(m_label, 1);
  auto* close = new QToolButton(this);
  close->setObjectName("snackbarClose");
  close->setAutoRaise(true);
  close->setIcon(materialIcon("close", palette().color(QPalette::Window)));
  connect(close, &QToolButton::clicked, this, &QObject::deleteLater);
  row->addWidget(close);
  window->installEventFilter(this);
}

SnackBar* SnackBar::current(QWidget* anchor) { return childOf<SnackBar>(anchor); }

SnackBar* SnackBar::show(QWidget* anchor, const QString& text, int ms)
{
  QWidget* host = hostOf(anchor);
  if (!host)
    return nullptr;
  // Deleted at once rather than later, so that current() can find just the new bar. Deleting null
  // does nothing.
  delete current(host);
  auto* bar = new SnackBar(host);
  bar->m_label->setText(text);
  bar->place();
  // The static show() hides QWidget::show(), hence the qualified call.
  bar->QFrame::show();
  bar->raise();
  // With the bar as context, the timer is dropped if the bar is closed first.
  if (ms > 0)
    QTimer::singleShot(ms, bar, &QObject::deleteLater);
  return bar;
}

QString SnackBar::text() const { return m_label->text(); }

void SnackBar::addAction(const QString& label, std::function<void()> onClick)
{
  auto* button = new QPushButton(label, this);
  button->setProperty("role", "text");
  connect(button, &QPushButton::clicked, this, [this, fn = std::move(onClick)] {
    deleteLater();
    if (fn)
      fn();
  });
  auto* row = static_cast<QHBoxLayout*>(layout());
  // The close icon is the row's last item: with the label and icon alone count() is 2, so the
  // button goes in at 1, and a second action at 2.
  row->insertWidget(row->count() - 1, button);
  place();
}

void SnackBar::place()
{
  QWidget* host = parentWidget();
  // Keeps 16 pixels free on either side: a host 800 wide gives 560 at x = 120, one 400 wide gives
  // 368 at x = 16.
  const int width = std::min(560, host->width() - 32);
  resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
  move((host->width() - this->width()) / 2, host->height() - height() - 16);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == parentWidget() && event->type() == QEvent::Resize)
    place();
  return false;
}

Banner::Banner(QWidget* window) : QFrame(window), m_label(new QLabel(this)), m_actions(new QHBoxLayout)
{
  setProperty("role", "banner");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 8, 8);
  m_label->setWordWrap(true);
  row->addWidget(m_label, 1);
  row->addLayout(m_actions);
  window->installEventFilter(this);
}

Banner* Banner::current(QWidget* anchor) { return childOf<Banner>(anchor); }

void Banner::dismiss(QWidget* anchor) { delete current(anchor); }

Banner* Banner::show(QWidget* anchor, const QString& text, std::vector<BannerAction> actions)
{
  QWidget* host = hostOf(anchor);
  if (!host)
    return nullptr;
  dismiss(host);
  auto* banner = new Banner(host);
  banner->m_label->setText(text);
  for (BannerAction& action : actions) {
    auto* button = new QPushButton(action.label, banner);
    button->setProperty("role", "text");
    // The banner outlives `fn` even when it closes, since deleteLater() waits for the event loop.
    connect(button, &QPushButton::clicked, banner, [banner, keep = action.keepsOpen, fn = std::move(action.onClick)] {
      if (!keep)
        banner->deleteLater();
      if (fn)
        fn();
    });
    banner->m_actions->addWidget(button);
  }
  banner->place();
  banner->QFrame::show();
  banner->raise();
  return banner;
}

QString Banner::text() const { return m_label->text(); }

void Banner::place()
{
  QWidget* host = parentWidget();
  resize(host->width(), sizeHint().height());
  move(0, 0);
}

bool Banner::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == parentWidget() && event->type() == QEvent::Resize)
    place();
  return false;
}

}  // namespace quarlis::app
