// The tour screen under a real X server: its web view loads the page and the
// panorama library from the tour server, the link goes to the clipboard, the
// browser button opens the folder, and a serving failure is shown as text.
#include "app/tours/visite360_view.h"

#include "app/common/loopback_server.h"
#include "app/core/loc.h"
#include "app/tours/visite360.h"
#include "app/tours/visite360_page.h"

#include "testing/qt/widget_test.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>
#include <QWebEngineView>

#include <gtest/gtest.h>

using quarlis::app::Loc;
using quarlis::app::Visite360;
using quarlis::app::Visite360Page;
using quarlis::app::Visite360View;

namespace {

// Runs the event loop in slices of 50 ms until the condition holds or the time is up. The
// condition is asked once more at the end, so one that came true during the last slice still
// counts.
bool waitFor(const std::function<bool()>& done, int ms)
{
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms)
    QTest::qWait(50);
  return done();
}

TEST(TourView, ShowsTheServedTour)
{
  // Set before the view is built, because the address and the texts checked below depend on the
  // language.
  Loc::instance().setLang("en");
  QTemporaryDir dir;
  const QString tour = dir.path() + "/Visite virtuelle";
  QDir().mkpath(tour);
  // Twice as wide as high, the shape of a full equirectangular panorama.
  QImage pano(512, 256, QImage::Format_RGB32);
  pano.fill(QColor(90, 140, 200));
  ASSERT_TRUE(pano.save(tour + "/eq00000.jpg", "JPEG"));
  QFile nodes(tour + "/nodes.json");
  ASSERT_TRUE(nodes.open(QIODevice::WriteOnly));
  nodes.write(R"({"nodes":[{"img":"eq00000.jpg","p":[0,0,1.6],"q":[0.5,-0.5,0.5,-0.5]}]})");
  nodes.close();
  Visite360Page::ecrire(tour);

  QStringList served;
  // Keeps only the paths answered with 200. The callback holds the local list by reference, hence
  // the reset to null further down.
  Visite360::journal() = [&](const QString& path, int status) {
    if (status == 200)
      served << path;
  };
  Visite360View* view = Visite360View::montrer(nullptr, tour, QStringLiteral("Essai"));
  QStringList opened;
  // Only the browser opener is replaced; serve keeps its default, so the address comes from the
  // real server.
  view->openInBrowser = [&](const QString& folder) {
    opened << folder;
    return QString();
  };
  // Waiting runs the event loop, which is what starts the queued demarrer; before this the view
  // has neither address nor web view.
  EXPECT_TRUE(waitFor([&] { return served.contains("index.html") && served.contains("pannellum.js"); }, 60000))
      << served.join(',').toStdString();
  const QUrl url(view->url());
  EXPECT_EQ(url.host(), "127.0.0.1");
  EXPECT_EQ(url.path(), "/index.html");
  EXPECT_EQ(QUrlQuery(url).queryItemValue("lang"), "en");
  EXPECT_EQ(QUrlQuery(url).queryItemValue("k"), Visite360::serveur()->token());
  ASSERT_NE(view->webView(), nullptr);
  EXPECT_EQ(view->findChild<QLabel*>("title")->text(), "Essai");
  // The page's own requests carry the cookie, not the token.
  EXPECT_TRUE(waitFor([&] { return served.contains("warp.js"); }, 30000)) << served.join(',').toStdString();
  EXPECT_TRUE(waitFor([&] { return served.contains("eq00000.jpg"); }, 30000));
  quarlis::testing::saveScreenshot(view, "visite360_view");

  auto* copy = view->findChild<QToolButton*>("copyLink");
  ASSERT_TRUE(copy && copy->isVisible());
  EXPECT_EQ(copy->toolTip(), "Copy the link");
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), view->url());
  QTest::mouseClick(view->findChild<QToolButton*>("openBrowser"), Qt::LeftButton);
  // The opener receives the folder, not the address.
  EXPECT_EQ(opened, QStringList{tour});
  view->close();
  Visite360::journal() = nullptr;

  // Closing the screen leaves the server; the same folder gets the same address.
  ASSERT_NE(Visite360::serveur(), nullptr);
  EXPECT_EQ(Visite360::adresse(tour), view->url());

  // Without a title the label falls back to the translated default, checked below.
  auto* failing = new Visite360View(tour, std::nullopt);
  // This view has no parent, so close() is what gets it deleted.
  failing->setAttribute(Qt::WA_DeleteOnClose);
  // Replaced before the event loop turns again, and so before demarrer calls it.
  failing->serve = [](const QString&) -> QString { throw std::runtime_error("adresse indisponible"); };
  failing->show();
  EXPECT_TRUE(waitFor([&] { return !failing->erreur().isEmpty(); }, 5000));
  EXPECT_EQ(failing->erreur(), "adresse indisponible");
  EXPECT_EQ(failing->findChild<QLabel*>("error")->text(), "Publishing failed: adresse indisponible");
  EXPECT_EQ(failing->findChild<QLabel*>("title")->text(), "360 virtual tour");
  EXPECT_FALSE(failing->findChild<QToolButton*>("copyLink")->isVisible());
  EXPECT_EQ(failing->webView(), nullptr);
  quarlis::testing::saveScreenshot(failing, "visite360_view_failed");
  failing->close();
  // The server outlives the views, so the test stops it itself.
  Visite360::arreter();
}

}  // namespace
