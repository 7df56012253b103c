/*
 * Checks the service layer against a loopback HTTP server: URL rules, GET results, update
 * manifests, consent with its install pings, and the install identifier. The tests drive
 * singletons and static state (service host, AppInfo::version, Loc, Prefs), so what one test sets
 * is still there for the next one in the same process. Those that change the language put it back
 * to English. The ServiceHost test expects an https host, so it has to run before a test points
 * the host at a plain http server.
 */
#include "app/core/app_info.h"
#include "app/core/consent_manager.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"
#include "app/core/update_checker.h"
#include "testing/qt/loopback_http.h"
#include "testing/qt/widget_test.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace quarlis::app {
namespace {

using quarlis::testing::LoopbackServer;

std::optional<QString> fetch(const QUrl& url, int timeoutSec = 8)
{
  // The outer optional tells whether the callback ran, the inner one is its result, so a reported
  // failure differs from no report at all.
  std::optional<std::optional<QString>> got;
  // Declared after `got` and so destroyed before it: a callback arriving after a timed-out wait is
  // dropped instead of writing to a dead variable.
  QObject context;
  netGet(url, timeoutSec, &context, [&](std::optional<QString> body) { got = std::move(body); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 20000));
  return got ? *got : std::nullopt;
}

TEST(VersionComparison, PartsAsIntegers)
{
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 beats 1.9, and missing parts count as 0, so 1.2 equals
  // 1.2.0. A part that isn't a pure number also counts as 0: 2.1-beta reads as 2.0 and is not
  // newer than 2.0.
  const Case cases[] = {
      {"1.10", "1.9", true},  {"1.9", "1.10", false},   {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true}, {"2.0-beta", "2.0", false}, {"2.0-beta", "1.9", true}, {"2.1-beta", "2.0", false},
      {"1.3", "1.2.9", true}, {"", "0", false},          {"abc", "0.0.1", false}, {"0.0.1", "abc", true},
      {"10", "9.99.99", true}, {"1.2.3", "1.2.3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isNewerVersion(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.newer) << c.a << " vs " << c.b;
}

TEST(ServiceHost, HttpsOnlyExceptLoopback)
{
  for (const char* ok : {"https://example.org", "http://127.0.0.1:8080", "http://localhost", "http://[::1]:9"})
    EXPECT_TRUE(acceptableServiceUrl(QUrl(QString::fromUtf8(ok)))) << ok;
  for (const char* bad : {"http://example.org", "ftp://127.0.0.1", "file:///etc/passwd", "http://127.0.0.1.example.org",
                          "", "https://"})
    EXPECT_FALSE(acceptableServiceUrl(QUrl(QString::fromUtf8(bad)))) << bad;
  const QUrl before = serviceHost();
  EXPECT_FALSE(setServiceHost(QUrl(QStringLiteral("http://example.org"))));
  EXPECT_EQ(serviceHost(), before);
  EXPECT_EQ(serviceHost().scheme(), QStringLiteral("https"));
}

TEST(NetGet, StatusEncodingAndTimeouts)
{
  LoopbackServer server;
  server.answer("/ok", {200, "caf\xc3\xa9"});
  server.answer("/304", {304, ""});
  server.answer("/500", {500, "oops"});
  // The byte c3 opens a two-byte sequence. Here '(' follows, which can't continue it; in the next
  // answer the body ends there, which a decoder that keeps state would let pass.
  server.answer("/bad-utf8", {200, "caf\xc3("});
  server.answer("/cut-utf8", {200, "caf\xc3"});
  server.answer("/slow", {200, "late", 2500});
  const QUrl root = server.root();
  auto at = [&](const char* path) { return root.resolved(QUrl(QString::fromUtf8(path))); };

  EXPECT_EQ(fetch(at("/ok")), QStringLiteral("café"));
  EXPECT_TRUE(server.heads.last().toLower().contains("cache-control: no-cache"));
  EXPECT_EQ(fetch(at("/304")), std::nullopt);
  EXPECT_EQ(fetch(at("/500")), std::nullopt);
  EXPECT_EQ(fetch(at("/bad-utf8")), std::nullopt);
  EXPECT_EQ(fetch(at("/cut-utf8")), std::nullopt);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(fetch(at("/slow"), 1), std::nullopt);
  // The bound lies below the 2500 given to /slow, so the failure must come from the 1 second limit
  // and not from the late answer.
  EXPECT_LT(clock.elapsed(), 2400);
  // Plain http to another host is refused before any connection.
  EXPECT_EQ(fetch(QUrl(QStringLiteral("http://example.invalid/ok"))), std::nullopt);
}

// One server answer and what the checker must hold afterwards. `latest` and `notes` may be values
// kept from an earlier row.
struct ManifestCase {
  const char* name;
  QByteArray body;
  int status;
  UpdateState state;
  QString latest;
  std::optional<QString> notes;
};

TEST(UpdateCheck, ManifestVariants)
{
  LoopbackServer server;
  ASSERT_TRUE(setServiceHost(server.root()));
  AppInfo::version = QStringLiteral("1.2.9");
  Loc::instance().setLang(QStringLiteral("de"));
  UpdateChecker& checker = UpdateChecker::instance();
  EXPECT_EQ(checker.urlMacos11(), UpdateChecker::websiteURL());
  // The order of the rows matters, as the checker lives on between them. Row three still expects
  // "Neu" from row two, the empty notes object in row four clears it, and the failing rows keep
  // "1.2-beta" from the last good answer. That version reads as 1.0, which is below 1.2.9 and
  // hence up to date.
  const ManifestCase cases[] = {
      {"newer, notes only in French", R"({"latest":"1.3","notes":{"fr":"Nouveautés"}})", 200, UpdateState::available,
       "1.3", QStringLiteral("Nouveautés")},
      {"notes in the interface language first", R"({"latest":"1.3","notes":{"en":"News","de":"Neu","fr":"N"}})", 200,
       UpdateState::available, "1.3", QStringLiteral("Neu")},
      {"equal, notes missing keep the earlier ones", R"({"latest":"1.2.9"})", 200, UpdateState::upToDate, "1.2.9",
       QStringLiteral("Neu")},
      {"1.10 against 1.9", R"({"latest":"1.10","notes":{}})", 200, UpdateState::available, "1.10", std::nullopt},
      {"a beta part counts as 0", R"({"latest":"1.2-beta","url_macos11":"http://x"})", 200, UpdateState::upToDate,
       "1.2-beta", std::nullopt},
      {"no latest", R"({"notes":{"en":"x"}})", 200, UpdateState::failed, "1.2-beta", std::nullopt},
      {"latest not text", R"({"latest":13})", 200, UpdateState::failed, "1.2-beta", std::nullopt},
      {"notes not text", R"({"latest":"9","notes":{"de":5}})", 200, UpdateState::failed, "1.2-beta", std::nullopt},
      {"not JSON", "<html>", 200, UpdateState::failed, "1.2-beta", std::nullopt},
      {"not an object", R"(["1.3"])", 200, UpdateState::failed, "1.2-beta", std::nullopt},
      {"status 304", R"({"latest":"9"})", 304, UpdateState::failed, "1.2-beta", std::nullopt},
      {"status 500", R"({"latest":"9"})", 500, UpdateState::failed, "1.2-beta", std::nullopt},
      {"malformed UTF-8", "{\"latest\":\"9\xff\"}", 200, UpdateState::failed, "1.2-beta", std::nullopt},
  };
  for (const ManifestCase& c : cases) {
    server.answer("/version/version.json", {c.status, c.body});
    // Attached before check() so that no signal is missed. wait() needs an emission during the
    // wait itself, so one sent from inside check() would not satisfy it.
    QSignalSpy spy(&checker, &UpdateChecker::changed);
    checker.check();
    EXPECT_EQ(checker.state(), UpdateState::checking) << c.name;
    ASSERT_TRUE(spy.wait(15000)) << c.name;
    EXPECT_EQ(checker.state(), c.state) << c.name;
    EXPECT_EQ(checker.latest(), c.latest) << c.name;
    EXPECT_EQ(checker.notes(), c.notes) << c.name;
    EXPECT_EQ(checker.urlMacos11(), UpdateChecker::websiteURL()) << c.name;
  }
  // Exactly one request per row: a failed check is not repeated.
  EXPECT_EQ(server.targets.size(), std::size(cases));
  EXPECT_EQ(server.targets.first(), QStringLiteral("/version/version.json"));
  Loc::instance().setLang(QStringLiteral("en"));
}

// Runs `action` (which ends by calling its argument) and waits for it.
void await(const std::function<void(std::function<void()>)>& action)
{
  bool done = false;
  action([&] { done = true; });
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 15000));
}

TEST(Consent, PingOnlyWithConsentAndFirstThenNot)
{
  LoopbackServer server;
  ASSERT_TRUE(setServiceHost(server.root()));
  // Clears what an earlier run may have stored, since the checks below depend on absent keys.
  for (const char* key : {"analyticsConsent", "consentAsked", "installID", "installPinged"})
    Prefs::remove(QString::fromLatin1(key));
  AppInfo::version = QStringLiteral("1.2.3");
  Loc::instance().setLang(QStringLiteral("fr"));
  ConsentManager& consent = ConsentManager::instance();

  // Before start-up binds the preferences nothing is read or written.
  ConsentManager::bindPreferences(false);
  // A stored consent that must stay unseen while the preferences are unbound; it is removed again
  // below so that the bound phase starts unanswered.
  Prefs::setValue(QStringLiteral("analyticsConsent"), true);
  EXPECT_FALSE(consent.granted());
  await([&](auto done) { consent.resolve(true, done); });
  EXPECT_FALSE(Prefs::contains(QStringLiteral("consentAsked")));
  EXPECT_TRUE(InstallTracker::installID().isEmpty());
  Prefs::remove(QStringLiteral("analyticsConsent"));

  ConsentManager::bindPreferences(true);
  EXPECT_FALSE(consent.asked());
  // Created after the unbound resolve(), so the counts cover only the bound phase.
  QSignalSpy changed(&consent, &ConsentManager::changed);
  await([&](auto done) { consent.resolve(false, done); });
  await([&](auto done) { InstallTracker::pingIfNeeded(done); });
  EXPECT_TRUE(consent.asked());
  EXPECT_FALSE(consent.granted());
  EXPECT_EQ(changed.size(), 1);
  EXPECT_TRUE(server.targets.isEmpty()) << server.targets.join(' ').toStdString();

  // A failed ping leaves `installPinged` as it was.
  server.answer("/version/ping.php", {500, ""});
  // Granting consent sends a ping by itself, which makes this the first request the server sees.
  await([&](auto done) { consent.resolve(true, done); });
  EXPECT_TRUE(consent.granted());
  EXPECT_FALSE(Prefs::contains(QStringLiteral("installPinged")));
  ASSERT_EQ(server.targets.size(), 1);

  server.answer("/version/ping.php", {200, "ok"});
  await([&](auto done) { InstallTracker::pingIfNeeded(done); });  // this start
  await([&](auto done) { InstallTracker::pingIfNeeded(done); });  // the next start
  // Turning the consent off and on again pings once more.
  await([&](auto done) { consent.resolve(false, done); });
  await([&](auto done) { consent.resolve(true, done); });
  ASSERT_EQ(server.targets.size(), 4);
  // One signal for each of the four bound answers: no, yes, no, yes. The pings themselves add
  // none.
  EXPECT_EQ(changed.size(), 4);

  const QString id = InstallTracker::installID();
  for (int i = 0; i < server.targets.size(); ++i) {
    const QUrl sent(server.targets[i]);
    EXPECT_EQ(sent.path(), QStringLiteral("/version/ping.php"));
    const auto items = QUrlQuery(sent).queryItems();
    // Must hold before the indexing below, and also shows that nothing beyond these five keys is
    // sent.
    ASSERT_EQ(items.size(), 5);
    const QStringList keys{items[0].first, items[1].first, items[2].first, items[3].first, items[4].first};
    EXPECT_EQ(keys, (QStringList{"id", "v", "lang", "first", "platform"}));
    EXPECT_EQ(items[0].second, id);
    EXPECT_EQ(items[1].second, QStringLiteral("1.2.3"));
    EXPECT_EQ(items[2].second, QStringLiteral("fr"));
    // Request 0 got status 500, so request 1 still says first=1. Its success makes requests 2 and
    // 3 say 0, even though consent was withdrawn in between.
    EXPECT_EQ(items[3].second, i < 2 ? QStringLiteral("1") : QStringLiteral("0")) << i;
    EXPECT_EQ(items[4].second, QStringLiteral("linux"));
  }
  Loc::instance().setLang(QStringLiteral("en"));
}

TEST(InstallIdentifier, KeptAndReadByPythonAsVersion4)
{
  ConsentManager::bindPreferences(true);
  // Without a stored value the next call has to create one, and the call after it must return the
  // same.
  Prefs::remove(QStringLiteral("installID"));
  const QString id = InstallTracker::installID();
  EXPECT_EQ(InstallTracker::installID(), id);
  EXPECT_EQ(Prefs::value(QStringLiteral("installID")).toString(), id);
  QStringList ids{id};
  for (int i = 0; i < 20; ++i)
    ids << InstallTracker::newIdentifier();
  // A set drops duplicates, so equal sizes mean that all 21 identifiers differ.
  EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
  // An independent reader: Python's uuid module.
  QProcess python;
  // uuid.UUID also accepts other spellings, so the comparison with str(u).upper() is what pins the
  // form to upper case with hyphens. With -c, argv[0] is "-c" and the identifiers start at
  // argv[1].
  QStringList args{QStringLiteral("-c"), QStringLiteral("import sys, uuid\n"
                                                     "for t in sys.argv[1:]:\n"
                                                     "    u = uuid.UUID(t)\n"
                                                     "    assert u.version == 4 and u.variant == uuid.RFC_4122, t\n"
                                                     "    assert t == str(u).upper(), t\n"
                                                     "print('ok')")};
  python.start(QStringLiteral("/usr/bin/python3"), args << ids);
  ASSERT_TRUE(python.waitForFinished(20000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  EXPECT_EQ(python.readAllStandardOutput().trimmed(), QByteArray("ok"));
}

}  // namespace
}  // namespace quarlis::app
