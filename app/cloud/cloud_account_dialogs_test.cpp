// The sign-in, account and sign-up dialogs and the top bar's account views,
// driven with mouse and key events against the fake service, the session in
// a private Secret Service read back with Debian's secret-tool.
#include "app/cloud/cloud_account_dialogs.h"

#include "app/cloud/cloud_signup_dialog.h"
#include "app/cloud/cloud_splat.h"
#include "app/common/secret_store.h"
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace quarlis::app {

// Records the addresses the program asks the desktop to open.
class OpenedPages : public QObject {
  Q_OBJECT
 public:
  // In the order of opening, which the tests rely on when they index it.
  QList<QUrl> urls;
 public slots:
  // QDesktopServices finds this slot by the name given in SetUp(), as a string, so renaming it
  // breaks the tests at run time and not at compile time.
  void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

using l10n::tr;
using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;
using quarlis::testing::saveScreenshot;
using quarlis::testing::topLevel;
using quarlis::testing::waitFor;

// One server serves all the tests of the process, so what one test scripts or logs would reach the
// next if SetUp() did not clear it.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

std::string secretLookup(const char* entry)
{
  const auto run = quarlis::testing::runPeer({"secret-tool", "lookup", "server", "Quarlis", "user", entry},
                                             "libsecret-tools");
  return run.exitCode == 0 ? run.out : std::string("<none>");
}

// A captcha picture in `format` ("PNG", "JPG") with its token.
FakeCloud::Reply captchaReply(const char* format, const QByteArray& token, QColor colour)
{
  // One plain colour with the text in the middle leaves the corner at (2, 2) untouched, and the
  // tests read the colour there.
  QImage image(150, 50, QImage::Format_RGB32);
  image.fill(colour);
  // The painter is a temporary and ends with this statement, so the drawing is complete before the
  // image is saved.
  QPainter(&image).drawText(image.rect(), Qt::AlignCenter, QString::fromLatin1(token));
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  FakeCloud::Reply reply = FakeCloud::raw(200, buffer.data());
  // Only the first letter is looked at: "PNG" gives image/png and anything else image/jpeg, since
  // "jpg" is not a media type.
  reply.headers.push_back({"Content-Type", QByteArray("image/") + (format[0] == 'P' ? "png" : "jpeg")});
  // The token travels in a header beside the picture, which fills the whole body.
  reply.headers.push_back({"X-Captcha", token});
  return reply;
}

void type(QLineEdit* field, const QString& text)
{
  // Key events insert at the cursor, so text from an earlier step has to go first.
  field->clear();
  QTest::keyClicks(field, text);
}

// Gives each test the same start: the fake answering normally, its default account, nobody signed
// in, English texts and links caught instead of opened. The sign-up tests build on it too.
class AccountDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The fake is put in order before the logout below, so that a leftover script or refused
    // connection of an earlier test cannot meet it.
    fake().clearScripts();
    fake().refuseConnections(false);
    fake().log.clear();
    fake().account = FakeCloud::Account{};
    // Waited for, so that the test does not begin while the previous session is still being
    // removed.
    awaitFuture(DidazEvidi::logout());
    // Set before any dialog is made, because the dialogs read most of their texts once, in the
    // constructor.
    Loc::instance().setLang(QStringLiteral("en"));
    // The handler receives the service's https addresses in place of a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &pages, "open");
  }
  void TearDown() override
  {
    // `pages` is destroyed with the fixture, so the handler must not outlast it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // Dialogs still open hold pointers to locals of the finished test, and a later topLevel()
    // search could find them instead of its own.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w))
        delete w;
  }

  // `answer` has three states: empty while the dialog is open, then true or false. It must outlive
  // the dialog, whose callback writes through the pointer.
  CloudLoginDialog* openLogin(std::optional<bool>* answer)
  {
    CloudLoginDialog* dialog = showCloudLoginDialog(nullptr, [answer](bool ok) { *answer = ok; });
    // Mouse and key events need a window that is really on screen.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    return dialog;
  }

  OpenedPages pages;
};

