/*
 * Checks the mesh export from point normals to the stored GLB, mostly by tables of small inputs
 * with exact expected results. Normals are tested on hand-made clouds and against Open3D; the PLY
 * reader on byte strings built in memory; the GLB writer through a Python check of the format,
 * assimp, Open3D and gltf-validator. The build tests replace the two outside programs by shell
 * scripts and compare the result, the error lines and the files left behind. They work through
 * environment variables and temporary folders, which the fixture sets before a test and clears
 * after it.
 */
#include "engine/plan/maillage_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/plan/maquette_export.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::PeerRun;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
using Stations = std::vector<std::array<double, 3>>;

// Coordinates kept as three parallel arrays, the form normales takes. Values are given as doubles
// and rounded to float here, so a point at an exact distance needs a value that float can hold,
// such as 0.5.
struct Points {
    std::vector<float> x, y, z;
    void add(double a, double b, double c) { x.push_back(float(a)), y.push_back(float(b)), z.push_back(float(c)); }
};

std::array<float, 3> normalOf(const std::vector<float>& n, size_t i) { return {n[3 * i], n[3 * i + 1], n[3 * i + 2]}; }

// The wanted direction may have any length, since it is scaled to one here: {1, 0, 5} stands for
// about (0.196, 0, 0.981). A zero vector asks for the zero normal given to a point without a
// direction, and is not divided by its length.
void expectNormal(const std::vector<float>& n, size_t i, std::array<double, 3> want, double tol = 1e-6) {
    const double len = std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]);
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(n[3 * i + size_t(a)], len > 0 ? want[size_t(a)] / len : 0, tol) << "axis " << a;
}

// A plane is fitted only from five points on, the point itself included. The small clouds here sit
// on either side of that limit and of the radius, and cover the starts for which the power
// iteration has nothing to work with.
TEST(MaillageNormals, FewNeighboursStationsAndRadius) {
    EXPECT_TRUE(MaillageExport::normales({}, {}, {}, {}, 0.08f, 30).empty());

    // Four points together (itself included): the way to the nearest station.
    Points few;
    for (int i = 0; i < 4; ++i) few.add(0.01 * i, 0, 0);
    // The squared distances from the first point are 25, 1 and 1: 1e-9 squared is lost when added
    // to 1 in float. The search replaces its best only by a strictly smaller distance, so a tie
    // stays with the earlier station.
    const Stations two{{3, 4, 0}, {-1, 0, 0}, {-1, 0, 1e-9}};
    auto n = MaillageExport::normales(few.x, few.y, few.z, two, 0.08f, 30);
    expectNormal(n, 0, {-1, 0, 0});  // the later, not closer, station does not replace it
    // Without stations the view direction keeps its starting value, straight up, and with only
    // four points there is no fit to change it.
    n = MaillageExport::normales(few.x, few.y, few.z, {}, 0.08f, 30);
    expectNormal(n, 3, {0, 0, 1});

    // A point on its station gets nothing, whatever its neighbours.
    Points flat;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) flat.add(0.01 * i, 0.01 * j, 0);
    n = MaillageExport::normales(flat.x, flat.y, flat.z, {{0, 0, 0}}, 0.08f, 30);
    // The power iteration starts from the direction to the station, here (0, 0, 0). Its first
    // product has length zero, so the loop stops with the zero vector and the output keeps the
    // zeros it was filled with. The other 24 points of the patch do have a direction.
    expectNormal(n, 0, {0, 0, 0});
    // The same plane seen from below: normals turn down.
    n = MaillageExport::normales(flat.x, flat.y, flat.z, {{0.02, 0.02, -2}}, 0.08f, 30);
    // With a single station no line of sight is tried, so the side comes from the direction to
    // that station alone, even though the 25 points would fit a plane equally well with the normal
    // up.
    for (size_t i = 0; i < 25; ++i) expectNormal(n, i, {0, 0, -1});

    // Coincident neighbours: no covariance, the unit view direction.
    Points same;
    for (int i = 0; i < 6; ++i) same.add(1, 1, 1);
    // Six points pass the limit of five, so the fit is entered, but the covariance is zero and the
    // first step stops it. What remains is the starting direction, towards (2, 1, 1) at distance 1
    // rather than (1, 1, 4) at distance 3.
    n = MaillageExport::normales(same.x, same.y, same.z, {{1, 1, 4}, {2, 1, 1}}, 0.08f, 30);
    expectNormal(n, 0, {1, 0, 0});

    // Four neighbours at exactly r count (a fit on five), one just past it not.
    for (float far : {0.5f, std::nextafter(0.5f, 1.0f)}) {
        // The radius test drops a point only when its squared distance exceeds r squared. At 0.5
        // both are 0.25 and the five points are fitted; one float further the centre is alone and
        // takes the view direction.
        SCOPED_TRACE(far);
        Points ring;
        ring.add(0, 0, 0), ring.add(far, 0, 0), ring.add(-far, 0, 0), ring.add(0, far, 0), ring.add(0, -far, 0);
        n = MaillageExport::normales(ring.x, ring.y, ring.z, {{1, 0, 5}}, 0.5f, 30);
        // The start is the view (1, 0, 5), not the answer. The ring's variances are 0.1, 0.1 and
        // 0, so a power step multiplies x by 0.1 and z by 0.2 before scaling. After 24 steps the
        // ratio of x to z has gone from 0.2 to about 1e-8, well inside the tolerance of 1e-6.
        if (far == 0.5f) expectNormal(n, 0, {0, 0, 1});
        else expectNormal(n, 0, {1, 0, 5});
    }
}

