#pragma once
// The surface mesh of a tour's building model: the model's points get normals
// turned towards the stations, the outside programs PoissonRecon and
// SurfaceTrimmer make a trimmed surface of them, and the result is stored as
// "maillage.glb" in the tour's maquette folder.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

namespace talvex::MaillageExport {

// Unit normals (3 floats a point, (0, 0, 0) when no direction is found) from
// a plane fitted to at most kmax neighbours within r, each turned towards its
// nearest station (up without stations). y and z hold at least x.size().
std::vector<float> normales(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z,
                            const std::vector<std::array<double, 3>>& stations, float r, int kmax);

struct Maillage {
    std::vector<float> pos;    // 3 a vertex
    std::vector<uint8_t> col;  // 4 a vertex: red, green, blue, alpha
    std::vector<uint32_t> idx;  // 3 a triangle
};

// A binary little-endian PLY mesh: float x, y, z, optional byte colours, one
// index list a face (fans of triangles). Nothing when the file cannot be
// read, has no "end_header\n", lacks a coordinate or ends early. Faces naming
// a vertex that does not exist are dropped.
std::optional<Maillage> lireMaillage(const std::string& path);
// The same on bytes already in memory.
std::optional<Maillage> lireMaillage(const uint8_t* data, size_t size);

// glTF 2.0 binary file of one coloured triangle mesh; false when it cannot be
// written (or would not fit the format's 32-bit lengths).
bool ecrireGLB(const std::string& path, const std::vector<float>& pos, const std::vector<uint8_t>& col,
               const std::vector<uint32_t>& idx);
// The file's bytes.
std::optional<std::vector<uint8_t>> glbBytes(const std::vector<float>& pos, const std::vector<uint8_t>& col,
                                             const std::vector<uint32_t>& idx);

// Where the outside program `name` is: in DODUZ_POISSON_DIR, else in the
// folder "poisson" beside the running program.
std::optional<std::string> outil(const std::string& name);

// Runs a program with its output discarded: its exit status, -1 when it
// cannot be started.
int32_t lancer(const std::string& executable, const std::vector<std::string>& arguments);

// The triangle count written into visiteDir/maquette/maillage.glb, 0 when
// nothing was written, -2 without the outside programs, -3 when the building
// model proposes no mesh.
int64_t build(const PointCloud& cloud, const std::string& visiteDir);

}  // namespace talvex::MaillageExport
