// The textured model's OBJ folder: its name, the OBJ and MTL lines, and the
// files read back by assimp, by Open3D and by a checker of our own.
#include "app/plan/maquette_export.h"

#include "app/core/ui_common.h"

#include "testing/peers.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarlis::app {
namespace {

std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

MaquetteModel windowWall()
{
  return batirMaquette(
      {PlanJson::parse(R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0],[3,0,3,3],[3,3,0,3],[0,3,0,0]],
      "openings":[{"a":[1,0],"b":[2,0],"win":true,"sill":0.9,"h":1.2}]})")},
      nullptr);
}

TEST(MaquetteExport, FolderNames)
{
  struct Case {
    const char* cloud;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{"salon.final.ply", "salon.final"},
                                         {"relevé (2).ply", "relev_ _2_"},
                                         {"sans extension", "sans extension"},
                                         {"a/b\\c😀.las", "a_b_c_"}}) {
    SCOPED_TRACE(c.cloud);
    EXPECT_EQ(maquetteExportName(QString::fromUtf8(c.cloud)).toStdString(), c.name);
  }
}

TEST(MaquetteExport, ObjLinesAndMaterials)
{
  const MaquetteModel m = windowWall();
  const MaquetteObjText t = maquetteObj(m);
  const auto obj = lines(t.obj);
  ASSERT_GT(obj.size(), 14u);
  EXPECT_EQ(obj[0], "# Quarlis — maquette texturée (mètres, Z vers le haut)");
  EXPECT_EQ(obj[1], "mtllib maquette.mtl");
  EXPECT_EQ(obj[2], "usemtl tex_0");
  // The first wall side: column 0 at the floor, the stretch's end column at
  // the ceiling.
  EXPECT_EQ(obj[3], "v 0.000 -0.060 0.000");
  EXPECT_EQ(obj[4], "vt 0.0000 0.0000");
  EXPECT_EQ(obj[7], "v 1.000 -0.060 2.500");
  EXPECT_EQ(obj[8], "vt 0.3333 1.0000");
  EXPECT_EQ(obj[10], "vt 0.0000 1.0000");
  EXPECT_EQ(obj[11], "f 1/1 2/2 3/3");
  EXPECT_EQ(obj[12], "f 1/1 3/3 4/4");
  EXPECT_EQ(obj[13], "usemtl tex_1");
  // The cap after the two sides switches to the first plain colour, and the
  // start jamb after it writes no usemtl of its own.
  const auto cap = std::find(obj.begin(), obj.end(), "usemtl teinte_0");
  ASSERT_NE(cap, obj.end());
  EXPECT_EQ(*(cap + 5), "f 9 10 11");
  EXPECT_EQ(*(cap + 6), "f 9 11 12");
  EXPECT_EQ(*(cap + 7), "v 0.000 -0.060 0.000");
  EXPECT_EQ(t.mtl.rfind("newmtl teinte_0\nKd 0.914 0.906 0.886\nnewmtl teinte_1\n", 0), 0u) << t.mtl;
  EXPECT_NE(t.mtl.find("newmtl teinte_1\nKd 0.722 0.706 0.678\n"), std::string::npos);
  EXPECT_EQ(t.obj.find("vn "), std::string::npos);
}