// Fixes which neighbours are used when there are more than kmax: not the nearest, but the first
// ones met, going through the cells by z, then y, then x. A change of that order would change the
// normals of dense clouds.
TEST(MaillageNormals, KmaxTakesTheFirstPointsInVisitingOrder) {
    // r = 1: the point at (0.5, 0.5, 0.5) sees five points of a level patch
    // in the cell below (visited first) and many of a wall x = 0.5 in its own.
    Points p;
    p.add(0.5, 0.5, 0.5);
    for (int i = 0; i < 5; ++i) p.add(0.3 + 0.1 * i, 0.3 + 0.07 * (i % 3), -0.1);
    for (int i = 0; i < 30; ++i) p.add(0.5, 0.2 + 0.02 * i, 0.2 + 0.6 * ((i * 7) % 10) / 10.0);
    const Stations st{{2, 0.5, 5}};
    // The patch at z = -0.1 falls in cell -1 and is visited before the point's own cell 0. Its
    // five points fill kmax, so the point itself and the wall around it do not enter the fit.
    auto n = MaillageExport::normales(p.x, p.y, p.z, st, 1.0f, 5);
    expectNormal(n, 0, {0, 0, 1}, 0.01);  // 24 power steps on a narrow patch
    // Now kmax exceeds the 36 points of the cloud, so the neighbours within 1 m are no longer cut
    // off and the same point gets another plane.
    n = MaillageExport::normales(p.x, p.y, p.z, st, 1.0f, 300);
    EXPECT_LT(std::fabs(normalOf(n, 0)[2]), 0.9);  // the wall's points tilt the fit
}

// Walls of two faces, 4 m long, in rooms with stations. A face seen through
// a doorway from a far station while the nearest stands behind the wall,
// and a corridor's faces that no station sees: every normal points out of
// its wall.
TEST(MaillageNormals, TurnedTowardsTheSideSeen) {
    // A wall along x has one face at y0 and the other at y0 + thick; the outward normals are -y
    // for the first and +y for the second.
    struct Wall {
        double y0, thick;
    };
    struct Case {
        const char* name;
        std::vector<Wall> walls;
        Stations st;
    };
    // The face at y = 0.2 has its nearest station at y = -1, but the line there meets the face at
    // y = 0 within the first metre, so the far station decides. The 10 cm partition comes close to
    // the 8 cm below which a surface counts as the point's own. In the corridor the opposite wall
    // is 1.4 m away, beyond the metre searched, so a station behind it still gives the right side.
    // In the last case both stations are blocked for the face at y = 0, and the probe on either
    // side of the plane decides.
    const Case cases[] = {
        {"20 cm wall, nearest station behind it", {{0, 0.2}}, {{1, -1, 1.4}, {2, 8, 1.4}}},
        {"10 cm partition, nearest station behind it", {{0, 0.1}}, {{1, -1, 1.4}, {2, 8, 1.4}}},
        {"corridor between two rooms", {{0, 0.2}, {1.6, 0.2}}, {{1, -1, 1.4}, {2, 4, 1.4}}},
        {"back face no station sees", {{0, 0.2}}, {{1, 1, 1.4}, {2, 8, 1.4}}},
    };
    // The generator is shared by the cases, so adding or reordering them changes the noise of
    // those that follow. The seed is fixed to keep the points the same from run to run.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.003);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Points p;
        // Filled in step with the points, one entry a point, so that index i means the same in
        // both.
        std::vector<double> outward;  // the y of each point's outward normal
        for (const Wall& w : c.walls)
            for (double x = 0; x < 4; x += 0.02)
                for (double z = 0; z < 2.5; z += 0.02) {
                    p.add(x, w.y0 + noise(rng), z), outward.push_back(-1);
                    p.add(x, w.y0 + w.thick + noise(rng), z), outward.push_back(1);
                }
        const auto n = MaillageExport::normales(p.x, p.y, p.z, c.st, 0.08f, 30);
        size_t wrong = 0;
        // The product is the cosine of the angle to the outward normal: 0.9 allows about 26
        // degrees of tilt. A normal turned to the wrong side gives about -1 and a zero normal
        // gives 0, so both are counted as wrong.
        for (size_t i = 0; i < p.x.size(); ++i) wrong += n[3 * i + 1] * outward[i] < 0.9;
        EXPECT_EQ(wrong, 0u);
    }
}

