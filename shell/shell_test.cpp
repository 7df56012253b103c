// The program's window: its size on the screen, the quit requests it
// refuses, the lifecycle channel's shell end and the plug-in channel.
#include "shell/main_window.h"
#include "shell/plugins.h"
#include "shell/share_picker.h"

#include "app/core/loc.h"
#include "app/widgets/dialogs.h"
#include "app/window_lifecycle.h"
#include "platform/method_channel.h"

#include "testing/qt/widget_test.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace quarlis::shell {
namespace {

using app::ConfirmDialog;
using platform::ChannelEnd;
using platform::MethodChannel;
using platform::MethodResult;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// Hidden dialogs can still be among the top-level widgets, so only visible ones count.
int visibleConfirmDialogs()
{
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    n += qobject_cast<ConfirmDialog*>(w) && w->isVisible();
  return n;
}

// Sends one request from the app's end of a channel and runs the event loop until the reply
// arrives. With no reply the expectation fails, and the caller gets an error result instead of
// reading an empty optional.
MethodResult call(const char* channelName, const QString& method, const QVariant& argument = {})
{
  MethodChannel probe(QString::fromLatin1(channelName), ChannelEnd::app);
  std::optional<MethodResult> answer;
  probe.invokeMethod(method, argument, [&](MethodResult r) { answer = r; });
  EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
  return answer.value_or(MethodResult::error("no answer"));
}

TEST(MainWindowGeometry, NinetyTwoPercentOfTheScreenCappedAndCentred)
{
  struct Case {
    QRect available;
    QRect expected;
  };
  // Each size is 92% of the available area, rounded down, then held between 900 by 600 and 1500 by
  // 960. For 1440 by 875 at y 25 that gives 1324 by 805, with margins of 58 and 35, so the top is
  // 25 + 35 = 60. An area smaller than the minimum gives negative margins: (800 - 900) / 2 = -50.
  const Case cases[] = {
      {{0, 0, 1600, 1000}, {64, 40, 1472, 920}},
      {{0, 0, 2560, 1400}, {530, 220, 1500, 960}},
      {{0, 25, 1440, 875}, {58, 60, 1324, 805}},      // below a top bar
      {{1920, 0, 1280, 700}, {1971, 28, 1177, 644}},  // a second screen
      {{0, 0, 960, 640}, {30, 20, 900, 600}},         // never below 900 by 600
      {{0, 0, 800, 500}, {-50, -50, 900, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.available.width()).arg(c.available.height()).toStdString());
    EXPECT_EQ(MainWindow::initialGeometry(c.available), c.expected);
  }
}

class ShellTest : public ::testing::Test {
 protected:
  // One window serves the whole suite, so each test must leave it open and the quit unconfirmed;
  // the dialogs here are only ever cancelled.
  static void SetUpTestSuite()
  {
    window = new MainWindow;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  }
  static void TearDownTestSuite() { delete window; }
  // Runs after a failed assertion too, so a test that stops halfway does not pass its dialog on.
  // The language is reset because Loc is one shared instance.
  void TearDown() override
  {
    // Leave no dialog open for the next test.
    while (auto* d = topLevel<ConfirmDialog>()) {
      QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
      // Waits for the cancelled dialog to be gone before looking for another, or the loop could
      // find the same one again.
      waitFor([&] { return !app::quitDialogOpen(); });
    }
    app::Loc::instance().setLang("fr");
  }
  static inline MainWindow* window = nullptr;
};

TEST_F(ShellTest, OpensSizedToTheScreen)
{
  ASSERT_TRUE(window->started());
  EXPECT_GE(window->width(), 900);
  EXPECT_GE(window->height(), 600);
  EXPECT_EQ(window->minimumSize(), QSize(900, 600));
  const QByteArray screen = qgetenv("QUARLIS_TEST_SCREEN");
  if (screen.isEmpty())
    return;  // the offscreen run has no real screen size
  // A real X server of the given size, no window manager: the frame is the geometry.
  const QRect available = window->screen()->availableGeometry();
  EXPECT_EQ(QStringLiteral("%1x%2").arg(available.width()).arg(available.height()), QString::fromLatin1(screen));
  // At 1600 by 1000 the 92% rule decides; the other size expected here is large enough to reach
  // the cap.
  const QSize expected = screen == "1600x1000" ? QSize(1472, 920) : QSize(1500, 960);
  EXPECT_EQ(window->geometry().size(), expected);
  EXPECT_EQ(window->geometry().center(), available.center());
  saveScreenshot(window, "shell_window_" + QString::fromLatin1(screen));
}

TEST_F(ShellTest, CloseCancelCloseAgain)
{
  // The second round shows that cancelling resets the quit state, so a later close asks again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
    QTest::mouseClick(topLevel<ConfirmDialog>()->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([] { return !app::quitDialogOpen(); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(MainWindow::confirmedQuit);
  }
}

TEST_F(ShellTest, QuickRequestsShowOneDialog)
{
  // The three requests come back to back, before the test waits on the event loop, so a guard that
  // relied on the dialog already being visible would not be enough.
  window->close();
  window->requestQuit();
  window->close();
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
  // Gives a surplus dialog time to appear before counting.
  QTest::qWait(100);
  EXPECT_EQ(visibleConfirmDialogs(), 1);
  // The quit shortcut while the dialog is open adds none either.
  QTest::keyClick(topLevel<ConfirmDialog>(), Qt::Key_Q, Qt::ControlModifier);
  QTest::qWait(100);
  EXPECT_EQ(visibleConfirmDialogs(), 1);
}

TEST_F(ShellTest, QuitShortcutAsks)
{
  // Qt delivers a shortcut only to the active window, so the key press has to wait for activation.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
  EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellTest, QuitDialogInEachLanguage)
{
  // A null text means there is no quoted wording, and the expected value is read from the table.
  struct Case {
    const char* lang;
    const char* title;
    const char* cancel;
    const char* quit;
  };
  // German as the texts quote it; the others as the table has them.
  const Case cases[] = {{"de", "Quarlis beenden?", "Abbrechen", "Beenden"},
                        {"en", "Quit Quarlis?", "Cancel", "Quit"},
                        {"fr", nullptr, nullptr, nullptr},
                        {"es", nullptr, nullptr, nullptr},
                        {"it", nullptr, nullptr, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    app::Loc::instance().setLang(c.lang);
    window->close();
    ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
    ConfirmDialog* d = topLevel<ConfirmDialog>();
    // Until the table holds the quit texts, the dialog shows their keys.
    const bool haveTexts = app::Loc::hasKey("quit_title");
    // The quoted text applies only once the table has the quit keys; otherwise both sides come
    // from Loc. For "de" the title is then "Quarlis beenden?", for "fr" whatever the table
    // returns. The temporary byte array lives until fromUtf8 has copied it.
    auto expected = [&](const char* quoted, const char* key) {
      return QString::fromUtf8(quoted && haveTexts ? quoted : app::Loc::text(c.lang, key).toUtf8().constData());
    };
    EXPECT_EQ(d->title(), expected(c.title, "quit_title"));
    EXPECT_EQ(d->cancelButton()->text(), expected(c.cancel, "cancel"));
    EXPECT_EQ(d->confirmButton()->text(), expected(c.quit, "quit"));
    EXPECT_EQ(d->confirmButton()->property("role").toString(), "danger");
    saveScreenshot(d, QStringLiteral("quit_dialog_%1").arg(c.lang));
    QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([] { return !app::quitDialogOpen(); }));
  }
}

TEST_F(ShellTest, LifecycleChannelAnswers)
{
  // An unknown method must be reported as not implemented, which callers can tell apart from a
  // failure.
  EXPECT_EQ(call(app::lifecycleChannelName, "frobnicate").kind, MethodResult::Kind::notImplemented);
  // The renderer's channel: a name without a live session is refused.
  const MethodResult lumeno = call(lumenoChannelName, "openSession", 1);
  EXPECT_EQ(lumeno.kind, MethodResult::Kind::error);
  EXPECT_EQ(lumeno.errorCode, "rgb_not_initialized");

  // A number instead of a path: success, and no picker.
  EXPECT_TRUE(call(app::lifecycleChannelName, "shareFile", 42).isSuccess());
  // The absence of a picker means something only after the event loop has had time to show one.
  QTest::qWait(50);
  EXPECT_FALSE(topLevel<SharePicker>());

  // The test does not create this file: the picker works on the path's text alone.
  const QString path = quarlis::testing::sandboxFolder() + "/export/datasets.zip";
  EXPECT_TRUE(call(app::lifecycleChannelName, "shareFile", path).isSuccess());
  ASSERT_TRUE(waitFor([] { return topLevel<SharePicker>() != nullptr; }));
  SharePicker* picker = topLevel<SharePicker>();
  EXPECT_EQ(picker->path(), path);
  saveScreenshot(picker, "share_picker");
  QTest::mouseClick(picker->copyButton(), Qt::LeftButton);
  // Compared with the local path, not the picker's, since the click has closed the picker and it
  // deletes itself.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), path);
  EXPECT_TRUE(waitFor([] { return topLevel<SharePicker>() == nullptr; }));
}

}  // namespace
}  // namespace quarlis::shell