TEST(MaquetteExport, PeersAndCheckerReadTheFolder)
{
  quarlis::testing::TempDir dir;
  const MaquetteModel m = windowWall();
  const QString folder = writeMaquetteExport(m, QString::fromStdString(dir.path()) + "/sub", "relevé (2).ply");
  EXPECT_EQ(QFileInfo(folder).fileName().toStdString(), "relev_ _2_-maquette-texturee");
  const std::string base = folder.toStdString() + "/";
  const std::string objPath = base + "relev_ _2_-maquette.obj";
  const auto obj = lines(quarlis::testing::readFile(objPath));
  const auto mtl = lines(quarlis::testing::readFile(base + "maquette.mtl"));

  // Every usemtl defined, every map_Kd a PNG of its image's size, every vt
  // in 0..1, every reference in range.
  std::set<std::string> defined;
  std::map<std::string, std::string> maps;
  std::string current;
  for (const std::string& l : mtl) {
    if (l.rfind("newmtl ", 0) == 0)
      defined.insert(current = l.substr(7));
    if (l.rfind("map_Kd ", 0) == 0)
      maps[current] = l.substr(7);
  }
  const MaquetteObjText t = maquetteObj(m);
  ASSERT_EQ(maps.size(), t.images.size());
  for (size_t n = 0; n < t.images.size(); ++n) {
    const std::string file = maps["tex_" + std::to_string(n)];
    ASSERT_EQ(file, "tex_" + std::to_string(n) + ".png");
    QImage png(QString::fromStdString(base + file), "PNG");
    ASSERT_FALSE(png.isNull()) << file;
    EXPECT_EQ(png.size(), t.images[n]->size());
    EXPECT_TRUE(png.hasAlphaChannel());
  }
  long long v = 0, vt = 0, triangles = 0, textured = 0;
  for (const std::string& l : obj) {
    std::istringstream in(l);
    std::string tag;
    in >> tag;
    if (tag == "usemtl") {
      std::string name;
      in >> name;
      EXPECT_TRUE(defined.count(name)) << name;
    } else if (tag == "v") {
      ++v;
    } else if (tag == "vt") {
      ++vt;
      double a, b;
      in >> a >> b;
      EXPECT_TRUE(a >= 0 && a <= 1 && b >= 0 && b <= 1) << l;
    } else if (tag == "f") {
      ++triangles;
      textured += l.find('/') != std::string::npos;
      for (std::string r; in >> r;) {
        const long long vi = std::stoll(r);
        EXPECT_TRUE(vi >= 1 && vi <= v) << l;
        if (const auto slash = r.find('/'); slash != std::string::npos) {
          const long long ti = std::stoll(r.substr(slash + 1));
          EXPECT_TRUE(ti >= 1 && ti <= vt) << l;
        }
      }
    }
  }

  const auto info = quarlis::testing::runPeer({"assimp", "info", objPath}, "assimp-utils");
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(info.out, found, std::regex(R"(Faces:\s+(\d+))"))) << info.out;
  EXPECT_EQ(std::stoll(found[1].str()), triangles);
  ASSERT_TRUE(std::regex_search(info.out, found, std::regex(R"(Materials:\s+(\d+))"))) << info.out;
  EXPECT_EQ(std::stoll(found[1].str()), (long long)defined.size());

  const auto o3d = quarlis::testing::runPython(R"(
import sys, open3d as o3d
m = o3d.io.read_triangle_mesh(sys.argv[1], enable_post_processing=False)
print(len(m.triangles), len(m.triangle_uvs), len(m.textures), sum(1 for t in m.textures if not t.is_empty()))
)",
                                               {objPath}, "python3-open3d");
  ASSERT_EQ(o3d.exitCode, 0) << o3d.err;
  std::istringstream in(o3d.out);
  long long tris = 0, uvs = 0, textures = 0, loaded = 0;
  in >> tris >> uvs >> textures >> loaded;
  EXPECT_EQ(tris, triangles);
  // Open3D keeps the corners of the textured triangles, one UV each; the
  // plain materials give it empty textures.
  EXPECT_EQ(uvs, 3 * textured);
  EXPECT_EQ(loaded, (long long)t.images.size());
  EXPECT_GE(textures, loaded);
}

// A folder that cannot be made, then a file that cannot be written: the
// export stops and its message names what it could not write.
TEST(MaquetteExport, UnwritableFolderStops)
{
  quarlis::testing::TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  quarlis::testing::writeFile(dir.path() + "/plein", "x");
  const QString blocked = root + "/plein/a-maquette-texturee";
  try {
    writeMaquetteExport(windowWall(), root + "/plein", "a.ply");
    ADD_FAILURE() << "written";
  } catch (const PlanModelError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), notWrittenText(blocked));
  }
  // A folder where the model file goes.
  ASSERT_TRUE(QDir().mkpath(root + "/out/a-maquette-texturee/a-maquette.obj"));
  try {
    writeMaquetteExport(windowWall(), root + "/out", "a.ply");
    ADD_FAILURE() << "written";
  } catch (const PlanModelError& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(notWrittenText("a-maquette.obj") + " — ")) << e.what();
  }
}

}  // namespace
}  // namespace quarlis::app