TEST_F(AccountDialogsTest, SignInNeedsAnEmailAndSendsABlankPasswordAsTyped)
{
  std::optional<bool> answer;
  CloudLoginDialog* dialog = openLogin(&answer);
  saveScreenshot(dialog, QStringLiteral("cloud_login_empty"));

  // Enter with no e-mail: nothing is sent, nothing is said.
  dialog->passwordField()->setFocus();
  QTest::keyClicks(dialog->passwordField(), QStringLiteral("s3cret pass"));
  QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
  // Now a password is there and the e-mail is blanks only, which counts as empty. Enter and the
  // button are both tried, as each has its own connection.
  type(dialog->emailField(), QStringLiteral("   "));
  QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
  QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);
  // Time for a request sent by mistake to reach the fake; an immediate check would pass too soon.
  QTest::qWait(100);
  EXPECT_TRUE(fake().requests("login").empty());
  EXPECT_TRUE(dialog->errorText().isEmpty());
  EXPECT_FALSE(dialog->busy());
  EXPECT_EQ(dialog->passwordField()->echoMode(), QLineEdit::Password);

  type(dialog->emailField(), QStringLiteral("ana@example.org"));
  // Three blanks are a password like any other: the request goes out, and the refusal has to come
  // from the service.
  type(dialog->passwordField(), QStringLiteral("   "));
  QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !dialog->errorText().isEmpty(); }, 20000));
  // Exactly one, so the earlier attempts sent nothing, not even late.
  ASSERT_EQ(fake().requests("login").size(), 1u);
  EXPECT_EQ(fake().requests("login")[0].field("password"), QStringLiteral("   "));
  EXPECT_EQ(dialog->errorText(), tr("cloud_login_err_identifiants_invalides"));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(answer.has_value());
  // The refusal has ended the busy state, so the same dialog can be used for the next attempt.
  EXPECT_TRUE(dialog->emailField()->isEnabled());
  saveScreenshot(dialog, QStringLiteral("cloud_login_error"));

  // The right password: the dialog closes with true and the session is kept.
  type(dialog->passwordField(), fake().account.password);
  QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);
  // Waits on the answer and not on the dialog, which deletes itself once closed and must not be
  // used from here on.
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
  EXPECT_TRUE(*answer);
  ASSERT_TRUE(DidazEvidi::account());
  EXPECT_EQ(DidazEvidi::account()->email, fake().account.email);
  // The token is read back from the secret store itself, which shows that the session was stored
  // and not only remembered in memory.
  EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry), fake().account.token.toStdString());
}

TEST_F(AccountDialogsTest, RefusalsShowTheirTextAndAnUnknownCodeItsKey)
{
  // The texts are looked up here, after SetUp() has chosen the language. "quota_lune" has no text,
  // so its expected line is the bare key.
  struct Case {
    const char* code;  // null: the service cannot be reached
    QString shown;
  } cases[] = {
      {"compte_bloque", tr("cloud_login_err_compte_bloque")},
      {"email_non_verifie", tr("cloud_login_err_email_non_verifie")},
      {"trop_de_tentatives", tr("cloud_login_err_trop_de_tentatives")},
      {"quota_lune", QStringLiteral("cloud_login_err_quota_lune")},
      {nullptr, tr("cloud_login_err_reseau")},
  };
  std::optional<bool> answer;
  CloudLoginDialog* dialog = openLogin(&answer);
  type(dialog->emailField(), QStringLiteral("ana@example.org"));
  type(dialog->passwordField(), QStringLiteral("whatever"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "network");
    // Guards the first row: without a translation, tr() would give the key on both sides and the
    // comparison below would pass for nothing.
    EXPECT_NE(c.shown, QStringLiteral("cloud_login_err_compte_bloque"));
    if (c.code)
      fake().script(QStringLiteral("login"), FakeCloud::json({{"ok", false}, {"error", QString::fromLatin1(c.code)}}));
    // Set in each round, so only the row without a code meets a closed door.
    fake().refuseConnections(!c.code);
    QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);
    // The click sets the busy state before it returns, so this wait cannot end before the answer
    // has come.
    ASSERT_TRUE(waitFor([&] { return !dialog->busy(); }, 30000));
    EXPECT_EQ(dialog->errorText(), c.shown);
    // A refusal never closes the dialog, so the callback has not been called.
    EXPECT_FALSE(answer.has_value());
  }
  fake().refuseConnections(false);
}

