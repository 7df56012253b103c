// The scans screen offscreen against the fake adb (tier 1), in a network
// namespace of the test's own (testing/fakeadb/with_lan.sh) where a listener
// of the test at 192.168.77.37:5555 is what the network search finds. The
// tiles' downloads go through a link whose transfers the test reports by
// hand, so that every state is reached exactly by mouse clicks.
#include "app/scanner/doduz_scans_screen.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/models/app_model.h"
#include "app/scanner/doduz_installer.h"
#include "app/widgets/theme.h"
#include "testing/fakeadb/fake_adb.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds PrintTo through the argument's own namespace. QString lives in the global one,
// so this stays outside quarlis::app; moved inside, it would no longer be picked up and failed
// comparisons would lose their readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::FakeAdb;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

const QString kUsb = QStringLiteral("USB0DODUZ42");
// Kept without a port: the adb rules append ":5555" themselves, while target() is compared with
// the bare address after a network search.
const QString kSaved = QStringLiteral("192.168.77.37");  // the listener's address
const QString kGone = QStringLiteral("192.168.77.99");   // nobody there
// One scan per line, with '|' between the fields. The second is the size in bytes that a tile
// shows and a download gets as its total. The last name is overlong to put the tile's layout under
// strain in the screenshots.
const QString kListing = QStringLiteral("SCAN_2026-03-02_nef|2097152|2000\nSCAN_2026-03-01_crypte|1572864|1000\n"
                                        "SCAN_2026-02-27_parvis_avec_un_nom_bien_trop_long_pour_la_tuile|1073741824|500\n");

// A scanner at `serial` that answers the marker test and lists `listing`.
void scanner(FakeAdb& adb, const QString& serial, const QString& listing)
{
  // The rules are regular expressions, so the dots of an address are escaped in the patterns. The
  // reply on the connect rule is plain text and takes the serial as it is.
  const QString s = QRegularExpression::escape(serial);
  adb.on({"connect " + s, "connected to " + serial + "\n"});
  adb.on({"-s " + s + " get-state", "device\n"});
  adb.on({"-s " + s + " shell .*project_parameters.*", listing});
  adb.on({"-s " + s + " shell test -d .*", "DODUZ\n"});
}

// The page's transfers, ended and reported by the test.
struct Transfers {
  // What one downloadScan call was given, plus the promise behind the future it returned. The test
  // may copy a Call: the promise is shared, so every copy ends the same transfer.
  struct Call {
    QString address, name, destParent;
    qint64 total = 0;
    std::function<void(int, double, const QString&)> onProgress;
    std::shared_ptr<QPromise<ScanDownload>> promise;
  };
  std::vector<Call> calls;
  // Searches from the newest call back, because a retry records the same name again. After a
  // failed first try at calls[1] and a retry at calls[2], the retry is returned, whose promise is
  // still open. The pointer is good only until the next download, since calls may then reallocate.
  Call* of(const QString& name)
  {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->name == name)
        return &*it;
    return nullptr;
  }
  // Ends the latest transfer of `name` with a result. The result has to be added before finish(),
  // as a finished promise takes no more. A failed ASSERT leaves only this helper, so the calling
  // test runs on.
  void end(const QString& name, ScanDownload result)
  {
    Call* c = of(name);
    ASSERT_TRUE(c);
    c->promise->addResult(result);
    c->promise->finish();
  }
  // Ends the latest transfer with an exception in place of a result. The future stores it and
  // throws it again where the page fetches the result, which is how the tests reach the page's
  // handling of a throwing transfer.
  void raise(const QString& name)
  {
    Call* c = of(name);
    ASSERT_TRUE(c);
    c->promise->setException(std::make_exception_ptr(AdbUnavailable("adb ne démarre pas")));
    c->promise->finish();
  }
};