// Points on the three planes of a room corner (2 mm noise), and one station.
TEST(MaillageNormals, AgreeWithOpen3dAwayFromEdges) {
    Points p;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0, 2);
    std::normal_distribution<double> noise(0, 0.002);
    // The three planes take turns, 20000 points each over 4 square metres. That puts about 100
    // points within 8 cm of an inner point, so kmax = 30 cuts the neighbours short on both sides
    // of the comparison, and the two may pick different ones.
    for (int i = 0; i < 60000; ++i) {
        const double a = u(rng), b = u(rng);
        switch (i % 3) {
        case 0: p.add(a, b, noise(rng)); break;
        case 1: p.add(a, noise(rng), b); break;
        default: p.add(noise(rng), a, b); break;
        }
    }
    // The station lies on the positive side of the three planes. As the only one, it decides the
    // side of every normal without a line of sight, which is why the share of normals facing it
    // can be required to be exactly 1.
    const Stations st{{1.2, 1.1, 1.4}};
    const auto n = MaillageExport::normales(p.x, p.y, p.z, st, 0.08f, 30);
    TempDir dir;
    std::string bytes;
    // Six 4-byte floats a point, position then normal, in the layout the script reads back as rows
    // of six. The bytes are the machine's own, and the script expects little-endian.
    for (size_t i = 0; i < p.x.size(); ++i)
        for (float v : {p.x[i], p.y[i], p.z[i], n[3 * i], n[3 * i + 1], n[3 * i + 2]})
            bytes.append(reinterpret_cast<const char*>(&v), 4);
    writeFile(dir.file("pn.f32"), bytes);
    const PeerRun py = runPython(R"(
import json, sys
import numpy as np
import open3d as o3d
a = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 6).astype(np.float64)
pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(a[:, :3]))
pc.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.08, max_nn=30))
theirs = np.asarray(pc.normals)
# At least 10 cm from every edge of the corner and of the 2 m squares.
p = a[:, :3]
inner = np.all((p > 0.1) & (p < 1.9) | (np.abs(p) < 0.01), axis=1) & (np.sum(np.abs(p) > 0.1, axis=1) == 2)
cos = np.abs(np.sum(theirs * a[:, 3:], axis=1))
st = np.array([1.2, 1.1, 1.4])
print(json.dumps({'inner': int(inner.sum()), 'within5': float(np.mean(cos[inner] >= np.cos(np.radians(5)))),
                  'facing': float(np.mean(np.sum((st - p) * a[:, 3:], axis=1) >= 0))}))
)",
                                 {dir.file("pn.f32")}, "python3-open3d python3-numpy");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    const auto got = nlohmann::json::parse(py.out);
    // Guards the comparison against an empty selection. Keeping 10 cm from the edges leaves 1.8 m
    // of 2 m each way, 81 % of 60000 or about 48600 points.
    EXPECT_GT(int(got["inner"]), 30000);
    // The script compares absolute cosines, because the normals estimated by Open3D have not been
    // turned towards a side. The side is checked by the next figure, over the whole cloud with its
    // edges.
    EXPECT_GE(double(got["within5"]), 0.99);
    EXPECT_EQ(double(got["facing"]), 1.0);
}

// A PLY header and body for the reader's cases.
std::string plyOf(const std::string& header, const std::string& body) { return header + "end_header\n" + body; }

std::string f32s(std::initializer_list<float> v) {
    std::string s;
    for (float f : v) s.append(reinterpret_cast<const char*>(&f), 4);
    return s;
}
std::string i32s(std::initializer_list<int32_t> v) {
    std::string s;
    for (int32_t f : v) s.append(reinterpret_cast<const char*>(&f), 4);
    return s;
}