TEST_F(AccountDialogsTest, ClosedDuringSignInAnswersFalseButTheSessionIsStored)
{
  FakeCloud::Reply slow = FakeCloud::json({{"ok", true},
                                           {"token", fake().account.token},
                                           {"email", fake().account.email},
                                           {"uid", fake().account.uid}});
  // Leaves a second and a half in which the busy state can be examined and the dialog closed
  // before the answer comes.
  slow.delayMs = 1500;
  fake().script(QStringLiteral("login"), slow);
  std::optional<bool> answer;
  CloudLoginDialog* dialog = openLogin(&answer);
  type(dialog->emailField(), QStringLiteral("ana@example.org"));
  type(dialog->passwordField(), QStringLiteral("s3cret pass"));
  QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);
  // No wait is needed: logIn() runs inside the click.
  ASSERT_TRUE(dialog->busy());
  // The type is spelled out because the elements are pointers to different classes.
  for (QWidget* w : std::initializer_list<QWidget*>{dialog->emailField(), dialog->passwordField(),
                                                    dialog->createButton(), dialog->cancelButton(),
                                                    dialog->loginButton()})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // The ring has taken the place of the text.
  EXPECT_TRUE(dialog->loginButton()->text().isEmpty());
  EXPECT_TRUE(dialog->forgotButton()->isEnabled());
  EXPECT_TRUE(dialog->webButton()->isEnabled());
  QTest::mouseClick(dialog->webButton(), Qt::LeftButton);
  QTest::mouseClick(dialog->forgotButton(), Qt::LeftButton);
  // The handler is called directly by the click, so both addresses are there already.
  ASSERT_EQ(pages.urls.size(), 2);
  EXPECT_EQ(pages.urls[0].path(), QStringLiteral("/compte/"));
  EXPECT_FALSE(pages.urls[0].hasQuery());
  EXPECT_EQ(pages.urls[1].path(), QStringLiteral("/compte/"));
  EXPECT_EQ(pages.urls[1].query(), QStringLiteral("tab=forgot"));
  EXPECT_EQ(pages.urls[0].host(), QStringLiteral("127.0.0.1"));
  saveScreenshot(dialog, QStringLiteral("cloud_login_busy"));

  // Escape rejects the dialog, and finished() is emitted within the key event, so the answer can
  // be read on the next line.
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  // The dialog ignores the late answer, yet the sign-in itself goes on and stores what it
  // receives. Nothing of the window takes part in that.
  ASSERT_TRUE(waitFor([] { return DidazEvidi::account().has_value(); }, 20000));
  EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry), fake().account.token.toStdString());
}

TEST_F(AccountDialogsTest, AccountDialogShowsTheNumberOnlyFromOne)
{
  struct Case {
    qint64 uid;
    const char* idLine;  // null: no line
  } cases[] = {{42, "ID 42"}, {1, "ID 1"}, {0, nullptr}, {-3, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    // Sets the account directly, without a sign-in, which allows numbers such as 0 and -3 without
    // an answer from the service.
    DidazEvidi::_setAccount(QStringLiteral("ana@example.org"), c.uid);
    auto* dialog = qobject_cast<CloudAccountDialog*>(showCloudAccountDialog(nullptr));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->emailLabel()->text(), QStringLiteral("ana@example.org"));
    if (c.idLine) {
      ASSERT_TRUE(dialog->idLabel());
      EXPECT_EQ(dialog->idLabel()->text(), QString::fromLatin1(c.idLine));
    } else {
      EXPECT_FALSE(dialog->idLabel());
    }
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    // The closed dialog can still be asked, because its deletion waits for the event loop.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(DidazEvidi::account());
  }
  // Without an account the sign-in dialog comes instead.
  awaitFuture(DidazEvidi::logout());
  EXPECT_TRUE(qobject_cast<CloudLoginDialog*>(showCloudAccountDialog(nullptr)));
}

