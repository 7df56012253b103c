// The viewer's hand-offs: the share flow against the fake service (sign-in
// gate, options, preview size, progress, result actions, service codes, the
// password kept nowhere), the showcase video through the engine and Debian's
// ffmpeg (and stand-in engines and ffmpeg for the failures), and
// CloudCompare (a recording stand-in on PATH, then the real one headless).
#include "app/viewer/viewer_handoffs.h"

#include "app/cloud/cloud_account_dialogs.h"
#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/core/ui_common.h"
#include "app/ffi/talvex.h"
#include "app/viewer/cinema_video.h"
#include "app/viewer/cloudcompare.h"
#include "app/viewer/share_dialogs.h"
#include "app/viewer/viewer_screen.h"
#include "app/widgets/messages.h"
#include "engine/core/common/folder_lock.h"
#include "testing/build_paths.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/video_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// The tests share one service, so its scripts, refusals and request log outlast a test; SetUp
// clears them.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Without a snack bar the text is empty, so a failed expectation shows up as a mismatch rather
// than a null dereference.
QString snackText(QWidget* anchor)
{
  SnackBar* s = SnackBar::current(anchor);
  return s ? s->text() : QString();
}

// A cloud of `n` points on a small grid.
CloudData gridCloud(int64_t n)
{
  CloudData d;
  d.count = n;
  d.positions.resize(size_t(3 * n));
  d.colors.resize(size_t(3 * n));
  for (int64_t i = 0; i < n; ++i) {
    // x runs through 1000 steps, y moves up one step per 1000 points and z cycles over 7 levels:
    // point 2003 is at 0.03, 0.02, 0.1.
    d.positions[size_t(3 * i)] = float(i % 1000) * 0.01f;
    d.positions[size_t(3 * i + 1)] = float(i / 1000 % 1000) * 0.01f;
    d.positions[size_t(3 * i + 2)] = float(i % 7) * 0.1f;
    // Only the first colour channel varies, wrapping at 256; resize left the other two at zero.
    d.colors[size_t(3 * i)] = uint8_t(i);
  }
  // Fixed upper bounds that hold for any n: x and y stop at 9.99 and z at 0.6. A small cloud does
  // not fill them.
  d.max[0] = d.max[1] = 10, d.max[2] = 0.6;
  return d;
}

// The engine as the hand-offs see it: fills of a cloud of `points` points,
// saves recorded (or passed to the real engine).
struct Engine {
  // The fill, save and erase callbacks append under this lock, so the lists stay whole whichever
  // thread calls them.
  std::mutex lock;
  // Read when a callback runs, so a test can change the engine's cloud size after the viewer is
  // made.
  int64_t points = 3000;
  // The limit asked for by each fill, from which the share test checks the two-million cap.
  std::vector<int64_t> fillCaps;
  std::vector<QString> saved;
  // Filled in step with savedHandles: the same index in both lists describes the same save.
  std::vector<int64_t> savedHandles;
  std::vector<int64_t> erased;  // the handles eraser strokes were sent for
  // When true, the save goes to the real engine, so the viewer needs a handle that engine opened.
  bool realSave = false;

  // The callbacks hold this object's address, so it must stay in place and outlive the screen.
  // Viewer sees to that by keeping it as a member and deleting the screen in its destructor's
  // body.
  ViewerEngine make()
  {
    ViewerEngine e;
    e.cloudCount = [this](int64_t) { return points; };
    e.fillCloud = [this](int64_t, int64_t maxN) {
      std::lock_guard g(lock);
      fillCaps.push_back(maxN);
      return gridCloud(std::min(points, maxN));
    };
    // Closing does nothing: the handle is either invented, or opened and closed by the test
    // itself.
    e.closeCloud = [](int64_t) {};
    e.saveCloud = [this](int64_t handle, const QString& path, int format) -> int64_t {
      std::lock_guard g(lock);
      saved.push_back(path);
      savedHandles.push_back(handle);
      if (realSave)
        return Talvex::instance().saveCloud(handle, path, format);
      QFile f(path);
      // Four bytes stand for a cloud, enough for tests that look at the call and not the contents.
      // A negative result is what the viewer's export takes for a failed write.
      return f.open(QIODevice::WriteOnly) && f.write("ply\n") > 0 ? 1 : -1;
    };
    e.eraseDisks = [this](int64_t handle, const std::vector<double>&, const std::vector<double>&, double, double, int,
                          double, double) -> int64_t {
      std::lock_guard g(lock);
      erased.push_back(handle);
      // The handle of the cloud after erasing. It differs from the default 7, so a test can tell
      // whether the cloud saved was the one before or after the strokes.
      return 99;
    };
    return e;
  }
};

struct Viewer {
  Engine engine;
  ViewerScreen* screen = nullptr;

  Viewer(const QString& path, const QString& name, int64_t handle = 7)
  {
    ViewerHooks hooks;
    // The hooks must be filled before the screen is built, as they are moved into it; the screen's
    // address is known only afterwards, hence the separate bind step.
    const auto bind = installViewerHandoffs(hooks);
    screen = new ViewerScreen(std::make_shared<const CloudData>(gridCloud(3000)), name, handle, path, engine.make(),
                              std::move(hooks));
    // Until this call the hooks hold a null screen, so it comes before the widget is shown and any
    // button clicked.
    bind(screen);
    screen->resize(1280, 800);
    screen->show();
  }
  ~Viewer()
  {
    // The screen goes first, while the engine its callbacks point to is still alive.
    delete screen;
    // Dialogs a test left open are removed too; otherwise topLevel could find an old one in the
    // next test and take it for a new one.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
  }
  QToolButton* button(const char* name) const { return screen->findChild<QToolButton*>(QLatin1String(name)); }
};

// ---------------------------------------------------------------- share

