// The 360 station photos: the local pass over hand-made scan folders (ready
// JPEGs, a stitcher program, the real engine and ffmpeg on a dual-fisheye
// photo made with ffmpeg's v360, read back by Pillow), and the offer with its
// choice, Studio and redo dialogs driven by clicks.
#include "app/tours/photos360.h"

#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/ffi/talvex.h"
#include "app/home/photos360_offer.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"

#include "testing/peers.h"
#include "testing/qt/file_bytes.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sstream>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::fileBytes;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// The tests write into photos360/ without creating it first, so they rely on writeBytes to make
// missing parent folders.
void write(const QString& path, const QByteArray& bytes) { quarlis::testing::writeBytes(path, bytes); }

// Every file below `folder`, relative and sorted.
QStringList tree(const QString& folder)
{
  QStringList out;
  const QDir root(folder);
  // A std::function, because the lambda has to call itself by name; it captures `walk` by
  // reference for that. Folders are listed too, with a trailing slash, so an expected tree can
  // tell an empty folder from a file.
  std::function<void(const QString&)> walk = [&](const QString& dir) {
    for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
      out << root.relativeFilePath(f.filePath()) + (f.isDir() ? "/" : "");
      if (f.isDir())
        walk(f.filePath());
    }
  };
  walk(folder);
  // Sorting goes by character code, capitals first: "ExportPhoto360-Jpg/" comes before
  // "photos360/", and "st1.JPG" before "st1.insp". The expected lists must be written in that
  // order.
  out.sort();
  return out;
}

// Sets or removes an environment variable for the length of a scope and puts the earlier state
// back at its end. The earlier value is read in the initializer list, before the body changes it.
class EnvVar {
 public:
  EnvVar(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)),
                                                      m_before(qgetenv(name))
  {
    // A null array removes the variable, while an empty but non-null one sets it to an empty
    // value.
    value.isNull() ? qunsetenv(name) : qputenv(name, value);
  }
  ~EnvVar() { m_had ? qputenv(m_name, m_before) : qunsetenv(m_name); }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; string literals do.
  const char* m_name;
  // Kept apart from the value because qgetenv alone does not make clear whether an empty result
  // came from a variable that was set.
  bool m_had;
  QByteArray m_before;
};

