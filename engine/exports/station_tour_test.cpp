// The station tour through doduz_build_tour after a scansim station walk
// extracted on the VARU road (the real runner replaying the truth), and the
// tour's own rules on small hand-made cases.
#include "engine/exports/station_tour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <sstream>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/interface/options.h"
#include "engine/core/interface/stores.h"
#include "engine/core/io/jpeg_codec.h"
#include "engine/extraction/varu_config.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/scene.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
namespace ST = StationTour;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
constexpr double kPi = std::numbers::pi;

struct Built {
    int32_t n = 0;
    std::string log;
};

Built tour(const std::string& cloud, const std::string& scan, const std::string& out) {
    ::testing::internal::CaptureStderr();
    Built b;
    b.n = doduz_build_tour(cloud.c_str(), scan.c_str(), out.c_str());
    b.log = ::testing::internal::GetCapturedStderr();
    return b;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The tour camera of one station photo, as scansim rendered it.
struct TruthPhoto {
    int k = 0;
    double t = 0;
    Vec3 centre;
    Mat3 c2w;
};

std::vector<TruthPhoto> readTruthPhotos(const std::string& path) {
    std::vector<TruthPhoto> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        TruthPhoto p;
        f >> p.k >> p.t >> p.centre.x >> p.centre.y >> p.centre.z;
        for (Vec3* c : {&p.c2w.c0, &p.c2w.c1, &p.c2w.c2}) f >> c->x >> c->y >> c->z;
        out.push_back(p);
    }
    return out;
}

// A node of nodes.json as Python's json module reads it.
struct Node {
    int i = 0;
    double t = 0;
    std::string img, depth;
    Vec3 p;
    Mat3 R;
};

std::vector<Node> readNodes(const std::string& nodesJson) {
    const auto run = runPython(R"(
import sys, json
d = json.load(open(sys.argv[1], encoding='utf-8'))
assert d['standard'] == 1 and len(d['trajectory']) > 0
for n in d['nodes']:
    print(n['i'], n['t'], n['img'], n.get('d', '-'), *n['p'], *n['q'])
)",
                               {nodesJson}, "python3");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Node> nodes;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        Node n;
        Quaternion q;
        f >> n.i >> n.t >> n.img >> n.depth >> n.p.x >> n.p.y >> n.p.z >> q.w >> q.x >> q.y >> q.z;
        n.R = Mat3::fromQuaternion(q);
        nodes.push_back(n);
    }
    return nodes;
}

double angleDeg(const Mat3& a, const Mat3& b) { return norm(logSO3(a.transpose().mul(b))) * 180 / kPi; }

// The direction of a pixel centre of a W x H panorama in the node's camera
// frame: columns towards -x from +z, row 0 towards +y.
Vec3 pixelRay(double u, double v, int64_t W, int64_t H) {
    const double a = (u / W - 0.5) * 2 * kPi, e = -(v / H - 0.5) * kPi;
    return {-std::sin(a) * std::cos(e), std::sin(e), std::cos(a) * std::cos(e)};
}

std::optional<std::pair<double, double>> pixelOf(const Vec3& c, int64_t W, int64_t H) {
    const double d = norm(c);
    if (d <= 0) return std::nullopt;
    return std::pair{(std::atan2(-c.x, c.z) / (2 * kPi) + 0.5) * W, (std::asin(c.y / d) / -kPi + 0.5) * H};
}

// Squares painted on the walls well above and below the camera, so that a
// panorama turned upside down or mirrored puts them off their pixels.
std::vector<quarlis::scansim::PaintedMarker> tourMarkers(const quarlis::scansim::Scene& scene) {
    std::vector<quarlis::scansim::PaintedMarker> out;
    for (const auto& b : scene.boxes()) {
        if (b.surface != quarlis::scansim::Surface::Diffuse || b.lo.z > 0.3 || b.hi.z < 2.5 || b.hi.z - b.lo.z > 4)
            continue;
        for (int axis : {0, 1}) {
            const int along = 1 - axis;
            if (std::fabs(b.hi[axis] - b.lo[axis] - 0.2) > 1e-6 || b.hi[along] - b.lo[along] < 1.2) continue;
            int k = 0;
            for (double u = b.lo[along] + 0.5; u <= b.hi[along] - 0.5; u += 1.3, ++k)
                for (double face : {b.lo[axis], b.hi[axis]}) {
                    Vec3 c;
                    c[axis] = face;
                    c[along] = u;
                    c.z = k % 2 ? 0.55 : 2.35;
                    out.push_back({c, axis, 0.15});
                }
        }
    }
    return out;
}

class StationTourScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "visite";
        o.stations = 2;
        o.stationPresses = true;
        o.stationStillSeconds = 4;
        o.stationPhotoWidth = 2048;
        o.pointsPerSweep = 6000;
        o.operatorVisible = false;  // the operator stands beside the tripod: nothing of the scene's truth
        o.writeLabels = false;
        scene_ = new quarlis::scansim::Scene(quarlis::scansim::makeBuilding(o.storeys, o.seed, o.attic));
        o.markers = tourMarkers(*scene_);
        for (const auto& m : o.markers) scene_->addMarker(m);
        scene_->build();
        const auto made = quarlis::scansim::generateScan(dir_->file("scan"), o);
        ASSERT_TRUE(made.ok) << made.error;

        EngineOptions::reset();
        setEnvVar("DODUZ_VARU_LOOP_WAIT", "0");
        setEnvVar("XDG_DATA_HOME", dir_->file("home"));
        VaruBridge::resetUserRunnerSettingsForTesting();
        const std::string runner = dir_->file("home/runner");
        fs::create_directories(runner);
        fs::create_symlink(GORRAN_PATH, runner + "/gorran");
        fs::copy(VARU_CONFIG_DIR, runner + "/config-doduz", fs::copy_options::recursive);
        writeFile(runner + "/config-doduz/scripted.json",
                  R"({"trajectory": ")" + dir_->file("scan/truth/truth.tum") + R"(", "lag": 3, "submap_frames": 10})");
        setEnvVar("DODUZ_VARU_BIN", runner + "/gorran");
        ::testing::internal::CaptureStderr();
        const int64_t h = doduz_extract_bag(made.bagPath.c_str(), 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME", "DODUZ_VARU_STATION_PRESSES"})
            setEnvVar(v, std::nullopt);
        ASSERT_GE(h, 1) << log;
        ASSERT_GT(doduz_save_cloud(h, dir_->file("scan/visite.ply").c_str(), 1, 0), 10000);
        traj_ = new std::vector<TrajPose>(TrajStore::get());
        stations_ = new std::vector<StationInfo>(StationStore::get());
        ASSERT_EQ(stations_->size(), 2u) << log;
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete scene_;
        delete traj_;
        delete stations_;
    }
    void SetUp() override {
        // Each test finds the extraction's stores as it left them.
        TrajStore::set(*traj_);
        StationStore::set(*stations_);
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    static TempDir* dir_;
    static quarlis::scansim::Scene* scene_;
    static std::vector<TrajPose>* traj_;
    static std::vector<StationInfo>* stations_;
};
TempDir* StationTourScan::dir_ = nullptr;
quarlis::scansim::Scene* StationTourScan::scene_ = nullptr;
std::vector<TrajPose>* StationTourScan::traj_ = nullptr;
std::vector<StationInfo>* StationTourScan::stations_ = nullptr;

