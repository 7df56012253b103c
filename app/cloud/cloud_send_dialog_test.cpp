// The cloud send dialog offscreen against the fake service, with real splat
// jobs on small datasets, and its photo check on photos made with Pillow:
// the ways it opens, costs and balances, the resend and high-quality paths,
// closing, the exposure test and its sampling, exclusions (read back from
// the sent archive with Python's zipfile) and added photos.
#include "app/cloud/cloud_send_dialog.h"

#include "app/cloud/cloud_photos.h"
#include "app/cloud/cloud_splat.h"
#include "app/cloud/cloud_splat_job.h"
#include "app/core/loc.h"
#include "app/home/home_screen.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/zip_files.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <chrono>
#include <ostream>
#include <filesystem>

#include <gtest/gtest.h>

// Argument-dependent lookup finds PrintTo in the namespace of its argument, so it has to sit where
// QString does. The macros open that namespace when Qt is built inside one and expand to nothing
// otherwise. With it, a failed comparison prints the quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace quarlis::app {
namespace {

using l10n::tr;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;
using quarlis::testing::writeSized;
using quarlis::testing::zipNames;

// One service instance serves the whole test program, so scripts, log and account outlive a test
// until SetUp resets them.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Photos drawn by Pillow, one "path|width|height|r,g,b|white rows" a line:
// filled with the colour, then the first rows painted (220, 220, 220).
void makePhotos(const QStringList& specs)
{
  // Holds just the spec list and goes away on return; the photos go to the paths named in the
  // specs.
  QTemporaryDir dir;
  QFile list(dir.filePath("photos.txt"));
  // An ASSERT returns from the function it stands in, so makePhotos must be void. The failure is
  // recorded, but the calling test carries on.
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  for (const QString& s : specs) {
    // Pillow's save does not create folders, so the parent folder is made first. The first field
    // is the path, which therefore must not contain a '|'.
    QDir().mkpath(QFileInfo(s.section('|', 0, 0)).path());
    list.write(s.toUtf8() + '\n');
  }
  // Closing flushes the buffered lines; Python must find the whole list when it opens the file.
  list.close();
  const auto run = quarlis::testing::runPython(
      "import sys\nfrom PIL import Image\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    path, w, h, rgb, rows = line.rstrip('\\n').split('|')\n"
      "    w, h, rows = int(w), int(h), int(rows)\n"
      "    im = Image.new('RGB', (w, h), tuple(int(x) for x in rgb.split(',')))\n"
      "    if rows:\n"
      "        im.paste((220, 220, 220), (0, 0, w, rows))\n"
      "    im.save(path)\n",
      {list.fileName().toStdString()}, "python3-pil");
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

// Builds one spec line for makePhotos: photo("/a.png") gives "/a.png|48|10|90,110,130|0". At the
// default height of 10, each white row covers 10 % of the photo, which makes shares easy to set.
QString photo(const QString& path, const char* rgb = "90,110,130", int rows = 0, int w = 48, int h = 10)
{
  return QStringLiteral("%1|%2|%3|%4|%5").arg(path).arg(w).arg(h).arg(QLatin1String(rgb)).arg(rows);
}

// Sets the modification time of `path` to `secondsAgo` before now.
void touch(const QString& path, int secondsAgo)
{
  namespace fs = std::filesystem;
  // The time is taken from the file clock because last_write_time accepts that clock's time points
  // and no other.
  fs::last_write_time(fs::path(path.toStdString()), fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

// Finds the first descendant with this object name and type. A null parent gives null, so
// child(dialog(), ...) can be written even when no dialog is open. The default type QWidget
// matches whatever kind of widget carries the name.
template <class T = QWidget>
T* child(QWidget* in, const char* name)
{
  return in ? in->findChild<T*>(QLatin1String(name)) : nullptr;
}

QString textOf(QWidget* in, const char* name)
{
  if (auto* b = child<QPushButton>(in, name))
    return b->text();
  if (auto* l = child<QLabel>(in, name))
    return l->text();
  return QStringLiteral("<none>");
}

// GoogleTest builds a new fixture for each test, so the temporary folder and the window start
// fresh. The fake service, the session, the job pool, the hooks and the submitted paths are shared
// by the whole process and must be reset by hand in SetUp and TearDown. Tests usually enter
// through open(), which runs the real entry point and waits until the dialog is at rest.
class SendDialogTest : public ::testing::Test {
 protected:
  // Jobs run for real against the fake service; the short poll interval lets them reach their end
  // well within the waits below.
  static void SetUpTestSuite() { CloudJob::pollIntervalMs() = 5; }
  void SetUp() override
  {
    // The program's own palette, so that screenshots show what users see.
    quarlis::testing::useDarkTheme();
    // Replies set with always() by an earlier test would otherwise still answer the requests of
    // this one.
    fake().clearScripts();
    fake().log.clear();
    // Tests change the balance and the administrator flag. The default account holds the 12 tokens
    // that the first badge check expects.
    fake().account = FakeCloud::Account{};
    fake().partSize = 1 << 20;
    // Signs in with the token of the account just reset, so it has to come after that line.
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    Loc::instance().setLang(QStringLiteral("en"));
    ASSERT_TRUE(tmp.isValid());
    project = tmp.filePath("Projet");
    QDir().mkpath(project);
    window.resize(900, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Null hooks mean that no high-quality extraction is on offer; a test that wants one sets both
    // after this point.
    hqDatasetAvailable = nullptr;
    hqDatasetExtract = nullptr;
    // The record of sent datasets outlives a dialog, and a path left in it would turn Send into
    // Resend.
    DidazEvidi::submittedPaths().clear();
  }
  void TearDown() override
  {
    // Removes confirmations, browsers and notices that a test left open, for instance after a
    // failed ASSERT. CloudDialog is a plain QWidget and not a QDialog, so this loop passes it by.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
    // Null when the test has already closed the dialog, and deleting null does nothing.
    delete dialog();
    // Jobs go on without their dialog, and clearFinished leaves running ones in the pool. Waiting
    // first keeps a job from reaching into the next test.
    waitFor([] { return !CloudJob::anyActive(); }, 60000);
    CloudJob::clearFinished();
    // Runs pending deleteLater calls now, since no event loop runs between two tests to do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A hook may capture a test's locals by reference, as in the high-quality test, so it must not
    // stay set once they are gone.
    hqDatasetAvailable = nullptr;
    hqDatasetExtract = nullptr;
  }

  // A dataset of the project (1 MB filler) with `photos` plain photos.
  QString dataset(const QString& name, int photos, const QString& under = {})
  {
    // An empty `under` means the project folder; another folder gives a dataset that lies outside
    // the project.
    const QString d = (under.isEmpty() ? project : under) + '/' + name;
    QStringList specs;
    // Numbers are padded to four digits (img_0000.png, img_0001.png), so sorting by name gives the
    // numeric order.
    for (int i = 0; i < photos; ++i)
      specs << photo(d + QStringLiteral("/images/img_%1.png").arg(i, 4, 10, QChar('0')));
    makePhotos(specs);
    // The filler outweighs the tiny photos, which is why the cost test can expect "1 Mo" for a
    // dataset.
    writeSized(d + "/sparse/0/cameras.bin", 1'000'000);
    return d;
  }
  // Photo files that only count (empty, never decoded).
  void countOnly(const QString& d, int n)
  {
    // Opening for writing creates the empty file, but no folder, so dataset() must have made
    // images/ before. The files add to its photos: dataset(name, 1) and then countOnly(d, 500)
    // make 501.
    for (int i = 0; i < n; ++i)
      QFile(d + QStringLiteral("/images/x_%1.jpg").arg(i)).open(QIODevice::WriteOnly);
  }

  // Looked up anew at each call, so it is null once the dialog has been destroyed. Tests call it
  // again after a close instead of keeping an old pointer.
  CloudDialog* dialog() const { return window.findChild<CloudDialog*>(); }
  // Goes through the same entry point as the program, with the test's project folder. The result
  // is null when run() opened no dialog.
  CloudDialog* open(const std::optional<QString>& preferDir = std::nullopt)
  {
    awaitFuture(DidazEvidi::run(&window, preferDir, project));
    return settled();
  }
  // The dialog once its credits came and its sampling run ended.
  CloudDialog* settled()
  {
    CloudDialog* d = dialog();
    if (!d)
      return nullptr;
    // Credits and exposure results arrive asynchronously. These are EXPECTs because an ASSERT
    // cannot be used in a function that returns a pointer.
    EXPECT_TRUE(waitFor([&] { return d->credits().has_value(); }, 20000));
    EXPECT_TRUE(waitFor([&] { return !d->detecting(); }, 20000));
    // Leaves the event loop a little more time for queued work, such as a refresh of the widgets,
    // before a test reads them.
    QTest::qWait(50);
    return d;
  }
  QRadioButton* radio(const QString& path)
  {
    // The radio buttons share one object name; the "path" property tells which dataset a button
    // stands for.
    for (auto* r : dialog()->findChildren<QRadioButton*>("datasetRadio"))
      if (r->property("path").toString() == path)
        return r;
    return nullptr;
  }
  // Chooses a dataset as a user would: scrolled into view, then clicked.
  void pick(const QString& path)
  {
    QRadioButton* r = radio(path);
    ASSERT_TRUE(r);
    // Walks up through all the ancestors, because scroll areas can be nested and each one must
    // bring the button into view.
    for (QWidget* w = r->parentWidget(); w; w = w->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(w))
        area->ensureWidgetVisible(r);
    // Aims at the indicator near the left edge. A radio button stretched over a wide row may
    // ignore clicks in its empty part, where the centre can fall.
    QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(8, r->height() / 2));
  }
  // Waits for a confirmation to appear and returns null when none came in time, so callers assert
  // on the result before using it.
  ConfirmDialog* confirm() { return waitFor([] { return topLevel<ConfirmDialog>() != nullptr; }) ? topLevel<ConfirmDialog>() : nullptr; }
  // The dialog widget covers its window and the card lies inside it, so a point near the corner is
  // beside the card.
  void clickOutside() { QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(5, 5)); }

  // Members are destroyed in reverse order: declared first, the folder outlives the window and the
  // widgets that use its files.
  QTemporaryDir tmp;
  QString project;
  QWidget window;
};

// Takes run() through its outcomes in turn: signed out, a preferred folder, a job uploading, jobs
// without a dataset, projects running on the account, and nothing at all. Each part sets up the
// state that the next one starts from.
TEST_F(SendDialogTest, RunOpensWhatTheSessionAndTheProjectAllow)
{
  const QString mine = dataset("Salle_colmap", 2);
  // Signed out: nothing opens.
  awaitFuture(DidazEvidi::logout());
  awaitFuture(DidazEvidi::run(&window, std::nullopt, project));
  // Gives a dialog that should not open the time to show up before its absence is checked.
  QTest::qWait(50);
  EXPECT_FALSE(dialog());
  awaitFuture(DidazEvidi::setToken(fake().account.token));

  // A folder outside the project is listed first and selected.
  QTemporaryDir outside;
  const QString other = dataset("Ailleurs", 3, outside.path());
  CloudDialog* d = open(other);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->datasets().size(), 2);
  EXPECT_EQ(d->datasets()[0].path, other);
  EXPECT_EQ(d->datasets()[0].name, "Ailleurs");
  EXPECT_EQ(d->datasets()[1].path, mine);
  EXPECT_EQ(d->selected(), other);
  // The photo list belongs to the selected dataset: 3 photos in the outside folder against 2 in
  // the project's own.
  EXPECT_EQ(d->allImages().size(), 3);
  saveScreenshot(&window, "cloud_send_picker_en");
  // A listed one is selected where it is.
  d->dismiss();
  // dismiss() leaves the destruction to a deferred delete. Until that has run, dialog() could
  // still find the old dialog.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  d = open(mine);
  ASSERT_TRUE(d);
  // The preferred folder is already one of the project's datasets, so it is not listed a second
  // time.
  EXPECT_EQ(d->datasets().size(), 1);
  EXPECT_EQ(d->selected(), mine);
  d->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A job uploading: the dialog shows the jobs only.
  CloudJob* job = CloudJob::spawn();
  // The job is never started; its phase and log are set by hand, so it stays in the state the test
  // needs.
  job->name = "Vidéo";
  job->_phase("upload", 0.4);
  job->_add("Envoi…");
  awaitFuture(DidazEvidi::run(&window, std::nullopt, project));
  ASSERT_TRUE(waitFor([&] { return dialog() != nullptr; }));
  EXPECT_TRUE(dialog()->datasets().isEmpty());
  EXPECT_FALSE(child(dialog(), "picker"));
  EXPECT_FALSE(child(dialog(), "sendButton"));
  EXPECT_EQ(textOf(dialog(), "firstAction"), tr("cloud_minimize"));
  EXPECT_EQ(child<QPlainTextEdit>(dialog(), "logBox")->toPlainText(), "Envoi…");
  dialog()->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // No dataset while this run has jobs: the dialog with the jobs.
  job->_phase("queued");
  // With the job queued instead of uploading and the dataset's folder gone, the job in the pool is
  // what still makes run() open the dialog.
  QDir(mine).removeRecursively();
  awaitFuture(DidazEvidi::run(&window, std::nullopt, project));
  ASSERT_TRUE(waitFor([&] { return dialog() != nullptr; }));
  EXPECT_TRUE(dialog()->datasets().isEmpty());
  dialog()->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // "error" counts as finished, so clearFinished can drop the job. The cases below need an empty
  // pool.
  job->_phase("error");
  CloudJob::clearFinished();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // No dataset, no job: the account's running projects, else the hint.
  const QJsonArray projects{QJsonObject{{"id", 7}, {"name", "Hangar"}, {"status", "processing"},
                                        {"job_status", "processing"}, {"job_progress", 0.25}},
                            QJsonObject{{"id", 8}, {"name", "Fini"}, {"status", "done"}, {"job_status", "done"}}};
  fake().script("list", FakeCloud::json({{"ok", true}, {"projects", projects}}));
  awaitFuture(DidazEvidi::run(&window, std::nullopt, project));
  ASSERT_TRUE(waitFor([] { return topLevel<QDialog>() != nullptr; }));
  QDialog* active = topLevel<QDialog>();
  EXPECT_EQ(active->objectName(), "cloudActive");
  const auto names = active->findChildren<QLabel*>("activeName");
  // The reply holds two projects, but the finished one is left out of the window.
  ASSERT_EQ(names.size(), 1);
  EXPECT_EQ(names[0]->text(), "Hangar");
  // The progress 0.25 from the service is shown as 25 %.
  EXPECT_EQ(child<QLabel>(active, "activeText")->text(), tr("cloud_state_processing") + " 25%");
  EXPECT_EQ(textOf(active, "activeHint"), tr("cloud_active_hint"));
  // Deleted at once so that the next search for a top-level dialog cannot find this one.
  delete active;
  // With nothing but the finished project in the reply, no running one is left to show, and the
  // hint appears instead.
  fake().script("list", FakeCloud::json({{"ok", true}, {"projects", QJsonArray{projects[1]}}}));
  awaitFuture(DidazEvidi::run(&window, std::nullopt, project));
  ASSERT_TRUE(waitFor([] { return topLevel<InfoDialog>() != nullptr; }));
  EXPECT_EQ(topLevel<InfoDialog>()->title(), tr("cloud_no_dataset_title"));
  EXPECT_EQ(topLevel<InfoDialog>()->body(), tr("cloud_no_dataset_body"));
  EXPECT_FALSE(dialog());
}

// The cost follows the photo count, not the size: both datasets hold the same filler, yet 1 photo
// costs 1 token and 501 cost 2.
TEST_F(SendDialogTest, CostsBalancesAndTheConfirmation)
{
  const QString small = dataset("Petit_colmap", 1);
  const QString big = dataset("Grand_colmap", 1);
  countOnly(big, 500);  // 501 photos: 2 tokens
  CloudDialog* d = open(small);
  ASSERT_TRUE(d);
  EXPECT_EQ(textOf(d, "creditsBadge"), "🎟 12");
  QStringList infos;
  for (auto* l : d->findChildren<QLabel*>("datasetInfo"))
    infos << l->text();
  ASSERT_EQ(infos.size(), 2);
  const _Dataset& first = d->datasets()[0];
  EXPECT_TRUE(infos.contains(first.stamp() + " · 1 Mo · 1 " + tr("cloud_token"))) << infos.join(" | ").toStdString();
  // Checks the end of the line alone, because the text before it carries the dataset's own date
  // and size.
  EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const QString& s) { return s.endsWith("· 2 " + tr("cloud_tokens")); }));
  EXPECT_EQ(textOf(d, "sendButton"), tr("cloud_send") + " — 1 " + tr("cloud_token"));
  pick(big);
  // A selection rebuilds the widgets later, so the button is searched again on each try until it
  // shows the new cost.
  ASSERT_TRUE(waitFor([&] { return textOf(dialog(), "sendButton") == tr("cloud_send") + " — 2 " + tr("cloud_tokens"); }));

  // Balance 1, cost 2: both figures, the shortfall, no way to send.
  fake().account.credits = 1;
  // The open dialog already has its credits; a new one has to be opened to ask for the changed
  // balance.
  d->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  d = open(big);
  ASSERT_TRUE(d);
  EXPECT_EQ(textOf(d, "creditsBadge"), "🎟 1");
  QTest::mouseClick(child<QPushButton>(d, "sendButton"), Qt::LeftButton);
  ConfirmDialog* ask = confirm();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->title(), tr("cloud_confirm_title"));
  // The expected text is the cost line, the balance line, an empty line and the shortfall: 2
  // tokens asked, 1 at hand.
  const QString body = tr("cloud_confirm_cost").replace("{n}", "2") + "\n" +
                       tr("cloud_confirm_balance").replace("{bal}", "1") + "\n\n" + tr("cloud_err_credits");
  EXPECT_EQ(ask->body(), body);
  EXPECT_FALSE(ask->confirmButton()->isEnabled());
  saveScreenshot(ask, "cloud_send_cost_confirm_en");
  QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
  // Leaves time for a job to start by mistake, so that the empty pool below means something.
  QTest::qWait(20);
  EXPECT_TRUE(CloudJob::pool().isEmpty());

  // An administrator: no cost on the button, no confirmation.
  fake().account.admin = 1;
  // The balance is still 1 and the cost 2, so what lets this send go through is the administrator
  // flag alone.
  d->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  d = open(big);
  ASSERT_TRUE(d);
  EXPECT_EQ(textOf(d, "creditsBadge"), "🎟 ∞");
  EXPECT_EQ(textOf(d, "sendButton"), tr("cloud_send"));
  // The service refuses each submission, so the job ends by itself soon after the part under test.
  fake().always("submit", FakeCloud::json({{"ok", false}, {"error", "test"}}));
  QTest::mouseClick(child<QPushButton>(d, "sendButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return CloudJob::pool().size() == 1; }));
  EXPECT_FALSE(topLevel<ConfirmDialog>());
  EXPECT_TRUE(waitFor([] { return !CloudJob::anyActive(); }, 60000));
}

TEST_F(SendDialogTest, AlreadySentAsksToResendThenTheCost)
{
  const QString d0 = dataset("Deja_colmap", 3);
  // Marks the dataset as sent without running a job for it.
  DidazEvidi::submittedPaths().insert(d0);
  CloudDialog* d = open();
  ASSERT_TRUE(d);
  EXPECT_TRUE(child(d, "alreadySent"));
  const QList<QLabel*> labels = child(d, "alreadySent")->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == tr("cloud_already_sent"); }));
  EXPECT_FALSE(child(d, "photoPanel"));
  auto* send = child<QPushButton>(d, "sendButton");
  EXPECT_EQ(send->text(), tr("cloud_resend") + " — 1 " + tr("cloud_token"));
  EXPECT_EQ(send->property("iconName").toString(), "replay");
  // Even with the hooks, a resend never re-extracts.
  hqDatasetAvailable = [] { return true; };
  hqDatasetExtract = [] { return QtFuture::makeReadyFuture(true); };
  // The hooks were set after the dialog was built; a rescan makes it look at them again.
  QTest::mouseClick(child<QToolButton>(d, "rescan"), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_FALSE(child(dialog(), "hqBox"));
  fake().always("submit", FakeCloud::json({{"ok", false}, {"error", "test"}}));
  QTest::mouseClick(child<QPushButton>(dialog(), "sendButton"), Qt::LeftButton);
  ConfirmDialog* ask = confirm();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->title(), tr("cloud_resend"));
  EXPECT_EQ(ask->body(), tr("cloud_resend_confirm"));
  QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
  // The first confirmation may still exist while the second opens, so the wait is for a dialog at
  // another address.
  ASSERT_TRUE(waitFor([&] { return topLevel<ConfirmDialog>() && topLevel<ConfirmDialog>() != ask; }));
  ask = topLevel<ConfirmDialog>();
  EXPECT_EQ(ask->title(), tr("cloud_confirm_title"));
  // Compares the beginning only, since the balance line follows the cost.
  EXPECT_TRUE(ask->body().startsWith(tr("cloud_confirm_cost").replace("{n}", "1")));
  EXPECT_TRUE(ask->confirmButton()->isEnabled());
  QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return CloudJob::pool().size() == 1; }));
  EXPECT_TRUE(waitFor([] { return !CloudJob::anyActive(); }, 60000));
}

