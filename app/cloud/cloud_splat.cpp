/*
 * Holds the cloud session of one run in a single State object and turns each service action into a
 * future. Small setters store a value and emit a CloudSession signal on a real change only, so
 * listeners can react without comparing. An operation builds an Exchange, hands it to cloud::call
 * and reads the Answer; failures become a false, empty or absent result rather than an exception
 * that leaves the callback. Operations that need the session first read the token from the secret
 * store through withToken. The unlocked flag and the account start empty, until refreshUnlocked,
 * setToken or login fills them.
 */
#include "app/cloud/cloud_splat.h"

#include "app/common/cloud_request.h"
#include "app/common/digest.h"
#include "app/common/secret_store.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"

#include <QJsonArray>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <vector>

namespace quarlis::app {

using cloud::Answer;
using cloud::Exchange;
using cloud::Unreadable;

namespace {

struct State {
  bool unlocked = false;
  std::optional<CloudAccount> account;
  // Three states: absent when there is no token to ask with, false when the service did not
  // confirm, true when it did.
  std::optional<bool> workerOnline;
  QList<QJsonObject> serverActive;
  // Handed out by mutable reference through submittedPaths, so additions emit no signal.
  QSet<QString> submitted;
  // The administrator memo: pending until the first credits call answers.
  bool adminAsked = false;
  std::optional<bool> admin;
  // Promises of adminCached callers that came before the answer; all are resolved together and the
  // list is emptied.
  std::vector<std::shared_ptr<QPromise<bool>>> adminWaiters;
  bool watchStarted = false;
  // Created at the first arming and owned by the application object.
  QTimer* watchTimer = nullptr;
};

State& state()
{
  // Built at first use. No lock guards it, so everything that reads or writes it belongs on one
  // thread.
  static State s;
  return s;
}

// The value is stored before the signal goes out, so a slot that reads unlocked() sees the new
// one. Setting the same value twice emits once.
void setUnlocked(bool on)
{
  if (state().unlocked == on)
    return;
  state().unlocked = on;
  emit DidazEvidi::notifier().unlockedChanged(on);
}

// CloudAccount compares member by member, so the same email with another uid counts as a change
// and is notified.
void setAccountValue(std::optional<CloudAccount> account)
{
  if (state().account == account)
    return;
  state().account = std::move(account);
  emit DidazEvidi::notifier().accountChanged();
}

void setWorkerOnline(std::optional<bool> online)
{
  if (state().workerOnline == online)
    return;
  state().workerOnline = online;
  emit DidazEvidi::notifier().workerOnlineChanged();
}

void warn(const char* line)
{
  std::fprintf(stderr, "⚠️ %s\n", line);
  std::fflush(stderr);
}

// Sets no method, so the Exchange keeps its default one; form() turns it into a POST. With an
// unusable service address the url is empty and the failure surfaces in the Answer.
Exchange exchange(const QString& action, std::optional<QString> token, int headTimeoutSec)
{
  Exchange e;
  e.url = DidazEvidi::actionUrl(action);
  e.token = std::move(token);
  e.headTimeoutSec = headTimeoutSec;
  return e;
}

Exchange form(const QString& action, std::optional<QString> token, int headTimeoutSec,
              const std::vector<std::pair<QString, QString>>& fields)
{
  Exchange e = exchange(action, std::move(token), headTimeoutSec);
  e.method = "POST";
  e.contentType = "application/x-www-form-urlencoded";
  e.body = cloud::formBody(fields);
  return e;
}

// Runs `next` with the stored token when there is a non-empty one, else
// `without`.
void withToken(std::function<void(QString)> next, std::function<void()> without)
{
  // Exactly one of the two functions runs once the token has been read, so a caller that holds a
  // promise has to settle it in both.
  cloud::after(DidazEvidi::token(), [next = std::move(next), without = std::move(without)](std::optional<QString> t) {
    if (t && !t->isEmpty())
      next(*t);
    else
      without();
  });
}

void serverWatchTick();

// The timer fires once and is armed again when a tick has its answer, so a slow request cannot
// overlap the next one.
void armServerWatch()
{
  State& s = state();
  if (!s.watchTimer) {
    s.watchTimer = new QTimer(QCoreApplication::instance());
    s.watchTimer->setSingleShot(true);
    QObject::connect(s.watchTimer, &QTimer::timeout, s.watchTimer, [] { serverWatchTick(); });
  }
  // One timer is reused, so arming it again replaces the pending tick instead of adding a second.
  s.watchTimer->stop();
  // With at least one active project the next look comes after 60 seconds, with none after 300
  // seconds.
  s.watchTimer->start(s.serverActive.isEmpty() ? 300'000 : 60'000);
}

void setServerActive(QList<QJsonObject> list)
{
  if (state().serverActive == list)
    return;
  state().serverActive = std::move(list);
  emit DidazEvidi::notifier().serverActiveChanged();
}

// history() gives an empty list on failure, so a failed look clears the active projects until a
// later tick reads them again.
void serverWatchTick()
{
  withToken(
      [](const QString& token) {
        cloud::after(DidazEvidi::history(token), [](QList<QJsonObject> projects) {
          QList<QJsonObject> active;
          for (const QJsonObject& p : projects)
            if (DidazEvidi::cloudHistActive(p))
              active << p;
          setServerActive(std::move(active));
          // Armed after the list is stored, because the delay depends on whether that list is
          // empty.
          armServerWatch();
        });
      },
      [] {
        // Without a token there is nothing to list, but the watch stays armed and picks up a
        // session opened later.
        setServerActive({});
        armServerWatch();
      });
}

}  // namespace

namespace cloud {

// A secret of the store; a value still held by an earlier version in the
// preferences is moved into the store at its first read.
QFuture<std::optional<QString>> readMovingSecret(const QString& entry)
{
  auto p = cloud::promise<std::optional<QString>>();
  cloud::after(SecretStore::read(entry), [p, entry](std::optional<QString> stored) {
    // A value in the store wins over a preference of the same name, which is then left untouched.
    if (stored || !Prefs::contains(entry)) {
      cloud::resolve(p, std::move(stored));
      return;
    }
    const QString old = Prefs::value(entry).toString();
    // The preference is removed only once the store write has finished, so a run that stops in
    // between still finds the old value at its next start.
    cloud::after(SecretStore::write(entry, old), [p, entry, old] {
      Prefs::remove(entry);
      Prefs::sync();
      cloud::resolve(p, std::optional<QString>(old));
    });
  });
  return p->future();
}

}  // namespace cloud

// Shared with the service; the setting lets a deployment change it.
QString DidazEvidi::defaultSignupKey() { return QStringLiteral("7c2e91d04ab85f36e1d9a0c47b3f6582"); }

// An empty setting counts as unset and gives the default key.
QString DidazEvidi::signupKey()
{
  const QString key = Prefs::value(QString::fromLatin1(signupKeySetting)).toString();
  return key.isEmpty() ? defaultSignupKey() : key;
}

// The lambda runs once and its result is kept, the empty one included; changing the variable later
// in the run has no effect.
QString DidazEvidi::_api()
{
  static const QString api = [] {
    if (qEnvironmentVariableIsSet("QUARLIS_API")) {
      const QUrl url(qEnvironmentVariable("QUARLIS_API"), QUrl::StrictMode);
      // The session token travels with every action: never in the clear.
      if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
          url.userInfo().isEmpty())
        return url.toString(QUrl::FullyEncoded);
      // A variable that is set but unusable, even an empty one, does not fall back on the default
      // service: the empty address stops every action instead of sending it somewhere unexpected.
      warn("QUARLIS_API is not an https address: every cloud action fails");
      return QString();
    }
    const QUrl url = serviceUrl(QStringLiteral("/api/gsplat.php"));
    return url.isEmpty() ? QString() : url.toString(QUrl::FullyEncoded);
  }();
  return api;
}

