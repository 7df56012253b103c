#pragma once
// Detected plan walls against the walls a synthetic scene was built from.
#include <vector>

#include "engine/plan/plan_elements.h"

namespace quarlis::testing {

using talvex::Plan2D::Vec2;

struct TruthWall {
    Vec2 a, b;        // centre line
    float thick = 0;  // metres
    // Openings as distances from a along the wall, [from, to].
    std::vector<std::pair<float, float>> openings;
};

struct DetectedWall {
    Vec2 a, b;
    float thick = 0;  // <= 0: not measured, the line is one face
};

struct TruthWallMatch {
    double length = 0;        // outside openings
    double covered = 0;       // of that length, covered by matched detections
    double positionError = 0; // largest perpendicular error of the matched detections
    double squaredErrorLength = 0;  // sum of error^2 x matched length, for RMS figures
    double matchedLength = 0;       // length of the matched detections on this wall
    double thickError = 0;    // largest |thickness error| of those with a thickness
    int matched = 0;
};

struct WallMatchReport {
    std::vector<TruthWallMatch> walls;  // one per truth wall, in order
    double spuriousLength = 0;          // detected length matching no truth wall
    // Length-weighted RMS of the perpendicular errors over every match.
    double rmsPosition() const;
};

struct WallMatchTolerance {
    double maxAngle = 0.087;   // radians (5 degrees)
    double maxOffset = 0.15;   // metres from the reference line
};

// A detection matches a truth wall when it is nearly parallel, lies within
// maxOffset of the truth's centre line (when it has a thickness) or of the
// nearer face (when not), and overlaps the wall's extent. The position error
// is measured against that same reference line.
WallMatchReport matchWalls(const std::vector<DetectedWall>& detected, const std::vector<TruthWall>& truth,
                           const WallMatchTolerance& tol = {});

}  // namespace quarlis::testing
