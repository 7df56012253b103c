#pragma once
// Small pieces shared by several screens.
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace quarlis::app {

// `moment` in local time as numeric year-month-day then 24-hour hour:minute,
// in the order of the interface language (5/3/2025 09:07 when no pattern
// is known).
QString localizedDateTime(const QDateTime& moment);
QString localizedDateTime(const QDateTime& moment, const QString& lang);

// `o` as JSON text indented by `blanks` blanks per level (Qt's own
// indentation is four).
QByteArray indentedJson(const QJsonObject& o, int blanks);

}  // namespace quarlis::app
