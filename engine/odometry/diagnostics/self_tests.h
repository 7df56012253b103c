#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"
#include "engine/odometry/bag/sensor_types.h"

namespace talvex {

// The odometry's building blocks run on synthetic data, so that a developer
// can check them without a scan. Each test computes a report; the C exports
// print its French lines on standard output.

// Pose-graph optimiser on a 24-pose walk whose start estimate drifts in yaw
// about the origin, with one loop edge from the last pose to the first: the
// mean position error before and after optimisation, metres.
struct PoseGraphSelfTestResult {
    double before = 0;
    double after = 0;
};
PoseGraphSelfTestResult poseGraphSelfTest();

// A corridor 4 m wide, 2.5 m high and 20 m long along y (walls, floor and
// ceiling every 4 cm, 163,326 points): nothing fixes a translation along y.
std::vector<Vec3> syntheticCorridor();

// A closed 6 m x 6 m x 3 m room around the origin, floor at z = 0 (walls,
// floor and ceiling every 4 cm, 90,000 points).
std::vector<Vec3> syntheticRoom();

// Scan-to-map ICP on the corridor from the identity: normals of the map and
// the eigenvalues of the translation information, which must show the free
// direction.
struct IcpSelfTestReport {
    int64_t validNormals = 0;
    int64_t voxels = 0;
    double eigen[3] = {0, 0, 0};  // ascending
    double ratio = 0;             // smallest / largest, 0 when the largest is not positive
};
IcpSelfTestReport icpSelfTest();
std::vector<std::string> icpSelfTestLines(const IcpSelfTestReport& r);

// IMU propagation of the LiDAR-inertial filter: rest, constant acceleration,
// constant yaw rate, and a covariance that stays positive definite.
struct LioFilterSelfTestReport {
    double restDrift = 0;  // |p| + |v| after 1 s at rest
    double accelPx = 0, accelVx = 0;
    double yaw = 0, yawPosition = 0;  // yaw after 1 s at 1 rad/s, and |p|
    bool restOk = false, accelOk = false, rotationOk = false, covarianceOk = false;
    bool passed() const { return restOk && accelOk && rotationOk && covarianceOk; }
};
LioFilterSelfTestReport lioFilterSelfTest();
std::vector<std::string> lioFilterSelfTestLines(const LioFilterSelfTestReport& r);

// The whole LiDAR-inertial odometry in the room, the sensor moving at 0.5 m/s
// along x: per trajectory pose the displacement along x from the first pose
// and the error against the true motion.
struct LioLidarSelfTestReport {
    std::vector<double> dx;     // x_k - x_0
    std::vector<double> error;  // metres
    double maxError = 0;
    bool passed() const { return maxError < 0.1; }
};
// The sweeps and IMU samples of the room test.
std::vector<LidarScan> lioLidarSelfTestScans();
std::vector<ImuSample> lioLidarSelfTestImu();
LioLidarSelfTestReport lioLidarSelfTest();
std::vector<std::string> lioLidarSelfTestLines(const LioLidarSelfTestReport& r);

}  // namespace talvex