// A text part of a multipart body; none when the body has no such part.
std::optional<QByteArray> multipartField(const QByteArray& body, const QByteArray& name)
{
  // The blank line must follow the quoted name directly, so a part that also carries a file name
  // does not match; this finds plain text fields only.
  const QByteArray head = "name=\"" + name + "\"\r\n\r\n";
  const qsizetype at = body.indexOf(head);
  if (at < 0)
    return std::nullopt;
  const qsizetype from = at + head.size();
  // The value runs up to the line break before the next boundary: "abc\r\n--" gives "abc".
  return body.mid(from, body.indexOf("\r\n--", from) - from);
}

class ShareFlowTest : public ::testing::Test {
 protected:
  // Resets what outlives a test: the service's state, the signed-in account, and the preference
  // kept under this cloud's path. A test then starts signed in, with an empty request log.
  void SetUp() override
  {
    fake().clearScripts();
    fake().refuseConnections(false);
    fake().log.clear();
    // Setting the token returns a future; waiting for it keeps a test from clicking share while
    // still signed out.
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    Prefs::remove(CloudShare::_key(cloudPath));
    // Links the dialogs open are collected here instead of starting a browser.
    ShareDesktop::openUrl = [this](const QString& url) { opened << url; };
  }
  // Opens the options dialog from the share button.
  ShareOptionsDialog* openOptions(Viewer& v)
  {
    v.button("shareBtn")->click();
    // The dialog may come some time after the click, so it is waited for. The result is null if it
    // never came, and callers that go on to use it check that.
    EXPECT_TRUE(waitFor([] { return topLevel<ShareOptionsDialog>() != nullptr; }));
    return topLevel<ShareOptionsDialog>();
  }
  // Sends with the options as they are and waits for the flow to end.
  ShareResultDialog* sendAndWait(Viewer& v, ShareOptionsDialog* options)
  {
    options->sendButton()->click();
    // The wait relies on the click marking the screen busy at once; otherwise it could end before
    // the flow began. The result is null when the flow ended without a link, which the failure
    // test expects.
    EXPECT_TRUE(waitFor([&] { return !v.screen->busy() && !topLevel<ShareProgressDialog>(); }, 120000));
    return topLevel<ShareResultDialog>();
  }

  QString cloudPath = QStringLiteral("/data/Projets/Nef/Point clouds/LIDAR_nef.slam.ply");
  QStringList opened;
};

TEST_F(ShareFlowTest, SignInGateAndBlankPassword)
{
  Viewer v(cloudPath, QStringLiteral("LIDAR_nef.slam.ply"));
  // Signed out: the sign-in dialog, and nothing more when it is dismissed.
  awaitFuture(DidazEvidi::setToken(QString()));
  v.button("shareBtn")->click();
  ASSERT_TRUE(waitFor([] { return topLevel<CloudLoginDialog>() != nullptr; }));
  saveScreenshot(topLevel<CloudLoginDialog>(), QStringLiteral("share_sign_in_gate"));
  topLevel<CloudLoginDialog>()->cancelButton()->click();
  // A condition that is never true makes this a plain pause with events running, giving an
  // unwanted options dialog time to appear before its absence is checked.
  waitFor([] { return false; }, 300);
  EXPECT_EQ(topLevel<ShareOptionsDialog>(), nullptr);

  // Signed in: the options with the default name; protect with blanks only
  // keeps the dialog open and sends nothing.
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  ShareOptionsDialog* options = openOptions(v);
  ASSERT_NE(options, nullptr);
  // Only the last extension is dropped, so "LIDAR_nef.slam.ply" keeps its ".slam".
  EXPECT_EQ(options->nameField()->text(), QStringLiteral("LIDAR_nef.slam"));
  EXPECT_EQ(options->width(), 460);
  EXPECT_FALSE(options->passwordField()->isVisible());
  options->protectBox()->setChecked(true);
  EXPECT_TRUE(options->passwordField()->isVisible());
  EXPECT_EQ(options->passwordField()->echoMode(), QLineEdit::Password);
  // Three spaces stand for a password that is empty once trimmed.
  options->passwordField()->setText(QStringLiteral("   "));
  options->sendButton()->click();
  waitFor([] { return false; }, 200);
  // The same pointer as before shows that the dialog stayed open, and was not closed and made
  // anew.
  EXPECT_EQ(topLevel<ShareOptionsDialog>(), options);
  EXPECT_TRUE(options->errorLabel()->isVisible());
  EXPECT_EQ(options->errorLabel()->text(), l10n::tr("share_need_pass"));
  saveScreenshot(options, QStringLiteral("share_options_need_pass"));
  EXPECT_FALSE(v.screen->busy());
  // The service saw no share request, so the refusal was decided in the dialog.
  EXPECT_TRUE(fake().requests(QStringLiteral("share")).empty());
  options->cancelButton()->click();
  EXPECT_TRUE(waitFor([] { return topLevel<ShareOptionsDialog>() == nullptr; }));
  EXPECT_FALSE(v.screen->busy());
}

