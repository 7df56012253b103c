// The program on a tripod-station folder with QUARLIS_AUTOANALYSE=2 and a
// stand-in engine under the engine's own name: the panel analyses the
// folder, starts the import, follows it and ends in "Extraction done" by
// itself. Under an X server the window is saved as a screenshot.
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace {

TEST(StationImport, ProgramAnalysesImportsAndEndsDone)
{
  QTemporaryDir tmp;
  const QString site = tmp.path() + QStringLiteral("/chapelle");
  for (int k = 1; k <= 4; ++k) {
    QDir().mkpath(site + QStringLiteral("/Station%1").arg(k));
    QFile bag(site + QStringLiteral("/Station%1/scan_%1.bag").arg(k));
    ASSERT_TRUE(bag.open(QIODevice::WriteOnly));
    bag.write(QByteArray(4096, 'b'));
  }
  // Consent was asked before: no dialog over the window.
  QSettings(QStringLiteral("Doduz"), QStringLiteral("Quarlis")).setValue(QStringLiteral("consentAsked"), true);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));  // the program itself
  env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
  env.insert(QStringLiteral("QUARLIS_AUTOOPEN"), site);
  env.insert(QStringLiteral("QUARLIS_AUTOANALYSE"), QStringLiteral("2"));
  // Found by its bare name: nothing named so lies beside the program.
  env.insert(QStringLiteral("LD_LIBRARY_PATH"), QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/program")));
  env.insert(QStringLiteral("FAKE_TALVEX_IMPORT_PAUSE_MS"), QStringLiteral("250"));
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis")), {});
  ASSERT_TRUE(child.waitForStarted());
  QString err;
  const bool done = quarlis::testing::waitFor(
      [&] {
        err += QString::fromUtf8(child.readAllStandardError());
        return err.contains(QStringLiteral("[auto] analyse fait")) || child.state() == QProcess::NotRunning;
      },
      60000);
  EXPECT_TRUE(done && child.state() == QProcess::Running) << err.toStdString();
  // The faces in their order, each once.
  qsizetype at = 0;
  for (const char* face : {"inconnu", "analyse", "reconnu", "extraction", "fait"}) {
    const QString line = QStringLiteral("[auto] analyse ") + QLatin1String(face) + QLatin1Char('\n');
    const qsizetype found = err.indexOf(line, at);
    EXPECT_GE(found, at) << face << "\n" << err.toStdString();
    EXPECT_EQ(err.count(line), 1) << face;
    at = std::max(at, found);
  }
  EXPECT_TRUE(QFileInfo::exists(site + QStringLiteral("/Point clouds/LIDAR_chapelle_stations_Color.ply")));
  if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("xcb") && done) {
    QDir().mkpath(QString::fromStdString(quarlis::testing::binaryPath("screenshots")));
    const QString shot = QString::fromStdString(quarlis::testing::binaryPath("screenshots/quarlis_station_import_done_en.png"));
    QProcess grab;
    grab.start(QString::fromStdString(quarlis::testing::binaryPath("testing/qt/screen-grab")),
               {shot, QString::number(child.processId())});
    EXPECT_TRUE(grab.waitForFinished(20000));
    EXPECT_EQ(grab.exitCode(), 0) << grab.readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo(shot).size() > 0);
  }
  child.kill();
  child.waitForFinished(5000);
}

}  // namespace
