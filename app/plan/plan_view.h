#pragma once
// The plan canvas inside a pan-and-zoom view: one transform (wheel zoom about
// the pointer, drag to pan) applied to the painting, and pointer positions
// taken back to canvas pixels before anyone sees them.
#include "app/plan/plan_painter.h"

#include <QTransform>
#include <QWidget>

#include <functional>

namespace quarlis::app {

class PlanView : public QWidget {
  Q_OBJECT
 public:
  explicit PlanView(QWidget* parent = nullptr);

  // The frame to paint, asked on every paint.
  void setFrameSource(std::function<PlanFrame()> source) { m_source = std::move(source); }
  // Panning by dragging; off while an item drag is in progress.
  void setPanEnabled(bool on) { m_panEnabled = on; }
  // Keys the canvas takes (true: consumed).
  void setKeyHandler(std::function<bool(const QKeyEvent&)> handler) { m_keys = std::move(handler); }

  const QTransform& viewTransform() const { return m_view; }
  void resetView();
  QPointF toCanvas(QPointF widgetPos) const { return m_view.inverted().map(widgetPos); }

 signals:
  // Canvas pixels with no button held; none when the pointer left.
  void pointerMoved(std::optional<QPointF> canvasPx, Qt::KeyboardModifiers mods);
  // Emitted before the view decides to pan, so that a drag that starts
  // here can turn panning off.
  void pressed(QPointF canvasPx, Qt::MouseButton button, Qt::KeyboardModifiers mods);
  // Canvas pixels while a button is held, and at its release.
  void dragMoved(QPointF canvasPx, Qt::KeyboardModifiers mods);
  void released(QPointF canvasPx, Qt::MouseButton button);
  // A press and release that did not move the pointer; the second press of
  // a double click gives doubleClicked instead.
  void clicked(QPointF canvasPx, Qt::MouseButton button, Qt::KeyboardModifiers mods);
  void doubleClicked(QPointF canvasPx, Qt::MouseButton button);

 protected:
  void paintEvent(QPaintEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  std::function<PlanFrame()> m_source;
  std::function<bool(const QKeyEvent&)> m_keys;
  PlanPainter m_painter;
  QTransform m_view;
  bool m_panEnabled = true;
  bool m_panning = false;
  QPointF m_panFrom;
  QPointF m_pressAt;
  bool m_doubleClick = false;
  Qt::KeyboardModifiers m_pressMods;
};

}  // namespace quarlis::app
