// Stations of a synthetic tripod scan: reconstruction, placement and colour
// against the generator's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>

#include "engine/core/common/numfmt.h"
#include "engine/georef/fixed_station.h"
#include "testing/peers.h"
#include "testing/scansim/tripod.h"

namespace talvex::FixedStationImport {
namespace {

namespace fs = std::filesystem;
using namespace quarlis::scansim;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

constexpr double pi = std::numbers::pi;

// The turn of R in degrees, from its trace; the clamp keeps rounding past 1 from giving NaN. It
// has no sign, so it measures the size of an error only.
double angleDeg(const Mat3& R) {
    return std::acos(std::clamp((R(0, 0) + R(1, 1) + R(2, 2) - 1) / 2, -1.0, 1.0)) * 180 / pi;
}

// All that the cases share, generated once for the suite. The folder has to live as long as the
// stations, because the chain files and photos are still read from it later.
struct Scan {
    TempDir dir;
    TripodOptions options;
    std::vector<SE3> truth;  // head frame -> world
    std::optional<Calibration> calib;
    std::vector<Station> stations;
    // Per station, the truth's surface nearest each point placed at the truth:
    // two cases judge every point by it, so it is found once.
    std::vector<std::vector<TripodSurface>> surfaces;
};

// Suite-wide fixture: the cases read scan_ and must leave its stations as they are, or surfacesOf
// and the other cases would judge changed points. The colour case therefore works on a copy.
class TripodScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scan_ = std::make_unique<Scan>();
        TripodOptions& o = scan_->options;
        o.stations = 3;
        // Chain errors of 0.05 m and 0.3 degrees lie below the 0.1 m and 0.5 degrees from which
        // refine gives nothing.
        o.chainErrorMetres = 0.05;
        o.chainErrorDeg = 0.3;
        o.pointsPerSweep = 24000;  // 2.9 M points a station: the ICP works on every 25th
        const TripodResult r = generateTripodScan(scan_->dir.path(), o);
        ASSERT_TRUE(r.ok) << r.error;
        scan_->truth = tripodStations(o);
        scan_->calib = loadCalibration(scan_->dir.path());
        ASSERT_TRUE(scan_->calib);
        for (int s = 1; s <= o.stations; ++s) {
            const std::string n = formatInt(s);
            scan_->stations.push_back(
                reconstruct(scan_->dir.file("station" + n + "/task" + n + ".bag"), *scan_->calib, nullptr));
        }
    }
    static void TearDownTestSuite() { scan_.reset(); }
    // Fills the lists for all stations on the first call and returns the stored one after that.
    // Entry j belongs to point j, and the reference stays good because nothing is appended once
    // the lists are filled.
    static const std::vector<TripodSurface>& surfacesOf(size_t s) {
        if (scan_->surfaces.empty()) {
            const auto boxes = tripodBoxes();
            for (size_t k = 0; k < scan_->stations.size(); ++k) {
                std::vector<TripodSurface> at;
                at.reserve(scan_->stations[k].points.size());
                for (const Vec3& p : scan_->stations[k].points)
                    at.push_back(tripodSurfaceAt(boxes, scan_->truth[k].apply(p)));
                scan_->surfaces.push_back(std::move(at));
            }
        }
        return scan_->surfaces[s];
    }
    static std::string stationDir(size_t s) { return scan_->dir.file("station" + formatInt(int64_t(s) + 1)); }

    // The import's placement: up . chain . head, as the chain files give it.
    static SE3 chainPlacement(size_t s) {
        const auto chain = loadChain(scan_->dir.path(), int64_t(scan_->stations.size()));
        const SE3& c = chain[std::min(s, chain.size() - 1)];
        // Turns head to device, applies the chain in device axes, then stands the result upright.
        // Both outer changes are pure rotations, so the translation needs only the last one.
        return {upFromDevice().mul(c.R).mul(deviceFromHead()), upFromDevice().apply(c.t)};
    }
    static std::vector<Vec3> placed(const Station& st, const SE3& pose) {
        std::vector<Vec3> out;
        out.reserve(st.points.size());
        for (const Vec3& p : st.points) out.push_back(pose.apply(p));
        return out;
    }
    // Every 25th of the points above -0.9 m, as the import thins them.
    static std::vector<Vec3> thinned(const std::vector<Vec3>& pts) {
        // The height is tested in world axes, so the points must have been placed first; exactly
        // -0.9 is left out.
        std::vector<Vec3> above;
        for (const Vec3& p : pts)
            if (p.z > -0.9) above.push_back(p);
        return subsample(above, 25);
    }

