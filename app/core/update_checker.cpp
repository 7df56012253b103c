/*
 * Fetches the version manifest and turns it into a state, a latest version and notes for listeners
 * to read after changed. check sets checking and starts the request; its callback passes the text
 * to readManifest, which judges it with isNewerVersion and touches no member, so it can be tried
 * without a network. An absent body or unusable manifest ends in failed and keeps the version and
 * notes of the earlier check.
 */
#include "app/core/update_checker.h"

#include "app/core/app_info.h"
#include "app/core/loc.h"
#include "app/core/net_service.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quarlis::app {

bool isNewerVersion(const QString& a, const QString& b)
{
  const QStringList pa = a.split('.');
  const QStringList pb = b.split('.');
  auto part = [](const QStringList& parts, qsizetype i) -> qlonglong {
    if (i >= parts.size())
      return 0;
    bool ok = false;
    const qlonglong n = parts[i].trimmed().toLongLong(&ok);
    // A part such as `1-beta` does not parse and counts as 0, so 2.1-beta ranks below 2.1.
    return ok ? n : 0;
  };
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const qlonglong x = part(pa, i), y = part(pb, i);
    if (x != y)
      return x > y;
  }
  return false;
}

UpdateChecker& UpdateChecker::instance()
{
  static UpdateChecker* checker = new UpdateChecker();
  return *checker;
}

UpdateChecker::UpdateChecker() : m_urlMacos11(websiteURL()) {}

QUrl UpdateChecker::websiteURL() { return serviceUrl(QString()); }
QUrl UpdateChecker::versionURL() { return serviceUrl(QStringLiteral("/version/version.json")); }

std::optional<UpdateChecker::Reading> UpdateChecker::readManifest(const QString& body, const QString& runningVersion,
                                                                  const QString& lang)
{
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    return std::nullopt;
  const QJsonObject manifest = doc.object();
  const QJsonValue latest = manifest.value(QLatin1String("latest"));
  if (!latest.isString())
    return std::nullopt;
  Reading reading;
  reading.latest = latest.toString();
  const QJsonValue notes = manifest.value(QLatin1String("notes"));
  if (notes.isObject()) {
    const QJsonObject byLang = notes.toObject();
    reading.notes = QString();
    bool found = false;
    // The interface language comes first, then English, then French; the first one present
    // decides, even with an empty text.
    for (const QString& code : {lang, QStringLiteral("en"), QStringLiteral("fr")}) {
      if (!byLang.contains(code))
        continue;
      // A present entry that is not text makes the whole manifest unusable; the next language is
      // not tried.
      const QJsonValue entry = byLang.value(code);
      if (!entry.isString())
        return std::nullopt;
      reading.notes = entry.toString();
      found = true;
      break;
    }
    // An object without a usable language clears the notes.
    if (!found)
      reading.notes = QString();
  }
  // `url_macos11` only serves systems older than macOS 12, which never runs this build.
  reading.available = isNewerVersion(reading.latest, runningVersion);
  return reading;
}

void UpdateChecker::check()
{
  m_state = UpdateState::checking;
  emit changed();
  netGet(versionURL(), 10, this, [this](std::optional<QString> body) {
    const auto reading = body ? readManifest(*body, AppInfo::version, Loc::instance().lang()) : std::nullopt;
    if (!reading) {
      m_state = UpdateState::failed;
    } else {
      m_latest = reading->latest;
      m_urlMacos11 = websiteURL();
      // Absent notes keep the old ones, empty notes clear them, and any other text replaces them.
      if (reading->notes)
        m_notes = reading->notes->isEmpty() ? std::nullopt : reading->notes;
      m_state = reading->available ? UpdateState::available : UpdateState::upToDate;
    }
    emit changed();
  });
}

}  // namespace quarlis::app
