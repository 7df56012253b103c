// PoissonRecon stand-in: screened Poisson surface reconstruction of an
// oriented point set (Open3D), with the points' colours carried to the
// vertices and a per-vertex density value for SurfaceTrimmer.
#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/utility/Logging.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/common/numfmt.h"
#include "tools/poisson/poisson_ply.h"

namespace {

// --help prints this text on standard output, and usage() prints it on standard error after the
// reason. The default depth, the percentile and the exit statuses quoted here are set in Options,
// densityValues and main, so they have to change together.
const char* kHelp = R"(PoissonRecon --in POINTS.ply --out MESH.ply [--depth D] [--colors] [--density]
             [--parallel N]

Screened Poisson reconstruction (Open3D) of the oriented points of POINTS.ply
(binary little-endian; float x, y, z, nx, ny, nz, optional uchar red, green,
blue). Writes MESH.ply: float x, y, z, with --colors uchar red, green, blue
interpolated from the points, with --density a float "value" a vertex, and
the triangles.

--depth D     octree depth (default 8): the grid is at most 2^D cells a side.
--colors      carry the points' colours to the vertices.
--density     write each vertex's sampling density as "value", scaled so
              that 7 is the density met on the scanned surfaces: the density
              of the vertex nearest each input point is gathered and its 3.5th
              percentile becomes 7 (value = 7 x density / that percentile).
              Surface that the reconstruction invents across unscanned space
              lies below that, so "SurfaceTrimmer --trim 7" keeps the scanned
              surfaces and removes the invented ones, at any depth (tuned at
              --depth 10).
--parallel N  accepted for compatibility; all processors are used.

Exit status: 0 done, 1 bad arguments, 2 input unreadable or without normals,
3 output not written, 4 reconstruction failed.
)";

// Returns the bad-arguments status itself, so readOptions can report an error and end in one
// return statement.
int usage(const std::string& why) {
    std::fprintf(stderr, "PoissonRecon: %s\n%s", why.c_str(), kHelp);
    return 1;
}

// Filled by readOptions. Once that returns no status, both paths are non-empty and depth lies in
// 1..16.
struct Options {
    std::string in, out;
    int depth = 8;
    bool colors = false, density = false;
};

// The command line read; the exit status when the program ends there.
std::optional<int> readOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i onto the following argument, so the loop does not read it again as an option. It
        // is taken whatever it looks like: "--in --out" makes "--out" the input path. Null when
        // the command line ends first.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--in" || a == "--out") {
            const char* v = value();
            if (!v) return usage(a + " needs a file");
            (a == "--in" ? o.in : o.out) = v;
        } else if (a == "--depth") {
            const char* v = value();
            const auto d = v ? talvex::parseInt(v) : std::nullopt;
            // A missing value and one that does not parse both arrive here as nullopt, so one
            // message serves both. The range check also keeps the later narrowing to int lossless.
            if (!d || *d < 1 || *d > 16) return usage("--depth needs a whole number from 1 to 16");
            o.depth = int(*d);
        } else if (a == "--parallel") {
            // The value is consumed but never parsed. Without that step the number would come
            // round as an unknown argument.
            if (!value()) return usage("--parallel needs a number");
        } else if (a == "--colors") {
            o.colors = true;
        } else if (a == "--density") {
            o.density = true;
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (o.in.empty() || o.out.empty()) return usage("--in and --out are needed");
    // No status means carry on. --help returns 0 instead, which the caller must tell apart from an
    // empty optional.
    return std::nullopt;
}

// The oriented points, with their colours when asked; false (told) when
// the file lacks a position or normal column.
bool readPoints(const quarlis::poisson::PlyData& ply, bool colors, open3d::geometry::PointCloud& pcd) {
    // The order matters: entries 0 to 2 become the position and 3 to 5 the normal in the loop
    // below.
    const char* axes[] = {"x", "y", "z", "nx", "ny", "nz"};
    const std::vector<double>* c[6];
    for (int k = 0; k < 6; ++k)
        if (!(c[k] = ply.column(axes[k]))) {
            std::fprintf(stderr, "PoissonRecon: the points need x, y, z, nx, ny and nz\n");
            return false;
        }
    // Colours are optional, so a missing column is no error here. All three must be present for
    // any to be used.
    const auto *r = ply.column("red"), *g = ply.column("green"), *b = ply.column("blue");
    // The length of x stands for all columns: the others are indexed up to it without a check of
    // their own.
    const size_t n = c[0]->size();
    for (size_t i = 0; i < n; ++i) {
        pcd.points_.emplace_back((*c[0])[i], (*c[1])[i], (*c[2])[i]);
        pcd.normals_.emplace_back((*c[3])[i], (*c[4])[i], (*c[5])[i]);
        // Open3D keeps colours as fractions from 0 to 1, so a byte of 51 becomes 0.2. The
        // condition is the same for each point, so colors_ ends up either empty or as long as
        // points_.
        if (colors && r && g && b) pcd.colors_.emplace_back((*r)[i] / 255, (*g)[i] / 255, (*b)[i] / 255);
    }
    return true;
}

