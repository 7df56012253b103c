#include "app/home/home_startup.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_jobs.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"
#include "app/core/update_checker.h"
#include "app/widgets/messages.h"
#include "testing/qt/loopback_http.h"
#include "testing/qt/widget_test.h"

#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace quarlis::app {
namespace {

using quarlis::testing::LoopbackServer;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

class HomeStartupTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setServiceHost(server.root()));
    AppInfo::version = QStringLiteral("1.2.3");
    ConsentManager::bindPreferences(true);
    for (const char* key : {"analyticsConsent", "consentAsked", "installID", "installPinged", "notice_stations_0921",
                            "doduz_ip", "splatUnlocked"})
      Prefs::remove(QString::fromLatin1(key));
    server.answer("/version/ping.php", {200, "ok"});
    server.answer("/version/version.json", {200, R"({"latest":"1.4","notes":{"en":"Faster exports"}})"});
  }
  void TearDown() override { Loc::instance().setLang(QStringLiteral("en")); }

  // A home screen stand-in, shown, with the start-up attached.
  std::unique_ptr<QWidget> start(HomeStartup** startup = nullptr)
  {
    auto screen = std::make_unique<QWidget>();
    screen->resize(900, 600);
    screen->show();
    HomeStartup* attached = HomeStartup::attach(screen.get(), nullptr);
    if (startup)
      *startup = attached;
    return screen;
  }

  // Answers the consent dialog once it shows (polled: the dialog runs its own loop).
  void answerConsent(const char* button)
  {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, button] {
      auto* dialog = quarlis::testing::topLevel<QDialog>();
      if (!dialog || dialog->objectName() != QStringLiteral("consentDialog"))
        return;
      poll->stop();
      poll->deleteLater();
      QTest::mouseClick(dialog->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    });
    poll->start(10);
  }

  QPushButton* bannerButton(QWidget* screen, const QString& key)
  {
    Banner* banner = Banner::current(screen);
    if (!banner)
      return nullptr;
    for (QPushButton* b : banner->findChildren<QPushButton*>())
      if (b->text() == l10n::tr(key))
        return b;
    return nullptr;
  }

  LoopbackServer server;
};

// First start: the consent question, "Enable" pings and then checks; the
// update banner comes first, the stations notice queues behind it and is
// stored so that it never shows again.
TEST_F(HomeStartupTest, FirstStartInThreeLanguages)
{
  for (const char* lang : {"en", "fr", "de"}) {
    SetUp();
    Loc::instance().setLang(QString::fromLatin1(lang));
    const QString suffix = '_' + QString::fromLatin1(lang);
    Prefs::setValue(QStringLiteral("doduz_ip"), QStringLiteral(" 192.168.1.20 "));
    server.targets.clear();
    answerConsent("consent_enable");
    HomeStartup* startup = nullptr;
    auto screen = start(&startup);
    bool done = false;
    QObject::connect(startup, &HomeStartup::sequenceDone, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 15000));
    ASSERT_TRUE(waitFor([&] { return server.targets.size() == 2; }));
    // Both start at once (the answer does not wait for the ping): any arrival order.
    EXPECT_EQ(server.targets.filter(QStringLiteral("/version/ping.php?")).size(), 1) << lang;
    EXPECT_EQ(server.targets.filter(QStringLiteral("first=1")).size(), 1);
    EXPECT_EQ(server.targets.count(QStringLiteral("/version/version.json")), 1);
    EXPECT_TRUE(Prefs::value(QStringLiteral("notice_stations_0921")).toBool());

    ASSERT_TRUE(waitFor([&] { return Banner::current(screen.get()) != nullptr; }));
    EXPECT_TRUE(Banner::current(screen.get())->text().contains(QStringLiteral("1.4")));
    EXPECT_TRUE(Banner::current(screen.get())->text().contains(QStringLiteral("Faster exports")));
    saveScreenshot(screen.get(), QStringLiteral("home_update_banner") + suffix);
    // "Changelog" leaves the banner; "Later" hides it and the notice follows.
    ASSERT_NE(bannerButton(screen.get(), QStringLiteral("changelog")), nullptr);
    ASSERT_NE(bannerButton(screen.get(), QStringLiteral("later")), nullptr);
    QTest::mouseClick(bannerButton(screen.get(), QStringLiteral("later")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
      Banner* b = Banner::current(screen.get());
      return b && b->text().contains(l10n::tr(QStringLiteral("st_notice_title")).toHtmlEscaped());
    }));
    saveScreenshot(screen.get(), QStringLiteral("home_stations_banner") + suffix);
    QTest::mouseClick(bannerButton(screen.get(), QStringLiteral("st_notice_ok")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return Banner::current(screen.get()) == nullptr; }));

    // The next start: consent already given, one ping with first=0, no notice.
    screen.reset();
    server.answer("/version/version.json", {200, R"({"latest":"1.2.3"})"});
    auto again = start(&startup);
    done = false;
    QObject::connect(startup, &HomeStartup::sequenceDone, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 15000));
    ASSERT_EQ(server.targets.size(), 4);
    // This time the ping is awaited before the check.
    EXPECT_TRUE(server.targets[2].contains(QStringLiteral("first=0")));
    EXPECT_EQ(server.targets[3], QStringLiteral("/version/version.json"));
    QTest::qWait(20);
    EXPECT_EQ(Banner::current(again.get()), nullptr);
    EXPECT_EQ(quarlis::testing::topLevel<QDialog>(), nullptr);
  }
}

