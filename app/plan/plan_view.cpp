/*
 * Shows a plan through one view transform and reports the pointer in canvas pixels. Wheel and drag
 * change only m_view and ask for a repaint; painting pulls a new frame from the source each time,
 * so the view keeps no frame of its own. A press records its position and modifiers, and the
 * release compares itself with that press to decide on a click.
 */
#include "app/plan/plan_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quarlis::app {

PlanView::PlanView(QWidget* parent) : QWidget(parent)
{
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PlanView::resetView()
{
  m_view = QTransform();
  update();
}

void PlanView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  if (!m_source)
    return;
  p.setTransform(m_view);
  m_painter.paint(p, size(), m_source());
}

void PlanView::wheelEvent(QWheelEvent* e)
{
  const double steps = e->angleDelta().y() / 120.0;
  if (steps == 0)
    return;
  const double current = m_view.m11();
  // The clamp acts on the resulting scale, not on the step, and the division turns it back into a
  // factor. At scale 39 one notch asks for 44.85, is held to 40, and the factor becomes 40/39.
  const double factor = std::clamp(current * std::pow(1.15, steps), 0.2, 40.0) / current;
  // The canvas point under the pointer stays under it.
  const QPointF at = e->position(), c = toCanvas(at);
  QTransform t = m_view;
  t.scale(factor, factor);
  const QPointF moved = t.map(c);
  m_view = t * QTransform::fromTranslate(at.x() - moved.x(), at.y() - moved.y());
  update();
  e->accept();
}

void PlanView::mousePressEvent(QMouseEvent* e)
{
  setFocus();
  m_pressAt = e->position();
  m_pressMods = e->modifiers();
  emit pressed(toCanvas(e->position()), e->button(), e->modifiers());
  if (m_panEnabled && (e->button() == Qt::LeftButton || e->button() == Qt::MiddleButton)) {
    m_panning = true;
    m_panFrom = e->position();
  }
}

void PlanView::mouseMoveEvent(QMouseEvent* e)
{
  if (m_panning && m_panEnabled && (e->buttons() & (Qt::LeftButton | Qt::MiddleButton))) {
    const QPointF d = e->position() - m_panFrom;
    m_panFrom = e->position();
    // The translation is appended after the scale, so it counts in widget pixels and the plan
    // keeps up with the pointer at any zoom.
    m_view = m_view * QTransform::fromTranslate(d.x(), d.y());
    update();
  }
  if (e->buttons() != Qt::NoButton)
    emit dragMoved(toCanvas(e->position()), e->modifiers());
  else
    emit pointerMoved(toCanvas(e->position()), e->modifiers());
}

void PlanView::mouseReleaseEvent(QMouseEvent* e)
{
  m_panning = false;
  emit released(toCanvas(e->position()), e->button());
  const bool still = (e->position() - m_pressAt).manhattanLength() < QApplication::startDragDistance();
  // The exchange stands first so that the flag is cleared even when the pointer moved; left set,
  // it would swallow the next click.
  if (std::exchange(m_doubleClick, false) || !still)
    return;
  emit clicked(toCanvas(e->position()), e->button(), m_pressMods);
}

void PlanView::mouseDoubleClickEvent(QMouseEvent* e)
{
  m_pressAt = e->position();
  m_doubleClick = true;
  emit doubleClicked(toCanvas(e->position()), e->button());
}

void PlanView::leaveEvent(QEvent*)
{
  emit pointerMoved(std::nullopt, Qt::NoModifier);
}

void PlanView::keyPressEvent(QKeyEvent* e)
{
  if (m_keys && m_keys(*e)) {
    e->accept();
    update();
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace quarlis::app
