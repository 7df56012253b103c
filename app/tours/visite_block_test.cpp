// The tour block offscreen: hidden without a tour, its counts, opening,
// the publishing states with their percent (redrawn once per whole
// percent), the copy button after a success, the failure texts, a block
// gone before its publication ends, and one publication through the fake
// service.
#include "app/tours/visite_block.h"

#include "app/cloud/cloud_splat.h"
#include "app/common/cloud_request.h"
#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/qt/widget_test.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::waitFor;

// Makes the missing folders and fills the file with the given number of bytes. A failed ASSERT
// leaves only this helper; the calling test goes on.
void write(const QString& path, qint64 bytes)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(bytes, 'x'));
}

template <class T>
T* child(QWidget* root, const char* name)
{
  // Gives null when no child of that type has the name.
  return root->findChild<T*>(QLatin1String(name));
}

// Asks whether the widget would be seen with its window open, so a hidden parent row counts as
// hidden. A null widget counts as not shown.
bool shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

QString snack(QWidget* anchor)
{
  // No message gives an empty string, so a test can also check that nothing was said.
  SnackBar* s = SnackBar::current(anchor);
  return s ? s->text() : QString();
}

// Gives each test its own scan with a tour of three panoramas, and a window to put blocks in. The
// blocks made by block() do not publish: they record the call and leave its progress callback and
// its promise in the fixture, so the test decides when a publication moves on and how it ends.
class VisiteBlockTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    quarlis::testing::useDarkTheme();
    Loc::instance().setLang(QStringLiteral("en"));
    scan = tmp.path() + QStringLiteral("/Chapelle");
    tour = scan + QStringLiteral("/Visite virtuelle");
    // The three pictures below add up to 1,572,864 bytes, exactly 1.5 MiB; these 1000 bytes bring
    // the sum just above it, which is shown as 2 MB.
    write(tour + "/index.html", 1000);
    write(tour + "/eq00001.jpg", 700000);
    write(tour + "/eq00002.jpg", 700000);
    write(tour + "/eq00003.jpg", 172864);  // 1.5 MiB in all, rounded up
    // This name and the next resemble the panoramas' but must not be counted; being empty, they
    // leave the size alone.
    write(tour + "/pano.jpg", 0);
    write(tour + "/eq00001.JPG.depth", 0);
    host.resize(620, 200);
    // The stretch stays last and keeps a block inserted at position 0 at the top.
    column->addStretch(1);
    // The clipboard is shared by the whole process, so a text left by an earlier test could
    // satisfy a check here.
    QGuiApplication::clipboard()->clear();
  }

  // A block in the window whose publication the test ends by hand.
  VisiteBlock* block()
  {
    auto* b = new VisiteBlock(scan, &host);
    column->insertWidget(0, b);
    // Only the latest publication can be steered: a new click overwrites both the callback and the
    // promise.
    b->publish = [this](const QString& folder, const QString& name, std::function<void(double)> onProgress) {
      published << folder + '|' + name;
      progress = std::move(onProgress);
      pending = cloud::promise<QString>();
      return pending->future();
    };
    b->showTour = [this](const QString& folder, const QString& title) { opened << folder + '|' + title; };
    host.show();
    QCoreApplication::processEvents();  // a block added to a shown window shows itself then
    return b;
  }

  // Declared first and so destroyed last, after the window and its blocks.
  QTemporaryDir tmp;
  QString scan, tour;
  QWidget host;
  // Must come after host, whose address its initialiser takes; the window then owns the layout.
  QVBoxLayout* column = new QVBoxLayout(&host);
  QStringList published, opened;
  std::function<void(double)> progress;
  std::shared_ptr<QPromise<QString>> pending;
};