TEST_F(HomeStartupTest, RefusedConsentSendsNothing)
{
  Prefs::setValue(QStringLiteral("doduz_ip"), QStringLiteral("  "));
  answerConsent("consent_decline");
  HomeStartup* startup = nullptr;
  auto screen = start(&startup);
  bool done = false;
  QObject::connect(startup, &HomeStartup::sequenceDone, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }, 15000));
  QTest::qWait(100);
  EXPECT_TRUE(server.targets.isEmpty()) << server.targets.join(' ').toStdString();
  EXPECT_TRUE(ConsentManager::instance().asked());
  // A blank scanner address is no scanner: the notice waits.
  EXPECT_FALSE(Prefs::contains(QStringLiteral("notice_stations_0921")));

  // The next start asks nothing and still sends nothing.
  screen.reset();
  auto again = start(&startup);
  done = false;
  QObject::connect(startup, &HomeStartup::sequenceDone, [&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }, 15000));
  EXPECT_TRUE(server.targets.isEmpty());
}

// Two events queued before the screen existed give two snack bars, one
// after the other, each with its own action.
TEST_F(HomeStartupTest, QueuedCloudEventsGiveSnackBarsInTurn)
{
  Prefs::setValue(QStringLiteral("consentAsked"), true);
  CloudExtractionEvent failed;
  failed.failed = true;
  failed.job.id = 7;
  failed.job.errorMsg = QStringLiteral("out of tokens");
  CloudExtractionEvent needsFolder;
  needsFolder.needsFolder = true;
  needsFolder.job.id = 8;
  needsFolder.job.name = QStringLiteral("Warehouse");
  CloudJobs::instance().pushEvent(failed);
  CloudJobs::instance().pushEvent(needsFolder);

  HomeStartup* startup = nullptr;
  auto screen = start(&startup);
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(screen.get()) != nullptr; }));
  SnackBar* first = SnackBar::current(screen.get());
  EXPECT_EQ(first->text(), QStringLiteral("Cloud extraction failed: “#7” — out of tokens"));
  EXPECT_TRUE(first->findChildren<QPushButton*>().isEmpty());
  // Both events were taken from the poller's queue.
  ASSERT_TRUE(waitFor([] { return !CloudJobs::instance().event(); }));
  QTest::mouseClick(first->findChild<QWidget*>(QStringLiteral("snackbarClose")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    SnackBar* s = SnackBar::current(screen.get());
    return s && s != first && s->text().contains(QStringLiteral("Warehouse"));
  }));
  SnackBar* second = SnackBar::current(screen.get());
  EXPECT_EQ(second->text(), QStringLiteral("Cloud result ready: “Warehouse”. Which project should it go into?"));
  saveScreenshot(screen.get(), QStringLiteral("home_cloud_snackbar_en"));
  const auto actions = second->findChildren<QPushButton*>();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions.first()->text(), QStringLiteral("Choose"));
  // It waits for the user's choice.
  QTest::qWait(300);
  ASSERT_EQ(SnackBar::current(screen.get()), second);
  QTest::mouseClick(actions.first(), Qt::LeftButton);
  // The action opens the destination choice for that result.
  QDialog* chooser = nullptr;
  ASSERT_TRUE(waitFor([&] {
    chooser = quarlis::testing::topLevel<QDialog>();
    return chooser && chooser->objectName() == QLatin1String("cloudChooseDialog");
  }));
  EXPECT_EQ(chooser->windowTitle(), QStringLiteral("File “Warehouse” into a project"));
  chooser->reject();
  EXPECT_TRUE(waitFor([&] { return SnackBar::current(screen.get()) == nullptr; }));
}

// The account demonstration opens the account dialog of the stored account
// after two seconds, the sign-in dialog when there is none.
TEST_F(HomeStartupTest, AccountDemoOpensTheAccountDialog)
{
  Prefs::setValue(QStringLiteral("consentAsked"), true);
  qputenv("QUARLIS_AUTOTOOL", "accountdemo");
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known);
    if (known)
      DidazEvidi::_setAccount(QStringLiteral("ana@example.org"), 42);
    else
      DidazEvidi::logout();
    ASSERT_TRUE(waitFor([&] { return DidazEvidi::account().has_value() == known; }));
    auto screen = start();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = quarlis::testing::topLevel<QDialog>()) != nullptr; }, 10000));
    EXPECT_EQ(qobject_cast<CloudAccountDialog*>(dialog) != nullptr, known);
    EXPECT_EQ(qobject_cast<CloudLoginDialog*>(dialog) != nullptr, !known);
    delete dialog;
  }
  qunsetenv("QUARLIS_AUTOTOOL");
}

}  // namespace
}  // namespace quarlis::app
