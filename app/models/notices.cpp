// What the engine noticed during a run and how a station-mode scan came
// out, as paragraphs of the status text.
#include "app/core/loc.h"
#include "app/core/prefs.h"
#include "app/models/app_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <stdexcept>

namespace quarlis::app {

// Turns two kinds of engine output into paragraphs of status text: the notice string gathered
// during a run, and the station report a scan leaves as JSON in its "Point clouds" folder. Notices
// are split into keys and arguments and looked up in the translation tables. The report is picked
// by date, checked strictly and condensed into counts and groups. An absent or malformed report
// yields an empty text instead of an error, so the caller can append the result without testing
// it.
QString AppModel::contactAddress()
{
  const QString stored = Prefs::value(QStringLiteral("contactAddress")).toString().trimmed();
  return stored.isEmpty() ? QStringLiteral("support@doduz.com") : stored;
}

// Items are separated by ';' and each is a key followed by '|' and its arguments: "a|3;b" looks up
// notice_a with the argument "3", then notice_b with none.
QString AppModel::traduireAvis(const QString& notice)
{
  QStringList kept;
  for (const QString& item : notice.split(';')) {
    if (item.trimmed().isEmpty())
      continue;
    QStringList parts = item.split('|');
    const QString key = QStringLiteral("notice_") + parts.takeFirst();
    QString text;
    if (parts.isEmpty()) {
      text = l10n::tr(key);
    } else {
      QVariantList args;
      for (const QString& a : parts)
        args << a;
      text = l10n::trf(key, args);
    }
    // A lookup that gives back the key itself counts as untranslated, and the notice is dropped so
    // that no raw key reaches the user.
    if (text == key)
      continue;
    // The table's text leads to the maker; the address itself is a setting.
    if (key == QLatin1String("notice_hawk_no_color"))
      text += ' ' + contactAddress();
    kept << text;
  }
  return kept.join(QStringLiteral("\n\n"));
}

namespace {

// A JSON number that must be whole (a level, a group, an id); anything
// else is a malformed report.
qint64 wholeNumber(const QJsonObject& o, const char* key, qint64 missing)
{
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull())
    return missing;
  // JSON numbers arrive as doubles, so 2.0 passes while 2.5 or the text "2" throws. resumeStations
  // catches it and gives up the whole summary.
  if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() != std::trunc(v.toDouble()))
    throw std::invalid_argument(key);
  return qint64(v.toDouble());
}

QString newestReport(const QString& dir)
{
  QString best;
  QDateTime bestTime;
  const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QFileInfo& e : entries) {
    if (!e.isFile() || !e.fileName().endsWith(QLatin1String("_stations.json")))
      continue;
    const QDateTime t = e.lastModified();
    // The strict comparison keeps the first name when two reports share a modification time.
    if (best.isEmpty() || t > bestTime) {
      best = e.filePath();
      bestTime = t;
    }
  }
  return best;
}

}  // namespace

// The text starts with a blank line because it is meant to follow a status already written.
QString AppModel::resumeStations(const QString& root)
{
  try {
    const QString dir = root + QStringLiteral("/Point clouds");
    if (!QFileInfo(dir).isDir())
      return {};
    const QString report = newestReport(dir);
    if (report.isEmpty())
      return {};
    QFile f(report);
    if (!f.open(QIODevice::ReadOnly))
      return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
      return {};
    const QJsonObject o = doc.object();
    const QJsonValue list = o.value(QStringLiteral("stations"));
    if (!list.isUndefined() && !list.isArray())
      return {};
    const QJsonArray stations = list.toArray();
    if (stations.isEmpty())
      return {};
    QSet<qint64> levels;
    struct Group {
      qint64 component;
      QStringList ids;
    };
    std::vector<Group> groups;
    // One bad station discards the report, so the counts never describe only part of it.
    for (const QJsonValue& s : stations) {
      if (!s.isObject())
        return {};
      const QJsonObject st = s.toObject();
      levels.insert(wholeNumber(st, "level", 0));
      const qint64 component = wholeNumber(st, "component", 1);
      const QString id = QString::number(wholeNumber(st, "id", 0));
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.component == component; });
      if (g == groups.end())
        groups.push_back({component, {id}});
      else
        g->ids << id;
    }
    const qint64 components = wholeNumber(o, "components", 1);

    QString text = QStringLiteral("\n\n") + l10n::trf("st_resume", int(stations.size()));
    if (levels.size() > 1)
      text += '\n' + l10n::trf("st_niveaux", int(levels.size()));
    if (components > 1) {
      // The largest group is taken as the main one and left out: sizes 2, 5, 1 become 5, 2, 1, and
      // the ids of the last two are listed. Equal sizes keep their order of first appearance.
      std::stable_sort(groups.begin(), groups.end(),
                       [](const Group& a, const Group& b) { return a.ids.size() > b.ids.size(); });
      QStringList others;
      for (size_t i = 1; i < groups.size(); ++i)
        others += groups[i].ids;
      text += '\n' + l10n::trf("st_groupes", components, others.join(QStringLiteral(", ")));
    }
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace quarlis::app
