#pragma once
// A turning arc while something runs; it turns only while shown.
#include <QColor>
#include <QTimer>
#include <QWidget>

namespace quarlis::app {

class BusySpinner : public QWidget {
 public:
  struct Style {
    int size = 16;
    int penWidth = 2;
    QColor colour;
    int stepDegrees = 30;
    int intervalMs = 60;
  };
  BusySpinner(QWidget* parent, Style style);

 protected:
  void showEvent(QShowEvent*) override { m_timer.start(); }
  void hideEvent(QHideEvent*) override { m_timer.stop(); }
  void paintEvent(QPaintEvent*) override;

 private:
  Style m_style;
  QTimer m_timer;
  int m_angle = 0;
};

}  // namespace quarlis::app
