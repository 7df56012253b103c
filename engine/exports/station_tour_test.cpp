// The station tour through doduz_build_tour after a scansim station walk
// extracted on the VARU road (the real runner replaying the truth), and the
// tour's own rules on small hand-made cases.
#include "engine/exports/station_tour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <functional>
#include <random>
#include <sstream>
#include <unistd.h>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/io/jpeg_codec.h"
#include "engine/extraction/varu_config.h"
#include "engine/interface/options.h"
#include "engine/interface/stores.h"
#include "talvex.h"
#include "testing/build_paths.h"
#include "testing/peers.h"
#include "testing/replay_runner.h"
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

// The result of one run through the C entry point. log holds what the call wrote to stderr from
// start to end, so comparing it for equality also proves that no further message was printed.
struct Built {
    int32_t n = 0;
    std::string log;
};

// The trajectory and the stations are not parameters: doduz_build_tour takes them from TrajStore
// and StationStore, which a test has to fill beforehand. The captured text must be fetched before
// the next capture starts, as the test library allows one stderr capture at a time.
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
    // The columns are the camera's axes in the world: x right, y down, z forward. Tests negate the
    // first two before comparing with a node, whose camera has x left and y up.
    Mat3 c2w;
};

// Reads 14 numbers per row, separated by blanks in spite of the .csv name: k, the time, three for
// the centre and nine for the rotation. Empty rows and rows starting with # are skipped.
std::vector<TruthPhoto> readTruthPhotos(const std::string& path) {
    std::vector<TruthPhoto> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        TruthPhoto p;
        f >> p.k >> p.t >> p.centre.x >> p.centre.y >> p.centre.z;
        // The nine numbers fill the matrix column by column. Taken row by row they would give the
        // transpose, which for a rotation is its inverse.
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

// Reads the node list through an independent JSON parser, which proves that the file is valid
// JSON. The script also requires standard 1 and a trajectory that is not empty, then prints one
// node per row with its fields separated by blanks. A node without depth prints "-", so the fields
// after it keep their place.
std::vector<Node> readNodes(const std::string& nodesJson) {
    const auto run = runPython(R"(
import sys, json
d = json.load(open(sys.argv[1], encoding='utf-8'))
assert d['standard'] == 1 and len(d['trajectory']) > 0
for n in d['nodes']:
    print(n['i'], n['t'], n['img'], n.get('d', '-'), *n['p'], *n['q'])
)",
                               {nodesJson}, "python3");
    // A fatal assertion cannot be used in a function that returns a value. A script that fails is
    // recorded here, and the tests' own checks on the node count stop them before they index a
    // short list.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Node> nodes;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        Node n;
        Quaternion q;
        // The quaternion is written w first, then x, y, z.
        f >> n.i >> n.t >> n.img >> n.depth >> n.p.x >> n.p.y >> n.p.z >> q.w >> q.x >> q.y >> q.z;
        n.R = Mat3::fromQuaternion(q);
        nodes.push_back(n);
    }
    return nodes;
}

// The length of the rotation vector of the relative rotation is the angle between the two
// orientations, in degrees from 0 to 180, whichever comes first.
double angleDeg(const Mat3& a, const Mat3& b) { return norm(logSO3(a.transpose().mul(b))) * 180 / kPi; }

// The direction of a pixel centre of a W x H panorama in the node's camera
// frame: columns towards -x from +z, row 0 towards +y.
Vec3 pixelRay(double u, double v, int64_t W, int64_t H) {
    // The middle of the panorama gives a = 0 and e = 0, the ray (0, 0, 1). At u = 3W/4, a is a
    // quarter turn and the ray is (-1, 0, 0); at v = 0, e is a quarter turn and the ray is (0, 1,
    // 0).
    const double a = (u / W - 0.5) * 2 * kPi, e = -(v / H - 0.5) * kPi;
    return {-std::sin(a) * std::cos(e), std::sin(e), std::cos(a) * std::cos(e)};
}

// The inverse of pixelRay for a vector of any length, in fractional pixels. In a 2048 x 1024
// picture (-1, 0, 0) lands at u = 1536, v = 512. A zero vector has no direction and gives no
// pixel.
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
        // Keeps diffuse boxes that start no higher than 0.3 m, reach at least 2.5 m and are at
        // most 4 m tall. Both marker heights used below, 0.55 and 2.35 m, therefore lie on the
        // box.
        if (b.surface != quarlis::scansim::Surface::Diffuse || b.lo.z > 0.3 || b.hi.z < 2.5 || b.hi.z - b.lo.z > 4)
            continue;
        for (int axis : {0, 1}) {
            const int along = 1 - axis;
            // axis is the direction across the wall, which must be 0.2 m thick, with a tolerance
            // for rounding. The length of 1.2 m leaves room for at least one marker once 0.5 m is
            // kept free at both ends.
            if (std::fabs(b.hi[axis] - b.lo[axis] - 0.2) > 1e-6 || b.hi[along] - b.lo[along] < 1.2) continue;
            int k = 0;
            // A wall from 0 to 4 m gets markers at 0.5, 1.8 and 3.1 m; the next, at 4.4, is past
            // the limit of 3.5. Both faces receive the same positions, so the wall is marked from
            // either side.
            for (double u = b.lo[along] + 0.5; u <= b.hi[along] - 0.5; u += 1.3, ++k)
                for (double face : {b.lo[axis], b.hi[axis]}) {
                    Vec3 c;
                    c[axis] = face;
                    c[along] = u;
                    // Neighbours alternate between high and low, starting high, so a flipped
                    // panorama cannot match by symmetry.
                    c.z = k % 2 ? 0.55 : 2.35;
                    out.push_back({c, axis, 0.15});
                }
        }
    }
    return out;
}