// Replaces the transfer alone. Finding the scanner and listing its folders still run the real
// DoduzInstaller code against the fake adb. The Transfers object is borrowed and has to outlive
// the link.
class ScriptedLink : public DoduzInstaller {
 public:
  explicit ScriptedLink(Transfers* transfers) : m_transfers(transfers) {}
  QFuture<ScanDownload> downloadScan(const QString& address, const QString& name, const QString& destParent,
                                     std::function<void(int, double, const QString&)> onProgress,
                                     qint64 totalBytes) override
  {
    // QPromise can't be copied, but Call is, so it is held through a shared pointer. It is started
    // before its future is handed out, so the page sees a running transfer from the beginning.
    auto p = std::make_shared<QPromise<ScanDownload>>();
    p->start();
    m_transfers->calls.push_back({address, name, destParent, totalBytes, std::move(onProgress), p});
    return p->future();
  }

 private:
  Transfers* m_transfers;
};

// Looks through all descendants by type and object name and gives null when there is none. The
// object names set by the page are therefore part of what these tests rely on.
template <class T>
T* child(QWidget* w, const QString& name)
{
  return w->findChild<T*>(name);
}

// True when the widget and its ancestors up to the window aren't hidden, so a label on a stack
// page that isn't current counts as not shown. Null counts as not shown too, which lets a child()
// lookup be passed straight in.
bool shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// All tiles share the object name "tile"; the "scan" property tells them apart.
QWidget* tileOf(QWidget* page, const QString& scan)
{
  for (QWidget* t : page->findChildren<QWidget*>(QStringLiteral("tile")))
    if (t->property("scan").toString() == scan)
      return t;
  return nullptr;
}

// The home screen's page stack with the scans screen pushed on it.
struct Page {
  // Members are destroyed in reverse order, so the stack takes a still open screen down before the
  // model that the screen holds by reference. Keep the model first.
  AppModel model;
  QStackedWidget stack;
  QPointer<DoduzScansScreen> screen;
  // The preference is set or removed before the screen is made, because the screen starts looking
  // for a scanner without a click. Removing it also keeps an address saved by an earlier page from
  // leaking into this one.
  explicit Page(const QString& savedAddress = {})
  {
    if (savedAddress.isEmpty())
      Prefs::remove(QStringLiteral("doduz_ip"));
    else
      Prefs::setValue(QStringLiteral("doduz_ip"), savedAddress);
    stack.addWidget(new QWidget);
    stack.resize(900, 600);
    stack.show();
    screen = new DoduzScansScreen(model);
    pushFullPage(stack.widget(0), screen);
  }
  // Waits until the page is no longer busy. False means that the time ran out or that the screen
  // has been deleted.
  bool settled(int ms = 30000)
  {
    const bool done = waitFor([this] { return screen && !screen->busy(); }, ms);
    QCoreApplication::processEvents();  // the refresh that follows
    return done;
  }
  QPushButton* search() { return child<QPushButton>(screen, "search"); }
  // The text the user can see, not the stored one: the busy label first, then the message label.
  // It is empty when neither shows, as when the list is up; message() gives the stored text in
  // that case.
  QString shownMessage()
  {
    auto* busy = child<QLabel>(screen, "busyMessage");
    auto* message = child<QLabel>(screen, "message");
    return shown(busy) ? busy->text() : shown(message) ? message->text() : QString();
  }
  // Insists on a visible widget first, so that a test can't press a button the user couldn't
  // reach.
  void click(QWidget* w)
  {
    ASSERT_TRUE(w);
    ASSERT_TRUE(shown(w)) << w->objectName().toStdString();
    QTest::mouseClick(w, Qt::LeftButton);
  }
  // Pending events are handled both before and after the refresh, so the picture shows a settled
  // page. The whole stack is saved, not the screen alone.
  void shot(const QString& name)
  {
    QCoreApplication::processEvents();
    screen->refresh();
    QCoreApplication::processEvents();
    saveScreenshot(&stack, name);
  }
};

