/*
 * Tests the seam action from the output protocol up to the home screen's dialogs, with real child
 * processes. A local download service offers an archive holding the system's Python and small
 * scripts that replay a plan. Each test writes plan.json into a temporary project, starts a run
 * and compares the result, the dialogs and the seen.json the script leaves behind. The service and
 * the installed tool outlast a single test, so tests that change the catalogue, a script or the
 * install stamp rely on SetUp, TearDown or their own last lines to put things back.
 */
#include "app/tours/raccords.h"

#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/home/home_startup.h"
#include "app/models/app_model.h"
#include "app/splats/local_train.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/messages.h"
#include "testing/download_service/download_service.h"
#include "testing/qt/widget_test.h"

#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::toolOutcome;
using quarlis::testing::DownloadService;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// The stand-in seam script: does what <project>/plan.json says ("out": lines,
// or {"hex", "pause"} raw pieces; "err"; "wait" seconds; "exit") and notes
// its arguments and environment in <project>/seen.json.
QByteArray fakeScript(const QByteArray& marker)
{
  // The marker goes into the first line, which makes two variants differ in their digest, and into
  // seen.json, which shows which variant ran. sys.argv[1] is the project because arguments() puts
  // it right after the script.
  QByteArray s = "# " + marker + "\n"
                 "import json, os, sys, time\n"
                 "project = sys.argv[1]\n"
                 "with open(os.path.join(project, 'plan.json')) as f:\n"
                 "    plan = json.load(f)\n"
                 "keys = ['PYTHONNOUSERSITE', 'PYTHONIOENCODING', 'PYTHONUTF8', 'OMP_NUM_THREADS']\n"
                 "with open(os.path.join(project, 'seen.json'), 'w') as f:\n"
                 "    json.dump({'argv': sys.argv, 'env': {k: os.environ.get(k) for k in keys},\n"
                 "               'marker': '" + marker + "', 'isolated': sys.flags.isolated}, f)\n"
                 "out = sys.stdout.buffer\n"
                 "for item in plan.get('out', []):\n"
                 "    if isinstance(item, dict):\n"
                 "        out.write(bytes.fromhex(item['hex']))\n"
                 "        out.flush()\n"
                 "        time.sleep(item.get('pause', 0))\n"
                 "    else:\n"
                 "        out.write((item + '\\n').encode())\n"
                 "        out.flush()\n"
                 "if plan.get('err'):\n"
                 "    sys.stderr.write(plan['err'])\n"
                 "    sys.stderr.flush()\n"
                 "time.sleep(plan.get('wait', 0))\n"
                 "sys.exit(plan.get('exit', 0))\n";
  while (s.size() <= 1100)
    s += "# padding of the stand-in seam script, so that it is as long as a real one\n";
  return s;
}