TEST_F(SendDialogTest, HighQualityExtractionThenItsOwnCost)
{
  const QString one = dataset("Scan_colmap", 2);
  const QString two = dataset("Gros_colmap", 1);
  countOnly(two, 600);
  // Both datasets are dated back, so that one made during the test is clearly newer than either of
  // them.
  touch(one, 60);
  touch(two, 120);

  // Without the hooks, or a source that is not a raw bag: no option.
  CloudDialog* d = open(one);
  ASSERT_TRUE(d);
  EXPECT_FALSE(child(d, "hqBox"));
  hqDatasetAvailable = [] { return false; };
  hqDatasetExtract = [] { return QtFuture::makeReadyFuture(true); };
  QTest::mouseClick(child<QToolButton>(d, "rescan"), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_FALSE(child(dialog(), "hqBox"));

  // A raw bag: offered for the 1-token dataset only.
  QString made;
  // Stands for the extraction under way: the test decides when it ends and with what result, and
  // can look at the dialog in between.
  QFutureInterface<bool> extraction;
  int extractions = 0;
  hqDatasetAvailable = [] { return true; };
  hqDatasetExtract = [&] {
    ++extractions;
    // A finished interface cannot be run again, so every call begins with a new one. It is marked
    // as started so that the future counts as running.
    extraction = QFutureInterface<bool>();
    extraction.reportStarted();
    return extraction.future();
  };
  QTest::mouseClick(child<QToolButton>(d, "rescan"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return child(dialog(), "hqBox") != nullptr; }));
  pick(two);
  ASSERT_TRUE(waitFor([&] { return d->selected() == two; }));
  QTest::qWait(20);
  // This dataset has 601 photos and costs more than 1 token, so the option goes away when it is
  // selected.
  EXPECT_FALSE(child(dialog(), "hqBox"));
  pick(one);
  ASSERT_TRUE(waitFor([&] { return child(dialog(), "hqBox") != nullptr; }));
  child<QCheckBox>(dialog(), "hqBox")->click();
  // The cost shows as "?" because it depends on photos that the extraction has yet to produce.
  ASSERT_TRUE(waitFor([&] { return textOf(dialog(), "sendButton") == tr("cloud_send") + " — ? " + tr("cloud_tokens"); }));

  // Sending runs the extraction; its newer dataset is selected and its cost asked.
  QTest::mouseClick(child<QPushButton>(dialog(), "sendButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return child(dialog(), "hqProgress") != nullptr; }));
  EXPECT_TRUE(d->hqExtracting());
  EXPECT_FALSE(child<QPushButton>(dialog(), "sendButton")->isEnabled());
  EXPECT_FALSE(child<QCheckBox>(dialog(), "hqBox")->isEnabled());
  EXPECT_EQ(textOf(dialog(), "hqExtracting"), tr("cloud_hq_extracting"));
  ASSERT_EQ(extractions, 1);
  // Created while the extraction is still running, so the dialog finds a newer dataset when it
  // ends.
  made = dataset("Scan_HQ_colmap", 1);
  countOnly(made, 2100);  // 2,101 photos: 3 tokens
  // The result must be stored before the end is reported, because the end is what lets the dialog
  // read it.
  extraction.reportResult(true);
  extraction.reportFinished();
  ConfirmDialog* ask = confirm();
  ASSERT_TRUE(ask);
  EXPECT_EQ(d->selected(), made);
  EXPECT_FALSE(d->hqExtracting());
  EXPECT_TRUE(ask->body().startsWith(tr("cloud_confirm_cost").replace("{n}", "3"))) << ask->body().toStdString();
  QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return topLevel<ConfirmDialog>() == nullptr; }));
  QTest::qWait(50);

  // An extraction that ends without a newer dataset says so; a failed one says nothing.
  pick(one);
  ASSERT_TRUE(waitFor([&] { return d->selected() == one && child(dialog(), "hqBox") != nullptr; }))
      << d->selected().toStdString();
  // The option may have kept its state from before, and a click toggles it, so it is clicked only
  // when it is off.
  if (!child<QCheckBox>(dialog(), "hqBox")->isChecked())
    child<QCheckBox>(dialog(), "hqBox")->click();
  // At 600 seconds old, the earlier result is now older than `one` with its 60 seconds, so this
  // extraction has no newer dataset to offer.
  touch(made, 600);
  ASSERT_TRUE(child<QCheckBox>(dialog(), "hqBox")->isChecked());
  QTest::mouseClick(child<QPushButton>(dialog(), "sendButton"), Qt::LeftButton);
  ASSERT_EQ(extractions, 2);
  extraction.reportResult(true);
  extraction.reportFinished();
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(&window) != nullptr; }));
  EXPECT_EQ(SnackBar::current(&window)->text(), tr("cloud_hq_not_found"));
  EXPECT_EQ(d->selected(), one);
  // A future that holds an exception stands for a failed extraction.
  hqDatasetExtract = [] { return QtFuture::makeExceptionalFuture<bool>(std::make_exception_ptr(std::runtime_error("x"))); };
  // Removes the earlier message, so that a snack bar found below could only come from the failed
  // run.
  delete SnackBar::current(&window);
  QTest::mouseClick(child<QPushButton>(dialog(), "sendButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !d->hqExtracting(); }));
  QTest::qWait(50);
  EXPECT_FALSE(SnackBar::current(&window));
  EXPECT_FALSE(topLevel<ConfirmDialog>());
  EXPECT_TRUE(CloudJob::pool().isEmpty());
}

// Jobs are put into their phases by hand. The point is the difference between the two ways out:
// the card's button drops finished jobs from the pool, a click beside the card leaves them.
TEST_F(SendDialogTest, CloseClearsFinishedJobsAClickOutsideKeepsThem)
{
  // Opened with no dataset and no job: the title and Close alone.
  CloudDialog* d = DidazEvidi::_show(&window, {}, QString(), fake().account.token, std::nullopt);
  // _show opens the dialog directly with the list it is given, here an empty one.
  EXPECT_EQ(textOf(d, "firstAction"), tr("close"));
  EXPECT_FALSE(child(d, "jobSection"));
  EXPECT_FALSE(child(d, "picker"));
  QTest::mouseClick(child<QPushButton>(d, "firstAction"), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !dialog(); }));

  CloudJob* done = CloudJob::spawn();
  done->name = "Salle";
  done->_phase("done");
  done->resultDir = tmp.filePath("result");
  CloudJob* running = CloudJob::spawn();
  running->name = "Cour";
  running->_phase("processing", 0.5);
  running->_add("ligne 1");
  running->_add("ligne 2");
  d = DidazEvidi::_show(&window, {}, QString(), fake().account.token, std::nullopt);
  QTest::qWait(20);
  EXPECT_EQ(d->findChildren<QWidget*>("jobRow").size(), 2);
  // Both jobs have a row, but just the running one has a progress bar.
  EXPECT_EQ(d->findChildren<QWidget*>("jobBar").size(), 1);
  // The log shows the newest line first, and it belongs to the running job.
  EXPECT_EQ(child<QPlainTextEdit>(d, "logBox")->toPlainText(), "ligne 2\nligne 1");
  EXPECT_EQ(textOf(d, "firstAction"), tr("cloud_minimize"));
  QString revealed;
  // Records the folder instead of opening it on the desktop.
  CloudDialog::revealFolder() = [&](const QString& p) { revealed = p; };
  QTest::mouseClick(child<QToolButton>(d, "openResult"), Qt::LeftButton);
  EXPECT_EQ(revealed, tmp.filePath("result"));
  clickOutside();
  EXPECT_TRUE(waitFor([&] { return !dialog(); }));
  EXPECT_EQ(CloudJob::pool().size(), 2);

  d = DidazEvidi::_show(&window, {}, QString(), fake().account.token, std::nullopt);
  QTest::mouseClick(child<QPushButton>(d, "firstAction"), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !dialog(); }));
  // The button reads "minimize" while a job runs, yet it still clears the finished one and keeps
  // the running one.
  EXPECT_EQ(CloudJob::pool(), QList<CloudJob*>{running});
  running->_phase("error");
  d = DidazEvidi::_show(&window, {}, QString(), fake().account.token, std::nullopt);
  QTest::qWait(20);
  // No job is active any more, since an error counts as an end, so the button reads "close" again.
  EXPECT_EQ(textOf(d, "firstAction"), tr("close"));
  QTest::mouseClick(child<QPushButton>(d, "firstAction"), Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return !dialog(); }));
  EXPECT_TRUE(CloudJob::pool().isEmpty());
}