TEST_F(ShareFlowTest, FiveMillionPointsSendAtMostTwoMillionWithProgress)
{
  Viewer v(cloudPath, QStringLiteral("LIDAR_nef.slam.ply"));
  // Only the engine's count is raised; the cloud on screen keeps its 3000 points. The fill for the
  // share then reports five million points without the test holding them from the start.
  v.engine.points = 5'000'000;
  ShareOptionsDialog* options = openOptions(v);
  ASSERT_NE(options, nullptr);
  options->nameField()->setText(QStringLiteral("  "));  // blank: the default name
  options->sendButton()->click();
  EXPECT_TRUE(v.screen->busy());
  // The progress dialog's texts as the upload goes on.
  std::set<QString> texts;
  bool indeterminateSeen = false;
  ASSERT_TRUE(waitFor(
      [&] {
        // The dialog is sampled inside the wait because it goes away with the flow; afterwards its
        // texts could no longer be read.
        if (auto* p = topLevel<ShareProgressDialog>()) {
          texts.insert(p->label()->text());
          // A maximum of 0 is how a Qt progress bar shows work of unknown length.
          indeterminateSeen |= p->bar()->maximum() == 0;
        }
        return !v.screen->busy();
      },
      120000));
  EXPECT_TRUE(indeterminateSeen);
  EXPECT_TRUE(texts.count(l10n::trf("share_sending", 0)));
  EXPECT_GE(texts.size(), 2u) << "the progress moved";
  // One fill, capped at two million: the engine reduces the cloud, and the five million points are
  // not fetched first.
  ASSERT_EQ(v.engine.fillCaps, std::vector<int64_t>{2'000'000});

  const auto shares = fake().requests(QStringLiteral("share"));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(multipartField(shares[0].body, "name"), QByteArray("LIDAR_nef.slam"));
  // Without protection the part is absent altogether, which differs from an empty password.
  EXPECT_EQ(multipartField(shares[0].body, "pass"), std::nullopt);
  // The preview begins at the "RVPV" mark inside the multipart body, and its point count is the
  // little-endian 32-bit number 8 bytes further on.
  const qsizetype at = shares[0].body.indexOf("RVPV");
  ASSERT_GE(at, 0);
  EXPECT_EQ(qFromLittleEndian<quint32>(shares[0].body.constData() + at + 8), 2'000'000u);

  ShareResultDialog* result = topLevel<ShareResultDialog>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->width(), 520);
  EXPECT_EQ(result->urlLabel()->text(), fake().root().toString() + "/p/41");
  ASSERT_NE(result->expiryLabel(), nullptr);
  EXPECT_EQ(result->expiryLabel()->text(), l10n::trf("share_expires_on", QStringLiteral("2025-06-30"), 8));
  // 2,000,000 points of 15 bytes and the 12-byte head: 28.6 MB, shown as 29.
  EXPECT_EQ(result->pointsLabel()->text(), l10n::trf("share_points", QStringLiteral("2.00 M"), 29));
  saveScreenshot(result, QStringLiteral("share_result"));
}

TEST_F(ShareFlowTest, ResultActions)
{
  Viewer v(cloudPath, QStringLiteral("LIDAR_nef.slam.ply"));
  ShareResultDialog* result = sendAndWait(v, openOptions(v));
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->mailButton(), nullptr);
  ASSERT_NE(result->openButton(), nullptr);
  result->openButton()->click();
  EXPECT_EQ(opened, QStringList{fake().root().toString() + "/p/41"});

  // E-mail: an address without a dot after its at sign is refused before
  // any request; a good one is sent with the trimmed note.
  struct MailCase {
    const char* to;
    bool sent;
  } mails[] = {{"ana@example", false}, {"ana@@example.org", false}, {"a b@example.org", false},
               {"  bob@example.org ", true}};
  // Besides the missing dot, two at signs and a space inside the address are refused, while blanks
  // around a good address are trimmed away.
  for (const MailCase& c : mails) {
    SCOPED_TRACE(c.to);
    // Cleared for each case, so the request counts below concern this address alone.
    fake().log.clear();
    result->mailButton()->click();
    ASSERT_TRUE(waitFor([] { return topLevel<ShareMailDialog>() != nullptr; }));
    ShareMailDialog* mail = topLevel<ShareMailDialog>();
    EXPECT_EQ(mail->width(), 380);
    mail->toField()->setText(QString::fromUtf8(c.to));
    mail->noteField()->setPlainText(QStringLiteral("  le relevé de la nef \n"));
    mail->sendButton()->click();
    if (c.sent) {
      // The message is anchored to the result dialog, not the viewer, as that dialog stays open
      // during the mailing.
      ASSERT_TRUE(waitFor([&] { return snackText(result) == l10n::trf("share_mail_sent", "bob@example.org"); }));
      const auto sent = fake().requests(QStringLiteral("share_mail"));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].field(QStringLiteral("note")), QStringLiteral("le relevé de la nef"));
    } else {
      // The refusal's message is awaited first, so the empty log is checked after the decision and
      // not before it.
      EXPECT_TRUE(waitFor([&] { return snackText(result) == l10n::tr("share_mail_bad"); }));
      EXPECT_TRUE(fake().requests(QStringLiteral("share_mail")).empty());
    }
    EXPECT_EQ(topLevel<ShareResultDialog>(), result) << "the result dialog stays open";
  }

  // Copy: the url on the clipboard, the dialog closed.
  result->copyButton()->click();
  EXPECT_EQ(QApplication::clipboard()->text(), fake().root().toString() + "/p/41");
  EXPECT_TRUE(waitFor([] { return topLevel<ShareResultDialog>() == nullptr; }));
  // With the result dialog closed, this message is looked for on the viewer instead.
  EXPECT_EQ(snackText(v.screen), l10n::tr("share_copied"));

  // Revoke, from a second share: the service switches the link off.
  result = sendAndWait(v, openOptions(v));
  ASSERT_NE(result, nullptr);
  result->revokeButton()->click();
  ASSERT_TRUE(waitFor([] { return topLevel<ShareResultDialog>() == nullptr; }));
  EXPECT_TRUE(waitFor([&] { return snackText(v.screen) == l10n::tr("share_revoked"); }));
  EXPECT_EQ(fake().requests(QStringLiteral("share_off")).size(), 1u);
}

