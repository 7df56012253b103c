#pragma once
// The station pipeline's plain records (tripod stations walked one after the
// other), the helpers several of its steps share and the report's JSON form.
// Positions are metres in the trajectory's frame (z up), times seconds on the
// trajectory's clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace talvex {

struct StPose {
    double t = 0;
    Vec3 p;
    Quaternion q;
};

struct StRGB {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const StRGB&) const = default;
};

struct StSample {
    Vec3 p;
    uint8_t intensity = 0;
    std::optional<StRGB> rgb;  // absent: no colour, which is not black
};

// The integer cell of a position on a cubic grid.
struct StCell {
    int64_t x = 0, y = 0, z = 0;
    StCell() = default;
    StCell(int64_t x_, int64_t y_, int64_t z_) : x(x_), y(y_), z(z_) {}
    // floor(p / size) on each axis; requires a positive finite size and
    // quotients inside the signed 64-bit range (see cellOf).
    StCell(const Vec3& p, double size);
    bool operator==(const StCell&) const = default;
};

struct StCellHash {
    size_t operator()(const StCell& c) const noexcept;
};

// The cell of p, or nothing when a quotient is not finite or leaves the
// signed 64-bit range (such a position is skipped like a non-finite one).
std::optional<StCell> cellOf(const Vec3& p, double size);

struct StWindow {
    double t0 = 0, t1 = 0;
    std::optional<double> closure;  // cm
    bool trusted = false;
    std::optional<double> referenceTime;
    bool automatic = false;
};

struct StTransit {
    int64_t from = 0, to = 0;
    double start = 0, end = 0;
    double lidarRise = 0;
    std::optional<double> inertialRise;
    std::optional<double> sensitivity;
    double usedRise = 0;
    bool uncertain = false;
    std::string note;
};

struct StCloud {
    int64_t id = 0;
    double t0 = 0, t1 = 0;
    Vec3 center;
    std::vector<StSample> samples;
    std::optional<double> closure;  // cm
    bool trusted = false;
    std::string note;
    int64_t level = 0;
    int64_t component = 0;
    // A point p as built lies at Rz(yaw)·(p − pivot) + pivot + shift.
    double yaw = 0;
    Vec3 shift;
    Vec3 pivot;
};

struct StRigid4 {
    double yaw = 0;
    Vec3 t;
};

struct StSurfel {
    Vec3 p;
    Vec3 normal;
};

struct StLink {
    int64_t from = 0, to = 0;
    bool accepted = false;
    double overlap = 0;
    double residualCM = 0;
    double condition = 0;
    std::vector<double> correction;  // yaw (rad), tx, ty, tz (m)
    std::string reason;
};

struct StOptions {
    double voxel = 0.01;
    double minRange = 0.1;
    double maxRange = 60;
    bool reflections = true;
    bool colorize = true;
};

// The pipeline's one error; its text is the French message.
class StError : public std::runtime_error {
public:
    static StError invalid(const std::string& message) { return StError(message); }

private:
    explicit StError(const std::string& message) : std::runtime_error(message) {}
};

// Report records, in their JSON member order.
struct StStationSummary {
    int64_t id = 0;
    double start = 0, end = 0;
    std::vector<double> position;
    int64_t points = 0;
    int64_t suspectPoints = 0;
    std::optional<double> closureCM;
    int64_t component = 1;
    int64_t level = 0;
    bool trusted = false;
    std::string note;
};

struct StColorSummary {
    int64_t station = 0, frames = 0, points = 0, colored = 0;
};

struct StReport {
    std::string status;
    std::vector<std::string> warnings;
    std::vector<StStationSummary> stations;
    std::vector<StLink> links;
    std::vector<StTransit> transits;
    std::vector<StColorSummary> color;
    int64_t pointCount = 0;
    int64_t suspectCount = 0;
    int64_t components = 1;
    double elapsed = 0;
};

// Compact JSON, members in record order, optionals left out when absent;
// nothing when a number is not finite (JSON has no form for it).
std::optional<std::string> encodeReportJson(const StReport& report);
// The record back from that form: unknown members ignored, missing optional
// members absent; nothing when the text is not such an object.
std::optional<StReport> decodeReportJson(const std::string& text);

// The STATION press times of a scan folder: the second ";" field of every
// line of photos360/index.csv that reads as a finite number (seconds),
// ascending, duplicates kept; empty when the file is missing or not UTF-8.
std::vector<double> stPressIndex(const std::string& scanDir);
// The same, each time once.
std::vector<double> stReadPresses(const std::string& scanDir);

// The pose at time t (linear position, shortest-path slerp), clamped to the
// trajectory's ends; `poses` must not be empty.
StPose stInterpolate(double t, const std::vector<StPose>& poses);
double stMedian(std::vector<double> values);
// One sample per occupied cell, cells in first-met order: mean position,
// truncated mean intensity, mean colour of the coloured samples.
std::vector<StSample> stVoxelize(const std::vector<StSample>& samples, double size);
// The same over the parts' samples one after the other, without joining them first.
std::vector<StSample> stVoxelize(const std::vector<const std::vector<StSample>*>& parts, double size);

// The voxel size to use for a requested one: the request when it is a finite
// number above 0, else 0.01 (logged).
double stVoxelSize(double requested);

}  // namespace talvex
