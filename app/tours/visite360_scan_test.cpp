// The tour page on the engine's own tour of a scansim station walk: the
// station tests' shared walk (six tripod stations in one room), each
// station's 360 photo rendered as the tour camera takes it, the sweeps placed
// on the truth as the cloud, the truth as the trajectory, then
// doduz_build_tour. The page written for it, served by the tour server, is
// driven in headless Chromium: every scene and hot spot, and distances
// measured on the depth files against the scene's own walls. (The page's
// guards against names that end its script: visite360_test.)
#include "app/tours/visite360_chromium.h"
#include "app/tours/visite360_page.h"

#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_writers.h"
#include "engine/interface/stores.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/truth_cloud.h"
#include "testing/scansim/walk.h"
#include "testing/shared_scans.h"
#include "testing/station_walk.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

namespace quarlis::app {
namespace {

namespace sim = quarlis::scansim;
using talvex::Vec3;

struct Node {
  std::array<double, 3> p;
  std::array<double, 4> q;
  QString img;
};

// The engine's tour, made once for the program.
struct EngineTour {
  quarlis::testing::TempDir dir;
  sim::Scene scene;
  QString tour;  // its "Visite virtuelle"
  std::vector<Node> nodes;
  int32_t built = 0;
  std::string failure;
};

const EngineTour& engineTour()
{
  // Destroyed at exit, which takes its folder with it.
  static const std::unique_ptr<EngineTour> made = [] {
    const auto start = std::chrono::steady_clock::now();
    auto t = std::make_unique<EngineTour>();
    const std::string scan = t->dir.file("piece");
    const sim::ScanSimOptions shared = quarlis::testing::roomLoopStations();
    const auto copy = quarlis::testing::copyOfSharedScan("room_loop_stations", shared, scan);
    if (!copy.ok) {
      t->failure = copy.error;
      return t;
    }
    // The station photos, which the shared walk leaves out; the operator
    // stands beside the tripod.
    sim::ScanSimOptions o = shared;
    o.stationPhotoWidth = 1024;
    o.operatorVisible = false;
    t->scene = sim::makeBuilding(o.storeys, o.seed, o.attic, {o.street, o.roomMirror, o.stairwell});
    const sim::Walk walk = sim::makeWalk(o);
    std::string error;
    const std::string presses =
        sim::writeStationPhotos(scan, o, t->scene, walk, std::llround(o.startTime * 1e6) * 1000, error);
    if (!error.empty()) {
      t->failure = error;
      return t;
    }
    quarlis::testing::writeFile(scan + "/photos360/index.csv", presses);

    // The cloud: every second point of the sweeps on the truth, in 0.5 m
    // squares of colour so that the top view is drawn. The operator walks
    // within a metre of the scanner: what lies that near is left out, or
    // the operator would stand in the rooms all along the walk.
    const auto truth = sim::readTum(scan + "/truth/truth.tum");
    talvex::PointCloud cloud;
    {
      talvex::RosbagReader reader(copy.bagPath);
      auto scans = talvex::RosMessageDecoder::readLidarBag(reader).scans;
      for (talvex::LidarScan& s : scans)
        for (size_t i = 0; i < s.x.size(); ++i)
          if (std::hypot(s.x[i], s.y[i], s.z[i]) < 1)
            s.x[i] = s.y[i] = s.z[i] = 0;
      sim::appendOnTruth(cloud, scans, truth, 2);
    }
    for (size_t i = 0; i < cloud.x.size(); ++i) {
      const int k = int(std::floor(cloud.x[i] * 2) + std::floor(cloud.y[i] * 2) + std::floor(cloud.z[i] * 2));
      cloud.red.push_back(uint8_t(k & 1 ? 200 : 60));
      cloud.green.push_back(uint8_t(100 + 20 * (k & 3)));
      cloud.blue.push_back(uint8_t(std::clamp(cloud.z[i] * 60.0f, 0.0f, 255.0f)));
    }
    const std::string cloudPath = scan + "/piece.ply";
    talvex::PointCloudExporter::writePLY(cloud, cloudPath, talvex::PLYAttributes::rgb({}));

    std::vector<talvex::TrajPose> traj;
    for (const auto& p : truth)
      traj.push_back({p.time, p.pose});
    talvex::TrajStore::set(traj, scan);
    std::vector<talvex::StationInfo> stations;
    for (const auto& s : quarlis::testing::readStationTruth(scan + "/truth/stations.txt"))
      stations.push_back({s.t0, s.t1});
    talvex::StationStore::set(stations);
    t->built = doduz_build_tour(cloudPath.c_str(), scan.c_str(), scan.c_str());
    t->tour = QString::fromStdString(scan + "/Visite virtuelle");

    QFile f(t->tour + "/nodes.json");
    f.open(QIODevice::ReadOnly);
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll())["nodes"].toArray()) {
      Node n;
      for (int i = 0; i < 3; ++i)
        n.p[size_t(i)] = v["p"][i].toDouble();
      for (int i = 0; i < 4; ++i)
        n.q[size_t(i)] = v["q"][i].toDouble();
      n.img = v["img"].toString();
      t->nodes.push_back(n);
    }
    std::printf("the engine's tour made in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return t;
  }();
  return *made;
}

// Points of the room's walls seen squarely from `from`, where the depth file
// cannot miss them: the scene's ray and its neighbours two degrees around hit
// the same face, 1.5 to 6 m away, at mid height.
std::vector<Vec3> wallPoints(const sim::Scene& scene, const Vec3& from)
{
  std::vector<Vec3> out;
  const auto ray = [](double az, double el) {
    return Vec3{std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
  };
  for (int a = 0; a < 72; ++a)
    for (double elDeg : {-12.0, 8.0}) {
      const double az = a * 5 * M_PI / 180, el = elDeg * M_PI / 180, step = 2 * M_PI / 180;
      const Vec3 d = ray(az, el);
      const auto hit = scene.intersect(from, d, 0.3, 30);
      if (!hit || hit->t < 1.5 || hit->t > 6 || std::fabs(talvex::dot(d, hit->normal)) < 0.85)
        continue;
      bool flat = true;
      const std::pair<double, double> around[] = {{step, 0}, {-step, 0}, {0, step}, {0, -step}};
      for (const auto& [da, de] : around) {
        const auto near = scene.intersect(from, ray(az + da, el + de), 0.3, 30);
        flat = flat && near && near->box == hit->box && talvex::dot(near->normal, hit->normal) > 0.99;
      }
      if (flat)
        out.push_back(from + d * hit->t);
    }
  return out;
}

TEST(EngineTourPage, InHeadlessChromium)
{
  const EngineTour& t = engineTour();
  ASSERT_TRUE(t.failure.empty()) << t.failure;
  ASSERT_EQ(t.built, 6);
  ASSERT_EQ(t.nodes.size(), 6u);
  Visite360Page::ecrire(t.tour);

  // Two pairs of wall points seen from the first node, 1.5 m apart or more.
  const Node& n0 = t.nodes.front();
  const Vec3 centre{n0.p[0], n0.p[1], n0.p[2]};
  const std::vector<Vec3> walls = wallPoints(t.scene, centre);
  ASSERT_GE(walls.size(), 4u);
  std::vector<std::pair<TourView, TourView>> pairs;
  std::vector<double> truths;
  const auto view = [&](const Vec3& w) { return tourViewOf(n0.p, n0.q, {w.x, w.y, w.z}); };
  for (size_t i = 0; i < walls.size() && pairs.size() < 2; i += walls.size() / 2)
    for (size_t j = i + 1; j < walls.size(); ++j)
      if (talvex::norm(walls[j] - walls[i]) > 1.5) {
        pairs.push_back({view(walls[i]), view(walls[j])});
        truths.push_back(talvex::norm(walls[j] - walls[i]));
        break;
      }
  ASSERT_EQ(pairs.size(), 2u);

  TourServing serving;
  const QString address = serving.servir(t.tour) + "&lang=de";
  const QString shots = QString::fromStdString(quarlis::testing::binaryPath("app/visite360_shots"));
  QDir().mkpath(shots);
  std::string error;
  const QJsonObject r = runTourPage(address, shots, "engine_", pairs, error);
  ASSERT_TRUE(error.empty()) << error;
  expectTourPageWorks(r);
  const QJsonArray results = r["measure"]["results"].toArray();
  ASSERT_EQ(results.size(), 2);
  for (size_t k = 0; k < 2; ++k) {
    // The depth files are the cloud's nearest points: range noise of 2 cm.
    EXPECT_NEAR(results[qsizetype(k)].toDouble(), truths[k], 0.05) << k;
    std::printf("distance %zu: %.3f m on the page, %.3f m in the scene\n", k, results[qsizetype(k)].toDouble(), truths[k]);
  }
  // Every hot spot reaches its scene, and every scene has one.
  const QJsonArray visits = r["hotspots"]["visits"].toArray();
  QSet<QString> from, to;
  for (const QJsonValue& v : visits) {
    const QStringList ends = v.toString().split('>');
    ASSERT_EQ(ends.size(), 2);
    from.insert(ends[0]);
    to.insert(ends[1]);
  }
  const qsizetype scenes = r["load"]["scenes"].toArray().size();
  EXPECT_GE(scenes, 3);
  EXPECT_EQ(from.size(), scenes) << QJsonDocument(visits).toJson().toStdString();
  EXPECT_EQ(to.size(), scenes) << QJsonDocument(visits).toJson().toStdString();
}

}  // namespace
}  // namespace quarlis::app