// Each case is a whole file as bytes, with either a refusal or the expected sizes, indices and
// first colour. It separates what makes the reader give up, such as data that ends early or a
// missing coordinate, from what it passes over, such as faces with bad indices or bytes after the
// end.
TEST(MaillageReader, TableOfFiles) {
    const std::string vxyz = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                             "property float z\n";
    const std::string vrgb = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                             "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n";
    const std::string faceList = "element face 2\nproperty list uchar int vertex_indices\n";
    const std::string four = f32s({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    std::string coloured;
    // Vertex v gets the colour (10v, 20v, 30v), so each vertex can be told apart: the last one has
    // 30, 60, 90.
    for (int v = 0; v < 4; ++v) coloured += f32s({float(v), 0, 0}) + std::string{char(10 * v), char(20 * v), char(30 * v)};
    // The quad takes 1 + 16 bytes and the pair 1 + 8. The pair makes no triangle, but its bytes
    // must still be read: one byte less and the file is refused.
    const std::string quadAndPair = std::string(1, 4) + i32s({0, 1, 2, 3}) + std::string(1, 2) + i32s({0, 1});
    struct Case {
        const char* name;
        std::string file;
        bool ok;
        size_t vertices;
        std::vector<uint32_t> idx;
        // The first vertex's red, green, blue and alpha; left empty where there is no vertex to
        // look at.
        std::vector<uint8_t> firstColour;
    };
    // Later checks pick entries by place: the second must stay the coloured file and the last the
    // one with mixed coordinate types. In that last one a vertex is 8 + 2 + 1 bytes, so two make
    // 22; the length is given because the text holds zero bytes. The 8-byte indices are written as
    // pairs of 4-byte numbers, low half first: 1, 0 is 1.
    const std::vector<Case> cases = {
        {"quad is two triangles, a pair none", plyOf(vxyz + faceList, four + quadAndPair), true, 4, {0, 1, 2, 0, 2, 3}, {200, 200, 200, 255}},
        {"colours read", plyOf(vrgb + "element face 1\nproperty list uchar int vertex_indices\n",
                               coloured + std::string(1, 3) + i32s({3, 2, 1})),
         true, 4, {3, 2, 1}, {0, 0, 0, 255}},
        {"only red and green: grey", plyOf(vxyz + "property uchar red\nproperty uchar green\n",
                                           f32s({0, 0, 0}) + "ab" + f32s({0, 0, 0}) + "ab" + f32s({0, 0, 0}) + "ab" +
                                               f32s({0, 0, 0}) + "ab"),
         true, 4, {}, {200, 200, 200, 255}},
        {"no face element", plyOf(vxyz, four), true, 4, {}, {200, 200, 200, 255}},
        {"extra spaces", plyOf("ply\nformat binary_little_endian 1.0\nelement   vertex  4\nproperty  float x\nproperty float  y\n"
                               "property float z  \n" + faceList, four + quadAndPair),
         true, 4, {0, 1, 2, 0, 2, 3}, {200, 200, 200, 255}},
        {"count not a number: no vertex", plyOf("ply\nelement vertex 4a\nproperty float x\nproperty float y\nproperty float z\n", four),
         true, 0, {}, {}},
        {"count not a number, no z", plyOf("ply\nelement vertex x\nproperty float x\nproperty float y\n", ""), false, 0, {}, {}},
        {"no z", plyOf("ply\nelement vertex 4\nproperty float x\nproperty float y\n", four), false, 0, {}, {}},
        {"bytes after the last face ignored", plyOf(vxyz + faceList, four + quadAndPair + "trailing"), true, 4, {0, 1, 2, 0, 2, 3},
         {200, 200, 200, 255}},
        {"one byte short of the last index", plyOf(vxyz + faceList, four + quadAndPair.substr(0, quadAndPair.size() - 1)), false,
         0, {}, {}},
        {"end_header with CR-LF", "ply\r\nelement vertex 0\r\nproperty float x\r\nproperty float y\r\nproperty float z\r\nend_header\r\n",
         false, 0, {}, {}},
        {"vertices past the end", plyOf(vxyz, four.substr(0, 40)), false, 0, {}, {}},
        {"2^31 vertices declared", plyOf("ply\nelement vertex 2147483648\nproperty float x\nproperty float y\nproperty float z\n", four),
         false, 0, {}, {}},
        {"face naming a missing vertex dropped", plyOf(vxyz + faceList, four + std::string(1, 3) + i32s({0, 1, 4}) +
                                                                            std::string(1, 3) + i32s({0, 2, 3})),
         true, 4, {0, 2, 3}, {200, 200, 200, 255}},
        {"4-byte counts, 8-byte indices", plyOf(vxyz + "element face 1\nproperty list int int64 vertex_indices\n",
                                                four + i32s({3}) + i32s({1, 0, 2, 0, 3, 0})),
         true, 4, {1, 2, 3}, {200, 200, 200, 255}},
        {"no header end", vxyz, false, 0, {}, {}},
        {"coordinates of other types", plyOf("ply\nelement vertex 2\nproperty double x\nproperty short y\nproperty uchar z\n",
                                             std::string("\0\0\0\0\0\0\xf8\x3f" "\x02\x00" "\x05" "\0\0\0\0\0\0\0\0" "\xff\xff" "\x01", 22)),
         true, 2, {}, {200, 200, 200, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = MaillageExport::lireMaillage(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size());
        // Must come before the result is opened, and stops the whole test on a mismatch; refused
        // files then have nothing more to compare.
        ASSERT_EQ(m.has_value(), c.ok);
        if (!m) continue;
        EXPECT_EQ(m->pos.size(), 3 * c.vertices);
        EXPECT_EQ(m->col.size(), 4 * c.vertices);
        EXPECT_EQ(m->idx, c.idx);
        if (!c.firstColour.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(m->col.begin(), m->col.begin() + 4), c.firstColour);
        }
    }
    // Coordinates are read as declared, never past their own bytes.
    const std::string& typed = cases[cases.size() - 1].file;
    const auto t = MaillageExport::lireMaillage(reinterpret_cast<const uint8_t*>(typed.data()), typed.size());
    ASSERT_TRUE(t);
    // The doubles are 1.5 and 0, the shorts 2 and -1, the bytes 5 and 1. The bytes ff ff coming
    // out as -1 show that a short is read as signed.
    EXPECT_EQ(t->pos, (std::vector<float>{1.5f, 2, 5, 0, -1, 1}));
    // A coloured file's last vertex, and the file form of the reader.
    TempDir dir;
    writeFile(dir.file("m.ply"), cases[1].file);
    const auto m = MaillageExport::lireMaillage(dir.file("m.ply"));
    ASSERT_TRUE(m);
    // Bytes 12 to 15 are the fourth vertex. The file has no alpha, and the reader fills in 255.
    EXPECT_EQ(std::vector<uint8_t>(m->col.begin() + 12, m->col.end()), (std::vector<uint8_t>{30, 60, 90, 255}));
    EXPECT_EQ(m->pos[9], 3.0f);
    EXPECT_FALSE(MaillageExport::lireMaillage(dir.file("none.ply")));
}

// Checks a GLB from the public format alone: container, views, accessors
// against the data, indices against the vertex count.
const char* kGlbCheck = R"(
import json, struct, sys
b = open(sys.argv[1], 'rb').read()
problems = []
def need(c, what):
    if not c: problems.append(what)
magic, version, total = struct.unpack_from('<4sII', b, 0)
need(magic == b'glTF' and version == 2 and total == len(b), 'header')
jl, jt = struct.unpack_from('<I4s', b, 12)
need(jt == b'JSON' and jl % 4 == 0, 'json chunk')
text = b[20:20 + jl]
need(len(text.rstrip(b' ')) == 0 or text.rstrip(b' ')[-1:] == b'}', 'json padded with spaces')
doc = json.loads(text)
bl, bt = struct.unpack_from('<I4s', b, 20 + jl)
need(bt == b'BIN\x00' and bl % 4 == 0 and 28 + jl + bl == len(b), 'bin chunk')
binary = b[28 + jl:]
need(doc['buffers'][0]['byteLength'] == bl, 'buffer length')
views = doc['bufferViews']
for v in views:
    need(v['byteOffset'] + v['byteLength'] <= bl, 'view inside buffer')
acc = doc['accessors']
nv = acc[0]['count']
need(acc[1]['count'] == nv and acc[1]['normalized'] is True and acc[1]['type'] == 'VEC4' and acc[1]['componentType'] == 5121, 'colours')
need(acc[0]['type'] == 'VEC3' and acc[0]['componentType'] == 5126 and views[0]['byteLength'] == 12 * nv, 'positions')
pos = struct.unpack_from('<%df' % (3 * nv), binary, views[0]['byteOffset'])
if nv:
    for a in range(3):
        col = pos[a::3]
        need(acc[0]['min'][a] == min(col) and acc[0]['max'][a] == max(col), 'min/max axis %d' % a)
ni = acc[2]['count']
need(acc[2]['type'] == 'SCALAR' and acc[2]['componentType'] == 5125 and views[2]['byteLength'] == 4 * ni, 'indices')
idx = struct.unpack_from('<%dI' % ni, binary, views[2]['byteOffset'])
need(all(i < nv for i in idx), 'indices below the vertex count')
need(binary[views[2]['byteOffset'] + 4 * ni:] == b'\x00' * (bl - views[2]['byteOffset'] - 4 * ni), 'zero padding')
prim = doc['meshes'][0]['primitives'][0]
need(prim['attributes'] == {'POSITION': 0, 'COLOR_0': 1} and prim['indices'] == 2 and prim['mode'] == 4, 'primitive')
print(json.dumps({'problems': problems, 'vertices': nv, 'indices': ni, 'json': jl, 'bin': bl}))
)";

// Prints one JSON line. Only messages of severity 0, the errors, are passed on; if the validator
// itself fails, the count is -1, so the comparison with 0 does not pass by accident. Under node -e
// the first argument after the script is process.argv[1].
const char* kValidate = R"(
const v = require('gltf-validator');
const fs = require('fs');
v.validateBytes(new Uint8Array(fs.readFileSync(process.argv[1]))).then(r => {
  console.log(JSON.stringify({errors: r.issues.numErrors, messages: r.issues.messages.filter(m => m.severity == 0)}));
}).catch(e => { console.log(JSON.stringify({errors: -1, messages: [String(e)]})); });
)";

// Several independent readers open the same file, so that a mistake in the writer is not hidden by
// a matching one in a single reader.
TEST(MaillageGlb, ContainerAndPeers) {
    TempDir dir;
    // A small coloured mesh: a tetrahedron.
    const std::vector<float> pos{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.5f};
    const std::vector<uint8_t> col{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
    const std::vector<uint32_t> idx{0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2};
    const std::string glb = dir.file("m.glb");
    ASSERT_TRUE(MaillageExport::ecrireGLB(glb, pos, col, idx));

    PeerRun py = runPython(kGlbCheck, {glb}, "python3");
    ASSERT_EQ(py.exitCode, 0) << py.err;
    auto got = nlohmann::json::parse(py.out);
    EXPECT_TRUE(got["problems"].empty()) << got["problems"];
    EXPECT_EQ(got["vertices"], 4);
    // 4 positions of 12 bytes, 4 colours of 4 bytes and 12 indices of 4 bytes: 112 in all, already
    // a multiple of 4.
    EXPECT_EQ(got["bin"], 48 + 16 + 48);

    const PeerRun info = runPeer({"assimp", "info", glb}, "assimp-utils");
    EXPECT_TRUE(std::regex_search(info.out, std::regex("\nVertices: +4\n"))) << info.out;
    EXPECT_TRUE(std::regex_search(info.out, std::regex("\nFaces: +4\n"))) << info.out;

    const PeerRun o3d = runPython(R"(
import sys, open3d as o3d
m = o3d.io.read_triangle_mesh(sys.argv[1])
print(len(m.vertices), len(m.triangles))
)",
                                  {glb}, "python3-open3d");
    EXPECT_EQ(o3d.out, "4 4\n") << o3d.err;

    // Lets require find modules installed globally, which node does not search by default. It is
    // handed over through the env program and so applies to this one run.
    std::vector<std::string> env = {"NODE_PATH=/usr/lib/node_modules:/usr/local/lib/node_modules"};
    const PeerRun node = runPeer({"env", env[0], "node", "-e", kValidate, glb}, "npm (scripts/install-deps: gltf-validator)");
    ASSERT_EQ(node.exitCode, 0) << node.err;
    const auto report = nlohmann::json::parse(node.out);
    EXPECT_EQ(report["errors"], 0) << report["messages"];

    // One triangle: 36 + 12 + 12 bytes of buffer, no padding.
    ASSERT_TRUE(MaillageExport::ecrireGLB(glb, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 1, 2}));
    py = runPython(kGlbCheck, {glb}, "python3");
    got = nlohmann::json::parse(py.out);
    EXPECT_TRUE(got["problems"].empty()) << got["problems"];
    EXPECT_EQ(got["bin"], 60);

    // Empty: counts 0, min and max at the largest float.
    const auto empty = MaillageExport::glbBytes({}, {}, {});
    ASSERT_TRUE(empty);
    // A GLB starts with 12 bytes of header, then the JSON chunk's length at byte 12 and its type
    // at 16; the text itself begins at byte 20.
    uint32_t jl;
    std::memcpy(&jl, empty->data() + 12, 4);
    const auto doc = nlohmann::json::parse(std::string(empty->begin() + 20, empty->begin() + 20 + jl));
    EXPECT_EQ(doc["accessors"][0]["count"], 0);
    // With no vertex to narrow them, the bounds keep their starting values, so min is above max.
    // They have to be finite numbers, since JSON cannot hold an infinity.
    EXPECT_EQ(double(doc["accessors"][0]["min"][0]), double(3.4028234663852886e38));
    EXPECT_EQ(double(doc["accessors"][0]["max"][2]), -double(3.4028234663852886e38));
    EXPECT_EQ(jl % 4, 0u);
    // An unwritable place.
    EXPECT_FALSE(MaillageExport::ecrireGLB(dir.file("no/m.glb"), pos, col, idx));
}


