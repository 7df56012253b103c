#pragma once
// The arithmetic behind the viewer's editing tools, kept apart from the
// screen so that it can be checked and timed on its own: the slab along a
// normal (range, mask, robust extent), the eraser's screen cache and brush
// dab, the floor and ceiling estimate, the thickness text, the names of the
// files written beside a cloud and the layers file.
#include "app/ffi/talvex.h"

#include <QByteArray>
#include <QPointF>
#include <QRgb>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quarlis::app {

using Vec3d = std::array<double, 3>;
using ViewProj = std::array<double, 16>;

// (0, 0, 1) for axis 2, else (cos a, sin a, 0) with a in degrees.
Vec3d sliceNormal(int axis, double angleDegrees);

// Minimum and maximum of n.p over the points; none when there is no point
// (or no finite product).
std::optional<std::pair<double, double>> dirRange(const CloudData& data, const Vec3d& n);

// One byte per point: 1 when centre - half <= n.p <= centre + half (with a
// margin of 1e-9 relative for rounding), else 0; a product that is not a
// number is outside.
std::vector<uint8_t> sliceMask(const CloudData& data, const Vec3d& n, double centre, double half);

// Per-axis 1st and 99th percentiles of a sample of at most about 60,000
// points; the cloud's bounds for 199 points or fewer.
struct Extent {
  Vec3d min{}, max{};
};
Extent robustExtent(const CloudData& data);

// Floor and ceiling along an axis: 1st and 99th percentile of a sample of
// at most about 60,000 points; (lo, hi) when there is no point.
std::pair<double, double> floorCeiling(const CloudData& data, int axis, double lo, double hi);

// A value wrapped into [0, period).
double wrapInto(double value, double period);

// The slab's thickness text: millimetres with "," or "." as decimal mark,
// whatever the user's locale; none unless it reads as a number above 0.
std::optional<double> parseThicknessMm(const QString& text);
// The half thickness written back as millimetres, no decimals.
QString thicknessText(double half);

// The eraser's screen cache: the projection of every point under one
// view-projection, in the engine's own 32-bit steps so that a point hidden
// by a dab is one the engine's disk erase removes.
struct EraseCache {
  ViewProj vp{};
  QSizeF size{1, 1};
  std::vector<float> sx, sy;  // sx not a number for a point behind the eye
};
EraseCache buildEraseCache(const CloudData& data, const ViewProj& vp, QSizeF size);
// The same into an existing cache, reusing its buffers.
void buildEraseCache(EraseCache& cache, const CloudData& data, const ViewProj& vp, QSizeF size);

// The height band of a dab: only points with lo <= coordinate <= hi.
struct EraseBand {
  int axis = 2;
  double lo = 0, hi = 0;
};
// Hides (mask byte 0) every shown point within r pixels of pos; returns how
// many were hidden.
int64_t eraseDab(const EraseCache& cache, const CloudData& data, std::vector<uint8_t>& mask, QPointF pos, double r,
                 const std::optional<EraseBand>& band);

// Strokes painted under the same view-projection, in painting order: each
// run of equal views (within 1e-6) is one engine call.
struct StrokeRun {
  size_t first = 0;  // index of the run's first stroke
  ViewProj vp{};
  std::vector<double> disks;  // x, y, r per stroke
};
std::vector<StrokeRun> groupStrokes(const std::vector<std::array<double, 3>>& strokes,
                                    const std::vector<ViewProj>& views);

// Even-odd test of a point against a screen polygon.
bool inPoly(const std::vector<QPointF>& polygon, double x, double y);

// A file name kept to ASCII letters, digits, "_", "-", "." and blanks; any
// other character (an accented letter, or a pair of surrogates) becomes one "_".
QString cleanFileName(const QString& name);
// "<folder>/<name>.<ext>", else with "-2", "-3"... before the dot while taken.
QString freeFilePath(const QString& folder, const QString& name, const QString& ext);
// The text after the last "/" or "\".
QString lastPathPart(const QString& path);

// The layers file beside a cloud: its path cut before the last "." (when
// that dot is not the first character), then ".calques.json".
QString layersStatePath(const QString& cloudPath);
struct LayerEntry {
  QString name;
  QString file;  // empty: not written to the file
  QRgb color = 0xFF22D3EE;
  bool visible = false;
};
QByteArray layersJson(bool mainVisible, const std::vector<LayerEntry>& layers);
// The palette of saved slices, taken in turn by the number of layers.
QRgb layerColor(size_t index);

}  // namespace quarlis::app
