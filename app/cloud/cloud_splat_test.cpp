// The cloud client's session and account operations against the fake
// service, with the session in a real Secret Service (gnome-keyring on a
// private bus, read back with Debian's secret-tool).
#include "app/cloud/cloud_splat.h"

#include "app/common/digest.h"
#include "app/common/secret_store.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/peers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::awaitFuture;
using quarlis::testing::FakeCloud;

// One fake service is shared by all the tests of the process, so scripts, log entries and account
// changes made by one test are still there for the next unless something resets them.
FakeCloud& fake() { return quarlis::testing::sharedFakeCloud(); }

// Reads the entry through a separate program, so a value found here has really reached the Secret
// Service and is not just held in the client's memory. A non-zero exit becomes no value, which
// keeps a missing entry apart from one that holds an empty string.
std::optional<std::string> secretLookup(const char* entry)
{
  const auto run = quarlis::testing::runPeer({"secret-tool", "lookup", "server", "Quarlis", "user", entry},
                                             "libsecret-tools");
  if (run.exitCode != 0)
    return std::nullopt;
  return run.out;
}

// Gives the raw bytes of the preferences file, so that a test can look for a secret under whatever
// key it might have been written. A file that can't be opened reads as empty.
QByteArray settingsFile()
{
  // Pending changes must be on disk first, as the file is read directly and not through Prefs.
  Prefs::sync();
  QFile f(QSettings(QStringLiteral("Doduz"), QStringLiteral("Quarlis")).fileName());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CloudTest : public ::testing::Test {
 protected:
  // The fake service and the client's session both outlive a single test, so each test starts by
  // putting them back. The logout is awaited so that the stored secrets are gone before the test
  // body runs.
  void SetUp() override
  {
    fake().clearScripts();
    fake().refuseConnections(false);
    fake().log.clear();
    fake().account = FakeCloud::Account{};
    awaitFuture(DidazEvidi::logout());
  }
};

TEST_F(CloudTest, TokenIsKeptTrimmedInTheSecretServiceOnly)
{
  // Blanks around the token are cut: "  tok-1 \t" is stored as "tok-1". Input of blanks only
  // becomes an empty token, which locks the session. That case stands after a real token, so it
  // also shows that the earlier one is replaced.
  struct Case {
    const char* typed;
    const char* stored;
    bool unlocked;
  } cases[] = {{"  tok-1 \t", "tok-1", true}, {"   ", "", false}, {"tok-2", "tok-2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    awaitFuture(DidazEvidi::setToken(QString::fromUtf8(c.typed)));
    EXPECT_EQ(DidazEvidi::unlocked(), c.unlocked);
    EXPECT_EQ(awaitFuture(DidazEvidi::token()).value_or("<none>"), QString::fromUtf8(c.stored));
    EXPECT_EQ(awaitFuture(DidazEvidi::hasToken()), c.unlocked);
    EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry).value_or("<none>"), c.stored);
    // An empty string is contained in any byte array, so the check makes sense only for a real
    // token.
    if (*c.stored) {
      EXPECT_FALSE(settingsFile().contains(c.stored));
    }
  }
  // Rules out the fallback that keeps secrets in memory, with which the checks on the preferences
  // file would hold for another reason.
  EXPECT_FALSE(SecretStore::memoryOnly());
}

TEST_F(CloudTest, AnOldPreferenceIsMovedIntoTheSecretServiceAtItsFirstRead)
{
  // The preferences are filled under the same names as the secret entries, in plain text, as the
  // state to be moved.
  Prefs::setValue(DidazEvidi::tokenEntry, QStringLiteral("tok-old"));
  Prefs::setValue(DidazEvidi::ftpEntry, QStringLiteral(R"({"host":"ftp.example.org","user":"u","pass":"p-old"})"));
  Prefs::sync();
  // Proves that the plain token really was in the file. Without this, its absence at the end would
  // show nothing.
  ASSERT_TRUE(settingsFile().contains("tok-old"));
  EXPECT_EQ(awaitFuture(DidazEvidi::token()).value_or(""), "tok-old");
  // The read above has a side effect: it removes the preference once the value is moved, so the
  // second read can only be answered from the store.
  EXPECT_FALSE(Prefs::contains(DidazEvidi::tokenEntry));
  EXPECT_EQ(awaitFuture(DidazEvidi::token()).value_or(""), "tok-old");  // now from the store
  EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry).value_or(""), "tok-old");
  const std::optional<QJsonObject> creds = awaitFuture(DidazEvidi::ftpCreds());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->value("pass").toString(), "p-old");
  // The credentials came from the moved preference, so the service was not asked for them.
  EXPECT_TRUE(fake().requests("ftp").empty());
  EXPECT_FALSE(settingsFile().contains("tok-old"));
  EXPECT_FALSE(settingsFile().contains("p-old"));
}

