#pragma once
// What the trajectory repair tests share: poses from a scansim truth, a
// switch set for one test, and the engine's log lines of a call.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/common/env.h"
#include "engine/extraction/tum.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/trajectory_eval.h"

namespace talvex::VaruBridge::testsupport {

inline TumPose toTum(double t, const SE3& pose) { return {t, pose.t, pose.R.toQuaternion()}; }

inline SE3 toSE3(const TumPose& p) { return {Mat3::fromQuaternion(p.q), p.p}; }

// Every `step`-th pose of a truth (100 Hz: step 10 gives the runner's 10 Hz).
inline std::vector<TumPose> sampled(const std::vector<quarlis::testing::TimedPose>& truth, size_t step) {
    std::vector<TumPose> out;
    for (size_t k = 0; k < truth.size(); k += step) out.push_back(toTum(truth[k].time, truth[k].pose));
    return out;
}

// The generator's truth of a walk (100 Hz), without keeping its scan.
inline std::vector<quarlis::testing::TimedPose> walkTruth(quarlis::scansim::ScanSimOptions o) {
    quarlis::testing::TempDir dir;
    o.writeLabels = false;
    const auto made = quarlis::scansim::generateScan(dir.path(), o);
    EXPECT_TRUE(made.ok) << made.error;
    if (!made.ok) return {};
    return quarlis::testing::readTum(dir.file("truth/truth.tum"));
}

// Sets an engine switch for the life of the object; absent while it lives
// when given no value.
class Switch {
public:
    Switch(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        setEnvVar(name_, value);
    }
    ~Switch() { setEnvVar(name_, std::nullopt); }

private:
    std::string name_;
};

// The engine's standard-error lines written while `fn` runs.
template <class F>
std::vector<std::string> logLines(F&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline bool samePoses(const std::vector<TumPose>& a, const std::vector<TumPose>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].t != b[k].t || !(a[k].p == b[k].p) || a[k].q.x != b[k].q.x || a[k].q.y != b[k].q.y ||
            a[k].q.z != b[k].q.z || a[k].q.w != b[k].q.w)
            return false;
    return true;
}

}  // namespace talvex::VaruBridge::testsupport
