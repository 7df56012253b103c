#include "engine/core/io/ply_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers.h"

namespace {

using talvex::PointCloud;
using talvex::ReadError;
using talvex::CloudReader::parsePLY;

// Little-endian record bytes built field by field.
struct Bytes {
    std::string s;
    template <typename T>
    Bytes& put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        s.append(b, sizeof(T));
        return *this;
    }
};

std::string header(const std::string& format, const std::string& elements) {
    return "ply\nformat " + format + " 1.0\ncomment test\n" + elements + "end_header\n";
}

PointCloud parse(const std::string& bytes) {
    return parsePLY({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string xyzFloats(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.put<float>(float(i)).put<float>(0.5f).put<float>(-1.0f);
    return b.s;
}

TEST(PlyReader, ReadsEncodingsTypesAndColour) {
    const std::string xyzRgb =
        "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    struct Case {
        const char* name;
        std::string file;
        std::vector<float> x, y, z;
        std::vector<uint8_t> red, green, blue, intensity;
    };
    const std::vector<Case> cases = {
        {"binary colour",
         header("binary_little_endian", xyzRgb) +
             Bytes().put(1.f).put(2.f).put(3.f).put<uint8_t>(10).put<uint8_t>(20).put<uint8_t>(30)
                 .put(4.f).put(5.f).put(6.f).put<uint8_t>(40).put<uint8_t>(50).put<uint8_t>(60).s,
         {1, 4}, {2, 5}, {3, 6}, {10, 40}, {20, 50}, {30, 60}, {}},
        {"ascii colour, CRLF header, extra words and short lines",
         [] {
             std::string h = "ply\r\nformat ascii 1.0\r\nelement vertex 2\r\nproperty float x\r\n"
                             "property float y\r\nproperty float z\r\nproperty uchar red\r\n"
                             "property uchar green\r\nproperty uchar blue\r\nend_header\r\n";
             return h + "1 2\n\n1e0\t2.5 3 10 20 30 99\r7 8 9 40 50 x\n";
         }(),
         {1, 7}, {2.5f, 8}, {3, 9}, {10, 40}, {20, 50}, {30, 0}, {}},
        {"types widen with their sign; missing y reads 0",
         header("binary_little_endian",
                "element vertex 1\nproperty double x\nproperty short z\nproperty char c\n"
                "property ushort intensity\nproperty int32 i\nproperty uint u\n"
                "property weird w\n") +
             Bytes().put(2.5).put<int16_t>(-5).put<int8_t>(-1).put<uint16_t>(300)
                 .put<int32_t>(-7).put<uint32_t>(9).put(1.f).s,
         {2.5f}, {0}, {-5}, {}, {}, {}, {255}},
        {"splat colour from f_dc; 0 gives 127",
         header("binary_little_endian",
                "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n") +
             Bytes().put(0.f).put(0.f).put(0.f).put(0.f).put(1.7725f).put(-5.f).s,
         {0}, {0}, {0}, {127}, {255}, {0}, {}},
        {"red, green, blue win over f_dc; float colours are not scaled",
         header("ascii",
                "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                "property float f_dc_0\nproperty float f_dc_1\nproperty float f_dc_2\n"
                "property float red\nproperty float green\nproperty float blue\n") +
             "0 0 0 1 1 1 0.7 1.0 300\n",
         {0}, {0}, {0}, {0}, {1}, {255}, {}},
        {"colour only when all three exist",
         header("ascii", "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                         "property uchar red\nproperty uchar green\n") +
             "1 2 3 4 5\n",
         {1}, {2}, {3}, {}, {}, {}, {}},
        {"fixed-size element before the vertices is skipped (binary)",
         header("binary_little_endian",
                "element camera 2\nproperty float a\nproperty double b\n"
                "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n") +
             Bytes().put(9.f).put(9.0).put(9.f).put(9.0).put(1.f).put(2.f).put(3.f).s,
         {1}, {2}, {3}, {}, {}, {}, {}},
        {"element before the vertices is skipped (ascii)",
         header("ascii",
                "element camera 1\nproperty float a\nproperty float b\nproperty float c\n"
                "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n") +
             "9 9 9\n1 2 3\n",
         {1}, {2}, {3}, {}, {}, {}, {}},
        {"faces with lists after the vertices",
         header("binary_little_endian",
                "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                "element face 1\nproperty list uchar int vertex_indices\n") +
             Bytes().put(1.f).put(2.f).put(3.f).put<uint8_t>(3).put(0).put(0).put(0).s,
         {1}, {2}, {3}, {}, {}, {}, {}},
        {"list element with no entries before the vertices",
         header("binary_little_endian",
                "element face 0\nproperty list uchar int vertex_indices\n"
                "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n") +
             Bytes().put(1.f).put(2.f).put(3.f).s,
         {1}, {2}, {3}, {}, {}, {}, {}},
        {"ascii: fewer lines than declared", header("ascii", "element vertex 5\nproperty float x\n"
                                                             "property float y\nproperty float z\n") +
                                                  "1 2 3\n4 5 nope\n",
         {1, 4}, {2, 5}, {3, 0}, {}, {}, {}, {}},
        {"tabs in the header: no element recognised",
         "ply\nformat ascii 1.0\nelement\tvertex\t1\nproperty\tfloat\tx\nend_header\n1\n", {}, {}, {}, {}, {}, {}, {}},
        {"vertex count 0", header("big_endian_anything", "element vertex 0\nproperty float x\n"), {}, {}, {}, {}, {}, {}, {}},
        {"no vertex properties", header("binary_little_endian", "element vertex 3\n"), {}, {}, {}, {}, {}, {}, {}},
        {"no ply line, marker inside the data",
         "format ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
         "end_header\n5 6 7\n",
         {5}, {6}, {7}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud;
        ASSERT_NO_THROW(cloud = parse(c.file));
        EXPECT_EQ(cloud.x, c.x);
        EXPECT_EQ(cloud.y, c.y);
        EXPECT_EQ(cloud.z, c.z);
        EXPECT_EQ(cloud.red, c.red);
        EXPECT_EQ(cloud.green, c.green);
        EXPECT_EQ(cloud.blue, c.blue);
        EXPECT_EQ(cloud.intensity, c.intensity);
        EXPECT_TRUE(cloud.normals.empty());
    }
}

// Malformed files: each gives the reader's error with its text; none reads
// out of bounds or allocates what the file cannot hold.
TEST(PlyReader, MalformedFilesGiveTheirErrors) {
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    struct Case {
        const char* name;
        std::string file;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\n" + xyz + "1 2 3\n",
         "Fichier illisible : en-tête PLY"},
        {"empty file", "", "Fichier illisible : en-tête PLY"},
        {"999 of 1000 records", header("binary_little_endian", "element vertex 1000\n" + xyz) + xyzFloats(999),
         "Fichier illisible : données PLY tronquées"},
        {"record cut in the middle", header("binary_little_endian", "element vertex 2\n" + xyz) + xyzFloats(2).substr(0, 20),
         "Fichier illisible : données PLY tronquées"},
        {"negative vertex count", header("binary_little_endian", "element vertex -5\n" + xyz),
         "Fichier illisible : en-tête PLY"},
        {"negative count of another element",
         header("ascii", "element vertex 1\n" + xyz + "element face -1\n") + "1 2 3\n",
         "Fichier illisible : en-tête PLY"},
        {"huge vertex count", header("binary_little_endian", "element vertex 9223372036854775807\n" + xyz) + xyzFloats(3),
         "Fichier illisible : données PLY tronquées"},
        {"huge element before the vertices (size overflow)",
         header("binary_little_endian",
                "element camera 4611686018427387904\nproperty double a\nproperty double b\n"
                "element vertex 1\n" + xyz) + xyzFloats(1),
         "Fichier illisible : données PLY tronquées"},
        {"element before the vertices runs past the end",
         header("binary_little_endian", "element camera 1000\nproperty double a\nelement vertex 1\n" + xyz) +
             xyzFloats(1),
         "Fichier illisible : données PLY tronquées"},
        {"big-endian", header("binary_big_endian", "element vertex 1\n" + xyz) + xyzFloats(1),
         "Format non pris en charge : PLY format"},
        {"no format line", "ply\nelement vertex 1\n" + xyz + "end_header\n1 2 3\n",
         "Format non pris en charge : PLY format"},
        {"format line without a second word",
         "ply\nformat ascii 1.0\nformat\nelement vertex 1\n" + xyz + "end_header\n1 2 3\n",
         "Format non pris en charge : PLY format"},
        {"list element with entries before the vertices",
         header("ascii", "element face 1\nproperty list uchar int vertex_indices\nelement vertex 0\n"),
         "Format non pris en charge : PLY : element à listes avant les vertex"},
        {"list inside the vertex element",
         header("binary_little_endian",
                "element vertex 1\n" + xyz + "property list uchar int vertex_indices\n") + xyzFloats(1),
         "Format non pris en charge : PLY : propriété liste dans les vertex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse(c.file);
            ADD_FAILURE() << "no error";
        } catch (const ReadError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(PlyReader, HugeAsciiCountIsBoundedByTheText) {
    // A count no text can back reads the lines that are there.
    const PointCloud c = parse(header("ascii", "element vertex 4000000000000000000\nproperty float x\n"
                                               "property float y\nproperty float z\n") + "1 2 3\n4 5 6\n");
    EXPECT_EQ(c.count(), 2);
    EXPECT_LE(c.x.capacity(), 64u);
}

TEST(PlyReader, HelperPieces) {
    struct TypeCase {
        const char* type;
        int size;
        bool isFloat, isDouble, isSigned;
    };
    for (const TypeCase& t : std::vector<TypeCase>{{"double", 8, false, true, false},
                                                   {"float64", 8, false, true, false},
                                                   {"float32", 4, true, false, false},
                                                   {"uint8", 1, false, false, false},
                                                   {"char", 1, false, false, true},
                                                   {"ushort", 2, false, false, false},
                                                   {"int16", 2, false, false, true},
                                                   {"uint32", 4, false, false, false},
                                                   {"int", 4, false, false, true},
                                                   {"Float", 4, true, false, false},
                                                   {"half", 4, true, false, false}}) {
        SCOPED_TRACE(t.type);
        const auto p = talvex::CloudReader::plyProp(t.type, "v");
        EXPECT_EQ(p.size, t.size);
        EXPECT_EQ(p.isFloat, t.isFloat);
        EXPECT_EQ(p.isDouble, t.isDouble);
        EXPECT_EQ(p.isSigned, t.isSigned);
    }
    const std::string text = "abc end_header end_header";
    const auto r = talvex::CloudReader::rangeOf({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                                "end_header");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 4u);
    EXPECT_EQ(r->second, 14u);

    PointCloud c;
    talvex::CloudReader::appendColor(c, false, true, 0, 0, 0, 1.0, -2.0, 0.0, 260.0);
    EXPECT_EQ(c.red, std::vector<uint8_t>{199});  // (1 * 0.2821 + 0.5) * 255 = 199.4
    EXPECT_EQ(c.green, std::vector<uint8_t>{0});
    EXPECT_EQ(c.blue, std::vector<uint8_t>{127});
    EXPECT_EQ(c.intensity, std::vector<uint8_t>{255});
}

// Files written by Open3D, binary and ASCII, with and without colours and
// normals, read with the positions and colours Open3D itself reads back.
TEST(PlyReader, ReadsOpen3DFiles) {
    quarlis::testing::TempDir dir;
    const std::string script = R"(
import sys, numpy as np, open3d as o3d
out = sys.argv[1]
rng = np.random.default_rng(7)
pts = rng.uniform(-50, 50, size=(500, 3)).astype(np.float32).astype(np.float64)
cols = rng.integers(0, 256, size=(500, 3)) / 255.0
nrm = rng.normal(size=(500, 3))
nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)
for ascii in (0, 1):
    for with_col in (0, 1):
        for with_n in (0, 1):
            pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
            if with_col: pc.colors = o3d.utility.Vector3dVector(cols)
            if with_n: pc.normals = o3d.utility.Vector3dVector(nrm)
            name = '%s/o3d_%d%d%d' % (out, ascii, with_col, with_n)
            assert o3d.io.write_point_cloud(name + '.ply', pc, write_ascii=bool(ascii))
            back = o3d.io.read_point_cloud(name + '.ply')
            np.asarray(back.points).astype('<f4').tofile(name + '.xyz.bin')
            if with_col:
                np.round(np.asarray(back.colors) * 255).astype(np.uint8).tofile(name + '.rgb.bin')
)";
    const auto run = quarlis::testing::runPython(script, {dir.path()}, "python3-open3d python3-numpy");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (int ascii = 0; ascii < 2; ++ascii)
        for (int col = 0; col < 2; ++col)
            for (int nrm = 0; nrm < 2; ++nrm) {
                const std::string name =
                    dir.file("o3d_" + std::to_string(ascii) + std::to_string(col) + std::to_string(nrm));
                SCOPED_TRACE(name);
                const PointCloud c = talvex::CloudReader::readPLY(name + ".ply");
                const std::string xyz = quarlis::testing::readFile(name + ".xyz.bin");
                ASSERT_EQ(c.count(), 500);
                ASSERT_EQ(xyz.size(), 500u * 12);
                for (size_t i = 0; i < 500; ++i) {
                    float r[3];
                    std::memcpy(r, xyz.data() + 12 * i, 12);
                    ASSERT_EQ(c.x[i], r[0]) << i;
                    ASSERT_EQ(c.y[i], r[1]) << i;
                    ASSERT_EQ(c.z[i], r[2]) << i;
                }
                if (col) {
                    const std::string rgb = quarlis::testing::readFile(name + ".rgb.bin");
                    ASSERT_EQ(c.red.size(), 500u);
                    for (size_t i = 0; i < 500; ++i) {
                        ASSERT_EQ(c.red[i], uint8_t(rgb[3 * i])) << i;
                        ASSERT_EQ(c.green[i], uint8_t(rgb[3 * i + 1])) << i;
                        ASSERT_EQ(c.blue[i], uint8_t(rgb[3 * i + 2])) << i;
                    }
                } else {
                    EXPECT_TRUE(c.red.empty());
                }
            }
}

}  // namespace