// Simulating and extracting a scan is slow, so it is done once and shared through static members.
// The tests read the shared folder and write into temporary folders of their own. What they may
// change is the content of the two global stores, which is why copies are kept here and put back
// before each test.
class StationTourScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        quarlis::scansim::ScanSimOptions o;
        o.scanName = "visite";
        o.stations = 2;
        o.stationPresses = true;
        o.stationStillSeconds = 4;
        // The marker check below relies on this width: it asserts pictures of 2048 x 1024 and
        // halves their coordinates to reach the 1024 x 512 depth raster.
        o.stationPhotoWidth = 2048;
        o.pointsPerSweep = 6000;
        o.operatorVisible = false;  // the operator stands beside the tripod: nothing of the scene's truth
        o.writeLabels = false;
        // generateScan receives the options and not this scene, so the building is made here from
        // the same storeys, seed and attic. The markers likewise go both into the options and into
        // the scene, before build(). A difference between the two would make the ray casts below
        // compare against another building.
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
        // The runner replays the trajectory that generateScan has just written, so it has to be
        // made after the scan. With the true poses replayed, the tight tolerances of the tests
        // measure the tour rather than the odometry.
        const std::string runner = dir_->file("home/runner");
        quarlis::testing::makeReplayRunner(runner, quarlis::testing::gorranProgram(), quarlis::testing::varuConfigDir(), dir_->file("scan/truth/truth.tum"));
        setEnvVar("DODUZ_VARU_BIN", runner + "/gorran");
        ::testing::internal::CaptureStderr();
        const int64_t h = doduz_extract_bag(made.bagPath.c_str(), 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Cleared before the assertions, because a fatal one returns at once and would leave the
        // variables set for the tests that follow.
        for (const char* v : {"DODUZ_VARU_LOOP_WAIT", "DODUZ_VARU_BIN", "XDG_DATA_HOME", "DODUZ_VARU_STATION_PRESSES"})
            setEnvVar(v, std::nullopt);
        ASSERT_GE(h, 1) << log;
        ASSERT_GT(doduz_save_cloud(h, dir_->file("scan/visite.ply").c_str(), 1, 0), 10000);
        // Copied out of the global stores, since tests empty or replace their content.
        traj_ = new std::vector<TrajPose>(TrajStore::get());
        stations_ = new std::vector<StationInfo>(StationStore::get());
        ASSERT_EQ(stations_->size(), 2u) << log;
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when the setup stopped before
        // it had filled every member.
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

// Checks one build in three independent ways: the node poses against the simulator's truth, the
// depth rasters against ray casts, and painted markers through both picture and raster. Poses
// alone would pass with a mirrored picture; the markers tie the pixels to the node.
TEST_F(StationTourScan, PanoramasSitOnTheCloud) {
    TempDir out;
    const Built b = tour(file("scan/visite.ply"), file("scan"), out.path());
    ASSERT_EQ(b.n, 2) << b.log;
    EXPECT_TRUE(contains(b.log, "visite : 2 panoramas de station posés (cap constant -5.2°)\n")) << b.log;
    EXPECT_TRUE(contains(b.log, "visite : station 1 — montage rigide : écart à « cap + droite » ")) << b.log;
    // The extracted cloud has no colours: no minimap, and the line says why.
    EXPECT_TRUE(contains(b.log, "visite : plan de dessus impossible — nuage sans couleurs (0/")) << b.log;
    const std::string tourDir = out.file("Visite virtuelle");
    // The staging folder is removed with a call that fails on a folder with content, so its
    // absence shows that everything in it was moved.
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
        // Nodes follow the shots in time order. Equal times confirm that entry k is the same shot
        // in both lists, which the pose comparisons rely on.
        EXPECT_NEAR(n.t, truth[k].t, 0.001);
        EXPECT_LT(norm(n.p - truth[k].centre), 0.02) << n.p.x << " " << n.p.y << " " << n.p.z;
        const Mat3 viewer(-truth[k].c2w.c0, -truth[k].c2w.c1, truth[k].c2w.c2);
        // The tolerance is small against the likely mistakes: a wrong sign on the 5.2 degree
        // heading offset would show as 10.4 degrees, and a missing half turn about the optical
        // axis as 180.
        EXPECT_LT(angleDeg(n.R, viewer), 0.2);
    }

    // Depth along every pixel's ray against the scene's own ray cast, compared by numpy.
    std::vector<std::string> args;
    for (const Node& n : nodes) {
        // Zero stands for no surface, as in the depth raster, and the script leaves such pixels
        // out of the error.
        std::vector<float> truthDepth(1024 * 512, 0.0f);
        for (int v = 0; v < 512; ++v)
            for (int u = 0; u < 1024; ++u) {
                // The ray goes through the pixel's centre, hence the halves, and the node's
                // rotation turns it from the camera frame into the world.
                const Vec3 dir = n.R.apply(pixelRay(u + 0.5, v + 0.5, 1024, 512));
                if (const auto hit = scene_->intersect(n.p, dir, 0.3, 35.0)) truthDepth[size_t(v) * 1024 + u] = float(hit->t);
            }
        const std::string path = out.file(n.depth + ".truth");
        // Raw floats in the host's byte order. The script reads them as little-endian, so the test
        // expects a little-endian machine.
        writeFile(path, std::string(reinterpret_cast<const char*>(truthDepth.data()), truthDepth.size() * 4));
        args.push_back(tourDir + "/" + n.depth);
        args.push_back(path);
    }
    // The arguments come in pairs, raster then truth. A raster is a 4-byte tag, width and height
    // as 16-bit numbers, then 16-bit millimetres row by row: 8 + 2 * 1024 * 512 = 1048584 bytes.
    // The script prints the size, the number of pixels with both depths, the median error, the
    // share within 5 cm and the share of true surface covered.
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
        // The starting values fail the checks below, so a row that is cut short cannot pass.
        double median = 1, within = 0, covered = 0;
        std::istringstream(line) >> w >> h >> both >> median >> within >> covered;
        EXPECT_EQ(w, 1024);
        EXPECT_EQ(h, 512);
        // The nearest point of a pixel against the ray through its centre:
        // range noise and depth edges, a few centimetres.
        EXPECT_LT(median, 0.03) << line;
        EXPECT_GT(within, 0.85) << line;
        // Coverage is tested as well, because a nearly empty raster could have a perfect median on
        // the few pixels it fills.
        EXPECT_GT(covered, 0.4) << line;
        std::printf("[ depth ] %s\n", line.c_str());
    }

    // The painted markers: where the node puts them in the panorama, the
    // picture shows magenta and the depth raster their distance.
    struct Seen {
        size_t node;
        // u and v are pixels of the 2048 x 1024 picture; dist is in metres from the node's centre.
        double u, v, dist;
    };
    std::vector<Seen> seen;
    std::vector<std::string> pixelArgs;
    for (size_t k = 0; k < nodes.size(); ++k)
        for (const auto& m : scene_->markers()) {
            const Vec3 to = m.centre - nodes[k].p;
            const double dist = norm(to);
            const auto hit = scene_->intersect(nodes[k].p, to / dist, 0.3, 20.0);
            // Drops markers out of range, markers hidden behind something (the ray stops more than
            // 1 cm from them) and markers seen at a grazing angle. The last limit, a cosine of
            // 0.4, is about 66 degrees from the wall's normal, beyond which the square is too
            // narrow in the picture.
            if (!hit || std::fabs(hit->t - dist) > 0.01 || std::fabs(to[m.axis] / dist) < 0.4) continue;
            // The transpose takes the world vector into the camera frame. The result is used
            // without a test because the marker was hit at 0.3 m or more, so the vector is not
            // zero.
            const auto px = pixelOf(nodes[k].R.transpose().apply(to), 2048, 1024);
            seen.push_back({k, px->first, px->second, dist});
            // The script splits from the right at the last two colons, so a colon in the path does
            // no harm. It answers in argument order, which is how the reading loop below pairs
            // colours with seen.
            pixelArgs.push_back(tourDir + "/" + nodes[k].img + ":" + std::to_string(int(px->first)) + ":" +
                                std::to_string(int(px->second)));
        }
    // One miss is tolerated further down, which would mean little with only a few markers.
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
        // The limits are wide because shading and JPEG compression shift the painted colour.
        magenta += r > 170 && g < 110 && bl > 170;
        // The depth raster is half the picture's size.
        const std::string raster = readFile(tourDir + "/" + nodes[s.node].depth);
        // For u = 1536.4 and v = 512.7 the raster pixel is column 768 of row 256, at byte 8 + 2 *
        // (256 * 1024 + 768) = 525832.
        const size_t at = 8 + 2 * (size_t(s.v / 2) * 1024 + size_t(s.u / 2));
        // Low byte first: 0xB8 then 0x0B is 184 + 11 * 256 = 3000 mm. The casts matter because
        // char may be signed, and a byte from 0x80 up would then turn the value negative.
        const double mm = uint8_t(raster[at]) | uint8_t(raster[at + 1]) << 8;
        depthSeen += mm > 0;
        depthOk += mm > 0 && std::fabs(mm / 1000 - s.dist) < 0.05;
    }
    std::printf("[ markers ] %d of %zu markers on magenta pixels; %d of the %d the depth raster covers at their "
                "distance\n", magenta, seen.size(), depthOk, depthSeen);
    EXPECT_GE(magenta, int(seen.size()) - 1);
    EXPECT_GE(depthSeen, int(seen.size()) / 2);
    // Missing depth is tolerated up to half of the markers, but a depth that is present must be
    // right for each of them.
    EXPECT_EQ(depthOk, depthSeen);
}

