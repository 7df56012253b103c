#pragma once
// The base of every screen: it builds its widgets once and updates them in
// refresh() from its state and the model. Notifications ask for a refresh;
// a burst of them in one turn of the event loop gives one refresh.
#include <QSize>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

namespace quarlis::app {

class Screen : public QWidget {
  Q_OBJECT
 public:
  explicit Screen(QWidget* parent = nullptr) : QWidget(parent)
  {
    m_pending.setSingleShot(true);
    m_pending.setInterval(0);
    connect(&m_pending, &QTimer::timeout, this, [this] { refresh(); });
  }

  // Updates every widget from the state (under QSignalBlocker where an
  // update would echo a signal back).
  virtual void refresh() = 0;

 public slots:
  void scheduleRefresh() { m_pending.start(); }

 private:
  QTimer m_pending;
};

// Shows `page` over the whole window of `context`: on the stack of pages
// around it when there is one, else as a window of the same size that is
// deleted when closed. The window's own state is left alone.
inline void pushFullPage(QWidget* context, QWidget* page)
{
  QStackedWidget* stack = nullptr;
  for (QWidget* w = context; w && !stack; w = w->parentWidget())
    stack = qobject_cast<QStackedWidget*>(w);
  if (stack) {
    stack->addWidget(page);
    stack->setCurrentWidget(page);
  } else {
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->resize(context ? context->window()->size() : QSize(1280, 800));
    page->show();
  }
}

}  // namespace quarlis::app