// Stand-in tools written as shell scripts: PoissonRecon records its
// arguments and keeps a copy of its input; SurfaceTrimmer copies a fixture
// mesh to its output; each exits with the status asked.
struct FakeTools {
    TempDir dir;
    // To be called before a build, and again for new exit codes or a new fixture mesh, since these
    // are written into the scripts.
    void write(int poissonRc, int trimRc, const std::string& fixture) {
        std::filesystem::create_directories(dir.file("bin"));
        writeFile(dir.file("fixture.ply"), fixture);
        // The arguments are recorded first, one a line, because the loop then shifts them away.
        // The input is copied out because the build's work folder is gone once it returns. An
        // output is written even when a failing status is asked, so the build has to go by the
        // status.
        const std::string poisson = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + dir.file("args") +
                                    "'\nwhile [ $# -gt 0 ]; do case \"$1\" in --in) cp \"$2\" '" + dir.file("points.ply") +
                                    "';; --out) echo x > \"$2\";; esac; shift; done\nexit " + formatInt(poissonRc) + "\n";
        const std::string trim = "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --out) cp '" + dir.file("fixture.ply") +
                                 "' \"$2\";; esac; shift; done\nexit " + formatInt(trimRc) + "\n";
        writeFile(dir.file("bin/PoissonRecon"), poisson);
        writeFile(dir.file("bin/SurfaceTrimmer"), trim);
        ::chmod(dir.file("bin/PoissonRecon").c_str(), 0755);
        ::chmod(dir.file("bin/SurfaceTrimmer").c_str(), 0755);
        // The file's presence then means that PoissonRecon ran since this call.
        std::filesystem::remove(dir.file("args"));
    }
};

