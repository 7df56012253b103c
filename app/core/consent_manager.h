#pragma once
// The analytics consent (asked once, changeable in the about dialog) and the
// install ping it allows. Both read the preferences only once start-up has
// bound them.
#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace quarlis::app {

class ConsentManager : public QObject {
  Q_OBJECT
 public:
  static ConsentManager& instance();

  // Start-up binds the preferences; before that every read answers false and
  // resolve() writes nothing.
  static void bindPreferences(bool bound = true);
  static bool preferencesBound();

  bool granted() const;
  bool asked() const;

  // Stores the answer (`analyticsConsent`, then `consentAsked`), notifies,
  // and when consent is given pings; `done` runs after the ping.
  void resolve(bool value, std::function<void()> done = {});

 signals:
  void changed();

 private:
  ConsentManager() = default;
};

// The modal consent question; a click outside does not close it. The buttons
// start resolve() and close at once. Returns when the dialog has closed.
void showConsentDialog(QWidget* context);

namespace InstallTracker {

// The installation identifier (created once, kept in `installID`); empty
// while the preferences are not bound. Never logged.
QString installID();

// One ping per call while consent is given: `first` tells the service
// whether an earlier ping was answered. `done` runs when the ping ends.
void pingIfNeeded(std::function<void()> done = {});

// A fresh RFC 4122 version-4 identifier in upper case, from getrandom.
QString newIdentifier();

}  // namespace InstallTracker

}  // namespace quarlis::app
