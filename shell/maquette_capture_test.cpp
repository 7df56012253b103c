// The building model's unattended captures in the real program: the viewer
// opens a cloud with its plan beside it, hands the plan to the model page,
// which writes its pictures and ends the program with a status that says
// whether every picture was written.
#include "testing/build_paths.h"
#include "testing/peers.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using quarlis::testing::readFile;
using quarlis::testing::writeFile;

// A 4 x 4 m room's walls as coloured points: enough for the viewer to open.
std::string roomPly()
{
  std::string body;
  int count = 0;
  for (int side = 0; side < 4; ++side)
    for (int i = 0; i < 40; ++i)
      for (int k = 0; k < 25; ++k) {
        const float t = 4.0f * float(i) / 40.0f, z = 2.5f * float(k) / 25.0f;
        const float xyz[3] = {side == 0 ? t : side == 1 ? 4.0f : side == 2 ? 4.0f - t : 0.0f,
                              side == 0 ? 0.0f : side == 1 ? t : side == 2 ? 4.0f : 4.0f - t, z};
        const unsigned char rgb[3] = {uint8_t(60 * side), 140, 200};
        body.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        body.append(reinterpret_cast<const char*>(rgb), sizeof rgb);
        ++count;
      }
  return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) +
         "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
         "property uchar blue\nend_header\n" +
         body;
}

TEST(MaquetteCapture, PicturesAndStatusFromTheProgram)
{
  const char* walls = R"({"walls":[[0,0,4,0],[4,0,4,4],[4,4,0,4],[0,4,0,0]])";
  const std::string twoStoreys = std::string(R"({"levels":[)") + walls + R"(,"floor":0,"ceiling":2.5},)" + walls +
                                 R"(,"floor":2.8,"ceiling":5.3}]})";
  struct Case {
    const char* name;
    std::string plan;
    int levels;  // pictures expected per view; 0: the program fails
    const char* error;
  };
  const Case cases[] = {
      {"two storeys", twoStoreys, 2, nullptr},
      {"no walls", R"({"levels":[{"floor":0,"ceiling":2.5}]})", 0, "maquette : "},
      {"no ceiling", std::string(R"({"levels":[)") + walls + R"(,"floor":0}]})", 0, "maquette : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarlis::testing::TempDir dir;
    writeFile(dir.file("room.ply"), roomPly());
    writeFile(dir.file("room-plan2d.json"), c.plan);
    const std::string captures = dir.file("captures");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));
    env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
    env.insert(QStringLiteral("QUARLIS_AUTOVIEW"), QString::fromStdString(dir.file("room.ply")));
    env.insert(QStringLiteral("QUARLIS_AUTOTOOL"), QStringLiteral("maquettedemo"));
    env.insert(QStringLiteral("QUARLIS_MAQUETTE_CAPTURE"), QString::fromStdString(captures));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
    ASSERT_TRUE(child.waitForFinished(120000));
    const std::string err = child.readAllStandardError().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err;
    if (c.levels == 0) {
      EXPECT_NE(child.exitCode(), 0) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(child.exitCode(), 0) << err;
    const auto sizes = quarlis::testing::runPython(R"(
import sys, os
from PIL import Image
for name in sorted(os.listdir(sys.argv[1])):
    im = Image.open(os.path.join(sys.argv[1], name))
    print(name, im.size[0], im.size[1], len(set(im.convert("RGB").getdata())) > 50)
)",
                                                   {captures}, "python3-pil");
    ASSERT_EQ(sizes.exitCode, 0) << sizes.err;
    // Pictures of something: many colours, not a blank canvas.
    EXPECT_EQ(sizes.out,
              "niveau0-dessus.png 1800 1200 True\nniveau0-perspective.png 1800 1200 True\n"
              "niveau1-dessus.png 1800 1200 True\nniveau1-perspective.png 1800 1200 True\n");
  }
}

}  // namespace
