/*
 * Writes a moment in local time as the numeric date of a language, then hours and minutes; without
 * a language it takes the current one.
 */
#include "app/ui_common.h"

#include "app/models/loc.h"

#include <QHash>

namespace quarlis::app {

QString localizedDateTime(const QDateTime& moment) { return localizedDateTime(moment, Loc::instance().lang()); }

QString localizedDateTime(const QDateTime& moment, const QString& lang)
{
  // The numeric date of each language (CLDR's yMd), then Hm.
  static const QHash<QString, QString> datePatterns{
      {"fr", "dd/MM/yyyy"}, {"en", "M/d/yyyy"}, {"de", "d.M.yyyy"}, {"es", "d/M/yyyy"}, {"it", "d/M/yyyy"}};
  const QDateTime local = moment.toLocalTime();
  // An unlisted language gets day first: 5 March 2024 gives 5/3/2024.
  const QString pattern = datePatterns.value(lang, QStringLiteral("d/M/yyyy"));
  if (!local.isValid())
    return QString();
  return local.toString(pattern + " HH:mm");
}

}  // namespace quarlis::app
