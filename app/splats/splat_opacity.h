#pragma once
// Per-splat opacities of a Gaussian-splat PLY for the cloud viewer, which
// draws a splat file opened as a point cloud with them.
#include <QFuture>
#include <QString>

#include <optional>
#include <vector>

namespace quarlis::app {

// The logistic of every vertex's stored opacity, in file order; none when
// the file is missing, not binary little-endian, has no opacity or is short.
// Reads types by their sizes, skips list properties and counts only the
// vertex element; a CR LF header is accepted. Never raises.
std::optional<std::vector<float>> parseSplatOpacity(const QString& path);
// Whether the file holds such opacities, from its header alone (what
// parseSplatOpacity would answer, without reading the vertices).
bool hasSplatOpacity(const QString& path);
// The same in a background worker.
QFuture<std::optional<std::vector<float>>> readSplatOpacity(const QString& path);

}  // namespace quarlis::app