// One square face, which the reader splits into two triangles: a successful build with this
// fixture returns 2.
std::string twoTriangles() {
    return "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1\n"
           "property list uchar int vertex_indices\nend_header\n" +
           f32s({0, 0, 0}) + "abc" + f32s({1, 0, 0}) + "abc" + f32s({1, 1, 0}) + "abc" + f32s({0, 1, 0}) + "abc" +
           std::string(1, 4) + i32s({0, 1, 2, 3});
}

// n points each in its own 2 cm voxel around a station at (1, 1, 1.5).
PointCloud gridCloud(int n) {
    PointCloud c;
    // Neighbours are 5 cm apart in x or y, so no two points share a voxel and the number asked for
    // is the number that counts. The colour arrays stay empty.
    for (int i = 0; i < n; ++i)
        c.x.push_back(0.05f * float(i % 40)), c.y.push_back(0.05f * float(i / 40)), c.z.push_back(0.01f * float(i % 7));
    return c;
}

// A tour with one station and a valid model, for the tests to alter. The fixture is made anew for
// each test, so files changed by one do not reach the next; environment variables would, hence the
// clearing at the end.
class MaillageBuild : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tour.file("maquette"));
        std::filesystem::create_directories(tmp.path());
        writeFile(tour.file("nodes.json"), R"({"nodes":[{"p":[1,1,1.5],"q":[0,0,0,1]}]})");
        writeFile(tour.file("maquette/meta.json"), R"({"offset":[0.5,0.5,0],"planes":0.5,"maillage":true})");
        // Work folders are then made inside a folder of the test's own, where one left behind can
        // be noticed.
        setEnvVar("TMPDIR", tmp.path());
        setEnvVar("DODUZ_POISSON_DIR", tools.dir.file("bin"));
        // A value from the caller's shell would otherwise replace the default depth that a test
        // compares.
        setEnvVar("DODUZ_MAILLAGE_PROFONDEUR", std::nullopt);
    }
    void TearDown() override {
        setEnvVar("TMPDIR", std::nullopt);
        setEnvVar("DODUZ_POISSON_DIR", std::nullopt);
        setEnvVar("DODUZ_MAILLAGE_PROFONDEUR", std::nullopt);
        // No work folder outlives its build.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
    // Returns the build's result and puts what it wrote to the error stream into err, replacing
    // the text of the previous run.
    int64_t run(const PointCloud& c, std::string& err) {
        ::testing::internal::CaptureStderr();
        const int64_t r = MaillageExport::build(c, tour.path());
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    TempDir tour, tmp;
    FakeTools tools;
};

TEST_F(MaillageBuild, ArgumentsPointFileAndResult) {
    tools.write(0, 0, twoTriangles());
    std::string err;
    // The limit is exact: 1000 points give 0 without a word, 1001 are enough for a reconstruction.
    EXPECT_EQ(run(gridCloud(1000), err), 0);
    EXPECT_EQ(err, "");  // too few points: no line, no program
    EXPECT_FALSE(std::filesystem::exists(tools.dir.file("args")));

    EXPECT_EQ(run(gridCloud(1001), err), 2);
    EXPECT_NE(err.find("maillage : 1001 points, normales en "), std::string::npos) << err;
    EXPECT_NE(err.find("maillage : 2 triangles en "), std::string::npos) << err;
    EXPECT_NE(err.find(" s → maillage.glb\n"), std::string::npos) << err;
    const std::string args = readFile(tools.dir.file("args"));
    // The work folder's name changes from run to run, so it is cut from the recorded arguments:
    // after the five characters of "--in" and its line end, up to "/points.ply". The expected text
    // is then built around it.
    const std::string work = args.substr(5, args.find("/points.ply") - 5);
    // Order matters as well as content. The depth is 10 when the variable is not set.
    EXPECT_EQ(args, "--in\n" + work + "/points.ply\n--out\n" + work + "/poisson.ply\n--depth\n10\n--colors\n--density\n--parallel\n1\n");
    EXPECT_EQ(std::filesystem::path(work).filename().string().rfind("maillage-", 0), 0u);
    const auto glb = readFile(tour.file("maquette/maillage.glb"));
    EXPECT_EQ(glb.substr(0, 4), "glTF");

    // points.ply: the fixed header, 27 bytes a point, local frame, grey.
    const std::string ply = readFile(tools.dir.file("points.ply"));
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 1001\nproperty float x\nproperty float y\n"
                               "property float z\nproperty float nx\nproperty float ny\nproperty float nz\nproperty uchar red\n"
                               "property uchar green\nproperty uchar blue\nend_header\n";
    // 27 bytes are six floats of 4 and three colour bytes, with nothing between points.
    ASSERT_EQ(ply.size(), header.size() + 27 * 1001);
    EXPECT_EQ(ply.substr(0, header.size()), header);
    float first[6];
    std::memcpy(first, ply.data() + header.size(), 24);
    // The first point is the cloud's origin; less the offset (0.5, 0.5, 0) of meta.json it lands
    // at -0.5 in x and y.
    EXPECT_EQ(first[0], -0.5f);
    EXPECT_EQ(first[1], -0.5f);
    EXPECT_NEAR(std::hypot(first[3], first[4], first[5]), 1.0, 1e-6);
    EXPECT_EQ(ply.substr(header.size() + 24, 3), std::string(3, char(180)));

    // A cloud whose red array does not hold one entry a point is grey too;
    // the depth is passed as it is.
    PointCloud odd = gridCloud(1001);
    // Only red is one entry short, yet the other two colours are dropped with it.
    odd.red.assign(1000, 7), odd.green.assign(1001, 7), odd.blue.assign(1001, 7);
    setEnvVar("DODUZ_MAILLAGE_PROFONDEUR", "9x");
    EXPECT_EQ(run(odd, err), 2);
    EXPECT_NE(readFile(tools.dir.file("args")).find("--depth\n9x\n"), std::string::npos);
    EXPECT_EQ(readFile(tools.dir.file("points.ply")).substr(header.size() + 24, 3), std::string(3, char(180)));
    PointCloud coloured = gridCloud(1001);
    coloured.red.assign(1001, 7), coloured.green.assign(1001, 8), coloured.blue.assign(1001, 9);
    EXPECT_EQ(run(coloured, err), 2);
    // Checks the order red, green, blue, which the grey cases cannot show. The header's size still
    // fits, since the count is again 1001.
    EXPECT_EQ(readFile(tools.dir.file("points.ply")).substr(header.size() + 24, 3), "\x07\x08\x09");
}

TEST_F(MaillageBuild, ToolsBesideTheProgramWhenTheNamedFolderLacksThem) {
    tools.write(0, 0, twoTriangles());
    // The folder of the running test program, read through the link that Linux keeps for each
    // process.
    const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "poisson";
    // The test creates this folder and deletes it with its contents, so it must not touch one that
    // was already there.
    ASSERT_FALSE(std::filesystem::exists(beside));
    std::filesystem::create_directories(beside);
    for (const char* name : {"PoissonRecon", "SurfaceTrimmer"})
        std::filesystem::copy_file(tools.dir.file(std::string("bin/") + name), beside / name);
    // No folder of that name is made, so the search in the named place fails and goes on to the
    // one beside the program.
    setEnvVar("DODUZ_POISSON_DIR", tools.dir.file("empty"));
    std::string err;
    EXPECT_EQ(run(gridCloud(1001), err), 2);
    EXPECT_EQ(MaillageExport::outil("PoissonRecon"), (beside / "PoissonRecon").string());
    // Needed for the other tests too: tools left here would be found by the case that expects -2
    // for missing tools. The variable still names a folder without them, so afterwards neither
    // place has any.
    std::filesystem::remove_all(beside);
    EXPECT_EQ(MaillageExport::outil("PoissonRecon"), std::nullopt);
}

// Goes through the ways a build can end, with the result and line of each: negative when it does
// not apply, 0 when something failed on the way, and the triangle count when it succeeds.
TEST_F(MaillageBuild, FailuresAndTheirLines) {
    std::string err;
    const PointCloud cloud = gridCloud(1500);
    struct Case {
        const char* name;
        int poissonRc, trimRc;
        // An empty meta means that meta.json is not written at all.
        std::string fixture, meta, nodes;
        bool tools;
        int64_t result;
        // Looked for anywhere in the error output, so an empty text matches whatever was printed.
        const char* line;
    };
    // There is no "maillage" entry here, and the build goes on: only false itself holds it back,
    // as the case with the text "non" shows too.
    const std::string meta = R"({"offset":[0.5,0.5,0]})", nodes = R"({"nodes":[{"p":[1,1,1.5]}]})";
    const std::string noFace = "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                               "property float z\nelement face 0\nproperty list uchar int vertex_indices\nend_header\n" +
                               f32s({0, 0, 0});
    // A status of 0 in the SurfaceTrimmer line means that the program succeeded but its mesh could
    // not be read. A readable mesh without triangles has its own line.
    const Case cases[] = {
        {"no tools", 0, 0, twoTriangles(), meta, nodes, false, -2, "maillage : PoissonRecon / SurfaceTrimmer introuvables\n"},
        {"no mesh proposed", 0, 0, twoTriangles(), R"({"offset":[0,0,0],"maillage":false})", nodes, true, -3,
         "maillage : non proposé pour ce scan (peu de surfaces planes)\n"},
        {"no meta.json", 0, 0, twoTriangles(), "", nodes, true, 0, "maillage : maquette absente (meta.json)\n"},
        {"meta.json not an object", 0, 0, twoTriangles(), "[1]", nodes, true, 0, "maillage : maquette absente (meta.json)\n"},
        {"offset of two numbers", 0, 0, twoTriangles(), R"({"offset":[1,2]})", nodes, true, 0,
         "maillage : maquette absente (meta.json)\n"},
        {"offset of four numbers", 0, 0, twoTriangles(), R"({"offset":[1,2,3,4]})", nodes, true, 0,
         "maillage : maquette absente (meta.json)\n"},
        {"no station", 0, 0, twoTriangles(), meta, R"({"nodes":[]})", true, 0, "maillage : maquette absente (meta.json)\n"},
        {"maillage not a boolean", 0, 0, twoTriangles(), R"({"offset":[0,0,0],"maillage":"non"})", nodes, true, 2, ""},
        {"PoissonRecon fails", 3, 0, twoTriangles(), meta, nodes, true, 0, "maillage : PoissonRecon rc=3\n"},
        {"SurfaceTrimmer fails", 0, 2, twoTriangles(), meta, nodes, true, 0, "maillage : SurfaceTrimmer rc=2\n"},
        {"trim.ply unreadable", 0, 0, "not a mesh", meta, nodes, true, 0, "maillage : SurfaceTrimmer rc=0\n"},
        {"no triangle left", 0, 0, noFace, meta, nodes, true, 0, "maillage : aucun triangle restant après SurfaceTrimmer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools.write(c.poissonRc, c.trimRc, c.fixture);
        setEnvVar("DODUZ_POISSON_DIR", c.tools ? tools.dir.file("bin") : tools.dir.file("none"));
        std::filesystem::remove(tour.file("maquette/meta.json"));
        // Removes what an earlier case may have stored, so that the file's presence afterwards
        // speaks for this case alone.
        std::filesystem::remove(tour.file("maquette/maillage.glb"));
        if (!c.meta.empty()) writeFile(tour.file("maquette/meta.json"), c.meta);
        writeFile(tour.file("nodes.json"), c.nodes);
        EXPECT_EQ(run(cloud, err), c.result);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(std::filesystem::exists(tour.file("maquette/maillage.glb")), c.result > 0);
        // A build that gave up before reconstructing started no program.
        if (c.result < 0 || std::string(c.line).find("absente") != std::string::npos) {
            EXPECT_FALSE(std::filesystem::exists(tools.dir.file("args")));
        }
    }
    // An empty cloud is a missing model too.
    tools.write(0, 0, twoTriangles());
    // nodes.json and the tools' folder are still those of the last case, both valid, which leaves
    // the empty cloud as the only reason to stop.
    writeFile(tour.file("maquette/meta.json"), meta);
    EXPECT_EQ(run(PointCloud(), err), 0);
    EXPECT_NE(err.find("maillage : maquette absente (meta.json)\n"), std::string::npos) << err;
    // A program that cannot start gives -1.
    writeFile(tools.dir.file("bin/PoissonRecon"), "#!/nonexistent/interpreter\n");
    // The script is there, so the search finds it, but the system cannot start it because its
    // interpreter does not exist. The build reports that as status -1 and returns 0, as for a
    // program that fails.
    EXPECT_EQ(run(cloud, err), 0);
    EXPECT_NE(err.find("maillage : PoissonRecon rc=-1\n"), std::string::npos) << err;
    EXPECT_EQ(MaillageExport::lancer("/nonexistent/program", {}), -1);
}

}  // namespace
}  // namespace talvex