// Indoors, asked for, the sky alignment finds too little sky, or pale walls
// taken for sky that match nothing in the cloud: it says so, station by
// station, and keeps the mounting model's orientation.
TEST_F(StationTourScan, SkyAlignmentIndoorsKeepsTheMount) {
    TempDir out;
    setEnvVar("DODUZ_VISITE_CIEL", "1");
    const Built b = tour(file("scan/visite.ply"), file("scan"), out.path());
    // Unset before the first fatal assertion, so that a failure here does not switch the alignment
    // on for later tests.
    setEnvVar("DODUZ_VISITE_CIEL", std::nullopt);
    ASSERT_EQ(b.n, 2) << b.log;
    for (const std::string station : {"1", "2"})
        EXPECT_TRUE(contains(b.log, "visite : station " + station + " — pas assez de ciel (") ||
                    contains(b.log, "visite : station " + station + " — ciel "))
            << b.log;
    const auto truth = readTruthPhotos(file("scan/truth/station_photos.csv"));
    const auto nodes = readNodes(out.file("Visite virtuelle/nodes.json"));
    ASSERT_EQ(nodes.size(), 2u);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_LT(angleDeg(nodes[k].R, Mat3(-truth[k].c2w.c0, -truth[k].c2w.c1, truth[k].c2w.c2)), 0.2);
}

