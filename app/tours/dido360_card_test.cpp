// The 360-camera card offscreen on hand-made camera cards and scan folders:
// the list (count, cap, order), the refused card, the manifest entries in
// each state with the frame's colour, the import (one copy for two presses,
// the name-mismatch question), the deletion, the search's time-out and the
// texts it formats. Screenshots of each state.
#include "app/tours/dido360_card.h"

#include "app/core/loc.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include "testing/qt/file_bytes.h"
#include "testing/qt/widget_test.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPromise>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// An invalid `modified`, which is what the default gives, leaves the file with the time of
// writing. The ASSERT lines return from this helper alone: a failure is recorded, but the calling
// test carries on.
void write(const QString& path, const QByteArray& bytes, const QDateTime& modified = {})
{
  quarlis::testing::writeBytes(path, bytes);
  if (!modified.isValid())
    return;
  // ReadWrite opens the file without truncating it, so the bytes just written stay; setFileTime
  // needs the file open.
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
}

// A file the manifest counts as a video: `bytes` long, "ftyp" at offset 4.
QByteArray video(qint64 bytes = 1048576)
{
  // `bytes` must be at least 8, or writing the marker at offset 4 would lengthen the array. The
  // default of 1 MiB is large enough to count as a video, which the manifest test relies on to
  // complete its entries.
  QByteArray b(bytes, '\0');
  b.replace(4, 4, "ftyp");
  return b;
}

// Writes the scan's manifest, replacing an earlier one. The names go into the JSON unescaped and
// through chained arg() calls, so they must hold no quote, backslash or place marker such as %2.
// The times keep one decimal: 159.6 is written as 159.6.
void manifest(const QString& scan, const QStringList& files, double start, double stop)
{
  QStringList quoted;
  for (const QString& f : files)
    quoted << '"' + f + '"';
  write(scan + "/video360/manifest.json",
        QStringLiteral(R"({"files": [%1], "scan": "s", "start_epoch": %2, "stop_epoch": %3, "camera": "X4"})")
            .arg(quoted.join(", "))
            .arg(start, 0, 'f', 1)
            .arg(stop, 0, 'f', 1)
            .toUtf8());
}