TEST_F(AccountDialogsTest, ProjectsKeepTheSessionAndLogoutEmptiesItEverywhereAtOnce)
{
  // Stands in for the top bar: both views sit side by side, each with its own connection to the
  // session.
  QWidget bar;
  auto* row = new QHBoxLayout(&bar);
  auto* badge = new CloudAccountBadge(&bar);
  auto* button = new CloudAccountButton(&bar);
  row->addWidget(badge);
  row->addWidget(button);
  bar.show();
  // isHidden() tells the badge's own state, whereas isVisible() would also depend on its window.
  EXPECT_TRUE(badge->isHidden());
  EXPECT_FALSE(button->filled());
  EXPECT_EQ(button->toolTip(), tr("cloud_account_btn"));

  // Signed in without any dialog, so the two views can learn of it only from the notifier.
  awaitFuture(DidazEvidi::login(fake().account.email, fake().account.password));
  EXPECT_FALSE(badge->isHidden());
  EXPECT_TRUE(button->filled());
  EXPECT_EQ(button->toolTip(), fake().account.email);

  // The button opens the account dialog; its projects entry leaves the session alone.
  QTest::mouseClick(button, Qt::LeftButton);
  auto* dialog = topLevel<CloudAccountDialog>();
  ASSERT_TRUE(dialog);
  saveScreenshot(dialog, QStringLiteral("cloud_account"));
  QTest::mouseClick(dialog->projectsButton(), Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  // Waits until the closed dialog is out of the way, so that the next search finds the one opened
  // from the badge.
  EXPECT_TRUE(waitFor([] { return topLevel<QWidget>() && topLevel<CloudAccountDialog>() == nullptr; }));
  EXPECT_TRUE(DidazEvidi::account());
  // Checks the stored token as well, since the account could stay in memory after its token was
  // gone.
  EXPECT_TRUE(awaitFuture(DidazEvidi::hasToken()));

  QTest::mouseClick(badge, Qt::LeftButton);
  dialog = topLevel<CloudAccountDialog>();
  ASSERT_TRUE(dialog);
  QTest::mouseClick(dialog->webButton(), Qt::LeftButton);
  ASSERT_EQ(pages.urls.size(), 1);
  EXPECT_EQ(pages.urls[0].path(), QStringLiteral("/compte/"));
  QTest::mouseClick(dialog->logoutButton(), Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  // The dialog closes within the click, but the logout it starts is not waited for there, so its
  // effect has to be polled.
  ASSERT_TRUE(waitFor([] { return !DidazEvidi::account(); }));
  EXPECT_TRUE(badge->isHidden());
  EXPECT_FALSE(button->filled());
  // The account may be emptied before the stored token is removed, so the lookup waits for this
  // second sign too.
  ASSERT_TRUE(waitFor([] { return !DidazEvidi::unlocked(); }));
  EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry), "<none>");

  // A logout from elsewhere (the splat tile calls the same) is seen at once too.
  awaitFuture(DidazEvidi::login(fake().account.email, fake().account.password));
  EXPECT_FALSE(badge->isHidden());
  awaitFuture(DidazEvidi::logout());
  EXPECT_TRUE(badge->isHidden());
  EXPECT_FALSE(button->filled());
}

TEST_F(AccountDialogsTest, BadgeShortensLongAddressesAndNamesTheNumber)
{
  // One letter more makes 22, the longest address shown whole. Two make 23, which is cut to 20 and
  // the ellipsis.
  const QString e22 = QStringLiteral("abcdefghij@klmnop.org");  // 21
  struct Case {
    QString email;
    qint64 uid;
    QString label, tooltip;
  } cases[] = {
      {e22 + "x", 7, e22 + "x", e22 + "x  ·  ID 7"},
      {e22 + "xy", 0, e22.left(20) + "…", e22 + "xy"},
      {QStringLiteral("ana@example.org"), -1, QStringLiteral("ana@example.org"), QStringLiteral("ana@example.org")},
  };
  // The rows are worth something only if they lie on both sides of the limit, so their lengths are
  // checked first.
  ASSERT_EQ(cases[0].email.size(), 22);
  ASSERT_EQ(cases[1].email.size(), 23);
  QWidget bar;
  auto* row = new QHBoxLayout(&bar);
  auto* badge = new CloudAccountBadge(&bar);
  row->addWidget(badge);
  row->addWidget(new CloudAccountButton(&bar));
  bar.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email.toStdString());
    // The badge follows within this call, as the checks below do not wait. They compare the badge
    // and the two functions behind it with the same row.
    DidazEvidi::_setAccount(c.email, c.uid);
    EXPECT_EQ(badge->text(), c.label);
    EXPECT_EQ(badge->toolTip(), c.tooltip);
    EXPECT_EQ(badgeLabel(c.email), c.label);
    EXPECT_EQ(badgeTooltip(c.email, c.uid), c.tooltip);
  }
  DidazEvidi::_setAccount(QStringLiteral("ana@example.org"), 42);
  saveScreenshot(&bar, QStringLiteral("cloud_account_badge"));
}

