#include "engine/extraction/varu_finish.h"

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

StationSpots stationSpots(const std::vector<std::vector<double>>& rows, const std::vector<TrajPose>& trajectory) {
    StationSpots s;
    for (const auto& row : rows) {
        if (row.size() < 2) continue;
        const double t0 = row[0], t1 = row[1];
        double sx = 0, sy = 0;
        int64_t n = 0;
        for (const auto& p : trajectory)
            if (t0 <= p.time && p.time <= t1) {
                sx += p.pose.t.x;
                sy += p.pose.t.y;
                ++n;
            }
        if (n == 0) continue;
        s.centres.push_back({sx / double(n), sy / double(n)});
        s.windows.emplace_back(t0 - 2, t1 + 2);
    }
    return s;
}

FillSettings fillSettings() {
    FillSettings f;
    if (auto v = getEnv("DODUZ_FILL_RADIUS"))
        if (auto d = parseDouble(*v)) f.radius = *d;
    if (auto v = getEnv("DODUZ_FILL_CELL"))
        if (auto d = parseDouble(*v)) f.cell = *d;
    return f;
}

GroundFill finishVaruResult(PointCloud& cloud, const std::vector<TrajPose>& trajectory, ImageColorizer* colorizer,
                            const std::string& scanDir, const std::vector<ImuSample>& imu,
                            const EngineOptionsValues& options) {
    GroundFill fill;
    if (options.fillGnd && !envIs("DODUZ_FILL_GROUND", "0")) {
        fill.spots = stationSpots(StationStore::rows(), trajectory);
        if (!fill.spots.centres.empty()) {
            Progress::setStage("fill");
            fill.before = cloud.count();
            const FillSettings f = fillSettings();
            fill.added = CloudFilters::fillGround(cloud, fill.spots.centres, f.radius, f.cell, 1.6);
            Progress::setStage("");
        }
    }
    (void)colorizer;
    (void)scanDir;
    (void)imu;
    return fill;
}

}  // namespace talvex