// A missing or unreadable file gives an empty object, so a run that never reached the script shows
// up as absent fields in the comparison, not as a crash.
QJsonObject readJson(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

class RaccordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    service = new DownloadService;
    // One archive serves the whole suite. The interpreter sits in raccords/bin and the scripts one
    // folder higher, so finding them exercises the climb in Raccords::script.
    const QString archive = service->folder() + QStringLiteral("/archives/raccords-linux.tar");
    QDir().mkpath(QFileInfo(archive).absolutePath());
    QJsonArray members{QJsonObject{{"name", "raccords/bin/python3"},
                                   {"from", QFileInfo(QStringLiteral("/usr/bin/python3")).canonicalFilePath()},
                                   {"mode", 0755}}};
    for (const char* name : {"raccords.py", "owl_tour.py", "owl_refine.py"})
      members.append(QJsonObject{{"name", QStringLiteral("raccords/") + name}, {"data", QString::fromUtf8(fakeScript("installed"))}});
    ASSERT_TRUE(quarlis::testing::packArchive(archive, members));
    entry = {{"archive", service->url(QStringLiteral("/archives/raccords-linux.tar"))},
             {"exe", "raccords/bin/python3"},
             {"sha256", quarlis::testing::sha256Of(archive)},
             {"size_mb", 42.8}};
  }
  static void TearDownTestSuite() { delete service; }

  void SetUp() override
  {
    Loc::instance().setLang(QStringLiteral("en"));
    service->becomeServiceHost();
    // Published again for each test, since some tests change the catalogue on the shared service.
    publish(entry);
    project = tmp.path() + QStringLiteral("/Maison");
    QDir().mkpath(project + QStringLiteral("/Visite virtuelle"));
    QDir().mkpath(project + QStringLiteral("/Station1"));
    // An empty file will do, as applicable() only asks whether it exists.
    QFile(project + QStringLiteral("/Visite virtuelle/nodes.json")).open(QIODevice::WriteOnly);
  }

  // An empty `raccords` leaves the tool out of the catalogue altogether. Without `digests` no
  // script can be replaced, so a run uses the installed ones.
  void publish(const QJsonObject& raccords, const QJsonObject& digests = {})
  {
    QJsonObject tools;
    if (!raccords.isEmpty()) {
      QJsonObject e = raccords;
      e.insert("scripts", digests);
      tools.insert("raccords", e);
    }
    service->put(QStringLiteral("/download/tools/tools.json"),
                 QJsonDocument(QJsonObject{{LocalTrain::platformKey(), tools}}).toJson());
  }

  void plan(const QJsonObject& p)
  {
    QFile f(project + QStringLiteral("/plan.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(p).toJson());
    // The trace of the previous run goes as well, so a seen.json found later proves that the
    // script ran with this plan.
    QFile::remove(project + QStringLiteral("/seen.json"));
  }

  QString scriptsFolder() const { return LocalTrain::toolsDir() + QStringLiteral("/raccords"); }

  static DownloadService* service;
  static QJsonObject entry;
  QTemporaryDir tmp;
  QString project;
};
DownloadService* RaccordsTest::service = nullptr;
QJsonObject RaccordsTest::entry;

TEST(RaccordsLines, ProgressProtocol)
{
  using Kind = Raccords::Line::Kind;
  struct Case {
    const char* line;
    Kind kind;
    const char* label;
    double fraction;
  };
  // The pairs probe the edges: an unreadable number keeps its label and gives -1, the same as a
  // written -1, and "OK" counts only with a blank after it, which rules out "OK" alone and "OKAY".
  const Case cases[] = {
      {"PROGRESS 0.25 Station 3/12", Kind::progress, "Station 3/12", 0.25},
      {"PROGRESS 0.5", Kind::progress, "", 0.5},
      {"PROGRESS abc def", Kind::progress, "def", -1},
      {"PROGRESS -1 Préparation", Kind::progress, "Préparation", -1},
      {"OK Station 4", Kind::ok, "", -1},
      {"OK", Kind::other, "", -1},
      {"OKAY", Kind::other, "", -1},
      {"ECHEC station 2", Kind::other, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Raccords::Line read = Raccords::readLine(QString::fromUtf8(c.line));
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.label, QString::fromUtf8(c.label));
    EXPECT_EQ(read.fraction, c.fraction);
  }
}

TEST_F(RaccordsTest, Applicability)
{
  EXPECT_TRUE(Raccords::applicable(project));
  EXPECT_FALSE(Raccords::applicable(std::nullopt));
  // nodes.json is still there, so the missing station folder alone must turn the answer to false.
  QDir(project + QStringLiteral("/Station1")).removeRecursively();
  EXPECT_FALSE(Raccords::applicable(project));
  // dejaFait looks only into the tour folder: the missing station does not matter, and one file
  // name with the right ending is enough.
  EXPECT_FALSE(Raccords::dejaFait(project));
  QFile(project + QStringLiteral("/Visite virtuelle/pano.moteur.jpg")).open(QIODevice::WriteOnly);
  EXPECT_TRUE(Raccords::dejaFait(project));
}

// A run installs the tool, follows the protocol line by line (also a line
// whose character is split between two reads), counts the stations and
// appends to the run log.
TEST_F(RaccordsTest, RunFollowsTheProtocol)
{
  // "é" is cut between its two bytes.
  const QByteArray cutHead = QByteArray("PROGRESS 0.5 Pr") + char(0xc3);
  const QByteArray cutTail = QByteArray(1, char(0xa9)) + "paration\n";
  // Two of the lines count; the bare "OK" between them does not. The pause after the first half
  // lets it be read on its own before the second arrives. The closing ERREUR line must not matter,
  // because the exit code is 0.
  plan({{"out", QJsonArray{"PROGRESS 0.25 Station 3/12", "OK Station1", "OK", "OK Station2",
                           QJsonObject{{"hex", QString::fromLatin1(cutHead.toHex())}, {"pause", 0.3}},
                           QJsonObject{{"hex", QString::fromLatin1(cutTail.toHex())}},
                           "ERREUR sans suite"}},
        {"exit", 0}});
  std::vector<std::pair<QString, double>> seen;
  const auto [count, error] = toolOutcome(Raccords::ameliorer(
      project, [&](const QString& label, double fraction) { seen.emplace_back(label, fraction); }, false));
  ASSERT_TRUE(count) << error.toStdString();
  EXPECT_EQ(*count, 2);
  // Installing the tool may report progress of its own first, so the expected calls are compared
  // from the end of the list.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3], std::make_pair(QStringLiteral("Seams in progress…"), -1.0));
  EXPECT_EQ(seen[seen.size() - 2], std::make_pair(QStringLiteral("Station 3/12"), 0.25));
  EXPECT_EQ(seen.back(), std::make_pair(QStringLiteral("Préparation"), 0.5));

  const QJsonObject noted = readJson(project + QStringLiteral("/seen.json"));
  const QString script = scriptsFolder() + QStringLiteral("/raccords.py");
  // Python takes "-I" for itself, so it is missing from sys.argv; the isolated flag below shows
  // that it was passed.
  EXPECT_EQ(noted["argv"].toArray(), (QJsonArray{script, project, "--width", "4096"}));
  EXPECT_EQ(noted["isolated"].toInt(), 1);
  EXPECT_EQ(noted["env"].toObject(),
            (QJsonObject{{"PYTHONNOUSERSITE", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"},
                         {"OMP_NUM_THREADS", QString::number(QThread::idealThreadCount())}}));

  // A second run appends to the same log.
  plan({{"out", QJsonArray{"OK a"}}});
  // Also covers a run without a progress callback, and a restore in a project that holds no copies
  // of the originals.
  ASSERT_TRUE(toolOutcome(Raccords::ameliorer(project, {}, true)).first);
  QFile log(project + QStringLiteral("/Visite virtuelle/raccords/app.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
  const QString exe = LocalTrain::toolsDir() + QStringLiteral("/raccords/bin/python3");
  // The closing bracket is left out on purpose: the pattern below accepts the list with or without
  // "--retablir", so it fits the head line of both runs.
  const QString args = QStringLiteral("[-I, %1, %2, --width, 4096").arg(script, project);
  const QRegularExpression head(QStringLiteral("^--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} linux exe=") +
                                QRegularExpression::escape(exe) + QStringLiteral(" args=") +
                                QRegularExpression::escape(args) + QStringLiteral("(, --retablir)?\\]$"));
  ASSERT_EQ(lines.filter(QRegularExpression(QStringLiteral("^--- "))).size(), 2);
  EXPECT_TRUE(head.match(lines.first()).hasMatch()) << lines.first().toStdString();
  EXPECT_TRUE(lines.filter(QStringLiteral("--- ")).last().endsWith(QStringLiteral(", --retablir]")));
  const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
  EXPECT_TRUE(timed.match(lines[1]).hasMatch()) << lines[1].toStdString();
  // Progress lines reach the log as the script wrote them, with only the time in front.
  EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d PROGRESS 0.25 Station 3/12$"))).size(), 1);
  EXPECT_EQ(lines.filter(QStringLiteral(" exit 0 · ok=2")).size(), 1);
  // The second run had a single OK line; ok=3 here would mean that the count had carried over from
  // the first.
  EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" exit 0 · ok=1")));
}

// A failed run says why: its ECHEC and ERREUR lines among the last 40, else
// its last error line; a failed restore fails as well.
TEST_F(RaccordsTest, FailureTexts)
{
  QJsonArray many;
  // Of 45 lines the last 40 are kept, numbers 6 to 45. The ECHEC line is the third, so it has been
  // dropped by the time the run fails and the error output must supply the text.
  for (int i = 1; i <= 45; ++i)
    many.append(i == 3 ? QStringLiteral("ECHEC trop tôt") : QStringLiteral("ligne %1").arg(i));
  struct Case {
    const char* name;
    QJsonObject plan;
    bool retablir;
    std::optional<int> count;
    QString error;
  };
  const Case cases[] = {
      {"script lines",
       {{"out", QJsonArray{"ECHEC station 2", "PROGRESS 0.5 x", "ERREUR disque plein"}}, {"exit", 3}},
       false, std::nullopt, QStringLiteral("ECHEC station 2\nERREUR disque plein")},
      {"only the last 40 lines are kept",
       {{"out", many}, {"err", "Traceback\n  avant-dernière\nValueError: fin  \n"}, {"exit", 1}},
       false, std::nullopt, QStringLiteral("ValueError: fin")},
      {"failed restore", {{"out", QJsonArray{"ECHEC retablir"}}, {"exit", 2}}, true, std::nullopt,
       QStringLiteral("ECHEC retablir")},
      {"restore", {{"out", QJsonArray{"OK a", "OK b"}}}, true, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.plan);
    const auto [count, error] = toolOutcome(Raccords::ameliorer(project, {}, c.retablir));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(error, c.error);
    // The option must reach the script exactly when a restore was asked for.
    EXPECT_EQ(readJson(project + QStringLiteral("/seen.json"))["argv"].toArray().contains("--retablir"), c.retablir);
  }
}

// Cancelling ends the run as a failure, an improvement or a restore alike.
TEST_F(RaccordsTest, CancelEndsTheRun)
{
  for (const bool retablir : {false, true}) {
    SCOPED_TRACE(retablir);
    // The script would sleep for 60 seconds while the result is awaited for only 20, so the run
    // can end in time only if the cancel worked.
    plan({{"out", QJsonArray{"PROGRESS 0.1 début"}}, {"wait", 60}});
    bool started = false;
    auto run = Raccords::ameliorer(project, [&](const QString& label, double) { started |= label == "début"; }, retablir);
    // Waits for the script's own label: installing the tool may report progress too, and before
    // the process runs there is nothing for annuler() to end.
    ASSERT_TRUE(waitFor([&] { return started; }, 30000));
    EXPECT_TRUE(Raccords::enCours());
    Raccords::annuler();
    const auto [count, error] = toolOutcome(run, 20000);
    EXPECT_FALSE(count);
    // The script writes no ECHEC line, so the text has to come from one of the fallbacks in
    // finished(); it must not be empty.
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(Raccords::enCours());
  }
}

// A refreshed script replaces the installed one only when it is long
// enough, imports something and matches the catalogue's digest.
TEST_F(RaccordsTest, ScriptRefreshIsChecked)
{
  const QString target = scriptsFolder() + QStringLiteral("/raccords.py");
  plan({});
  ASSERT_TRUE(toolOutcome(Raccords::ameliorer(project, {}, false)).first);  // installs the tool
  const QByteArray installed = fakeScript("installed");
  QByteArray exactly1000 = "import os\n";
  // It holds "import" and gets a matching digest, so only the length can cause the refusal. The
  // limit is exclusive: 1000 is still too short.
  exactly1000 += QByteArray(1000 - exactly1000.size(), '#');
  QByteArray noImport = fakeScript("refreshed");
  // The replacement has the same length and the digest is taken from the changed bytes, which
  // leaves the missing word as the only reason to refuse it.
  noImport.replace("import", "inport");
  struct Case {
    const char* name;
    QByteArray served;
    std::optional<QString> digest;  // none: the catalogue gives none
    bool replaced;
  };
  const QByteArray refreshed = fakeScript("refreshed");
  const Case cases[] = {
      {"checked", refreshed, sha256Hex(refreshed), true},
      {"1,000 characters", exactly1000, sha256Hex(exactly1000), false},
      {"without import", noImport, sha256Hex(noImport), false},
      {"wrong digest", refreshed, sha256Hex(installed), false},
      {"no digest", refreshed, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the installed script; otherwise the copy replaced by the first case
    // would still lie there for the next ones.
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(installed);
    f.close();
    service->put(QStringLiteral("/download/tools/raccords/raccords.py"), c.served);
    QJsonObject digests;
    if (c.digest)
      digests.insert(QStringLiteral("raccords.py"), *c.digest);
    // The catalogue entry is unchanged apart from its digests, so what differs between the cases
    // is the script refresh.
    publish(entry, digests);
    plan({});
    ASSERT_TRUE(toolOutcome(Raccords::ameliorer(project, {}, false)).first);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), c.replaced ? c.served : installed);
    // The file alone would not show the order. The marker proves that the refresh took place
    // before the script was started.
    EXPECT_EQ(readJson(project + QStringLiteral("/seen.json"))["marker"].toString(),
              c.replaced ? QStringLiteral("refreshed") : QStringLiteral("installed"));
  }
  // The service belongs to the whole suite, so the served script is withdrawn and the installed
  // one written back for the tests that follow.
  service->remove(QStringLiteral("/download/tools/raccords/raccords.py"));
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(installed);
}