class SignupTest : public AccountDialogsTest {
 protected:
  // The outer optional is empty until the dialog closes. The inner one then holds the new e-mail,
  // or nothing after a cancel.
  SignupDialog* openSignup(std::optional<std::optional<QString>>* answer, const char* token)
  {
    // Scripted before the dialog opens, since opening it already asks for the picture.
    fake().script(QStringLiteral("captcha"), captchaReply("PNG", token, Qt::yellow));
    SignupDialog* dialog = SignupDialog::open(nullptr, [answer](std::optional<QString> e) { *answer = e; });
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // The token comes in the same reply as the picture, so once the image is there the token can
    // be read too.
    EXPECT_TRUE(waitFor([&] { return !dialog->captchaImage().isNull(); }, 20000));
    return dialog;
  }
  static void fill(SignupDialog* d, const QString& email, const QString& password, const QString& captcha)
  {
    type(d->emailField(), email);
    type(d->passwordField(), password);
    type(d->captchaField(), captcha);
  }
};

TEST_F(SignupTest, ShortPasswordSendsNothingAndARefusedCodeReloadsTheImage)
{
  std::optional<std::optional<QString>> answer;
  SignupDialog* dialog = openSignup(&answer, "cap-png");
  EXPECT_EQ(dialog->captchaToken(), QStringLiteral("cap-png"));
  // PNG keeps colours exactly, so the corner can be compared for equality.
  EXPECT_EQ(dialog->captchaImage().pixelColor(2, 2), QColor(Qt::yellow));

  // Each row fails in one field only: a password of seven characters, a blank e-mail, a blank
  // code. Eight characters would be enough.
  struct Case {
    const char* email;
    const char* password;
    const char* captcha;
  } incomplete[] = {{"ana@x.org", "1234567", "AB12"}, {"  ", "12345678", "AB12"}, {"ana@x.org", "12345678", "  "}};
  for (const Case& c : incomplete) {
    SCOPED_TRACE(c.password);
    fill(dialog, QString::fromLatin1(c.email), QString::fromLatin1(c.password), QString::fromLatin1(c.captcha));
    QTest::mouseClick(dialog->signupButton(), Qt::LeftButton);
    // The first row already sets this text and the later ones find it there, so for them the
    // checks on the busy state and on the request log carry the weight.
    EXPECT_EQ(dialog->errorText(), tr("cloud_signup_fill"));
    EXPECT_FALSE(dialog->busy());
  }
  QTest::qWait(50);
  EXPECT_TRUE(fake().requests("signup").empty());

  // Eight characters pass; the service refuses the code: a new image, the fields kept.
  fill(dialog, QStringLiteral("ana@x.org"), QStringLiteral("12345678"), QStringLiteral("AB12"));
  type(dialog->cityField(), QStringLiteral("Lyon"));
  // Both replies are prepared ahead, because the dialog asks for a new picture by itself as soon
  // as the refusal arrives.
  fake().script(QStringLiteral("signup"), FakeCloud::json({{"ok", false}, {"error", "captcha_faux"}}));
  fake().script(QStringLiteral("captcha"), captchaReply("JPG", "cap-jpg", Qt::blue));
  QTest::keyClick(dialog->captchaField(), Qt::Key_Return);
  EXPECT_TRUE(dialog->busy());
  EXPECT_FALSE(dialog->emailField()->isEnabled());
  EXPECT_FALSE(dialog->reloadButton()->isEnabled());
  EXPECT_FALSE(dialog->cancelButton()->isEnabled());
  // The new token comes last, after the refusal has been handled, so the checks below see the
  // final state.
  ASSERT_TRUE(waitFor([&] { return dialog->captchaToken() == QLatin1String("cap-jpg"); }, 20000));
  ASSERT_EQ(fake().requests("signup").size(), 1u);
  // The refused attempt carried the token of the picture then on show, not that of the one that
  // followed.
  EXPECT_EQ(fake().requests("signup")[0].field("captcha_token"), QStringLiteral("cap-png"));
  EXPECT_EQ(dialog->errorText(), tr("cloud_signup_err_captcha_faux"));
  EXPECT_FALSE(dialog->busy());
  EXPECT_EQ(dialog->emailField()->text(), QStringLiteral("ana@x.org"));
  EXPECT_EQ(dialog->passwordField()->text(), QStringLiteral("12345678"));
  EXPECT_EQ(dialog->cityField()->text(), QStringLiteral("Lyon"));
  // The typed code is kept as well, although it belongs to the old picture.
  EXPECT_EQ(dialog->captchaField()->text(), QStringLiteral("AB12"));
  // JPEG does not keep colours exactly, so blue is recognised by limits: little red and much blue.
  const QColor jpeg = dialog->captchaImage().pixelColor(2, 2);
  EXPECT_LT(jpeg.red(), 30);
  EXPECT_GT(jpeg.blue(), 220);
  EXPECT_FALSE(answer.has_value());

  // Reload on request; an unknown refusal shows its key.
  fake().script(QStringLiteral("captcha"), captchaReply("PNG", "cap-3", Qt::green));
  QTest::mouseClick(dialog->reloadButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return dialog->captchaToken() == QLatin1String("cap-3"); }, 20000));
  // "planete" has no text of its own, so the dialog is expected to show the bare key.
  fake().script(QStringLiteral("signup"), FakeCloud::json({{"ok", false}, {"error", "planete"}}));
  QTest::mouseClick(dialog->signupButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !dialog->busy(); }, 20000));
  EXPECT_EQ(dialog->errorText(), QStringLiteral("cloud_signup_err_planete"));
  // Four pictures: one on opening, one after the wrong code, one for the reload button and one
  // after "planete". An unknown refusal renews the picture too.
  EXPECT_TRUE(waitFor([] { return fake().requests("captcha").size() == 4u; }, 20000));
  saveScreenshot(dialog, QStringLiteral("cloud_signup_error"));
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(answer.has_value());
  // Answered, but with nothing inside: this is how a cancel differs from no answer yet.
  EXPECT_FALSE(answer->has_value());
}