// Each test lays out its files first, then calls make(), which builds the card and normally waits
// for its first search. Later changes on disk show after refresh(). The helpers find widgets by
// object name and read their state from dynamic properties, so those names and properties are a
// contract with the card.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    quarlis::testing::useDarkTheme();
    // The tests compare literal English texts, so the language is fixed here.
    Loc::instance().setLang(QStringLiteral("en"));
    ASSERT_TRUE(tmp.isValid());
    scan = tmp.filePath("Site/scan1");
    roots = tmp.filePath("media/alice");
    QDir().mkpath(scan);
    QDir().mkpath(roots);
    window.resize(680, 900);
  }
  void TearDown() override
  {
    // Dialogs are top-level widgets and may be left open when an ASSERT ends a test early; they
    // must not leak into the next test, where topLevel() could find them.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
    // The card goes while the members its hooks use through `this` still exist. Its destructor
    // also takes it out of the window, which therefore does not delete it a second time.
    delete card;
  }
  // A card on `folder` over the test's camera root; waits for its first search.
  // `hooks` runs before the event loop turns, so before the first search.
  void make(std::optional<QString> folder, bool wait = true, const std::function<void()>& hooks = {})
  {
    // The constructor puts the first search off until the event loop turns, so everything up to
    // the wait for the window is set in time for it. `hooks` runs before the lines below, which
    // overwrite cameraRoots and the two splat hooks if it sets them.
    card = new Dido360Card(std::move(folder), &window);
    if (hooks)
      hooks();
    card->resize(window.size());
    card->cameraRoots = {roots};
    card->exportSplat = [this](QWidget*, const QString& v, const QString& f) { splats << v + " | " + f; };
    card->pickAndExportSplat = [this](QWidget*, const QString& f) { splats << "pick | " + f; };
    window.show();
    // This wait turns the event loop, so the first search can start here, and even end, when
    // `wait` is false.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    if (wait)
      searched();
  }
  void searched()
  {
    // 20 s is longer than the card's own search limit of 12 s, so a search that times out still
    // ends this wait normally.
    ASSERT_TRUE(waitFor([&] { return !card->scanning(); }, 20000));
    QTest::qWait(10);  // the coalesced redraw
  }
  void refresh()
  {
    // A press on a disabled button does nothing, and the button is disabled during a search, so
    // call this when none is running. The press must set scanning() before it returns, or
    // searched() would not wait for the new search.
    QTest::mouseClick(card->findChild<QToolButton*>("camRefresh"), Qt::LeftButton);
    searched();
  }
  QString status() const { return card->findChild<QLabel*>("camStatus")->text(); }
  QList<QWidget*> rows() const { return card->findChild<QWidget*>("videoRows")->findChildren<QWidget*>("videoRow"); }
  QWidget* entry(const QString& name) const
  {
    // The comparison is case-sensitive and uses the name as the manifest spells it.
    for (QWidget* e : card->findChildren<QWidget*>("manifestEntry"))
      if (e->property("name").toString() == name)
        return e;
    return nullptr;
  }
  QString entryState(const QString& name) const
  {
    QWidget* e = entry(name);
    // Without such an entry the state is a null string, so a waitFor() condition stays false
    // instead of dereferencing null.
    return e ? e->property("state").toString() : QString();
  }
  QString entryText(const QString& name) const
  {
    QWidget* e = entry(name);
    return e ? e->findChild<QLabel*>("entryText")->text() : QString();
  }
  QString snack()
  {
    SnackBar* bar = SnackBar::current(&window);
    return bar ? bar->text() : QString();
  }

  QTemporaryDir tmp;
  QString scan, roots;
  QWidget window;
  Dido360Card* card = nullptr;
  // What the splat hooks were called with, in order: "video | folder" from a row, "pick | folder"
  // from the choose button.
  QStringList splats;
};

TEST_F(CardTest, ListsTheNewestTwentyOfAllFound)
{
  const QDateTime t0(QDate(2025, 3, 7), QTime(9, 5));
  // 13 and 35 share no factor, so the 35 files get 35 different minutes, in an order unlike that
  // of their names: file 1 gets 13, file 2 gets 26, file 3 gets 4 (39 - 35), and file 8 gets 34,
  // the newest.
  for (int i = 1; i <= 35; ++i)
    write(scan + QStringLiteral("/video360/VID_%1.dido").arg(i, 3, 10, QChar('0')), "v",
          t0.addSecs(60 * ((i * 13) % 35)));
  make(scan);
  // The status counts all the videos found, while the rows stop at 20.
  EXPECT_EQ(status(), "35 video(s) found:");
  const QList<QWidget*> shown = rows();
  ASSERT_EQ(shown.size(), 20);
  // A year after t0 is later than any of the files, so the first comparison holds.
  QDateTime previous = t0.addYears(1);
  for (QWidget* r : shown) {
    const QDateTime m = QFileInfo(r->property("path").toString()).lastModified();
    EXPECT_LE(m, previous);
    previous = m;
  }
  // i times 13 modulo 35 runs over 0 to 34 in another order: the newest is 34 minutes on.
  EXPECT_EQ(QFileInfo(shown[0]->property("path").toString()).lastModified(), t0.addSecs(34 * 60));
  const DidoVideo& first = card->videos().front();
  EXPECT_EQ(shown[0]->findChild<QLabel*>("videoName")->text(), first.name());
  // The file holds one byte, which rounds to 0 Mo.
  EXPECT_EQ(shown[0]->findChild<QLabel*>("videoInfo")->text(), first.dateStr() + "  ·  0 Mo");
  EXPECT_EQ(shown[0]->findChild<QPushButton*>("videoSplat")->toolTip(), l10n::tr("splat360_tip"));
  EXPECT_FALSE(card->findChild<QWidget*>("manifestHolder")->isVisible());
  EXPECT_FALSE(card->findChild<QWidget*>("camDenied")->isVisible());
  saveScreenshot(card, "dido360_card_list");

  QTest::mouseClick(shown[0]->findChild<QPushButton*>("videoSplat"), Qt::LeftButton);
  QTest::mouseClick(card->findChild<QPushButton*>("camChoose"), Qt::LeftButton);
  EXPECT_EQ(splats, (QStringList{first.path + " | " + scan, "pick | " + scan}));
}

