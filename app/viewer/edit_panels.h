#pragma once
// The side panels of the viewer's slice, eraser and crop tools, and the
// slab preview. Each is built once per screen and refreshed from the
// screen's state at every rebuild, so a slider being dragged is never
// replaced under the pointer.
#include "app/viewer/overlay_painter.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace quarlis::app {

class ViewerScreen;

class SlicePanel : public QWidget {
  Q_OBJECT
 public:
  SlicePanel(ViewerScreen& screen, QWidget* parent);
  void refresh();

 private:
  ViewerScreen& m_s;
  QToolButton* m_simple;
  QToolButton* m_pro;
  QLabel* m_axisLabel;
  QToolButton* m_axes[3];
  QWidget* m_orientRow;
  QLabel* m_orientValue;
  QSlider* m_orient;
  QLabel* m_posLabel;
  QLabel* m_posValue;
  QSlider* m_pos;
  QLineEdit* m_thickness;
  QSlider* m_thick;
  QCheckBox* m_planes;
  QPushButton* m_extract;
  QLineEdit* m_name;
  QPushButton* m_save;
  QPushButton* m_showAll;
};

class ErasePanel : public QWidget {
  Q_OBJECT
 public:
  ErasePanel(ViewerScreen& screen, QWidget* parent);
  void refresh();

 private:
  ViewerScreen& m_s;
  QSlider* m_size;
  QLabel* m_sizeValue;
  QCheckBox* m_band;
  QWidget* m_bandBox;
  QLabel* m_floorValue;
  QSlider* m_floor;
  QLabel* m_ceilValue;
  QSlider* m_ceil;
  QLabel* m_info;
  QPushButton* m_apply;
  QPushButton* m_restore;
};

class CropPanel : public QWidget {
  Q_OBJECT
 public:
  CropPanel(ViewerScreen& screen, QWidget* parent);
  void refresh();

 private:
  ViewerScreen& m_s;
  QLabel* m_count;
  QToolButton* m_undoVertex;
  QToolButton* m_clear;
  QPushButton* m_apply;
  QWidget* m_saveBox;
  QLineEdit* m_name;
  QLabel* m_suffix;
  QPushButton* m_save;
  bool m_nameFilled = false;
};

class LevelPanel : public QWidget {
  Q_OBJECT
 public:
  LevelPanel(ViewerScreen& screen, QWidget* parent);
  void refresh();

 private:
  ViewerScreen& m_s;
  QWidget* m_gravity;
  QPushButton* m_auto;
  QLabel* m_count;
  QLabel* m_tilt;
  QLabel* m_noSurface;
  QLabel* m_steep;
  QPushButton* m_apply;
  QPushButton* m_clear;
};

class RecalerPanel : public QWidget {
  Q_OBJECT
 public:
  RecalerPanel(ViewerScreen& screen, QWidget* parent);
  void refresh();

 private:
  ViewerScreen& m_s;
  QWidget* m_selectBox;
  QPushButton* m_select;
  QPushButton* m_clearPoly;
  QSlider* m_rangeFrom;
  QSlider* m_rangeTo;
  QPushButton* m_rangeSelect;
  QWidget* m_moveBox;
  QLabel* m_selected;
  QLabel* m_label;
  QPushButton* m_apply;
  QPushButton* m_reset;
  QPushButton* m_new;
};

// The slab seen from its side, 180 x 150 with its caption.
class SlicePreview : public QWidget {
  Q_OBJECT
 public:
  explicit SlicePreview(QWidget* parent);
  void setPainter(SlicePreviewPainter painter);
  const SlicePreviewPainter& painter() const { return m_painter; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SlicePreviewPainter m_painter;
  QWidget* m_area;
};

}  // namespace quarlis::app