TEST_F(VisiteBlockTest, HiddenWithoutATourAndCountedAfresh)
{
  // The pictures stay in place: losing the index page alone is enough for the folder to stop
  // counting as a tour.
  QFile::remove(tour + "/index.html");
  VisiteBlock* b = block();
  EXPECT_FALSE(shown(b));
  EXPECT_TRUE(host.isVisible());  // and no window of its own
  EXPECT_FALSE(b->isWindow());

  write(tour + "/index.html", 1000);
  // The block does not watch the folder, so a change on disk shows only after a refresh.
  b->refresh();
  ASSERT_TRUE(shown(b));
  EXPECT_EQ(child<QLabel>(b, "visiteTitle")->text(), "360 virtual tour");
  EXPECT_EQ(child<QLabel>(b, "visiteSub")->text(),
            "3 panoramas placed by the lidar · 2 MB · click to measure distances and areas");
  EXPECT_TRUE(shown(child<QPushButton>(b, "visiteOpen")));
  EXPECT_TRUE(shown(child<QPushButton>(b, "visitePublish")));
  EXPECT_FALSE(shown(child<QPushButton>(b, "visiteCopy")));
  EXPECT_FALSE(shown(child<QLabel>(b, "visitePublishing")));
  saveScreenshot(&host, "visite_block_idle_en");

  // Three MiB more make 4,719,592 bytes, a little over 4.5 MiB, shown as 5 MB.
  write(tour + "/eq00004.jpg", 3 * 1048576);
  b->refresh();
  EXPECT_TRUE(child<QLabel>(b, "visiteSub")->text().startsWith("4 panoramas placed by the lidar · 5 MB"));

  QTest::mouseClick(child<QPushButton>(b, "visiteOpen"), Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{tour + "|Chapelle"});
}

