#pragma once
// The top bar's two chips of cloud work: the splat jobs of this run (else
// the account's splat jobs still running on the service), and the
// server-side extractions followed by the poller (the running one, the
// download under way, or the results waiting for a folder). Both hold no
// data: they redraw from the notifiers.
#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QLabel;

namespace quarlis::app {

class ProgressRing;

// A small rounded chip: a leading mark and a text in small type.
class CloudChip : public QFrame {
  Q_OBJECT
 public:
  explicit CloudChip(QWidget* parent);
  QString text() const;
  // "ring", "check", "error", "help" or "" (no mark).
  QString mark() const { return m_mark; }
  // The ring's share (none: turning) while the mark is a ring.
  std::optional<double> ringValue() const;
  bool tappable() const { return m_tappable; }

 signals:
  void tapped();

 protected:
  void setChip(const QString& mark, std::optional<double> ring, const QString& text, bool tappable,
               const QString& background);
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString m_mark;
  bool m_tappable = false;
  ProgressRing* m_ring;
  QLabel* m_icon;
  QLabel* m_text;
};

class CloudJobIndicator : public CloudChip {
  Q_OBJECT
 public:
  explicit CloudJobIndicator(QWidget* parent);
  void refresh();
  // What a tap opens: the cloud send dialog over `context`.
  static std::function<void(QWidget* context)>& openSendDialog();
};

class CloudExtractionIndicator : public CloudChip {
  Q_OBJECT
 public:
  explicit CloudExtractionIndicator(QWidget* parent);
  void refresh();

 private:
  void pick();
};

}  // namespace quarlis::app