TEST(PhotoCheck, ExposureOfOnePhoto)
{
  QTemporaryDir dir;
  // The cases sit on both sides of two limits. A pixel counts when its darkest channel reaches
  // 220, so 219,255,255 does not. A photo is over-exposed when more than 30 % of its pixels count:
  // 3 white rows of 10 are exactly 30 % and pass, 4 rows are 40 % and do not.
  struct Case {
    const char* name;
    const char* rgb;
    int whiteRows;
    std::optional<bool> over;
  } cases[] = {
      {"all 220", "220,220,220", 0, true},
      {"darkest channel 219", "219,255,255", 0, false},
      {"exactly 30 %", "30,30,30", 3, false},
      {"40 %", "30,30,30", 4, true},
  };
  QStringList specs;
  for (const Case& c : cases)
    specs << photo(dir.filePath(QString::fromLatin1(c.name) + ".png"), c.rgb, c.whiteRows);
  // A large photo is tested on its 48-pixel copy.
  specs << photo(dir.filePath("large.png"), "240,240,240", 0, 4000, 3000);
  makePhotos(specs);
  for (const Case& c : cases)
    EXPECT_EQ(photos::isOverexposedNow(dir.filePath(QString::fromLatin1(c.name) + ".png")), c.over) << c.name;
  EXPECT_EQ(awaitFuture(photos::isOverexposed(dir.filePath("large.png"))), true);
  QFile(dir.filePath("broken.jpg")).open(QIODevice::WriteOnly);
  // An empty or missing file gives no answer rather than "not over-exposed", so callers can tell
  // the two apart.
  EXPECT_EQ(photos::isOverexposedNow(dir.filePath("broken.jpg")), std::nullopt);
  EXPECT_EQ(photos::isOverexposedNow(dir.filePath("missing.jpg")), std::nullopt);
  EXPECT_EQ(photos::decodeThumb(dir.filePath("large.png"), 116).height(), 116);
}

