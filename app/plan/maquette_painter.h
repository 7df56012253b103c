#pragma once
// The building model's software painter: a gradient sky, a soft shadow of
// the ground outline, and the faces up to the selected level drawn back to
// front, flat-shaded or textured with a per-triangle affine mapping. One
// code path for the screen and for the automation pictures.
#include "app/plan/maquette_model.h"

#include <QImage>

namespace quarlis::app {

class MaquettePainter {
 public:
  MaquettePainter(const std::vector<MaquetteFace>& faces, const std::vector<PlanPolyline>& contour, double zContour,
                  int selected, double yaw, double pitch, double distance, const std::array<double, 3>& centre)
      : m_faces(faces), m_contour(contour), m_zContour(zContour), m_selected(selected), m_yaw(yaw), m_pitch(pitch),
        m_distance(distance), m_centre(centre)
  {
  }

  // Paints the whole of `canvas` (any size; made ARGB32 premultiplied).
  void paint(QImage& canvas) const;

 private:
  const std::vector<MaquetteFace>& m_faces;
  const std::vector<PlanPolyline>& m_contour;
  double m_zContour;
  int m_selected;
  double m_yaw, m_pitch, m_distance;
  std::array<double, 3> m_centre;
};

}  // namespace quarlis::app