TEST_F(CloudTest, LoadAccountFollowsTheStoredEmail)
{
  // The email decides whether there is an account. A missing number reads as 0, while a number
  // without an email, as in the third case, gives no account at all.
  struct Case {
    const char* name;
    std::optional<QString> email;
    std::optional<qint64> uid;
    std::optional<CloudAccount> expected;
  } cases[] = {
      {"email and number", "a@b.org", 7, CloudAccount{"a@b.org", 7}},
      {"email without number", "a@b.org", std::nullopt, CloudAccount{"a@b.org", 0}},
      {"empty email", "", 7, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are removed before each case, otherwise the email or number of the case before
    // would show through where this one sets none.
    Prefs::remove(DidazEvidi::emailKey);
    Prefs::remove(DidazEvidi::uidKey);
    if (c.email)
      Prefs::setValue(DidazEvidi::emailKey, *c.email);
    if (c.uid)
      Prefs::setValue(DidazEvidi::uidKey, *c.uid);
    // The account follows the preferences only after this call, so it has to be awaited before the
    // checks.
    awaitFuture(DidazEvidi::refreshUnlocked());
    EXPECT_EQ(DidazEvidi::account(), c.expected);
    EXPECT_FALSE(DidazEvidi::unlocked());  // an account shows without a session
  }
}

TEST_F(CloudTest, LoginStoresTheSessionAndLogoutRemovesIt)
{
  // The password holds a double quote, so it comes back intact only if it is escaped and parsed as
  // JSON on the way into the store and out again.
  ASSERT_TRUE(fake().startFtps(QStringLiteral("dropbox"), QStringLiteral("pa\"ss")));
  // The spy is set up after the logout in SetUp, so the single signal counted below belongs to the
  // login.
  QSignalSpy unlocked(&DidazEvidi::notifier(), &CloudSession::unlockedChanged);
  const CloudResult r = awaitFuture(DidazEvidi::login(QStringLiteral("  ana@example.org "), QStringLiteral("s3cret pass")));
  // On success the second half of the result is the email, here without the blanks that were typed
  // around it.
  EXPECT_EQ(r, CloudResult(true, "ana@example.org"));
  EXPECT_TRUE(DidazEvidi::unlocked());
  EXPECT_EQ(unlocked.count(), 1);
  EXPECT_EQ(DidazEvidi::account(), (CloudAccount{"ana@example.org", 42}));
  EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry).value_or(""), "tok-7f3a9c");
  // Read without any call to ftpCreds(): the login alone has to leave the credentials in the
  // store.
  const std::string ftp = secretLookup(DidazEvidi::ftpEntry).value_or("");
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(ftp)).object().value("pass").toString(), "pa\"ss");
  const QByteArray prefs = settingsFile();
  EXPECT_TRUE(prefs.contains("ana@example.org"));
  EXPECT_FALSE(prefs.contains("tok-7f3a9c"));
  // Looks for the password both as JSON writes it, with a backslash before the quote, and as plain
  // text.
  EXPECT_FALSE(prefs.contains("pa\\\"ss") || prefs.contains("pa\"ss"));

  awaitFuture(DidazEvidi::logout());
  EXPECT_FALSE(DidazEvidi::unlocked());
  EXPECT_EQ(DidazEvidi::account(), std::nullopt);
  // A logout removes the entries altogether, unlike a blank token, which leaves an empty one.
  EXPECT_EQ(awaitFuture(DidazEvidi::token()), std::nullopt);
  EXPECT_FALSE(awaitFuture(DidazEvidi::hasToken()));
  EXPECT_EQ(secretLookup(DidazEvidi::tokenEntry), std::nullopt);
  EXPECT_EQ(secretLookup(DidazEvidi::ftpEntry), std::nullopt);
  EXPECT_FALSE(Prefs::contains(DidazEvidi::emailKey));

  // Credentials are fetched again after a new session.
  awaitFuture(DidazEvidi::setToken(QStringLiteral("tok-7f3a9c")));
  // Cleared so that the counts below cover the two ftpCreds() calls only.
  fake().log.clear();
  ASSERT_TRUE(awaitFuture(DidazEvidi::ftpCreds()));
  EXPECT_EQ(fake().requests("ftp").size(), 1u);
  ASSERT_TRUE(awaitFuture(DidazEvidi::ftpCreds()));
  EXPECT_EQ(fake().requests("ftp").size(), 1u);  // stored since
}

