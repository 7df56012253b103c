#pragma once
// A projected coordinate system by EPSG code, with the engine's method
// number and parameters (angles in degrees, `unit` metres per unit).
#include <QString>

namespace quarlis::app {

struct CrsEntry {
  int code = 0;
  QString name;
  int method = 0;
  double unit = 1, a = 0, invf = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0, fe = 0, fn = 0;
  bool operator==(const CrsEntry&) const = default;
  bool isFeet() const;
  // "m", "US ft" (1200/3937 m) or "ft" (0.3048 m).
  QString unitLabel() const;
};

// The WGS 84 UTM zone of a position; longitude 180 belongs to zone 60.
CrsEntry utmEntry(double latDeg, double lonDeg);

}  // namespace quarlis::app
