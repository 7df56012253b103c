/*
 * Drives the about dialog, the footer and the consent dialog with simulated input while a loopback
 * server stands in for the web service. Each test sets the server's answers, clicks, waits for the
 * asynchronous result and compares widgets, stored preferences and the requests collected in
 * server.targets. Language, preferences, UpdateChecker and ConsentManager are process-wide, so
 * SetUp clears the consent keys and TearDown restores English. The update state is not reset, and
 * tests have to allow for what an earlier check left there.
 */
#include "app/widgets/about_dialog.h"

#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"
#include "app/core/update_checker.h"
#include "testing/qt/loopback_http.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::LoopbackServer;
using quarlis::testing::saveScreenshot;

// Looks a widget up by object name and type. A miss is recorded under that name, but null still
// comes back: gtest's ASSERT macros work only in functions returning void.
template <class T>
T* child(QWidget* parent, const char* name)
{
  T* found = parent->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// gtest builds a new fixture for each test, so each one has its own server and an empty start for
// its request counts.
class AboutTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Has to run in each SetUp because the server, and with it the root address, is new. A fatal
    // failure here makes gtest skip the test body.
    ASSERT_TRUE(setServiceHost(server.root()));
    AppInfo::version = QStringLiteral("1.2.3");
    AppInfo::build = QStringLiteral("45");
    ConsentManager::bindPreferences(true);
    for (const char* key : {"analyticsConsent", "consentAsked", "installID", "installPinged"})
      Prefs::remove(QString::fromLatin1(key));
    server.answer("/version/ping.php", {200, "ok"});
  }
  // Loc is shared by the whole process; without this the last language of one test would leak into
  // the next.
  void TearDown() override { Loc::instance().setLang(QStringLiteral("en")); }

  // filter() matches substrings, so a ping whose target carries a query string is counted as well.
  int pings() const { return server.targets.filter(QStringLiteral("/version/ping.php")).size(); }

  LoopbackServer server;
};

TEST_F(AboutTest, FooterReadsVersionAndBuild)
{
  Loc::instance().setLang(QStringLiteral("en"));
  EXPECT_EQ(footerVersionText(), QStringLiteral("Version 1.2.3  (build 45)"));
  AppFooter footer;
  footer.resize(420, 28);
  EXPECT_EQ(child<QLabel>(&footer, "footerVersion")->text(), QStringLiteral("Version 1.2.3  (build 45)"));
  saveScreenshot(&footer, QStringLiteral("app_footer_en"));
  // From here only the function is checked; the footer built in English is not read again.
  Loc::instance().setLang(QStringLiteral("es"));
  EXPECT_EQ(footerVersionText(), QStringLiteral("Versión 1.2.3  (build 45)"));
}

// The five update states in three languages; the button is disabled while a
// check runs, so a second press cannot start another one.
TEST_F(AboutTest, UpdateStatesInThreeLanguages)
{
  struct Step {
    const char* name;
    LoopbackServer::Answer answer;
    UpdateState state;
  };
  // With version 1.2.3 installed, 1.3 must count as newer and 1.2.3 as current, while an HTTP 500
  // must end in the failed state. The notes come in French and English only, which leaves German
  // to test the fallback.
  const Step steps[] = {
      {"available", {200, R"({"latest":"1.3","notes":{"fr":"Nouveaux exports","en":"New exports"}})"},
       UpdateState::available},
      {"up_to_date", {200, R"({"latest":"1.2.3"})"}, UpdateState::upToDate},
      {"failed", {500, ""}, UpdateState::failed},
  };
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    const QString suffix = '_' + QString::fromLatin1(lang);
    AboutDialog dialog;
    // isVisible() is true only if the ancestors are shown too, so the visibility checks below need
    // the dialog on screen.
    dialog.show();
    QPushButton* check = child<QPushButton>(&dialog, "check_updates");
    QLabel* status = child<QLabel>(&dialog, "updateStatus");
    // Can hold only before the first check of the process. Later languages start from the state
    // the last step left, which is failed, and skip this part.
    if (UpdateChecker::instance().state() == UpdateState::idle) {
      EXPECT_FALSE(status->isVisible());
      saveScreenshot(&dialog, QStringLiteral("about_idle") + suffix);
    }
    // A slow manifest keeps the check running.
    server.answer("/version/version.json", {200, R"({"latest":"1.2.3"})", 700});
    QSignalSpy changed(&UpdateChecker::instance(), &UpdateChecker::changed);
    // Counts requests of every kind, so exactly one more after two clicks shows that the second
    // click sent nothing.
    const int before = server.targets.size();
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(status->text(), l10n::tr(QStringLiteral("checking")));
    QTest::mouseClick(check, Qt::LeftButton);
    saveScreenshot(&dialog, QStringLiteral("about_checking") + suffix);
    // The button becoming enabled again is the sign that the check has ended; state and texts are
    // read only after that.
    ASSERT_TRUE(quarlis::testing::waitFor([&] { return check->isEnabled(); }, 15000));
    EXPECT_EQ(server.targets.size(), before + 1);

    for (const Step& step : steps) {
      server.answer("/version/version.json", step.answer);
      QTest::mouseClick(check, Qt::LeftButton);
      ASSERT_TRUE(quarlis::testing::waitFor([&] { return check->isEnabled(); }, 15000)) << step.name;
      EXPECT_EQ(UpdateChecker::instance().state(), step.state) << step.name;
      QPushButton* updateWebsite = child<QPushButton>(&dialog, "updateWebsite");
      QLabel* notes = child<QLabel>(&dialog, "updateNotes");
      EXPECT_EQ(updateWebsite->isVisible(), step.state == UpdateState::available) << step.name;
      EXPECT_EQ(notes->isVisible(), step.state == UpdateState::available) << step.name;
      if (step.state == UpdateState::available) {
        EXPECT_EQ(status->text(), l10n::tr(QStringLiteral("update_available")) + QStringLiteral(" — 1.3"));
        // German has no notes in the manifest and must show the English ones.
        EXPECT_EQ(notes->text(), QString::fromLatin1(lang) == "fr" ? QStringLiteral("Nouveaux exports")
                                                                   : QStringLiteral("New exports"));
      }
      if (step.state == UpdateState::failed)
        EXPECT_EQ(status->text(), QStringLiteral("—"));
      if (step.state == UpdateState::upToDate)
        EXPECT_EQ(status->text(), l10n::tr(QStringLiteral("up_to_date")));
      saveScreenshot(&dialog, QStringLiteral("about_") + QString::fromLatin1(step.name) + suffix);
    }
  }
}