// Each row builds its own scan folder, runs one local pass and compares the number written, the
// photos still pending, the folder tree and chosen file contents.
TEST(Photos360, LocalPass)
{
  struct Case {
    const char* name;
    std::vector<std::pair<QString, QByteArray>> files;  // relative to the scan folder
    QString mediaSdk;                                   // "@" stands for the fake stitcher
    int count;
    // Compared for all rows, so an empty list claims that nothing is left pending.
    QStringList pendingAfter;  // names in photos360
    // An empty list here means the tree is not compared, unlike pendingAfter.
    QStringList treeAfter;
    std::vector<std::pair<QString, QByteArray>> contents;
  };
  // The space after \xD8 ends the hex escape; without it the "e" of "exported" would be read as
  // another hex digit. The bytes need not form a real image, since the pass copies them without
  // decoding.
  const QByteArray jpg = "\xFF\xD8 exported by Studio";
  // Two rows differ in the export folder on purpose: with nothing pending the pass returns before
  // creating it, while the lone ST2.INSP gets it created though nothing is written. In the "left
  // alone" row done.insp is not pending because its target exists, deep.insp lies one level too
  // low for the listing, and dir.insp is a folder, which QDir::Files leaves out.
  const Case cases[] = {
      {"no photos360 folder: nothing created", {{"LIDAR_a.bag", "bag"}}, {}, 0, {}, {"LIDAR_a.bag"}, {}},
      {"a ready JPEG with a capital extension is copied",
       {{"photos360/st1.insp", "photo"}, {"photos360/st1.JPG", jpg}},
       {},
       1,
       {},
       {"ExportPhoto360-Jpg/", "ExportPhoto360-Jpg/st1_equirect.jpg", "photos360/", "photos360/st1.JPG",
        "photos360/st1.insp"},
       {{"ExportPhoto360-Jpg/st1_equirect.jpg", jpg}}},
      {"a capital .INSP alone, no stitching asked: stays pending",
       {{"photos360/ST2.INSP", "photo"}},
       {},
       0,
       {"ST2.INSP"},
       {"ExportPhoto360-Jpg/", "photos360/", "photos360/ST2.INSP"},
       {}},
      {"the first ready name wins; .jpeg and _equirect.jpg also serve",
       {{"photos360/a.insp", "A"},
        {"photos360/a.jpg", "a.jpg"},
        {"photos360/a_equirect.jpg", "a_equirect"},
        {"photos360/b.insp", "B"},
        {"photos360/b_equirect.jpg", "b_equirect"},
        {"photos360/b.jpeg", "b.jpeg"},
        {"photos360/c.insp", "C"},
        {"photos360/c.jpeg", "c.jpeg"}},
       {},
       3,
       {},
       {},
       {{"ExportPhoto360-Jpg/a_equirect.jpg", "a.jpg"},
        {"ExportPhoto360-Jpg/b_equirect.jpg", "b_equirect"},
        {"ExportPhoto360-Jpg/c_equirect.jpg", "c.jpeg"}}},
      {"stitched photos, sub-folders and folders named .insp are left alone",
       {{"photos360/done.insp", "D"},
        {"photos360/done.jpg", "new"},
        {"ExportPhoto360-Jpg/done_equirect.jpg", "old"},
        {"photos360/sub/deep.insp", "S"},
        {"photos360/sub/deep.jpg", "S"},
        {"photos360/dir.insp/x", "X"}},
       {},
       0,
       {},
       {},
       {{"ExportPhoto360-Jpg/done_equirect.jpg", "old"}}},
      {"a named stitcher serves the photos without a JPEG",
       {{"photos360/p1.insp", "P1"}, {"photos360/p2.insp", "P2"}, {"photos360/p2.jpg", "ready"}},
       "@",
       2,
       {},
       {},
       {{"ExportPhoto360-Jpg/p1_equirect.jpg", "from sdk"}, {"ExportPhoto360-Jpg/p2_equirect.jpg", "ready"}}},
  };
  Talvex& engine = Talvex::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir tmp;
    const QString scan = tmp.filePath("scan");
    QDir().mkpath(scan);
    for (const auto& [name, bytes] : c.files)
      write(scan + '/' + name, bytes);
    QString sdk = c.mediaSdk;
    // The script is put beside the scan folder, not inside it, so that it cannot show up in the
    // tree or among the photos.
    if (sdk == "@") {
      // Writes "from sdk" where its -output argument says.
      sdk = tmp.filePath("stitcher");
      write(sdk, "#!/bin/sh\nout=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = '-output' ] && out=\"$a\"; "
                 "prev=\"$a\"; done\nprintf 'from sdk' > \"$out\"\n");
      // setPermissions replaces the whole set, so reading and writing are named again along with
      // the execute bit the script needs to be run.
      QFile::setPermissions(sdk, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    EXPECT_EQ(Photos360::stitchLocal(scan, engine, sdk), c.count);
    QStringList pending;
    // pending() gives full paths; cutting the length of inDir plus one for the slash leaves the
    // bare name the table uses.
    for (const QString& p : Photos360::pending(scan))
      pending << p.mid(Photos360::inDir(scan).size() + 1);
    EXPECT_EQ(pending, c.pendingAfter);
    if (!c.treeAfter.isEmpty()) {
      EXPECT_EQ(tree(scan), c.treeAfter);
    }
    for (const auto& [name, bytes] : c.contents)
      EXPECT_EQ(fileBytes(scan + '/' + name), bytes) << name.toStdString();
  }
}

TEST(Photos360, PendingOrderAndPhotoCount)
{
  QTemporaryDir tmp;
  const QString scan = tmp.path();
  for (const char* name : {"photos360/b.insp", "photos360/A.INSP", "photos360/a.insp", "photos360/c.Insp",
                           "photos360/notes.txt", "photos360/x.insp.bak", "photos360/.insp"})
    write(scan + '/' + name, "p");
  write(scan + "/ExportPhoto360-Jpg/c_equirect.jpg", "done");
  QStringList names;
  for (const QString& p : Photos360::pending(scan))
    names << QFileInfo(p).fileName();
  // Capital "A" has a lower character code than "a", so the case-sensitive sort puts A.INSP first,
  // whatever order the folder listing had.
  EXPECT_EQ(names, (QStringList{"A.INSP", "a.insp", "b.insp"}));
  EXPECT_EQ(Photos360::photoCount(scan), 4);
  EXPECT_EQ(Photos360::stitchedPath(scan, scan + "/photos360/A.INSP"), scan + "/ExportPhoto360-Jpg/A_equirect.jpg");
  // A folder that does not exist lists no entries, so the count is 0 and not an error.
  EXPECT_EQ(Photos360::photoCount(tmp.filePath("none")), 0);
}

// The real engine with ffmpeg: a scene turned into a dual-fisheye photo by
// ffmpeg's v360 comes back as a 5760 x 2880 equirectangular JPEG.
TEST(Photos360, ForcedLocalStitchWithTheEngine)
{
  using quarlis::testing::runPeer;
  using quarlis::testing::runPython;
  QTemporaryDir tmp;
  const std::string dir = tmp.path().toStdString();
  const auto scene = runPython(R"PY(
import sys, numpy as np
from PIL import Image
h, w = 256, 512
y, x = np.mgrid[0:h, 0:w].astype(np.float64)
img = np.stack([128 + 80 * np.sin(x / 40), 128 + 60 * np.cos(y / 30), 128 + 0 * x], axis=-1)
Image.fromarray(img.clip(0, 255).astype(np.uint8)).save(sys.argv[1])
)PY",
                               {dir + "/scene.png"}, "python3-numpy python3-pil");
  // An assertion and not an expectation: the steps after it need this picture and would only fail
  // with less telling messages.
  ASSERT_EQ(scene.exitCode, 0) << scene.err;
  const QString scan = tmp.filePath("scan");
  // ffmpeg does not create missing folders for its output, so photos360 has to exist before the
  // call.
  QDir().mkpath(scan + "/photos360");
  // ffmpeg normally picks the format from the output's extension. As .insp tells it nothing, the
  // muxer and the codec are named outright. The 1024 x 512 frame holds two 512 x 512 circles side
  // by side, and at 193 degrees each lens sees past its half of the sphere, so the two views
  // overlap at the seam.
  const auto fisheye = runPeer({"ffmpeg", "-v", "error", "-y", "-i", dir + "/scene.png", "-vf",
                                "v360=input=equirect:output=dfisheye:h_fov=193:v_fov=193:w=1024:h=512", "-f",
                                "image2", "-c:v", "mjpeg", (scan + "/photos360/IMG_0001.insp").toStdString()},
                               "ffmpeg");
  ASSERT_EQ(fisheye.exitCode, 0) << fisheye.err;

  {
    // Removing the variable matters when the test is started from a shell that has it set, as the
    // pass would then stitch here already. The inner scope puts the old state back before the
    // forced run sets its own value.
    EnvVar off("DODUZ_STITCH_FFMPEG", QByteArray());
    EXPECT_EQ(Photos360::stitchLocal(scan, Talvex::instance()), 0);
  }
  EnvVar forced("DODUZ_STITCH_FFMPEG", "1");
  ASSERT_EQ(Photos360::stitchLocal(scan, Talvex::instance()), 1);
  EXPECT_TRUE(Photos360::pending(scan).isEmpty());
  // Pillow tells the format from the file's content and not from its name, so this also proves
  // that the output is a real JPEG.
  const auto check = runPython("import sys\nfrom PIL import Image\np = Image.open(sys.argv[1])\n"
                               "print(p.format, p.size[0], p.size[1])\n",
                               {(scan + "/ExportPhoto360-Jpg/IMG_0001_equirect.jpg").toStdString()}, "python3-pil");
  ASSERT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out, "JPEG 5760 2880\n");
}

