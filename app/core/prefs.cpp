/*
 * Stores preferences in one QSettings object, created on first use, and passes each key through
 * encodeKey so that a slash or backslash can't split it into groups.
 */
#include "app/core/prefs.h"

namespace quarlis::app {

QString Prefs::encodeKey(const QString& key)
{
  QString out;
  out.reserve(key.size());
  for (QChar c : key) {
    if (c == '%')
      out += QStringLiteral("%25");
    else if (c == '/')
      out += QStringLiteral("%2F");
    else if (c == '\\')
      out += QStringLiteral("%5C");
    else
      out += c;
  }
  return out;
}

QString Prefs::decodeKey(const QString& stored)
{
  QString out = stored;
  out.replace(QStringLiteral("%2F"), QStringLiteral("/"));
  out.replace(QStringLiteral("%5C"), QStringLiteral("\\"));
  // Must come last: the key "%2F" is stored as "%252F", and undoing "%25" first would turn it into
  // "%2F" and then into "/".
  out.replace(QStringLiteral("%25"), QStringLiteral("%"));
  return out;
}

QSettings& Prefs::store()
{
  static QSettings settings(QStringLiteral("Doduz"), QStringLiteral("Quarlis"));
  return settings;
}

QVariant Prefs::value(const QString& key, const QVariant& fallback) { return store().value(encodeKey(key), fallback); }
void Prefs::setValue(const QString& key, const QVariant& value) { store().setValue(encodeKey(key), value); }
void Prefs::remove(const QString& key) { store().remove(encodeKey(key)); }
bool Prefs::contains(const QString& key) { return store().contains(encodeKey(key)); }
void Prefs::sync() { store().sync(); }

}  // namespace quarlis::app
