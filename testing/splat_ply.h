#pragma once
// Gaussian-splat PLY files for tests: the trainers' layout (14 or 62 float
// properties) and the ways real files stray from it (CRLF header, a header
// past 64 KiB, ASCII, a uchar property, a face element with a list, missing
// properties, malformed counts), and a scene with a dense floor.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarlis::testing {

struct Splat {
    float x = 0, y = 0, z = 0;
    float dc[3] = {0, 0, 0};  // degree-0 colour coefficients
    float opacity = 0;        // before the logistic
    float scale[3] = {-4, -4, -4};  // natural logarithms
    float rot[4] = {1, 0, 0, 0};
};

struct SplatPlyLayout {
    int properties = 14;  // 14: x y z f_dc opacity scale rot; 62 adds normals and 45 f_rest
    std::vector<std::string> drop;  // properties left out
    bool crlf = false;              // header lines end with CR LF
    size_t headerComment = 0;       // bytes of comment lines right after the format line
    bool ascii = false;             // format ascii 1.0, one text line per vertex
    bool ucharRed = false;          // a trailing `property uchar red` (one byte a record, 200)
    bool face = false;              // a face element with one triangle after the vertices
    std::string countWord;          // written in place of the vertex count when not empty
};

// The property names in file order.
std::vector<std::string> splatProperties(const SplatPlyLayout& layout = {});
std::string splatPlyHeader(size_t count, const SplatPlyLayout& layout = {});
// The value a property takes for a splat (normals 0, f_rest k: 0.001 k).
float splatValue(const Splat& s, const std::string& property);
std::string splatPly(const std::vector<Splat>& splats, const SplatPlyLayout& layout = {});
// Streams `count` splats made by `at` to a file (for files larger than memory).
void writeSplatPly(const std::string& path, size_t count, const std::function<Splat(size_t)>& at,
                   const SplatPlyLayout& layout = {});
void writeSplatPly(const std::string& path, const std::vector<Splat>& splats, const SplatPlyLayout& layout = {});

// A sx × sy × sz box: a share of the splats on a thin dense floor at z 0..2 %
// of sz (opaque), the rest spread through the box with mixed opacities;
// turned over, the floor lies at the top. Splat i depends only on (i, seed).
struct FloorScene {
    double sx = 100, sy = 80, sz = 10;
    double floorShare = 0.5;
    bool turnedOver = false;
    uint64_t seed = 1;
};
Splat floorSplat(size_t i, const FloorScene& scene);
std::vector<Splat> floorScene(size_t n, const FloorScene& scene = {});

}  // namespace quarlis::testing
