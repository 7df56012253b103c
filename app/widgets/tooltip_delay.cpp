/*
 * Gives a widget its own tooltip delay through an event filter that swallows the regular tooltip
 * event and runs a single-shot timer from the moment the pointer enters. Leaving, hiding or
 * pressing a mouse button stops the timer and hides the text.
 */
#include "app/widgets/tooltip_delay.h"

#include <QCursor>
#include <QEvent>
#include <QTimer>
#include <QToolTip>
#include <QWidget>

namespace quarlis::app {

namespace {

class TooltipDelay : public QObject {
 public:
  TooltipDelay(QWidget* widget, int ms) : QObject(widget), m_widget(widget)
  {
    m_timer.setSingleShot(true);
    m_timer.setInterval(ms);
    connect(&m_timer, &QTimer::timeout, this, [this] {
      // The text is read when the timer fires, so a change made during the wait is shown, and an
      // empty one shows nothing.
      if (m_widget->underMouse() && !m_widget->toolTip().isEmpty())
        QToolTip::showText(QCursor::pos(), m_widget->toolTip(), m_widget);
    });
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override
  {
    switch (event->type()) {
      case QEvent::ToolTip:
        return true;  // the style's own delay is not used
      case QEvent::Enter:
        m_timer.start();
        break;
      case QEvent::Leave:
      case QEvent::Hide:
      case QEvent::MouseButtonPress:
        // After a press the timer stays stopped until the pointer enters again.
        m_timer.stop();
        QToolTip::hideText();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* m_widget;
  QTimer m_timer;
};

}  // namespace

void setTooltipDelay(QWidget* widget, int ms)
{
  for (auto* old : widget->findChildren<TooltipDelay*>(Qt::FindDirectChildrenOnly))
    delete old;
  // The widget owns the filter as its QObject parent and deletes it with itself.
  new TooltipDelay(widget, ms);
}

}  // namespace quarlis::app