TEST_F(ShareFlowTest, LinksWithoutProjectExpiryOrHttps)
{
  Viewer v(cloudPath, QStringLiteral("LIDAR_nef.slam.ply"));
  // No project id, no expiry, and an address that is not https: shown as
  // text only, never opened nor offered.
  fake().script(QStringLiteral("share"), FakeCloud::json({{"ok", true},
                                                          {"project", 0},
                                                          {"url", "javascript:alert(1)"},
                                                          {"days", 8},
                                                          {"points", 3000}}));
  // The scripted reply still carries 8 days but no expiry date, so the days alone must not produce
  // an expiry label. Project 0 counts as no project, which removes the mail button.
  ShareResultDialog* result = sendAndWait(v, openOptions(v));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->mailButton(), nullptr);
  EXPECT_EQ(result->expiryLabel(), nullptr);
  EXPECT_EQ(result->openButton(), nullptr);
  EXPECT_FALSE(result->copyButton()->isEnabled());
  // Plain text keeps Qt from reading markup in an address that comes from the service.
  EXPECT_EQ(result->urlLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(result->urlLabel()->text(), QStringLiteral("javascript:alert(1)"));
  EXPECT_TRUE(opened.isEmpty());

  struct Url {
    const char* url;
    bool openable;
  } urls[] = {{"https://example.org/p/1", true}, {"http://example.org/p/1", false}, {"file:///etc/passwd", false},
              {"https://", false}, {"", false}, {"HTTPS://example.org/p/2", true}};
  for (const Url& u : urls)
    EXPECT_EQ(shareLinkOpenable(QString::fromUtf8(u.url)), u.openable) << u.url;
}

TEST_F(ShareFlowTest, ServiceCodesAndFailuresClearBusy)
{
  Viewer v(cloudPath, QStringLiteral("LIDAR_nef.slam.ply"));
  struct Case {
    const char* code;  // the service's error; "" for a refused connection
    const char* key;   // the text shown, none: the code itself
  } cases[] = {{"apercu_taille", "share_err_size"},
               {"trop_de_partages", "share_err_rate"},
               {"compte_requis", "share_need_account"},
               {"quota_depasse", nullptr},
               {"", "share_err_network"}};
  // One viewer serves the whole list, so each case after the first also shows that the failure
  // before it left sharing usable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const QString code = QString::fromUtf8(c.code);
    // An empty code stands for no answer at all: connections are refused and no reply is scripted.
    fake().refuseConnections(code.isEmpty());
    if (!code.isEmpty())
      fake().script(QStringLiteral("share"), FakeCloud::json({{"ok", false}, {"error", code}}, 403));
    sendAndWait(v, openOptions(v));
    // A code without a text of its own is shown as it came, so "quota_depasse" appears inside the
    // failure message.
    const QString reason = c.key ? l10n::tr(QString::fromUtf8(c.key)) : code;
    EXPECT_EQ(snackText(v.screen), l10n::trf("share_failed", reason));
    EXPECT_FALSE(v.screen->busy());
    EXPECT_EQ(topLevel<ShareResultDialog>(), nullptr);
  }
  fake().refuseConnections(false);

  struct MailCode {
    const char* code;
    const char* key;
  } mailCodes[] = {{"email_invalide", "share_mail_bad"},
                   {"trop_d_envois", "share_mail_toomany"},
                   {"reseau", "share_err_network"},
                   {"HTTP 500", nullptr}};
  for (const MailCode& c : mailCodes)
    EXPECT_EQ(shareMailFailureText(QString::fromUtf8(c.code)),
              c.key ? l10n::tr(QString::fromUtf8(c.key)) : QString::fromUtf8(c.code));
}

// Every file under `root` that holds `needle`.
QStringList filesHolding(const QString& root, const QByteArray& needle)
{
  QStringList found;
  // Hidden and system files are included and subfolders searched, since settings and keyring files
  // often have names starting with a dot.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
      found << f.fileName();
  }
  return found;
}

