#include "app/core/ui_common.h"

#include "app/core/loc.h"

#include <QHash>
#include <QJsonDocument>

namespace quarlis::app {

QString localizedDateTime(const QDateTime& moment) { return localizedDateTime(moment, Loc::instance().lang()); }

QString localizedDateTime(const QDateTime& moment, const QString& lang)
{
  // The numeric date of each language (CLDR's yMd), then Hm.
  static const QHash<QString, QString> datePatterns{
      {"fr", "dd/MM/yyyy"}, {"en", "M/d/yyyy"}, {"de", "d.M.yyyy"}, {"es", "d/M/yyyy"}, {"it", "d/M/yyyy"}};
  const QDateTime local = moment.toLocalTime();
  const QString pattern = datePatterns.value(lang, QStringLiteral("d/M/yyyy"));
  if (!local.isValid())
    return QString();
  return local.toString(pattern + " HH:mm");
}

QByteArray indentedJson(const QJsonObject& o, int blanks)
{
  QByteArray out;
  // A JSON text holds no raw line break inside a string: every line's
  // leading blanks are Qt's indentation.
  for (const QByteArray& line : QJsonDocument(o).toJson(QJsonDocument::Indented).split('\n')) {
    qsizetype n = 0;
    while (n < line.size() && line[n] == ' ')
      ++n;
    out += QByteArray(n / 4 * blanks, ' ') + line.mid(n) + '\n';
  }
  out.chop(1);
  return out;
}

}  // namespace quarlis::app