// Both parts are appended as plain text, so the base is expected to carry no query and the action
// no character that needs escaping. The action "status" with project 42 gives the base followed by
// ?action=status&project=42.
QUrl DidazEvidi::actionUrl(const QString& action, std::optional<qint64> project)
{
  const QString base = _api();
  if (base.isEmpty())
    return {};
  QString address = base + QStringLiteral("?action=") + action;
  if (project)
    address += QStringLiteral("&project=") + QString::number(*project);
  // The base is already percent-encoded; parsing it as encoded text keeps its escapes from being
  // encoded a second time.
  return QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
}

CloudSession& DidazEvidi::notifier()
{
  // Never deleted, so it can still be reached while other static objects are being destroyed.
  static CloudSession* session = new CloudSession;
  return *session;
}

bool DidazEvidi::unlocked() { return state().unlocked; }
std::optional<CloudAccount> DidazEvidi::account() { return state().account; }
std::optional<bool> DidazEvidi::workerOnline() { return state().workerOnline; }
// The reference points into the shared state and its content changes with a later tick; copy the
// list to keep it.
const QList<QJsonObject>& DidazEvidi::serverActive() { return state().serverActive; }
QSet<QString>& DidazEvidi::submittedPaths() { return state().submitted; }

QFuture<std::optional<QString>> DidazEvidi::token() { return cloud::readMovingSecret(QString::fromLatin1(tokenEntry)); }