TEST_F(SignupTest, ASignUpFromTheSignInDialogFillsItsEmail)
{
  // A key of the setting's own, not the built-in one.
  Prefs::setValue(QString::fromLatin1(DidazEvidi::signupKeySetting), QStringLiteral("0123456789abcdefFEDCBA9876543210"));
  std::optional<bool> answer;
  CloudLoginDialog* login = openLogin(&answer);
  // Typed before the sign-up opens, to show afterwards that only the e-mail field is filled in.
  type(login->passwordField(), QStringLiteral("typed before"));
  // The fake's own picture this time.
  QTest::mouseClick(login->createButton(), Qt::LeftButton);
  SignupDialog* signup = topLevel<SignupDialog>();
  ASSERT_TRUE(signup);
  ASSERT_TRUE(waitFor([&] { return !signup->captchaImage().isNull(); }, 20000));
  // Differs from the 150 by 50 of the scripted pictures, which shows that the fake's own one has
  // arrived.
  EXPECT_EQ(signup->captchaImage().size(), QSize(24, 8));
  // The blanks and capitals are there to be cleaned: the e-mail loses both and the code its
  // blanks, while the password must arrive exactly as typed.
  fill(signup, QStringLiteral("  Ana.New@Example.ORG "), QStringLiteral(" pass word "), QStringLiteral(" k7q2 "));
  type(signup->firstNameField(), QStringLiteral(" Ana "));
  type(signup->countryField(), QStringLiteral("France  "));
  QTest::mouseClick(signup->signupButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !signup->isVisible(); }, 20000));

  ASSERT_EQ(fake().requests("signup").size(), 1u);
  const FakeCloud::Request sent = fake().requests("signup")[0];
  // What the service must receive. Names and places are trimmed as well: " Ana " becomes "Ana" and
  // "France  " becomes "France".
  struct Field {
    const char* name;
    const char* value;
  } fields[] = {{"email", "ana.new@example.org"}, {"password", " pass word "}, {"captcha", "k7q2"},
                {"captcha_token", "cap-1"},      {"first_name", "Ana"},          {"last_name", ""},
                {"city", ""},                    {"country", "France"}};
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(sent.field(QString::fromLatin1(f.name)), QString::fromUtf8(f.value));
  }
  // The signature as Python's hmac makes it with the setting's key.
  const auto sig = quarlis::testing::runPython(
      "import hmac, hashlib, sys\n"
      "print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.sha256).hexdigest(), end='')\n",
      {"0123456789abcdefFEDCBA9876543210", "ana.new@example.org"}, "python3");
  // Checked first, with Python's own message, so that a failed run is not mistaken for a wrong
  // signature.
  ASSERT_EQ(sig.exitCode, 0) << sig.err;
  // The signature covers the cleaned e-mail, the form that is also sent, so signing the text as
  // typed would not match.
  EXPECT_EQ(sent.field(QStringLiteral("sig")).toStdString(), sig.out);
  // Preferences are shared by the whole process, so the key must not stay for other tests.
  Prefs::remove(QString::fromLatin1(DidazEvidi::signupKeySetting));

  // The sign-in dialog receives the cleaned address, not the one typed into the sign-up dialog.
  EXPECT_EQ(login->emailField()->text(), QStringLiteral("ana.new@example.org"));
  EXPECT_EQ(login->passwordField()->text(), QStringLiteral("typed before"));
  EXPECT_EQ(login->infoText(), tr("cloud_signup_ok"));
  EXPECT_TRUE(login->errorText().isEmpty());
  // Signing up does not sign in: the dialog stays open and its callback has not been called.
  EXPECT_FALSE(answer.has_value());
}

