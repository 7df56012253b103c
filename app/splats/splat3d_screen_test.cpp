// The splat viewer screen: which files open it, the keys it forwards, the
// start-up error, the unsaved-crop question's three ways and the scale
// question; then, in a real web view, the keys as the page receives them.
#include "app/splats/splat3d_screen.h"

#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/splat_ply.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace quarlis::app {
namespace {

using quarlis::testing::TempDir;
using quarlis::testing::waitFor;

TEST(Splat3dScreen, WhichFilesOpenIt)
{
  TempDir dir;
  // Longer than the 4096 bytes that are read: in the last case f_dc_0 starts at offset 5028, after
  // 12 bytes of text, the 5000 of padding and 16 more.
  const std::string pad(5000, 'x');
  struct Case {
    const char* name;
    std::string head;
    bool splat;
  };
  // scale_0 needs rot_0 beside it, while opacity is enough alone; the fourth case passes through
  // opacity, not through scale_0.
  const std::vector<Case> cases = {
      {"dc", "ply\nproperty float f_dc_0\n", true},
      {"scale and rot", "ply\nproperty float scale_0\nproperty float rot_0\n", true},
      {"scale alone", "ply\nproperty float scale_0\n", false},
      {"scale and opacity", "ply\nproperty float scale_0\nproperty float opacity\n", true},
      {"xyz rgb", "ply\nproperty float x\nproperty uchar red\nend_header\n", false},
      {"past 4096 bytes", "ply\ncomment " + pad + "\nproperty float f_dc_0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarlis::testing::writeFile(dir.file("f.ply"), c.head);
    EXPECT_EQ(Splat3dView::isSplatPly(QString::fromStdString(dir.file("f.ply"))), c.splat);
  }
  // A missing file counts as a splat on purpose of the flow: the screen opens and start() reports
  // the error there.
  EXPECT_TRUE(Splat3dView::isSplatPly(QString::fromStdString(dir.file("missing.ply"))));

  // A plain cloud is not opened: the snack bar says why.
  QWidget context;
  context.show();
  quarlis::testing::writeFile(dir.file("plain.ply"), "ply\nproperty float x\nend_header\n");
  EXPECT_EQ(Splat3dView::open(&context, QString::fromStdString(dir.file("plain.ply")), {.webView = false}), nullptr);
  ASSERT_NE(SnackBar::current(&context), nullptr);
  EXPECT_NE(SnackBar::current(&context)->findChild<QLabel*>(), nullptr);
}

TEST(Splat3dScreen, KeysAndTheirDomForm)
{
  struct Case {
    int key;
    quint32 native;
    std::optional<DomKey> dom;
  };
  // The keysym decides only between left and right modifiers: the same Key_Shift gives ShiftLeft
  // for 0xffe1 and ShiftRight for 0xffe2. The last three keys have no entry, so the screen would
  // leave them to the browser.
  const std::vector<Case> cases = {
      {Qt::Key_Q, 0, DomKey{"KeyQ", "q"}},
      {Qt::Key_5, 0, DomKey{"Digit5", "5"}},
      {Qt::Key_Up, 0, DomKey{"ArrowUp", "ArrowUp"}},
      {Qt::Key_Shift, 0xffe1, DomKey{"ShiftLeft", "Shift"}},
      {Qt::Key_Shift, 0xffe2, DomKey{"ShiftRight", "Shift"}},
      {Qt::Key_Control, 0xffe4, DomKey{"ControlRight", "Control"}},
      {Qt::Key_Space, 0, DomKey{"Space", " "}},
      {Qt::Key_BracketLeft, 0, DomKey{"BracketLeft", "["}},
      {Qt::Key_Return, 0, DomKey{"Enter", "Enter"}},
      {Qt::Key_F1, 0, std::nullopt},
      {Qt::Key_Home, 0, std::nullopt},
      {Qt::Key_Comma, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(domKey(c.key, c.native), c.dom);
  }
  // Shift sets its flag but does not change the key text, which stays q.
  EXPECT_EQ(keyEventScript(true, {"KeyQ", "q"}, Qt::ShiftModifier),
            "document.dispatchEvent(new KeyboardEvent('keydown',{code:'KeyQ',key:'q',ctrlKey:false,metaKey:false,"
            "shiftKey:true,altKey:false,bubbles:true}));");
}

TEST(Splat3dScreen, StartUpErrorShowsNoModeButton)
{
  TempDir dir;
  Splat3dView view(QString::fromStdString(dir.file("missing.ply")), {.webView = false});
  view.show();
  // start() is queued by the constructor, so the error appears only once the event loop runs.
  ASSERT_TRUE(waitFor([&] { return !view.error().isEmpty(); }, 5000));
  auto* label = view.findChild<QLabel*>(QStringLiteral("error"));
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->isVisible());
  EXPECT_TRUE(label->text().startsWith(l10n::tr(QStringLiteral("splat3d_error")) + QStringLiteral(" : ")));
  // The buttons exist from the constructor on; what is tested is that a failed start leaves them
  // hidden.
  EXPECT_FALSE(view.findChild<QToolButton*>(QStringLiteral("modeWalk"))->isVisible());
  EXPECT_FALSE(view.findChild<QToolButton*>(QStringLiteral("modeSs"))->isVisible());
  // Port 0 shows that the server was never asked to listen.
  EXPECT_EQ(view.server().port(), 0);
}

TEST(Splat3dScreen, KeysHeldBeforeOpeningStayQuiet)
{
  // The filter must be installed before K goes down, else the press would not be recorded and
  // there would be no earlier hold to test.
  HeldKeys::instance();
  QWidget other;
  QTest::keyPress(&other, Qt::Key_K);  // held while the screen opens
  TempDir dir;
  quarlis::testing::writeSplatPly(dir.file("s.ply"), quarlis::testing::floorScene(200));
  Splat3dView view(QString::fromStdString(dir.file("s.ply")), {.webView = false});
  // This first call takes the snapshot: K is held, so it becomes stale and nothing is reported.
  // The timer cannot take it earlier, since keepAlive() returns at once without a web view.
  EXPECT_EQ(view.keepAliveCodes(), QStringList());
  QTest::keyPress(&other, Qt::Key_J);
  EXPECT_EQ(view.keepAliveCodes(), QStringList{"KeyJ"});
  QTest::keyRelease(&other, Qt::Key_K);
  // This call does more than check J: it sees K released and drops it from the stale set. No key
  // passes through forwardKey() here, so without it the next press of K would still count as the
  // old hold.
  EXPECT_EQ(view.keepAliveCodes(), QStringList{"KeyJ"});
  QTest::keyPress(&other, Qt::Key_K);
  QTest::keyPress(&other, Qt::Key_F1);  // held, but no DOM form
  EXPECT_EQ(view.keepAliveCodes(), (QStringList{"KeyJ", "KeyK"}));
  // The set of held keys belongs to the whole process, so keys left down here would leak into the
  // tests that follow.
  for (Qt::Key k : {Qt::Key_J, Qt::Key_K, Qt::Key_F1})
    QTest::keyRelease(&other, k);
  EXPECT_EQ(view.keepAliveCodes(), QStringList());

  // The addresses carry the session token; the editor's names the file.
  ASSERT_TRUE(waitFor([&] { return view.server().port() != 0; }, 5000));
  const QUrl editor = view.urlFor(QStringLiteral("ss"));
  EXPECT_EQ(editor.path(), QStringLiteral("/ss/"));
  EXPECT_EQ(QUrlQuery(editor).queryItemValue(QStringLiteral("filename")), QStringLiteral("s.ply"));
  EXPECT_EQ(QUrlQuery(editor).queryItemValue(QStringLiteral("k")), QString::fromLatin1(view.server().token()));
  EXPECT_EQ(view.urlFor(QStringLiteral("walk")).path(), QStringLiteral("/marche"));
  EXPECT_EQ(view.urlFor(QStringLiteral("home")).path(), QStringLiteral("/"));
  view.go(QStringLiteral("ss"));  // no web view yet: nothing changes
  EXPECT_EQ(view.mode(), QStringLiteral("walk"));
}

// Over 700 MiB the screen serves a light copy: reused while not older than
// the file, else rebuilt (here from a file that is no splat, so it fails).
TEST(Splat3dScreen, LightCopyAtStartUp)
{
  TempDir dir;
  const std::string big = dir.file("big.ply"), light = dir.file("big-light.ply");
  struct Case {
    const char* label;
    qint64 size;
    bool lightNewer;  // a light copy exists, newer than the file
    bool served;
    bool usesLight;
  };
  // 700 times 1024 times 1024 is 734003200, the largest size served as it is. A light copy lies
  // beside the file in all three cases; the first must ignore it, the second reuse it, and the
  // third finds it too old.
  const std::vector<Case> cases = {
      {"exactly 700 MiB", 734003200, false, true, false},
      {"one byte more, fresh light copy", 734003201, true, true, true},
      {"one byte more, light copy older", 734003201, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(light);
    // Opening for output empties the file, so after the resize it reads as zeros with no PLY
    // header, which is what makes the rebuild fail.
    std::ofstream(big).close();
    std::filesystem::resize_file(big, c.size);  // sparse
    quarlis::testing::writeFile(light, "light");
    const auto now = std::filesystem::file_time_type::clock::now();
    // Both times are set from one clock reading, 5 seconds apart, so the outcome does not depend
    // on the order of writing or on how finely the file system keeps time.
    std::filesystem::last_write_time(big, now);
    std::filesystem::last_write_time(light, now + (c.lightNewer ? std::chrono::seconds(5) : -std::chrono::seconds(5)));
    // Built directly: open() would turn this file away, as its first 4096 bytes hold none of the
    // names isSplatPly() looks for.
    Splat3dView view(QString::fromStdString(big), {.webView = false});
    // Waits for either outcome, because the rebuild runs in the background and ends in an error,
    // not a port.
    ASSERT_TRUE(waitFor([&] { return view.server().port() != 0 || !view.error().isEmpty(); }, 20000));
    EXPECT_EQ(view.server().port() != 0, c.served) << view.error().toStdString();
    // After a failed rebuild the path must be empty, although an old copy was there at the start.
    EXPECT_EQ(view.state().lightPath, c.usesLight ? QString::fromStdString(light) : QString());
  }
}

// The parameter is the object name of the button to press and also selects the expected outcome.
class UnsavedCrop : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsavedCrop, ThreeWaysOut)
{
  TempDir dir;
  const QString ply = QString::fromStdString(dir.file("scene.ply"));
  quarlis::testing::writeSplatPly(ply.toStdString(), quarlis::testing::floorScene(500));
  // A real stack as host, so that leave() takes its removal branch; the plain page added first is
  // the one that must remain.
  QStackedWidget stack;
  stack.addWidget(new QWidget);
  // A QPointer turns null when the view is deleted, which is how the test notices that the screen
  // has left.
  QPointer<Splat3dView> view = Splat3dView::open(stack.widget(0), ply, {.webView = false});
  ASSERT_TRUE(view);
  EXPECT_EQ(stack.currentWidget(), view.data());
  ASSERT_TRUE(waitFor([&] { return view->server().port() != 0; }, 5000));
  const QString cleaned = QString::fromStdString(dir.file("cleaned.ply"));
  filterPly3dgs(ply, cleaned, {{"zmax", 0.5}});
  // Sets the state by hand to that of a crop made but not exported, with a real file for the
  // export to copy.
  view->state().cleanedPath = cleaned;
  view->state().cropDirty = true;

  view->requestClose();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = view->findChild<QMessageBox*>(QStringLiteral("unsavedCrop"))) != nullptr; }, 5000));
  box->findChild<QPushButton*>(QString::fromLatin1(GetParam()))->click();
  QApplication::processEvents();
  const QString exported = QString::fromStdString(dir.file("scene-clean.ply"));
  const std::string way = GetParam();
  if (way == "stay") {
    EXPECT_TRUE(view);
    EXPECT_TRUE(view->state().cropDirty);
    EXPECT_EQ(stack.currentWidget(), view.data());
  } else {
    // The view is deleted through the event loop, so its end has to be waited for.
    ASSERT_TRUE(waitFor([&] { return !view; }, 5000));
    EXPECT_EQ(stack.count(), 1);
  }
  // Only the export way may leave a file beside the source, and its bytes must equal those of the
  // cleaned file.
  EXPECT_EQ(QFileInfo::exists(exported), way == "export");
  if (way == "export")
    EXPECT_EQ(quarlis::testing::readFile(exported.toStdString()), quarlis::testing::readFile(cleaned.toStdString()));
  // Only the stay case still has a view here; otherwise the pointer is null and the delete does
  // nothing.
  delete view.data();
}

