// main of every Qt test program: a QApplication over empty preferences and
// data folders of its own, the service host on loopback, then GoogleTest.
#include "testing/qt/widget_test.h"

#include "app/core/net_service.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarlis::testing {
namespace {
QString sandbox;
}
QString sandboxFolder() { return sandbox; }
}  // namespace quarlis::testing

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir dir;
  // Settings objects held in statics write their file once more as the
  // program ends, after main: the sandbox goes after them.
  dir.setAutoRemove(false);
  quarlis::testing::sandbox = dir.path();
  std::atexit([] { QDir(quarlis::testing::sandbox).removeRecursively(); });
  // Set before QApplication so that QSettings and every data folder start empty.
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit().constData(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").toLocal8Bit().constData(), 1);
  QDir().mkpath(dir.path() + "/runtime");
  QFile::setPermissions(dir.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setenv("XDG_RUNTIME_DIR", (dir.path() + "/runtime").toLocal8Bit().constData(), 1);
  setenv("QUARLIS_TEST_HARNESS", "1", 1);
  if (!getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The splat viewer's web view shares its GL contexts with the windows shown before it.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // No test reaches the real service: a port where nothing answers, until a
  // test makes its fake the host.
  quarlis::app::setServiceHost(QUrl(QStringLiteral("https://127.0.0.1:9")));
  return RUN_ALL_TESTS();
}
