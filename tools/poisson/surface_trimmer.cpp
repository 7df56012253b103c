// SurfaceTrimmer stand-in: drops the triangles of a PoissonRecon mesh that
// touch a vertex whose density value is below the trim level and, when asked,
// the small disconnected pieces left; writes the mesh the engine reads back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>

#include "engine/core/common/numfmt.h"
#include "tools/poisson/poisson_ply.h"

namespace {

// The default ratio and the exit statuses given here are set in Options and main, and have to be
// kept in step with them.
const char* kHelp = R"(SurfaceTrimmer --in MESH.ply --out TRIMMED.ply --trim T [--removeIslands]
               [--aRatio R]

Reads a PoissonRecon mesh (binary little-endian PLY whose vertices carry a
"value", the density PoissonRecon --density writes) and drops every triangle
with a vertex whose value is below T (PoissonRecon scales the value so that 7
is the density of scanned surfaces). With --removeIslands, the connected
pieces left whose area is below R times the whole area (default 0.001) go
too. Writes TRIMMED.ply: float x, y, z, uchar red, green, blue when the input
has colours, float value, and the triangles as uchar-counted int lists,
without the vertices no triangle uses.

Exit status: 0 done, 1 bad arguments, 2 input unreadable or without values,
3 output not written.
)";

// Gives back status 1 so that readOptions can return the call directly.
int usage(const std::string& why) {
    std::fprintf(stderr, "SurfaceTrimmer: %s\n%s", why.c_str(), kHelp);
    return 1;
}

// Follows parent links to the entry that is its own parent. Each step also points the entry at its
// grandparent, which shortens later searches: with 0 to 1 to 2 to 3, a search from 0 returns 3 and
// leaves 0 to 2 to 3.
size_t findRoot(std::vector<size_t>& parent, size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
}

// trim is optional so that a level never given can be told from 0 or a negative level, both of
// which are accepted.
struct Options {
    std::string in, out;
    std::optional<double> trim;
    bool islands = false;
    double ratio = 0.001;
};

// The command line read; the exit status when the program ends there.
std::optional<int> readOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument unseen and moves i past it, so a negative number such as "--trim
        // -2" is read as a value and not as an option.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--in" || a == "--out") {
            const char* v = value();
            if (!v) return usage(a + " needs a file");
            (a == "--in" ? o.in : o.out) = v;
        } else if (a == "--trim" || a == "--aRatio") {
            const char* v = value();
            const auto d = v ? talvex::parseDouble(v) : std::nullopt;
            // NaN has to be refused: each comparison with it is false, so a NaN level or ratio
            // would silently drop every triangle.
            if (!d || !std::isfinite(*d)) return usage(a + " needs a number");
            if (a == "--trim") o.trim = *d;
            else o.ratio = *d;
        } else if (a == "--removeIslands") {
            o.islands = true;
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (o.in.empty() || o.out.empty() || !o.trim) return usage("--in, --out and --trim are needed");
    return std::nullopt;
}

// The vertex columns the trimming reads.
struct Vertices {
    // Borrowed pointers into the PlyData, which must outlive this. main checks that none is null
    // before use. The four columns are read with the same vertex index.
    const std::vector<double> *x, *y, *z, *v;
};

// Triangles (fans of larger faces) whose vertices all reach the level.
std::vector<uint32_t> trianglesAbove(const quarlis::poisson::PlyData& ply, const Vertices& p, double trim) {
    const size_t nv = p.x->size();
    const auto& v = *p.v;
    std::vector<uint32_t> tri;
    for (const auto& f : ply.faces) {
        // One bad corner index discards the whole face. This check is what lets the later
        // functions index the columns and the parent table with triangle corners unchecked.
        if (f.size() < 3 || std::any_of(f.begin(), f.end(), [&](uint32_t i) { return i >= nv; })) continue;
        // The fan turns around the first corner: face (10, 11, 12, 13) gives (10, 11, 12) and (10,
        // 12, 13).
        for (size_t k = 1; k + 1 < f.size(); ++k) {
            const uint32_t t[3] = {f[0], f[k], f[k + 1]};
            // Tested for each triangle and not for the face, so a low corner 13 removes only the
            // second triangle of that quad, while a low corner 10 removes both. A value equal to
            // the level stays, and a NaN value fails the test.
            if (v[t[0]] >= trim && v[t[1]] >= trim && v[t[2]] >= trim) tri.insert(tri.end(), t, t + 3);
        }
    }
    return tri;
}

