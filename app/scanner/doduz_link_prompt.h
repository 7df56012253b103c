#pragma once
// The desktop's side of the scanner's cloud link: while the user is logged
// in, it asks the service every five minutes (and once after start-up)
// whether the user's scanner is online with scans neither in the cloud space
// nor ordered yet, and offers to have the scanner upload the ones ticked.
// The scans never pass through the desktop. Static state for the whole run.
#include <QDialog>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QPushButton;
class QTimer;
class QWidget;

namespace quarlis::app {

class DoduzLinkPrompt {
 public:
  // Sets up the periodic check (once; it keeps the first context) and runs
  // one check now; nothing under the test harness.
  static void start(QWidget* context);
  // One check, and the dialog when due; completes when both are over.
  static QFuture<void> _check(QWidget* context);
  // The dialog and the order; true when an order was sent.
  static QFuture<bool> _dialog(QWidget* context, const QString& token, const QList<QJsonObject>& scans);

  // The scans of a `dezazivud_state` answer that are neither in `inbox` nor
  // in `orders`, in the service's order; throws cloud::Unreadable on a field
  // of the wrong shape.
  static QList<QJsonObject> pendingScans(const QJsonObject& state);
  // A scan's size in whole MiB ("2 Mo"), halves away from zero.
  static QString sizeText(const QJsonObject& scan);

  static std::optional<QString> lastOffered();
  static bool promptOpen();
  static bool timerStarted();
  // Forgets what was offered (tests start each case afresh).
  static void forget();

 private:
  // Defined in the library alone: one copy for the whole program.
  static QTimer* _promptTimer;
  static std::optional<QString> _lastOffered;
  static bool _promptOpen;
};

// The dialog of one offer: a tick box per scan, "Later" and "Send".
class DoduzLinkDialog : public QDialog {
  Q_OBJECT
 public:
  DoduzLinkDialog(QWidget* parent, const QList<QJsonObject>& scans);
  // The names ticked, in the order they were ticked.
  QStringList chosen() const { return m_chosen; }
  QPushButton* sendButton() const { return m_send; }
  QPushButton* laterButton() const { return m_later; }

 private:
  QStringList m_chosen;
  QPushButton* m_send;
  QPushButton* m_later;
};

}  // namespace quarlis::app