TEST_F(ShareFlowTest, PasswordIsSentAndKeptNowhere)
{
  const QByteArray secret = "Zq9-nef-4417";
  // Standard error (the log) goes to a file for the whole flow.
  QTemporaryDir logs;
  const QString errPath = logs.filePath(QStringLiteral("stderr.txt"));
  // Text still buffered belongs to the old standard error and must leave before the descriptor is
  // switched.
  fflush(stderr);
  // Keeps the original standard error open under another number, so that it can be put back
  // afterwards.
  const int saved = dup(2);
  const int file = ::open(QFile::encodeName(errPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Replacing descriptor 2 itself catches what C, C++ and Qt code write to standard error,
  // whichever stream object they use.
  dup2(file, 2);
  {
    // The viewer lives in this block so that text written while it is being destroyed is captured
    // as well.
    Viewer v(cloudPath, QStringLiteral("LIDAR_nef.slam.ply"));
    ShareOptionsDialog* options = openOptions(v);
    ASSERT_NE(options, nullptr);
    options->protectBox()->setChecked(true);
    // The blanks around the password let the request check show that it was sent trimmed.
    options->passwordField()->setText(QStringLiteral("  ") + QString::fromUtf8(secret) + QStringLiteral(" "));
    QLineEdit* field = options->passwordField();
    // By the time the dialog reports acceptance the field must already be empty, so the password
    // does not stay in a widget while the upload runs.
    QObject::connect(options, &QDialog::accepted, [field] { EXPECT_TRUE(field->text().isEmpty()); });
    ASSERT_NE(sendAndWait(v, options), nullptr);
  }
  // Flushed again while descriptor 2 still leads to the file; later the remaining text would go to
  // the terminal and escape the search.
  fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  ::close(file);

  const auto shares = fake().requests(QStringLiteral("share"));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(multipartField(shares[0].body, "pass"), secret) << "sent trimmed";
  EXPECT_FALSE(quarlis::testing::readFile(errPath.toStdString()).find(secret.toStdString()) != std::string::npos);
  // The preferences are a file in the sandbox.
  Prefs::sync();
  // The preferences are synced just before, so a password held in memory for them would have
  // reached the disk by now.
  EXPECT_EQ(filesHolding(quarlis::testing::sandboxFolder(), secret), QStringList());
  // The keyring run's own home (the wrapper makes one in the temporary folder).
  if (QDir::homePath().startsWith(QDir::tempPath())) {
    // Only a home inside the temporary folder is searched; a run under a user's own home does not
    // read through it.
    EXPECT_EQ(filesHolding(QDir::homePath(), secret), QStringList());
  }
}

// ---------------------------------------------------------------- video

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid() && temp.isValid());
    // Frames go under this test's own folder, so tempEntries lists nothing from other programs or
    // runs.
    CinemaVideo::tempRoot = [this] { return temp.path(); };
    CinemaVideo::reveal = [this](const QString& path) { revealed << path; };
    // The ffmpeg lookup is a static replaced by the tests, so it is kept here and put back in
    // TearDown for the tests that follow.
    savedLocate = ViewerScreen::locateFfmpeg;
  }
  void TearDown() override
  {
    ViewerScreen::locateFfmpeg = savedLocate;
    Talvex::setCandidatesForTesting({});
  }
  QStringList tempEntries() const { return QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
  // Runs the video of `v` in `style` and waits for its end.
  void run(Viewer& v, int style)
  {
    v.screen->setBusy(false);
    makeCinemaVideo(v.screen, style);
    // The busy state must be set before makeCinemaVideo returns, or the wait below would succeed
    // before any work was done.
    EXPECT_TRUE(v.screen->busy());
    // A failed ASSERT here leaves only this helper; the test that called it goes on with its own
    // checks.
    ASSERT_TRUE(waitFor([&] { return !v.screen->busy(); }, 300000));
  }
  static QString fakeEngine(const char* variant)
  {
    // The variant completes the library's name: "cinema_ok" gives libfake_talvex_cinema_ok.so.
    return QString::fromStdString(quarlis::testing::binaryPath("app/fake_engines/libfake_talvex_")) +
           QLatin1String(variant) + QStringLiteral(".so");
  }
  // A stand-in ffmpeg: `body` after the shebang.
  QString fakeFfmpeg(const QString& body)
  {
    // The path is the same for each call, so a later script replaces the earlier one while
    // locateFfmpeg still points to it.
    const QString path = dir.filePath(QStringLiteral("ffmpeg"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body.toUtf8());
    // The script must be closed before it is run: Linux refuses to execute a file that is open for
    // writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

  QTemporaryDir dir, temp;
  QStringList revealed;
  std::function<std::optional<QString>()> savedLocate;
};

TEST_F(VideoTest, EngineFramesEncodedByFfmpeg)
{
  // A real engine cloud: a 40 × 40 × 10 block.
  QFile xyz(dir.filePath(QStringLiteral("block.xyz")));
  ASSERT_TRUE(xyz.open(QIODevice::WriteOnly));
  // x changes fastest, then y every 40 points, then z every 1600: point 1641 is at 0.1, 0.1, 0.1,
  // and 16,000 points fill ten layers.
  for (int i = 0; i < 16000; ++i)
    xyz.write(QStringLiteral("%1 %2 %3\n").arg(i % 40 * 0.1).arg(i / 40 % 40 * 0.1).arg(i / 1600 * 0.1).toUtf8());
  xyz.close();
  const int64_t handle = Talvex::instance().openCloudFile(xyz.fileName());
  ASSERT_GT(handle, 0);
  ViewerScreen::locateFfmpeg = [] { return std::optional<QString>(QStringLiteral("/usr/bin/ffmpeg")); };
  // This file is not created; its path gives the video its folder and name. The upper-case
  // extension checks that it is still removed.
  const QString cloud = dir.filePath(QStringLiteral("scan.PLY"));
  // The real handle makes the engine render the block, while the screen itself shows the
  // 3000-point test grid.
  Viewer v(cloud, QStringLiteral("scan.PLY"), handle);

  // Called directly and not through run, because the frames' folder and the dialog's texts have to
  // be observed while the work goes on.
  makeCinemaVideo(v.screen, 1);
  ASSERT_TRUE(v.screen->busy());
  // The frames' folder is private while it lives.
  std::optional<QFile::Permissions> mode;
  std::set<QString> texts;
  ASSERT_TRUE(waitFor(
      [&] {
        const QStringList entries = tempEntries();
        // The permissions are read once, at the first sight of the folder; if it were never seen,
        // the has_value check would fail the test.
        if (!entries.isEmpty() && !mode)
          mode = QFileInfo(temp.filePath(entries.first())).permissions();
        if (auto* d = topLevel<CinemaProgressDialog>())
          texts.insert(d->label()->text());
        return !v.screen->busy();
      },
      300000));
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                     QFile::ExeOther),
            QFile::Permissions());
  EXPECT_TRUE(texts.count(l10n::tr("viewer_video_rendering")));
  EXPECT_TRUE(tempEntries().isEmpty()) << tempEntries().join(' ').toStdString();

  const QString out = dir.filePath(QStringLiteral("scan_video_bleu.mp4"));
  CinemaDoneDialog* done = topLevel<CinemaDoneDialog>();
  ASSERT_NE(done, nullptr) << snackText(v.screen).toStdString();
  EXPECT_EQ(done->pathLabel()->text(), out);
  saveScreenshot(done, QStringLiteral("cinema_video_done"));
  done->showButton()->click();
  EXPECT_EQ(revealed, QStringList{out});
  // 288 frames at 24 a second make the 12 seconds checked next.
  quarlis::testing::expectVideo(out.toStdString(), {"h264", "yuv420p", 1280, 720, "24/1", 288});
  EXPECT_NEAR(quarlis::testing::probeVideo(out.toStdString()).duration, 12.0, 0.05);

  // The next one does not overwrite it.
  EXPECT_EQ(CinemaVideo::outputPath(cloud, 1), dir.filePath(QStringLiteral("scan_video_bleu2.mp4")));
  Talvex::instance().closeCloud(handle);
}

