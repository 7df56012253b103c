#pragma once
// The PLY files the two mesh programs read and write: binary little-endian,
// a vertex element of scalar properties and an optional face element of one
// index list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarlis::poisson {

struct PlyData {
    std::vector<std::string> names;            // vertex properties, in file order
    std::vector<std::vector<double>> columns;  // one column a property
    std::vector<std::vector<uint32_t>> faces;
    const std::vector<double>* column(const std::string& name) const;
};

// Nothing when the file cannot be read, is not binary little-endian, or ends
// early; the error says why.
std::optional<PlyData> readPly(const std::string& path, std::string& error);
// The same, the error written on standard error after the program's name.
std::optional<PlyData> readPlyOrSay(const std::string& path, const char* program);

// Vertices with float x, y, z, optional uchar red, green, blue and optional
// float value; faces as uchar-counted int lists. False when not written.
bool writeMesh(const std::string& path, const std::vector<float>& xyz, const std::vector<uint8_t>& rgb,
               const std::vector<float>& value, const std::vector<uint32_t>& triangles);

}  // namespace quarlis::poisson