// Surrounding blanks are dropped, and a token of blanks alone locks the session. The unlocked flag
// follows the finished store write, so a listener that reacts to it can already read the token.
QFuture<void> DidazEvidi::setToken(const QString& token)
{
  const QString trimmed = token.trimmed();
  auto p = cloud::promise<void>();
  cloud::after(SecretStore::write(QString::fromLatin1(tokenEntry), trimmed), [p, trimmed] {
    setUnlocked(!trimmed.isEmpty());
    p->finish();
  });
  return p->future();
}

// An empty stored token counts as none, the same test that withToken applies.
QFuture<bool> DidazEvidi::hasToken()
{
  auto p = cloud::promise<bool>();
  cloud::after(token(), [p](std::optional<QString> t) { cloud::resolve(p, t && !t->isEmpty()); });
  return p->future();
}

// The preferences are written before the signal, and they are what _loadAccount reads at a later
// start.
void DidazEvidi::_setAccount(const QString& email, qint64 uid)
{
  Prefs::setValue(QString::fromLatin1(emailKey), email);
  Prefs::setValue(QString::fromLatin1(uidKey), uid);
  setAccountValue(CloudAccount{email, uid});
}

// The email decides: without one there is no account, whatever uid is stored. A uid that was never
// stored reads as 0.
void DidazEvidi::_loadAccount()
{
  const QString email = Prefs::value(QString::fromLatin1(emailKey)).toString();
  if (email.isEmpty()) {
    setAccountValue(std::nullopt);
    return;
  }
  setAccountValue(CloudAccount{email, Prefs::value(QString::fromLatin1(uidKey), 0).toLongLong()});
}

// Judges by the stored token alone and sends no request, so it also works offline.
QFuture<void> DidazEvidi::refreshUnlocked()
{
  auto p = cloud::promise<void>();
  cloud::after(hasToken(), [p](bool has) {
    setUnlocked(has);
    _loadAccount();
    p->finish();
  });
  return p->future();
}

QFuture<void> DidazEvidi::logout()
{
  auto p = cloud::promise<void>();
  // An earlier version's copies go too, or the next read would move them back.
  for (const char* key : {tokenEntry, ftpEntry, emailKey, uidKey})
    Prefs::remove(QString::fromLatin1(key));
  Prefs::sync();
  // The two secrets go one after the other, and the session is reported as locked only when both
  // removals have finished.
  cloud::after(SecretStore::remove(QString::fromLatin1(tokenEntry)), [p] {
    cloud::after(SecretStore::remove(QString::fromLatin1(ftpEntry)), [p] {
      setUnlocked(false);
      setAccountValue(std::nullopt);
      p->finish();
    });
  });
  return p->future();
}

// Parses the answer first, then runs the stores in sequence: token, account, FTP credentials. The
// result holds the account's email on success, otherwise the service's error text, "erreur" when
// it gives none, or "reseau" when the answer cannot be read.
QFuture<CloudResult> DidazEvidi::login(const QString& email, const QString& password)
{
  auto p = cloud::promise<CloudResult>();
  // Only the email is trimmed; blanks in a password may be part of it.
  const QString typed = email.trimmed();
  cloud::call(form(QStringLiteral("login"), std::nullopt, 15, {{"email", typed}, {"password", password}}),
              [p, typed](Answer answer) {
                // Gathers what the later steps need, so that parsing ends inside the try block and
                // the stores run outside it.
                struct Session {
                  QString token, email;
                  qint64 uid = 0;
                  std::optional<QJsonObject> ftp;
                };
                std::optional<Session> session;
                QString refusal;
                try {
                  if (!answer.ok())
                    throw Unreadable("reseau");
                  const QJsonObject o = cloud::jsonObject(answer.body);
                  const std::optional<QString> token = cloud::text(o, "token");
                  if (cloud::isOk(o) && token && !token->isEmpty()) {
                    const std::optional<QString> mail = cloud::text(o, "email");
                    // The service's spelling of the email is preferred, the typed one fills in for
                    // it, and a missing uid becomes 0.
                    session = Session{*token, mail ? *mail : typed, cloud::integer(o, "uid").value_or(0),
                                      cloud::object(o, "ftp")};
                  } else {
                    refusal = cloud::text(o, "error").value_or(QStringLiteral("erreur"));
                  }
                } catch (const Unreadable&) {
                  cloud::resolve(p, CloudResult{false, QStringLiteral("reseau")});
                  return;
                }
                if (!session) {
                  cloud::resolve(p, CloudResult{false, refusal});
                  return;
                }
                // The promise resolves only after the last store, so a caller that sees success
                // can rely on the token and the account being set. unlockedChanged therefore comes
                // before accountChanged.
                cloud::after(setToken(session->token), [p, session = *session] {
                  _setAccount(session.email, session.uid);
                  cloud::after(_setFtp(session.ftp),
                               [p, email = session.email] { cloud::resolve(p, CloudResult{true, email}); });
                });
              });
  return p->future();
}