TEST_F(CloudTest, UnreadableStoredCredentialsAreFetchedAgain)
{
  fake().account.ftp = QJsonObject{{"host", "ftp.example.org"}, {"user", "u"}, {"pass", "fresh"}};
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  // Written straight to the store, past the client, to leave text there that can't be parsed as
  // JSON.
  awaitFuture(SecretStore::write(DidazEvidi::ftpEntry, QStringLiteral("{not json")));
  const std::optional<QJsonObject> creds = awaitFuture(DidazEvidi::ftpCreds());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->value("pass").toString(), "fresh");
  // The fetched credentials also replace the unreadable entry, so the next call finds a usable
  // one.
  EXPECT_EQ(secretLookup(DidazEvidi::ftpEntry).value_or("").find("fresh") != std::string::npos, true);
}

// Method, query, session header and body of each action, with the
// encodings of "é", "+", "~", "'" and a blank.
TEST_F(CloudTest, EachActionSendsItsRequest)
{
  // In the bodies below "é" becomes its two UTF-8 bytes %C3%A9, "+" becomes %2B and the blank %20,
  // while "~" and "'" stay as they are. A bare "+" would be read as a blank in a form body.
  const QString odd = QStringLiteral("é+~' x");
  struct Case {
    const char* action;
    std::function<void()> run;
    QByteArray method;
    bool token;
    QByteArray body;  // for POST
  };
  // The session exists before the first case, so the login, signup and captcha cases show that
  // these actions leave out the token even when there is one.
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  fake().account.ftp = QJsonObject{{"host", "ftp.example.org"}, {"user", "u"}, {"pass", "p"}};
  const QString sig = hmacSha256Hex(DidazEvidi::defaultSignupKey().toUtf8(), QStringLiteral("é+~'x@ex.org").toUtf8());
  const std::vector<Case> cases = {
      {"login", [&] { awaitFuture(DidazEvidi::login(" " + odd + "@ex.org ", odd)); }, "POST", false,
       "email=%C3%A9%2B~'%20x%40ex.org&password=%C3%A9%2B~'%20x"},
      {"signup",
       [&] {
         // The arguments run city, country, first name, last name, but the body expects the names
         // before the city. Blanks around the email, the captcha text, the city and the first name
         // are cut.
         awaitFuture(DidazEvidi::signup(QStringLiteral(" É+~'X@Ex.org "), odd, "cap-1", " 42ab ", " Lyon ", "FR", " Zoé ",
                                        "O'Neil"));
       },
       "POST", false,
       "email=%C3%A9%2B~'x%40ex.org&password=%C3%A9%2B~'%20x&sig=" + sig.toLatin1() +
           "&captcha_token=cap-1&captcha=42ab&first_name=Zo%C3%A9&last_name=O'Neil&city=Lyon&country=FR&lang=fr&company="},
      {"captcha", [] { awaitFuture(DidazEvidi::fetchCaptcha()); }, "GET", false, {}},
      {"credits", [] { awaitFuture(DidazEvidi::credits()); }, "GET", true, {}},
      {"packs", [] { awaitFuture(DidazEvidi::packs()); }, "GET", true, {}},
      {"health", [] { awaitFuture(DidazEvidi::refreshHealth()); }, "GET", true, {}},
      {"list", [] { awaitFuture(DidazEvidi::history(QStringLiteral("tok-7f3a9c"))); }, "GET", true, {}},
      {"ftp", [] { awaitFuture(DidazEvidi::_fetchFtpCreds()); }, "GET", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    fake().log.clear();
    c.run();
    // Each action sends exactly one request. The assertion also guards front() below against an
    // empty log.
    ASSERT_EQ(fake().log.size(), 1u);
    const FakeCloud::Request& r = fake().log.front();
    EXPECT_EQ(r.path, "/api/gsplat.php");
    EXPECT_EQ(r.rawQuery, "action=" + QByteArray(c.action));
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.token().has_value(), c.token);
    if (c.token) {
      EXPECT_EQ(*r.token(), "tok-7f3a9c");
    }
    // For GET the expected body is empty, so nothing may be sent there.
    EXPECT_EQ(r.body, c.body);
    if (c.method == "POST") {
      EXPECT_EQ(r.header("content-type").value(0), "application/x-www-form-urlencoded");
    }
  }
}

