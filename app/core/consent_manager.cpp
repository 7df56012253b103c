/*
 * Keeps the analytics consent in the preferences and sends the install ping that it allows. One
 * process-wide flag, bound(), gates the consent reads, the stored answer and the identifier.
 * resolve() stores the answer, emits changed(), then hands its callback to pingIfNeeded(), which
 * checks the consent again, gets the identifier and sends the request.
 */
#include "app/core/consent_manager.h"

#include "app/core/app_info.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"
#include "app/core/prefs.h"

#include <QByteArray>
#include <QUrlQuery>

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace quarlis::app {
namespace {

bool& bound()
{
  static bool value = false;
  return value;
}

// The && leaves Prefs untouched until start-up has bound it.
bool boolPref(const char* key) { return bound() && Prefs::value(QLatin1String(key), false).toBool(); }

}  // namespace

ConsentManager& ConsentManager::instance()
{
  // Never deleted, so no destructor of this QObject runs at exit.
  static ConsentManager* manager = new ConsentManager();
  return *manager;
}

void ConsentManager::bindPreferences(bool value) { bound() = value; }
bool ConsentManager::preferencesBound() { return bound(); }

bool ConsentManager::granted() const { return boolPref("analyticsConsent"); }
bool ConsentManager::asked() const { return boolPref("consentAsked"); }

void ConsentManager::resolve(bool value, std::function<void()> done)
{
  // The answer is dropped, but `done` still runs so that its caller can go on.
  if (!bound()) {
    if (done)
      done();
    return;
  }
  // Stored before changed() is emitted, so that a slot calling granted() or asked() reads the new
  // answer. A refusal sets consentAsked as well.
  Prefs::setValue(QStringLiteral("analyticsConsent"), value);
  Prefs::setValue(QStringLiteral("consentAsked"), true);
  Prefs::sync();
  emit changed();
  if (value)
    InstallTracker::pingIfNeeded(std::move(done));
  else if (done)
    done();
}

namespace InstallTracker {

QString newIdentifier()
{
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop goes on
  // from `got` until 16 bytes are filled.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("the system's random generator is unavailable");
    }
    got += static_cast<size_t>(n);
  }
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xAB becomes 0x4B, 0xFF becomes 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), 16).toHex());
  // 32 hex digits in groups of 8, 4, 4, 4 and 12, with four dashes: 36 characters.
  return (hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' + hex.mid(20, 12))
      .toUpper();
}

QString installID()
{
  if (!bound())
    return {};
  const QString stored = Prefs::value(QStringLiteral("installID")).toString();
  if (!stored.isEmpty())
    return stored;
  const QString id = newIdentifier();
  Prefs::setValue(QStringLiteral("installID"), id);
  return id;
}

void pingIfNeeded(std::function<void()> done)
{
  // installID() creates a missing identifier, so it is asked only after consent; a refusal creates
  // none here.
  const QString id = bound() && ConsentManager::instance().granted() ? installID() : QString();
  if (id.isEmpty()) {
    if (done)
      done();
    return;
  }
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("id"), id);
  query.addQueryItem(QStringLiteral("v"), AppInfo::version);
  query.addQueryItem(QStringLiteral("lang"), Loc::instance().lang());
  query.addQueryItem(QStringLiteral("first"),
                     Prefs::value(QStringLiteral("installPinged"), false).toBool() ? QStringLiteral("0")
                                                                                    : QStringLiteral("1"));
  query.addQueryItem(QStringLiteral("platform"), QStringLiteral("linux"));
  netGet(serviceUrl(QStringLiteral("/version/ping.php"), query), &ConsentManager::instance(),
         [done = std::move(done)](std::optional<QString> body) {
           // A failed ping is not retried before the next start.
           if (body)
             Prefs::setValue(QStringLiteral("installPinged"), true);
           // Runs after a failed ping too, so the caller of resolve() is not left waiting.
           if (done)
             done();
         });
}

}  // namespace InstallTracker

}  // namespace quarlis::app
