#pragma once
// The operator mask screen: the user paints, once per project, where the
// operator and the scanner show in each lens of the 360 camera; each lens's
// strokes become a PNG mask at the size of that lens's preview frame.
#include <QColor>
#include <QDialog>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <vector>

class QPainter;
class QPushButton;
class QSlider;

namespace quarlis::app {

// Points as fractions of the painting area's width and height, in the order
// drawn; points dragged past the area keep values outside 0 to 1.
using MaskStroke = std::vector<QPointF>;

// Draws `strokes` on an area `size` wide and high in `colour`: a one-point
// stroke is a disc `brush` × width across, a longer one a line that wide,
// with round ends and joins.
void paintMaskStrokes(QPainter& painter, const std::vector<MaskStroke>& strokes, double brush, QSizeF size,
                      const QColor& colour);
// The lens's mask: transparent at the preview's size, opaque black under the
// strokes, written as PNG over any earlier file. False when the preview
// cannot be read or the mask cannot be written.
bool renderMask(const std::vector<MaskStroke>& strokes, double brush, const QString& preview, const QString& maskPath);

class MaskCanvas;

class OperatorMaskScreen : public QDialog {
  Q_OBJECT
 public:
  OperatorMaskScreen(const QString& preview0, const QString& preview1, const QString& maskPath0,
                     const QString& maskPath1, QWidget* parent = nullptr);

  const std::vector<MaskStroke>& strokes(int lens) const { return lens == 0 ? m_strokes0 : m_strokes1; }
  double brush() const { return m_brush; }
  int lens() const { return m_lens; }

 private:
  friend class MaskCanvas;
  std::vector<MaskStroke>& current() { return m_lens == 0 ? m_strokes0 : m_strokes1; }
  void setLens(int lens);
  void confirm();
  void refresh();

  QString m_preview0, m_preview1, m_maskPath0, m_maskPath1;
  QImage m_image0, m_image1;
  std::vector<MaskStroke> m_strokes0, m_strokes1;
  double m_brush = 0.06;
  int m_lens = 0;
  MaskCanvas* m_canvas;
  QPushButton* m_lens0;
  QPushButton* m_lens1;
  QSlider* m_slider;
};

}  // namespace quarlis::app