TEST_F(CloudTest, TheSignatureIsPythonsHmac)
{
  // Replaces the built-in signup key for this one request. The fake reads the same setting, so
  // both sides sign with the same key.
  Prefs::setValue(DidazEvidi::signupKeySetting, QStringLiteral("0123456789abcdef0123456789abcdef"));
  const CloudResult r = awaitFuture(DidazEvidi::signup(" Zoé.Martin@Example.ORG ", "pw", "cap-1", "x", "", "", "", ""));
  // Removed at once, because SetUp does not reset this setting and later signups would be signed
  // with it.
  Prefs::remove(DidazEvidi::signupKeySetting);
  EXPECT_EQ(r.first, true);  // the fake checks it with the same setting
  ASSERT_EQ(fake().requests("signup").size(), 1u);
  const QString sent = fake().requests("signup").front().field("sig");
  // An independent computation of the signature. Python gets the email already trimmed and in
  // lower case, so the test fails if the client signs the typed form.
  const auto py = quarlis::testing::runPython(
      "import hmac, hashlib, sys\n"
      "print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode('utf-8'), hashlib.sha256).hexdigest())\n",
      {"0123456789abcdef0123456789abcdef", "zoé.martin@example.org"}, "python3");
  // Python's print ends its output with a line break, hence the one added here.
  EXPECT_EQ(sent.toStdString() + "\n", py.out);
  // The answer is given back as it is: its error, else its message.
  fake().script("signup", FakeCloud::json({{"ok", false}, {"message", "robot"}}));
  EXPECT_EQ(awaitFuture(DidazEvidi::signup("x@ex.org", "pw", "cap-1", "x", "", "", "", "")), CloudResult(false, "robot"));
  // With both fields in the answer the error wins over the message, which alone was given back
  // above.
  fake().script("signup", FakeCloud::json({{"ok", false}, {"error", "captcha_faux"}, {"message", "robot"}}));
  EXPECT_EQ(awaitFuture(DidazEvidi::signup("x@ex.org", "pw", "cap-1", "x", "", "", "", "")),
            CloudResult(false, "captcha_faux"));
}

