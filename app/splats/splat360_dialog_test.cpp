// The splat dataset dialog: its states and buttons, the photo rate, the copy
// into the project and the discarding of the operator masks.
#include "app/splats/splat360_dialog.h"

#include "app/core/loc.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Owns one dialog that is already on screen and finds its parts by object name. The lookup yields
// null for an unknown name, so a renamed button crashes the test instead of failing an
// expectation.
struct Dialog {
  std::unique_ptr<SplatDialog> d;
  Dialog(const QString& video, const QString& project, const QString& format = QString())
  {
    // The language is set before the dialog is built, because the expected English texts depend on
    // it.
    Loc::instance().setLang(QStringLiteral("en"));
    // A null format leaves the third argument out, so the constructor's own default is what gets
    // tested; an empty but non-null string would be passed on.
    d = format.isNull() ? std::make_unique<SplatDialog>(video, project)
                        : std::make_unique<SplatDialog>(video, project, format);
    // Needed for shown(): isVisible() is false for every child of a window that has not been
    // shown.
    d->show();
  }
  QPushButton* button(const char* name) const { return d->findChild<QPushButton*>(QLatin1String(name)); }
  bool shown(const char* name) const { return button(name)->isVisible(); }
  QString log() const { return d->findChild<QPlainTextEdit*>(QStringLiteral("splatLog"))->toPlainText(); }
  void click(const char* name) const { QTest::mouseClick(button(name), Qt::LeftButton); }
};

// The video files named here are never written, so what decides between Generate and Download is
// the path and the project, not whether the file exists.
TEST(SplatDialog, StatesAndButtons)
{
  quarlis::testing::TempDir dir;
  const QString project = QString::fromStdString(dir.file("proj"));
  QDir().mkpath(project + "/360");
  struct Case {
    const char* name;
    QString video, project;
    bool ready;
  };
  // Only a video under the project folder is ready to run. The other two differ in whether there
  // is a project to copy into, yet both offer Download.
  for (const Case& c : std::vector<Case>{{"in the project", project + "/360/VID_1.dido", project, true},
                                         {"on the card", "/media/u/X4/DCIM/VID_2.dido", project, false},
                                         {"no project", "/media/u/X4/DCIM/VID_2.dido", QString(), false}}) {
    SCOPED_TRACE(c.name);
    Dialog w(c.video, c.project);
    EXPECT_EQ(w.shown("splatGenerate"), c.ready);
    EXPECT_EQ(w.shown("splatDownload"), !c.ready);
    EXPECT_FALSE(w.shown("splatOpenFolder"));
    EXPECT_FALSE(w.shown("splatMaskEdit"));
    // Nothing runs or copies yet, so closing is allowed; the copy test checks the opposite while a
    // copy is under way.
    EXPECT_TRUE(w.button("splatClose")->isEnabled());
    EXPECT_EQ(w.d->state().format, "splat");
    EXPECT_EQ(w.d->state().photosPerMinute, 60.0);
    saveScreenshot(w.d.get(), QStringLiteral("splat_dialog_") + (c.ready ? "ready" : c.project.isEmpty() ? "noproject" : "waiting"));
  }
  // Without a project the copy only says so.
  Dialog none("/media/u/X4/DCIM/VID_2.dido", QString());
  none.click("splatDownload");
  EXPECT_EQ(none.log(), QStringLiteral("⚠️ Ouvrez un projet d'abord."));
  EXPECT_FALSE(none.d->state().downloading);
  // The caller's format, and a tap on the other choice.
  Dialog posed(project + "/360/VID_1.dido", project, QStringLiteral("lichtfeld"));
  EXPECT_EQ(posed.d->state().format, "lichtfeld");
  // The format choice is a plain widget and not a button, so it is looked up as QWidget and
  // clicked at a point near its top left corner.
  auto* polycam = posed.d->findChild<QWidget*>(QStringLiteral("splatFmtSplat"));
  QTest::mouseClick(polycam, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_EQ(posed.d->state().format, "splat");
}

// Walks the slider from its lowest to its highest value by keyboard and expects 6, 12, 18 and so
// on up to 180, with the label and the state in agreement.
TEST(SplatDialog, SliderOffersStepsOfSix)
{
  Dialog w("/media/u/X4/DCIM/VID_2.dido", QString());
  auto* slider = w.d->findChild<QSlider*>(QStringLiteral("splatRate"));
  auto* value = w.d->findChild<QLabel*>(QStringLiteral("splatRateValue"));
  EXPECT_EQ(value->text(), "60");
  slider->setFocus();
  std::vector<double> seen;
  // Home goes to the minimum, which is the first value recorded; the loop then adds a value only
  // when it differs from the last one.
  QTest::keyClick(slider, Qt::Key_Home);
  seen.push_back(w.d->state().photosPerMinute);
  // From 6 to 180 takes 29 presses. The other 11 push against the upper end, where the unchanged
  // value is not recorded again.
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(slider, Qt::Key_Right);
    if (w.d->state().photosPerMinute != seen.back())
      seen.push_back(w.d->state().photosPerMinute);
  }
  // The count is asserted first, so that a missing or extra step stops the test here. Multiples of
  // 6 are exact in a double, hence the plain equality below.
  ASSERT_EQ(seen.size(), 30u);
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], 6.0 * double(i + 1));
  EXPECT_EQ(value->text(), "180");
  // The page keys move by one step as well.
  QTest::keyClick(slider, Qt::Key_PageDown);
  EXPECT_EQ(w.d->state().photosPerMinute, 174.0);
}