TEST_F(CardTest, NoInputAndTheRefusedCard)
{
  write(roots + "/X4_CARD/DCIM/Camera01/VID_card.dido", "v");
  // The file in the hidden folder must not be found: one video is expected below, not two.
  write(roots + "/X4_CARD/DCIM/.hidden/VID_hidden.dido", "v");
  make(std::nullopt);
  ASSERT_EQ(card->videos().size(), 1u);
  EXPECT_EQ(status(), "1 video(s) found:");
  EXPECT_FALSE(card->manifest());
  EXPECT_FALSE(card->findChild<QWidget*>("manifestHolder")->isVisible());

  // A replaced search takes effect at the next search, hence the refresh. This one finds no video
  // and reports the card as refused, so the status and the notice must show together.
  card->search = [](const QString&) {
    DidoScanResult r;
    r.volumeDenied = true;
    return r;
  };
  refresh();
  EXPECT_EQ(status(), l10n::tr("cam_none"));
  ASSERT_TRUE(card->findChild<QWidget*>("camDenied")->isVisible());
  EXPECT_EQ(card->findChild<QLabel*>("camDeniedText")->text(), l10n::tr("cam_usb_denied"));
  saveScreenshot(card, "dido360_card_refused");
}

TEST_F(CardTest, ManifestEntriesInEachState)
{
  // 159.6 - 100.0 is 59.6 s, which must round to 60 and read "1 min 00 s"; cutting the fraction
  // off would give "59 s".
  manifest(scan, {"VID_present.dido", "VID_small.dido", "VID_card.dido", "VID_missing.dido"}, 100.0, 159.6);
  write(scan + "/video360/VID_present.dido", video(3 * 1048576));
  write(scan + "/video360/VID_small.dido", "too small");
  // The copy below the manifest's own folder is not one to import.
  write(scan + "/video360/old/VID_missing.dido", video());
  // The card's file is spelt VID_CARD and the manifest's VID_card: the match ignores case, and the
  // import below must write the manifest's spelling.
  const QString onCard = roots + "/X4_CARD/DCIM/Camera01/VID_CARD.dido";
  write(onCard, video(2 * 1048576));

  // Imports wait until the test lets them go.
  struct Copy {
    QString source, destination;
    std::function<void(double)> progress;
    // QPromise can be moved but not copied; the shared pointer lets the test finish the copy
    // through the record it keeps.
    std::shared_ptr<QPromise<std::optional<QString>>> done;
  };
  std::vector<Copy> copies;
  make(scan, false);
  card->importFile = [&](const QString& s, const QString& d, QObject*, std::function<void(double)> p) {
    copies.push_back({s, d, p, std::make_shared<QPromise<std::optional<QString>>>()});
    // The promise is started but not finished, so the card sees a running copy until the test
    // calls finish().
    copies.back().done->start();
    return copies.back().done->future();
  };
  searched();

  ASSERT_TRUE(card->manifest());
  EXPECT_EQ(card->findChild<QLabel*>("manifestDuration")->text(), "Recording of 1 min 00 s");
  EXPECT_EQ(entryState("VID_present.dido"), "present");
  EXPECT_EQ(entryText("VID_present.dido"), "Imported into the scan  ·  3 Mo");
  // Present though too small to be a video: the block shows it incomplete.
  EXPECT_EQ(entryState("VID_small.dido"), "present");
  EXPECT_EQ(entryText("VID_small.dido"), "Imported into the scan  ·  0 Mo");
  EXPECT_EQ(entryState("VID_card.dido"), "found");
  EXPECT_EQ(entryText("VID_card.dido"), "Found on " + Dido360Card::foundOn(onCard, {roots}));
  // The temporary folder's path varies, so only the end is fixed: the whole volume path is shown,
  // not its first two segments.
  EXPECT_TRUE(Dido360Card::foundOn(onCard, {roots}).endsWith("media/alice/X4_CARD"));
  auto* import = entry("VID_card.dido")->findChild<QPushButton*>("entryImport");
  ASSERT_TRUE(import);
  EXPECT_EQ(import->text(), "Import (2 Mo)");
  EXPECT_EQ(entryState("VID_missing.dido"), "camera");
  EXPECT_EQ(entryText("VID_missing.dido"), l10n::tr("v360_on_camera"));
  auto* block = card->findChild<QFrame*>("manifestBlock");
  EXPECT_FALSE(block->property("complete").toBool());
  EXPECT_TRUE(block->styleSheet().contains(theme().outline.name())) << block->styleSheet().toStdString();

  // Two presses, one copy; the entry shows the copy's progress instead.
  QTest::mouseClick(import, Qt::LeftButton);
  // Both presses come before the event loop turns, so the queued redraw has not yet replaced the
  // button. The card's own record of the running import must refuse the second.
  QTest::mouseClick(import, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return entryState("VID_card.dido") == "importing"; }));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].source, onCard);
  EXPECT_EQ(copies[0].destination, scan + "/video360/VID_card.dido");
  EXPECT_EQ(entryText("VID_card.dido"), "Importing… 0%");
  // The percentage is cut, not rounded: 0.426 shows as 42%, not 43%.
  copies[0].progress(0.426);
  ASSERT_TRUE(waitFor([&] { return entryText("VID_card.dido") == "Importing… 42%"; }));
  EXPECT_EQ(entry("VID_card.dido")->findChildren<QPushButton*>().size(), 0);
  saveScreenshot(card, "dido360_card_manifest");
  // The hook copied nothing, so the test does the real copy before it reports success. Otherwise
  // the search after the import would not find the file and the entry would not become present. An
  // empty result means success; a string is the reason for the failure.
  EXPECT_FALSE(Video360Manifest::importFileBlocking(copies[0].source, copies[0].destination));
  copies[0].done->addResult(std::nullopt);
  copies[0].done->finish();
  // Waiting for the search as well leaves the refresh button enabled for the press further down.
  ASSERT_TRUE(waitFor([&] { return entryState("VID_card.dido") == "present" && !card->scanning(); }));
  EXPECT_EQ(snack(), "Video imported into the scan.");
  EXPECT_TRUE(card->importProgress().isEmpty());

  // Every video there: complete, framed in the highlight colour; equal
  // start and stop times show no duration.
  write(scan + "/video360/VID_small.dido", video());
  write(scan + "/video360/VID_missing.dido", video());
  manifest(scan, {"VID_present.dido", "VID_small.dido", "VID_card.dido", "VID_missing.dido"}, 100.0, 100.0);
  refresh();
  block = card->findChild<QFrame*>("manifestBlock");
  EXPECT_TRUE(block->property("complete").toBool());
  EXPECT_TRUE(block->styleSheet().contains(theme().primary.name())) << block->styleSheet().toStdString();
  EXPECT_FALSE(card->findChild<QLabel*>("manifestDuration"));
  saveScreenshot(card, "dido360_card_complete");

  // A failed copy is told with its reason.
  QFile::remove(scan + "/video360/VID_missing.dido");
  QFile::remove(scan + "/video360/old/VID_missing.dido");
  write(roots + "/X4_CARD/DCIM/VID_missing.dido", video());
  refresh();
  entry("VID_missing.dido")->findChild<QPushButton*>("entryImport")->click();
  ASSERT_EQ(copies.size(), 2u);
  copies[1].done->addResult(QStringLiteral("copie incomplète : x"));
  copies[1].done->finish();
  ASSERT_TRUE(waitFor([&] { return snack() == "Import failed: copie incomplète : x"; }));
}