TEST(PhotoCheck, ListAndSpread)
{
  QTemporaryDir dir;
  // Covers an upper-case extension, which counts, and a .tif and a photo in a subfolder, which do
  // not.
  for (const char* n : {"images/b.JPG", "images/a.jpeg", "images/c.png", "images/d.tif", "images/sub/e.jpg"}) {
    QDir().mkpath(QFileInfo(dir.filePath(n)).path());
    QFile(dir.filePath(n)).open(QIODevice::WriteOnly);
  }
  // The files were created out of order; the list comes back sorted by path.
  EXPECT_EQ(photos::allImagesFor(dir.path()),
            (QStringList{dir.filePath("images/a.jpeg"), dir.filePath("images/b.JPG"), dir.filePath("images/c.png")}));
  EXPECT_TRUE(photos::allImagesFor(dir.filePath("none")).isEmpty());
  QStringList hundred, thousand;
  for (int i = 0; i < 1000; ++i)
    (i < 100 ? hundred : thousand) << QString::number(i);
  // The loop put 0 to 99 in one list and 100 to 999 in the other; joined, they run from 0 to 999.
  thousand = hundred + thousand;
  // The step between picks is rounded up so that the limit holds: 100 / 40 = 2.5 becomes 3, which
  // picks 0, 3, … 99, or 34 entries. A step of 2 would pick 50.
  EXPECT_EQ(photos::spread(hundred, 40).size(), 34);
  EXPECT_EQ(photos::spread(thousand, 10), (QStringList{"0", "100", "200", "300", "400", "500", "600", "700", "800", "900"}));
  EXPECT_TRUE(photos::spread({}, 10).isEmpty());
  // A list shorter than the limit comes back whole.
  EXPECT_EQ(photos::spread({"a", "b"}, 10), (QStringList{"a", "b"}));
}

