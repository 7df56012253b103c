// The home screen's automation switches, in the real program as a child process.
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <gtest/gtest.h>
#include "testing/build_paths.h"

namespace {

const QString program = QString::fromStdString(quarlis::testing::binaryPath("shell/quarlis"));

// Starts from the parent's environment, so the child also inherits whatever else is set there. The
// switches go in last, and insert replaces an existing value, so a switch wins over an inherited
// variable of the same name.
QProcessEnvironment childEnvironment(const QList<std::pair<const char*, QString>>& switches)
{
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The program itself, not a widget test: its start-up runs.
  env.remove(QStringLiteral("QUARLIS_TEST_HARNESS"));
  env.insert(QStringLiteral("QUARLIS_LANG"), QStringLiteral("en"));
  for (const auto& [name, value] : switches)
    env.insert(QString::fromLatin1(name), value);
  return env;
}

// Sets four switches at once. The cloud download test names a project that is not found, so the
// program ends by itself with code 2, and its error output can then be read whole.
TEST(AutomationSwitches, PostFrameActionsRunInOrderAndDownloadTestEnds)
{
  const QString plain = quarlis::testing::sandboxFolder() + QStringLiteral("/plain.ply");
  QFile ply(plain);
  ASSERT_TRUE(ply.open(QIODevice::WriteOnly));
  ply.write("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
            "end_header\n0 0 0\n");
  ply.close();
  QProcess child;
  // The path mixes both separators on purpose: the log line expected below is only "scan 1.e57",
  // so the name is cut after the backslash as well as after the slash.
  child.setProcessEnvironment(childEnvironment({{"QUARLIS_AUTOVIEW", QStringLiteral("/data/site\\scan 1.e57")},
                                                {"QUARLIS_AUTOSPLAT", plain},
                                                {"QUARLIS_AUTOTOOL", QStringLiteral("maquette")},
                                                {"QUARLIS_CLOUD_DL_TEST", QStringLiteral("Nope|/tmp/nowhere")}}));
  child.start(program, {});
  ASSERT_TRUE(child.waitForFinished(30000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  const QString err = QString::fromUtf8(child.readAllStandardError());
  EXPECT_EQ(child.exitCode(), 2) << err.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("DLTEST: projet cloud introuvable « Nope » parmi : \n"))) << out.toStdString();
  const QStringList expected{QStringLiteral("[auto] view scan 1.e57"), QStringLiteral("[auto] splat ") + plain,
                             QStringLiteral("[auto] maquette"), QStringLiteral("[auto] cloud download test")};
  qsizetype at = 0;
  for (const QString& line : expected) {
    // Each search starts where the previous line was found, which is what checks the order. A
    // missing line gives -1, and the max below then keeps the last good position for the lines
    // that follow.
    const qsizetype found = err.indexOf(line, at);
    EXPECT_GE(found, 0) << line.toStdString() << "\n" << err.toStdString();
    at = std::max(at, found);
  }
}

// Without a "|" in the value the download test must not start, so the program has to stay running
// after its other action.
TEST(AutomationSwitches, DownloadTestWithoutSeparatorIsIgnored)
{
  QProcess child;
  child.setProcessEnvironment(childEnvironment({{"QUARLIS_AUTOTOOL", QStringLiteral("maquette")},
                                                {"QUARLIS_CLOUD_DL_TEST", QStringLiteral("Nope")}}));
  child.start(program, {});
  ASSERT_TRUE(child.waitForStarted());
  QString err;
  ASSERT_TRUE(quarlis::testing::waitFor(
      [&] {
        // Each read empties the pipe, so the pieces are gathered until the whole marker has
        // arrived.
        err += QString::fromUtf8(child.readAllStandardError());
        return err.contains(QStringLiteral("[auto] maquette"));
      },
      30000))
      << err.toStdString();
  QTest::qWait(500);
  EXPECT_EQ(child.state(), QProcess::Running);
  EXPECT_FALSE(QString::fromUtf8(child.readAllStandardOutput()).contains(QStringLiteral("DLTEST")));
  EXPECT_FALSE(err.contains(QStringLiteral("cloud download test")));
  // Nothing ends this child by itself, so it is killed and then waited for before its QProcess is
  // destroyed.
  child.kill();
  child.waitForFinished(5000);
}

}  // namespace
