/*
 * Paints a three-quarter arc whose start angle is moved on by a timer that runs between the show
 * and hide events.
 */
#include "app/widgets/busy_spinner.h"

#include <QPainter>
#include <QPen>

namespace quarlis::app {

BusySpinner::BusySpinner(QWidget* parent, Style style) : QWidget(parent), m_style(std::move(style))
{
  setFixedSize(m_style.size, m_style.size);
  m_timer.setInterval(m_style.intervalMs);
  QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
    // Wraps at a full turn: with the default step, 330 + 30 gives 0.
    m_angle = (m_angle + m_style.stepDegrees) % 360;
    update();
  });
}

void BusySpinner::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(m_style.colour, m_style.penWidth, Qt::SolidLine, Qt::RoundCap));
  const int inset = m_style.penWidth;
  // Qt takes arc angles in sixteenths of a degree, counter-clockwise; the minus sign makes the arc
  // turn clockwise, so 30 degrees becomes -480. The inset keeps the thick pen inside the widget.
  p.drawArc(rect().adjusted(inset, inset, -inset, -inset), -m_angle * 16, 270 * 16);
}

}  // namespace quarlis::app
