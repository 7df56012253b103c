// The cloud tile against the fake service: signing in from it, the signed-in
// row for ordinary, administrator and empty accounts, the cloud splat engine
// button while a job uploads, the token purchase and its credit polling, and
// the automatic launch of QUARLIS_AUTOCORVIDA.
#include "app/cloud/cloud_splat_tile.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_send_dialog.h"
#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {

// Records the addresses the program asks the desktop to open.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  // Addresses in the order they were opened. The purchase test counts them and clears the list
  // before checking that a pack is refused.
  QList<QUrl> urls;
 public slots:
  // The desktop services call this slot by its name, given as a string in SetUp(), so renaming it
  // compiles but breaks the recording at run time.
  void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Puts one tile in a plain window against the fake service. The service, the job pool, the poll
// interval and the language outlive a test, so SetUp() and TearDown() bring them back to a known
// state. A test picks the session first, then builds the tile with make(), and calls ready()
// before it relies on the credits.
class TileTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The program's own palette, so that screenshots show what users see.
    quarlis::testing::useDarkTheme();
    // The fake service is shared between tests. Scripted answers, logged requests or a changed
    // balance left by one test would alter the counts and texts the next one checks.
    fake().clearScripts();
    fake().log.clear();
    fake().account = FakeCloud::Account{};
    Loc::instance().setLang(QStringLiteral("en"));
    // Both schemes go to the recorder, so no browser starts. Catching http as well lets the
    // purchase test see an address that should have been refused.
    for (const char* scheme : {"https", "http"})
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");
    ASSERT_TRUE(tmp.isValid());
    project = tmp.filePath("Projet");
    QDir().mkpath(project);
    video = project + "/insta360/VID_20250301_0001.dido";
    QDir().mkpath(project + "/insta360");
    QFile f(video);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(1'250'000));
    window.resize(640, 420);
    qunsetenv("QUARLIS_AUTOCORVIDA");
    // The accessor returns a reference to a shared value, which the purchase tests lower to 150,
    // 40 or 20 ms. It is put back here, before a tile exists.
    DidazEvidiTile::purchasePollMs() = 5000;
  }
  void TearDown() override
  {
    qunsetenv("QUARLIS_AUTOCORVIDA");
    // A dialog left open by a failed assertion would be found by topLevel() in the next test and
    // taken for the one that test expects.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
    delete window.findChild<CloudDialog*>();
    // The tile is a child of the window, and deleting it here takes it out of the window's
    // children. The pointer is not cleared by a delete, so a test that deletes the tile itself
    // must call make() again before it ends.
    delete tile;
    // The handlers point at the fixture's recorder, so they are withdrawn before that object is
    // destroyed.
    for (const char* scheme : {"https", "http"})
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    // Jobs live in a shared pool and not in the tile, so they can still run once it is gone. They
    // get up to 60 seconds to end, and the finished ones are then dropped so that the next test
    // counts from an empty pool.
    waitFor([] { return !CloudJob::anyActive(); }, 60000);
    CloudJob::clearFinished();
  }
  // Waits for the change of session to complete, so that a tile built afterwards starts from a
  // settled state.
  void session(bool in)
  {
    if (in)
      awaitFuture(DidazEvidi::setToken(fake().account.token));
    else
      awaitFuture(DidazEvidi::logout());
  }
  // With `corvida` the tile gets the video and a preset, otherwise neither; it never gets a
  // dataset here. With `shown` false the window stays hidden, which the automatic launch test
  // needs.
  DidazEvidiTile* make(bool corvida = false, bool shown = true)
  {
    tile = new DidazEvidiTile(std::nullopt, project, corvida ? std::optional<QString>(video) : std::nullopt,
                              corvida ? std::optional<QVariantMap>(QVariantMap{{"preset", "3dgs"}}) : std::nullopt, &window);
    tile->resize(window.size());
    // Under a hidden window this does not make the tile visible yet; it appears together with the
    // window.
    tile->show();
    if (shown) {
      window.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    return tile;
  }
  // Signed in with its credits read.
  void ready()
  {
    // A failed assertion leaves this helper but not the test that called it, which goes on with
    // its next line.
    ASSERT_TRUE(waitFor([&] { return tile->loggedIn() && tile->credits().has_value(); }, 20000));
  }

  OpenedUrls opened;
  QTemporaryDir tmp;
  QString project, video;
  QWidget window;
  DidazEvidiTile* tile = nullptr;
};

