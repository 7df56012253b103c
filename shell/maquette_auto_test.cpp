// The building-model automation in the real program as a child process: on
// the opened project, once idle, the model's page goes to the browser (a
// stand-in opener) and the web export is written where the switch says.
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "testing/build_paths.h"
#include "testing/tour_scansim.h"

namespace {

TEST(MaquetteAutomation, OpensTheModelThenExportsIt)
{
  QTemporaryDir tmp;
  const QString project = tmp.path() + QStringLiteral("/Chantier");
  // A tour of the scansim building with a tenth of its points.
  const auto t = quarlis::testing::thinnedTour(quarlis::testing::tourScan(1), 10);
  quarlis::testing::writeTour(t, tmp.path().toStdString());
  QDir().mkpath(project + QStringLiteral("/Point clouds"));
  ASSERT_TRUE(QDir().rename(tmp.path() + QStringLiteral("/tour"), project + QStringLiteral("/Visite virtuelle")));
  ASSERT_TRUE(QFile::rename(tmp.path() + QStringLiteral("/cloud.ply"), project + QStringLiteral("/Point clouds/scan.ply")));
  QFile index(project + QStringLiteral("/Visite virtuelle/index.html"));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write("<!DOCTYPE html><title>Visite</title>");
  index.close();
  const QString out = tmp.path() + QStringLiteral("/web");
  QDir().mkpath(out);
  // The browser, should the desktop's opener ask for one: a program that notes the address.
  const QString browser = tmp.path() + QStringLiteral("/browser.sh");
  QFile script(browser);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(("#!/bin/sh\necho \"$1\" >> '" + tmp.path() + "/opened.txt'\n").toUtf8());
  script.close();
  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));
  env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
  env.insert(QStringLiteral("QUARLIS_AUTOOPEN"), project);
  env.insert(QStringLiteral("QUARLIS_AUTOTOOL"), QStringLiteral("maquette"));
  env.insert(QStringLiteral("QUARLIS_AUTOWEBEXPORT"), out);
  env.insert(QStringLiteral("BROWSER"), browser);
  env.insert(QStringLiteral("DODUZ_MAILLAGE_PROFONDEUR"), QStringLiteral("6"));
  env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
  ASSERT_TRUE(child.waitForStarted());
  QString err;
  const bool done = quarlis::testing::waitFor(
      [&] {
        err += QString::fromUtf8(child.readAllStandardError());
        return err.contains(QStringLiteral("[banc] export web : ")) &&
               err.indexOf(QLatin1Char('\n'), err.indexOf(QStringLiteral("[banc] export web : "))) > 0;
      },
      600000);
  child.kill();
  child.waitForFinished(5000);
  ASSERT_TRUE(done) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("[banc] maquette ouverte\n"))) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("[banc] export web : ") + out + QStringLiteral("/Chantier_web.zip\n")))
      << err.toStdString();
  EXPECT_LT(err.indexOf(QStringLiteral("[banc] maquette ouverte")), err.indexOf(QStringLiteral("[banc] export web")));
  EXPECT_TRUE(QFileInfo(out + QStringLiteral("/Chantier_web.zip")).size() > 0);
  EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/Visite virtuelle/maquette/maillage.glb")));
}

}  // namespace
