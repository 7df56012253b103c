// The surface mesh as a glTF 2.0 binary file: one node, one mesh, one
// primitive of coloured triangles (positions, byte colours, 32-bit indices).
#include <cfloat>
#include <cstring>
#include <limits>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/json_writer.h"
#include "engine/plan/maillage_export.h"

namespace talvex::MaillageExport {

namespace {

// Appends the raw memory of count values, growing the buffer once. T must be trivially copyable.
template <typename T>
void appendLE(std::vector<uint8_t>& out, const T* values, size_t count) {
    const size_t at = out.size();
    out.resize(at + count * sizeof(T));
    if (count) std::memcpy(out.data() + at, values, count * sizeof(T));  // little-endian hosts only
}

void putU32(std::vector<uint8_t>& out, uint32_t v) { appendLE(out, &v, 1); }

}  // namespace

// Builds the whole file in memory: header, JSON chunk, then binary chunk. The view lengths below
// come from the vertex count, so pos must hold three floats and col four bytes per vertex. Returns
// nothing when the JSON cannot be encoded or the file would exceed 32-bit sizes.
std::optional<std::vector<uint8_t>> glbBytes(const std::vector<float>& pos, const std::vector<uint8_t>& col,
                                             const std::vector<uint32_t>& idx) {
    const size_t nv = pos.size() / 3, ni = idx.size();
    // Bounds of the positions, which glTF requires on the POSITION accessor. With no vertex they
    // would stay inverted, so callers should pass a non-empty mesh.
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (size_t v = 0; v < nv; ++v)
        for (int a = 0; a < 3; ++a) {
            const float c = pos[3 * v + size_t(a)];
            if (c < lo[a]) lo[a] = c;
            if (c >= hi[a]) hi[a] = c;
        }

    // The three arrays lie end to end, and p and q record where colours and indices begin. Three
    // vertices and one triangle give p = 36, q = 48 and 60 bytes in all; 12 and 4 bytes per vertex
    // keep the indices aligned on four.
    std::vector<uint8_t> bin;
    appendLE(bin, pos.data(), pos.size());
    const size_t p = bin.size();
    appendLE(bin, col.data(), col.size());
    const size_t q = bin.size();
    appendLE(bin, idx.data(), idx.size());
    while (bin.size() % 4) bin.push_back(0);

    using O = JsonValue::Object;
    using A = JsonValue::Array;
    const auto n = [](size_t v) { return JsonValue((long long)v); };
    // Entries refer to each other by position: attribute and index numbers select accessors, and
    // these select buffer views. Reordering one array means renumbering its users.
    const JsonValue doc(O{
        {"asset", O{{"version", "2.0"}, {"generator", "Quarlis"}}},
        {"scene", 0},
        {"scenes", A{O{{"nodes", A{0}}}}},
        {"nodes", A{O{{"mesh", 0}}}},
        {"meshes", A{O{{"primitives", A{O{{"attributes", O{{"POSITION", 0}, {"COLOR_0", 1}}}, {"indices", 2}, {"mode", 4}}}}}}},
        {"buffers", A{O{{"byteLength", n(bin.size())}}}},
        {"bufferViews", A{O{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", n(12 * nv)}, {"target", 34962}},
                          O{{"buffer", 0}, {"byteOffset", n(p)}, {"byteLength", n(4 * nv)}, {"target", 34962}},
                          O{{"buffer", 0}, {"byteOffset", n(q)}, {"byteLength", n(4 * ni)}, {"target", 34963}}}},
        {"accessors", A{O{{"bufferView", 0}, {"componentType", 5126}, {"count", n(nv)}, {"type", "VEC3"},
                          {"min", A{double(lo[0]), double(lo[1]), double(lo[2])}},
                          {"max", A{double(hi[0]), double(hi[1]), double(hi[2])}}},
                        O{{"bufferView", 1}, {"componentType", 5121}, {"normalized", true}, {"count", n(nv)},
                          {"type", "VEC4"}},
                        O{{"bufferView", 2}, {"componentType", 5125}, {"count", n(ni)}, {"type", "SCALAR"}}}},
    });
    std::string json;
    try {
        json = doc.text(false);
    } catch (const JsonEncodingError&) {
        return std::nullopt;
    }
    while (json.size() % 4) json.push_back(' ');

    // 28 is the 12-byte file header plus two 8-byte chunk headers. The sum is made in 64 bits so
    // that an oversized file is noticed before the casts to uint32_t.
    const uint64_t total = 28 + uint64_t(json.size()) + uint64_t(bin.size());
    if (total > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(size_t(total));
    out.insert(out.end(), {'g', 'l', 'T', 'F'});
    putU32(out, 2);
    putU32(out, uint32_t(total));
    // Both chunk lengths include their padding, spaces for the JSON and zeros for the binary part,
    // as glTF aligns chunks on four bytes.
    putU32(out, uint32_t(json.size()));
    out.insert(out.end(), {'J', 'S', 'O', 'N'});
    out.insert(out.end(), json.begin(), json.end());
    putU32(out, uint32_t(bin.size()));
    out.insert(out.end(), {'B', 'I', 'N', 0});
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
}

// The commit is reached only after a complete write; a failure at either step returns false.
bool ecrireGLB(const std::string& path, const std::vector<float>& pos, const std::vector<uint8_t>& col,
               const std::vector<uint32_t>& idx) {
    const auto bytes = glbBytes(pos, col, idx);
    if (!bytes) return false;
    AtomicFile f(path);
    return f.write(bytes->data(), bytes->size()) && f.commit();
}

}  // namespace talvex::MaillageExport