TEST_F(CloudTest, LoginResultConventions)
{
  // A failed login always gives false with a code. "reseau" stands for a failed connection as well
  // as for an answer that can't be used, such as a token that is a number or a uid that is a
  // string. Otherwise the error of the service is passed on, even with status 403, or "erreur" if
  // it gave none.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CloudResult expected;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"refused connection", [] { fake().refuseConnections(true); }, {false, "reseau"}, false},
      {"no response head", [] { fake().always("login", FakeCloud::hangingUp()); }, {false, "reseau"}, false},
      {"not JSON", [] { fake().script("login", FakeCloud::raw(200, "<html>oops</html>")); }, {false, "reseau"}, false},
      {"not UTF-8", [] { fake().script("login", FakeCloud::raw(200, QByteArray("{\"ok\":false,\"error\":\"\xff" "\"}"))); }, {false, "reseau"}, false},
      {"token of the wrong type",
       [] { fake().script("login", FakeCloud::json({{"ok", true}, {"token", 5}})); }, {false, "reseau"}, false},
      {"uid of the wrong type",
       [] { fake().script("login", FakeCloud::json({{"ok", true}, {"token", "t"}, {"uid", "12"}})); }, {false, "reseau"}, false},
      {"refusal code, status 403",
       [] { fake().script("login", FakeCloud::json({{"ok", false}, {"error", "compte_bloque"}}, 403)); },
       {false, "compte_bloque"}, false},
      {"refusal without code", [] { fake().script("login", FakeCloud::json({{"ok", false}})); }, {false, "erreur"}, false},
      {"ok with an empty token",
       [] { fake().script("login", FakeCloud::json({{"ok", true}, {"token", ""}, {"error", "non_autorise"}})); },
       {false, "non_autorise"}, false},
      {"no email in the answer",
       [] { fake().script("login", FakeCloud::json({{"ok", true}, {"token", "t-9"}})); }, {true, "typed@ex.org"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before arrange(), which would otherwise be undone. The logout makes sure
    // that a token found afterwards comes from this case.
    awaitFuture(DidazEvidi::logout());
    fake().refuseConnections(false);
    fake().clearScripts();
    c.arrange();
    EXPECT_EQ(awaitFuture(DidazEvidi::login(" typed@ex.org ", "pw")), c.expected);
    EXPECT_EQ(awaitFuture(DidazEvidi::hasToken()), c.stored);
    if (c.stored) {
      // The answer had neither email nor uid, so the typed email, trimmed, and the number 0 are
      // kept.
      EXPECT_EQ(DidazEvidi::account(), (CloudAccount{"typed@ex.org", 0}));
    }
  }
  // The last case leaves connections open, but the tests declared with plain TEST don't run SetUp,
  // so the shared fake is put back here.
  fake().refuseConnections(false);
}

TEST_F(CloudTest, ReadsGiveNoValueOnFailures)
{
  using Reply = FakeCloud::Reply;
  // Without a session credits() and packs() send nothing and give no value anyway, so the failures
  // below would not be reached.
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> failures = {
      {"refused", [] { fake().refuseConnections(true); }},
      {"hang-up", [] { for (auto a : {"credits", "packs", "captcha", "ftp"}) fake().always(a, FakeCloud::hangingUp()); }},
      {"not JSON", [] { for (auto a : {"credits", "packs", "ftp", "captcha"}) fake().script(a, FakeCloud::raw(200, "[]")); }},
      {"wrong types",
       [] {
         fake().script("credits", FakeCloud::json({{"ok", true}, {"credits", "12"}}));
         fake().script("packs", FakeCloud::json({{"ok", true}, {"packs", QJsonArray{QJsonObject{{"id", "p"}, {"credits", 1}, {"price", 1}}}}}));
         // The picture alone is not enough: the captcha's token comes in a header, and without it
         // there is no record.
         fake().script("captcha", FakeCloud::raw(200, "image-bytes"));  // no x-captcha header
         fake().script("ftp", FakeCloud::json({{"ok", true}, {"ftp", QJsonObject{{"user", "u"}}}}, 500));
       }},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // Clears what the case before arranged, as replies set with always() would go on answering in
    // the next one.
    fake().refuseConnections(false);
    fake().clearScripts();
    c.arrange();
    EXPECT_EQ(awaitFuture(DidazEvidi::credits()).has_value(), false);
    EXPECT_TRUE(awaitFuture(DidazEvidi::packs()).isEmpty());
    EXPECT_FALSE(awaitFuture(DidazEvidi::fetchCaptcha()).has_value());
    EXPECT_FALSE(awaitFuture(DidazEvidi::_fetchFtpCreds()).has_value());
  }
  fake().refuseConnections(false);
  fake().clearScripts();
  // An empty captcha picture gives none as well.
  Reply empty = FakeCloud::raw(200, {});
  empty.headers.push_back({"X-Captcha", "cap-2"});
  // A scripted reply serves one request, so the second fetch below gets the normal answer of the
  // fake, with the token "cap-1".
  fake().script("captcha", empty);
  EXPECT_FALSE(awaitFuture(DidazEvidi::fetchCaptcha()).has_value());
  const std::optional<CaptchaRecord> captcha = awaitFuture(DidazEvidi::fetchCaptcha());
  ASSERT_TRUE(captcha);
  EXPECT_EQ(captcha->token, "cap-1");
  EXPECT_FALSE(captcha->image.isEmpty());
}

TEST_F(CloudTest, CreditsAdministratorAndPacks)
{
  // Only the number 1 makes an administrator; a JSON true does not. The balance drops its
  // fraction, 12.9 giving 12. QJsonValue() is a JSON null, not undefined, so it is sent as such
  // and reads as 0.
  struct Case {
    QJsonValue admin;
    QJsonValue credits;
    bool isAdmin;
    qint64 balance;
  } cases[] = {{true, 3, false, 3}, {1, 12.9, true, 12}, {0, QJsonValue(), false, 0}};
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credits.toDouble());
    QJsonObject o{{"ok", true}, {"admin", c.admin}, {"email", "new@ex.org"}, {"uid", 9.7}};
    if (!c.credits.isUndefined())
      o.insert("credits", c.credits);
    fake().script("credits", FakeCloud::json(o));
    const std::optional<CreditRecord> r = awaitFuture(DidazEvidi::credits());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->admin, c.isAdmin);
    EXPECT_EQ(r->credits, c.balance);
    // Reading the credits also updates the account from the answer, and the uid is cut like the
    // balance: 9.7 becomes 9.
    EXPECT_EQ(DidazEvidi::account(), (CloudAccount{"new@ex.org", 9}));
  }
  const QList<PackRecord> packs = awaitFuture(DidazEvidi::packs());
  ASSERT_EQ(packs.size(), 1);
  EXPECT_EQ(packs[0].id, "p10");
  EXPECT_EQ(packs[0].credits, 10);
  EXPECT_DOUBLE_EQ(packs[0].price, 9.9);

  // The administrator flag is asked once for the run, whatever follows.
  fake().log.clear();
  fake().account.admin = 1;
  // Both calls are made before either is awaited, so the second has to join the request under way
  // instead of sending its own.
  QFuture<bool> first = DidazEvidi::adminCached(), second = DidazEvidi::adminCached();
  EXPECT_TRUE(awaitFuture(first));
  EXPECT_TRUE(awaitFuture(second));
  awaitFuture(DidazEvidi::logout());
  EXPECT_TRUE(awaitFuture(DidazEvidi::adminCached()));
  // One request in all, even after a logout. The credits() calls above did not fill the cached
  // flag, or there would be none. The count relies on nothing earlier in the process having asked
  // for the flag.
  EXPECT_EQ(fake().requests("credits").size(), 1u);

  // Without a session: no request at all.
  fake().log.clear();
  EXPECT_FALSE(awaitFuture(DidazEvidi::credits()));
  EXPECT_TRUE(awaitFuture(DidazEvidi::packs()).isEmpty());
  EXPECT_TRUE(fake().log.empty());
}