// Follows the exclusions from the strip to the archive: p3 and p4 are over-exposed, p0 is excluded
// by hand, and p1 and p2 must be what is sent.
TEST_F(SendDialogTest, FivePhotosOverExposedFirstExcludedAndSent)
{
  const QString d0 = project + "/Cinq_colmap";
  QStringList specs;
  for (int i = 0; i < 5; ++i)
    specs << photo(d0 + QStringLiteral("/images/p%1.png").arg(i), i == 3 || i == 4 ? "235,235,235" : "60,70,80");
  makePhotos(specs);
  writeSized(d0 + "/sparse/0/cameras.bin", 1'000'000);
  CloudDialog* d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->allImages().size(), 5);
  // Five photos are below the sampling limit, so the run tests all of them.
  EXPECT_EQ(d->sampled(), d->allImages());
  // Found by the run or by the strip's own tests, in the order found; the
  // strip then puts them first.
  QStringList over = d->over();
  over.sort();
  EXPECT_EQ(over, (QStringList{d0 + "/images/p3.png", d0 + "/images/p4.png"}));
  EXPECT_EQ(d->preview().mid(0, 2), d->over());
  EXPECT_EQ(d->preview().mid(2), (QStringList{d0 + "/images/p0.png", d0 + "/images/p1.png", d0 + "/images/p2.png"}));
  EXPECT_EQ(textOf(d, "previewHeader"), tr("cloud_preview") + " · 5");
  // The strip already shows every photo, so there is nothing more to browse.
  EXPECT_FALSE(child(d, "seeMore"));
  EXPECT_EQ(textOf(d, "exposureLine"), "⚠ " + tr("cloud_check_over").replace("{n}", "2"));
  saveScreenshot(&window, "cloud_send_photos_over_en");

  // A tap excludes, the button excludes the rest of the over-exposed ones.
  QWidget* p0 = nullptr;
  for (QWidget* t : d->findChildren<QWidget*>("thumb"))
    if (t->property("path") == d0 + "/images/p0.png")
      p0 = t;
  ASSERT_TRUE(p0);
  QTest::mouseClick(p0, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return textOf(dialog(), "excludedCount") == "🚫 1 " + tr("cloud_excluded"); }));
  QTest::mouseClick(child<QPushButton>(dialog(), "excludeOver"), Qt::LeftButton);
  // The one tapped by hand and the two over-exposed ones make 3.
  ASSERT_TRUE(waitFor([&] { return d->excluded().size() == 3; }));
  QTest::qWait(20);
  // With all over-exposed photos excluded the button has nothing left to do, and the reset is
  // offered.
  EXPECT_FALSE(child(dialog(), "excludeOver"));
  ASSERT_TRUE(child(dialog(), "excludeReset"));
  child<QCheckBox>(dialog(), "fixExposure")->click();
  EXPECT_TRUE(d->fixExposure());

  // The job gets the exclusions: the archive lacks them.
  fake().script("submit", FakeCloud::json({{"ok", true}, {"project_id", 12}, {"job_id", 340}}));
  // The service keeps answering "processing", which holds the job in that phase while the dialog
  // is examined.
  fake().always("status", FakeCloud::json({{"status", "processing"}, {"job", QJsonObject{{"status", "processing"}, {"progress", 0.3}}}}));
  QTest::mouseClick(child<QPushButton>(dialog(), "sendButton"), Qt::LeftButton);
  ConfirmDialog* ask = confirm();
  ASSERT_TRUE(ask);
  QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([] { return !CloudJob::pool().isEmpty() && CloudJob::pool().back()->phase == "processing"; }, 60000));
  QTest::qWait(50);
  EXPECT_EQ(dialog()->findChildren<QWidget*>("jobRow").size(), 1);
  EXPECT_FALSE(child<QPlainTextEdit>(dialog(), "logBox")->toPlainText().isEmpty());
  EXPECT_EQ(textOf(dialog(), "firstAction"), tr("cloud_minimize"));
  saveScreenshot(&window, "cloud_send_running_en");
  const FakeCloud::Request s = fake().requests("submit").front();
  EXPECT_EQ(s.field("correct_exposure"), "1");
  QStringList images;
  // The archive may have an entry for the folder itself, which is not a photo.
  for (const QString& e : zipNames(*fake().objectPath(s.field("r2_key"))))
    if (e.startsWith("images/") && e != "images/")
      images << e;
  images.sort();
  EXPECT_EQ(images, (QStringList{"images/p1.png", "images/p2.png"}));
  // The service would report "processing" without end. Ending the job by hand lets the wait in
  // TearDown finish.
  CloudJob::pool().back()->_phase("error");
  fake().clearScripts();
}

