/*
 * Exercises saving and opening clouds through the C++ classes and through the doduz_ functions,
 * which take integer handles. The tests build small clouds with known values, save them in a
 * temporary directory, then compare the bytes, open the files again or pass them to Python
 * readers. A cloud reaches the save functions by way of CloudStore::add, whose handle is closed
 * once the checks on it are done. The last test also sets the projection store, which outlives it,
 * and so puts the earlier state back at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/cloud_files.h"
#include "engine/core/io/e57_writer.h"
#include "engine/core/io/las_writer.h"
#include "talvex.h"
#include "testing/e57_check.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::TempDir;
using quarlis::testing::readFile;
using quarlis::testing::writeFile;

// Runs each name through CloudReader::read and then doduz_open_cloud_file, so the exception and
// the -1 are checked against the same path. The PLY, E57 and LAS files come from their own
// writers; the other accepted names share one XYZ text.
TEST(CloudFiles, ReaderChosenByExtension) {
    TempDir dir;
    const std::string xyz = "1 2 3\n4 5 6\n";
    PointCloud two({1, 2}, {3, 4}, {5, 6}, {7, 8});
    PointCloudExporter::writePLY(two, dir.file("p.PlY"), PLYAttributes::intensity());
    PointCloudExporter::writeE57(two, dir.file("e.E57"), true, std::nullopt);
    PointCloudExporter::writeLAS(two, dir.file("l.Las"), 0, 0, 0, 0, 1, std::nullopt, 2026, 1);
    // A dot in a directory name must not count: folder.las/cloud has no extension, so the
    // refusal's text ends after the colon.
    std::filesystem::create_directory(dir.file("folder.las"));
    struct Case {
        const char* name;  // file written with the XYZ text, unless already written above
        int64_t points;    // -1: refused
        const char* text;  // the refusal's text
    };
    const Case cases[] = {
        {"cloud.XYZ", 2, ""},
        {"cloud.Txt", 2, ""},
        {"cloud.PTS", 2, ""},
        {"cloud.asc", 2, ""},
        {"p.PlY", 2, ""},
        {"e.E57", 2, ""},
        {"l.Las", 2, ""},
        {"cloud.laz", -1, "Format non pris en charge : laz"},
        {"cloud.LAZ", -1, "Format non pris en charge : LAZ"},
        {"cloud", -1, "Format non pris en charge : "},
        {"folder.las/cloud", -1, "Format non pris en charge : "},
        {"cloud.tar.gz", -1, "Format non pris en charge : gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // Refused names are not created on disk. They must still fail as unsupported, so the
        // extension has to be judged before the file is opened.
        if (!std::filesystem::exists(path) && c.points >= 0) writeFile(path, xyz);
        if (c.points >= 0) {
            EXPECT_EQ(CloudReader::read(path).count(), c.points);
            const int64_t h = doduz_open_cloud_file(path.c_str());
            EXPECT_GT(h, 0);
            EXPECT_EQ(doduz_cloud_count(h), c.points);
            doduz_close_cloud(h);
        } else {
            try {
                CloudReader::read(path);
                // Reached only if read() returns. ADD_FAILURE records the failure without
                // throwing, so the handler below does not run.
                ADD_FAILURE() << "read";
            } catch (const ReadError& e) {
                EXPECT_EQ(e.kind(), ReadError::Kind::unsupported);
                EXPECT_STREQ(e.what(), c.text);
            }
            EXPECT_EQ(doduz_open_cloud_file(path.c_str()), -1);
        }
    }
    // A file that yields no point still gives a handle; a missing one does not.
    writeFile(dir.file("empty.xyz"), "# nothing\n");
    const int64_t h = doduz_open_cloud_file(dir.file("empty.xyz").c_str());
    EXPECT_GT(h, 0);
    EXPECT_EQ(doduz_cloud_count(h), 0);
    doduz_close_cloud(h);
    EXPECT_EQ(doduz_open_cloud_file(dir.file("missing.ply").c_str()), -1);
    EXPECT_EQ(doduz_open_cloud_file(nullptr), -1);
    writeFile(dir.file("bad.e57"), "not an e57 file");
    EXPECT_EQ(doduz_open_cloud_file(dir.file("bad.e57").c_str()), -1);
}

// Format 0 gives XYZ, 1 PLY, 2 E57 and 3 the splat PLY; the unlisted 5 comes out as XYZ. XYZ files
// are compared whole, the others by a marker that must occur in them.
TEST(CloudFiles, SaveCloudFormats) {
    TempDir dir;
    // These coordinates are exact as floats, so their six-decimal text is predictable to the last
    // digit. Intensities 10 and 200 cover two and three digits.
    PointCloud grey({1.5f, -2}, {0, 3}, {4, 0.25f}, {10, 200});
    PointCloud coloured = grey;
    coloured.red = {1, 2};
    coloured.green = {3, 4};
    coloured.blue = {5, 6};
    const int64_t hGrey = CloudStore::add(grey), hColour = CloudStore::add(coloured), hEmpty = CloudStore::add({});
    struct Case {
        const char* name;
        int64_t handle;
        int32_t format, xyzMode;
        std::string want;  // the file's text (XYZ) or a marker found in it
    };
    // For the grey cloud, mode 0 writes coordinates alone, 1 adds the intensity, 2 adds a fixed
    // colour, and 7 gives the same lines as 1. The coloured cloud gets its own colours even in
    // mode 0.
    const Case cases[] = {
        {"xyz mode 0", hGrey, 0, 0, "1.500000 0.000000 4.000000\n-2.000000 3.000000 0.250000\n"},
        {"xyz mode 1", hGrey, 0, 1, "1.500000 0.000000 4.000000 10\n-2.000000 3.000000 0.250000 200\n"},
        {"xyz mode 2", hGrey, 0, 2, "1.500000 0.000000 4.000000 0 166 252\n-2.000000 3.000000 0.250000 0 166 252\n"},
        {"xyz mode 7", hGrey, 0, 7, "1.500000 0.000000 4.000000 10\n-2.000000 3.000000 0.250000 200\n"},
        {"format 5 is xyz", hGrey, 5, 0, "1.500000 0.000000 4.000000\n-2.000000 3.000000 0.250000\n"},
        {"coloured xyz ignores the mode", hColour, 0, 0,
         "1.500000 0.000000 4.000000 1 3 5\n-2.000000 3.000000 0.250000 2 4 6\n"},
        {"empty xyz", hEmpty, 0, 1, ""},
        {"ply intensity", hGrey, 1, 0, "property uchar intensity\n"},
        {"ply colour", hColour, 1, 0, "property uchar red\n"},
        {"e57", hColour, 2, 0, "<colorRed type=\"Integer\" minimum=\"0\" maximum=\"255\"/>"},
        {"e57 without colour", hGrey, 2, 0, "<intensity type=\"Float\" precision=\"single\""},
        {"e57 empty", hEmpty, 2, 0, "recordCount=\"0\""},
        {"splat", hGrey, 3, 0, "property float scale_2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One name without an extension serves all cases: the format argument picks the writer,
        // and each save replaces the file of the case before.
        const std::string path = dir.file("out");
        // The result is the number of points written, so an empty cloud gives 0, which is a
        // success and distinct from the -1 of a failure.
        EXPECT_EQ(doduz_save_cloud(c.handle, path.c_str(), c.format, c.xyzMode), doduz_cloud_count(c.handle));
        const std::string got = readFile(path);
        if (c.format == 0 || c.format == 5) {
            EXPECT_EQ(got, c.want);
        } else {
            EXPECT_NE(got.find(c.want), std::string::npos);
        }
        if (c.format == 2) {
            // Checked in both directions: the colour field must be there for the coloured cloud
            // and absent for the grey and empty ones.
            EXPECT_EQ(got.find("<colorRed ") != std::string::npos, c.handle == hColour);
            EXPECT_NE(got.find("<![CDATA[Doduz scan]]>"), std::string::npos);
            EXPECT_EQ(got.find("acquisitionStart"), std::string::npos);
        }
    }
    // Every splat carries the same opacity ln 9 and scales ln 0.03.
    const std::string path = dir.file("s.ply");
    ASSERT_EQ(doduz_save_cloud(hGrey, path.c_str(), 3, 0), 2);
    const std::string s = readFile(path);
    // Records start right after the header's last line, whose text and newline make 11 characters.
    const size_t body = s.find("end_header\n") + 11;
    // A splat is 17 floats of 4 bytes, 68 in all, so two points must leave exactly 136 bytes.
    ASSERT_EQ(s.size() - body, 2u * 68);
    for (size_t v = 0; v < 2; ++v) {
        float f[17];
        std::memcpy(f, s.data() + body + 68 * v, sizeof f);
        // Nine floats come first: position, normal and three colour terms. ln 9 is the logit of an
        // opacity of 0.9, since 0.9 / 0.1 = 9.
        EXPECT_NEAR(f[9], std::log(9.0), 1e-5);
        for (int k = 10; k < 13; ++k) EXPECT_NEAR(f[k], std::log(0.03), 1e-5);
    }
    // An unknown handle and a missing target directory are both reported as -1.
    EXPECT_EQ(doduz_save_cloud(987654321, path.c_str(), 0, 0), -1);
    EXPECT_EQ(doduz_save_cloud(hGrey, dir.file("no/such/dir/x.xyz").c_str(), 0, 0), -1);
    for (int64_t h : {hGrey, hColour, hEmpty}) doduz_close_cloud(h);
}

// Saves one cloud holding colour and intensity in four formats and checks what each format brings
// back.
TEST(CloudFiles, SavedCloudsOpenAgain) {
    TempDir dir;
    PointCloud c({0.5f, 1e5f, -7.25f}, {1, 2, 3}, {-4, 5, 6}, {0, 100, 255}, {9, 8, 7}, {6, 5, 4}, {3, 2, 1});
    const int64_t h = CloudStore::add(c);
    struct Case {
        const char* file;
        int32_t format;
        bool colour, intensity;
    };
    // The flags name the attributes to compare after reading. Intensity is compared for E57 and
    // LAS only, as the XYZ and PLY files of a coloured cloud are not expected to carry it. Format
    // -1 selects doduz_save_las, a separate function.
    const Case cases[] = {{"a.xyz", 0, true, false}, {"a.ply", 1, true, false}, {"a.e57", 2, true, true},
                          {"a.las", -1, true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        const std::string path = dir.file(k.file);
        const int64_t written = k.format < 0 ? doduz_save_las(h, path.c_str(), 0)
                                             : doduz_save_cloud(h, path.c_str(), k.format, 1);
        ASSERT_EQ(written, 3);
        const int64_t back = doduz_open_cloud_file(path.c_str());
        ASSERT_GT(back, 0);
        auto ref = CloudStore::get(back);
        // Fatal on mismatch, because the loop below indexes three points of the cloud that was
        // read.
        ASSERT_EQ(ref->count(), 3);
        if (k.colour) {
            EXPECT_EQ(ref->red, c.red);
            EXPECT_EQ(ref->blue, c.blue);
        }
        if (k.intensity) {
            EXPECT_EQ(ref->intensity, c.intensity);
        }
        // A reader may keep part of the position in geoOffsetX, so only the sum can be compared
        // with the original x.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(ref->x[i] + ref->geoOffsetX, c.x[i], 1e-3);
        doduz_close_cloud(back);
    }
    doduz_close_cloud(h);
}

// A cloud kept near zero with its map offset apart (an applied ground-control
// fit, a projected extraction): PLY, LAS, E57 and XYZ put every point at the
// same map coordinates, read back by Open3D and by readers of the formats.
TEST(CloudFiles, GeoreferencedCloudLiesAlikeInEveryFormat) {
    TempDir dir;
    PointCloud local({0.25f, 17.9f, 8.125f, 3.5f}, {-1.9f, 9.8f, 0.333f, 4.0f}, {35.0f, 37.8f, 36.2f, 35.5f},
                     {1, 2, 3, 4});
    struct Case {
        const char* name;
        Vec3 geoOffset;        // the cloud's own
        std::optional<CRSOrigin> bound;  // the projection store's, bound to the handle
    };
    // The shift reaches the writers by two routes: held in the cloud, or zero there and taken from
    // the origin bound to its handle. The second origin has fractions, so a shift rounded to whole
    // metres would miss the millimetre tolerance.
    const Case cases[] = {
        {"offset of the cloud", {651000, 6862000, 0}, std::nullopt},
        {"projection origin of a fit", {0, 0, 0}, CRSOrigin{651000.2, 6862000.7, 0, 1}},
    };
    // Kept so that the origin and binding set in the loop do not leak into tests that run later.
    const std::optional<CRSOrigin> before = CRSStore::get();
    const ProjectedBinding binding = projectedBinding();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointCloud cloud = local;
        cloud.geoOffsetX = c.geoOffset.x, cloud.geoOffsetY = c.geoOffset.y, cloud.geoOffsetZ = c.geoOffset.z;
        const int64_t h = CloudStore::add(std::move(cloud));
        // The shift that every file must show: the cloud's own, or the bound origin when the case
        // has one.
        Vec3 o = c.geoOffset;
        if (c.bound) {
            CRSStore::set(c.bound);
            bindProjectedCloud(h);
            o = {c.bound->e0, c.bound->n0, c.bound->z0};
        }
        ASSERT_EQ(doduz_save_cloud(h, dir.file("c.ply").c_str(), 1, 1), 4);
        ASSERT_EQ(doduz_save_cloud(h, dir.file("c.e57").c_str(), 2, 1), 4);
        ASSERT_EQ(doduz_save_cloud(h, dir.file("c.xyz").c_str(), 0, 0), 4);
        ASSERT_EQ(doduz_save_las(h, dir.file("c.las").c_str(), 0), 4);
        // Reads the files without the project's own readers. LAS positions are stored as integers,
        // so the script takes scale, offset, record length and count from the fixed places in the
        // header and computes integer * scale + offset for each axis.
        const auto r = quarlis::testing::runPython(R"PY(
import json, struct, sys, numpy as np, open3d as o3d
ply = np.asarray(o3d.io.read_point_cloud(sys.argv[1]).points).tolist()
b = open(sys.argv[2], 'rb').read()
scale = struct.unpack_from('<3d', b, 131)
offset = struct.unpack_from('<3d', b, 155)
start, = struct.unpack_from('<I', b, 96)
length, count = struct.unpack_from('<HI', b, 105)
las = []
for i in range(count):
    xyz = struct.unpack_from('<3i', b, start + i * length)
    las.append([xyz[k] * scale[k] + offset[k] for k in range(3)])
xyz = [[float(v) for v in line.split()] for line in open(sys.argv[3])]
print(json.dumps({'ply': ply, 'las': las, 'xyz': xyz}))
)PY",
                                                   {dir.file("c.ply"), dir.file("c.las"), dir.file("c.xyz")},
                                                   "python3-numpy python3-open3d");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const nlohmann::json got = nlohmann::json::parse(r.out);
        const auto e57 = quarlis::testing::runPython(quarlis::testing::kE57Check, {dir.file("c.e57")},
                                                     "python3-crcmod python3-lxml");
        ASSERT_EQ(e57.exitCode, 0) << e57.err;
        const nlohmann::json scan = nlohmann::json::parse(e57.out);
        // The scan's pose carries the offset; its points stay near zero.
        std::smatch m;
        // Needs to be a named string: the match results hold iterators into it and are read after
        // the search has returned.
        const std::string xml = scan["xml"];
        ASSERT_TRUE(std::regex_search(xml, m, std::regex(R"(<translation type="Structure">\s*<x type="Float">([^<]+)</x>\s*<y type="Float">([^<]+)</y>\s*<z type="Float">([^<]+)</z>)")));
        const double t[3] = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
        const char* e57Axes[3] = {"cartesianX", "cartesianY", "cartesianZ"};
        for (size_t i = 0; i < 4; ++i) {
            // Widened to double before adding. At 6862000 neighbouring floats lie 0.5 apart, so
            // 9.8 + 6862000 would become 6862010.0 in single precision, 0.2 away from the true
            // value.
            const double want[3] = {double(local.x[i]) + o.x, double(local.y[i]) + o.y, double(local.z[i]) + o.z};
            for (int a = 0; a < 3; ++a) {
                SCOPED_TRACE(testing::Message() << "point " << i << " axis " << a);
                EXPECT_NEAR(got["ply"][i][a].get<double>(), want[a], 1e-3);
                EXPECT_NEAR(got["las"][i][a].get<double>(), want[a], 1e-3);
                EXPECT_NEAR(got["xyz"][i][a].get<double>(), want[a], 1e-3);
                // E57 points are stored near zero, so the pose's translation is added before
                // comparing; the other three formats already hold map coordinates.
                EXPECT_NEAR(scan["values"][e57Axes[a]][i].get<double>() + t[a], want[a], 1e-3);
            }
        }
        // Opened again, the PLY keeps its millimetres: the map offset apart.
        const int64_t back = doduz_open_cloud_file(dir.file("c.ply").c_str());
        ASSERT_GT(back, 0);
        CloudRef reread = CloudStore::get(back);
        // The eastings are about 651000, so an offset above 600000 shows that the reader moved the
        // bulk of the coordinate out of the float arrays.
        EXPECT_GT(reread->geoOffsetX, 6e5);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(double(reread->x[i]) + reread->geoOffsetX, double(local.x[i]) + o.x, 1e-3);
            EXPECT_NEAR(double(reread->y[i]) + reread->geoOffsetY, double(local.y[i]) + o.y, 1e-3);
            EXPECT_NEAR(double(reread->z[i]) + reread->geoOffsetZ, double(local.z[i]) + o.z, 1e-3);
        }
        doduz_close_cloud(back);
        doduz_close_cloud(h);
    }
    // Undoes the changes of the second case, origin first and then the binding.
    CRSStore::set(before);
    restoreProjectedBinding(binding);
}