QFuture<CloudResult> DidazEvidi::signup(const QString& email, const QString& password, const QString& captchaToken,
                                        const QString& captcha, const QString& city, const QString& country,
                                        const QString& firstName, const QString& lastName)
{
  auto p = cloud::promise<CloudResult>();
  const QString normalised = email.trimmed().toLower();
  // The signature covers the trimmed, lower-case email, the very string sent in the form; changing
  // one without the other would make them disagree.
  const QString sig = hmacSha256Hex(signupKey().toUtf8(), normalised.toUtf8());
  cloud::call(form(QStringLiteral("signup"), std::nullopt, 20,
                   {{"email", normalised},
                    {"password", password},
                    {"sig", sig},
                    {"captcha_token", captchaToken},
                    {"captcha", captcha.trimmed()},
                    {"first_name", firstName.trimmed()},
                    {"last_name", lastName.trimmed()},
                    {"city", city.trimmed()},
                    {"country", country.trimmed()},
                    {"lang", Loc::instance().lang()},
                    {"company", QString()}}),
              [p](Answer answer) {
                try {
                  if (!answer.ok())
                    throw Unreadable("reseau");
                  const QJsonObject o = cloud::jsonObject(answer.body);
                  const std::optional<QString> error = cloud::text(o, "error");
                  const std::optional<QString> message = cloud::text(o, "message");
                  // An error text takes precedence over a message, and "erreur" stands in when the
                  // service sends neither. Success itself comes from isOk alone.
                  cloud::resolve(p, CloudResult{cloud::isOk(o), error ? *error : message.value_or(QStringLiteral("erreur"))});
                } catch (const Unreadable&) {
                  cloud::resolve(p, CloudResult{false, QStringLiteral("reseau")});
                }
              });
  return p->future();
}

// The picture is the body and its token comes in a response header. Both are required, because
// signup() sends the token back together with the typed text.
QFuture<std::optional<CaptchaRecord>> DidazEvidi::fetchCaptcha()
{
  auto p = cloud::promise<std::optional<CaptchaRecord>>();
  cloud::call(exchange(QStringLiteral("captcha"), std::nullopt, 12), [p](Answer answer) {
    const QList<QByteArray> tokens = answer.header("x-captcha");
    const QString token = tokens.isEmpty() ? QString() : QString::fromUtf8(tokens.first()).trimmed();
    if (!answer.ok() || token.isEmpty() || answer.body.isEmpty())
      cloud::resolve(p, std::optional<CaptchaRecord>());
    else
      cloud::resolve(p, std::optional<CaptchaRecord>(CaptchaRecord{answer.body, token}));
  });
  return p->future();
}

// Besides the balance, a good answer refreshes the stored account, so calling this can emit
// accountChanged.
QFuture<std::optional<CreditRecord>> DidazEvidi::credits()
{
  auto p = cloud::promise<std::optional<CreditRecord>>();
  withToken(
      [p](const QString& token) {
        cloud::call(exchange(QStringLiteral("credits"), token, 8), [p](Answer answer) {
          try {
            if (!answer.ok())
              throw Unreadable("reseau");
            const QJsonObject o = cloud::jsonObject(answer.body);
            if (!cloud::isOk(o))
              throw Unreadable("refus");
            const std::optional<QString> email = cloud::text(o, "email");
            // Numbers are cut towards zero, so 12.9 becomes 12; an absent one becomes 0.
            const qint64 uid = qint64(std::trunc(cloud::number(o, "uid").value_or(0)));
            CreditRecord record;
            record.credits = qint64(std::trunc(cloud::number(o, "credits").value_or(0)));
            const QJsonValue admin = o.value(QStringLiteral("admin"));
            // Only the JSON number 1 grants it; true or the string "1" does not.
            record.admin = admin.isDouble() && admin.toDouble() == 1.0;
            if (email && !email->isEmpty())
              _setAccount(*email, uid);
            cloud::resolve(p, std::optional<CreditRecord>(record));
          } catch (const Unreadable&) {
            cloud::resolve(p, std::optional<CreditRecord>());
          }
        });
      },
      [p] { cloud::resolve(p, std::optional<CreditRecord>()); });
  return p->future();
}