    static std::unique_ptr<Scan> scan_;
};
std::unique_ptr<Scan> TripodScan::scan_;

// Judges reconstruct by itself: with the true pose applied, what is left is its own error plus the
// generator's noise. A wrong motor angle or axis can lift points off the surfaces by far more than
// three times rangeNoise.
TEST_F(TripodScan, StationPointsLieOnTheTruthSurfaces) {
    const double limit = 3 * scan_->options.rangeNoise;
    for (size_t s = 0; s < scan_->stations.size(); ++s) {
        SCOPED_TRACE(s);
        const Station& st = scan_->stations[s];
        EXPECT_GT(st.points.size(), 800'000u);
        int64_t off = 0;
        double worst = 0;
        for (const TripodSurface& at : surfacesOf(s)) {
            const double d = at.distance;
            worst = std::max(worst, d);
            if (d > limit) ++off;
        }
        EXPECT_EQ(off, 0) << "worst " << worst;
    }
}

// Follows the stations in order, each refined against all those already placed. Both stations have
// to end within 0.05 degrees and 5 mm of the truth, and near the pose Open3D finds for the same
// sets.
TEST_F(TripodScan, RefinementFindsTheTruePlacement) {
    std::vector<std::vector<Vec3>> world;
    for (size_t s = 0; s < scan_->stations.size(); ++s) world.push_back(placed(scan_->stations[s], chainPlacement(s)));
    std::vector<Vec3> target = thinned(world[0]);
    TempDir peer;
    std::string listing;
    for (size_t s = 1; s < world.size(); ++s) {
        SCOPED_TRACE(s);
        const SE3 before = chainPlacement(s);
        // Rotation error as R times the inverse truth, which is the transpose. Being 0.3 degrees
        // at both stations, it does not add up along the chain.
        const Mat3 beforeErr = before.R.mul(scan_->truth[s].R.transpose());
        EXPECT_NEAR(angleDeg(beforeErr), 0.3, 0.01);
        const std::vector<Vec3> source = thinned(world[s]);
        ::testing::internal::CaptureStderr();
        const auto fix = refine(source, target);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(fix) << log;
        EXPECT_TRUE(log.starts_with("stations fixes : recalage fin ")) << log;
        // source was already in world axes, so the correction comes after the placement and
        // composes on its left.
        const SE3 after = fix->compose(before);
        const double dAngle = angleDeg(after.R.mul(scan_->truth[s].R.transpose()));
        const double dPos = norm(after.t - scan_->truth[s].t);
        EXPECT_LT(dAngle, 0.05);
        EXPECT_LT(dPos, 0.005);
        std::cout << "station " << s + 1 << ": " << log << "  left " << dAngle << " deg, " << dPos * 1000 << " mm\n";

        // The same thinned sets through Open3D's point-to-point ICP.
        const auto save = [&](const std::vector<Vec3>& pts, const std::string& name) {
            std::string text;
            for (const Vec3& p : pts)
                text += formatShortest(p.x) + " " + formatShortest(p.y) + " " + formatShortest(p.z) + "\n";
            writeFile(peer.file(name), text);
        };
        save(source, "source" + formatInt(int64_t(s)) + ".txt");
        save(target, "target" + formatInt(int64_t(s)) + ".txt");
        listing += peer.file("source" + formatInt(int64_t(s)) + ".txt") + " " +
                   peer.file("target" + formatInt(int64_t(s)) + ".txt") + "\n";
        // Open3D's point-to-point ICP from 0.3 m, one iteration per call on
        // the radius schedule of ours (0.3 m shrinking by 0.9 to 0.06 m); the
        // second line: 0.3 m throughout.
        const auto run = runPython(R"(
import sys, numpy as np, open3d as o3d
reg = o3d.pipelines.registration
src = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.loadtxt(sys.argv[1])))
dst = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.loadtxt(sys.argv[2])))
T, u = np.eye(4), 0.3
for i in range(30):
    T = reg.registration_icp(src, dst, u, T, reg.TransformationEstimationPointToPoint(),
                             reg.ICPConvergenceCriteria(max_iteration=1)).transformation
    u = max(0.9 * u, 0.06)
