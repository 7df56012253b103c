#pragma once
// A small circular progress mark: the share done as an arc over a faint
// track, or a turning arc while the share is unknown.
#include <QColor>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace quarlis::app {

class ProgressRing : public QWidget {
 public:
  ProgressRing(QWidget* parent, int size, QColor colour);
  // A fraction 0..1, or none for the turning arc.
  void setValue(std::optional<double> value);
  std::optional<double> value() const { return m_value; }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override { m_timer.stop(); }
  void paintEvent(QPaintEvent*) override;

 private:
  QColor m_colour;
  std::optional<double> m_value;
  QTimer m_timer;
  int m_angle = 0;
};

}  // namespace quarlis::app