class ScansScreen : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // A function-local static: the theme is applied once per process, and only when the first test
    // runs, as it needs the application object to exist.
    [[maybe_unused]] static const bool themed = (applyDarkTheme(*qApp), true);  // the application's look
    // Tests switch the language and it outlives them, so each one starts again from English.
    Loc::instance().setLang("en");
    adb.on({"kill-server", ""});
    // Downloads land in a home of the test's own.
    savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
  }
  void TearDown() override
  {
    // The factory is static and outlasts the fixture. The one set by scripted() captures `this`,
    // so leaving it in place would let a later page use a destroyed fixture.
    DoduzScansScreen::installerFactory() = [] { return std::make_unique<DoduzInstaller>(); };
    qputenv("HOME", savedHome);
  }
  // Has to run before the Page is built, so that the page gets its link from this factory.
  void scripted()
  {
    DoduzScansScreen::installerFactory() = [this] { return std::make_unique<ScriptedLink>(&transfers); };
  }
  // The pattern must match the whole command, its arguments joined by spaces. "connect .*" thus
  // doesn't match a "disconnect" call, and a pull needs its "-s <serial>" prefix in the pattern.
  bool called(const QString& pattern)
  {
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    for (const FakeAdb::Call& c : adb.calls())
      if (re.match(c.args.join(' ')).hasMatch())
        return true;
    return false;
  }
  FakeAdb adb;
  Transfers transfers;
  QTemporaryDir home;
  QByteArray savedHome;
};

// Uses a suite name of its own because GoogleTest doesn't allow TEST and TEST_F in one suite. Only
// static functions are called, so no fake adb is needed.
TEST(ScansScreenTexts, SizesDurationsAndTheProgressLine)
{
  Loc::instance().setLang("en");
  struct Size {
    qint64 bytes;
    const char* text;
  };
  // The unit is chosen from the exact byte count and the number is rounded afterwards. One byte
  // below a limit therefore stays in the smaller unit: 1048575 gives "1024 Ko", and 1048576 gives
  // "1 Mo".
  for (const Size& c : {Size{0, "0 Ko"}, Size{1023, "1 Ko"}, Size{1048575, "1024 Ko"}, Size{1048576, "1 Mo"},
                        Size{1073741823, "1024 Mo"}, Size{1073741824, "1.00 Go"}, Size{1610612736, "1.50 Go"}})
    EXPECT_EQ(DoduzScansScreen::_humanSize(c.bytes), c.text) << c.bytes;
  struct Duration {
    qint64 seconds;
    const char* text;
  };
  // Minutes aren't folded into hours: 3725 s is 62 * 60 + 5, so "62 min 05 s". Seconds are padded
  // to two digits only after minutes.
  for (const Duration& c : {Duration{0, "0 s"}, Duration{59, "59 s"}, Duration{60, "1 min 00 s"},
                            Duration{605, "10 min 05 s"}, Duration{3725, "62 min 05 s"}})
    EXPECT_EQ(DoduzScansScreen::_mmss(c.seconds), c.text) << c.seconds;
  struct Line {
    int percent;
    double rate;
    QString text;
  };
  // A rate of 0 means not known yet and leaves out the whole rate part. Otherwise it is rounded to
  // one decimal, 12.06 to 12.1.
  for (const Line& c : {Line{0, 0, "Downloading…  0%"}, Line{42, 1.5, "Downloading…  42%  ·  1.5 Mo/s"},
                        Line{100, 12.06, "Downloading…  100%  ·  12.1 Mo/s"}})
    EXPECT_EQ(DoduzScansScreen::downloadingLine(c.percent, c.rate), c.text);
}

TEST(ScansScreenTexts, DestinationFromTheEnvironment)
{
  const QByteArray home = qgetenv("HOME"), profile = qgetenv("USERPROFILE");
  struct Case {
    const char* home;
    const char* profile;
    const char* parent;
  };
  // HOME wins when both are set, USERPROFILE steps in when HOME is missing, and with neither the
  // path starts at the root.
  for (const Case& c : {Case{"/home/ana", "C:/Users/ana", "/home/ana/Downloads/Varnou"},
                        Case{nullptr, "C:/Users/ana", "C:/Users/ana/Downloads/Varnou"},
                        Case{nullptr, nullptr, "/Downloads/Varnou"}}) {
    SCOPED_TRACE(c.parent);
    c.home ? qputenv("HOME", c.home) : qunsetenv("HOME");
    c.profile ? qputenv("USERPROFILE", c.profile) : qunsetenv("USERPROFILE");
    EXPECT_EQ(DoduzScansScreen::_destParent(), c.parent);
  }
  qputenv("HOME", home);
  // A null value means that the variable wasn't set before, so it is removed again instead of
  // being set to an empty text.
  profile.isNull() ? qunsetenv("USERPROFILE") : qputenv("USERPROFILE", profile);
}

