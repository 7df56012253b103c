#pragma once
// The desktop's secret store (the Secret Service, through QtKeychain) for
// the few secrets the application keeps: entries of service "Quarlis". When
// no Secret Service answers, the secrets live in this process's memory for
// the run only and one warning line says so; they never fall back to the
// preferences or any other file.
#include <QFuture>
#include <QString>

#include <optional>

namespace quarlis::app {

class SecretStore {
 public:
  static QString serviceName();
  // None when the entry is absent.
  static QFuture<std::optional<QString>> read(const QString& key);
  static QFuture<void> write(const QString& key, const QString& value);
  static QFuture<void> remove(const QString& key);
  // Whether the store has fallen back to memory for this run.
  static bool memoryOnly();
};

}  // namespace quarlis::app