// The photos are 8 by 6 pixels to keep a thousand of them cheap. Number 25 is in the sample but
// not in the regular strip, number 500 is in both.
TEST_F(SendDialogTest, AThousandPhotosAndASelectionChangeMidRun)
{
  const QString many = project + "/Mille_colmap";
  const QString few = project + "/Peu_colmap";
  QStringList specs;
  const auto m = [&](int i) { return many + QStringLiteral("/images/m%1.png").arg(i, 4, 10, QChar('0')); };
  // Over-exposed: one sampled photo outside the strip, one inside both.
  for (int i = 0; i < 1000; ++i)
    specs << photo(m(i), i == 25 || i == 500 ? "240,240,240" : "40,40,40", 0, 8, 6);
  for (int i = 0; i < 3; ++i)
    specs << photo(few + QStringLiteral("/images/f%1.png").arg(i), "20,20,20");
  makePhotos(specs);
  writeSized(many + "/sparse/0/cameras.bin", 1'000'000);
  writeSized(few + "/sparse/0/cameras.bin", 1'000'000);
  CloudDialog* d = open(many);
  ASSERT_TRUE(d);
  QStringList sample;
  // 1000 photos with a limit of 40 give a step of 25: 0, 25, … 975.
  for (int i = 0; i < 40; ++i)
    sample << m(i * 25);
  EXPECT_EQ(d->sampled(), sample);
  // The strip holds 0, 100, … 900, the over-exposed ones moved first.
  QStringList front = d->preview().mid(0, 2);
  // The two may be found in either order, so they are sorted before the comparison.
  front.sort();
  EXPECT_EQ(front, (QStringList{m(25), m(500)}));
  // The strip stays at ten photos: 25 comes in at the front, 500 moves up to it, and 900 drops off
  // the end.
  EXPECT_EQ(d->preview().mid(2), (QStringList{m(0), m(100), m(200), m(300), m(400), m(600), m(700), m(800)}));
  EXPECT_EQ(textOf(d, "seeMore"), tr("cloud_see_more"));

  // The browser: every photo, the exclusion button always there.
  QTest::mouseClick(child<QPushButton>(d, "seeMore"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return d->browser() != nullptr; }));
  QDialog* browser = d->browser();
  // The browser has a tile for each photo, whereas the strip has ten.
  EXPECT_EQ(browser->findChildren<QWidget*>("thumb").size(), 1000);
  saveScreenshot(browser, "cloud_send_browser_en");
  EXPECT_TRUE(child(browser, "browserExcludeOver"));
  QTest::mouseClick(child<QPushButton>(browser, "browserExcludeOver"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return textOf(browser, "browserHeader").contains(tr("cloud_excluded")); }));
  EXPECT_EQ(d->excluded(), (QSet<QString>{m(25), m(500)}));
  QTest::mouseClick(child<QToolButton>(browser, "browserClose"), Qt::LeftButton);
  // The dialog holds its browser in a QPointer, which turns null when the browser is destroyed.
  ASSERT_TRUE(waitFor([&] { return d->browser() == nullptr; }));

  // Another selection while a run tests: nothing of the first one counts.
  pick(few);
  ASSERT_TRUE(waitFor([&] { return d->selected() == few; }));
  pick(many);
  ASSERT_TRUE(waitFor([&] { return d->selected() == many; }));
  pick(few);
  ASSERT_TRUE(waitFor([&] { return d->selected() == few; }));
  // Long enough for late results of the abandoned runs to arrive; if they were counted, they would
  // show up in over().
  QTest::qWait(500);
  EXPECT_TRUE(d->over().isEmpty()) << d->over().join(", ").toStdString();
  // The two photos excluded in the browser belonged to the other dataset and do not carry over.
  EXPECT_TRUE(d->excluded().isEmpty());
  EXPECT_EQ(d->allImages().size(), 3);
}

