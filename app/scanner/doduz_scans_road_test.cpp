// The road of a scan from the scanner to the home screen, in a real window
// (xvfb-run) with Debian's adb and a fake scanner at 192.168.77.37 in the
// test's own network namespace (testing/fakeadb/with_lan.sh): the home
// screen's button, the listing, a 200 MB scan of several entries pulled and
// opened as the current input, byte for byte.
#include "app/scanner/doduz_scans_screen.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/quarlis_app.h"
#include "app/scanner/doduz_installer.h"
#include "testing/fakeadb/fake_device.h"
#include "testing/qt/widget_test.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace quarlis::app {
namespace {

using quarlis::testing::FakeDevice;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

const QString kDoduz = QStringLiteral("192.168.77.37");
const QString kScan = QStringLiteral("SCAN_2026-03-02_nef");

// Every file under `root` with its SHA-256, by relative path.
std::map<QString, QByteArray> checksums(const QString& root)
{
  // A file that cannot be read gets no entry, so it shows up as a difference when two maps are
  // compared.
  std::map<QString, QByteArray> sums;
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (f.open(QIODevice::ReadOnly) && hash.addData(&f))
      sums[QDir(root).relativeFilePath(f.fileName())] = hash.result().toHex();
  }
  return sums;
}

// Bytes that do not compress, so that the transfer carries all of them.
QByteArray noise(qint64 size, quint32 seed)
{
  QByteArray bytes(size, Qt::Uninitialized);
  // The range is counted in 32-bit words, so `size` has to be a multiple of 4; the sizes below are
  // whole MiB. A fixed seed gives the same bytes at each run.
  QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
  return bytes;
}

TEST(ScansRoad, FromTheHomeButtonToTheCurrentInput)
{
  Loc::instance().setLang("en");
  DoduzInstaller::arreterServeurAdb();
  FakeDevice device;
  ASSERT_TRUE(device.start(kDoduz));
  const QString remote = "/home/sdcard/data/" + kScan;
  // The sizes add up to 64 + 64 + 60 + 12 = 200 MiB, and 0 stands for a short JSON text. The top
  // level has five entries, more than the two workers take at once, and project_parameters.json is
  // what makes the listing probe accept the folder.
  const std::map<QString, qint64> entries{{"lidar/part_000.bin", 64 << 20}, {"lidar/part_001.bin", 64 << 20},
                                          {"camera/frames.bin", 60 << 20},   {"imu.bin", 12 << 20},
                                          {"calibration/calib.json", 0},     {"project_parameters.json", 0}};
  quint32 seed = 1;
  for (const auto& [name, size] : entries)
    device.write(remote + '/' + name, size > 0 ? noise(size, seed++) : QByteArray("{\"scan\": \"nef\"}"));
  const auto fixture = checksums(device.hostPath(remote));
  // Confirms that each fixture file was stored and could be read before the copy is compared with
  // it.
  ASSERT_EQ(fixture.size(), entries.size());

  QTemporaryDir home;
  const QByteArray savedHome = qgetenv("HOME");
  // The screen builds its download folder from HOME, so the scan lands in the temporary folder,
  // which is removed with `home`.
  qputenv("HOME", QFile::encodeName(home.path()));
  // With a saved address the screen tries this scanner directly, before any sweep of the network.
  Prefs::setValue(QStringLiteral("doduz_ip"), kDoduz);
  {
    // The inner block destroys the app while HOME still points to the temporary folder.
    QuarlisApp app;
    app.resize(1280, 800);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    auto* scans = app.findChild<QPushButton*>(QStringLiteral("scansButton"));
    ASSERT_TRUE(scans);
    QTest::mouseClick(scans, Qt::LeftButton);
    auto* page = qobject_cast<DoduzScansScreen*>(app.pages().currentWidget());
    ASSERT_TRUE(page);
    // The page starts its search in its constructor, so it is already busy here and this waits for
    // the listing to end.
    ASSERT_TRUE(waitFor([&] { return !page->busy(); }, 60000));
    ASSERT_EQ(page->scans().size(), 1) << page->message().toStdString();
    EXPECT_EQ(page->scans()[0].name, kScan);
    EXPECT_FALSE(page->overUsb());
    saveScreenshot(&app, "doduz_scans_road_listing");

    QWidget* tile = page->findChild<QWidget*>(QStringLiteral("tile"));
    QTest::mouseClick(tile->findChild<QPushButton*>(QStringLiteral("download")), Qt::LeftButton);
    // The click has already put an entry in the map, so at() finds it; a percent above 0 means
    // that bytes were measured on disk.
    ASSERT_TRUE(waitFor([&] { return page->downloads().at(kScan).percent > 0; }, 120000));
    saveScreenshot(&app, "doduz_scans_road_downloading");
    ASSERT_TRUE(waitFor([&] { return !page->downloads().at(kScan).running; }, 300000));
    const DoduzScansScreen::Dl dl = page->downloads().at(kScan);
    ASSERT_TRUE(dl.done);
    const QString dest = home.filePath("Downloads/Varnou/" + kScan);
    EXPECT_EQ(dl.dest, dest);
    auto* open = tile->findChild<QPushButton*>(QStringLiteral("open"));
    // The buttons follow the state through a scheduled refresh, so "open" may appear a little
    // after `running` has dropped.
    ASSERT_TRUE(waitFor([&] { return open->isVisible(); }));
    saveScreenshot(&app, "doduz_scans_road_done");
    QTest::mouseClick(open, Qt::LeftButton);

    // The page leaves the stack during the click itself, so the home screen is current with no
    // wait.
    EXPECT_EQ(app.pages().currentWidget(), &app.home());
    EXPECT_EQ(app.model().folder, dest);
    // Equal maps mean the same relative paths and the same contents, with no file missing and none
    // added.
    EXPECT_EQ(checksums(dest), fixture);
    QCoreApplication::processEvents();
    saveScreenshot(&app, "doduz_scans_road_opened");
  }
  qputenv("HOME", savedHome);
  DoduzInstaller::arreterServeurAdb();
}

}  // namespace
}  // namespace quarlis::app
