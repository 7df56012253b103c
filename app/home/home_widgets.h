#pragma once
// Two small display views of the home screen: a blinking highlight around a
// button (Clignote) and the rounded drop-zone panel (DottedZone).
#include <QFrame>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QGraphicsDropShadowEffect;

namespace quarlis::app {

// While active, the child swells by up to 5 % and glows in the primary
// colour, 800 ms up and 800 ms down, without end.
class Clignote : public QWidget {
  Q_OBJECT
 public:
  Clignote(QWidget* child, QWidget* parent = nullptr);
  void setActive(bool active);
  bool active() const { return m_active; }
  bool animating() const { return m_anim && m_anim->state() == QAbstractAnimation::Running; }
  double value() const { return m_value; }
  QWidget* child() const { return m_child; }

 private:
  void apply(double v);
  QWidget* m_child;
  QGraphicsDropShadowEffect* m_glow;
  QPointer<QVariantAnimation> m_anim;  // created on first use
  bool m_active = false;
  double m_value = 0;
  QSize m_base;
};

// A rounded panel (radius 18) with a solid outline; highlighted while a drag
// hovers the screen.
class DottedZone : public QFrame {
  Q_OBJECT
 public:
  explicit DottedZone(QWidget* parent = nullptr);
  void setHighlighted(bool on);
  bool highlighted() const { return m_highlighted; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_highlighted = false;
};

}  // namespace quarlis::app