// The scripts are looked for next to the interpreter, inside the tools folder only.
TEST_F(RaccordsTest, ScriptOnlyInsideTheToolsFolder)
{
  QTemporaryDir outside;
  // The script lies one folder above the interpreter, where the climb would find it; only its
  // place outside the tools folder rules it out.
  QDir().mkpath(outside.path() + QStringLiteral("/rt/bin"));
  QFile(outside.path() + QStringLiteral("/rt/raccords.py")).open(QIODevice::WriteOnly);
  const QString exe = outside.path() + QStringLiteral("/rt/bin/python3");
  try {
    Raccords::script(exe);
    ADD_FAILURE() << "a script outside the tools folder was taken";
  } catch (const ToolFailure& f) {
    EXPECT_EQ(f.message, QStringLiteral("raccords.py introuvable à côté de ") + exe);
  }
  // A complete run makes sure the tool is installed, so this test does not depend on the ones
  // before it.
  plan({});
  ASSERT_TRUE(toolOutcome(Raccords::ameliorer(project, {}, false)).first);
  EXPECT_EQ(Raccords::script(LocalTrain::toolsDir() + QStringLiteral("/raccords/bin/python3")),
            scriptsFolder() + QStringLiteral("/raccords.py"));
}

class SeamActionTest : public RaccordsTest {
 protected:
  void SetUp() override
  {
    RaccordsTest::SetUp();
    screen.resize(900, 600);
    screen.show();
    model.folder = project;
    // Starts as true so that a test can tell whether a run began: runFromHome clears it, while a
    // refused question leaves it alone.
    model.tourFresh = true;
  }
  void TearDown() override
  {
    // A download during the test may have written a new stamp. It is removed first because
    // QFile::rename does not overwrite an existing file; the old stamp then makes the tool count
    // as installed again.
    if (QFileInfo::exists(LocalTrain::stampFile() + QStringLiteral(".hidden"))) {
      QFile::remove(LocalTrain::stampFile());
      QFile::rename(LocalTrain::stampFile() + QStringLiteral(".hidden"), LocalTrain::stampFile());
    }
  }
  // The tool counts as missing until TearDown.
  void hideTool()
  {
    // The run installs the tool if needed, so that there is a stamp to rename. The files of the
    // tool stay where they are; without the stamp, installe() says no.
    plan({});
    ASSERT_TRUE(toolOutcome(Raccords::ameliorer(project, {}, false)).first);
    ASSERT_TRUE(QFile::rename(LocalTrain::stampFile(), LocalTrain::stampFile() + QStringLiteral(".hidden")));
    ASSERT_FALSE(Raccords::installe());
  }
  // Waits up to 30 seconds for a snack bar; if none comes, the empty text makes the caller's
  // comparison fail.
  QString snack()
  {
    SnackBar* bar = nullptr;
    waitFor([&] { return (bar = SnackBar::current(&screen)) != nullptr; }, 30000);
    return bar ? bar->text() : QString();
  }

