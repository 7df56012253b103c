/*
 * Gives widget tests their common steps: saving a widget's picture, applying the dark theme once
 * per program, and waiting for a condition while events keep running.
 */
#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include "app/widgets/theme.h"
#include "testing/build_paths.h"

namespace quarlis::testing {

QString saveScreenshot(QWidget* widget, const QString& name)
{
  const QString dir = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
  QDir().mkpath(dir);
  const QString path = dir + '/' + name + ".png";
  widget->grab().save(path);
  return path;
}

void useDarkTheme()
{
  static const bool applied = [] {
    app::applyDarkTheme(*qApp);
    return true;
  }();
  (void)applied;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
  QDeadlineTimer deadline(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

}  // namespace quarlis::testing
