/*
 * Builds Gaussian-splat PLY data for tests, in memory or streamed to disk, and makes the splats of
 * a synthetic floor scene. The list from splatProperties drives the output: the header prints it,
 * and fieldsOf turns it into places in Splat that appendRecord follows, so header and records
 * agree on order and on dropped names. splatPly and the streaming writeSplatPly share these steps
 * and differ in where the bytes gather. Scene values come from a hash of index and seed, so
 * floorSplat can make a splat on demand.
 */
#include "testing/splat_ply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quarlis::testing {

namespace {

bool dropped(const SplatPlyLayout& layout, const std::string& name) {
    return std::find(layout.drop.begin(), layout.drop.end(), name) != layout.drop.end();
}

// to_chars without a precision gives the shortest text that reads back as the same float, whatever
// the locale.
std::string number(float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// splitmix64: the same stream on every platform.
uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Replaces the state by its hash and keeps the top 53 bits, as many as a double holds exactly, so
// the result lies in [0, 1) and never rounds up to 1.
double unit(uint64_t& state) {
    state = mix(state);
    return double(state >> 11) * 0x1.0p-53;
}

// A property as a place in Splat, worked out once per file.
struct Field {
    enum Kind { x, y, z, opacity, dc, scale, rot, rest, zero } kind = zero;
    int index = 0;
};

// Digits after the prefix become the index: f_dc_2 gives dc[2]. The caller must keep that index
// within the array. Names that match nothing, such as nx, get the zero kind.
Field fieldOf(const std::string& p) {
    if (p == "x") return {Field::x};
    if (p == "y") return {Field::y};
    if (p == "z") return {Field::z};
    if (p == "opacity") return {Field::opacity};
    if (p.rfind("f_dc_", 0) == 0) return {Field::dc, std::stoi(p.substr(5))};
    if (p.rfind("scale_", 0) == 0) return {Field::scale, std::stoi(p.substr(6))};
    if (p.rfind("rot_", 0) == 0) return {Field::rot, std::stoi(p.substr(4))};
    if (p.rfind("f_rest_", 0) == 0) return {Field::rest, std::stoi(p.substr(7))};
    return {};
}

float valueOf(const Splat& s, Field f) {
    switch (f.kind) {
        case Field::x: return s.x;
        case Field::y: return s.y;
        case Field::z: return s.z;
        case Field::opacity: return s.opacity;
        case Field::dc: return s.dc[f.index];
        case Field::scale: return s.scale[f.index];
        case Field::rot: return s.rot[f.index];
        case Field::rest: return 0.001f * float(f.index);
        case Field::zero: return 0;
    }
    return 0;
}

std::vector<Field> fieldsOf(const std::vector<std::string>& names) {
    std::vector<Field> out;
    for (const std::string& n : names) out.push_back(fieldOf(n));
    return out;
}

void appendRecord(std::string& out, const Splat& s, const std::vector<Field>& names,
                  const SplatPlyLayout& layout) {
    if (layout.ascii) {
        for (size_t k = 0; k < names.size(); ++k) {
            if (k) out += ' ';
            out += number(valueOf(s, names[k]));
        }
        if (layout.ucharRed) out += " 200";
        out += layout.crlf ? "\r\n" : "\n";
        return;
    }
    // Floats go out in the machine's own byte order, which must be little endian to match the
    // header. Fourteen properties make a 56-byte record, 57 with the uchar.
    for (const Field& n : names) {
        const float v = valueOf(s, n);
        char b[4];
        std::memcpy(b, &v, 4);
        out.append(b, 4);
    }
    if (layout.ucharRed) out += char(200);
}

std::string faceBody(const SplatPlyLayout& layout) {
    if (layout.ascii) return "3 0 1 2\n";
    // One count byte, then three 4-byte indices: 13 bytes, as the header's "list uchar int"
    // declares.
    std::string out(1, char(3));
    for (int32_t v : {0, 1, 2}) {
        char b[4];
        std::memcpy(b, &v, 4);
        out.append(b, 4);
    }
    return out;
}

}  // namespace

std::vector<std::string> splatProperties(const SplatPlyLayout& layout) {
    if (layout.properties != 14 && layout.properties != 62)
        throw std::invalid_argument("splat layouts have 14 or 62 properties");
    std::vector<std::string> names = {"x", "y", "z"};
    if (layout.properties == 62)
        for (const char* n : {"nx", "ny", "nz"}) names.push_back(n);
    for (int k = 0; k < 3; ++k) names.push_back("f_dc_" + std::to_string(k));
    if (layout.properties == 62)
        for (int k = 0; k < 45; ++k) names.push_back("f_rest_" + std::to_string(k));
    names.push_back("opacity");
    for (int k = 0; k < 3; ++k) names.push_back("scale_" + std::to_string(k));
    for (int k = 0; k < 4; ++k) names.push_back("rot_" + std::to_string(k));
    // Dropping names here, after the full list is built, removes them from header and records
    // alike; a name in drop that the layout lacks has no effect.
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return dropped(layout, n); }),
                names.end());
    return names;
}

