// The trimmed mesh SurfaceTrimmer writes: a binary little-endian PLY with a
// vertex element (float coordinates, optional byte colours) and a face
// element of one index list. Every count is checked against the bytes left
// before anything is allocated.
#include <cstring>
#include <map>
#include <string_view>

#include "engine/core/common/binio.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/plan/maillage_export.h"

namespace talvex::MaillageExport {

namespace {

uint64_t taille(std::string_view type) {
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
    if (type == "double" || type == "float64" || type == "long" || type == "int64") return 8;
    return 4;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t b = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// A count from the header: 0 when it is not a decimal integer, -1 when it is
// a negative one.
int64_t headerCount(std::string_view w) {
    for (char c : w)
        if (!(c >= '0' && c <= '9') && c != '-' && c != '+') return 0;
    const auto v = parseInt(w);
    if (!v) return 0;
    return *v < 0 ? -1 : *v;
}

uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the machines we build for are little-endian
}

// A coordinate read as its declared type: the mesh programs write 4-byte
// floats, anything else is converted, and no read leaves the property's bytes.
float coordinate(const uint8_t* p, std::string_view type) {
    const auto as = [p]<typename T>(T) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return float(v);
    };
    if (type == "double" || type == "float64") return as(double());
    if (type == "long" || type == "int64") return as(int64_t());
    if (type == "char" || type == "int8") return as(int8_t());
    if (type == "uchar" || type == "uint8") return as(uint8_t());
    if (type == "short" || type == "int16") return as(int16_t());
    if (type == "ushort" || type == "uint16") return as(uint16_t());
    if (type == "int" || type == "int32") return as(int32_t());
    if (type == "uint" || type == "uint32") return as(uint32_t());
    return as(float());
}

}  // namespace

std::optional<Maillage> lireMaillage(const uint8_t* data, size_t size) {
    static constexpr std::string_view kEnd = "end_header\n";
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t at = all.find(kEnd);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t body = at + kEnd.size();

    int64_t vertices = 0, faces = 0;
    std::vector<std::pair<std::string, std::string>> props;  // (type, name)
    std::string countType = "uchar", indexType = "int";
    bool inVertex = false;
    for (const std::string& line : lignes(all.substr(0, at), true)) {
        const auto w = words(line);
        if (w.size() < 3) continue;
        if (w[0] == "element") {
            inVertex = false;
            if (w[1] == "vertex") vertices = headerCount(w[2]), inVertex = true;
            else if (w[1] == "face") faces = headerCount(w[2]);
        } else if (w[0] == "property") {
            if (inVertex) props.emplace_back(std::string(w[1]), std::string(w[2]));
            else if (w[1] == "list" && w.size() >= 5) countType = std::string(w[2]), indexType = std::string(w[3]);
        }
    }
    if (vertices < 0 || faces < 0) return std::nullopt;

    std::map<std::string, std::pair<uint64_t, std::string>> layout;
    uint64_t record = 0;
    for (const auto& [type, name] : props) {
        layout[name] = {record, type};
        record += taille(type);
    }
    const auto fx = layout.find("x"), fy = layout.find("y"), fz = layout.find("z");
    if (fx == layout.end() || fy == layout.end() || fz == layout.end()) return std::nullopt;
    // The vertex records must all be there before anything is allocated.
    const uint64_t left = size - body;
    const auto vertexBytes = checkedMul(uint64_t(vertices), record);
    if (!vertexBytes || *vertexBytes > left) return std::nullopt;
    for (const auto* f : {&fx->second, &fy->second, &fz->second})
        if (f->first + taille(f->second) > record) return std::nullopt;
    const uint64_t countSize = taille(countType) == 1 ? 1 : 4, indexSize = taille(indexType) == 8 ? 8 : 4;
    // Each face holds at least its count.
    if (uint64_t(faces) > (left - *vertexBytes) / countSize) return std::nullopt;

    Maillage m;
    const size_t nv = size_t(vertices);
    m.pos.assign(3 * nv, 0.0f);
    m.col.assign(4 * nv, 200);
    const auto fr = layout.find("red"), fg = layout.find("green"), fb = layout.find("blue");
    const bool colour = fr != layout.end() && fg != layout.end() && fb != layout.end();
    const uint8_t* base = data + body;
    for (size_t k = 0; k < nv; ++k) {
        const uint8_t* rec = base + k * record;
        m.pos[3 * k] = coordinate(rec + fx->second.first, fx->second.second);
        m.pos[3 * k + 1] = coordinate(rec + fy->second.first, fy->second.second);
        m.pos[3 * k + 2] = coordinate(rec + fz->second.first, fz->second.second);
        if (colour) {
            m.col[4 * k] = rec[fr->second.first];
            m.col[4 * k + 1] = rec[fg->second.first];
            m.col[4 * k + 2] = rec[fb->second.first];
        }
        m.col[4 * k + 3] = 255;
    }

    uint64_t pos = body + *vertexBytes;
    m.idx.reserve(size_t(std::min<uint64_t>(uint64_t(faces) * 3, (size - pos) / indexSize * 3)));
    std::vector<uint32_t> face;
    for (int64_t f = 0; f < faces; ++f) {
        if (!rangeFits(pos, countSize, size)) return std::nullopt;
        const uint64_t count = countSize == 1 ? data[pos] : u32At(data + pos);
        pos += countSize;
        const auto bytes = checkedMul(count, indexSize);
        if (!bytes || !rangeFits(pos, *bytes, size)) return std::nullopt;
        face.clear();
        bool valid = true;
        for (uint64_t k = 0; k < count; ++k, pos += indexSize) {
            uint64_t v = u32At(data + pos);
            if (indexSize == 8) {
                std::memcpy(&v, data + pos, 8);
            }
            // A face naming a vertex that does not exist would make the glTF
            // file invalid: it is dropped.
            if (v >= nv) valid = false;
            else if (valid) face.push_back(uint32_t(v));
        }
        if (!valid) continue;
        for (size_t k = 1; k + 1 < face.size(); ++k) m.idx.insert(m.idx.end(), {face[0], face[k], face[k + 1]});
    }
    return m;
}

std::optional<Maillage> lireMaillage(const std::string& path) {
    MappedFile file;
    if (!file.open(path)) return std::nullopt;
    return lireMaillage(file.bytes().data(), file.size());
}

}  // namespace talvex::MaillageExport