// The offer over a shown screen, with the submission and the poller's
// refresh recorded.
class OfferTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    quarlis::testing::useDarkTheme();
    Loc::instance().setLang(QStringLiteral("en"));
    // An answer stored by an earlier test or run would make the offer skip the choice dialog that
    // many tests wait for.
    Prefs::remove(QStringLiteral("p360_mode"));
    ASSERT_TRUE(tmp.isValid());
    scan = tmp.filePath("scan");
    QDir().mkpath(scan);
    screen = new QWidget;
    screen->resize(900, 600);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen));
    // The replaced hook notes the call and returns a future that stays open until reply(), so a
    // test can look at the screen while a submission is still under way.
    Photos360Offer::submit = [this](const QString& folder, bool all) {
      submitted.emplace_back(folder, all);
      return answer.future();
    };
    Photos360Offer::refreshJobs = [this] {
      ++refreshes;
      return QtFuture::makeReadyFuture();
    };
    Photos360Offer::openFolder = [this](const QString& folder) { opened << folder; };
    // QFuture relies on the promise having been started to report its state, so this comes before
    // a test asks for the future.
    answer.start();
  }
  void TearDown() override
  {
    // A dialog that a failed test left open must not be there when the next test looks one up by
    // its type.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
    // Tests that delete the screen themselves set the pointer to null, which makes this delete
    // harmless.
    delete screen;
    Prefs::remove(QStringLiteral("p360_mode"));
  }
  // Empty when no bar is shown, so comparing with QString() checks that nothing was said.
  QString snack() const
  {
    SnackBar* bar = SnackBar::current(screen);
    return bar ? bar->text() : QString();
  }
  // Usable once per test: a finished promise takes no further results.
  void reply(bool ok, const QString& text)
  {
    answer.addResult(CloudResult(ok, text));
    answer.finish();
  }

  QTemporaryDir tmp;
  QString scan;
  QWidget* screen = nullptr;
  QPromise<CloudResult> answer;
  // Holds the folder and the `all` flag of each submission in call order. The tests expect false
  // when pending photos are sent and true when already stitched ones are to be done again.
  std::vector<std::pair<QString, bool>> submitted;
  int refreshes = 0;
  QStringList opened;
};