// A reply that never comes, which leaves the client to its own time limit. hangingUp() instead
// ends the connection at once.
FakeCloud::Reply silent()
{
  FakeCloud::Reply r;
  r.silent = true;
  return r;
}

TEST_F(CloudTest, WorkerHealthAndServerWatch)
{
  awaitFuture(DidazEvidi::refreshHealth());
  // Unknown is kept apart from offline: without a session there is no value, while a failed
  // request with one gives false.
  EXPECT_EQ(DidazEvidi::workerOnline(), std::nullopt);  // no session
  awaitFuture(DidazEvidi::setToken(fake().account.token));
  // Only a JSON true counts as online. The number 1 does not, the reverse of the administrator
  // flag.
  struct Case {
    FakeCloud::Reply reply;
    std::optional<bool> online;
  } cases[] = {{FakeCloud::json({{"ok", true}, {"online", true}}), true},
               {FakeCloud::json({{"ok", true}, {"online", 1}}), false},
               {FakeCloud::hangingUp(), false},
               {silent(), false}};  // no answer head within the 6 s
  for (const Case& c : cases) {
    fake().always("health", c.reply);
    QElapsedTimer clock;
    clock.start();
    awaitFuture(DidazEvidi::refreshHealth());
    EXPECT_EQ(DidazEvidi::workerOnline(), c.online);
    if (c.reply.silent) {
      // The lower bound sits just under 6 s to allow for timer tolerance. The upper one leaves no
      // room for a second full wait, which would take 12 s.
      EXPECT_GE(clock.elapsed(), 5900);
      EXPECT_LT(clock.elapsed(), 9000);
    }
  }

  // A project is active when its job is "processing" or "claimed", unless its status says
  // otherwise: number 2 is left out as "done" although its job is still processing. This leaves 1
  // and 3, in the order of the list.
  const QJsonArray projects{QJsonObject{{"id", 1}, {"job_status", "processing"}},
                            QJsonObject{{"id", 2}, {"status", "done"}, {"job_status", "processing"}},
                            QJsonObject{{"id", 3}, {"job_status", "claimed"}},
                            QJsonObject{{"id", 4}, {"job_status", "error"}}};
  // Drops the silent health reply of the last case before the watch starts.
  fake().clearScripts();
  fake().always("list", FakeCloud::json({{"ok", true}, {"projects", projects}}));
  QSignalSpy changed(&DidazEvidi::notifier(), &CloudSession::serverActiveChanged);
  DidazEvidi::startServerWatch();
  DidazEvidi::startServerWatch();  // once per run
  // Runs the event loop for up to 10 s until the signal comes, which the watch needs to do its
  // work.
  ASSERT_TRUE(changed.wait(10000));
  ASSERT_EQ(DidazEvidi::serverActive().size(), 2);
  EXPECT_EQ(DidazEvidi::serverActive()[0].value("id").toInt(), 1);
  EXPECT_EQ(DidazEvidi::serverActive()[1].value("id").toInt(), 3);
  // A second watch would have sent a request of its own.
  EXPECT_EQ(fake().requests("list").size(), 1u);
}

