#pragma once
// Small clouds the filter tests build, and a capture of the engine's log lines.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/geometry/point_cloud.h"

namespace talvex::testclouds {

inline void append(PointCloud& c, float x, float y, float z) {
    c.x.push_back(x);
    c.y.push_back(y);
    c.z.push_back(z);
}

// A horizontal grid of nx by ny points at height z.
inline PointCloud planeGrid(int nx, int ny, float spacing, float z = 0) {
    PointCloud c;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) append(c, float(i) * spacing, float(j) * spacing, z);
    return c;
}

// Standard-error lines written while fn runs.
inline std::vector<std::string> logLines(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    std::istringstream in(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace talvex::testclouds