TEST_F(OfferTest, ChoiceDialogRemembersOnlyTickedAnswers)
{
  write(scan + "/photos360/ST1.INSP", "photo");
  // The last argument is false for an offer made on demand and true for one made ahead of an
  // extraction.
  QFuture<void> offer = Photos360Offer::proposer(screen, scan, false);
  auto* choice = topLevel<Photos360ChoiceDialog>();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->body(), fillNamed(l10n::tr("p360_body"), u"{n}", "1"));
  EXPECT_TRUE(choice->body().startsWith("This scan contains 1 360 station photo(s)"));
  EXPECT_FALSE(choice->alwaysBox()->isChecked());
  EXPECT_EQ(choice->button("server")->text(), l10n::tr("p360_server"));
  saveScreenshot(choice, "photos360_choice");
  // Ticked, then "Later": nothing stored, and the dialog comes back.
  QTest::mouseClick(choice->alwaysBox(), Qt::LeftButton);
  EXPECT_TRUE(choice->alwaysBox()->isChecked());
  QTest::mouseClick(choice->button("later"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  EXPECT_FALSE(Prefs::contains("p360_mode"));
  EXPECT_TRUE(submitted.empty());

  // The choice dialog has to appear again, which shows that the tick given with "Later" had no
  // lasting effect.
  offer = Photos360Offer::proposer(screen, scan, false);
  choice = topLevel<Photos360ChoiceDialog>();
  ASSERT_TRUE(choice);
  // Not ticked: "Studio" is taken once and not stored.
  QTest::mouseClick(choice->button("studio"), Qt::LeftButton);
  auto* studio = topLevel<Photos360StudioDialog>();
  ASSERT_TRUE(studio);
  EXPECT_FALSE(Prefs::contains("p360_mode"));
  QTest::mouseClick(studio->okButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));

  // Ticked and "Studio": stored, and the next offer goes straight to Studio.
  offer = Photos360Offer::proposer(screen, scan, false);
  choice = topLevel<Photos360ChoiceDialog>();
  ASSERT_TRUE(choice);
  QTest::mouseClick(choice->alwaysBox(), Qt::LeftButton);
  QTest::mouseClick(choice->button("studio"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return offer.isFinished() || topLevel<Photos360StudioDialog>(); }));
  EXPECT_EQ(Prefs::value("p360_mode").toString(), "studio");
  QTest::mouseClick(topLevel<Photos360StudioDialog>()->okButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));

  offer = Photos360Offer::proposer(screen, scan, true);
  EXPECT_FALSE(topLevel<Photos360ChoiceDialog>());
  studio = topLevel<Photos360StudioDialog>();
  ASSERT_TRUE(studio);
  // The Studio dialog waits, before an extraction too; its reveal button
  // opens photos360 and leaves it open.
  EXPECT_FALSE(offer.isFinished());
  saveScreenshot(studio, "photos360_studio");
  QTest::mouseClick(studio->revealButton(), Qt::LeftButton);
  // Exactly one entry, so a single click opened the folder once and the earlier rounds opened
  // nothing.
  EXPECT_EQ(opened, QStringList{scan + "/photos360"});
  EXPECT_TRUE(topLevel<Photos360StudioDialog>());
  QTest::mouseClick(studio->okButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  EXPECT_TRUE(submitted.empty());

  // A stored "later" (never written by the dialog) counts as no answer.
  Prefs::setValue("p360_mode", "later");
  offer = Photos360Offer::proposer(screen, scan, false);
  ASSERT_TRUE(topLevel<Photos360ChoiceDialog>());
  topLevel<Photos360ChoiceDialog>()->reject();  // dismissed: "later"
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  // Dismissing the dialog leaves the stored value as it was; it is neither cleared nor replaced.
  EXPECT_EQ(Prefs::value("p360_mode").toString(), "later");
}