TEST_F(VisiteBlockTest, PublishingThenCopy)
{
  VisiteBlock* b = block();
  QTest::mouseClick(child<QPushButton>(b, "visitePublish"), Qt::LeftButton);
  // The click calls publish directly, so the record can be checked without waiting.
  ASSERT_EQ(published, QStringList{tour + "|Chapelle"});
  EXPECT_TRUE(b->publishing());
  EXPECT_FALSE(shown(child<QPushButton>(b, "visitePublish")));
  auto* text = child<QLabel>(b, "visitePublishing");
  auto* bar = child<QProgressBar>(b, "visiteProgress");
  EXPECT_TRUE(shown(text));
  EXPECT_EQ(text->text(), "Publishing… 0%");

  // Redrawn once per whole percent: the second report of 43 % keeps the first.
  struct Step {
    double fraction;
    // What publishProgress() must return after the report, which differs from the fraction sent
    // when the report is dropped.
    double kept;
    const char* text;
  } steps[] = {{0.437, 0.437, "Publishing… 43%"}, {0.4399, 0.437, "Publishing… 43%"}, {0.874, 0.874, "Publishing… 87%"},
               {1.0, 1.0, "Publishing… 100%"}};
  for (const Step& s : steps) {
    // The callback redraws before it returns, so the label and the bar can be read at once.
    progress(s.fraction);
    EXPECT_EQ(b->publishProgress(), s.kept) << s.fraction;
    EXPECT_EQ(text->text(), s.text) << s.fraction;
    // The bar follows the kept fraction: it stands at 437 after 0.437 and still does after 0.4399.
    EXPECT_EQ(bar->value(), int(std::lround(s.kept * 1000))) << s.fraction;
    if (s.fraction == 0.874)
      saveScreenshot(&host, "visite_block_publishing_en");
  }

  cloud::resolve(pending, QStringLiteral("https://tours.example/v/chapelle"));
  // The steps after the promise run from the event loop. The flag falls in the last of them, so
  // the checks below need no waiting of their own.
  ASSERT_TRUE(waitFor([&] { return !b->publishing(); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://tours.example/v/chapelle");
  EXPECT_EQ(b->publishedUrl(), "https://tours.example/v/chapelle");
  EXPECT_EQ(snack(b), "Tour published. The link has been copied.  https://tours.example/v/chapelle");
  auto* copy = child<QPushButton>(b, "visiteCopy");
  ASSERT_TRUE(shown(copy));
  EXPECT_EQ(copy->text(), "Copy the link");
  EXPECT_TRUE(shown(child<QPushButton>(b, "visitePublish")));
  saveScreenshot(&host, "visite_block_published_en");

  QGuiApplication::clipboard()->clear();
  // Removes the first message, so that the next check cannot read it by mistake.
  delete SnackBar::current(b);
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://tours.example/v/chapelle");
  EXPECT_EQ(snack(b), "https://tours.example/v/chapelle");

  // A second publication that fails keeps the address of the first.
  QTest::mouseClick(child<QPushButton>(b, "visitePublish"), Qt::LeftButton);
  // The click has put a new promise in pending, so this rejects the second publication.
  cloud::reject(pending, QStringLiteral("reseau"));
  ASSERT_TRUE(waitFor([&] { return !b->publishing(); }));
  EXPECT_EQ(b->publishedUrl(), "https://tours.example/v/chapelle");
  EXPECT_TRUE(shown(copy));
}

TEST_F(VisiteBlockTest, FailuresAreShownAsTheyCome)
{
  struct Case {
    const char* lang;
    QString error;
    // The error text is passed on untranslated; only the sentence around it follows the language.
    QString shown;
  } cases[] = {
      {"en", "compte_requis", "Publishing failed: compte_requis"},
      {"en", "reseau", "Publishing failed: reseau"},
      {"fr", "HTTP 502", "Échec de la publication : HTTP 502"},
      {"en", "visite_vide", "Publishing failed: visite_vide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    // Set before the block is built, since it takes its labels from the current language.
    Loc::instance().setLang(QString::fromLatin1(c.lang));
    VisiteBlock* b = block();
    QTest::mouseClick(child<QPushButton>(b, "visitePublish"), Qt::LeftButton);
    cloud::reject(pending, c.error);
    ASSERT_TRUE(waitFor([&] { return !b->publishing(); }));
    EXPECT_EQ(snack(b), c.shown);
    EXPECT_FALSE(b->publishedUrl());
    EXPECT_FALSE(shown(child<QPushButton>(b, "visiteCopy")));
    EXPECT_TRUE(shown(child<QPushButton>(b, "visitePublish")));
    if (c.error == "HTTP 502")
      saveScreenshot(&host, "visite_block_failed_fr");
    // The window would otherwise keep the block of each case in its column.
    delete b;
  }
}

TEST_F(VisiteBlockTest, BlockGoneBeforeTheEnd)
{
  VisiteBlock* b = block();
  QTest::mouseClick(child<QPushButton>(b, "visitePublish"), Qt::LeftButton);
  delete b;
  // The fixture still holds the callback of the deleted block; its guarded pointer is null by now,
  // so the call returns without touching anything.
  progress(0.5);  // nothing to redraw
  cloud::resolve(pending, QStringLiteral("https://tours.example/v/late"));
  // The address still reaches the clipboard; nothing is shown.
  EXPECT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text() == "https://tours.example/v/late"; }));
  EXPECT_EQ(snack(&host), QString());
}

// Through the real publication and the fake service: the block ends with
// the address the service gave.
TEST_F(VisiteBlockTest, PublishedThroughTheService)
{
  FakeCloud& fake = quarlis::testing::sharedFakeCloud();
  qputenv("QUARLIS_API", fake.scriptUrl().toUtf8());
  awaitFuture(DidazEvidi::setToken(fake.account.token));
  fake.script("tour_publish", FakeCloud::json({{"ok", true}, {"url", "https://tours.example/v/41"}}));
  // Not made with block(), which would replace the real publication.
  auto* b = new VisiteBlock(scan, &host);
  column->insertWidget(0, b);
  host.show();
  QTest::mouseClick(child<QPushButton>(b, "visitePublish"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !b->publishing(); }, 60000));
  EXPECT_EQ(b->publishedUrl(), "https://tours.example/v/41");
  ASSERT_EQ(fake.requests("tour_publish").size(), 1u);
  // In a multipart body a blank line separates a part's headers from its value, so this matches a
  // field whose value is exactly the scan's name.
  EXPECT_TRUE(fake.requests("tour_publish").front().body.contains("\r\n\r\nChapelle\r\n"));

  awaitFuture(DidazEvidi::logout());
  QTest::mouseClick(child<QPushButton>(b, "visitePublish"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !b->publishing(); }, 60000));
  EXPECT_EQ(snack(b), "Publishing failed: compte_requis");
  // Still one request: without an account the second publication failed before anything was sent.
  EXPECT_EQ(fake.requests("tour_publish").size(), 1u);
}

}  // namespace
}  // namespace quarlis::app
