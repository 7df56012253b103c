// Start-up, the root view, preferences, workers and the user interface's end
// of the lifecycle channel (against a stand-in for the shell).
#include "app/core/app_info.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"
#include "app/core/ui_common.h"
#include "app/home/crs_catalog.h"
#include "app/home/home_screen.h"
#include "app/models/app_model.h"
#include "app/models/worker.h"
#include "app/quarlis_app.h"
#include "app/scanner/doduz_installer.h"
#include "app/startup.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/screen.h"
#include "app/window_lifecycle.h"
#include "platform/app_folders.h"
#include "platform/method_channel.h"

#include "testing/qt/loopback_http.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace quarlis::app {
namespace {

using platform::ChannelEnd;
using platform::MethodChannel;
using platform::MethodReply;
using platform::MethodResult;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

TEST(Startup, FirstRunWithEmptyPreferencesAndNoVersion)
{
  // Cleared so that a value in the caller's environment cannot reach start-up. With a Portuguese
  // locale in force during the call, the checks below expect "en".
  qunsetenv("QUARLIS_LANG");
  qputenv("LC_ALL", "pt_BR.UTF-8");
  std::unique_ptr<QuarlisApp> root(startUserInterface());
  // The locale matters only while startUserInterface() runs, so it goes before the first check
  // that could end the test.
  qunsetenv("LC_ALL");
  ASSERT_TRUE(root);
  EXPECT_EQ(Loc::instance().lang(), "en");
  // The language in use at a first start is held in memory only. A stored key would look like a
  // choice on the next start.
  EXPECT_FALSE(Prefs::contains("lang"));
  EXPECT_EQ(AppInfo::version, "");
  EXPECT_EQ(AppInfo::build, "");
  // The CRS catalogue loads in the background, from the built-in asset.
  EXPECT_TRUE(waitFor([] { return CrsCatalog::instance().loaded(); }, 20000));
  // Looked up after the wait, since the catalogue is filled in the background and may still be
  // empty when start-up returns.
  EXPECT_TRUE(CrsCatalog::instance().byCode(32618));

  // A language change refreshes every text and keeps the one model.
  root->resize(1000, 700);
  root->show();
  // The address is kept so that each round can show that the model was not rebuilt along with the
  // texts.
  AppModel* model = &root->model();
  auto* title = root->home().findChild<QLabel*>("dropTitle");
  ASSERT_TRUE(title);
  // Start-up left "en" in force and neighbours in the list differ, so each round is a real change:
  // en to fr, fr to en, en to de and so on.
  for (const char* lang : {"fr", "en", "de", "es", "it"}) {
    SCOPED_TRACE(lang);
    Loc::instance().setLang(lang);
    // Polled, because a refresh may wait for the event loop. The expected text is looked up anew
    // on each poll, in the language just set.
    EXPECT_TRUE(waitFor([&] { return title->text() == l10n::tr("drop_title"); }));
    // A key without a text comes back as the key itself, so a missing "drop_title" would satisfy
    // the comparison above. This line catches that.
    EXPECT_NE(title->text(), "drop_title");
    EXPECT_EQ(&root->model(), model);
    saveScreenshot(root.get(), QStringLiteral("home_empty_%1").arg(lang));
  }
  // Loc is one object for the whole process, so the language set here stays in force after the
  // test. The key is removed second, so that nothing setLang may have stored is left for a later
  // start-up.
  Loc::instance().setLang("fr");
  Prefs::remove("lang");
}

// Replaces refresh() with a counter and does not call the base, so the tests see how often a
// refresh runs and nothing else.
class CountingScreen : public Screen {
 public:
  void refresh() override { ++refreshes; }
  int refreshes = 0;
};

TEST(Screen, ABurstOfNotificationsGivesOneRefresh)
{
  CountingScreen screen;
  AppModel model;
  // Sender and receiver live on one thread, so the connection is direct: scheduleRefresh() runs
  // inside each emit and may only note that a refresh is due.
  QObject::connect(&model, &AppModel::changed, &screen, &Screen::scheduleRefresh);
  // Five notifications without a return to the event loop: scheduleRefresh() is called five times,
  // and one refresh must come of it.
  for (int i = 0; i < 5; ++i)
    emit model.changed();
  EXPECT_EQ(screen.refreshes, 0);  // not inside the notifier's stack
  // Runs the event loop, where the postponed refresh takes place.
  QTest::qWait(20);
  EXPECT_EQ(screen.refreshes, 1);
  // A notification after the refresh must schedule a new one. Were the pending mark not cleared,
  // the count would stay at 1.
  emit model.changed();
  QTest::qWait(20);
  EXPECT_EQ(screen.refreshes, 2);
}

TEST(Startup, AwaitedStepsRunInOrderBeforeTheBackgroundOnes)
{
  // The steps stay registered for the process: they hold the list, not a reference to it.
  auto order = std::make_shared<QStringList>();
  // Registered first on purpose: the list expected below starts with the awaited steps, so the
  // kind decides before the order of registration does.
  addStartupStep(StartupStep::background, [order] { *order << "background"; });
  addStartupStep(StartupStep::awaited, [order] { *order << "projects"; });
  // Between two steps of the same kind the order of registration holds: "projects" comes before
  // "consent".
  addStartupStep(StartupStep::awaited, [order] { *order << "consent"; });
  std::unique_ptr<QuarlisApp> root(startUserInterface());
  // Compared without a wait, so the background step too must have run by the time
  // startUserInterface() returns.
  EXPECT_EQ(*order, QStringList({"projects", "consent", "background"}));
}

TEST(Startup, PrefetchesTheScannerPackagesInTheBackground)
{
  // Records the path of each request in `targets`. The test looks at what is asked for and in
  // which order, not at what comes of the answers.
  quarlis::testing::LoopbackServer service;
  // The host must be set before start-up, which is what sends the requests.
  ASSERT_TRUE(setServiceHost(service.root()));
  std::unique_ptr<QuarlisApp> root(startUserInterface());
  EXPECT_TRUE(quarlis::testing::waitFor([&] { return service.targets.contains("/version/doduz_agent.json"); }));
  // The scanning program's first, then the agent's (an earlier start-up's
  // pre-fetch may still ask too).
  const qsizetype qs = service.targets.indexOf("/version/doduz_qs.json");
  // indexOf gives -1 for a path that was not asked for, and any agent position would then pass the
  // comparison below. This check rules that out.
  EXPECT_GE(qs, 0);
  // The last agent request is compared, not the first. With an earlier start-up's request in
  // front, the list may read agent, qs, agent: qs is at 1, the last agent at 2, and the order
  // still holds.
  EXPECT_GT(service.targets.lastIndexOf("/version/doduz_agent.json"), qs);
  // The host setting outlives the test while the server does not. A loopback address keeps later
  // requests on this machine.
  setServiceHost(QUrl("https://127.0.0.1:9"));
}

TEST(AppInfo, ReadsTheVersionTheShellSet)
{
  QCoreApplication::setApplicationVersion("0.2.0");
  qApp->setProperty(buildNumberProperty, "417");
  AppInfo::load();
  EXPECT_EQ(AppInfo::version, "0.2.0");
  EXPECT_EQ(AppInfo::build, "417");
  QCoreApplication::setApplicationVersion("");
  AppInfo::load();  // nothing to read: the texts stay
  EXPECT_EQ(AppInfo::version, "0.2.0");
  // load() keeps the old texts when it finds nothing to read, so only clearing them by hand brings
  // back the empty state that the first test expects.
  AppInfo::version.clear();
  AppInfo::build.clear();
  // An invalid QVariant removes a dynamic property altogether, where an empty string would leave
  // it set.
  qApp->setProperty(buildNumberProperty, QVariant());
}

// The input is in UTC and the result in local time: 08:07 UTC on 5 March is 09:07 in Paris, one
// hour ahead in winter. Day 5 and month 3 differ, so a swapped order shows.
TEST(LocalizedDateTime, LocalTimeInEachLanguagesOrder)
{
  const QByteArray savedTz = qgetenv("TZ");
  qputenv("TZ", "Europe/Paris");
  // The C library reads TZ when tzset() runs. Without the call a zone read earlier could stay in
  // use.
  tzset();
  const QDateTime utc(QDate(2025, 3, 5), QTime(8, 7), Qt::UTC);
  struct Case {
    const char* lang;
    const char* expected;
  };
  // French pads day and month to two digits, English puts the month first, German uses dots, and
  // the other three write day and month unpadded with slashes.
  const Case cases[] = {{"fr", "05/03/2025 09:07"}, {"en", "3/5/2025 09:07"}, {"de", "5.3.2025 09:07"},
                        {"es", "5/3/2025 09:07"},   {"it", "5/3/2025 09:07"}, {"pt", "5/3/2025 09:07"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(localizedDateTime(utc, c.lang), c.expected);
  }
  // A null array means that TZ was not set at all, which is not the same as an empty value, so the
  // variable is removed instead of being set to nothing.
  if (savedTz.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", savedTz);
  // Needed a second time, or the rest of the process would keep Paris time.
  tzset();
}

TEST(Prefs, KeysWithPathsStayOneKey)
{
  // The samples hold what an escape scheme can trip over: slashes, backslashes, and a text that
  // already looks escaped. "%2F" must come back as "%2F" and not as "/", so the escape sign itself
  // has to be escaped.
  const QString keys[] = {"ppkBaseFile:/home/ana/Scans/site 1", "ppkBaseLlh:C:\\Scans\\a%2Fb", "lang", "%/\\%25"};
  for (const QString& key : keys) {
    SCOPED_TRACE(key.toStdString());
    EXPECT_EQ(Prefs::decodeKey(Prefs::encodeKey(key)), key);
    Prefs::setValue(key, key + "!");
  }
  // Written out before the same store is opened a second time below.
  Prefs::sync();
  // Reads the store without Prefs and its decoding. QSettings takes "/" in a key as a group
  // separator, so a path stored as it is would show up here as a group named "ppkBaseFile:".
  QSettings raw(QStringLiteral("Doduz"), QStringLiteral("Quarlis"));
  EXPECT_TRUE(raw.childGroups().isEmpty()) << raw.childGroups().join(",").toStdString();
  for (const QString& key : keys) {
    EXPECT_EQ(Prefs::value(key).toString(), key + "!");
    Prefs::remove(key);
  }
}

TEST(Worker, ResultsAndFailuresComeBackOnTheGuiThread)
{
  QObject context;
  // Each optional is both the result and the sign that its callback has run.
  std::optional<WorkerResult<int>> sum;
  std::optional<WorkerResult<Done>> failed;
  QThread* seenOn = nullptr;
  runWorker(&context, [] { return 2 + 3; }, [&](WorkerResult<int> r) {
    seenOn = QThread::currentThread();
    sum = r;
  });
  // A job that returns nothing delivers WorkerResult<Done>, and an exception thrown in it arrives
  // as the result's error instead of leaving the worker.
  runWorker(&context, [] { throw std::runtime_error("i18n:err_no_calib"); }, [&](WorkerResult<Done> r) { failed = r; });
  // Waits for both, as nothing fixes which of the two jobs ends first.
  ASSERT_TRUE(waitFor([&] { return sum && failed; }));
  // The callbacks write to the test's locals without a lock, which is sound only because they run
  // on this thread.
  EXPECT_EQ(seenOn, QThread::currentThread());
  EXPECT_EQ(sum->value, 5);
  EXPECT_FALSE(failed->ok());
  // The "i18n:" prefix marks the rest of the message as a key: "i18n:err_no_calib" is shown as the
  // text of err_no_calib.
  EXPECT_EQ(workerMessage(failed->error), l10n::tr("err_no_calib"));
  EXPECT_NE(workerMessage(failed->error), "i18n:err_no_calib");

  // The screen went away before the result: nothing runs.
  bool ran = false;
  // The context is destroyed while the job still sleeps its 100 ms, so the result finds nobody to
  // go to.
  auto gone = std::make_unique<QObject>();
  auto future = runWorker(gone.get(), [] { QThread::msleep(100); return 1; }, [&](WorkerResult<int>) { ran = true; });
  gone.reset();
  // The job itself is not stopped by the loss of its context. This wait blocks without running the
  // event loop, so a queued callback could not have run yet.
  future.waitForFinished();
  // Gives such a callback its chance. Without this the check below would pass for want of an event
  // loop.
  QTest::qWait(50);
  EXPECT_FALSE(ran);
}

// A program standing in for the private adb: it records its argument and
// the server port it was given.
void writeFakeAdb(const QString& folder, const QString& record)
{
  const QString program = folder + "/adb";
  QFile f(program);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // ">" replaces the file on each run, so the record holds the latest call only, and its existence
  // alone tells that the program ran.
  f.write(QStringLiteral("#!/bin/sh\necho \"$1 $ANDROID_ADB_SERVER_PORT\" > '%1'\n").arg(record).toUtf8());
  // Closed before it is run, since Linux refuses to execute a file that is still open for writing.
  f.close();
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(DoduzInstaller, StopsTheServerOnlyFromAPrivateFolder)
{
  const QString folder = DoduzInstaller::adbFolder();
  const QString record = quarlis::testing::sandboxFolder() + "/adb-ran";
  // Confirms that the folder lies in the sandbox before the test changes modes and deletes things
  // in it.
  EXPECT_TRUE(folder.startsWith(quarlis::testing::sandboxFolder() + "/data/Quarlis/"));
  DoduzInstaller::arreterServeurAdb();  // no copy yet: nothing happens

  ASSERT_TRUE(platform::makePrivateFolder(folder));
  writeFakeAdb(folder, record);
  // Each refused row loosens one of the two modes and keeps the other private. The last row runs
  // the same program with both private, which shows that the refusals come from the modes.
  struct Case {
    const char* name;
    QFile::Permissions folderMode;
    QFile::Permissions programMode;
    bool runs;
  };
  const auto owner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  const Case cases[] = {
      {"folder open to others", owner | QFile::ReadOther | QFile::ExeOther, owner, false},
      {"folder open to the group", owner | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup, owner, false},
      {"program writable by others", owner, owner | QFile::WriteOther, false},
      {"private", owner, owner, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row without a record, so a file found afterwards comes from this row's call.
    QFile::remove(record);
    QFile::setPermissions(folder, c.folderMode);
    QFile::setPermissions(folder + "/adb", c.programMode);
    DoduzInstaller::arreterServeurAdb();
    // Checked at once, so arreterServeurAdb() has to return after the program has ended.
    EXPECT_EQ(QFile::exists(record), c.runs);
  }
  QFile f(record);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The record left by the last row. The port reaches adb through its environment and differs from
  // adb's usual 5037, so a server the user runs there is not the one stopped.
  EXPECT_EQ(f.readAll().trimmed(), "kill-server 15037");

  // A link in place of the folder is refused even when it points at a private one.
  const QString elsewhere = quarlis::testing::sandboxFolder() + "/adb-elsewhere";
  // The real folder has to go first, as a link cannot be made under a name that is taken.
  QDir(folder).removeRecursively();
  ASSERT_TRUE(platform::makePrivateFolder(elsewhere));
  writeFakeAdb(elsewhere, record);
  // The target is private and holds a working program, so the link itself is the only ground left
  // for a refusal.
  ASSERT_TRUE(QFile::link(elsewhere, folder));
  QFile::remove(record);
  DoduzInstaller::arreterServeurAdb();
  EXPECT_FALSE(QFile::exists(record));
  // Removes the link, not the folder it points at.
  QFile::remove(folder);
}

// The shell's end of `app/lifecycle`, recording what the user interface sends.
struct FakeShell {
  MethodChannel channel{QString::fromLatin1(lifecycleChannelName), ChannelEnd::host};
  QStringList received;
  FakeShell()
  {
    // The handler keeps `this`, so a FakeShell must stay where it was made. Each call is answered
    // with success after its name is noted.
    channel.setMethodCallHandler([this](const QString& method, const QVariant&, MethodReply reply) {
      received << method;
      reply(MethodResult::success());
    });
  }
  // Sends onCloseRequested; `answers` counts the user interface's answers.
  void requestClose(int* answers) { channel.invokeMethod("onCloseRequested", {}, [answers](MethodResult) { ++*answers; }); }
};

TEST(WindowLifecycle, QuitConfirmation)
{
  installWindowLifecycle();
  FakeShell shell;
  // Counts through the whole test: 1 before the first frame, 2 for the second of two quick
  // requests, 3 after the cancel, 4 after the confirmation.
  int answers = 0;

  // Before the first frame the request is answered and nothing is shown.
  shell.requestClose(&answers);
  ASSERT_TRUE(waitFor([&] { return answers == 1; }));
  EXPECT_FALSE(topLevel<ConfirmDialog>());

  QuarlisApp root;
  root.resize(1000, 700);
  root.show();
  // Two quick requests: one dialog; the second is answered at once.
  shell.requestClose(&answers);
  shell.requestClose(&answers);
  // The count goes from 1 to 2 although two requests were sent: the first of the pair stays
  // unanswered as long as its dialog is open.
  ASSERT_TRUE(waitFor([&] { return topLevel<ConfirmDialog>() && answers == 2; }));
  // Time for a second dialog to appear, if one were going to.
  QTest::qWait(50);
  int dialogs = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    dialogs += qobject_cast<ConfirmDialog*>(w) && w->isVisible();
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(quitDialogOpen());
  ConfirmDialog* dialog = topLevel<ConfirmDialog>();
  EXPECT_EQ(dialog->title(), l10n::tr("quit_title"));
  EXPECT_EQ(dialog->body(), l10n::tr("quit_body"));
  EXPECT_EQ(dialog->cancelButton()->text(), l10n::tr("cancel"));
  EXPECT_EQ(dialog->confirmButton()->text(), l10n::tr("quit"));

  // Cancel: the application stays, the next request asks again.
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  // The open request is answered when its dialog closes. The flag must have fallen too, or the
  // next request would count as a repeat and be answered without a dialog.
  ASSERT_TRUE(waitFor([&] { return answers == 3 && !quitDialogOpen(); }));
  // A cancel reaches the shell as an answer only; no method is called on it.
  EXPECT_TRUE(shell.received.isEmpty());
  shell.requestClose(&answers);
  ASSERT_TRUE(waitFor([&] { return topLevel<ConfirmDialog>() != nullptr; }));
  QTest::mouseClick(topLevel<ConfirmDialog>()->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return answers == 4; }));
  // Confirming calls a method of its own on the shell, besides answering the request. The
  // comparison also shows that it is called once.
  EXPECT_EQ(shell.received, QStringList{"confirmedQuit"});
  EXPECT_FALSE(quitDialogOpen());

  // Any other method is answered with success and does nothing.
  std::optional<MethodResult> other;
  shell.channel.invokeMethod("onFocus", 3, [&](MethodResult r) { other = r; });
  ASSERT_TRUE(waitFor([&] { return other.has_value(); }));
  EXPECT_TRUE(other->isSuccess());
  EXPECT_FALSE(topLevel<ConfirmDialog>());
}

TEST(WindowLifecycle, ShareFileSwallowsEveryAnswer)
{
  bool done = false;
  shareFile("/tmp/a.zip", [&] { done = true; });  // no shell listening
  EXPECT_TRUE(waitFor([&] { return done; }));
  FakeShell shell;
  // Reset, or the wait below would be satisfied by the first call.
  done = false;
  shareFile("/tmp/a.zip", [&] { done = true; });
  EXPECT_TRUE(waitFor([&] { return done; }));
  // One entry only: the call made while no shell was listening is not kept and delivered later.
  EXPECT_EQ(shell.received, QStringList{"shareFile"});
}

}  // namespace
}  // namespace quarlis::app
