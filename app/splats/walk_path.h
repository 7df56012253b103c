#pragma once
// The capture's path for a splat file: "<base>.path.txt" beside it, else the
// camera centres of a COLMAP images.txt near it, as a JSON array of [x,y,z]
// with three decimals in the splat's own coordinates. Nothing on any failure.
#include <QByteArray>
#include <QString>

#include <optional>

namespace quarlis::app {

// D/poses, D, D/sparse/0, then each sub-folder E of D the same way (the
// dataset a local splat was trained from first), then D's parent's poses/.
std::optional<QString> findPosesFile(const QString& splatPath);
// Camera centres −Rᵀt, one a frame when the names carry frame numbers,
// else every image in name order; at least two points.
std::optional<QByteArray> walkPathFromPoses(const QString& splatPath);
// "<base>.path.txt" when present (at least two points), else the poses.
std::optional<QByteArray> walkPathJson(const QString& splatPath);
// [[1.000,2.000,3.000],…] → "1.000 2.000 3.000" lines.
QByteArray walkPathLines(const QByteArray& json);

}  // namespace quarlis::app