// SetUp removed the stored consent, so the switch starts off. Every click must store both the
// choice and the fact that the question was answered.
TEST_F(AboutTest, ConsentSwitchWritesBothAndPingsOnEachTurnOn)
{
  Loc::instance().setLang(QStringLiteral("en"));
  AboutDialog dialog;
  dialog.show();
  QCheckBox* consent = child<QCheckBox>(&dialog, "analytics_label");
  EXPECT_FALSE(consent->isChecked());
  // On, off, on: the pings grow by 1, 0 and 1, which shows that a second turn-on pings again.
  for (bool on : {true, false, true}) {
    // Removed before each click, so that the value read below must come from this click and not
    // from the previous one.
    Prefs::remove(QStringLiteral("consentAsked"));
    const int before = pings();
    QTest::mouseClick(consent, Qt::LeftButton);
    EXPECT_EQ(consent->isChecked(), on);
    EXPECT_EQ(Prefs::value(QStringLiteral("analyticsConsent")).toBool(), on);
    EXPECT_TRUE(Prefs::value(QStringLiteral("consentAsked")).toBool());
    ASSERT_TRUE(quarlis::testing::waitFor([&] { return pings() == before + (on ? 1 : 0); }, 15000));
    // When switching off, the wait above is met at once. This pause gives an unwanted ping, or a
    // second one after switching on, time to arrive.
    QTest::qWait(50);
    EXPECT_EQ(pings(), before + (on ? 1 : 0));
  }
  // The switch follows a change made elsewhere.
  ConsentManager::instance().resolve(false);
  // The loop ended with the switch on, so this passes only if the dialog reacted to resolve().
  EXPECT_FALSE(consent->isChecked());
}

TEST_F(AboutTest, ConsentDialogAnswers)
{
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    Prefs::remove(QStringLiteral("consentAsked"));
    // English and German enable, French declines, so both buttons are covered.
    const bool enable = QString::fromLatin1(lang) != "fr";
    const int before = pings();
    // showConsentDialog() blocks in its own event loop. The answer must be queued beforehand and
    // runs inside that loop; the captured locals are still alive because the call has not
    // returned.
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(quarlis::testing::waitFor([] {
        auto* d = quarlis::testing::topLevel<QDialog>();
        return d && d->objectName() == QStringLiteral("consentDialog");
      }));
      auto* dialog = quarlis::testing::topLevel<QDialog>();
      saveScreenshot(dialog, QStringLiteral("consent_dialog_") + QString::fromLatin1(lang));
      QTest::keyClick(dialog, Qt::Key_Escape);  // only an answer closes it
      EXPECT_TRUE(dialog->isVisible());
      QTest::mouseClick(child<QPushButton>(dialog, enable ? "consent_enable" : "consent_decline"), Qt::LeftButton);
    });
    // Returns once the queued lambda has clicked a button, so the answer can be read straight
    // away.
    showConsentDialog(nullptr);
    EXPECT_TRUE(ConsentManager::instance().asked());
    EXPECT_EQ(ConsentManager::instance().granted(), enable);
    ASSERT_TRUE(quarlis::testing::waitFor([&] { return pings() == before + (enable ? 1 : 0); }, 15000));
  }
}

}  // namespace
}  // namespace quarlis::app