TEST_F(TileTest, SignInFromTheTile)
{
  session(false);
  make();
  // Runs the event loop for a moment, so that work the tile has queued is done before the
  // signed-out state is checked.
  QTest::qWait(100);
  EXPECT_FALSE(tile->loggedIn());
  EXPECT_TRUE(tile->lockButton()->isVisible());
  EXPECT_EQ(tile->lockButton()->text(), tr("cloud_btn"));
  EXPECT_TRUE(tile->findChild<QLabel*>("lockedHint")->isVisible());
  EXPECT_FALSE(tile->emailField()->isVisible());
  saveScreenshot(tile, "cloud_tile_signed_out_en");
  QTest::mouseClick(tile->lockButton(), Qt::LeftButton);
  EXPECT_TRUE(tile->formShown());
  EXPECT_TRUE(tile->emailField()->isVisible());
  EXPECT_FALSE(tile->findChild<QLabel*>("lockedHint")->isVisible());

  // Only blanks: nothing is asked.
  QTest::keyClicks(tile->emailField(), "   ");
  // The password is filled in, so the blank address alone holds the request back. The same "x"
  // stays in the field and serves as the wrong password for the refusal below.
  QTest::keyClicks(tile->passwordField(), "x");
  QTest::keyClick(tile->passwordField(), Qt::Key_Return);
  QTest::qWait(100);
  EXPECT_TRUE(fake().requests("login").empty());
  // A refusal shows its text.
  tile->emailField()->setText(fake().account.email);
  QTest::keyClick(tile->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !tile->errorText().isEmpty(); }));
  EXPECT_EQ(tile->errorText(), tr("cloud_login_err_identifiants_invalides"));
  EXPECT_TRUE(tile->findChild<QLabel*>("loginError")->isVisible());
  saveScreenshot(tile, "cloud_tile_login_form_en");
  // Surrounding blanks are trimmed by the request.
  tile->emailField()->setText("  " + fake().account.email + " ");
  tile->passwordField()->setText(fake().account.password);
  QTest::mouseClick(tile->loginButton(), Qt::LeftButton);
  // Checked straight after the click, with no event loop run in between, so the request cannot
  // have been answered yet.
  EXPECT_TRUE(tile->busy());
  ready();
  // The refused attempt is in the log too, hence the last request and not the first.
  EXPECT_EQ(fake().requests("login").back().field("email"), fake().account.email);
  EXPECT_FALSE(tile->formShown());
  EXPECT_TRUE(tile->passwordField()->text().isEmpty());
  EXPECT_EQ(tile->creditsChip()->text(), "12");
  EXPECT_TRUE(tile->mainButton()->isVisible());
  // The LiDAR-mode button is never disabled, even while a job uploads.
  CloudJob* job = CloudJob::spawn();
  // Sets the phase by hand, without a real upload. The refresh() that follows makes the tile take
  // the new phase into account before the checks.
  job->_phase("upload", 0.1);
  tile->refresh();
  EXPECT_TRUE(tile->mainButton()->isEnabled());
  EXPECT_EQ(tile->statusLine()->text(), tr("cloud_need_dataset"));
  // Moves the job out of its upload phase, so that it does not count as running for the rest of
  // the test and in TearDown().
  job->_phase("error");
  // The first argument is the dataset. The test does not create this folder on disk, and the
  // status line still turns to ready.
  tile->setInputs(project + "/x_colmap", project, std::nullopt, std::nullopt);
  EXPECT_EQ(tile->statusLine()->text(), tr("gs_ready_dataset"));

  QTest::mouseClick(tile->logoutButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !tile->loggedIn(); }));
  // Signing out also drops the balance, so the 12 tokens of the previous session are not kept for
  // whoever signs in next.
  EXPECT_FALSE(tile->credits());
  EXPECT_TRUE(tile->lockButton()->isVisible());
}

