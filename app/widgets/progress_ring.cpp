/*
 * Draws progress as a ring, where the absence of a value selects the turning arc and its timer.
 * The timer runs while the ring is visible without a value: setValue() and the show and hide
 * events keep that true.
 */
#include "app/widgets/progress_ring.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace quarlis::app {

ProgressRing::ProgressRing(QWidget* parent, int size, QColor colour) : QWidget(parent), m_colour(colour)
{
  setObjectName(QStringLiteral("progressRing"));
  setFixedSize(size, size);
  m_timer.setInterval(60);
  QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 60 ms make a turn in 720 ms.
    m_angle = (m_angle + 30) % 360;
    update();
  });
}

void ProgressRing::setValue(std::optional<double> value)
{
  m_value = value ? std::optional<double>(std::clamp(*value, 0.0, 1.0)) : std::nullopt;
  if (m_value)
    m_timer.stop();
  else if (isVisible())
    m_timer.start();
  update();
}

void ProgressRing::showEvent(QShowEvent*)
{
  if (!m_value)
    m_timer.start();
}

void ProgressRing::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The box is inset by a full pen width because a stroke spreads half its width outside the line.
  const int pen = std::max(2, width() / 8);
  const QRect box = rect().adjusted(pen, pen, -pen, -pen);
  if (!m_value) {
    p.setPen(QPen(m_colour, pen, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(box, -m_angle * 16, 270 * 16);
    return;
  }
  QColor track = m_colour;
  track.setAlphaF(0.25f);
  p.setPen(QPen(track, pen));
  p.drawEllipse(box);
  p.setPen(QPen(m_colour, pen, Qt::SolidLine, Qt::FlatCap));
  // Angles count in sixteenths of a degree, anticlockwise from three o'clock. Starting at 90 with
  // a negative span fills clockwise from the top: 0.25 gives -1440, a quarter turn.
  p.drawArc(box, 90 * 16, -qRound(*m_value * 360 * 16));
}

}  // namespace quarlis::app