INSTANTIATE_TEST_SUITE_P(Ways, UnsavedCrop, ::testing::Values("stay", "discard", "export"));

TEST(Splat3dScreen, ScaleQuestionGivesTheTypedText)
{
  TempDir dir;
  quarlis::testing::writeSplatPly(dir.file("s.ply"), quarlis::testing::floorScene(200));
  Splat3dView view(QString::fromStdString(dir.file("s.ply")), {.webView = false});
  struct Case {
    const char* typed;
    const char* button;
    std::optional<QString> answer;
  };
  // The comma in 2,5 shows that the text is handed over unparsed. With cancel, the typed 3 must
  // not come through.
  for (const Case& c : std::vector<Case>{{"2,5", "ok", QStringLiteral("2,5")}, {"3", "cancel", std::nullopt}}) {
    SCOPED_TRACE(c.button);
    // The outer optional tells whether the callback ran, the inner one holds its answer: a cancel
    // gives a set outer value with an empty inner one.
    std::optional<std::optional<QString>> got;
    view.askRealLength(5, [&](std::optional<QString> a) { got = a; });
    QDialog* dialog = view.findChild<QDialog*>(QStringLiteral("scaleDialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>(QStringLiteral("length"))->setText(QString::fromLatin1(c.typed));
    dialog->findChild<QPushButton*>(QString::fromLatin1(c.button))->click();
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }, 5000));
    EXPECT_EQ(*got, c.answer);
    QApplication::processEvents();
    // The dialog's own deletion is deferred and may still be pending. A leftover would be found by
    // name in the next round, so it is removed here; if it is already gone, the pointer is null.
    delete view.findChild<QDialog*>(QStringLiteral("scaleDialog"));
  }
}

