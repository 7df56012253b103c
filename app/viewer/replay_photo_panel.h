#pragma once
// The replay's thumbnails: one cell per scanner camera, as wide together as
// the mini map, each showing its camera's latest photo turned upright and
// cropped to cover its box.
#include "app/viewer/replay_photos.h"

#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <map>

namespace quarlis::app {

class ReplayPhotoCell : public QWidget {
 public:
  ReplayPhotoCell(double width, QWidget* parent);

  // A new photo, turned by `q` clockwise quarter turns for the camera's
  // calibration; the previous picture shows until this one is decoded.
  void setPhoto(const ReplayPhotoEntry& entry, const QByteArray& jpeg, int q);

  // The box in logical pixels, and the picture decoded for it.
  QSizeF box() const { return m_box; }
  const QImage& image() const { return m_image; }
  bool hasPhoto() const { return m_hasPhoto; }
  // Quarter turns applied to the stored picture.
  int turns() const { return m_turns; }

  // The picture upright for the cell: decoded at 480 px on its shorter side
  // and turned clockwise by `turns` quarter turns.
  static QImage decode(const QByteArray& jpeg, bool landscape, int turns);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void setBox(QSizeF box);

  double m_width;
  QSizeF m_box;
  QImage m_image;
  bool m_hasPhoto = false;
  int m_turns = 0;
  int m_generation = 0;
};

// The row of cells, in the cameras' order, 4 px apart.
class ReplayPhotoRow : public QWidget {
 public:
  static constexpr double kWidth = 210;
  ReplayPhotoRow(const QStringList& cameras, QWidget* parent = nullptr);
  ReplayPhotoCell* cell(const QString& camera) const;

 private:
  std::map<QString, ReplayPhotoCell*> m_cells;
};

}  // namespace quarlis::app
