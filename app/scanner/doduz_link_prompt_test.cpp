// The cloud-upload prompt against the fake service: which answers open the
// dialog and with what, the repeats, the order's body as Python's
// urllib.parse reads it, and the snack bar.
#include "app/scanner/doduz_link_prompt.h"

#include "app/cloud/cloud_splat.h"
#include "app/core/loc.h"
#include "app/widgets/messages.h"
#include "app/widgets/theme.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// One server is shared by the tests, so its scripts and its log carry over from one to the next
// unless they are cleared.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// An empty date or an absent size leaves the field out altogether, which is how the tests produce
// a scan with missing details.
QJsonObject scan(const QString& name, std::optional<double> size, const QString& date = "2026-03-01 10:12")
{
  QJsonObject o{{"name", name}};
  if (!date.isEmpty())
    o["date"] = date;
  if (size)
    o["size"] = *size;
  return o;
}

// By default an answer that passes all the checks before the filter, with both flags as the number
// 1. The tests spoil one field at a time, so a silent check can be traced to that field.
QJsonObject state(const QJsonArray& scans, const QJsonArray& inbox = {}, const QJsonObject& orders = {})
{
  return {{"ok", true}, {"linked", 1}, {"online", 1}, {"inbox", inbox}, {"orders", orders}, {"scans", scans}};
}

DoduzLinkDialog* dialog() { return topLevel<DoduzLinkDialog>(); }

QStringList listed(DoduzLinkDialog* d)
{
  QStringList names;
  for (QCheckBox* box : d->findChildren<QCheckBox*>("scanBox"))
    names << box->text();
  return names;
}

QStringList subtitles(DoduzLinkDialog* d)
{
  QStringList texts;
  for (QLabel* l : d->findChildren<QLabel*>("subtitle"))
    texts << l->text();
  return texts;
}

// A click on the tick box itself (the line is wider than what it hits).
void tick(QCheckBox* box)
{
  ASSERT_TRUE(box);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Gives null when no box carries the name; tick then fails the test instead of clicking on
// nothing.
QCheckBox* box(DoduzLinkDialog* d, const QString& name)
{
  for (QCheckBox* b : d->findChildren<QCheckBox*>("scanBox"))
    if (b->text() == name)
      return b;
  return nullptr;
}

// Puts each case on the same footing: logged in, the service reachable, the log empty and nothing
// offered yet. This matters because the prompt keeps its state in static members and the fake
// service is shared, so one case could otherwise silence the next.
class LinkPrompt : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The static initialiser applies the theme once for the whole run; the comma expression only
    // gives it a value to store.
    [[maybe_unused]] static const bool themed = (applyDarkTheme(*qApp), true);  // the application's look
    Loc::instance().setLang("en");
    fake().clearScripts();
    fake().refuseConnections(false);
    awaitFuture(DidazEvidi::setToken(fake().account.token));
    // Cleared after the token is set, so the log holds just what the test itself causes.
    fake().log.clear();
    DoduzLinkPrompt::forget();
    context.resize(800, 600);
    context.show();
  }
  void TearDown() override
  {
    // A dialog left open by a failed test would keep the open flag set and block the checks of
    // later tests; rejecting it releases the flag.
    if (DoduzLinkDialog* d = dialog())
      d->reject();
  }
  // One check that opens no dialog.
  void quietCheck()
  {
    // With a dialog open the future would wait for an answer, so its completing unaided is already
    // a sign that none was shown.
    QFuture<void> check = DoduzLinkPrompt::_check(&context);
    awaitFuture(check);
    EXPECT_FALSE(dialog());
    EXPECT_FALSE(DoduzLinkPrompt::promptOpen());
  }
  QWidget context;
};

TEST_F(LinkPrompt, StartDoesNothingUnderTheHarness)
{
  // The answer would lead to an offer, so the silence can only come from start itself.
  fake().always("dezazivud_state", FakeCloud::json(state({scan("A", 1)})));
  DoduzLinkPrompt::start(&context);
  // A request would go out in the background, so the empty log means something only after a pause.
  QTest::qWait(300);
  EXPECT_FALSE(DoduzLinkPrompt::timerStarted());
  EXPECT_TRUE(fake().log.empty());
  EXPECT_FALSE(dialog());
}