TEST_F(ScansScreen, UsbWinsOverAReachableSavedAddress)
{
  adb.on({"devices", "List of devices attached\n" + kUsb + "\tdevice\n"});
  scanner(adb, kUsb, kListing);
  // The saved address would answer as well, but with a different listing. Had the page chosen it,
  // there would be one scan named OTHER instead of three.
  scanner(adb, kSaved + ":5555", "OTHER|1|1\n");
  Page page(kSaved);
  ASSERT_TRUE(page.settled());
  EXPECT_EQ(page.screen->target(), kUsb);
  EXPECT_TRUE(page.screen->overUsb());
  EXPECT_EQ(child<QLabel>(page.screen, "connLabel")->text(), tr("rv_conn_usb"));
  EXPECT_EQ(child<QLabel>(page.screen, "destLabel")->text(), tr("rv_scans_dest"));
  // Not even tried: with a USB scanner present, the page sends no connect command at all.
  EXPECT_FALSE(called("connect .*"));
  ASSERT_EQ(page.screen->scans().size(), 3);
  EXPECT_EQ(page.screen->scans()[0].name, "SCAN_2026-03-02_nef");
  // 1572864 bytes are 1.5 Mo, shown without decimals as "2 Mo".
  EXPECT_EQ(child<QLabel>(tileOf(page.screen, "SCAN_2026-03-01_crypte"), "size")->text(), "2 Mo");
  EXPECT_TRUE(page.search()->isEnabled());
  // The saved address is the set-up screen's to write.
  EXPECT_EQ(Prefs::value("doduz_ip").toString(), kSaved);
}

TEST_F(ScansScreen, UnreachableSavedAddressLeadsToTheSearch)
{
  // Only the open port matters here; what adb says about this address comes from the rules below.
  // The listener must stay alive until the search is over.
  QTcpServer listener;  // the scanner's ADB port, as the search sees it
  ASSERT_TRUE(listener.listen(QHostAddress(kSaved), 5555)) << "run inside with_lan.sh";
  adb.on({"devices", "List of devices attached\n"});
  adb.on({"connect " + QRegularExpression::escape(kGone) + ".*", "failed to connect\n", "", 1});
  adb.on({"-s " + QRegularExpression::escape(kGone) + ".* get-state", "", "error: device not found\n", 1});
  scanner(adb, kSaved + ":5555", kListing);
  Page page(kGone);
  const QString sweeping = trf("phone_scan", "192.168.77.0/24");
  // This text is there only while the search runs, so it is waited for before settled(), which
  // would let it pass.
  ASSERT_TRUE(waitFor([&] { return page.shownMessage() == sweeping; }, 20000)) << page.shownMessage().toStdString();
  EXPECT_FALSE(page.search()->isEnabled());
  EXPECT_TRUE(shown(child<QWidget>(page.screen, "busySpinner")));
  page.shot("doduz_scans_searching_en");
  ASSERT_TRUE(page.settled());
  // The target is the bare address, although the adb commands carry the port.
  EXPECT_EQ(page.screen->target(), kSaved);
  EXPECT_FALSE(page.screen->overUsb());
  EXPECT_EQ(child<QLabel>(page.screen, "connLabel")->text(), tr("rv_conn_wifi"));
  EXPECT_EQ(page.screen->scans().size(), 3);
  EXPECT_TRUE(called("connect " + QRegularExpression::escape(kGone) + ":5555"));
}

