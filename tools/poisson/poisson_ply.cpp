/*
 * Reads binary PLY files into columns of doubles and writes triangle meshes in the same format.
 * readPly maps the file, takes the element counts and property types from the text header, and
 * checks them against the bytes left before it allocates the columns. It then reads the vertex
 * records, followed by the face lists. writeMesh builds the whole file in memory and hands it to
 * an AtomicFile, so header and records must agree byte for byte.
 */
#include "tools/poisson/poisson_ply.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/binio.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"

namespace quarlis::poisson {

using talvex::ByteReader;

namespace {

// Bytes taken by a PLY scalar type under either its old or its sized name; 0 marks an unknown
// type, which readPly reports for vertex properties.
int sizeOf(const std::string& t) {
    if (t == "char" || t == "uchar" || t == "int8" || t == "uint8") return 1;
    if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
    if (t == "int" || t == "uint" || t == "float" || t == "int32" || t == "uint32" || t == "float32") return 4;
    if (t == "double" || t == "float64") return 8;
    return 0;
}

// Signed types are cast before widening: the byte 0xFF gives -1 as char but 255 as uchar. A double
// holds every integer of up to 32 bits exactly.
double readScalar(ByteReader& r, const std::string& t) {
    if (t == "char" || t == "int8") return double(int8_t(r.u8()));
    if (t == "uchar" || t == "uint8") return double(r.u8());
    if (t == "short" || t == "int16") return double(int16_t(r.u16()));
    if (t == "ushort" || t == "uint16") return double(r.u16());
    if (t == "int" || t == "int32") return double(r.i32());
    if (t == "uint" || t == "uint32") return double(r.u32());
    if (t == "float" || t == "float32") return double(r.f32());
    return r.f64();
}

}  // namespace

// Returns the first column of that name, or null if there is none. The pointer leads into this
// object, so it is valid only while the object lives and its columns are not changed.
const std::vector<double>* PlyData::column(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return &columns[i];
    return nullptr;
}

std::optional<PlyData> readPly(const std::string& path, std::string& error) {
    talvex::MappedFile file;
    if (!file.open(path)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // A view of the mapped bytes, not a copy, so it must not outlive the mapping.
    const std::string_view all(reinterpret_cast<const char*>(file.bytes().data()), file.size());
    // The line feed is part of the search, so a header with CRLF line ends is refused.
    const size_t end = all.find("end_header\n");
    if (all.substr(0, 4) != "ply\n" || end == std::string_view::npos) {
        error = "not a PLY file";
        return std::nullopt;
    }
    uint64_t vertices = 0, faces = 0;
    std::vector<std::string> types;
    PlyData d;
    std::string countType = "uchar", indexType = "int", element;
    for (const std::string& line : talvex::lignes(all.substr(0, end), true)) {
        std::istringstream words(line);
        std::string w0, w1, w2, w3, w4;
        // Missing words stay empty, and lines such as comments match no branch and are skipped.
        words >> w0 >> w1 >> w2 >> w3 >> w4;
        if (w0 == "format" && w1 != "binary_little_endian") {
            error = "only binary little-endian PLY files are read";
            return std::nullopt;
        }
        if (w0 == "element") {
            // Property lines do not name their element; they belong to the last one declared.
            element = w1;
            const auto n = talvex::parseInt(w2);
            if (!n || *n < 0) {
                error = "bad element count";
                return std::nullopt;
            }
            (w1 == "vertex" ? vertices : faces) = uint64_t(*n);
            if (w1 != "vertex" && w1 != "face") {
                error = "unexpected element " + w1;
                return std::nullopt;
            }
        } else if (w0 == "property" && element == "vertex") {
            if (sizeOf(w1) == 0) {
                error = "unsupported property type " + w1;
                return std::nullopt;
            }
            types.push_back(w1), d.names.push_back(w2);
        } else if (w0 == "property" && element == "face" && w1 == "list") {
            countType = w2, indexType = w3;
        }
    }
    ByteReader r(file.bytes());
    try {
        // 11 is the length of "end_header" with its line feed, so reading starts at the first data
        // byte.
        r.seek(end + 11);
        uint64_t record = 0;
        for (const auto& t : types) record += uint64_t(sizeOf(t));
        // Tested before allocating, so a huge count in the header cannot ask for memory the file
        // could never fill. With three floats a record is 12 bytes, and 1000 vertices need 12000.
        // A face takes at least one byte, its list count, which gives the bound on faces.
        if (!talvex::checkedMul(vertices, record) || *talvex::checkedMul(vertices, record) > r.remaining() ||
            faces > r.remaining()) {
            error = "file shorter than its header says";
            return std::nullopt;
        }
        d.columns.assign(types.size(), std::vector<double>(size_t(vertices)));
        for (uint64_t v = 0; v < vertices; ++v)
            for (size_t p = 0; p < types.size(); ++p) d.columns[p][size_t(v)] = readScalar(r, types[p]);
        d.faces.reserve(size_t(faces));
        for (uint64_t f = 0; f < faces; ++f) {
            const uint64_t count = uint64_t(readScalar(r, countType));
            // Each index takes at least one byte, so a count above the bytes left cannot be met;
            // this stops it before the vector is allocated.
            if (count > r.remaining()) throw talvex::TruncatedInput();
            std::vector<uint32_t> face(static_cast<size_t>(count));
            for (auto& i : face) i = uint32_t(readScalar(r, indexType));
            d.faces.push_back(std::move(face));
        }
    } catch (const talvex::TruncatedInput&) {
        // Also reached by face lists that run past the end, whose lengths the check above cannot
        // know.
        error = "file shorter than its header says";
        return std::nullopt;
    }
    return d;
}

bool writeMesh(const std::string& path, const std::vector<float>& xyz, const std::vector<uint8_t>& rgb,
               const std::vector<float>& value, const std::vector<uint32_t>& triangles) {
    // Colours and values are optional as a whole: if present, rgb needs three entries a vertex and
    // value one.
    const size_t nv = xyz.size() / 3, nf = triangles.size() / 3;
    std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + talvex::formatInt((long long)nv) +
                         "\nproperty float x\nproperty float y\nproperty float z\n";
    if (!rgb.empty()) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (!value.empty()) header += "property float value\n";
    header += "element face " + talvex::formatInt((long long)nf) + "\nproperty list uchar int vertex_indices\nend_header\n";
    talvex::ByteWriter w;
    // An upper bound: a vertex takes at most 12 bytes of position, 3 of colour and 4 of value, and
    // a face 1 byte of count plus 3 * 4 of indices.
    w.reserve(header.size() + nv * 19 + nf * 13);
    w.text(header);
    for (size_t v = 0; v < nv; ++v) {
        // The order of these writes must follow the order of the properties in the header.
        w.f32(xyz[3 * v]), w.f32(xyz[3 * v + 1]), w.f32(xyz[3 * v + 2]);
        if (!rgb.empty()) w.u8(rgb[3 * v]), w.u8(rgb[3 * v + 1]), w.u8(rgb[3 * v + 2]);
        if (!value.empty()) w.f32(value[v]);
    }
    for (size_t f = 0; f < nf; ++f) {
        w.u8(3);
        for (int k = 0; k < 3; ++k) w.i32(int32_t(triangles[3 * f + size_t(k)]));
    }
    talvex::AtomicFile out(path);
    // The commit runs only after a successful write, and either failure makes the result false.
    return out.write(w.buffer().data(), w.size()) && out.commit();
}

std::optional<PlyData> readPlyOrSay(const std::string& path, const char* program) {
    std::string error;
    auto ply = readPly(path, error);
    // The empty result is still returned, so the caller decides how to end.
    if (!ply) std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return ply;
}

}  // namespace quarlis::poisson
