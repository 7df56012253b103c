#pragma once
// The fixed-station import as the analysis panel follows it: the engine's
// stage word and progress become five named steps with a station counter,
// an elapsed-time clock and a percentage, beside two painters that keep the
// eye busy (a cloud that builds itself up, a bar with a moving sheen).
#include <QColor>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPainter;
class QVariantAnimation;

namespace quarlis::app {

// The panel's colours: what is active, what was found or is done, and
// secondary text.
inline const QColor accentTeal{0x35, 0xC7, 0xBB};
inline const QColor foundGreen{0x7C, 0xF5, 0xA0};
inline const QColor mutedText{0x7F, 0xA7, 0xA1};

// One model point of the forming cloud. `ordre` is the reveal key (the
// list is sorted by it), `teinte` mixes teal (0) into green (1).
struct Pt {
  double x, y, z, ordre, teinte;
  // The fixed model cloud (seed 3): a vaulted room with benches either side
  // of an aisle, 2360 points sorted by reveal key.
  static std::vector<Pt> genere();
};

enum class StepState { done, current, pending };

// What the extraction view shows, derived from the panel's inputs.
struct ExtractionValues {
  double p = 0;      // clamped progress
  int step = 0;      // displayed step: read and color both count as 0
  int station = 0;   // current station k (0 without station folders)
  int stations = 0;  // n
  std::array<QString, 5> texts;
  std::array<StepState, 5> states{};
  QString elapsed;  // "1:05"
  QString percent;  // "50 %"
};

ExtractionValues extractionValues(std::optional<double> progression, const QString& etapeMoteur, int nbStations,
                                  qint64 elapsedSeconds);

// Whole seconds as minutes (not padded) and two-digit seconds.
QString elapsedText(qint64 seconds);

// The direct sub-folders of `chemin` named "station" and digits, whatever
// the case; 0 when it cannot be listed.
int compteStations(const QString& chemin);

// What one frame of the forming cloud drew.
struct CloudFrame {
  int drawn = 0;
  int fresh = 0;
};

// The forming cloud: a prefix of the points (6 % at 0, all at 1), turning
// with `tour`, the latest revealed ones white, a scanner head and its beam.
struct NuageQuiSeForme {
  const std::vector<Pt>* points;
  double tour;
  double progression;
  CloudFrame paint(QPainter& painter, QSizeF size) const;
};

// The live bar: a gradient fill up to the progress with a sheen crossing it.
struct BarreVivante {
  double progression;
  double reflet;
  void paint(QPainter& painter, QSizeF size) const;
};

// A widget whose whole face is one painter, repainted on each update().
class PaintBox : public QWidget {
 public:
  PaintBox(std::function<void(QPainter&, QSizeF)> paint, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void(QPainter&, QSizeF)> m_paint;
};

// The 9 px status dot: opacity and glow follow the pulse.
class PulseDot : public QWidget {
 public:
  PulseDot(QColor colour, QWidget* parent = nullptr);
  void setPulse(double pulse);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor m_colour;
  double m_pulse = 0;
};

// One step line: an icon and the text, whose style changes animate over 300 ms.
class StepLine : public QWidget {
 public:
  explicit StepLine(QWidget* parent = nullptr);
  void set(const QString& text, StepState state);
  QString text() const { return m_text; }
  StepState state() const { return m_state; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_text;
  StepState m_state = StepState::pending;
  StepState m_from = StepState::pending;
  double m_blend = 1;  // 0: style of m_from, 1: style of m_state
  QVariantAnimation* m_change;
  QVariantAnimation* m_spin;
};

// The extraction face: header with dot, title, clock and percentage, the
// live bar, the forming cloud beside the five step lines.
class ExtractionView : public QWidget {
  Q_OBJECT
 public:
  ExtractionView(const std::vector<Pt>& nuage, QWidget* parent = nullptr);
  void setValues(const ExtractionValues& values);
  // The turn of the view (0..1), redrawn on every tick.
  void setTour(double tour);
  void setPulse(double pulse);
  const ExtractionValues& values() const { return m_values; }
  StepLine* stepLine(int i) const { return m_steps[size_t(i)]; }

 private:
  const std::vector<Pt>& m_nuage;
  ExtractionValues m_values;
  double m_tour = 0;
  PulseDot* m_dot;
  QLabel* m_title;
  QLabel* m_timerIcon;
  QLabel* m_elapsed;
  QLabel* m_percent;
  PaintBox* m_bar;
  PaintBox* m_cloud;
  std::array<StepLine*, 5> m_steps{};
  QLabel* m_patience;
};

}  // namespace quarlis::app