print(' '.join(repr(float(v)) for v in T[:3, :].reshape(-1)))
F = reg.registration_icp(src, dst, 0.3, np.eye(4), reg.TransformationEstimationPointToPoint(),
                         reg.ICPConvergenceCriteria(1e-9, 1e-9, 100)).transformation
print(' '.join(repr(float(v)) for v in F[:3, :].reshape(-1)))
)",
                                   {peer.file("source" + formatInt(int64_t(s)) + ".txt"),
                                    peer.file("target" + formatInt(int64_t(s)) + ".txt")},
                                   "python3-open3d python3-numpy");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The script prints two lines of twelve numbers, the upper three rows of each transform,
        // row by row; the two loops below read them in that order from one stream.
        std::istringstream in(run.out);
        SE3 o3d;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) in >> o3d.R(r, c);
            in >> o3d.t[r];
        }
        SE3 fixed;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) in >> fixed.R(r, c);
            in >> fixed.t[r];
        }
        const SE3 theirs = o3d.compose(before), theirsFixed = fixed.compose(before);
        // Only the run with the shrinking radius is held to a limit; the one at 0.3 m is printed
        // for comparison.
        EXPECT_LT(angleDeg(theirs.R.mul(after.R.transpose())), 0.02);
        EXPECT_LT(norm(theirs.t - after.t), 0.002);
        std::cout << "  Open3D differs by " << angleDeg(theirs.R.mul(after.R.transpose())) << " deg, "
                  << norm(theirs.t - after.t) * 1000 << " mm; with 0.3 m throughout it is off the truth by "
                  << angleDeg(theirsFixed.R.mul(scan_->truth[s].R.transpose())) << " deg, "
                  << norm(theirsFixed.t - scan_->truth[s].t) * 1000 << " mm\n";

        // Added at the refined pose, so the next station matches against it too; with the chain
        // pose its error would pass on.
        for (const Vec3& p : thinned(placed(scan_->stations[s], after))) target.push_back(p);
    }
}

// refine would have to undo one degree, twice its limit, so it refuses after finishing rather than
// for want of matches.
TEST_F(TripodScan, LargeCorrectionsAreRefused) {
    // Station 2 placed at its truth, then turned by 1 degree about the vertical.
    const SE3 turn{expSO3({0, 0, pi / 180}), {0, 0, 0}};
    const std::vector<Vec3> target = thinned(placed(scan_->stations[0], scan_->truth[0]));
    const std::vector<Vec3> source = thinned(placed(scan_->stations[1], turn.compose(scan_->truth[1])));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(refine(source, target));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The iterations ran to their end: the line is written, with the refused angle.
    ASSERT_TRUE(log.starts_with("stations fixes : recalage fin ")) << log;
    // The prefix is 30 characters long, so stod starts at the angle and stops at the degree sign.
    EXPECT_GE(std::stod(log.substr(30)), 0.5) << log;
    EXPECT_TRUE(log.ends_with(" mm\n")) << log;
}