TEST_F(ScansScreen, NoScannerKeepsTheListAndAnEmptyCardSaysSo)
{
  adb.on({"devices", "List of devices attached\n"});
  scanner(adb, kSaved + ":5555", kListing);
  Page page(kSaved);
  ASSERT_TRUE(page.settled());
  ASSERT_EQ(page.screen->scans().size(), 3);

  // Gone from everywhere: no saved address answers and the search finds nobody.
  adb.clearRules();
  // clearRules() also dropped the kill-server rule from SetUp, so it is given again.
  adb.on({"kill-server", ""});
  adb.on({"devices", "List of devices attached\n"});
  adb.on({".*get-state", "", "error: device offline\n", 1});
  adb.on({"connect .*", "failed\n", "", 1});
  page.click(page.search());
  // Checked straight after the click: the page must be busy at once, or settled() below would
  // return before the search had begun.
  EXPECT_FALSE(page.search()->isEnabled());
  ASSERT_TRUE(page.settled());
  EXPECT_EQ(page.screen->message(), tr("rv_scan_none"));
  // A failed search keeps the earlier list and its tiles. The message is read from message() above
  // because the list, not the message label, is what shows.
  EXPECT_EQ(page.screen->scans().size(), 3);
  EXPECT_TRUE(shown(tileOf(page.screen, "SCAN_2026-03-02_nef")));
  EXPECT_TRUE(page.search()->isEnabled());

  // adb itself cannot start: the same end.
  {
    QTemporaryDir noAssets;
    const QString before = DoduzInstaller::assetRoot();
    // With the program deleted and the asset root pointing to an empty folder, there is no adb to
    // start. The old root has to come back afterwards, since the pages below use adb again.
    QFile::remove(DoduzInstaller::adbProgram());
    DoduzInstaller::setAssetRoot(noAssets.path());
    Page broken(kSaved);
    ASSERT_TRUE(broken.settled());
    EXPECT_EQ(broken.shownMessage(), tr("rv_scan_none"));
    DoduzInstaller::setAssetRoot(before);
  }

  for (const char* lang : {"en", "fr", "de"}) {
    Loc::instance().setLang(lang);
    adb.clearRules();
    adb.on({"kill-server", ""});
    adb.on({"devices", "List of devices attached\n" + kUsb + "\tdevice\n"});
    // The scanner answers but lists nothing, which must give a different text from finding no
    // scanner.
    scanner(adb, kUsb, "");
    Page empty;
    ASSERT_TRUE(empty.settled());
    EXPECT_EQ(empty.shownMessage(), tr("rv_scans_empty"));
    EXPECT_TRUE(empty.screen->scans().isEmpty());
    empty.shot(QStringLiteral("doduz_scans_empty_") + lang);
  }
}