TEST_F(SendDialogTest, AddedPhotosAreCopiedAndAskAFullReconstruction)
{
  const QString d0 = dataset("Ajout_colmap", 2);
  QTemporaryDir picked;
  makePhotos({photo(picked.filePath("new1.jpg")), photo(picked.filePath("img_0000.png"), "1,2,3")});
  // Replaces the file picker with a new photo, one whose name the dataset already has, and one
  // that does not exist.
  CloudDialog::pickPhotos() = [&](QWidget*) {
    return QStringList{picked.filePath("new1.jpg"), picked.filePath("img_0000.png"), picked.filePath("gone.jpg")};
  };
  CloudDialog* d = open();
  ASSERT_TRUE(d);
  QTest::mouseClick(child<QPushButton>(d, "addPhotos"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return SnackBar::current(&window) != nullptr; }));
  // The missing file is skipped, so two are counted.
  EXPECT_EQ(SnackBar::current(&window)->text(), tr("cloud_photos_added").replace("{n}", "2"));
  EXPECT_TRUE(QFileInfo::exists(d0 + "/images/new1.jpg"));
  // The photo of the same name was replaced. PNG is lossless, so the colour can be compared
  // exactly.
  EXPECT_EQ(QImage(d0 + "/images/img_0000.png").pixelColor(0, 0), QColor(1, 2, 3));
  QFile params(d0 + "/params.json");
  ASSERT_TRUE(params.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(params.readAll()).object(), (QJsonObject{{"full_sfm", true}}));
  params.close();
  // 2 photos plus new1.jpg make 3; img_0000.png took the place of an existing one.
  EXPECT_EQ(d->allImages().size(), 3);
  // Existing keys stay; a broken file is left as it was.
  {
    QFile f(d0 + "/params.json");
    // WriteOnly truncates, so the earlier full_sfm key is gone and must come from the next call.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"iterations": 7000})");
  }
  EXPECT_EQ(photos::addPhotos(d0, {picked.filePath("new1.jpg")}), 1);
  ASSERT_TRUE(params.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(params.readAll()).object(), (QJsonObject{{"iterations", 7000}, {"full_sfm", true}}));
  params.close();
  {
    QFile f(d0 + "/params.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{broken");
  }
  // An empty list adds nothing and returns 0, and the text of params.json stays as it is.
  EXPECT_EQ(photos::addPhotos(d0, {}), 0);
  ASSERT_TRUE(params.open(QIODevice::ReadOnly));
  EXPECT_EQ(params.readAll(), "{broken");
}

