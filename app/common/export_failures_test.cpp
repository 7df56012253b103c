// Exports into a folder on a read-only file system: each one's failure names
// the file or folder it could not write, in the failed-save text, and the
// folder is left as it was (no file under the final name, no temporary one
// beside it, an old file whole). Mounts need a mount namespace of the test's
// own: CTest runs this program under unshare -m.
#include "app/common/replace_file.h"
#include "app/core/loc.h"
#include "app/core/ui_common.h"
#include "app/plan/maquette_export.h"
#include "app/plan/maquette_model.h"
#include "app/plan/plan_export3d.h"
#include "app/plan/plan_model3d.h"
#include "app/tours/visite360_page.h"
#include "testing/mount_namespace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace quarlis::app {
namespace {

QStringList entries(const QString& folder)
{
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeText(const QString& path, const QByteArray& text)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

const char* kLevel = R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0],[3,0,3,3],[3,3,0,3],[0,3,0,0]],
  "openings":[{"a":[1,0],"b":[2,0],"win":true,"sill":0.9,"h":1.2}]})";

// The failure an export raised, as its message shows it; empty when none.
QString failureOf(const std::function<void()>& run)
{
  try {
    run();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

TEST(ExportFailures, ReadOnlyFolderNamesTheFileAndLeavesItAsItWas)
{
  if (!quarlis::testing::inOwnMountNamespace())
    GTEST_SKIP() << "not in a mount namespace of its own (unshare -m)";
  Loc::instance().setLang(QStringLiteral("en"));
  QTemporaryDir tmp;
  const QString out = tmp.path() + "/out";
  ASSERT_TRUE(QDir().mkpath(out));
  ASSERT_EQ(::mount("tmpfs", QFile::encodeName(out).constData(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // What the folder held before: an older archive, a tour's node list.
  writeText(out + "/x_web.zip", "old archive");
  writeText(out + "/nodes.json",
            R"({"standard":1,"nodes":[{"i":0,"img":"eq00000.jpg","p":[0,0,1],"q":[0,0,0,1]}],)"
            R"("trajectory":[[0,0,1],[1,1,1]]})");
  const QString source = tmp.path() + "/new.zip";
  writeText(source, "new archive");
  ASSERT_TRUE(quarlis::testing::remountReadOnly(QFile::encodeName(out).toStdString())) << std::strerror(errno);
  const QStringList before = entries(out);

  struct Case {
    const char* name;
    std::function<QString()> run;  // the message shown
    QString file;                  // the one it names
  };
  const Case cases[] = {
      {"a video's name reserved beside it (cinema, replay)",
       [&] { return reserveNameBeside(out + "/v.mp4").isEmpty() ? notWrittenText(out + "/v.mp4") : QString(); },
       out + "/v.mp4"},
      {"an archive copied over the old one (web export)",
       [&] {
         QString why;
         return copyReplacing(source, out + "/x_web.zip", &why) ? QString() : notWrittenText(out + "/x_web.zip");
       },
       out + "/x_web.zip"},
      {"the plan's 3D model",
       [&] {
         return failureOf([&] {
           writePlanModelFiles(PlanModel3D::fromLevels({PlanJson::parse(kLevel)}), out + "/s-plan.dae", "s");
         });
       },
       "s-plan.dae"},
      {"the textured mesh model",
       [&] {
         return failureOf([&] { writeMaquetteExport(batirMaquette({PlanJson::parse(kLevel)}, nullptr), out, "a.ply"); });
       },
       out + "/a-maquette-texturee"},
      {"the tour's page", [&] { return failureOf([&] { Visite360Page::ecrire(out); }); }, out + "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString message = c.run();
    EXPECT_TRUE(message.startsWith(notWrittenText(c.file))) << message.toStdString();
    EXPECT_EQ(entries(out), before);
  }
  EXPECT_EQ(readAll(out + "/x_web.zip"), "old archive");
  ::umount2(QFile::encodeName(out).constData(), MNT_DETACH);
}

}  // namespace
}  // namespace quarlis::app