TEST_F(ScansScreen, TilesThroughTheirStates)
{
  scripted();
  for (const char* lang : {"en", "fr", "de"}) {
    SCOPED_TRACE(lang);
    Loc::instance().setLang(lang);
    // The counts below start from 1 in every language.
    transfers.calls.clear();
    adb.clearRules();
    adb.on({"kill-server", ""});
    adb.on({"devices", "List of devices attached\n" + kUsb + "\tdevice\n"});
    scanner(adb, kUsb, kListing);
    Page page;
    ASSERT_TRUE(page.settled());
    const QString nef = "SCAN_2026-03-02_nef", crypte = "SCAN_2026-03-01_crypte";
    // This pointer is used until the end of the round, so the test also relies on the page
    // updating a tile in place instead of replacing it during a download.
    QWidget* tile = tileOf(page.screen, nef);
    ASSERT_TRUE(tile);
    EXPECT_FALSE(shown(child<QWidget>(tile, "progress")));
    page.shot(QStringLiteral("doduz_scans_listing_") + lang);

    page.click(child<QPushButton>(tile, "download"));
    ASSERT_EQ(transfers.calls.size(), 1u);
    // A copy, not a reference: later downloads grow the vector and could move its elements while
    // `first` is still in use.
    const Transfers::Call first = transfers.calls[0];
    EXPECT_EQ(first.address, kUsb);
    EXPECT_EQ(first.name, nef);
    EXPECT_EQ(first.total, 2097152);
    EXPECT_EQ(first.destParent, DoduzScansScreen::_destParent());
    // Before any report arrives, the tile shows a spinner in place of its button.
    ASSERT_TRUE(waitFor([&] { return shown(child<QWidget>(tile, "spinner")); }));
    EXPECT_FALSE(shown(child<QWidget>(tile, "download")));
    // At 0 percent the text already appears, but the bar has a maximum of 0, which Qt draws as a
    // busy bar. The report of 42 below gives it the range to 100.
    first.onProgress(0, 0, QString());
    ASSERT_TRUE(waitFor([&] { return shown(child<QWidget>(tile, "progressText")); }));
    auto* bar = child<QProgressBar>(tile, "progress");
    EXPECT_EQ(bar->maximum(), 0) << "indeterminate";
    EXPECT_EQ(child<QLabel>(tile, "progressText")->text(), tr("rv_scans_downloading") + "  0%");
    first.onProgress(42, 1.5, QString());
    ASSERT_TRUE(waitFor([&] { return bar->maximum() == 100; }));
    EXPECT_EQ(bar->value(), 42);
    EXPECT_EQ(child<QLabel>(tile, "progressText")->text(), tr("rv_scans_downloading") + "  42%  ·  1.5 Mo/s");
    page.shot(QStringLiteral("doduz_scans_downloading_") + lang);

    // A second scan at the same time, which fails; then raises on the retry.
    QWidget* second = tileOf(page.screen, crypte);
    page.click(child<QPushButton>(second, "download"));
    ASSERT_EQ(transfers.calls.size(), 2u);
    // The second flag is false, and that alone makes the tile a failed one although the first is
    // true. The successful end further down has both set.
    transfers.end(crypte, ScanDownload{true, false, 3, first.destParent + '/' + crypte});
    ASSERT_TRUE(waitFor([&] { return shown(child<QWidget>(second, "failedText")); }));
    EXPECT_EQ(child<QLabel>(second, "failedText")->text(), tr("rv_scans_failed"));
    EXPECT_TRUE(shown(child<QWidget>(second, "download")));
    EXPECT_FALSE(shown(child<QWidget>(second, "check")));
    // The same button serves as the retry and leads to a new call, not to a reuse of the ended
    // one.
    page.click(child<QPushButton>(second, "download"));
    ASSERT_EQ(transfers.calls.size(), 3u);
    EXPECT_EQ(transfers.calls[2].destParent, first.destParent) << "into the same folder";
    EXPECT_EQ(transfers.calls[2].name, crypte);
    transfers.raise(crypte);
    ASSERT_TRUE(waitFor([&] { return shown(child<QWidget>(second, "failedText")); }));
    EXPECT_TRUE(page.screen->downloads().at(crypte).failed);
    // Still running beside it.
    EXPECT_TRUE(page.screen->downloads().at(nef).running);

    transfers.end(nef, ScanDownload{true, true, 605, first.destParent + '/' + nef});
    ASSERT_TRUE(waitFor([&] { return shown(child<QWidget>(tile, "doneText")); }));
    EXPECT_EQ(child<QLabel>(tile, "doneText")->text(), tr("rv_scans_done") + " 10 min 05 s");
    EXPECT_TRUE(shown(child<QWidget>(tile, "check")));
    EXPECT_FALSE(shown(child<QWidget>(tile, "progress")));
    EXPECT_FALSE(shown(child<QWidget>(tile, "download")));
    EXPECT_EQ(child<QPushButton>(tile, "open")->text(), tr("rv_scans_open"));
    EXPECT_EQ(child<QPushButton>(tile, "reveal")->text(), tr("rv_scans_reveal"));
    page.shot(QStringLiteral("doduz_scans_done_") + lang);
    // One finished and one failed tile are on the page together, so the same state is saved under
    // both names.
    page.shot(QStringLiteral("doduz_scans_failed_") + lang);
    // A late report of the finished download changes nothing.
    first.onProgress(50, 2, QString());
    QCoreApplication::processEvents();
    EXPECT_TRUE(page.screen->downloads().at(nef).done);

    // Opened: the folder is the input, and the page is off the stack at once.
    const QString dest = first.destParent + '/' + nef;
    EXPECT_EQ(dest, home.filePath("Downloads/Varnou/" + nef));
    // The scripted link writes nothing, so the folder to be opened is made by hand.
    QDir().mkpath(dest);
    page.click(child<QPushButton>(tile, "open"));
    EXPECT_EQ(page.model.folder, dest);
    // Checked without waiting, as leaving the stack happens within the click. The screen itself is
    // deleted later, hence the waitFor below.
    EXPECT_EQ(page.stack.count(), 1);
    EXPECT_EQ(page.stack.currentIndex(), 0);
    EXPECT_TRUE(waitFor([&] { return page.screen.isNull(); }));
    QDir(dest).removeRecursively();
  }
}