// Any number of callers share one credits request. Those that come before its answer wait in the
// list, later ones get the memo at once.
QFuture<bool> DidazEvidi::adminCached()
{
  State& s = state();
  auto p = cloud::promise<bool>();
  if (s.admin) {
    cloud::resolve(p, *s.admin);
    return p->future();
  }
  // Queued before the request starts, so the callback finds this promise however early the answer
  // comes.
  s.adminWaiters.push_back(p);
  if (!s.adminAsked) {
    s.adminAsked = true;
    cloud::after(credits(), [](std::optional<CreditRecord> record) {
      State& st = state();
      // A failed credits call is memorised as false too. The memo is set and the waiter list
      // emptied before the promises resolve, so a waiter that calls adminCached again gets the
      // memo and does not disturb the loop.
      st.admin = record && record->admin;
      for (const auto& waiter : std::exchange(st.adminWaiters, {}))
        cloud::resolve(waiter, *st.admin);
    });
  }
  return p->future();
}

// All or nothing: one entry without a readable id, url, credits or price discards the whole list,
// so a caller never shows a partial offer.
QFuture<QList<PackRecord>> DidazEvidi::packs()
{
  auto p = cloud::promise<QList<PackRecord>>();
  withToken(
      [p](const QString& token) {
        cloud::call(exchange(QStringLiteral("packs"), token, 12), [p](Answer answer) {
          QList<PackRecord> packs;
          try {
            if (!answer.ok())
              throw Unreadable("reseau");
            const QJsonObject o = cloud::jsonObject(answer.body);
            const QJsonValue list = o.value(QStringLiteral("packs"));
            if (!cloud::isOk(o) || !list.isArray())
              throw Unreadable("refus");
            for (const QJsonValue& v : list.toArray()) {
              if (!v.isObject())
                throw Unreadable("pack");
              const QJsonObject e = v.toObject();
              const std::optional<QString> id = cloud::text(e, "id"), url = cloud::text(e, "url");
              const std::optional<double> credits = cloud::number(e, "credits"), price = cloud::number(e, "price");
              if (!id || !url || !credits || !price)
                throw Unreadable("pack");
              packs << PackRecord{qint64(std::trunc(*credits)), *id, *price, *url};
            }
          } catch (const Unreadable&) {
            packs.clear();
          }
          cloud::resolve(p, std::move(packs));
        });
      },
      [p] { cloud::resolve(p, QList<PackRecord>()); });
  return p->future();
}

// Any failure with a token, be it the network, a refusal or an unreadable body, reads as offline.
// Only a boolean true in "online" counts as online.
QFuture<void> DidazEvidi::refreshHealth()
{
  auto p = cloud::promise<void>();
  withToken(
      [p](const QString& token) {
        cloud::call(exchange(QStringLiteral("health"), token, 6), [p](Answer answer) {
          bool online = false;
          try {
            if (answer.ok()) {
              const QJsonObject o = cloud::jsonObject(answer.body);
              const QJsonValue up = o.value(QStringLiteral("online"));
              online = cloud::isOk(o) && up.isBool() && up.toBool();
            }
          } catch (const Unreadable&) {
          }
          setWorkerOnline(online);
          p->finish();
        });
      },
      [p] {
        setWorkerOnline(std::nullopt);
        p->finish();
      });
  return p->future();
}

// The flag is never cleared, so repeated calls cannot start a second chain. The first look happens
// at once, and the ticks then arm themselves.
void DidazEvidi::startServerWatch()
{
  if (state().watchStarted)
    return;
  state().watchStarted = true;
  serverWatchTick();
}

// Takes the token from the caller instead of reading the store. As in packs(), one entry that is
// not an object empties the whole list.
QFuture<QList<QJsonObject>> DidazEvidi::history(const QString& token)
{
  auto p = cloud::promise<QList<QJsonObject>>();
  cloud::call(exchange(QStringLiteral("list"), token, 0), [p](Answer answer) {
    QList<QJsonObject> projects;
    try {
      if (!answer.ok())
        throw Unreadable("reseau");
      const QJsonObject o = cloud::jsonObject(answer.body);
      const QJsonValue list = o.value(QStringLiteral("projects"));
      if (!cloud::isOk(o) || !list.isArray())
        throw Unreadable("refus");
      for (const QJsonValue& v : list.toArray()) {
        if (!v.isObject())
          throw Unreadable("projet");
        projects << v.toObject();
      }
    } catch (const Unreadable&) {
      projects.clear();
    }
    cloud::resolve(p, std::move(projects));
  });
  return p->future();
}

}  // namespace quarlis::app
