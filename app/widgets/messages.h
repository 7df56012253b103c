#pragma once
// The passing messages every screen uses: a snack bar at the foot of the
// window (always with a close icon) and a banner at its head, one at a time.
#include <QFrame>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QHBoxLayout;

namespace quarlis::app {

class SnackBar : public QFrame {
  Q_OBJECT
 public:
  // Shows `text` over the window of `anchor` for `ms` milliseconds (0: until
  // closed), replacing the snack bar already shown there.
  static SnackBar* show(QWidget* anchor, const QString& text, int ms = 4000);
  // The snack bar shown over the window of `anchor`, if any.
  static SnackBar* current(QWidget* anchor);

  QString text() const;
  // Adds an action button before the close icon; a click runs `onClick` and
  // closes the snack bar.
  void addAction(const QString& label, std::function<void()> onClick);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBar(QWidget* window);
  void place();
  QLabel* m_label;
};

struct BannerAction {
  QString label;
  std::function<void()> onClick;
  bool keepsOpen = false;  // the banner stays after the click
};

class Banner : public QFrame {
  Q_OBJECT
 public:
  // Shows `text` with its actions at the head of the window of `anchor`,
  // replacing the banner already shown there. An action closes the banner.
  static Banner* show(QWidget* anchor, const QString& text, std::vector<BannerAction> actions = {});
  static Banner* current(QWidget* anchor);
  static void dismiss(QWidget* anchor);

  QString text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit Banner(QWidget* window);
  void place();
  QLabel* m_label;
  QHBoxLayout* m_actions;
};

}  // namespace quarlis::app
