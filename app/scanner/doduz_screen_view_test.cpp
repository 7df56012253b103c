// The remote screen view in a real X server, against x11vnc on a private
// Xvfb as the scanner runs it, with its own clock moved by the test; the
// screen server's start through a fake adb, in a network namespace of the
// test's own.
#include "app/scanner/doduz_screen_view.h"

#include "app/core/loc.h"
#include "app/scanner/doduz_installer.h"
#include "app/scanner/doduz_rfb_client.h"
#include "testing/fakeadb/fake_adb.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/qt/x_display.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using quarlis::testing::awaitFuture;
using quarlis::testing::Child;
using quarlis::testing::FakeAdb;
using quarlis::testing::freeDisplay;
using quarlis::testing::freePort;
using quarlis::testing::mouseAt;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;
using quarlis::testing::waitForPort;

// The view's clock, moved by the tests.
std::atomic<qint64> fakeNow{0};

class ScreenView : public ::testing::Test {
 protected:
  void SetUp() override
  {
    quarlis::testing::useDarkTheme();
    fakeNow = 0;
    DoduzScreenView::setClock([] { return fakeNow.load(); });
    Loc::instance().setLang("en");
  }
};

TEST(ScreenViewMaths, EasingAndPointerPlaces)
{
  struct Ease {
    qint64 ms;
    int percent;
  };
  // About 24 % after one second, 73 after five, 91 after ten, 96 after fifteen.
  for (const Ease& e : {Ease{0, 0}, Ease{1000, 24}, Ease{5000, 73}, Ease{10000, 91}, Ease{15000, 96}, Ease{600000, 97}}) {
    SCOPED_TRACE(e.ms);
    EXPECT_EQ(std::lround(DoduzScreenView::easedProgress(e.ms) * 100), e.percent);
  }
  EXPECT_LT(DoduzScreenView::easedProgress(60000), 0.97);

  struct Place {
    QPointF at;
    QSizeF area;
    QSize frame;
    QPoint expected;
  };
  const Place places[] = {
      {{100, 0}, {1000, 600}, {800, 600}, {0, 0}},        // left margin's edge
      {{950, 300}, {1000, 600}, {800, 600}, {850, 300}},  // beyond the picture: the client clamps
      {{50, 300}, {1000, 600}, {800, 600}, {-50, 300}},
      {{400, 150}, {800, 800}, {800, 600}, {400, 50}},    // letterboxed top and bottom
      {{200, 150}, {400, 300}, {800, 600}, {400, 300}},   // scaled down by two
      {{1, 1}, {400, 300}, {800, 600}, {2, 2}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(QStringLiteral("%1,%2").arg(p.at.x()).arg(p.at.y()).toStdString());
    EXPECT_EQ(DoduzScreenView::framebufferPoint(p.at, p.area, p.frame), p.expected);
  }
}

// An X client painting the whole screen, then saying so.
const char kPainter[] = R"(
import tkinter as tk
root = tk.Tk()
root.overrideredirect(True)
root.geometry('800x600+0+0')
c = tk.Canvas(root, width=800, height=600, highlightthickness=0, bd=0, bg='#3060a0')
c.pack()
c.create_rectangle(0, 0, 100, 100, fill='#ffffff', outline='')
root.update()
print('ready', flush=True)
root.mainloop()
)";