  QWidget screen;
  AppModel model;
};

TEST_F(SeamActionTest, ToolMissingFromTheCatalogue)
{
  hideTool();
  // Emptied only after hideTool(), whose own run needs the published entry.
  publish({});
  ameliorerRaccords(&screen, model);
  EXPECT_EQ(snack(), QStringLiteral("Local processing not yet available on this platform."));
  // Still true, because the action stops at the message and never reaches runFromHome.
  EXPECT_TRUE(model.tourFresh);
  EXPECT_FALSE(topLevel<QDialog>());
}

// A missing tool is downloaded only when the user says so.
TEST_F(SeamActionTest, DownloadQuestion)
{
  hideTool();
  // The refusal comes first: it must leave the tool missing, or the second pass would find it
  // installed and ask nothing.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    plan({{"out", QJsonArray{"OK a"}}});
    ameliorerRaccords(&screen, model);
    ConfirmDialog* ask = nullptr;
    ASSERT_TRUE(waitFor([&] { return (ask = topLevel<ConfirmDialog>()) != nullptr; }, 30000));
    EXPECT_EQ(ask->title(), QStringLiteral("Seam tool"));
    // The catalogue says 42.8 and the question shows 42: the size is cut to whole megabytes, not
    // rounded to 43.
    EXPECT_TRUE(ask->body().contains(QStringLiteral("(42 MB, once)"))) << ask->body().toStdString();
    EXPECT_EQ(ask->confirmButton()->text(), QStringLiteral("Download"));
    saveScreenshot(ask, QStringLiteral("seam_download_question_en"));
    QTest::mouseClick(yes ? ask->confirmButton() : ask->cancelButton(), Qt::LeftButton);
    if (yes) {
      EXPECT_EQ(snack(), QStringLiteral("Seams done: 1 station(s)"));
      EXPECT_FALSE(model.tourFresh);
    } else {
      // Nothing signals that a run did not start, so the test gives a wrong one half a second to
      // leave its trace.
      QTest::qWait(500);
      EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/seen.json")));
      EXPECT_TRUE(model.tourFresh);
    }
  }
}