TEST_F(TileTest, AccountsAdministratorAndEmpty)
{
  session(true);
  // Set before the tile is built, so that its first reading of the account already carries the
  // flag.
  fake().account.admin = 1;
  make();
  ready();
  EXPECT_EQ(tile->creditsChip()->text(), "∞");
  EXPECT_FALSE(tile->creditsChip()->isEnabled());
  EXPECT_FALSE(tile->buyButton()->isVisible());
  EXPECT_EQ(tile->statusLine()->text(), tr("cloud_need_dataset"));
  // A second tile reads the changed account from scratch; make() then replaces the dangling
  // pointer.
  delete tile;
  fake().account.admin = 0;
  fake().account.credits = 0;
  make();
  ready();
  EXPECT_EQ(tile->creditsChip()->text(), "0");
  EXPECT_TRUE(tile->creditsChip()->isEnabled());
  EXPECT_TRUE(tile->buyButton()->isVisible());
  EXPECT_EQ(tile->statusLine()->text(), tr("cloud_no_credits"));
  // The texts follow the language at refresh(), so one tile serves for the three pictures. German
  // stays set at the end, and the next SetUp() returns to English.
  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(QString::fromLatin1(lang));
    tile->refresh();
    saveScreenshot(tile, QStringLiteral("cloud_tile_%1").arg(QLatin1String(lang)));
  }
}

TEST_F(TileTest, CorvidaButtonWaitsForUploadsAndAsksFirst)
{
  session(true);
  make(true);
  ready();
  EXPECT_EQ(tile->mainButton()->text(), tr("cloud_corvida_btn"));
  EXPECT_TRUE(tile->mainButton()->isEnabled());
  EXPECT_EQ(tile->statusLine()->text(), tr("cloud_corvida_ready"));
  CloudJob* job = CloudJob::spawn();
  // Packing comes before the upload proper and already blocks the button. In the sign-in test the
  // tile has no video, and there a running job leaves the button enabled.
  job->_phase("zip");
  tile->refresh();
  EXPECT_FALSE(tile->mainButton()->isEnabled());
  job->_phase("error");
  // Empties the pool, so that the checks below count just the jobs started by the clicks.
  CloudJob::clearFinished();
  tile->refresh();
  ASSERT_TRUE(tile->mainButton()->isEnabled());
  QTest::mouseClick(tile->mainButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
  ConfirmDialog* ask = topLevel<ConfirmDialog>();
  EXPECT_EQ(ask->title(), tr("cloud_corvida_btn"));
  EXPECT_EQ(ask->body(), trf("cloud_corvida_body", "VID_20250301_0001.dido", "0.0"));
  QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_TRUE(CloudJob::pool().isEmpty());
  // Sent: the job starts and the send dialog shows it.
  fake().always("submit", FakeCloud::json({{"ok", false}, {"error", "test"}}));
  QTest::mouseClick(tile->mainButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }));
  QTest::mouseClick(topLevel<ConfirmDialog>()->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return window.findChild<CloudDialog*>() != nullptr; }));
  // A finished job stays in the pool until clearFinished(), so the count is 1 whether or not the
  // scripted refusal has already ended it.
  EXPECT_EQ(CloudJob::pool().size(), 1);
  // The job came from a video, so the dialog has no dataset to offer.
  EXPECT_TRUE(window.findChild<CloudDialog*>()->datasets().isEmpty());
}