TEST_F(StationTourScan, PanoramasSitOnTheCloud) {
    TempDir out;
    const Built b = tour(file("scan/visite.ply"), file("scan"), out.path());
    ASSERT_EQ(b.n, 2) << b.log;
    EXPECT_TRUE(contains(b.log, "visite : 2 panoramas de station posés (cap constant -5.2°)\n")) << b.log;
    EXPECT_TRUE(contains(b.log, "visite : station 1 — montage rigide : écart à « cap + droite » ")) << b.log;
    // The extracted cloud has no colours: no minimap, and the line says why.
    EXPECT_TRUE(contains(b.log, "visite : plan de dessus impossible — nuage sans couleurs (0/")) << b.log;
    const std::string tourDir = out.file("Visite virtuelle");
    EXPECT_FALSE(fs::exists(out.file("streetview")));

    const auto truth = readTruthPhotos(file("scan/truth/station_photos.csv"));
    ASSERT_EQ(truth.size(), 2u);
    const auto nodes = readNodes(tourDir + "/nodes.json");
    ASSERT_EQ(nodes.size(), 2u);
    // The truth camera turned half a turn about its optical axis: x left, y up.
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const Node& n = nodes[k];
        EXPECT_EQ(n.img, k ? "eq00001.jpg" : "eq00000.jpg");
        EXPECT_EQ(n.depth, k ? "eq00001.depth" : "eq00000.depth");
        EXPECT_NEAR(n.t, truth[k].t, 0.001);
        EXPECT_LT(norm(n.p - truth[k].centre), 0.02) << n.p.x << " " << n.p.y << " " << n.p.z;
        const Mat3 viewer(-truth[k].c2w.c0, -truth[k].c2w.c1, truth[k].c2w.c2);
        EXPECT_LT(angleDeg(n.R, viewer), 0.2);
    }

    // Depth along every pixel's ray against the scene's own ray cast, compared by numpy.
    std::vector<std::string> args;
    for (const Node& n : nodes) {
        std::vector<float> truthDepth(1024 * 512, 0.0f);
        for (int v = 0; v < 512; ++v)
            for (int u = 0; u < 1024; ++u) {
                const Vec3 dir = n.R.apply(pixelRay(u + 0.5, v + 0.5, 1024, 512));
                if (const auto hit = scene_->intersect(n.p, dir, 0.3, 35.0)) truthDepth[size_t(v) * 1024 + u] = float(hit->t);
            }
        const std::string path = out.file(n.depth + ".truth");
        writeFile(path, std::string(reinterpret_cast<const char*>(truthDepth.data()), truthDepth.size() * 4));
        args.push_back(tourDir + "/" + n.depth);
        args.push_back(path);
    }
    const auto depth = runPython(R"(
import sys, struct, numpy as np
for raster, truth in zip(sys.argv[1::2], sys.argv[2::2]):
    b = open(raster, 'rb').read()
    assert b[:4] == b'RVDP'
    w, h = struct.unpack('<HH', b[4:8])
    assert len(b) == 8 + 2 * w * h
    d = np.frombuffer(b, '<u2', offset=8).reshape(h, w).astype(np.float64) / 1000
    t = np.fromfile(truth, '<f4').reshape(h, w)
    both = (d > 0) & (t > 0)
    err = np.abs(d - t)[both]
    print(w, h, both.sum(), '%.4f' % np.median(err), '%.4f' % np.mean(err < 0.05), '%.4f' % (both.sum() / (t > 0).sum()))
)",
                                 args, "python3-numpy");
    ASSERT_EQ(depth.exitCode, 0) << depth.err;
    std::istringstream dl(depth.out);
    for (std::string line; std::getline(dl, line);) {
        int w = 0, h = 0;
        long long both = 0;
        double median = 1, within = 0, covered = 0;
        std::istringstream(line) >> w >> h >> both >> median >> within >> covered;
        EXPECT_EQ(w, 1024);
        EXPECT_EQ(h, 512);
        // The nearest point of a pixel against the ray through its centre:
        // range noise and depth edges, a few centimetres.
        EXPECT_LT(median, 0.03) << line;
        EXPECT_GT(within, 0.85) << line;
        EXPECT_GT(covered, 0.4) << line;
        std::printf("[ depth ] %s\n", line.c_str());
    }

    // The painted markers: where the node puts them in the panorama, the
    // picture shows magenta and the depth raster their distance.
    struct Seen {
        size_t node;
        double u, v, dist;
    };
    std::vector<Seen> seen;
    std::vector<std::string> pixelArgs;
    for (size_t k = 0; k < nodes.size(); ++k)
        for (const auto& m : scene_->markers()) {
            const Vec3 to = m.centre - nodes[k].p;
            const double dist = norm(to);
            const auto hit = scene_->intersect(nodes[k].p, to / dist, 0.3, 20.0);
            if (!hit || std::fabs(hit->t - dist) > 0.01 || std::fabs(to[m.axis] / dist) < 0.4) continue;
            const auto px = pixelOf(nodes[k].R.transpose().apply(to), 2048, 1024);
            seen.push_back({k, px->first, px->second, dist});
            pixelArgs.push_back(tourDir + "/" + nodes[k].img + ":" + std::to_string(int(px->first)) + ":" +
                                std::to_string(int(px->second)));
        }
    ASSERT_GE(seen.size(), 6u);
    const auto pixels = runPython(R"(
import sys
from PIL import Image
ims = {}
for a in sys.argv[1:]:
    path, u, v = a.rsplit(':', 2)
    im = ims.setdefault(path, Image.open(path).convert('RGB'))
    assert im.size == (2048, 1024)
    print(*im.getpixel((int(u), int(v))))
)",
                                  pixelArgs, "python3-pil");
    ASSERT_EQ(pixels.exitCode, 0) << pixels.err;
    std::istringstream pl(pixels.out);
    int magenta = 0, depthOk = 0, depthSeen = 0;
    for (const Seen& s : seen) {
        int r = 0, g = 0, bl = 0;
        pl >> r >> g >> bl;
        magenta += r > 170 && g < 110 && bl > 170;
        // The depth raster is half the picture's size.
        const std::string raster = readFile(tourDir + "/" + nodes[s.node].depth);
        const size_t at = 8 + 2 * (size_t(s.v / 2) * 1024 + size_t(s.u / 2));
        const double mm = uint8_t(raster[at]) | uint8_t(raster[at + 1]) << 8;
        depthSeen += mm > 0;
        depthOk += mm > 0 && std::fabs(mm / 1000 - s.dist) < 0.05;
    }
    std::printf("[ markers ] %d of %zu markers on magenta pixels; %d of the %d the depth raster covers at their "
                "distance\n", magenta, seen.size(), depthOk, depthSeen);
    EXPECT_GE(magenta, int(seen.size()) - 1);
    EXPECT_GE(depthSeen, int(seen.size()) / 2);
    EXPECT_EQ(depthOk, depthSeen);
}

}  // namespace
}  // namespace talvex