// With original copies the user chooses between improving again and
// restoring; the progress dialog lives as long as the run.
TEST_F(SeamActionTest, RestoreChoiceAndProgress)
{
  // This copy makes dejaFait() true, which is what brings up the choice instead of a direct run.
  QFile(project + QStringLiteral("/Visite virtuelle/pano.moteur.jpg")).open(QIODevice::WriteOnly);
  struct Case {
    const char* button;
    bool runs;
    QString snack;
  };
  const Case cases[] = {
      {"cancel", false, {}},
      {"retablir", true, QStringLiteral("Original panoramas restored")},
      {"refaire", true, QStringLiteral("Seams done: 2 station(s)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The second of waiting keeps the process alive after its output, so the progress dialog can
    // be examined before the run closes it.
    plan({{"out", QJsonArray{"PROGRESS 0.4 Station 2/5", "OK a", "OK b"}}, {"wait", 1}});
    // Replaces the snack bar of the previous case, so that an old text cannot be taken for the
    // result of this one.
    SnackBar::show(&screen, QStringLiteral("-"));
    ameliorerRaccords(&screen, model);
    QDialog* choice = nullptr;
    ASSERT_TRUE(waitFor([&] { return (choice = topLevel<QDialog>()) && choice->objectName() == "seamChoiceDialog"; }));
    saveScreenshot(choice, QStringLiteral("seam_choice_en"));
    // The buttons are found by object name, which the dialog sets to the value of the choice, or
    // to "cancel" for the one without a value.
    QTest::mouseClick(choice->findChild<QPushButton*>(c.button), Qt::LeftButton);
    if (!c.runs) {
      QTest::qWait(300);
      EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/seen.json")));
      continue;
    }
    QDialog* progress = nullptr;
    ASSERT_TRUE(waitFor([&] { return (progress = topLevel<QDialog>()) && progress->objectName() == "seamProgressDialog"; }));
    EXPECT_TRUE(seamRunActive());
    auto* bar = progress->findChild<QProgressBar*>("seamBar");
    // The fraction 0.4 appears as 400 on a bar that runs to 1000. Checking the maximum too makes
    // sure the bar has left the state without a known fraction.
    ASSERT_TRUE(waitFor([&] { return bar->maximum() == 1000 && bar->value() == 400; }, 30000));
    EXPECT_EQ(progress->findChild<QLabel*>("seamLabel")->text(), QStringLiteral("Station 2/5"));
    saveScreenshot(progress, QStringLiteral("seam_progress_en"));
    // Escape must not close the dialog while the run goes on; only the end of the run does.
    QTest::keyClick(progress, Qt::Key_Escape);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_TRUE(waitFor([&] { return SnackBar::current(&screen) && SnackBar::current(&screen)->text() == c.snack; }, 30000));
    // The snack bar is shown and the dialog deleted within the same callback, so once the text is
    // there the dialog and the flag must be gone.
    EXPECT_FALSE(topLevel<QDialog>());
    EXPECT_FALSE(seamRunActive());
    // Both buttons start the same action, so the script's arguments are what tells a restore from
    // an improvement.
    EXPECT_EQ(readJson(project + QStringLiteral("/seen.json"))["argv"].toArray().contains("--retablir"),
              QLatin1String(c.button) == QLatin1String("retablir"));
  }
}

// Cancelling from the progress dialog ends with the failure snack bar.
TEST_F(SeamActionTest, CancelFromTheDialog)
{
  // No ECHEC or ERREUR line is planned, so the last line of the error output becomes the failure
  // text, shown as "Seams: interrompu". The long wait leaves cancelling as the way for the run to
  // end in time.
  plan({{"out", QJsonArray{"PROGRESS 0.1 début"}}, {"err", "interrompu\n"}, {"wait", 60}});
  ameliorerRaccords(&screen, model, true);
  QDialog* progress = nullptr;
  ASSERT_TRUE(waitFor([&] { return (progress = topLevel<QDialog>()) && progress->objectName() == "seamProgressDialog"; }));
  ASSERT_TRUE(waitFor([&] { return progress->findChild<QLabel*>("seamLabel")->text() == "début"; }, 30000));
  QTest::mouseClick(progress->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  EXPECT_EQ(snack(), QStringLiteral("Seams: interrompu"));
  EXPECT_FALSE(topLevel<QDialog>());
}

// QUARLIS_AUTORACCORDS=1: three seconds after the first frame the run
// starts with no question, the progress dialog only.
TEST_F(SeamActionTest, AutomaticRunAtStartUp)
{
  // With such a copy a run started by hand would ask for the restore choice first. The first
  // dialog seen here must still be the progress dialog.
  QFile(project + QStringLiteral("/Visite virtuelle/pano.moteur.jpg")).open(QIODevice::WriteOnly);
  plan({{"out", QJsonArray{"OK a", "OK b", "OK c"}}, {"wait", 1}});
  // The consent question was answered (no), so that nothing but the run shows.
  ConsentManager::bindPreferences(true);
  Prefs::setValue(QStringLiteral("consentAsked"), true);
  Prefs::setValue(QStringLiteral("analyticsConsent"), false);
  qputenv("QUARLIS_AUTORACCORDS", "1");
  HomeStartup::attach(&screen, &model);
  // Removed right after attach() so that the setting does not spread to whatever else runs in this
  // test process.
  qunsetenv("QUARLIS_AUTORACCORDS");
  QDialog* progress = nullptr;
  ASSERT_TRUE(waitFor([&] { return (progress = topLevel<QDialog>()) != nullptr; }, 30000));
  EXPECT_EQ(progress->objectName(), QStringLiteral("seamProgressDialog"));
  EXPECT_TRUE(waitFor([&] { return SnackBar::current(&screen) &&
                                   SnackBar::current(&screen)->text() == QStringLiteral("Seams done: 3 station(s)"); },
                      30000));
  EXPECT_FALSE(model.tourFresh);
  // An automatic run improves again even with copies present; it never restores.
  EXPECT_FALSE(readJson(project + QStringLiteral("/seen.json"))["argv"].toArray().contains("--retablir"));
}

}  // namespace
}  // namespace quarlis::app
