#pragma once
// What the viewer's tools draw over the cloud: measures with their labels,
// the hover marker with its magnifier and plan inset, level points, the
// re-register lasso, ring and handles, the crop lasso, the erase brush and
// the two slice planes. Immutable: the screen builds one at every rebuild
// and the view paints it over each frame, so overlays follow the camera.
#include "app/viewer/measure.h"
#include "app/viewer/orbit_camera.h"
#include "app/viewer/viewer_enums.h"

#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QSize>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace quarlis::app {

struct OverlayPainter {
  OrbitCamera camera;
  std::vector<Measure> measures;
  std::vector<Vec3> pending;
  std::optional<Vec3> hover;
  std::optional<QPointF> cursor;
  std::vector<Vec3> loupePoints;
  std::vector<Vec3> planPoints;
  // While walking or replaying the plan inset moves to the left.
  bool planAtLeft = false;
  Tool tool = Tool::none;
  MeasureKind kind = MeasureKind::length;
  bool feet = false;
  std::vector<QPointF> lasso;
  std::optional<QPointF> eraseCentre;
  double eraseRadius = 0;
  Vec3 cloudMin{}, cloudMax{};
  // The reference up axis: 0 x, 1 y, 2 z.
  int axis = 2;
  // The slice tool's planes.
  bool showPlanes = false;
  Vec3 extentMin{}, extentMax{};
  Vec3 sliceNormal{0, 0, 1};
  double planeAngle = 0;
  double sliceCenter = 0;
  double sliceHalf = 0;
  std::optional<QString> sliceDrag;  // "high", "low" or "rot"
  std::vector<Vec3> levelPoints;
  std::vector<QPointF> recalerOutline;
  std::shared_ptr<const std::vector<float>> recalerPoints;
  std::optional<std::array<double, 16>> recalerMatrix;
  std::optional<QPointF> recalerCentre;
  std::optional<QPointF> recalerRot;
  std::vector<QPointF> recalerRing;
  std::optional<QString> recalerDrag;  // "rot" or "move"
  std::optional<QString> movLabel;

  void paint(QPainter& canvas, QSize size) const;

  // Label texts in the painter's unit.
  QString len(double x) const { return lenText(x, feet); }
  QString areaT(double x) const { return areaText(x, feet); }
  QString lenWithHoriz(const Vec3& a, const Vec3& b) const { return app::lenWithHoriz(a, b, axis, feet); }
  // A label box just right of `anchor`, vertically centred on it; returns its rectangle.
  static QRectF label(QPainter& canvas, QPointF anchor, const QString& text);
  // Where the magnifier is centred for a pointer at `cursor`.
  static QPointF loupeCentre(QPointF cursor, QSize size);
  // The plan inset's box and the screen position of a world point in it.
  QRectF planBox(QSize size) const;
  QPointF planPoint(const Vec3& q, QSize size) const;
  std::array<Vec3, 4> planeCorners(double offset) const;

 private:
  void drawSlicePlanes(QPainter& canvas, QSize size, const std::array<double, 16>& vp) const;
  void drawPlane(QPainter& canvas, QSize size, const std::array<double, 16>& vp, QRgb colour, double offset) const;
  void drawHandle(QPainter& canvas, QSize size, const std::array<double, 16>& vp, QRgb colour, bool active,
                  double offset) const;
  void drawRotCorners(QPainter& canvas, QSize size, const std::array<double, 16>& vp, QRgb colour,
                      double offset) const;
  void drawMeasures(QPainter& canvas, QSize size, const std::array<double, 16>& vp) const;
  void drawHover(QPainter& canvas, QSize size, const std::array<double, 16>& vp) const;
  void drawPlan(QPainter& canvas, QSize size) const;
  void drawLasso(QPainter& canvas, QRgb colour, QRgb fill) const;
  void drawRecaler(QPainter& canvas, QSize size, const std::array<double, 16>& vp) const;
};

// The rotation glyph of the slice planes' corners, drawn as a vector icon
// `px` pixels across.
void drawRotateIcon(QPainter& canvas, QPointF centre, double px, QRgb colour);

// The slice tool's preview: the slab's points seen along the slice normal,
// framed by the whole cloud.
struct SlicePreviewPainter {
  std::shared_ptr<const CloudData> data;
  // One byte per point, non-zero inside the slab; none draws nothing.
  std::shared_ptr<const std::vector<uint8_t>> mask;
  int axis = 2;
  double cosAngle = 1, sinAngle = 0;

  void paint(QPainter& canvas, QSize size) const;
  bool shouldRepaint(const SlicePreviewPainter& old) const;
  // The screen positions drawn (x, y per point), for tests.
  std::vector<float> placed(QSize size) const;
};

}  // namespace quarlis::app
