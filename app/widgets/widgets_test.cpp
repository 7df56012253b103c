/*
 * Tests the widgets as a user meets them: the contrast of the theme's colours, the glyphs of the
 * icon font, the messages over a window, the answers of the confirm dialog and the position of
 * several dialogs. The message tests share a fixture that applies the theme and shows an 800 by
 * 500 window. Removal through deleteLater() needs the event loop, so those checks wait for a
 * condition instead of testing it at once.
 */
#include "app/widgets/dialogs.h"
#include "app/plan/plan_pdf.h"
#include "app/core/consent_manager.h"
#include "app/core/prefs.h"
#include "app/cloud/cloud_project_dialogs.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/icons.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"

#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace quarlis::app {
namespace {

using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Relative luminance, from 0 for black to 1 for white: the channels are made linear before they
// are weighted.
double luminance(const QColor& c)
{
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The order of the arguments does not matter. Black against white gives 1.05 / 0.05 = 21, and
// equal colours give 1.
double contrast(const QColor& a, const QColor& b)
{
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(Theme, DarkSchemeFromTheTealSeedIsReadable)
{
  const ColourScheme s = darkScheme();
  const QColor seed = QColor::fromRgba(seedColour);
  // The accent keeps the seed's hue; the error colours are red.
  for (const QColor& c : {s.primary, s.primaryContainer, s.onPrimaryContainer}) {
    SCOPED_TRACE(c.name().toStdString());
    // A plain difference is enough here: the seed's hue is 180 degrees, far from the wrap at 360.
    EXPECT_LT(std::abs(c.hslHue() - seed.hslHue()), 12);
  }
  // Red lies on both sides of the wrap, so hues just above 0 and just below 360 are accepted.
  EXPECT_TRUE(s.error.hslHue() < 20 || s.error.hslHue() > 340) << s.error.name().toStdString();
  struct Pair {
    const char* name;
    QColor fg, bg;
    double atLeast;
  };
  // The last number is the least contrast ratio accepted: 7 for the main text, 4.5 for the other
  // pairs.
  const Pair pairs[] = {
      {"text on surface", s.onSurface, s.surface, 7},
      {"muted text on surface", s.onSurfaceVariant, s.surface, 4.5},
      {"on primary", s.onPrimary, s.primary, 4.5},
      {"on primary container", s.onPrimaryContainer, s.primaryContainer, 4.5},
      {"on error", s.onError, s.error, 4.5},
      {"primary on surface", s.primary, s.surface, 4.5},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_GE(contrast(p.fg, p.bg), p.atLeast);
  }
  // A dark theme: surfaces darker than their outlines, outlines darker than text.
  EXPECT_LT(luminance(s.surface), luminance(s.outlineVariant));
  EXPECT_LT(luminance(s.outlineVariant), luminance(s.outline));
  EXPECT_LT(luminance(s.outline), luminance(s.onSurface));
}

TEST(Icons, TheMaterialFontDrawsGlyphs)
{
  // The checks below need the real font; with a fallback font they would judge other shapes.
  ASSERT_TRUE(loadIconFont()) << "install fonts-material-design-icons-iconfont";
  const QImage close = materialIcon("close", Qt::white).pixmap(24, 24).toImage();
  const QImage folder = materialIcon("folder_open", Qt::white).pixmap(24, 24).toImage();
  // Counts the pixels more than half opaque. The lower bound catches an empty icon, the upper one
  // (288 of 576) a solid box.
  int inked = 0;
  for (int y = 0; y < close.height(); ++y)
    for (int x = 0; x < close.width(); ++x)
      inked += qAlpha(close.pixel(x, y)) > 128;
  EXPECT_GT(inked, 20);
  EXPECT_LT(inked, 24 * 24 / 2);  // a cross, not a filled box
  // Two names giving the same picture would mean that the name is not turned into its own glyph.
  EXPECT_NE(close, folder);
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    applyDarkTheme(*qApp);
    window.resize(800, 500);
    window.show();
  }
  QWidget window;
};

TEST_F(MessagesTest, SnackBarShowsOneAtATimeWithACloseIcon)
{
  SnackBar::show(&window, "first");
  // A duration of 0 starts no timer, so this bar cannot vanish during the checks.
  SnackBar* bar = SnackBar::show(&window, "Le nuage est prêt", 0);
  ASSERT_TRUE(bar);
  // Holds without waiting because show() deletes the earlier bar immediately.
  EXPECT_EQ(window.findChildren<SnackBar*>().size(), 1);
  EXPECT_EQ(SnackBar::current(&window)->text(), "Le nuage est prêt");
  // The bar ends 16 pixels above the foot: in a window 500 high its bottom row is 483, above the
  // limit of 460.
  EXPECT_GE(bar->geometry().bottom(), window.height() - 40);
  auto* close = bar->findChild<QToolButton*>("snackbarClose");
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->isVisible());
  EXPECT_FALSE(close->icon().isNull());
  saveScreenshot(&window, "widgets_snackbar");
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(waitFor([&] { return SnackBar::current(&window) == nullptr; }));

  SnackBar::show(&window, "brief", 50);
  EXPECT_TRUE(waitFor([&] { return SnackBar::current(&window) == nullptr; }, 2000));
}

TEST_F(MessagesTest, BannerReplacesTheOneShownAndActionsCloseIt)
{
  Banner::show(&window, "old");
  int clicked = 0;
  Banner* banner = Banner::show(&window, "Nouvelle version disponible", {{"Plus tard", [&] { ++clicked; }}});
  ASSERT_TRUE(banner);
  EXPECT_EQ(window.findChildren<Banner*>().size(), 1);
  EXPECT_EQ(banner->y(), 0);
  EXPECT_EQ(banner->width(), window.width());
  saveScreenshot(&window, "widgets_banner");
  auto buttons = banner->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  // The click runs the action synchronously, so the count can be read at once, whereas the banner
  // goes later.
  EXPECT_EQ(clicked, 1);
  EXPECT_TRUE(waitFor([&] { return Banner::current(&window) == nullptr; }));
}

TEST_F(MessagesTest, ConfirmDialogAnswersOnlyTrueForItsConfirmButton)
{
  struct Case {
    const char* name;
    std::function<void(ConfirmDialog*)> act;
    bool expected;
  };
  const Case cases[] = {
      {"confirm", [](ConfirmDialog* d) { QTest::mouseClick(d->confirmButton(), Qt::LeftButton); }, true},
      {"cancel", [](ConfirmDialog* d) { QTest::mouseClick(d->cancelButton(), Qt::LeftButton); }, false},
      {"escape", [](ConfirmDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {"closed", [](ConfirmDialog* d) { d->close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty, so a dialog that gives no answer is told apart from one that answers false.
    std::optional<bool> answer;
    // The QPointer becomes null when the dialog is deleted, which the last check of the loop waits
    // for.
    QPointer<ConfirmDialog> dialog =
        ConfirmDialog::ask(&window, {"Supprimer ?", "Le fichier sera supprimé.", "Annuler", "Supprimer", true},
                           [&](bool yes) { answer = yes; });
    ASSERT_TRUE(waitFor([&] { return dialog->isVisible(); }));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->confirmButton()->property("role").toString(), "danger");
    // Compared as a std::string because `name` is a plain pointer, for which == would compare
    // addresses.
    if (std::string(c.name) == "confirm")
      saveScreenshot(dialog, "widgets_confirm_dialog");
    c.act(dialog);
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.expected);
    EXPECT_TRUE(waitFor([&] { return dialog.isNull(); }));
  }
}

}  // namespace
}  // namespace quarlis::app

namespace quarlis::app {
namespace {

// The dialogs open centred on the window they belong to, whatever their
// texts make of their height once laid out.
TEST(Dialogs, CentredOnTheirWindow)
{
  QWidget window;
  window.setGeometry(140, 90, 1280, 800);
  // Sits well off the middle: its centre is at (1000, 650) in the window and the window's at (640,
  // 400), so a dialog centred on the widget passed to it would fail.
  auto* inner = new QWidget(&window);
  inner->setGeometry(900, 600, 200, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTemporaryDir root;
  // For a dialog whose opener does not hand it over: finds it by object name among the visible
  // top-level windows, or gives null.
  auto topLevelNamed = [](const char* name) -> QDialog* {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String(name) && w->isVisible())
        return qobject_cast<QDialog*>(w);
    return nullptr;
  };
  auto centred = [&](QWidget* dialog) {
    // Lets pending layout and move events run before the position is read.
    QCoreApplication::processEvents();
    // Both frames are compared with their decorations, and two pixels either way are allowed for
    // rounding.
    const QPoint off = dialog->frameGeometry().center() - window.frameGeometry().center();
    return std::abs(off.x()) <= 2 && std::abs(off.y()) <= 2;
  };
  // The confirm text is 200 letters with every fifth turned into a space, so it can wrap over
  // several lines and change the dialog's height.
  const struct {
    const char* name;
    std::function<QDialog*()> open;
  } cases[] = {
      {"confirm", [&] { return ConfirmDialog::ask(inner, {QStringLiteral("Title"), QString(200, 'b').replace("bbbbb", "bbbb "), QStringLiteral("OK"), QStringLiteral("No")}, {}); }},
      {"plan paper", [&] {
         auto* d = new PlanPdfDialog(inner, false, true, false);
         d->open();
         return static_cast<QDialog*>(d);
       }},
      {"new project", [&] {
         // Points the download root at the temporary directory, which is removed when the test
         // ends.
         Prefs::setValue(QStringLiteral("cloud_download_root"), root.path());
         (void)createProjectFor(inner, QStringLiteral("Maison des Lilas, relevé du rez-de-chaussée et de l'étage"));
         return topLevelNamed("newProjectDialog");
       }},
      {"viewer close", [&] {
         auto* d = new ViewerCloseDialog(inner, QStringLiteral("maison-rogne"), QStringLiteral("ply"), {});
         d->open();
         return static_cast<QDialog*>(d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDialog* dialog = c.open();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_TRUE(centred(dialog)) << dialog->frameGeometry().center().x() << "," << dialog->frameGeometry().center().y()
                                 << " against " << window.frameGeometry().center().x() << ","
                                 << window.frameGeometry().center().y();
    // Closed before the next case opens its own dialog.
    dialog->close();
  }
  // The consent question runs its own loop: looked at from inside it.
  bool seen = false, wasCentred = false;
  // Set up before the call below, which does not return until the dialog is answered; the timer
  // fires inside the dialog's own loop.
  QTimer::singleShot(50, [&] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      seen = true;
      wasCentred = centred(d);
      // Declining ends that loop and lets showConsentDialog() return.
      d->findChild<QPushButton*>("consent_decline")->click();
    }
  });
  showConsentDialog(inner);
  // Tells a dialog that was not found from one found off centre.
  EXPECT_TRUE(seen);
  EXPECT_TRUE(wasCentred);
}

}  // namespace
}  // namespace quarlis::app