TEST_F(ScansScreen, ClosingDuringADownloadStopsTheServerAndDropsReports)
{
  adb.on({"devices", "List of devices attached\n" + kUsb + "\tdevice\n"});
  adb.on({"-s " + kUsb + " shell ls -1A -- .*", "LIDAR.bag\nIMAGE.bag\n"});
  // The pull must still be going on when the page is closed, so this rule holds it far longer than
  // the waits below.
  adb.on({"-s " + kUsb + " pull .*", "", "", 0, 60000});
  scanner(adb, kUsb, kListing);
  {
    Page page;
    ASSERT_TRUE(page.settled());
    page.click(child<QPushButton>(tileOf(page.screen, "SCAN_2026-03-02_nef"), "download"));
    ASSERT_TRUE(waitFor([&] { return called("-s " + kUsb + " pull .*"); }, 20000));
    EXPECT_TRUE(QDir(home.filePath("Downloads/Varnou/SCAN_2026-03-02_nef")).exists());
    // Forgets the calls so far, so that the kill-server found below and the first call in the list
    // both come from the closing.
    adb.clearCalls();
    QTest::mouseClick(child<QToolButton>(page.screen, "back"), Qt::LeftButton);
    EXPECT_EQ(page.stack.count(), 1);
    ASSERT_TRUE(waitFor([&] { return called("kill-server"); }, 20000));
    // The page stops the server on its own port, not one on adb's default port 5037 that other
    // tools may be using.
    EXPECT_EQ(adb.calls().front().port, "15037");
    EXPECT_TRUE(waitFor([&] { return page.screen.isNull(); }));
  }

  // The scripted link: reports and results after closing are dropped. No
  // home at all: the folder hangs from the root.
  scripted();
  Page page;
  ASSERT_TRUE(page.settled());
  const QByteArray profile = qgetenv("USERPROFILE");
  // The destination is worked out at the click, so the variables are missing only around it.
  // Nothing is written to the root, as the link is the scripted one.
  qunsetenv("HOME");
  qunsetenv("USERPROFILE");
  page.click(child<QPushButton>(tileOf(page.screen, "SCAN_2026-03-02_nef"), "download"));
  qputenv("HOME", QFile::encodeName(home.path()));
  if (!profile.isNull())
    qputenv("USERPROFILE", profile);
  ASSERT_EQ(transfers.calls.size(), 1u);
  EXPECT_EQ(transfers.calls[0].destParent + '/' + transfers.calls[0].name, "/Downloads/Varnou/SCAN_2026-03-02_nef");
  // Both are kept by the test, so they can still be used once the page has left the stack.
  auto report = transfers.calls[0].onProgress;
  auto promise = transfers.calls[0].promise;
  QTest::mouseClick(child<QToolButton>(page.screen, "back"), Qt::LeftButton);
  report(30, 1, QString());
  promise->addResult(ScanDownload{true, true, 1, "x"});
  promise->finish();
  // Running the event loop until the screen is gone also delivers whatever the late report and
  // result have queued.
  EXPECT_TRUE(waitFor([&] { return page.screen.isNull(); }));
}

}  // namespace
}  // namespace quarlis::app