// Built without a Secret Service on the bus: memory for the run.
TEST(NoSecretService, SessionLivesInMemoryOnly)
{
  ::testing::internal::CaptureStderr();
  // The first use of the store in this process is what prints the warning, so the capture has to
  // be running by now.
  awaitFuture(DidazEvidi::setToken(QStringLiteral(" tok-mem ")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(SecretStore::memoryOnly());
  EXPECT_NE(err.find("secret store unavailable"), std::string::npos);
  // The warning must not give away the token that could not be stored.
  EXPECT_EQ(err.find("tok-mem"), std::string::npos);
  EXPECT_TRUE(DidazEvidi::unlocked());
  EXPECT_EQ(awaitFuture(DidazEvidi::token()).value_or(""), "tok-mem");
  EXPECT_FALSE(settingsFile().contains("tok-mem"));
  awaitFuture(DidazEvidi::logout());
  EXPECT_EQ(awaitFuture(DidazEvidi::token()), std::nullopt);
}

// Run alone with QUARLIS_API unset: the test sets it before the first use.
TEST(ApiOverride, EveryActionGoesToTheGivenScript)
{
  // The address is read once, at its first use, so it has to be set before any call to the client.
  qputenv("QUARLIS_API", (fake().root().toString() + "/autre/api.php").toUtf8());
  awaitFuture(DidazEvidi::login("a@b.org", "pw"));
  awaitFuture(DidazEvidi::fetchCaptcha());
  // The log is not cleared first, so the count also relies on no earlier request in this process.
  ASSERT_EQ(fake().log.size(), 2u);
  for (const auto& r : fake().log) {
    EXPECT_EQ(r.path, "/autre/api.php");
    EXPECT_TRUE(r.rawQuery.startsWith("action="));
  }
  // A later change has no effect: the address in use is still that of the fake.
  qputenv("QUARLIS_API", "https://127.0.0.1:1/ignored.php");  // fixed for the run
  EXPECT_TRUE(DidazEvidi::_api().startsWith(fake().root().toString()));
}

TEST(ApiNotHttps, EveryActionFailsAsNetworkWithOneWarning)
{
  // The port is the fake's own, so the empty log at the end shows that the client refused the
  // address before connecting, not that nothing was listening.
  qputenv("QUARLIS_API", (QStringLiteral("http://127.0.0.1:%1/api/gsplat.php").arg(fake().root().port())).toUtf8());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(awaitFuture(DidazEvidi::login("a@b.org", "pw")), CloudResult(false, "reseau"));
  EXPECT_EQ(awaitFuture(DidazEvidi::signup("a@b.org", "pw", "c", "c", "", "", "", "")), CloudResult(false, "reseau"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QUARLIS_API is not an https address"), std::string::npos);
  // The first mention and the last warning start at the same place, so the text appears once
  // although two actions failed.
  EXPECT_EQ(err.find("QUARLIS_API"), err.rfind("QUARLIS_API is not"));  // one line
  EXPECT_TRUE(fake().log.empty());
}

}  // namespace
}  // namespace quarlis::app