// A scan folder of the user's own: the index, photos in photos360 and in
// "Visite virtuelle", and what else the user keeps there.
struct UserScan {
    std::string dir;
    // Creates the tour folder up front, so a build that writes into this scan folder meets an
    // existing directory with files in it.
    explicit UserScan(const std::string& d) : dir(d) {
        fs::create_directories(dir + "/photos360");
        fs::create_directories(dir + "/Visite virtuelle");
    }
    void index(const std::string& text) const { writeFile(dir + "/photos360/index.csv", text); }
    void put(const std::string& name, const std::string& bytes) const {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        writeFile(dir + "/" + name, bytes);
    }
};

// Makes one index row: line("s0", 110.2, 1) gives "s0;110.200;1" and a line feed. Times are
// rounded to the millisecond.
std::string line(const std::string& name, double t, int station) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ";%.3f;%d\n", t, station);
    return name + buf;
}

TEST_F(StationTourScan, RebuildKeepsTheUsersFiles) {
    const auto truth = readTruthPhotos(file("scan/truth/station_photos.csv"));
    const std::string photo1 = readFile(file("scan/photos360/station_1_equirect.jpg"));
    const std::string photo2 = readFile(file("scan/photos360/station_2_equirect.jpg"));
    TempDir dir;
    {
        SCOPED_TRACE("the scan folder as the output, a photo read from Visite virtuelle");
        const UserScan u(dir.file("scan"));
        u.index(line("station_1", truth[0].t, 1) + line("ma_photo", truth[1].t, 2));
        u.put("photos360/station_1_equirect.jpg", photo1);
        u.put("Visite virtuelle/ma_photo.jpg", photo2);
        u.put("Visite virtuelle/notes.txt", "à garder");
        u.put("Visite virtuelle/index.html", "<html></html>");
        // A name the tour uses itself. Two shots give eq00000 and eq00001, so this file is not
        // overwritten by the new build and disappears only if leftovers of earlier tours are
        // deleted.
        u.put("Visite virtuelle/eq00007.jpg", "an earlier build's panorama");
        u.put("Visite virtuelle/eq00007.depth", "RVDP");
        // The second round starts from the first one's result. It has to replace that tour and
        // still read ma_photo from the folder it is writing to.
        for (int build = 0; build < 2; ++build) {
            const Built b = tour(file("scan/visite.ply"), u.dir, u.dir);
            ASSERT_EQ(b.n, 2) << b.log;
            EXPECT_FALSE(contains(b.log, "renommage")) << b.log;
            EXPECT_EQ(readFile(u.dir + "/Visite virtuelle/ma_photo.jpg"), photo2);
            EXPECT_EQ(readFile(u.dir + "/Visite virtuelle/notes.txt"), "à garder");
            EXPECT_EQ(readFile(u.dir + "/Visite virtuelle/index.html"), "<html></html>");
            EXPECT_FALSE(fs::exists(u.dir + "/Visite virtuelle/eq00007.jpg"));
            EXPECT_FALSE(fs::exists(u.dir + "/Visite virtuelle/eq00007.depth"));
            EXPECT_EQ(readFile(u.dir + "/Visite virtuelle/eq00001.jpg"), photo2);  // placed as shot, not mirrored
            EXPECT_EQ(readNodes(u.dir + "/Visite virtuelle/nodes.json").size(), 2u);
            EXPECT_FALSE(fs::exists(u.dir + "/streetview"));
        }
    }
    {
        SCOPED_TRACE("a photo of the user's under a panorama's name");
        const UserScan u(dir.file("scan2"));
        // The index makes eq00001.jpg an input, while the second panorama is staged under the same
        // name. The move is refused before anything is deleted or renamed, so the photo survives
        // and the finished tour stays in streetview, still counted as two panoramas.
        u.index(line("station_1", truth[0].t, 1) + line("eq00001", truth[1].t, 2));
        u.put("photos360/station_1_equirect.jpg", photo1);
        u.put("Visite virtuelle/eq00001.jpg", photo2);
        const Built b = tour(file("scan/visite.ply"), u.dir, u.dir);
        EXPECT_EQ(b.n, 2) << b.log;
        EXPECT_TRUE(contains(b.log, "visite : renommage impossible (« eq00001.jpg » est une photo de la visite) — "
                                    "dossier « streetview » conservé\n"))
            << b.log;
        EXPECT_EQ(readFile(u.dir + "/Visite virtuelle/eq00001.jpg"), photo2);
        EXPECT_EQ(readNodes(u.dir + "/streetview/nodes.json").size(), 2u);
    }
}