// A script's value, waited for. The callback owns where the value goes: the
// page answers the calls still pending when it is destroyed, after this
// frame is gone.
QVariant evaluate(QWebEnginePage* page, const QString& script)
{
  auto answer = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(script, [answer](const QVariant& v) { *answer = v; });
  waitFor([&] { return answer->has_value(); }, 10000);
  // A script that does not answer in time gives an invalid QVariant, which reads as false or an
  // empty text, so the caller's check fails instead of hanging.
  return answer->value_or(QVariant());
}

// The page's own view of the keys: one keydown and one keyup per press.
TEST(Splat3dScreenWeb, KeysReachThePage)
{
  if (QGuiApplication::platformName() == QLatin1String("offscreen"))
    GTEST_SKIP() << "the web view runs in the xvfb run of this test";
  TempDir dir;
  quarlis::testing::writeSplatPly(dir.file("s.ply"), quarlis::testing::floorScene(200));
  Splat3dView view(QString::fromStdString(dir.file("s.ply")));
  view.resize(800, 600);
  view.show();
  // No event has been processed since the constructor, so start() has not run and the busy bar is
  // still the current page.
  EXPECT_EQ(view.findChild<QStackedWidget*>()->currentWidget()->objectName(), QStringLiteral("progress"));
  ASSERT_TRUE(waitFor([&] { return view.webView() != nullptr; }, 10000));
  // Shared with the handler because the local goes out of scope before the view, which could still
  // signal a finished load.
  auto loaded = std::make_shared<bool>(false);
  QObject::connect(view.webView(), &QWebEngineView::loadFinished, [loaded](bool ok) { *loaded = ok; });
  ASSERT_TRUE(waitFor([&] { return *loaded; }, 30000));
  EXPECT_EQ(view.webView()->url().path(), QStringLiteral("/marche"));
  EXPECT_FALSE(view.findChild<QToolButton*>(QStringLiteral("modeWalk"))->isVisible());
  EXPECT_TRUE(view.findChild<QToolButton*>(QStringLiteral("modeSs"))->isVisible());
  QWebEnginePage* page = view.webView()->page();

  // Events the screen sends are untrusted; those that go their usual way
  // reach the page through the browser, trusted.
  ASSERT_EQ(evaluate(page, QStringLiteral("window.__seen={sent:[],usual:[]};['keydown','keyup'].forEach(t=>document."
                                          "addEventListener(t,e=>__seen[e.isTrusted?'usual':'sent'].push(e.type+' '+"
                                          "e.code+' '+e.key)));1"))
                .toInt(),
            1);
  // The screen's key filter sits on this proxy, so events must be sent here and not to the web
  // view itself.
  QWidget* proxy = view.webView()->focusProxy();
  ASSERT_NE(proxy, nullptr);
  QTest::keyPress(proxy, Qt::Key_Q);
  // Built by hand to carry the auto-repeat flag; the screen must swallow it, leaving one keydown
  // for Q.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, QStringLiteral("q"), true);
  QApplication::sendEvent(proxy, &repeat);
  QTest::keyRelease(proxy, Qt::Key_Q);
  // F1 has no DOM form and takes the browser's own way. Its keyup also marks the end: once it has
  // arrived, the earlier events can be judged.
  QTest::keyClick(proxy, Qt::Key_F1);
  QString sent, usual;
  EXPECT_TRUE(waitFor(
      [&] {
        sent = evaluate(page, QStringLiteral("__seen.sent.join('|')")).toString();
        usual = evaluate(page, QStringLiteral("__seen.usual.join('|')")).toString();
        return sent == QLatin1String("keydown KeyQ q|keyup KeyQ q") && usual.contains(QLatin1String("keyup F1"));
      },
      10000))
      << sent.toStdString() << " / " << usual.toStdString();
  EXPECT_EQ(usual, QStringLiteral("keydown F1 F1|keyup F1 F1"));  // Q never reaches the page twice

  // Each page's modules load in this web view (the walk page says so in the
  // log); where it has WebGL, each page starts: the walk page's splat, the
  // editor with the shim's panel, the view page's splat.
  const auto until = [&](const char* script) -> bool {
    // Up to 300 tries with 100 ms between them, so at least 30 seconds before giving up. The page
    // is fetched anew each time.
    for (int i = 0; i < 300; ++i) {
      if (evaluate(view.webView()->page(), QString::fromLatin1(script)).toBool())
        return true;
      QTest::qWait(100);
    }
    return false;
  };
  EXPECT_TRUE(waitFor(
      [&] { return view.state().logLines.filter(QStringLiteral("marche: modules chargés three r")).size() == 1; },
      30000));
  // The pages can draw their splats only with WebGL 2, so the checks on loaded splats depend on
  // this probe; 200 is the size of the scene written above.
  const bool webgl = evaluate(page, QStringLiteral("!!document.createElement('canvas').getContext('webgl2')")).toBool();
  if (webgl)
    EXPECT_TRUE(until("!!(window.__marche && window.__marche.etat.nSplats === 200)"));

  // A key held elsewhere in the program is kept alive in the page.
  evaluate(page, QStringLiteral("window.__kept=[];window.__keepKeys=c=>__kept.push(c.join(','))"));
  // Sent to the back button, outside the web view, so the only way for J into the page is the
  // application-wide filter and the timer.
  QTest::keyPress(view.findChild<QToolButton*>(QStringLiteral("back")), Qt::Key_J);
  EXPECT_TRUE(until("__kept.includes('KeyJ')"));
  QTest::keyRelease(view.findChild<QToolButton*>(QStringLiteral("back")), Qt::Key_J);

  // The editor mode loads in the same view.
  view.findChild<QToolButton*>(QStringLiteral("modeSs"))->click();
  // The mode and the buttons change inside the click, before the editor has loaded; only the
  // address needs waiting for.
  EXPECT_EQ(view.mode(), QStringLiteral("ss"));
  EXPECT_TRUE(view.findChild<QToolButton*>(QStringLiteral("modeWalk"))->isVisible());
  EXPECT_FALSE(view.findChild<QToolButton*>(QStringLiteral("modeSs"))->isVisible());
  EXPECT_TRUE(waitFor([&] { return view.webView()->url().path() == QLatin1String("/ss/"); }, 30000));
  if (webgl) {
    EXPECT_TRUE(until("!!(window.scene && window.scene.events.invoke('scene.allSplats').length &&"
                      " document.getElementById('shimCrop'))"));
    // No button leads to this mode, so it is chosen by a direct call.
    view.go(QStringLiteral("home"));
    EXPECT_TRUE(until("!!(window.__vue && window.__vue.N === 200)"));
  }
}

}  // namespace
}  // namespace quarlis::app