// Whether each triangle's piece, joined through shared vertices, covers at
// least `ratio` of the whole area.
std::vector<char> largePieces(const std::vector<uint32_t>& tri, const Vertices& p, double ratio) {
    const size_t nv = p.x->size(), nt = tri.size() / 3;
    const auto &x = *p.x, &y = *p.y, &z = *p.z;
    // Half the length of the cross product of two edges: corners (0,0,0), (3,0,0) and (0,4,0) give
    // 12 / 2 = 6.
    const auto area = [&](size_t t) {
        const uint32_t a = tri[3 * t], b = tri[3 * t + 1], c = tri[3 * t + 2];
        const double ux = x[b] - x[a], uy = y[b] - y[a], uz = z[b] - z[a];
        const double wx = x[c] - x[a], wy = y[c] - y[a], wz = z[c] - z[a];
        return 0.5 * std::sqrt(std::pow(uy * wz - uz * wy, 2) + std::pow(uz * wx - ux * wz, 2) + std::pow(ux * wy - uy * wx, 2));
    };
    // The sets are made of vertices, each starting as its own root. A vertex no triangle uses
    // remains alone and is never looked up.
    std::vector<size_t> parent(nv);
    std::iota(parent.begin(), parent.end(), size_t(0));
    for (size_t t = 0; t < nt; ++t)
        for (int k = 1; k < 3; ++k) {
            // The first corner's root is searched again for each k, since joining the second
            // corner may have changed it. Pieces that touch at a single vertex count as one;
            // vertices at the same position under different indices do not join.
            const size_t a = findRoot(parent, tri[3 * t]), b = findRoot(parent, tri[3 * t + size_t(k)]);
            if (a != b) parent[a] = b;
        }
    // Areas are summed only after all joins are done, because a root can still change before that
    // and an area filed under it would be lost.
    std::vector<double> pieceArea(nv, 0);
    double total = 0;
    for (size_t t = 0; t < nt; ++t) {
        const double s = area(t);
        pieceArea[findRoot(parent, tri[3 * t])] += s;
        total += s;
    }
    std::vector<char> keep(nt, 1);
    // The whole area is that of the triangles left after trimming. With 50 square metres and a
    // ratio of 0.001, pieces under 0.05 go. If the total is 0, the test is 0 >= 0 and everything
    // stays.
    for (size_t t = 0; t < nt; ++t) keep[t] = pieceArea[findRoot(parent, tri[3 * t])] >= ratio * total;
    return keep;
}

// Only the vertices the kept triangles use, renumbered in order.
bool writeKept(const std::string& out, const quarlis::poisson::PlyData& ply, const Vertices& p,
               const std::vector<uint32_t>& tri, const std::vector<char>& keep) {
    const size_t nv = p.x->size(), nt = tri.size() / 3;
    // New index of each old vertex, -1 until it is first used. The signed 64-bit type leaves room
    // for that mark beside every 32-bit index.
    std::vector<int64_t> number(nv, -1);
    std::vector<float> xyz, value;
    std::vector<uint8_t> rgb;
    const auto *r = ply.column("red"), *g = ply.column("green"), *b = ply.column("blue");
    std::vector<uint32_t> kept;
    for (size_t t = 0; t < nt; ++t) {
        if (!keep[t]) continue;
        for (int k = 0; k < 3; ++k) {
            const uint32_t i = tri[3 * t + size_t(k)];
            if (number[i] < 0) {
                // Vertices are numbered by first use, so the count is read before the position is
                // appended. Triangles (7, 2, 9) and (9, 2, 4) map 7, 2, 9, 4 to 0, 1, 2, 3 and are
                // written as (0, 1, 2) and (2, 1, 3).
                number[i] = int64_t(xyz.size() / 3);
                xyz.insert(xyz.end(), {float((*p.x)[i]), float((*p.y)[i]), float((*p.z)[i])});
                value.push_back(float((*p.v)[i]));
                // The condition does not change between vertices, so rgb is either empty or holds
                // three bytes for each one written. The columns already hold byte values and need
                // no scaling.
                if (r && g && b) rgb.insert(rgb.end(), {uint8_t((*r)[i]), uint8_t((*g)[i]), uint8_t((*b)[i])});
            }
            kept.push_back(uint32_t(number[i]));
        }
    }
    // When no triangle survives, this is still called, with empty arrays.
    return quarlis::poisson::writeMesh(out, xyz, rgb, value, kept);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const auto status = readOptions(argc, argv, o)) return *status;

    const auto ply = quarlis::poisson::readPlyOrSay(o.in, "SurfaceTrimmer");
    if (!ply) return 2;
    // These point into *ply, which lives until main returns.
    const Vertices p{ply->column("x"), ply->column("y"), ply->column("z"), ply->column("value")};
    if (!p.x || !p.y || !p.z || !p.v) {
        std::fprintf(stderr, "SurfaceTrimmer: the vertices need x, y, z and value\n");
        return 2;
    }
    const std::vector<uint32_t> tri = trianglesAbove(*ply, p, *o.trim);
    const size_t nt = tri.size() / 3;
    // Either branch gives one flag per triangle, which writeKept relies on when it indexes keep.
    const std::vector<char> keep = o.islands && nt > 0 ? largePieces(tri, p, o.ratio) : std::vector<char>(nt, 1);
    if (!writeKept(o.out, *ply, p, tri, keep)) {
        std::fprintf(stderr, "SurfaceTrimmer: cannot write %s\n", o.out.c_str());
        return 3;
    }
    return 0;
}