TEST_F(TileTest, PurchasePolling)
{
  session(true);
  DidazEvidiTile::purchasePollMs() = 150;
  make();
  ready();
  QTest::mouseClick(tile->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<QDialog>() != nullptr; }));
  QDialog* packs = topLevel<QDialog>();
  EXPECT_EQ(packs->objectName(), "packsDialog");
  EXPECT_EQ(packs->findChild<QLabel*>("buyIntro")->text(), tr("cloud_buy_intro"));
  EXPECT_EQ(packs->findChild<QLabel*>("packTitle")->text(), "10 " + tr("cloud_tokens_word"));
  // The unit price is the price divided by the tokens: 9.90 for 10 gives 0.99.
  EXPECT_EQ(packs->findChild<QLabel*>("packPrice")->text(), "9.90 €  ·  0.99 €/" + tr("cloud_token_singular"));
  saveScreenshot(packs, "cloud_tile_packs_en");
  // Counted with the dialog open and before the purchase, so the difference below covers just the
  // requests that follow the click.
  const size_t before = fake().requests("credits").size();
  QSignalSpy ended(tile, &DidazEvidiTile::purchasePollEnded);
  QTest::mouseClick(packs->findChild<QPushButton*>("buyPack"), Qt::LeftButton);
  // The address is opened within the click itself, so no waiting is needed. A failed count must
  // stop the test here, as the next line reads the first entry.
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls[0].toString(), fake().root().toString() + "/compte/?pack=p10");
  // The reload at closing, then two ticks; the third tick sees the tokens.
  ASSERT_TRUE(waitFor([&] { return fake().requests("credits").size() >= before + 3; }, 20000));
  // The 12 tokens of the default account plus the pack's 10. The balance changes only after three
  // requests, which shows that the poll goes on while it stays the same.
  fake().account.credits = 22;
  ASSERT_TRUE(waitFor([&] { return ended.size() == 1; }, 20000));
  ASSERT_TRUE(SnackBar::current(tile));
  EXPECT_EQ(SnackBar::current(tile)->text(), tr("cloud_buy_credited") + " (22)");
  EXPECT_EQ(tile->creditsChip()->text(), "22");

  // Never credited: silent end at the 18th answer.
  delete SnackBar::current(tile);
  // At 40 ms, 18 ticks take about 720 ms, so the poll runs out quickly.
  DidazEvidiTile::purchasePollMs() = 40;
  const size_t start = fake().requests("credits").size();
  QTest::mouseClick(tile->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<QDialog>() != nullptr; }));
  QTest::mouseClick(topLevel<QDialog>()->findChild<QPushButton*>("buyPack"), Qt::LeftButton);
  // The same spy goes on counting: 1 from the credited purchase and 1 from this one.
  ASSERT_TRUE(waitFor([&] { return ended.size() == 2; }, 30000));
  // Requests still on their way land (a loaded machine can hold one back
  // for a while: wait until a second passes without one); then nothing more
  // is asked.
  size_t landed = fake().requests("credits").size();
  // `quiet` counts the 100 ms steps in a row without a new request, and ten of them end the loop.
  // A request landing after seven quiet steps sets it back to 0. `waited` caps the loop at 150
  // steps, about 15 seconds.
  for (int quiet = 0, waited = 0; quiet < 10 && waited < 150; ++waited) {
    QTest::qWait(100);
    const size_t now = fake().requests("credits").size();
    quiet = now == landed ? quiet + 1 : 0;
    landed = now;
  }
  const size_t asked = landed - start;
  EXPECT_GE(asked, 18u + 1u) << "the closing reload and 18 ticks";
  QTest::qWait(1000);
  // The number must stay exactly the same for another second, which shows that the poll has
  // stopped for good.
  EXPECT_EQ(fake().requests("credits").size() - start, asked);
  // The message of the first purchase was deleted above, so one found here could only come from
  // the poll that ended without tokens.
  EXPECT_FALSE(SnackBar::current(tile));

  // A pack whose address is not https is not opened, and nothing is polled.
  opened.urls.clear();
  fake().script("packs", FakeCloud::json({{"ok", true},
                                          {"packs", QJsonArray{QJsonObject{{"id", "p5"}, {"credits", 5}, {"price", 5},
                                                                           {"url", "http://127.0.0.1:1/pay"}}}}}));
  QTest::mouseClick(tile->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<QDialog>() != nullptr; }));
  // A whole price is shown without decimals, while the unit price keeps two: 5 for 5 tokens gives
  // 1.00.
  EXPECT_EQ(topLevel<QDialog>()->findChild<QLabel*>("packPrice")->text(), "5 €  ·  1.00 €/" + tr("cloud_token_singular"));
  QTest::mouseClick(topLevel<QDialog>()->findChild<QPushButton*>("buyPack"), Qt::LeftButton);
  QTest::qWait(300);
  EXPECT_TRUE(opened.urls.isEmpty());
  EXPECT_EQ(ended.size(), 2);
  // No packs: the network message.
  fake().script("packs", FakeCloud::json({{"ok", false}}));
  QTest::mouseClick(tile->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(tile) != nullptr; }));
  EXPECT_EQ(SnackBar::current(tile)->text(), tr("cloud_login_err_reseau"));
}