TEST(SplatDialog, CopyStatusText)
{
  // 42,000,000 bytes in 0.493 s are 85.19 million bytes a second, rounded to one decimal and
  // written with a comma. The next two cases have a zero size or a zero time, where a plain
  // division would have no usable result.
  EXPECT_EQ(SplatDialog::copyStatus(42'000'000, 100'000'000, 493), QStringLiteral("42 % · 85,2 Mo/s"));
  EXPECT_EQ(SplatDialog::copyStatus(0, 0, 0), QStringLiteral("0 % · 0,0 Mo/s"));
  EXPECT_EQ(SplatDialog::copyStatus(5, 10, 0), QStringLiteral("50 % · 0,0 Mo/s"));
}

// Follows one dialog through a failed copy, a successful one and the buttons that change with it,
// then copies an empty file with a second dialog.
TEST(SplatDialog, CopyIntoTheProject)
{
  quarlis::testing::TempDir dir;
  const QString project = QString::fromStdString(dir.file("proj"));
  QDir().mkpath(project);
  const QString card = QString::fromStdString(dir.file("card"));
  QDir().mkpath(card);
  const QString source = card + "/VID_7.dido";
  Dialog w(source, project);
  // A first try before the file is there leaves a line, which the next copy clears.
  w.click("splatDownload");
  // The copy goes on in the event loop after the click returns, so its end has to be waited for,
  // even when it fails.
  ASSERT_TRUE(waitFor([&] { return !w.d->state().downloading; }));
  EXPECT_TRUE(w.log().startsWith(QStringLiteral("⚠️ Copy failed: ")));
  // 24 MB: several chunks, and a status line on the way.
  quarlis::testing::writeFile(source.toStdString(), std::string(24'000'000, 'v'));
  // Gathers the label's text at each poll of the wait below; the first entry shows what the user
  // sees while the copy is still young.
  std::vector<QString> statuses;
  auto* status = w.d->findChild<QLabel*>(QStringLiteral("splatCopyStatus"));
  w.click("splatDownload");
  // These checks come straight after the click, without a wait: the copying state, the locked
  // Close button and the hidden Download button must be in place by the time the click returns.
  EXPECT_TRUE(w.d->state().downloading);
  EXPECT_FALSE(w.button("splatClose")->isEnabled());
  EXPECT_FALSE(w.shown("splatDownload"));
  saveScreenshot(w.d.get(), QStringLiteral("splat_dialog_copying"));
  ASSERT_TRUE(waitFor([&] {
    statuses.push_back(status->text());
    return !w.d->state().downloading;
  }, 60000));
  const QString destination = project + "/360/VID_7.dido";
  EXPECT_EQ(w.d->state().video, destination);
  EXPECT_EQ(QFileInfo(destination).size(), 24'000'000);
  // The partial file must not stay behind once the video has its final name.
  EXPECT_FALSE(QFileInfo::exists(destination + ".part"));
  EXPECT_EQ(w.d->state().downloadProgress, 1.0);
  // The speed depends on the machine, so only its form is checked, while the share must be exactly
  // 100 %.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^100 % · \\d+,\\d Mo/s$")).match(w.d->state().downloadStatus).hasMatch())
      << w.d->state().downloadStatus.toStdString();
  EXPECT_TRUE(statuses.front().startsWith(QStringLiteral("Download to project  ·  ")));
  // The whole log is compared, newest line first, which also proves that the earlier failure line
  // is gone. 24,000,000 bytes count as 24 MB, in millions.
  EXPECT_EQ(w.log(), QStringLiteral("✅ Downloaded (24 MB). You can now generate.\n⬇️ Copie dans le projet : ") +
                         destination);
  EXPECT_TRUE(w.shown("splatGenerate"));
  EXPECT_FALSE(w.shown("splatDownload"));
  EXPECT_TRUE(w.button("splatClose")->isEnabled());

  // An empty file ends at once with 0 MB.
  quarlis::testing::writeFile((card + "/VID_0.dido").toStdString(), "");
  Dialog empty(card + "/VID_0.dido", project);
  empty.click("splatDownload");
  ASSERT_TRUE(waitFor([&] { return !empty.d->state().downloading; }));
  EXPECT_TRUE(empty.log().startsWith(QStringLiteral("✅ Downloaded (0 MB).")));
  EXPECT_EQ(QFileInfo(project + "/360/VID_0.dido").size(), 0);
}