// Each vertex's density over that of the scanned surface, times 7.
std::vector<float> densityValues(const open3d::geometry::TriangleMesh& mesh, const std::vector<double>& densities,
                                 const open3d::geometry::PointCloud& pcd) {
    // densities must hold one entry per mesh vertex, because the index found in the tree is used
    // on it directly. The result is in vertex order too.
    const size_t n = pcd.points_.size(), nv = mesh.vertices_.size();
    // The density of the scanned surface: at the vertex nearest each point.
    open3d::geometry::KDTreeFlann tree(mesh);
    std::vector<double> scanned;
    scanned.reserve(n);
    std::vector<int> index(1);
    std::vector<double> dist(1);
    // The stride bounds the number of searches on large clouds: 1,000,000 points give a step of 5
    // and 200,000 searches. Below 400,000 points the step is 1 and every point is used.
    for (size_t i = 0; i < n; i += std::max<size_t>(1, n / 200000))
        if (tree.SearchKNN(pcd.points_[i], 1, index, dist) == 1) scanned.push_back(densities[size_t(index[0])]);
    // Divisor when there is no sample or the percentile is not positive, which keeps the division
    // below away from zero.
    double reference = 1;
    if (!scanned.empty()) {
        // The 3.5th percentile as an index, rounded down: 1000 samples give 35, and 28 or fewer
        // give 0, the smallest. It stays below the size, so the access is in range.
        const size_t at = scanned.size() * 35 / 1000;
        // Only the element at this rank is needed, so a partial ordering replaces a full sort. It
        // shuffles scanned, whose order no longer matters.
        std::nth_element(scanned.begin(), scanned.begin() + ptrdiff_t(at), scanned.end());
        reference = scanned[at] > 0 ? scanned[at] : 1;
    }
    std::vector<float> value(nv);
    // With a reference of 4, a density of 4 becomes 7 and a density of 2 becomes 3.5, which a trim
    // at 7 removes.
    for (size_t v = 0; v < nv; ++v) value[v] = float(7 * densities[v] / reference);
    return value;
}

// Flattens the mesh into the plain arrays writeMesh takes. rgb and value stay empty unless they
// were asked for and the mesh has matching data.
bool writeResult(const std::string& out, const open3d::geometry::TriangleMesh& mesh,
                 const std::vector<double>& densities, const open3d::geometry::PointCloud& pcd, const Options& o) {
    const size_t nv = mesh.vertices_.size();
    std::vector<float> xyz(3 * nv), value;
    std::vector<uint8_t> rgb;
    for (size_t v = 0; v < nv; ++v)
        for (int a = 0; a < 3; ++a) xyz[3 * v + size_t(a)] = float(mesh.vertices_[v](a));
    // Asking for colours is not enough: a mesh without one colour per vertex is written without
    // them. Each channel is rounded and then clamped before the cast, as a byte cannot hold more:
    // 0.5 gives 128, and 1.02 gives 260, held at 255 rather than wrapping to 4.
    if (o.colors && mesh.vertex_colors_.size() == nv) {
        rgb.resize(3 * nv);
        for (size_t v = 0; v < nv; ++v)
            for (int a = 0; a < 3; ++a)
                rgb[3 * v + size_t(a)] = uint8_t(std::clamp(std::lround(mesh.vertex_colors_[v](a) * 255), 0l, 255l));
    }
    // The size test makes the lookups in densityValues valid, and the count test avoids building a
    // search tree over no vertices.
    if (o.density && densities.size() == nv && nv > 0) value = densityValues(mesh, densities, pcd);
    std::vector<uint32_t> triangles;
    triangles.reserve(mesh.triangles_.size() * 3);
    for (const auto& t : mesh.triangles_) triangles.insert(triangles.end(), {uint32_t(t(0)), uint32_t(t(1)), uint32_t(t(2))});
    return quarlis::poisson::writeMesh(out, xyz, rgb, value, triangles);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Tests whether a status is present, not whether it is non-zero, so the 0 from --help ends the
    // program as well.
    if (const auto status = readOptions(argc, argv, o)) return *status;

    const auto ply = quarlis::poisson::readPlyOrSay(o.in, "PoissonRecon");
    if (!ply) return 2;
    open3d::geometry::PointCloud pcd;
    if (!readPoints(*ply, o.colors, pcd)) return 2;
    // A file can have all six columns and no rows. readPoints accepts that, so it is caught here
    // before the reconstruction.
    if (pcd.points_.empty()) {
        std::fprintf(stderr, "PoissonRecon: no point\n");
        return 2;
    }
    open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    std::shared_ptr<open3d::geometry::TriangleMesh> mesh;
    std::vector<double> densities;
    try {
        // Depth sets the resolution, so the cell width is left at 0. The solver's cube is 1.1
        // times the extent of the points, linear fitting is off, and -1 lets the library choose
        // the thread count. The call returns the mesh with one density per vertex, in the same
        // order.
        std::tie(mesh, densities) = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(
            pcd, size_t(o.depth), 0, 1.1f, false, -1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PoissonRecon: %s\n", e.what());
        return 4;
    }
    if (!mesh) return 4;
    if (!writeResult(o.out, *mesh, densities, pcd, o)) {
        std::fprintf(stderr, "PoissonRecon: cannot write %s\n", o.out.c_str());
        return 3;
    }
    return 0;
}