TEST_F(VideoTest, NamesAndArguments)
{
  // A taken name gets a number counted from 2. The extension is dropped without regard to case,
  // "laz" is not among those dropped, and style 5 falls to the grey name.
  struct Case {
    const char* cloud;
    int style;
    const char* existing;
    const char* out;
  } cases[] = {{"scan.PLY", 1, "", "scan_video_bleu.mp4"},
               {"scan.PLY", 1, "scan_video_bleu.mp4", "scan_video_bleu2.mp4"},
               {"scan.ply", 0, "scan_video_gris.mp4 scan_video_gris2.mp4", "scan_video_gris3.mp4"},
               {"relevé.e57", 0, "", "relevé_video_gris.mp4"},
               {"nuage.laz", 1, "", "nuage.laz_video_bleu.mp4"},
               {"x.Las", 5, "", "x_video_gris.mp4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud);
    QTemporaryDir folder;
    // The names already taken are separated by spaces; skipping empty parts makes an empty list
    // create no file.
    for (const QString& name : QString::fromUtf8(c.existing).split(' ', Qt::SkipEmptyParts)) {
      QFile f(folder.filePath(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(CinemaVideo::outputPath(folder.filePath(QString::fromUtf8(c.cloud)), c.style),
              folder.filePath(QString::fromUtf8(c.out)));
  }
  // Raw frames have no header, so their pixel format, size and rate must stand before -i. The
  // explicit "-f mp4" is needed because the real output name ends in ".part", which tells ffmpeg
  // nothing about the format.
  EXPECT_EQ(CinemaVideo::ffmpegArguments("/t/frames.raw", "/o/v.mp4").join(' '),
            QStringLiteral("-y -f rawvideo -pix_fmt rgb24 -s 1280x720 -r 24 -i /t/frames.raw -c:v libx264 "
                           "-pix_fmt yuv420p -crf 20 -movflags +faststart -f mp4 /o/v.mp4"));
}

TEST_F(VideoTest, Failures)
{
  const QString cloud = dir.filePath(QStringLiteral("scan.ply"));
  Viewer v(cloud, QStringLiteral("scan.ply"));
  const QString fail = l10n::tr("viewer_video_fail") + QStringLiteral(" — ");

  // Without ffmpeg: a message, no folder, never busy.
  ViewerScreen::locateFfmpeg = [] { return std::nullopt; };
  makeCinemaVideo(v.screen, 0);
  EXPECT_FALSE(v.screen->busy());
  EXPECT_EQ(snackText(v.screen), l10n::tr("viewer_video_noffmpeg"));
  EXPECT_TRUE(tempEntries().isEmpty());

  // A dead run's frames folder (its owner's mark free) goes when the next
  // video starts; one without the mark (being made, or another's) stays.
  for (const char* name : {"quarlis_cinema-dead01", "quarlis_cinema-bare01"})
    ASSERT_TRUE(QDir().mkpath(temp.filePath(QLatin1String(name))));
  {
    // The mark is created and closed at once, so nobody holds a lock on it: that is what makes
    // this folder's owner count as dead.
    QFile mark(temp.filePath(QStringLiteral("quarlis_cinema-dead01/") + QLatin1String(talvex::kWorkFolderLock)));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
  }
  // Owner-only permissions, as the frames' folders made by the video have.
  QFile::setPermissions(temp.filePath(QStringLiteral("quarlis_cinema-dead01")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile::setPermissions(temp.filePath(QStringLiteral("quarlis_cinema-bare01")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // The engine refuses: its code, the folder gone.
  const QString ffmpeg = fakeFfmpeg(QStringLiteral("echo \"$@\" > \"%1\"\nexit 0\n").arg(dir.filePath("args.txt")));
  ViewerScreen::locateFfmpeg = [ffmpeg] { return std::optional<QString>(ffmpeg); };
  Talvex::setCandidatesForTesting({fakeEngine("cinema_254")});
  run(v, 1);
  EXPECT_EQ(snackText(v.screen), fail + QStringLiteral("moteur rc=254"));
  // The dead folder was swept and the failed run removed its own, which leaves the folder without
  // a mark.
  EXPECT_EQ(tempEntries(), QStringList{QStringLiteral("quarlis_cinema-bare01")});
  // Removed by hand, since the later checks expect an empty temporary folder.
  QDir(temp.filePath(QStringLiteral("quarlis_cinema-bare01"))).removeRecursively();
  EXPECT_FALSE(QFile::exists(dir.filePath("args.txt"))) << "ffmpeg not run";

  // ffmpeg fails with blank lines after its message: the last line that is
  // not blank, and no half-written video left.
  Talvex::setCandidatesForTesting({fakeEngine("cinema_ok")});
  // The empty loop leaves the last argument, the output path, in "last"; the script then creates
  // that file so there is something to clean up. The message worth showing is followed by an empty
  // line and a blank one.
  fakeFfmpeg(QStringLiteral("for last; do :; done\n: > \"$last\"\n"
                            "echo 'frame=  12 fps=0.0' >&2\necho 'Conversion failed!' >&2\necho '' >&2\necho '   ' >&2\n"
                            "exit 1\n"));
  run(v, 0);
  EXPECT_EQ(snackText(v.screen), fail + QStringLiteral("ffmpeg: Conversion failed!"));
  EXPECT_FALSE(QFile::exists(dir.filePath("scan_video_gris.mp4")));
  EXPECT_TRUE(tempEntries().isEmpty());
  // Unfinished videos have names starting with a dot, so hidden files must be asked for
  // explicitly.
  const auto hidden = [&] { return QDir(dir.path()).entryList({QStringLiteral(".scan_video*")}, QDir::Files | QDir::Hidden); };
  EXPECT_EQ(hidden(), QStringList());

  // A folder that takes no file (here a file stands where the folder should
  // be, which holds for root too): the message names the video, ffmpeg is
  // not run.
  {
    const QString shut = dir.filePath(QStringLiteral("plainfile"));
    // The temporary QFile closes at the end of the statement and leaves an empty plain file,
    // beneath which no path can be created.
    ASSERT_TRUE(QFile(shut).open(QIODevice::WriteOnly));
    // A viewer of its own, because the video's folder follows from the path the viewer was given.
    Viewer r(shut + QStringLiteral("/scan.ply"), QStringLiteral("scan.ply"));
    run(r, 0);
    EXPECT_EQ(snackText(r.screen), fail + notWrittenText(shut + QStringLiteral("/scan_video_gris.mp4")));
    EXPECT_FALSE(QFile::exists(dir.filePath("args.txt"))) << "ffmpeg not run";
    EXPECT_TRUE(tempEntries().isEmpty());
    QFile::remove(shut);
  }

  // An ffmpeg that says nothing.
  fakeFfmpeg(QStringLiteral("exit 3\n"));
  run(v, 0);
  // With nothing on standard error to quote, a question mark takes the message's place.
  EXPECT_EQ(snackText(v.screen), fail + QStringLiteral("ffmpeg: ?"));
  EXPECT_TRUE(tempEntries().isEmpty());

  // And one that works: the arguments in order, the done dialog.
  fakeFfmpeg(QStringLiteral("printf '%s\\n' \"$@\" > \"%1\"\nexit 0\n").arg(dir.filePath("args.txt")));
  run(v, 1);
  ASSERT_NE(topLevel<CinemaDoneDialog>(), nullptr);
  const QStringList args =
      QString::fromStdString(quarlis::testing::readFile(dir.filePath("args.txt").toStdString())).split('\n', Qt::SkipEmptyParts);
  // Counted from 0, argument 10 follows "-i" and is the frames file; argument 21, the last, is the
  // output.
  ASSERT_EQ(args.size(), 22);
  EXPECT_TRUE(args[10].startsWith(temp.path() + QStringLiteral("/quarlis_cinema-"))) << args[10].toStdString();
  EXPECT_TRUE(args[10].endsWith(QStringLiteral("/frames.raw")));
  // Written beside the video's name, which it takes once whole.
  EXPECT_TRUE(args[21].startsWith(dir.filePath(QStringLiteral(".scan_video_bleu.mp4.")))) << args[21].toStdString();
  EXPECT_TRUE(args[21].endsWith(QStringLiteral(".part")));
  EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("scan_video_bleu.mp4"))));
  EXPECT_EQ(hidden(), QStringList());
  EXPECT_TRUE(tempEntries().isEmpty());
}

// ---------------------------------------------------------------- CloudCompare

class CloudCompareTest : public ::testing::Test {
 protected:
  // PATH and the start function belong to the whole process, so both are kept for TearDown to
  // restore.
  void SetUp() override
  {
    savedPath = qgetenv("PATH");
    savedStart = CloudCompare::start;
  }
  void TearDown() override
  {
    qputenv("PATH", savedPath);
    CloudCompare::start = savedStart;
    // The detected program is remembered, so it must be forgotten whenever PATH changes; otherwise
    // the next test would use this one's answer.
    CloudCompare::forgetDetection();
  }
  void usePath(const QString& folder)
  {
    qputenv("PATH", QFile::encodeName(folder));
    CloudCompare::forgetDetection();
  }
  QByteArray savedPath;
  std::function<bool(const QString&, const QStringList&, QString*)> savedStart;
  QTemporaryDir bin, dir;
};

TEST_F(CloudCompareTest, MissingProgramWritesNothing)
{
  // An empty folder as the whole PATH hides a CloudCompare that is installed on the machine.
  usePath(bin.path());
  Viewer v(dir.filePath(QStringLiteral("scan.ply")), QStringLiteral("scan.ply"));
  EXPECT_FALSE(CloudCompare::available());
  v.button("externalBtn")->click();
  EXPECT_EQ(snackText(v.screen), l10n::tr("cloudcompare_missing"));
  // The program is looked for before the cloud is written, so a missing one leaves no file behind.
  EXPECT_TRUE(v.engine.saved.empty());
  EXPECT_EQ(CloudCompare::openFile(QStringLiteral("/x.ply")), QStringLiteral("CloudCompare introuvable."));
}

TEST_F(CloudCompareTest, PendingEraserStrokesAreAppliedFirst)
{
  QFile stub(bin.filePath(QStringLiteral("CloudCompare")));
  ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
  stub.write("#!/bin/sh\n");
  stub.close();
  // The execute permission is what lets the PATH search find the stub; it is not run, because
  // start is replaced below.
  stub.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  usePath(bin.path());
  QStringList started;
  CloudCompare::start = [&started](const QString&, const QStringList& args, QString*) {
    started << args;
    return true;
  };
  Viewer v(dir.filePath(QStringLiteral("scan.ply")), QStringLiteral("scan.ply"));
  v.screen->setTool(Tool::erase);
  // The tool may not change at once, and an erase before the change would leave no stroke.
  ASSERT_TRUE(waitFor([&] { return v.screen->tool() == Tool::erase; }));
  // The middle of the 1280 × 800 screen.
  v.screen->eraseAt(QPointF(640, 400));
  ASSERT_FALSE(v.screen->eraseStrokes().empty());
  v.button("externalBtn")->click();
  ASSERT_TRUE(waitFor([&] { return !started.isEmpty(); }));
  // The strokes went to the original cloud, handle 7, and the save then used 99, the handle the
  // erase returned.
  EXPECT_EQ(v.engine.erased, std::vector<int64_t>{7});
  EXPECT_EQ(v.engine.savedHandles, std::vector<int64_t>{99}) << "the erased cloud is the one handed over";
  // CloudCompare gets one argument, the path of the file just saved.
  EXPECT_EQ(started, QStringList{v.engine.saved.at(0)});

  // A start that fails says why.
  CloudCompare::start = [](const QString&, const QStringList&, QString* error) {
    *error = QStringLiteral("refusé");
    return false;
  };
  // The text that start leaves in its error argument is shown after the program's name.
  v.button("externalBtn")->click();
  EXPECT_TRUE(waitFor([&] { return snackText(v.screen) == QStringLiteral("CloudCompare : refusé"); }));
}

TEST_F(CloudCompareTest, NamesForTheTemporaryFile)
{
  // Characters other than letters without accents, digits, dot, dash and underscore become one
  // underscore each: the space and the "é" before ".ply" give two. An empty name becomes "nuage".
  struct Case {
    const char* display;
    const char* name;
  } cases[] = {{"Scan 2024 é.ply", "Scan_2024__.ply"}, {"", "nuage"}, {"a/b\\c;rm -rf.ply", "a_b_c_rm_-rf.ply"},
               {"ok_name-1.las", "ok_name-1.las"}};
  for (const Case& c : cases)
    EXPECT_EQ(CloudCompare::safeName(QString::fromUtf8(c.display)), QString::fromUtf8(c.name)) << c.display;
}

TEST_F(CloudCompareTest, StandInRecordsItsArgumentsThenTheRealOneReadsTheFile)
{
  // A stand-in CloudCompare first on PATH writes its arguments down.
  const QString record = dir.filePath(QStringLiteral("argv.txt"));
  QFile script(bin.filePath(QStringLiteral("CloudCompare")));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Each argument ends with a bar and each run with a newline, appended to the record. One
  // argument a run thus reads "path|", and a path split at its spaces would show extra bars.
  script.write(QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" >> '%1'\necho >> '%1'\n").arg(record).toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  usePath(bin.path() + QStringLiteral(":") + QString::fromLocal8Bit(savedPath));

  // A real engine cloud of 2,400 points.
  QFile xyz(dir.filePath(QStringLiteral("grid.xyz")));
  ASSERT_TRUE(xyz.open(QIODevice::WriteOnly));
  // A grid of 60 by 40: point 125 is at 0.25, 0.10, 0.06.
  for (int i = 0; i < 2400; ++i)
    xyz.write(QStringLiteral("%1 %2 %3\n").arg(i % 60 * 0.05).arg(i / 60 * 0.05).arg(i % 7 * 0.01).toUtf8());
  xyz.close();
  const int64_t handle = Talvex::instance().openCloudFile(xyz.fileName());
  ASSERT_GT(handle, 0);
  Viewer v(dir.filePath(QStringLiteral("Scan 2024 é.ply")), QStringLiteral("Scan 2024 é.ply"), handle);
  // The file must hold the real cloud this time, as the installed program reads it at the end.
  v.engine.realSave = true;
  ASSERT_TRUE(CloudCompare::available());
  EXPECT_EQ(*CloudCompare::program(), bin.filePath(QStringLiteral("CloudCompare")));

  // Twice: the same file written again, a second instance started.
  v.button("externalBtn")->click();
  v.button("externalBtn")->click();
  // The record is polled for two complete lines, since the clicks do not wait for the started
  // programs to write them.
  ASSERT_TRUE(waitFor([&] { return QFile(record).size() > 0 && QString::fromUtf8(quarlis::testing::readFile(record.toStdString()).c_str()).count('\n') == 2; }, 20000));
  ASSERT_EQ(v.engine.saved.size(), 2u);
  const QString ply = v.engine.saved[0];
  // The second hand-off reuses the first one's path, so repeated clicks do not pile up copies.
  EXPECT_EQ(v.engine.saved[1], ply);
  EXPECT_EQ(QFileInfo(ply).fileName(), QStringLiteral("Scan_2024__.ply"));
  EXPECT_EQ(QString::fromStdString(quarlis::testing::readFile(record.toStdString())), ply + "|\n" + ply + "|\n");
  const QFileInfo folder(QFileInfo(ply).absolutePath());
  // The file is not placed directly in the shared temporary folder but in a folder of its own,
  // closed to other users.
  EXPECT_NE(folder.absoluteFilePath(), QDir::tempPath());
  EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
  // A successful start shows no message.
  EXPECT_TRUE(snackText(v.screen).isEmpty()) << snackText(v.screen).toStdString();

  // The real program reads the file headless with every point.
  qputenv("PATH", savedPath);
  const QString asc = dir.filePath(QStringLiteral("read.asc"));
  QTemporaryDir work;
  // The program writes its result beside its input, so the copy in an empty folder makes that
  // result the one text file found there.
  QFile::copy(ply, work.filePath(QStringLiteral("cloud.ply")));
  // xvfb-run provides a virtual display, and -a picks a free number, so runs side by side do not
  // collide.
  const auto run = quarlis::testing::runPeer(
      {"xvfb-run", "-a", "CloudCompare", "-SILENT", "-NO_TIMESTAMP", "-O", work.filePath("cloud.ply").toStdString(),
       "-C_EXPORT_FMT", "ASC", "-SAVE_CLOUDS"},
      "cloudcompare");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Both extensions are accepted for the exported text file.
  QStringList written = QDir(work.path()).entryList({QStringLiteral("*.asc"), QStringLiteral("*.txt")}, QDir::Files);
  ASSERT_EQ(written.size(), 1) << written.join(' ').toStdString() << run.out;
  const QStringList lines = QString::fromStdString(quarlis::testing::readFile(work.filePath(written[0]).toStdString()))
                                .split('\n', Qt::SkipEmptyParts);
  // One line per point, 60 × 40 in all, shows that none was lost between the engine's file and the
  // program.
  EXPECT_EQ(lines.size(), 2400);
  Talvex::instance().closeCloud(handle);
}

}  // namespace
}  // namespace quarlis::app