// b.insp has a JPEG beside it and is settled by the local pass, so the message counts 1 copied and
// a.insp alone is left for the choice dialog and the server.
TEST_F(OfferTest, ServerSubmissionOnDemand)
{
  write(scan + "/photos360/a.insp", "A");
  write(scan + "/photos360/b.insp", "B");
  write(scan + "/photos360/b.jpg", "ready");
  QFuture<void> offer = Photos360Offer::proposer(screen, scan, false);
  // The copied photo is told first; the choice asks about the one left.
  auto* choice = topLevel<Photos360ChoiceDialog>();
  ASSERT_TRUE(choice);
  EXPECT_EQ(snack(), "1 360 photo(s) copied into ExportPhoto360-Jpg/.");
  QTest::mouseClick(choice->alwaysBox(), Qt::LeftButton);
  QTest::mouseClick(choice->button("server"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !submitted.empty(); }));
  EXPECT_EQ(Prefs::value("p360_mode").toString(), "server");
  // The flag is false because the request covers what is still pending, not the photo just copied.
  EXPECT_EQ(submitted, (std::vector<std::pair<QString, bool>>{{scan, false}}));
  EXPECT_EQ(snack(), l10n::tr("p360_sending"));
  saveScreenshot(screen, "photos360_sending");
  // On demand, the offer ends with the submission.
  QTest::qWait(50);
  // After 50 ms of running events the offer is still open, so it is really waiting for the answer
  // and did not merely lack time to finish.
  EXPECT_FALSE(offer.isFinished());
  reply(true, "1 photo sent");
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  EXPECT_EQ(snack(), "1 photo sent");
  // A successful answer refreshes the job list once; the tests with a failed answer expect no
  // refresh.
  EXPECT_EQ(refreshes, 1);
}