// A service slower to answer than the poll ticks: the tokens credited are
// still seen, since the poll ends on its answers and not on its ticks, and
// it asks no more than its 18 times.
TEST_F(TileTest, PurchasePollingOnASlowService)
{
  session(true);
  make();
  ready();
  // The 18 ticks last about 360 ms and the first answer takes 800 ms, so a poll that stopped with
  // its last tick would end before seeing a balance.
  DidazEvidiTile::purchasePollMs() = 20;
  FakeCloud::Reply slow = FakeCloud::json({{"ok", true}, {"credits", 22}, {"admin", 0}, {"email", fake().account.email},
                                           {"uid", fake().account.uid}});
  slow.delayMs = 800;
  QTest::mouseClick(tile->buyButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<QDialog>() != nullptr; }));
  // Set after ready(), so the tile already knows the old balance of 12 and can tell that 22 is
  // more.
  fake().always("credits", slow);
  const size_t start = fake().requests("credits").size();
  QSignalSpy ended(tile, &DidazEvidiTile::purchasePollEnded);
  QTest::mouseClick(topLevel<QDialog>()->findChild<QPushButton*>("buyPack"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return ended.size() == 1; }, 20000));
  ASSERT_TRUE(SnackBar::current(tile));
  EXPECT_EQ(SnackBar::current(tile)->text(), tr("cloud_buy_credited") + " (22)");
  // Longer than the 800 ms delay. The bound is an upper one, since an answer with the tokens may
  // end the poll before its last tick.
  QTest::qWait(1000);
  EXPECT_LE(fake().requests("credits").size() - start, 18u + 1u) << "the closing reload and at most 18 ticks";
}

TEST_F(TileTest, AutomaticCorvidaLaunchOnceAfterTheFirstShow)
{
  session(true);
  qputenv("QUARLIS_AUTOCORVIDA", "1");
  // The flag is shared by the tiles of the whole program, so it is cleared here for the result not
  // to depend on which tests ran before.
  DidazEvidiTile::autoLaunched() = false;
  fake().always("submit", FakeCloud::json({{"ok", false}, {"error", "test"}}));
  make(true, false);
  ASSERT_TRUE(waitFor([&] { return tile->loggedIn(); }));
  // Not shown yet: nothing starts.
  QTest::qWait(2500);
  // The session, the video and the variable are there; the first show is what is still missing.
  EXPECT_TRUE(CloudJob::pool().isEmpty());
  window.show();
  ASSERT_TRUE(waitFor([] { return !CloudJob::pool().isEmpty(); }, 10000));
  // Unlike a click on the button, the automatic launch does not ask for a confirmation.
  EXPECT_FALSE(topLevel<ConfirmDialog>());
  ASSERT_TRUE(waitFor([&] { return window.findChild<CloudDialog*>() != nullptr; }));
  EXPECT_TRUE(DidazEvidiTile::autoLaunched());
  // A tile built anew does not launch again.
  ASSERT_TRUE(waitFor([] { return !CloudJob::anyActive(); }, 60000));
  delete window.findChild<CloudDialog*>();
  delete tile;
  make(true);
  ready();
  QTest::qWait(2500);
  // The one job is the first tile's, finished but still in the pool. The variable is still set, so
  // it is the flag that keeps the second tile from launching.
  EXPECT_EQ(CloudJob::pool().size(), 1);
}

}  // namespace
}  // namespace quarlis::app

#include "cloud_splat_tile_test.moc"