// x11vnc on a private 800 × 600 Xvfb, as the scanner starts it (full size here).
struct VncScreen {
  QString display = QStringLiteral(":%1").arg(freeDisplay());
  int port = freePort();
  QString password = QStringLiteral("Vw4nQ8zT");
  quarlis::testing::TempDir dir;
  std::unique_ptr<Child> xvfb, server;
  bool start()
  {
    const std::string file = dir.file("vncpw");
    quarlis::testing::writeFile(file, password.toStdString() + "\n");
    xvfb = std::make_unique<Child>("Xvfb", QStringList{display, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    if (!waitFor([&] { return QFile::exists("/tmp/.X11-unix/X" + display.mid(1)); }, 10000))
      return false;
    server = std::make_unique<Child>(
        "x11vnc", QStringList{"-display", display, "-rfbport", QString::number(port), "-localhost", "-shared", "-forever",
                              "-noxdamage", "-quiet", "-passwdfile", "rm:" + QString::fromStdString(file)});
    return waitForPort(port);
  }
};

TEST_F(ScreenView, HandedOverClientRevealsAfterOneMoreFrame)
{
  VncScreen vnc;
  ASSERT_TRUE(vnc.start()) << "x11vnc (Debian package x11vnc) or Xvfb does not start";
  // The scanner's screen: blue, with a white square at the top left.
  Child drawer("/usr/bin/python3", {"-c", kPainter}, vnc.display);
  ASSERT_EQ(drawer.line(), QByteArray("ready")) << "python3-tk";
  RfbClient client("127.0.0.1", vnc.port, vnc.password);
  client.connect();
  ASSERT_TRUE(waitFor([&] { return !client.image().isNull(); }, 15000)) << client.lastError().toStdString();
  auto installer = std::make_shared<DoduzInstaller>();
  {
    // The clock stands still: only a fresh frame can reveal the picture.
    DoduzScreenView view("127.0.0.1", installer, &client);
    view.resize(1000, 700);
    view.show();
    ASSERT_TRUE(waitFor([&] { return view.ready(); }, 20000));
    EXPECT_FALSE(view.failed());
    EXPECT_EQ(view.client(), &client);
    // The warm-up's last event: the button released at (2, 2).
    EXPECT_EQ(mouseAt(vnc.display), "x:2 y:2");

    // An 800 × 600 framebuffer in a 1000 × 600 area.
    QWidget* area = view.pictureArea();
    view.resize(1000, 600 + area->y() + (view.height() - area->y() - area->height()));
    ASSERT_TRUE(waitFor([&] { return area->size() == QSize(1000, 600); })) << area->width() << "x" << area->height();
    QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(100, 0));
    EXPECT_TRUE(waitFor([&] { return mouseAt(vnc.display) == "x:0 y:0"; })) << mouseAt(vnc.display).toStdString();
    QTest::mouseClick(area, Qt::RightButton, {}, QPoint(950, 300));
    EXPECT_TRUE(waitFor([&] { return mouseAt(vnc.display) == "x:799 y:300"; })) << mouseAt(vnc.display).toStdString();
    QTest::mouseMove(area, QPoint(500, 300));
    EXPECT_TRUE(waitFor([&] { return mouseAt(vnc.display) == "x:400 y:300"; })) << mouseAt(vnc.display).toStdString();
    // Scaled to fit, centred on black: margins of 100 pixels on both sides.
    const QImage shot = QImage(saveScreenshot(&view, "doduz_screen_view_ready"));
    auto at = [&](int x, int y) { return shot.pixelColor(area->mapTo(&view, QPoint(x, y))); };
    EXPECT_EQ(at(50, 300), QColor(Qt::black));
    EXPECT_EQ(at(950, 300), QColor(Qt::black));
    EXPECT_EQ(at(500, 300), QColor(0x30, 0x60, 0xa0));
    EXPECT_EQ(at(150, 50), QColor(Qt::white));
  }
  // The set-up page's connection stays open for the next opening.
  QTest::qWait(200);
  EXPECT_TRUE(client.connected());
  client.dispose();
}

TEST_F(ScreenView, LoadingEasesThenAClientThatNeverConnectsFails)
{
  for (const char* lang : {"en", "fr", "de"}) {
    SCOPED_TRACE(lang);
    Loc::instance().setLang(lang);
    fakeNow = 0;
    // Never connected: no image, no framebuffer size.
    RfbClient client("127.0.0.1", 1, std::nullopt);
    DoduzScreenView view("127.0.0.1", std::make_shared<DoduzInstaller>(), &client);
    view.resize(900, 600);
    view.show();
    auto* percent = view.findChild<QLabel*>("percent");
    ASSERT_TRUE(percent);
    struct Step {
      qint64 ms;
      const char* shown;
    };
    for (const Step& s : {Step{1000, "24 %"}, Step{5000, "73 %"}, Step{10000, "91 %"}}) {
      fakeNow = s.ms;
      EXPECT_TRUE(waitFor([&] { return percent->text() == s.shown; })) << percent->text().toStdString();
    }
    saveScreenshot(&view, QStringLiteral("doduz_screen_view_loading_%1").arg(lang));
    // Pointer input before a connection has no effect (and no harm).
    QTest::mouseClick(view.pictureArea(), Qt::LeftButton, {}, QPoint(5, 5));
    // Both waits run out: the failure text.
    ASSERT_TRUE(waitFor([&] {
      fakeNow += 1000;
      return view.failed();
    }, 20000));
    EXPECT_FALSE(view.ready());
    auto* failed = view.findChild<QLabel*>("failedText");
    EXPECT_TRUE(failed->isVisible());
    EXPECT_EQ(failed->text(), tr("rv_screen_failed"));
    saveScreenshot(&view, QStringLiteral("doduz_screen_view_failed_%1").arg(lang));
  }
  Loc::instance().setLang("en");
}

// A VNC port that greets as RFB 3.8 and notes who answered the greeting as
// a client would (the screen server's probes only connect and leave).
class GreetingPort : public QObject {
 public:
  GreetingPort()
  {
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 5900));
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = m_server.nextPendingConnection()) {
        s->write("RFB 003.008\n");
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (s->readAll().startsWith("RFB "))
            ++clients;
        });
      }
    });
  }
  int clients = 0;

 private:
  QTcpServer m_server;
};

TEST_F(ScreenView, StartsItsOwnClientOrNoneWhenClosedMeanwhile)
{
  quarlis::testing::sharedFakeCloud();
  FakeAdb fake;
  fake.on({"kill-server", ""});
  fake.on({"connect 127\\.0\\.0\\.1:5555", "connected to 127.0.0.1:5555\n", "", 0, 1500});
  fake.on({"-s 127\\.0\\.0\\.1:5555 get-state", "device\n"});
  fake.on({"-s 127\\.0\\.0\\.1:5555 push .*", ""});
  fake.on({"-s 127\\.0\\.0\\.1:5555 shell .*", ""});
  GreetingPort port;

  // Kept open: the view's own client answers the greeting, and goes with the view.
  {
    auto installer = std::make_shared<DoduzInstaller>();
    DoduzScreenView view("127.0.0.1", installer, nullptr);
    view.show();
    ASSERT_TRUE(waitFor([&] { return port.clients == 1; }, 20000));
    EXPECT_NE(view.client(), nullptr);
  }

  // Closed while the start runs: the start ends, and nobody connects.
  auto installer = std::make_shared<DoduzInstaller>();
  auto* view = new DoduzScreenView("127.0.0.1", installer, nullptr);
  view->show();
  QTest::qWait(200);
  delete view;
  const auto access = awaitFuture(installer->startScreen("127.0.0.1"));
  EXPECT_TRUE(access.has_value());
  QTest::qWait(1000);
  EXPECT_EQ(port.clients, 1);
}

}  // namespace
}  // namespace quarlis::app