TEST_F(SignupTest, ScreenshotsInThreeLanguages)
{
  for (const char* lang : {"en", "fr", "de"}) {
    SCOPED_TRACE(lang);
    // Comes before the dialogs of each round are made, because they take their texts while being
    // built.
    Loc::instance().setLang(QString::fromLatin1(lang));
    const QString suffix = QStringLiteral("_") + QString::fromLatin1(lang);
    std::optional<bool> answer;
    CloudLoginDialog* login = openLogin(&answer);
    saveScreenshot(login, QStringLiteral("cloud_login_empty") + suffix);
    type(login->emailField(), QStringLiteral("ana@example.org"));
    type(login->passwordField(), QStringLiteral("wrong"));
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    // Taken straight after the click, which has already set the busy state, and before the refusal
    // is waited for.
    saveScreenshot(login, QStringLiteral("cloud_login_busy") + suffix);
    ASSERT_TRUE(waitFor([&] { return !login->busy(); }, 20000));
    saveScreenshot(login, QStringLiteral("cloud_login_error") + suffix);
    // Closed within the round, as its callback writes to `answer`, which ends with the round.
    login->reject();

    std::optional<std::optional<QString>> signupAnswer;
    SignupDialog* signup = openSignup(&signupAnswer, "cap-shot");
    saveScreenshot(signup, QStringLiteral("cloud_signup") + suffix);
    signup->reject();

    // 28 characters, so the badge in the last picture shows the cut form "ana.long.address@exa…".
    DidazEvidi::_setAccount(QStringLiteral("ana.long.address@example.org"), 42);
    QDialog* account = showCloudAccountDialog(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(account));
    saveScreenshot(account, QStringLiteral("cloud_account") + suffix);
    account->reject();

    QWidget bar;
    auto* row = new QHBoxLayout(&bar);
    row->addWidget(new CloudAccountBadge(&bar));
    row->addWidget(new CloudAccountButton(&bar));
    bar.show();
    saveScreenshot(&bar, QStringLiteral("cloud_account_badge") + suffix);
    // Ends the round signed out, so the next language starts from the same state.
    awaitFuture(DidazEvidi::logout());
  }
}

}  // namespace
}  // namespace quarlis::app

#include "cloud_account_dialogs_test.moc"