TEST_F(OfferTest, StoredServerBeforeAnExtractionDoesNotWait)
{
  Prefs::setValue("p360_mode", "server");
  write(scan + "/photos360/a.insp", "A");
  write(scan + "/photos360/c.insp", "C");
  write(scan + "/photos360/c.jpeg", "ready");
  QFuture<void> offer = Photos360Offer::proposer(screen, scan, true);
  // No dialog, no word on the copy, and the extraction need not wait.
  EXPECT_TRUE(offer.isFinished());
  EXPECT_FALSE(topLevel<Photos360ChoiceDialog>());
  EXPECT_EQ(fileBytes(scan + "/ExportPhoto360-Jpg/c_equirect.jpg"), "ready");
  // No event loop has run since the call, so the local copy and the submission both took place
  // before proposer() returned, although the future for the answer is still open.
  EXPECT_EQ(submitted, (std::vector<std::pair<QString, bool>>{{scan, false}}));
  EXPECT_EQ(snack(), l10n::tr("p360_sending"));
  // The offer has already finished, yet a late failure must still reach the user through the snack
  // bar.
  reply(false, l10n::tr("vaduvezud_login"));
  ASSERT_TRUE(waitFor([&] { return snack() == l10n::tr("vaduvezud_login"); }));
  EXPECT_EQ(refreshes, 0);

  // Nothing pending before an extraction: nothing offered, nothing said.
  write(scan + "/photos360/a.jpg", "now ready");
  // deleteLater() takes effect only once events run, hence the short wait. With the old bar gone,
  // an empty snack() further down proves that no new message was shown.
  SnackBar::current(screen)->deleteLater();
  QTest::qWait(10);
  submitted.clear();
  offer = Photos360Offer::proposer(screen, scan, true);
  EXPECT_TRUE(offer.isFinished());
  // Gives a message or submission that was merely queued the time to turn up before its absence is
  // checked.
  QTest::qWait(10);
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(snack(), QString());
  EXPECT_EQ(fileBytes(scan + "/ExportPhoto360-Jpg/a_equirect.jpg"), "now ready");
}

TEST_F(OfferTest, UpdateWithNothingLeft)
{
  // No .insp at all: said so.
  QDir().mkpath(scan + "/photos360");
  QFuture<void> offer = Photos360Offer::proposer(screen, scan, false);
  EXPECT_TRUE(offer.isFinished());
  EXPECT_EQ(snack(), "No 360 photo to stitch in this scan.");

  // Every photo stitched: the redo dialog; "Later" does nothing, "server"
  // sends them all.
  write(scan + "/photos360/a.insp", "A");
  write(scan + "/photos360/B.INSP", "B");
  write(scan + "/ExportPhoto360-Jpg/a_equirect.jpg", "done");
  write(scan + "/ExportPhoto360-Jpg/B_equirect.jpg", "done");
  // The first round clicks "Later" and must end without a submission; the second confirms and
  // leaves the offer open, which is why its outcome is checked after the loop.
  for (bool redo : {false, true}) {
    offer = Photos360Offer::proposer(screen, scan, false);
    auto* dialog = topLevel<ConfirmDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title(), l10n::tr("p360_title"));
    // The sentence reads as the count 2 followed by "360 photos". B.INSP counts as well, since the
    // ending is matched in any letter case.
    EXPECT_EQ(dialog->body(), "The 2 360 photos of this scan are already stitched. Re-stitch them all on the server "
                              "(MediaSDK quality, rig masked)? Current JPGs will be replaced.");
    EXPECT_EQ(dialog->cancelButton()->text(), l10n::tr("p360_later"));
    EXPECT_EQ(dialog->confirmButton()->text(), l10n::tr("p360_server"));
    if (redo)
      saveScreenshot(dialog, "photos360_redo");
    QTest::mouseClick(redo ? dialog->confirmButton() : dialog->cancelButton(), Qt::LeftButton);
    if (!redo) {
      ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
      EXPECT_TRUE(submitted.empty());
    }
  }
  ASSERT_TRUE(waitFor([&] { return !submitted.empty(); }));
  // True here: both photos have stitched files, so a request limited to pending ones would cover
  // nothing.
  EXPECT_EQ(submitted, (std::vector<std::pair<QString, bool>>{{scan, true}}));
  reply(false, "HTTP 502");
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  EXPECT_EQ(snack(), "HTTP 502");
  EXPECT_EQ(refreshes, 0);
}