std::string splatPlyHeader(size_t count, const SplatPlyLayout& layout) {
    const std::string eol = layout.crlf ? "\r\n" : "\n";
    std::string h = "ply" + eol;
    h += layout.ascii ? "format ascii 1.0" : "format binary_little_endian 1.0";
    h += eol;
    // Adds whole lines until the size is reached, so the padding may overshoot: a line is 49 bytes
    // with LF, and asking for 100 gives three lines, 147 bytes.
    for (size_t written = 0; written < layout.headerComment;) {
        std::string line = "comment generated for a test, padding the header";
        line += eol;
        h += line;
        written += line.size();
    }
    // countWord changes this text alone; the records that follow still number `count`.
    h += "element vertex " + (layout.countWord.empty() ? std::to_string(count) : layout.countWord) + eol;
    for (const std::string& n : splatProperties(layout)) h += "property float " + n + eol;
    if (layout.ucharRed) h += "property uchar red" + eol;
    if (layout.face) h += "element face 1" + eol + "property list uchar int vertex_indices" + eol;
    h += "end_header" + eol;
    return h;
}

float splatValue(const Splat& s, const std::string& p) { return valueOf(s, fieldOf(p)); }

std::string splatPly(const std::vector<Splat>& splats, const SplatPlyLayout& layout) {
    const std::vector<Field> names = fieldsOf(splatProperties(layout));
    std::string out = splatPlyHeader(splats.size(), layout);
    // Room for binary records, four bytes a property plus the uchar; ASCII text may outgrow it and
    // reallocate.
    out.reserve(out.size() + splats.size() * (names.size() * 4 + 1));
    for (const Splat& s : splats) appendRecord(out, s, names, layout);
    if (layout.face) out += faceBody(layout);
    return out;
}

void writeSplatPly(const std::string& path, size_t count, const std::function<Splat(size_t)>& at,
                   const SplatPlyLayout& layout) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    const std::vector<Field> names = fieldsOf(splatProperties(layout));
    const std::string header = splatPlyHeader(count, layout);
    f.write(header.data(), std::streamsize(header.size()));
    std::string block;
    for (size_t i = 0; i < count; ++i) {
        appendRecord(block, at(i), names, layout);
        // Writing out at 8 MiB keeps memory bounded however large the count; the remainder goes
        // out after the loop.
        if (block.size() >= (8u << 20)) {
            f.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    if (layout.face) block += faceBody(layout);
    f.write(block.data(), std::streamsize(block.size()));
    // A failed write leaves its error set on the stream, so this one test also catches failures
    // inside the loop.
    if (!f) throw std::runtime_error("cannot write " + path);
}

void writeSplatPly(const std::string& path, const std::vector<Splat>& splats, const SplatPlyLayout& layout) {
    writeSplatPly(path, splats.size(), [&](size_t i) { return splats[i]; }, layout);
}

Splat floorSplat(size_t i, const FloorScene& scene) {
    // Hashing seed and index together gives each splat its own stream. The draws below are taken
    // in a fixed order, so adding or moving one changes the values after it.
    uint64_t st = mix(scene.seed * 0x100000001b3ull + i);
    Splat s;
    s.x = float(unit(st) * scene.sx);
    s.y = float(unit(st) * scene.sy);
    const bool floor = unit(st) < scene.floorShare;
    // Both branches draw once, which keeps later draws in step. With sz 10 the floor fills z 0 to
    // 0.2, or 9.8 to 10 when turned over.
    double z = floor ? unit(st) * 0.02 * scene.sz : unit(st) * scene.sz;
    if (scene.turnedOver) z = scene.sz - z;
    s.z = float(z);
    // Before the logistic, 1 to 4 means an opacity of about 0.73 to 0.98; the other splats range
    // from about 0.02 to 0.98.
    s.opacity = floor ? float(1 + 3 * unit(st)) : float(-4 + 8 * unit(st));
    for (float& c : s.dc) c = float(-1.5 + 3 * unit(st));
    for (float& c : s.scale) c = float(-6 + 4 * unit(st));
    const double a = unit(st) * 6.283185307179586;
    // A unit quaternion with w first, turning by a about z; the x and y parts keep their default
    // 0.
    s.rot[0] = float(std::cos(a / 2));
    s.rot[3] = float(std::sin(a / 2));
    return s;
}

std::vector<Splat> floorScene(size_t n, const FloorScene& scene) {
    std::vector<Splat> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = floorSplat(i, scene);
    return out;
}

}  // namespace quarlis::testing
