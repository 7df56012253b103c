#pragma once
// The opt-in update check against the version manifest of the service host.
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace quarlis::app {

// Whether version `a` is newer than `b`: parts split at ".", a part that is
// not an integer counts as 0, a missing part as 0 (so 1.10 > 1.9, 1.2 == 1.2.0).
bool isNewerVersion(const QString& a, const QString& b);

enum class UpdateState { idle, checking, upToDate, available, failed };

class UpdateChecker : public QObject {
  Q_OBJECT
 public:
  static UpdateChecker& instance();

  // The site root, and the manifest on the same host.
  static QUrl websiteURL();
  static QUrl versionURL();

  UpdateState state() const { return m_state; }
  const QString& latest() const { return m_latest; }
  const std::optional<QString>& notes() const { return m_notes; }
  // Where the download button leads: the site root on this system.
  const QUrl& urlMacos11() const { return m_urlMacos11; }

  // Reads the manifest (time-out 10 s) and notifies when the state changes;
  // the last of two overlapping checks sets the state.
  void check();

  // The manifest's verdict for the running version and interface language,
  // or nothing when it is not usable. Shared with check() for tests.
  struct Reading {
    QString latest;
    std::optional<QString> notes;  // absent: keep the earlier notes
    bool available = false;
  };
  static std::optional<Reading> readManifest(const QString& body, const QString& runningVersion, const QString& lang);

 signals:
  void changed();

 private:
  UpdateChecker();
  UpdateState m_state = UpdateState::idle;
  QString m_latest;
  std::optional<QString> m_notes;
  QUrl m_urlMacos11;
};

}  // namespace quarlis::app