TEST_F(TripodScan, PhotosColourTheirBoxes) {
    const auto boxes = tripodBoxes();
    const Scene scene = tripodScene(boxes);
    for (size_t s = 0; s < scan_->stations.size(); ++s) {
        SCOPED_TRACE(s);
        // A copy, since applyColor writes colours into the station it is given.
        Station st = scan_->stations[s];
        std::vector<double> reported;
        const Exposure e = applyColor(st, stationDir(s), *scan_->calib, [&](double v) { reported.push_back(v); });
        EXPECT_EQ(e, (Exposure{1, 1}));
        // Three cameras times six photo angles. The reports go on from reconstruct's 0.4 up to
        // 0.9: the first is 0.4 + 0.5 / 18, about 0.428.
        ASSERT_EQ(reported.size(), 18u);
        EXPECT_DOUBLE_EQ(reported.front(), 0.4 + 0.5 / 18);
        EXPECT_DOUBLE_EQ(reported.back(), 0.9);
        int64_t coloured = 0, judged = 0, right = 0, frontColour = 0, outline = 0;
        const SE3& H = scan_->truth[s];
        // The stored surfaces match by index only while applyColor leaves the points untouched;
        // otherwise each surface is found anew.
        const bool samePoints = st.points == scan_->stations[s].points;
        for (size_t j = 0; j < st.points.size(); ++j) {
            if (!st.colored[j]) continue;
            ++coloured;
            const Vec3 w = H.apply(st.points[j]);
            const TripodSurface surface = samePoints ? surfacesOf(s)[j] : tripodSurfaceAt(boxes, w);
            const uint8_t* c = &st.rgb[3 * j];
            const auto near = [&](const Rgb8& a) {
                return std::abs(int(c[0]) - a[0]) <= 24 && std::abs(int(c[1]) - a[1]) <= 24 &&
                       std::abs(int(c[2]) - a[2]) <= 24;
            };
            // Within 3 cm of an edge the neighbouring face's colour is no mistake, so such points
            // are not judged.
            if (surface.edgeDistance > 0.03) {
                ++judged;
                if (near(surface.rgb)) ++right;
            }
            // A box well in front of the point, seen from the head, must not
            // lend it its colour. Along its outline the LiDAR (off the axis)
            // and the cameras see past each other's edges: points within 5 cm
            // of the outline are only counted.
            const Vec3 d = w - H.t;
            const double range = norm(d);
            const auto front = [&](const Vec3& aim) -> std::optional<Hit> {
                const Vec3 dir = (aim - H.t) / norm(aim - H.t);
                const auto hit = scene.intersect(H.t, dir, 1e-6, range);
                // The margin grows with the range: at 5 m the box in front must be nearer than 0.8
                // * 5 - 0.3 = 3.7 m. The point's own box never counts.
                if (hit && hit->box != surface.box && hit->t < 0.8 * range - 0.3) return hit;
                return std::nullopt;
            };
            // Only a point off its box's colour can have taken another's: the
            // ray is cast for those alone.
            const auto hit = near(surface.rgb) ? std::nullopt : front(w);
            if (hit && near(tripodAlbedo(boxes, hit->box, H.t + d / range * hit->t, hit->normal))) {
                // The helper axis must not lie along the ray, or the cross product would vanish: z
                // serves unless the ray is nearly vertical, then x.
                const Vec3 u0 = std::abs(d.z) < 0.9 * range ? cross(d, {0, 0, 1}) : cross(d, {1, 0, 0});
                const Vec3 u = u0 / norm(u0), v = cross(d / range, u);
                bool deep = true;
                // Shifts the aim 5 cm to four sides. If every ray still meets the same box, the
                // point is well inside its outline and counts as wrongly coloured; one miss makes
                // it an outline case.
                for (const Vec3& e : {u, u * -1.0, v, v * -1.0}) {
                    const auto h = front(w + e * 0.05);
                    deep = deep && h && h->box == hit->box;
                }
                ++(deep ? frontColour : outline);
            }
        }
        // With no judged point the share is 0 and the limit below fails, instead of 0 / 0.
        const double share = double(right) / double(std::max<int64_t>(judged, 1));
        std::cout << "station " << s + 1 << ": " << coloured << " of " << st.points.size() << " coloured, "
                  << 100 * share << " % of " << judged << " away from edges take their box's colour, "
                  << frontColour << " the colour of a box in front (" << outline << " along its outline)\n";
        EXPECT_GT(double(coloured), 0.95 * double(st.points.size()));
        EXPECT_GE(share, 0.95);
        EXPECT_EQ(frontColour, 0);
    }
}

}  // namespace
}  // namespace talvex::FixedStationImport
