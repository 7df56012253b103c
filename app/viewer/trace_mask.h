#pragma once
// The operator-trace mask of a replay: a handheld scanner scans the person
// carrying it, so along the walked path the cloud holds a trail of the
// operator's body right in front of the follow camera. The mask hides every
// point in a 0.7 m column around the path that stands more than 12 cm above
// the local floor; the cloud itself is never changed.
#include "app/ffi/talvex.h"
#include "app/viewer/path_replay.h"

#include <QFuture>

#include <cstdint>
#include <memory>
#include <vector>

namespace quarlis::app {

// The cell key of a 0.7 m cell; the products wrap as 64-bit integers do.
int64_t traceCellKey(int64_t cellX, int64_t cellY);

// A byte per point, 1 shown, 0 hidden. `positions`: x, y, z per point,
// metres, z up; `path`: x, y, z per sample; `base`: the visibility already
// applied (0 hidden), or null. Runs on the calling thread.
std::vector<uint8_t> masqueTraceOperateur(const float* positions, int64_t count, const std::vector<double>& path,
                                          const uint8_t* base);

// The same in a one-shot background worker. The cloud is immutable and only
// read; the path and the base (empty: none) are the worker's own copies.
QFuture<std::vector<uint8_t>> masqueTraceOperateurEnIsolat(std::shared_ptr<const CloudData> cloud,
                                                           std::vector<double> path, std::vector<uint8_t> base);

// The walk's raw positions every 0.1 s of the replay, the last at its end:
// x, y, z per sample.
std::vector<double> tracePathSamples(const PathReplay& replay);

}  // namespace quarlis::app
