#pragma once
// The application's key-value preferences (QSettings, organisation "Doduz",
// application "Quarlis"). Keys may hold '/' or '\' (a prefix followed by a
// path): they are encoded so that each stays one key, not a group.
#include <QSettings>
#include <QString>
#include <QVariant>

namespace quarlis::app {

class Prefs {
 public:
  static QString encodeKey(const QString& key);
  static QString decodeKey(const QString& stored);

  static QVariant value(const QString& key, const QVariant& fallback = {});
  static void setValue(const QString& key, const QVariant& value);
  static void remove(const QString& key);
  static bool contains(const QString& key);
  // Writes pending changes now (they are otherwise written on a later turn).
  static void sync();

 private:
  static QSettings& store();
};

}  // namespace quarlis::app