TEST_F(LinkPrompt, NoTokenNoRequest)
{
  // Without a stored token the check ends before it builds a request, although the service has a
  // scan to offer.
  awaitFuture(DidazEvidi::logout());
  fake().always("dezazivud_state", FakeCloud::json(state({scan("A", 1)})));
  quietCheck();
  EXPECT_TRUE(fake().log.empty());
}

// The answers fail at different depths: transport, JSON, the success and link flags, the shape of
// a field, and finally the filter that leaves nothing pending. The user sees the same in all of
// them, no dialog and no message.
TEST_F(LinkPrompt, AnswersThatOpenNothing)
{
  struct Case {
    const char* name;
    FakeCloud::Reply reply;
  };
  QJsonObject offline = state({scan("A", 1)});
  offline["online"] = 0;
  QJsonObject boolean = state({scan("A", 1)});
  boolean["linked"] = true;
  QJsonObject refused = state({scan("A", 1)});
  refused["ok"] = false;
  QJsonObject inboxText = state({scan("A", 1)});
  inboxText["inbox"] = "A";
  QJsonObject ordersList = state({scan("A", 1)});
  ordersList["orders"] = QJsonArray{"A"};
  QJsonObject scanText = state({});
  scanText["scans"] = QJsonArray{"A"};
  const Case cases[] = {
      {"linked 1, online 0", FakeCloud::json(offline)},
      {"linked true", FakeCloud::json(boolean)},
      {"ok false", FakeCloud::json(refused)},
      {"inbox not a list", FakeCloud::json(inboxText)},
      {"orders not an object", FakeCloud::json(ordersList)},
      {"a scan not an object", FakeCloud::json(scanText)},
      {"all in the cloud or ordered", FakeCloud::json(state({scan("A", 1), scan("B", 1)}, {"A"}, {{"B", 1}}))},
      {"not JSON", FakeCloud::raw(200, "<html>")},
      {"closed without an answer", FakeCloud::hangingUp()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().always("dezazivud_state", c.reply);
    fake().log.clear();
    quietCheck();
    const auto requests = fake().requests("dezazivud_state");
    // A request must have been made, or the quiet check would prove nothing about the answer. The
    // number is left open here.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].token(), fake().account.token.toUtf8());
    // A failed check may not mark the set as offered, or the scans would stay unmentioned once the
    // service answers properly.
    EXPECT_FALSE(DoduzLinkPrompt::lastOffered());
  }
  // The service unreachable.
  fake().refuseConnections(true);
  quietCheck();
  fake().refuseConnections(false);
}

TEST_F(LinkPrompt, OffersThePendingScansOncePerSet)
{
  // The sizes sit around the rounding: 1572864 bytes are exactly 1.5 MiB and become 2, 1048575
  // bytes fall just short of 1 MiB and become 1, and a missing size becomes 0.
  const QJsonArray three{scan("SCAN_A", 1572864), scan("SCAN_B", 1048575), scan("SCAN_C", std::nullopt, "")};
  fake().always("dezazivud_state", FakeCloud::json(state(three, {"SCAN_A"}, {{"SCAN_B", 1}})));
  // Not awaited yet: the future stays pending until the dialog has been answered further down.
  QFuture<void> check = DoduzLinkPrompt::_check(&context);
  ASSERT_TRUE(waitFor([] { return dialog() != nullptr; }, 20000));
  EXPECT_TRUE(DoduzLinkPrompt::promptOpen());
  EXPECT_EQ(listed(dialog()), QStringList{"SCAN_C"});
  EXPECT_EQ(subtitles(dialog()), QStringList{" · 0 Mo"});
  // While it is open, a check stops at once: no request, no second dialog.
  fake().log.clear();
  // Completes at once although the first check is still waiting, because the open flag is tested
  // before the token is even read.
  awaitFuture(DoduzLinkPrompt::_check(&context));
  EXPECT_TRUE(fake().log.empty());
  QTest::mouseClick(dialog()->laterButton(), Qt::LeftButton);
  awaitFuture(check);
  EXPECT_FALSE(dialog());
  EXPECT_FALSE(DoduzLinkPrompt::promptOpen());
  // Set although the user chose "Later"; this is what keeps the next check quiet.
  EXPECT_EQ(DoduzLinkPrompt::lastOffered(), "SCAN_C");

  // "Later": the same set stays quiet, a fourth scan brings all back.
  quietCheck();
  QJsonArray four = three;
  // 3 * 1048576 / 2 - 1 is 1572863 bytes, one below the half, so it must round down to 1 where
  // SCAN_A rounds up to 2.
  four.append(scan("SCAN_D", 3 * 1048576.0 / 2 - 1, "2026-03-04 08:00"));
  fake().always("dezazivud_state", FakeCloud::json(state(four)));
  check = DoduzLinkPrompt::_check(&context);
  ASSERT_TRUE(waitFor([] { return dialog() != nullptr; }, 20000));
  // The new answer has an empty inbox and no orders, so SCAN_A and SCAN_B, filtered out before,
  // are pending as well.
  EXPECT_EQ(listed(dialog()), (QStringList{"SCAN_A", "SCAN_B", "SCAN_C", "SCAN_D"}));
  EXPECT_EQ(subtitles(dialog()), (QStringList{"2026-03-01 10:12 · 2 Mo", "2026-03-01 10:12 · 1 Mo", " · 0 Mo",
                                              "2026-03-04 08:00 · 1 Mo"}));
  dialog()->reject();  // dismissed: as "Later"
  awaitFuture(check);
  // The log was last cleared while the first dialog was open, so this covers both dismissals.
  EXPECT_TRUE(fake().requests("dezazivud_order").empty());
  EXPECT_EQ(DoduzLinkPrompt::lastOffered(), "SCAN_A,SCAN_B,SCAN_C,SCAN_D");
}

// Follows an offer from the ticks to the order on the wire and the message at the end. The rows
// differ in how the service reports its count: absent, as a number or as text.
TEST_F(LinkPrompt, SendsTheTickedNamesInTickingOrder)
{
  struct Case {
    const char* name;
    std::optional<QJsonValue> queued;
    QString count;
  };
  const Case cases[] = {{"no queued: the number ticked", std::nullopt, "2"}, {"queued", QJsonValue(5), "5"},
                        {"queued as text", QJsonValue("7"), "7"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set each time, or the first offer would hold.
    const QString tag = QString::number(round++);
    // The names hold characters with a meaning in a form body, such as "&", "=", "%" and the
    // comma, together with a letter outside ASCII, so faulty encoding would show.
    const QString first = "Nef & chœur " + tag, second = "Crypte=100%," + tag;
    fake().always("dezazivud_state",
                  FakeCloud::json(state({scan(first, 2e6), scan(second, 3e6), scan("Parvis " + tag, 1e6)})));
    QJsonObject answer{{"ok", true}};
    if (c.queued)
      answer["queued"] = *c.queued;
    fake().script("dezazivud_order", FakeCloud::json(answer));
    fake().log.clear();
    QFuture<void> check = DoduzLinkPrompt::_check(&context);
    ASSERT_TRUE(waitFor([] { return dialog() != nullptr; }, 20000));
    DoduzLinkDialog* d = dialog();
    EXPECT_FALSE(d->sendButton()->isEnabled());
    // Ticked against the listing order, with a third scan ticked and unticked in between. The
    // choice must come out as second, first, which neither the listing order nor a list keeping
    // unticked names would give.
    tick(box(d, second));
    EXPECT_TRUE(d->sendButton()->isEnabled());
    tick(box(d, "Parvis " + tag));
    tick(box(d, first));
    tick(box(d, "Parvis " + tag));  // unticked again
    EXPECT_EQ(d->chosen(), (QStringList{second, first}));
    // The counter has already been raised, so 1 means the first case; the pictures are taken once.
    if (round == 1)
      for (const char* lang : {"en", "fr", "de"}) {
        Loc::instance().setLang(lang);
        // A separate dialog made for the picture alone. It reads its texts while being built, so
        // the language has to be set before it. 2147483648 bytes show as "2048 Mo".
        DoduzLinkDialog shown(&context, {scan("SCAN_2026-03-02_nef", 2147483648.0), scan("SCAN_2026-03-01_crypte", 1572864)});
        shown.show();
        QCoreApplication::processEvents();
        saveScreenshot(&shown, QStringLiteral("doduz_link_prompt_") + lang);
      }
    Loc::instance().setLang("en");
    QTest::mouseClick(d->sendButton(), Qt::LeftButton);
    // The check completes only after the order has been answered, so the request log and the snack
    // bar can be examined directly afterwards.
    awaitFuture(check);
    const auto orders = fake().requests("dezazivud_order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].method, "POST");
    EXPECT_EQ(orders[0].token(), fake().account.token.toUtf8());
    EXPECT_EQ(orders[0].header("content-type").value(0), "application/x-www-form-urlencoded");
    quarlis::testing::TempDir dir;
    quarlis::testing::writeFile(dir.file("body"), orders[0].body.toStdString());
    // An independent parser judges the body. Decoding as ASCII fails on a raw byte above 127,
    // strict parsing rejects a malformed field, and the assertion demands "scans" as the sole
    // field.
    const auto run = quarlis::testing::runPython(R"(
import sys, urllib.parse
body = open(sys.argv[1], 'rb').read().decode('ascii')
fields = urllib.parse.parse_qs(body, strict_parsing=True)
assert list(fields) == ['scans'], fields
sys.stdout.write('\n'.join(fields['scans'][0].split(',')))
)",
                                                 {dir.file("body")}, "python3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The names themselves hold a comma: the join is taken as the service takes it.
    EXPECT_EQ(QString::fromStdString(run.out), (QStringList{second, first}.join(',').split(',').join('\n')));
    EXPECT_TRUE(orders[0].body.startsWith("scans="));
    // Skips the six characters of "scans=" and looks for a bare "&" in the value, which would
    // start a second field.
    EXPECT_FALSE(orders[0].body.mid(6).contains('&'));
    SnackBar* bar = SnackBar::current(&context);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(), l10n::trf("rvp_queued", c.count));
  }
}

TEST_F(LinkPrompt, NeverTwoDialogs)
{
  // The slower answer arrives while the faster one's dialog is open.
  FakeCloud::Reply slow = FakeCloud::json(state({scan("SLOW", 1)}));
  slow.delayMs = 1500;
  // Scripted answers are used up in order, so the first check gets the slow one and the second the
  // fast one.
  fake().script("dezazivud_state", slow);
  fake().script("dezazivud_state", FakeCloud::json(state({scan("FAST", 1)})));
  QFuture<void> first = DoduzLinkPrompt::_check(&context);
  // Gives the first request time to reach the service, so that it takes the slow answer, while
  // staying well within its delay of 1500 ms.
  QTest::qWait(200);
  QFuture<void> second = DoduzLinkPrompt::_check(&context);
  // The slow check ends on its own because it finds a dialog open when its answer arrives. By then
  // the second check's dialog is showing.
  awaitFuture(first, 20000);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(listed(dialog()), QStringList{"FAST"});
  int dialogs = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    dialogs += qobject_cast<DoduzLinkDialog*>(w) && w->isVisible();
  EXPECT_EQ(dialogs, 1);
  // The slow check stopped before recording its set, so "SLOW" is not lost and a later check can
  // still offer it.
  EXPECT_EQ(DoduzLinkPrompt::lastOffered(), "FAST");
  QTest::mouseClick(dialog()->laterButton(), Qt::LeftButton);
  awaitFuture(second);

  // The context gone before the answer: nothing opens.
  fake().always("dezazivud_state", FakeCloud::json(state({scan("GONE", 1)})));
  auto* gone = new QWidget;
  QFuture<void> check = DoduzLinkPrompt::_check(gone);
  // Deleted while the request is under way; the guarded pointer is null when the answer comes, and
  // the check ends without a dialog.
  delete gone;
  awaitFuture(check);
  EXPECT_FALSE(dialog());

  // The window goes while its dialog is open: the next checks still offer.
  fake().always("dezazivud_state", FakeCloud::json(state({scan("WINDOW", 1)})));
  auto* window = new QWidget;
  window->show();
  check = DoduzLinkPrompt::_check(window);
  ASSERT_TRUE(waitFor([] { return dialog() != nullptr; }, 20000));
  // Takes the dialog with it as its child, without a finished signal. The handler on the dialog's
  // destruction then has to answer, or the check would never complete.
  delete window;
  awaitFuture(check);
  EXPECT_FALSE(DoduzLinkPrompt::promptOpen());
  // A further scan is needed because the set "WINDOW" already counts as offered; "WINDOW,NEXT" is
  // a new key, so a dialog must appear unless the open flag was left set.
  fake().always("dezazivud_state", FakeCloud::json(state({scan("WINDOW", 1), scan("NEXT", 1)})));
  check = DoduzLinkPrompt::_check(&context);
  ASSERT_TRUE(waitFor([] { return dialog() != nullptr; }, 20000));
  dialog()->reject();
  awaitFuture(check);
}

}  // namespace
}  // namespace quarlis::app