TEST_F(StationTourScan, IndexNamesOnlyPhotosInThePhotoFolders) {
    const auto truth = readTruthPhotos(file("scan/truth/station_photos.csv"));
    const std::string photo = readFile(file("scan/photos360/station_1_equirect.jpg"));
    TempDir dir;
    // Photos outside the scan's three photo folders, where index lines point.
    writeFile(dir.file("dehors.jpg"), photo);
    writeFile(dir.file("dehors_equirect.jpg"), photo);
    fs::create_directories(dir.file("scan/photos360"));
    writeFile(dir.file("scan/dehors.jpg"), photo);
    writeFile(dir.file("scan/..jpg"), photo);
    // Without the refusal of "." and "..", both would end up as the stem "." and, with ".jpg"
    // added, name this very file. Its presence makes the empty list depend on the refusal and not
    // on a missing photo.
    writeFile(dir.file("scan/photos360/..jpg"), photo);
    const double t = truth[0].t;
    writeFile(dir.file("scan/photos360/index.csv"),
              line("../dehors", t, 1) + line("../../dehors", t, 1) + line("..", t, 1) + line(".", t, 1) +
                  line("photos360/..", t, 1) + line("../", t, 1) + line(dir.file("dehors"), t, 1));
    EXPECT_TRUE(ST::prises(dir.file("scan")).empty());
    const Built b = tour(file("scan/visite.ply"), dir.file("scan"), dir.file("out"));
    EXPECT_EQ(b.n, 0);
    EXPECT_EQ(b.log, "visite : aucune photo de station exploitable\n");
    // The build returns before it writes anything, so even the output folder is not created.
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST_F(StationTourScan, Failures) {
    const auto truth = readTruthPhotos(file("scan/truth/station_photos.csv"));
    TempDir dir;
    const std::string cloud = file("scan/visite.ply"), scan = file("scan");
    // Clouds in folders: the first .ply entry in listing order is read.
    fs::create_directories(dir.file("clouds1"));
    fs::copy_file(cloud, dir.file("clouds1/A.PLY"));
    writeFile(dir.file("clouds1/b.ply"), "not a cloud");
    fs::create_directories(dir.file("clouds2"));
    writeFile(dir.file("clouds2/a.ply"), "not a cloud");
    // In plain byte order B.PLY would come before a.ply. The case below expects a.ply to be read,
    // so letter case must not decide the order.
    fs::copy_file(cloud, dir.file("clouds2/B.PLY"));
    // Photos that do not decode, and a scan without an index.
    const UserScan broken(dir.file("broken"));
    broken.index(line("station_1", truth[0].t, 1) + line("station_2", truth[1].t, 2));
    broken.put("photos360/station_1.jpg", "\xff\xd8 not a whole JPEG");
    // A real photo cut after 5000 bytes, beside one that has just the JPEG start bytes followed by
    // text. Poses are worked out without decoding, so the mount is still logged for these shots
    // while no panorama is placed.
    broken.put("photos360/station_2.jpg", readFile(scan + "/photos360/station_2_equirect.jpg").substr(0, 5000));
    fs::create_directories(dir.file("empty"));
    // build needs two poses, because the nearest one is chosen between a pose and its predecessor.
    // With fewer it gives the same message as for missing photos.
    std::vector<TrajPose> onePose(traj_->begin(), traj_->begin() + 1);
    // Even with the margin of 8 s this window opens 92 s after the second shot.
    std::vector<StationInfo> farAway{{truth[1].t + 100, truth[1].t + 120}};

    struct Case {
        const char* name;
        std::string cloud, scan;
        // Changes the stores for one case, after they have been restored. An empty function leaves
        // them as they are.
        std::function<void()> setUp;
        int32_t n;
        std::string log;  // every line, or the start of the lines with `partial`
        bool partial = false;
    };
    const std::string panoramas0 = "visite : 0 panoramas de station posés (cap constant -5.2°)\n";
    const Case cases[] = {
        {"no trajectory", cloud, scan, [] { TrajStore::set({}); }, 0, "visite : pas de trajectoire en mémoire\n"},
        {"cloud file missing", dir.file("nope.ply"), scan, {}, 0,
         "visite : nuage illisible (" + dir.file("nope.ply") + ")\n"},
        {"a folder whose first .ply is the cloud", dir.file("clouds1"), scan, {}, 2,
         "visite : station 1 — montage rigide", true},
        {"a folder whose first .ply is no cloud", dir.file("clouds2"), scan, {}, 0,
         "visite : nuage illisible (" + dir.file("clouds2") + "/a.ply)\n"},
        {"a folder without a .ply", dir.file("empty"), scan, {}, 0,
         "visite : nuage illisible (" + dir.file("empty") + ")\n"},
        {"no photo index", cloud, dir.file("empty"), {}, 0, "visite : aucune photo de station exploitable\n"},
        {"one pose", cloud, scan, [&] { TrajStore::set(onePose); }, 0,
         "visite : aucune photo de station exploitable\n"},
        {"no shot in a station window", cloud, scan, [&] { StationStore::set(farAway); }, 0,
         "visite : aucune prise ne tombe dans une fenêtre de station\n"},
        {"an empty station list lets every shot through", cloud, scan, [] { StationStore::set({}); }, 2,
         "visite : station 1 — montage rigide", true},
        {"photos that do not decode", cloud, broken.dir, {}, 0,
         "visite : station 1 — montage rigide : écart à « cap + droite » ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each case, since an earlier one may have emptied or replaced the stores.
        SetUp();
        if (c.setUp) c.setUp();
        TempDir out;
        const Built b = tour(c.cloud, c.scan, out.path());
        EXPECT_EQ(b.n, c.n) << b.log;
        if (c.partial) {
            // Compares the start of the log; the rest contains measured angles that are not fixed
            // in advance.
            EXPECT_EQ(b.log.substr(0, c.log.size()), c.log) << b.log;
        } else {
            EXPECT_EQ(b.log, c.log);
        }
        if (c.n == 0 && c.partial) {
            EXPECT_TRUE(contains(b.log, panoramas0)) << b.log;
        }
        if (c.n == 0) {
            // The move into the tour folder happens when at least one panorama was placed, so a
            // failed build leaves no such folder.
            EXPECT_FALSE(fs::exists(out.file("Visite virtuelle")));
        }
    }
}

// The node list cannot be written: panoramas without it are no tour.
ssize_t failNodeList(int fd, const void* data, size_t size) {
    // Recognises the node list by its first 13 bytes and lets other writes through, so the
    // panoramas themselves are written. The size is tested first to keep the comparison inside the
    // buffer. This relies on the list's beginning arriving in a single write.
    if (size >= 13 && std::memcmp(data, "{\"standard\":1", 13) == 0) {
        errno = EIO;
        return -1;
    }
    return ::write(fd, data, size);
}

TEST_F(StationTourScan, UnwrittenNodeListBuildsNothing) {
    TempDir out;
    setSystemWriteForTesting(failNodeList);
    const Built b = tour(file("scan/visite.ply"), file("scan"), out.path());
    // Restored right after the build, so later file writes go to the system again.
    setSystemWriteForTesting(nullptr);
    EXPECT_EQ(b.n, 0) << b.log;
    EXPECT_TRUE(contains(b.log, "visite : liste des panoramas non écrite (" + out.file("streetview/nodes.json") +
                                    ")\nvisite : 0 panoramas de station posés (cap constant -5.2°)\n"))
        << b.log;
    // The count drops to 0 although panoramas were written, and with a count of 0 the staged files
    // are not moved.
    EXPECT_FALSE(fs::exists(out.file("Visite virtuelle")));
}

TEST_F(StationTourScan, TourFolderThatIsAFile) {
    TempDir out;
    writeFile(out.file("Visite virtuelle"), "a file");
    const Built b = tour(file("scan/visite.ply"), file("scan"), out.path());
    // The count stays at 2: the tour is complete, just left in streetview. The check on the folder
    // comes before any move, so the user's file is not touched.
    EXPECT_EQ(b.n, 2) << b.log;
    EXPECT_TRUE(contains(b.log, "visite : renommage impossible (« Visite virtuelle » n'est pas un dossier) — dossier "
                                "« streetview » conservé\nvisite : 2 panoramas de station posés"))
        << b.log;
    EXPECT_EQ(readFile(out.file("Visite virtuelle")), "a file");
    EXPECT_EQ(readNodes(out.file("streetview/nodes.json")).size(), 2u);
}

// The tour's rules on a hand-made trajectory: poses every second from 100 s to
// 200 s at x = time, heading 0, and small photos.
class TourRules : public ::testing::Test {
protected:
    void SetUp() override {
        // The poses sit at z = 1, which puts the camera at 1.3 m with the fixed offset of 0.3. As
        // x equals the time, a node's x tells which pose was chosen.
        for (int k = 100; k <= 200; ++k) traj_.push_back({double(k), SE3{Mat3::identity(), {double(k), 0, 1}}});
        // An even dark grey, in which the sky search finds no column of sky.
        std::vector<uint8_t> rgb(64 * 32 * 3, 90);
        photo_ = encodeJpeg(64, 32, rgb.data(), 90);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-10, 10);
        // The points fill x from 140 to 160 and y and z from -10 to 10, with a fixed seed. They
        // carry no colours, so a test that needs the minimap has to add them.
        for (int i = 0; i < 3000; ++i) cloud_.x.push_back(u(rng) + 150), cloud_.y.push_back(u(rng)), cloud_.z.push_back(u(rng));
    }
    std::vector<TrajPose> traj_;
    std::string photo_;
    PointCloud cloud_;
};

TEST_F(TourRules, ShotsNamesAndFolders) {
    TempDir dir;
    const UserScan u(dir.file("scan"));
    // Several shots have a file under more than one name or in more than one folder, so the
    // expected path shows which candidate won.
    for (const char* name : {"photos360/a.jpg", "photos360/b_equirect.jpg", "photos360/b.jpg", "ExportPhoto360-Jpg/b.jpg",
                             "photos360/station_03.jpg", "photos360/station_03_equirect.jpg",
                             "Visite virtuelle/station_-2.jpg", "Visite virtuelle/c.jpg", "photos360/c.jpg",
                             "photos360/d.e.jpg"})
        u.put(name, photo_);
    // The rows are out of time order and mix the three kinds of line end. The header drops out
    // because "time" is not a number. Of the 15 rows after it the first 8 are kept and the last 7
    // are each refused for the reason beside them.
    u.index("name;time;station\r\n"
            "a.insp;130.5;1\r\n"       // the extension goes
            "b;120;2\r"                // ExportPhoto360-Jpg before photos360, whatever the name
            "video.mp4;110;3\n"        // station_03_equirect.jpg, then station_03.jpg
            "video;111;-2\n"           // a sign on the station
            "c;109;4\n"                // photos360 before Visite virtuelle
            "d.e.f;108;5\n\n"          // the last extension only
            "sub/dir/a;107;6\n"        // the last path component
            "a;130.5;1;more;fields\n"  // extra fields kept out; same time: file order
            "a;1.5;\n"                 // no station
            "a; 1.5;2\n"               // a blank in the time
            "a;1.5;2.0\n"              // a station that is no integer
            "a;x;2\n"                  // no time
            "a;inf;2\n"                // no finite time
            "missing;100;1\n"          // no file
            "a;100\n");                // too few fields
    const auto shots = ST::prises(u.dir);
    struct Expected {
        double t;
        const char* file;
        int64_t station;
    };
    // In time order. The stem "video" is replaced by the station number padded to two characters:
    // 3 becomes station_03, while -2 already has two with its sign and becomes station_-2.
    const Expected expected[] = {
        {107, "photos360/a.jpg", 6},       {108, "photos360/d.e.jpg", 5},
        {109, "photos360/c.jpg", 4},       {110, "photos360/station_03_equirect.jpg", 3},
        {111, "Visite virtuelle/station_-2.jpg", -2}, {120, "ExportPhoto360-Jpg/b.jpg", 2},
        {130.5, "photos360/a.jpg", 1},     {130.5, "photos360/a.jpg", 1},
    };
    ASSERT_EQ(shots.size(), std::size(expected));
    for (size_t k = 0; k < shots.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(shots[k].t, expected[k].t);
        EXPECT_EQ(shots[k].url, u.dir + "/" + expected[k].file);
        EXPECT_EQ(shots[k].station, expected[k].station);
    }
}

TEST_F(TourRules, StationWindowsAndPoses) {
    struct Case {
        const char* name;
        std::vector<double> shots;
        std::vector<StationInfo> stations;
        std::vector<double> nodeX;  // the chosen poses' x (= their time), in shot order
        const char* env = nullptr;  // DODUZ_VISITE_CIEL
    };
    // Traced: 110.2 is 0.2 s from pose 110 and 0.8 from 111, so 110 wins; 150.5 is a tie and goes
    // to the earlier pose. A stop from 120 to 130 accepts 112 to 138, ends included. A shot at
    // 99.2 still takes the first pose, but at 200.5 no later pose exists and the shot is dropped.
    const Case cases[] = {
        {"no station: every shot", {110.2, 150.7}, {}, {110, 151}},
        {"8 s around a station's stop", {111.999, 112, 138, 138.001}, {{120, 130}}, {112, 138}},
        {"any of the stations", {105, 190}, {{100, 101}, {185, 186}}, {105, 190}},
        {"after the last pose", {200.5}, {}, {}},
        {"before the first pose", {99.2}, {}, {100}},
        {"half-way: the earlier pose", {150.5}, {}, {150}},
        {"two shots of one station", {160, 160}, {}, {160, 160}},
        {"sky alignment asked", {140}, {}, {140}, "1"},
        {"sky alignment not asked", {140}, {}, {140}, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const UserScan u(dir.file("scan"));
        std::string index;
        for (size_t k = 0; k < c.shots.size(); ++k) {
            u.put("photos360/s" + std::to_string(k) + ".jpg", photo_);
            index += line("s" + std::to_string(k), c.shots[k], int(k) + 1);
        }
        u.index(index);
        // Set or cleared explicitly in each case, so a value in the caller's environment has no
        // effect. "1" turns the alignment on; "true" does not.
        setEnvVar("DODUZ_VISITE_CIEL", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        ::testing::internal::CaptureStderr();
        const int64_t n = ST::build(cloud_, traj_, c.stations, u.dir, dir.file("out"));
        const std::string log = ::testing::internal::GetCapturedStderr();
        setEnvVar("DODUZ_VISITE_CIEL", std::nullopt);
        ASSERT_EQ(n, int64_t(c.nodeX.size())) << log;
        if (c.nodeX.empty()) {
            // A shot past the trajectory ends in the same message as one outside the windows,
            // since both leave the list of usable shots empty.
            EXPECT_EQ(log, "visite : aucune prise ne tombe dans une fenêtre de station\n");
            continue;
        }
        const auto nodes = readNodes(dir.file("out/Visite virtuelle/nodes.json"));
        ASSERT_EQ(nodes.size(), c.nodeX.size());
        for (size_t k = 0; k < nodes.size(); ++k) {
            // Heading 0: the camera 0.093 m ahead, 0.071 m to the left and 0.3 m up.
            EXPECT_NEAR(nodes[k].p.x, c.nodeX[k] + 0.093, 1e-3);
            EXPECT_NEAR(nodes[k].p.y, 0.071, 1e-3);
            EXPECT_NEAR(nodes[k].p.z, 1.3, 1e-3);
            // Level, looking 5.2 degrees right of the heading, x left and y up.
            const double psi = -5.2 * kPi / 180;
            // The mounting model's camera with its first two axes negated. With psi at -5.2
            // degrees the forward axis is about (0.996, -0.091, 0), slightly to the right of the
            // heading along x.
            const Mat3 expected({-std::sin(psi), std::cos(psi), 0}, {0, 0, 1}, {std::cos(psi), std::sin(psi), 0});
            EXPECT_LT(angleDeg(nodes[k].R, expected), 1e-3);
        }
        // The same heading at every shot: the rigid mount is the mounting model.
        EXPECT_TRUE(contains(log, " — montage rigide : écart à « cap + droite » 0.0° (composantes ")) << log;
        // Works both ways: the message must appear when the alignment was asked for and be absent
        // otherwise. The pose checks above hold in either case, so giving up on the sky leaves the
        // orientation unchanged.
        EXPECT_EQ(contains(log, "pas assez de ciel (0 colonnes sur 1024)"), c.env && std::string(c.env) == "1") << log;
    }
}

TEST_F(TourRules, MinimapGoesWithThePanoramas) {
    // The minimap needs a coloured cloud; without colours it is refused with a message.
    PointCloud coloured = cloud_;
    coloured.red.assign(coloured.x.size(), 200);
    coloured.green.assign(coloured.x.size(), 40);
    coloured.blue.assign(coloured.x.size(), 10);
    struct Case {
        const char* name;
        std::string shotName;  // the shot's photo in "Visite virtuelle"
        const char* minimapIn;
    };
    // eq00000 is also the name of the first staged panorama, so the move is refused and the
    // panoramas stay in streetview. The minimap has to follow them there.
    const Case cases[] = {
        {"the tour placed", "ma_photo", "Visite virtuelle"},
        {"the tour kept in streetview", "eq00000", "streetview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const UserScan u(dir.path());
        u.put("Visite virtuelle/" + c.shotName + ".jpg", photo_);
        u.index(line(c.shotName, 140, 1));
        ::testing::internal::CaptureStderr();
        const int64_t n = ST::build(coloured, traj_, {}, u.dir, u.dir);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, 1) << log;
        EXPECT_TRUE(contains(log, "visite : plan de dessus ")) << log;
        EXPECT_TRUE(fs::exists(dir.file(std::string(c.minimapIn) + "/minimap.png"))) << log;
        EXPECT_TRUE(fs::exists(dir.file(std::string(c.minimapIn) + "/minimap.json"))) << log;
        EXPECT_TRUE(fs::exists(dir.file(std::string(c.minimapIn) + "/nodes.json"))) << log;
        EXPECT_EQ(readFile(dir.file("Visite virtuelle/" + c.shotName + ".jpg")), photo_);
    }
}

TEST(StationTourMount, NearestRotation) {
    const Mat3 R = expSO3({0.3, -0.2, 1.1});
    // A sum of noisy copies of R: its nearest rotation is R again.
    Mat3 A = add(scaleMat3(R, 3), Mat3({0.01, -0.02, 0}, {0.015, 0, 0.01}, {0, -0.01, 0.02}), 1);
    // The first column of A is about 3 long, so scaling by its length brings A close to a rotation
    // before the iteration starts. The iteration needs that closeness to converge.
    const Mat3 X = ST::nearestRotation(A);
    const Mat3 I = X.transpose().mul(X);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(I(i, j), i == j ? 1 : 0, 1e-9);
    // Noise of up to 0.02 against a scale of 3 turns an axis by about 0.0067 rad, or 0.4 degrees,
    // which the limit allows for.
    EXPECT_LT(angleDeg(X, R), 0.5);
    // A rotation is a fixed point: its first column has length 1, and each step gives X * (3I - I)
    // / 2 = X.
    EXPECT_LT(angleDeg(ST::nearestRotation(R), R), 1e-9);
}

}  // namespace
}  // namespace talvex
