/*
 * Draws and animates two decorations of the home screen. A looping animation feeds values from 0
 * to 1 and back into apply(), which turns each one into a glow colour, a blur radius and layout
 * margins; setActive() starts and stops that loop and takes the glow away. The drop panel has no
 * animation: its flag picks the colours and the pen width at the next paint.
 */
#include "app/home/home_widgets.h"

#include "app/widgets/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quarlis::app {

Clignote::Clignote(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child), m_glow(nullptr)
{
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(4, 4, 4, 4);
  box->addWidget(child);
}

void Clignote::setActive(bool active)
{
  m_active = active;
  if (active) {
    if (!m_anim) {
      m_anim = new QVariantAnimation(this);
      m_anim->setStartValue(0.0);
      m_anim->setKeyValueAt(0.5, 1.0);
      m_anim->setEndValue(0.0);
      m_anim->setDuration(1600);  // 800 ms each way
      m_anim->setLoopCount(-1);
      connect(m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toDouble()); });
    }
    if (m_anim->state() != QAbstractAnimation::Running)
      m_anim->start();
    return;
  }
  if (m_anim)
    m_anim->stop();
  // m_active is already false here, so this only records 0 and returns before a new glow could be
  // made.
  apply(0);
  if (m_glow) {
    m_child->setGraphicsEffect(nullptr);  // deletes the effect
    m_glow = nullptr;
  }
}

void Clignote::apply(double v)
{
  m_value = v;
  if (!m_active)
    return;
  if (!m_glow) {
    m_glow = new QGraphicsDropShadowEffect;
    m_glow->setOffset(0, 0);
    m_child->setGraphicsEffect(m_glow);
  }
  QColor c = theme().primary;
  c.setAlphaF(float(0.25 + 0.5 * v));
  m_glow->setColor(c);
  // At rest this gives 6 + 0 + 2 = 8, at the peak 6 + 16 + 8 = 30.
  m_glow->setBlurRadius(6 + 16 * v + 2 * (1 + 3 * v));  // blur plus spread
  // The swell: the margins shrink as the child grows by up to 5 %.
  const int grow = int(std::round(0.05 * v * m_child->sizeHint().width() / 2));
  // A child with a hint 120 px wide grows by 3 at the peak, leaving margins of 1; at 200 px the 5
  // is capped to 4, so the margins stop at 0.
  layout()->setContentsMargins(4 - std::min(grow, 4), 4 - std::min(grow, 4), 4 - std::min(grow, 4),
                               4 - std::min(grow, 4));
}

DottedZone::DottedZone(QWidget* parent) : QFrame(parent) { setAttribute(Qt::WA_StyledBackground, false); }

void DottedZone::setHighlighted(bool on)
{
  if (on == m_highlighted)
    return;
  m_highlighted = on;
  update();
}

void DottedZone::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ColourScheme& s = theme();
  const double width = m_highlighted ? 2.5 : 1.5;
  QColor fill = m_highlighted ? s.primary : s.surfaceContainerHigh;
  fill.setAlphaF(m_highlighted ? 0.06f : 0.30f);
  QPainterPath path;
  // Inset by half the pen, as the outline is centred on the path and would otherwise be cut at the
  // widget's edge.
  path.addRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 18, 18);
  p.fillPath(path, fill);
  p.setPen(QPen(m_highlighted ? s.primary : s.outlineVariant, width));
  p.drawPath(path);
}

}  // namespace quarlis::app