TEST_F(CardTest, ChoosingAFileWithAnotherNameAndDeleting)
{
  manifest(scan, {"VID_A.dido"}, 0, 0);
  const QString other = tmp.filePath("elsewhere/Other.dido");
  write(other, video());
  make(scan);
  card->pickVideoFile = [&](QWidget*, const QString& title) {
    EXPECT_EQ(title, l10n::tr("v360_choose"));
    return other;
  };
  EXPECT_EQ(entryState("VID_A.dido"), "camera");
  // The first pass cancels, which must leave the entry as it was so that the second pass can
  // choose the same file and confirm.
  for (bool import : {false, true}) {
    QTest::mouseClick(entry("VID_A.dido")->findChild<QPushButton*>("entryChoose"), Qt::LeftButton);
    auto* ask = topLevel<ConfirmDialog>();
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->body(), "The chosen file (Other.dido) does not have the expected name (VID_A.dido). Import it "
                           "anyway under the expected name?");
    EXPECT_EQ(ask->confirmButton()->text(), l10n::tr("v360_import_short"));
    if (import)
      saveScreenshot(ask, "dido360_card_mismatch");
    QTest::mouseClick(import ? ask->confirmButton() : ask->cancelButton(), Qt::LeftButton);
  }
  // importFile is not replaced in this test, so the card's real import runs and needs time.
  ASSERT_TRUE(waitFor([&] { return entryState("VID_A.dido") == "present" && !card->scanning(); }, 20000));
  EXPECT_TRUE(Video360Manifest::plausible(scan + "/video360/VID_A.dido"));
  EXPECT_FALSE(QFileInfo::exists(scan + "/video360/Other.dido"));
  EXPECT_TRUE(QFileInfo::exists(other));

  // The imported video is listed; its menu deletes it after asking.
  ASSERT_EQ(rows().size(), 1);
  for (bool remove : {false, true}) {
    // value(0) gives null for an empty menu, which the ASSERT catches; operator[] would not.
    QAction* action = rows()[0]->findChild<QToolButton*>("videoMore")->menu()->actions().value(0);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text(), l10n::tr("delete"));
    action->trigger();
    auto* ask = topLevel<ConfirmDialog>();
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->title(), "Delete");
    EXPECT_EQ(ask->body(), "Delete \"VID_A.dido\"? This cannot be undone.");
    EXPECT_EQ(ask->confirmButton()->text(), "Delete");
    EXPECT_EQ(ask->confirmButton()->property("role").toString(), "danger");
    QTest::mouseClick(remove ? ask->confirmButton() : ask->cancelButton(), Qt::LeftButton);
    // Checked without a wait: the file must be gone by the time the press on the dialog returns.
    EXPECT_EQ(QFileInfo::exists(scan + "/video360/VID_A.dido"), !remove);
  }
  ASSERT_TRUE(waitFor([&] { return rows().isEmpty() && !card->scanning(); }));
  EXPECT_EQ(entryState("VID_A.dido"), "camera");
}

