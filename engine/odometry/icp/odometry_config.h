#pragma once
#include <cstdint>

#include "engine/core/geometry/rigid.h"

namespace talvex {

// The one settings record of the built-in odometries, keyframes, loop closure
// and the pose graph. Callers take the defaults, change what they need and
// hand a copy to an odometry; nothing here is validated. Reached as
// `LidarOdometry::Config`.
struct LidarOdometryConfig {
    double mapVoxelSize = 0.15;      // m, local map voxel edge
    double sourceVoxelSize = 0.15;   // m, per-sweep grid before registration
    double minRange = 0.3;           // m, closer points dropped (this range stays)
    double maxRange = 60.0;          // m, farther points dropped (this range stays)
    int64_t maxICPIterations = 30;
    double convergenceTrans = 0.0001;  // m
    double convergenceRot = 0.0001;    // rad
    double maxCorrDistance = 0.5;      // m, strictly closer
    double kernelScale = 0.1;          // m, Huber threshold
    bool usePointToPlane = false;
    bool deskew = false;
    double mapMaxRange = 100.0;  // m, far voxels purged every 50 sweeps
    bool useIMU = true;
    double gravityLockWeight = 0.08;  // share of the tilt error removed per sweep
    double accelGate = 1.5;           // m/s^2
    double gravity = 9.81;            // m/s^2
    bool useGyroBias = true;
    double gyroBiasGain = 0.02;
    double gyroBiasMinInlier = 0.5;
    double gyroBiasMax = 0.02;  // rad/s
    bool enableInertialAid = false;
    double degenRatio = 0.05;
    double inertialMaxSpeed = 6.0;  // m/s
    bool useLIO = false;
    double lidarPointNoise = 0.02;  // m
    int64_t maxIESKFIters = 4;
    double lioAccelNoise = 0.1;
    double lioGyroNoise = 0.05;
    double lioInitVelCov = 0.1;  // (m/s)^2
    double lioGravNoise = 0.000001;
    double lioAccelBiasRW = 0.0001;
    Vec3 lioExtrinsicT{0, 0, 0};  // m, LiDAR to IMU
    double lioVerticalBoost = 0.0;
    bool lioDeskew = true;
    double minCorrFrac = 0.1;
    int64_t minCorrAbs = 30;
    double maxJumpTrans = 1.0;  // m
    double maxJumpRot = 0.52;   // rad
    bool mirrorFilter = false;
    double mirrorMargin = 0.5;  // m
    int64_t mirrorGapVoxels = 3;
    int64_t mirrorMinBlockPoints = 5;
    int64_t mirrorWarmupVoxels = 500;
    bool mirrorSceneAuto = true;
    bool enableLoopClosure = false;
    double kfTransThresh = 1.0;  // m
    double kfRotThresh = 0.26;   // rad
    double kfTimeThresh = 1.5;   // s
    double kfVoxel = 0.3;        // m
    double loopRadius = 4.0;     // m
    int64_t minKeyframeGap = 20;
    double minLoopArc = 15.0;  // m
    double descMaxDist = 0.5;
    double loopMinInlierFrac = 0.3;
    double loopMaxResidual = 0.25;   // m
    double loopCorrDistance = 1.0;   // m
    double loopMaxDeltaZ = 1.5;      // m
    int64_t pgKeyframeStride = 1;
    int64_t pgMaxIters = 25;
    double pgHuberDelta = 0.3;
    double pgOdomInfo = 50.0;
    double pgLoopInfo = 50.0;
};

}  // namespace talvex