// Guards the file already in the project in two cases: a source that cannot be read, and a source
// that is the destination under another path.
TEST(SplatDialog, FailedCopyKeepsAnEarlierImport)
{
  quarlis::testing::TempDir dir;
  const QString project = QString::fromStdString(dir.file("proj"));
  QDir().mkpath(project + "/360");
  const QString earlier = project + "/360/VID_9.dido";
  quarlis::testing::writeFile(earlier.toStdString(), "earlier import");
  // The card's file went away before the copy began.
  Dialog w(QString::fromStdString(dir.file("card/VID_9.dido")), project);
  w.click("splatDownload");
  ASSERT_TRUE(waitFor([&] { return !w.d->state().downloading; }));
  EXPECT_TRUE(w.log().startsWith(QStringLiteral("⚠️ Copy failed: "))) << w.log().toStdString();
  // Without a video the run stays unavailable, and the Download button checked below allows
  // another try.
  EXPECT_FALSE(w.d->state().video);
  EXPECT_EQ(w.d->state().downloadProgress, 0.0);
  EXPECT_EQ(quarlis::testing::readFile(earlier.toStdString()), "earlier import");
  EXPECT_FALSE(QFileInfo::exists(earlier + ".part"));
  EXPECT_TRUE(w.shown("splatDownload"));

  // The project reached through a link: the source is the destination
  // itself, which stays whole.
  const QString alias = QString::fromStdString(dir.file("alias"));
  // The same file now has two paths, one through the link. Opening the destination for writing in
  // the usual way would empty the source before it was read.
  ASSERT_TRUE(QFile::link(project, alias));
  Dialog same(earlier, alias);
  // A precondition of this case: the direct path does not count as inside the linked project, so
  // the dialog does offer a copy.
  ASSERT_FALSE(same.d->state().video);
  same.click("splatDownload");
  ASSERT_TRUE(waitFor([&] { return !same.d->state().downloading; }));
  // The state takes the path spelled through the link, as the project folder was given, and not
  // the one the video came with.
  EXPECT_EQ(same.d->state().video, alias + "/360/VID_9.dido");
  EXPECT_EQ(quarlis::testing::readFile(earlier.toStdString()), "earlier import");
}

TEST(SplatDialog, EditOperatorMaskDiscardsBoth)
{
  quarlis::testing::TempDir dir;
  const QString project = QString::fromStdString(dir.file("proj"));
  QDir().mkpath(project + "/360");
  quarlis::testing::writeFile((project + "/360/operator_mask_lens0.png").toStdString(), "m");
  Dialog one(project + "/360/VID_1.dido", project);
  EXPECT_FALSE(one.shown("splatMaskEdit"));  // both masks, or nothing to discard
  // The second mask completes the pair, and a new dialog is opened to see it.
  quarlis::testing::writeFile((project + "/360/operator_mask_lens1.png").toStdString(), "m");
  Dialog w(project + "/360/VID_1.dido", project);
  ASSERT_TRUE(w.shown("splatMaskEdit"));
  saveScreenshot(w.d.get(), QStringLiteral("splat_dialog_masks"));
  w.click("splatMaskEdit");
  EXPECT_FALSE(QFileInfo::exists(project + "/360/operator_mask_lens0.png"));
  EXPECT_FALSE(QFileInfo::exists(project + "/360/operator_mask_lens1.png"));
  EXPECT_FALSE(w.shown("splatMaskEdit"));
  // Read from the bottom up: the previews are announced first, then the request to circle the
  // operator, so discarding the masks leads straight on to drawing new ones.
  EXPECT_EQ(w.log(), QStringLiteral("Circle the operator\n🖌 Preparing previews (2 lenses)…"));
}

}  // namespace
}  // namespace quarlis::app