// A search that blocks shows nothing after 12 s and its late answer is
// dropped; a worker that fails is replaced by a search on the event loop.
TEST_F(CardTest, SearchTimeOutAndFallback)
{
  // The worker outlasts the card's time limit, so it holds its own shared copies of the semaphore
  // and the flag instead of references to the test's locals.
  auto gate = std::make_shared<QSemaphore>(0);
  auto late = std::make_shared<std::atomic<bool>>(false);
  const QString path = scan + "/video360/VID_late.dido";
  write(path, "v");
  // The search is set through `hooks` because make() turns the event loop before it returns; set
  // afterwards, it could miss the first search.
  make(scan, false, [&] {
    card->search = [gate, late, path](const QString&) {
      gate->acquire();
      late->store(true);
      DidoScanResult r;
      r.videos.push_back({path, QDateTime::currentDateTime(), 1});
      return r;
    };
  });
  ASSERT_TRUE(waitFor([&] { return status() == l10n::tr("cam_scanning"); }));
  auto* refreshButton = card->findChild<QToolButton*>("camRefresh");
  EXPECT_FALSE(refreshButton->isEnabled());
  saveScreenshot(card, "dido360_card_scanning");
  searched();
  // The worker is still blocked, which shows that the time limit ended the search and not an
  // answer.
  EXPECT_FALSE(*late);
  EXPECT_TRUE(card->videos().empty());
  EXPECT_EQ(status(), l10n::tr("cam_none"));
  EXPECT_TRUE(refreshButton->isEnabled());
  gate->release();
  ASSERT_TRUE(waitFor([&] { return late->load(); }));
  // The flag is set before the worker returns its result, so the event loop gets 100 ms more in
  // which a late answer could arrive.
  QTest::qWait(100);
  EXPECT_TRUE(card->videos().empty());

  // It throws on a worker thread and answers on the application's own, so the one video found
  // below can only come from the fallback.
  card->search = [path](const QString&) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
      throw std::runtime_error("no worker");
    DidoScanResult r;
    r.videos.push_back({path, QDateTime::currentDateTime(), 1});
    return r;
  };
  refresh();
  ASSERT_EQ(card->videos().size(), 1u);
  EXPECT_EQ(status(), "1 video(s) found:");
}