// "Update 360 photos" says what its local pass did: the photos copied, a
// copy that failed with its cause, stitched photos that need nothing.
TEST_F(OfferTest, UpdateSaysWhatItDid)
{
  // Rows share one fixture and one folder path. The station row has no .insp at all, so its 2
  // comes from the JPEGs in photos360, with .jpg and .JPG both counted; the last row has neither
  // kind.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // under the scan
    bool outIsAFile;  // ExportPhoto360-Jpg taken by a file: no copy can be written
    QString said;     // the message, or its start for a failure
  } cases[] = {
      {"a JPEG beside its photo", {{"photos360/a.insp", "A"}, {"photos360/a.jpg", "JA"}}, false,
       "1 360 photo(s) copied into ExportPhoto360-Jpg/."},
      {"a copy that fails", {{"photos360/a.insp", "A"}, {"photos360/a.jpg", "JA"}}, true,
       "0 360 photo(s) copied into ExportPhoto360-Jpg/, 1 failed: a.insp: "},
      {"photos that came stitched", {{"photos360/station_0_equirect.jpg", "J0"}, {"photos360/STATION_1.JPG", "J1"}},
       false, "The 2 360 photos of this scan are already stitched: nothing to update."},
      {"nothing at all", {{"photos360/index.csv", "STATION;0\n"}}, false, "No 360 photo to stitch in this scan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stitched files left by the row before would change what is pending, so the folder is emptied
    // and built again.
    QDir(scan).removeRecursively();
    QDir().mkpath(scan + "/photos360");
    for (const auto& [name, text] : c.files)
      write(scan + '/' + name, text);
    // With a plain file in the folder's place, opening the target below it fails. The pass then
    // reports 0 written and one failure, "a.insp: " followed by the cause.
    if (c.outIsAFile)
      write(scan + "/ExportPhoto360-Jpg", "not a folder");
    QFuture<void> offer = Photos360Offer::proposer(screen, scan, false);
    if (c.outIsAFile) {
      // The photo stays pending: the choice follows the message.
      auto* choice = topLevel<Photos360ChoiceDialog>();
      ASSERT_TRUE(choice);
      QTest::mouseClick(choice->button("later"), Qt::LeftButton);
    }
    ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
    if (c.outIsAFile) {
      // The cause is an error text from the system and can differ between machines, so just the
      // start is compared; the length check then makes sure that something follows it.
      EXPECT_TRUE(snack().startsWith(c.said)) << snack().toStdString();
      EXPECT_GT(snack().size(), c.said.size()) << "no cause given";
    } else {
      // No two rows expect the same text, so a bar still showing the previous row's message cannot
      // pass for this one.
      EXPECT_EQ(snack(), c.said);
    }
    EXPECT_TRUE(submitted.empty());
  }
}

// A screen closed during the offer ends it quietly: the choice goes with
// its window, and a late answer of the service shows nothing.
TEST_F(OfferTest, ScreenClosedDuringTheOffer)
{
  write(scan + "/photos360/a.insp", "A");
  QFuture<void> offer = Photos360Offer::proposer(screen, scan, false);
  auto* choice = topLevel<Photos360ChoiceDialog>();
  ASSERT_TRUE(choice);
  // The box is ticked so that closing the window would leave a stored mode behind if it were taken
  // for a real answer; the check on p360_mode below rules that out.
  QTest::mouseClick(choice->alwaysBox(), Qt::LeftButton);
  delete screen;
  // Keeps TearDown from deleting the screen a second time.
  screen = nullptr;
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  EXPECT_FALSE(topLevel<Photos360ChoiceDialog>());
  EXPECT_FALSE(Prefs::contains("p360_mode"));
  EXPECT_TRUE(submitted.empty());

  // With the server mode stored no dialog comes up, and the submission is already recorded when
  // proposer() returns, so its count can be checked without waiting.
  Prefs::setValue("p360_mode", "server");
  auto* other = new QWidget;
  other->show();
  offer = Photos360Offer::proposer(other, scan, false);
  ASSERT_EQ(submitted.size(), 1u);
  delete other;
  // The answer is a success, but the widget is gone by now: the offer must still finish, and
  // without the refresh that a success brings on a live screen.
  reply(true, "sent");
  ASSERT_TRUE(waitFor([&] { return offer.isFinished(); }));
  EXPECT_EQ(refreshes, 0);
}

}  // namespace
}  // namespace quarlis::app