TEST_F(SendDialogTest, ScreenshotsInThreeLanguages)
{
  const QString d0 = project + "/Atelier_colmap";
  QStringList specs;
  // Every fourth photo is over-exposed: 0, 4, 8 and 12, so 4 of the 14.
  for (int i = 0; i < 14; ++i)
    specs << photo(d0 + QStringLiteral("/images/a%1.png").arg(i, 2, 10, QChar('0')), i % 4 == 0 ? "238,238,238" : "70,90,120",
                   0, 160, 120);
  makePhotos(specs);
  writeSized(d0 + "/sparse/0/cameras.bin", 2'000'000);
  dataset("Cour_colmap", 3);
  for (const char* lang : {"en", "fr", "de"}) {
    // Set before the dialog opens, so that its texts are built in this language.
    Loc::instance().setLang(QString::fromLatin1(lang));
    CloudDialog* d = open(d0);
    ASSERT_TRUE(d);
    ASSERT_TRUE(waitFor([&] { return !d->over().isEmpty(); }));
    QTest::qWait(300);
    saveScreenshot(&window, QStringLiteral("cloud_send_dialog_%1").arg(QLatin1String(lang)));
    QTest::mouseClick(child<QPushButton>(d, "sendButton"), Qt::LeftButton);
    ConfirmDialog* ask = confirm();
    ASSERT_TRUE(ask);
    saveScreenshot(ask, QStringLiteral("cloud_send_cost_confirm_%1").arg(QLatin1String(lang)));
    // Dropped without an answer, so nothing is sent; the job shown next is made by hand.
    delete ask;
    CloudJob* job = CloudJob::spawn();
    job->name = "Atelier";
    job->_phase("upload", 0.62);
    job->_add(tr("cloud_step_zip"));
    job->_add(tr("cloud_step_upload") + " 62%");
    QTest::qWait(50);
    saveScreenshot(&window, QStringLiteral("cloud_send_job_%1").arg(QLatin1String(lang)));
    // Ends and clears the job before the next language: a job still uploading would make run()
    // open the dialog without its datasets.
    job->_phase("error");
    CloudJob::clearFinished();
    dialog()->dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
}  // namespace quarlis::app