TEST(Dido360CardTexts, DurationsSizesPlacesAndFolder)
{
  QLocale::setDefault(QLocale::c());
  // Minutes do not carry into hours: 3725 s is 62 × 60 + 5, shown as "62 min 05 s". Seconds get
  // two digits only after minutes.
  for (const auto& [seconds, text] : std::vector<std::pair<qint64, QString>>{
           {0, ""}, {1, "1 s"}, {59, "59 s"}, {60, "1 min 00 s"}, {75, "1 min 15 s"}, {3725, "62 min 05 s"}})
    EXPECT_EQ(Dido360Card::fmtDuration(seconds), text) << seconds;
  // The unit is chosen from the bytes before rounding: one byte below 1 GiB is still in Mo and
  // rounds up to "1024 Mo".
  for (const auto& [bytes, text] : std::vector<std::pair<qint64, QString>>{{0, "0 Mo"},
                                                                          {955 * 1048576LL, "955 Mo"},
                                                                          {(1LL << 30) - 1, "1024 Mo"},
                                                                          {1LL << 30, "1.0 Go"},
                                                                          {(1LL << 30) * 5 / 2, "2.5 Go"}})
    EXPECT_EQ(Dido360Card::sizeText(bytes), text) << bytes;
  // Shown numbers follow the user's locale.
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
  EXPECT_EQ(Dido360Card::sizeText((1LL << 30) * 5 / 2), "2,5 Go");
  // 1500 × 1048576 / 1000 is 1.5 MiB, which rounds up to 2.
  EXPECT_EQ(Dido360Card::sizeText(1500 * 1048576LL / 1000), "2 Mo");
  // The default locale belongs to the whole process, so it is put back for the tests that follow.
  QLocale::setDefault(QLocale::c());
  struct Place {
    const char* path;
    QStringList roots;
    const char* shown;
  };
  // In order: with nested roots the deeper one counts, since "/media" alone would give
  // "media/alice"; a root may end in a slash; a path under none of the roots gives its first two
  // segments; empty segments from doubled slashes are skipped.
  for (const Place& p : {Place{"/media/alice/X4/DCIM/VID.dido", {"/media/alice", "/media"}, "media/alice/X4"},
                         Place{"/run/media/bob/CARD/VID.dido", {"/run/media/bob/"}, "run/media/bob/CARD"},
                         Place{"/home/alice/Site/VID.dido", {"/media/alice"}, "home/alice"},
                         Place{"//data//VID.dido", {}, "data/VID.dido"}})
    EXPECT_EQ(Dido360Card::foundOn(p.path, p.roots), p.shown) << p.path;

  QTemporaryDir tmp;
  QDir().mkpath(tmp.filePath("scan"));
  EXPECT_EQ(Dido360Card::folderFor(tmp.filePath("scan")), tmp.filePath("scan"));
  // The file was never created: a path that is not an existing folder gives its parent.
  EXPECT_EQ(Dido360Card::folderFor(tmp.filePath("scan/LIDAR_a.bag")), tmp.filePath("scan"));
  EXPECT_EQ(Dido360Card::folderFor(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quarlis::app
