#pragma once
// The panel the home screen shows for a tripod-station scan folder: it
// invites the user to analyse the folder, runs a staged inventory of it
// (radar, log, progress) that ends in the recognised face, then offers the
// fixed-station import and follows it (station_progress). It only reads
// the folder and never calls the engine: the import is the creator's.
#include "app/home/station_progress.h"

#include <QDateTime>
#include <QFrame>
#include <QPointF>
#include <QRandomGenerator>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QLabel;
class QListView;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace quarlis::app {

// What the analysis found in a folder (the project's own output folders,
// dot files and links left out).
struct Inventaire {
  // Files by the folder holding them: its relative path, "." for the root.
  std::map<QString, std::vector<std::pair<QString, qint64>>> parDossier;
  QStringList dossiers;  // the keys in natural order
  int nb = 0;
  qint64 total = 0;
  int bags = 0;
  qint64 tailleBags = 0;
  int images = 0;
  int nuages = 0;
  int calib = 0;
  int stations = 0;
  QString erreur;  // why the listing stopped early; empty when it did not
};

// Lists `chemin` recursively without following links and reads each file's
// size in listing order. Blocking: the panel runs it in a worker.
Inventaire inventaire(const QString& chemin);

// Names with numbers in their natural order: the first runs of digits
// compare as integers when the texts before them are equal; otherwise by
// UTF-16 code units. Negative, zero or positive.
int ordreNaturel(const QString& a, const QString& b);

// 1023 o, 1 Ko, 1.0 Mo, 1.0 Go: the same words and a point in every language.
QString taille(qint64 n);

// The clock of every pause of the analysis: the milliseconds asked to those
// actually waited. Real time by default; tests make it 0 (the event loop
// still turns between steps).
std::function<int(int ms)>& analysisClock();

struct Ligne {
  QString texte;
  QString genre;  // etape, dossier, fichier, ok or final
};

enum class Etat { inconnu, analyse, reconnu };
QString etatName(Etat e);  // "Etat.inconnu"

// A radar: rings, a sweep while active, blips brightest just after the
// sweep has passed them.
struct Radar {
  double s;  // sweep 0..1
  const std::vector<QPointF>* echos;
  bool actif;
  void paint(QPainter& painter, QSizeF size) const;
};

class LogModel;
class GlowButton;
class SlimBar;
struct AnalysisRun;
struct RunStep;
struct ReadInventory;

class AnalyseAppareil : public QFrame {
  Q_OBJECT
 public:
  struct Inputs {
    QString chemin;
    bool dejaExtrait = false;  // the folder's station cloud exists
    bool desactive = false;    // another engine job runs
    std::function<void()> onExtraire;
    std::optional<double> progression;  // only while the import runs
    QString etapeMoteur;
  };

  explicit AnalyseAppareil(Inputs inputs, QWidget* parent = nullptr);
  ~AnalyseAppareil() override;
  // The creator's new inputs (at every model notification).
  void setInputs(Inputs inputs);
  // Starts an analysis of the current folder (the analyse button).
  void analyser();

  Etat etat() const { return *m_etat; }
  // inconnu, analyse, reconnu, fait (recognised, cloud present) or extraction.
  QString face() const;
  const std::vector<Ligne>& lignes() const { return m_lignes; }
  const std::vector<QPointF>& echos() const { return m_echos; }
  double avancement() const { return m_avancement; }
  bool interrompu() const { return m_interrompu; }
  bool radarRunning() const;
  ExtractionView* extractionView() const { return m_extraction; }

 private:
  friend struct RunStep;
  friend struct ReadInventory;
  AnalysisRun run(int token);
  void recognised();
  RunStep pause(int token, int ms);
  void detected(const QString& texte);
  void refresh();
  void suivreExtraction();
  void ajoute(const QString& texte, const QString& genre);
  void progres(double value);
  void echo();
  int pauseFor(int ms) const;
  int nbStations();
  const std::vector<Pt>& nuage();
  void buildFaces();
  // A radar of `side` px, animated while the analysis runs when it can be.
  QWidget* addRadar(int side, bool canBeActive);
  QWidget* buildUnknownFace(const QString& titleStyle, const QString& textStyle);
  QWidget* buildAnalysisFace();
  QWidget* buildRecognisedFace(const QString& titleStyle, const QString& textStyle);
  void animateHeight(int from);

  Inputs m_inputs;
  std::optional<Etat> m_etat;
  std::vector<Ligne> m_lignes;
  double m_avancement = 0;
  std::vector<QPointF> m_echos;
  bool m_interrompu = false;
  QRandomGenerator m_hasard{7};
  QVariantAnimation* m_radar = nullptr;
  QVariantAnimation* m_pouls = nullptr;
  QVariantAnimation* m_tourne = nullptr;
  std::optional<QDateTime> m_debut;
  QTimer* m_minuteur = nullptr;
  std::optional<std::vector<Pt>> m_nuage;
  std::optional<int> m_nbStations;
  // A run acts only while its token is the current one: a folder change or
  // a new run makes older runs stale.
  int m_token = 0;
  // Suspended runs, destroyed with the panel.
  std::shared_ptr<std::set<void*>> m_runs = std::make_shared<std::set<void*>>();
  QString m_shownFace;

  // faces
  QWidget* m_inconnu = nullptr;
  QWidget* m_analyse = nullptr;
  QWidget* m_reconnu = nullptr;
  ExtractionView* m_extraction = nullptr;
  QVariantAnimation* m_resize = nullptr;
  // unknown face
  QLabel* m_inconnuTitle;
  QLabel* m_inconnuText;
  GlowButton* m_analyseButton;
  // analysis face
  PulseDot* m_dot;
  QLabel* m_analyseTitle;
  QLabel* m_percent;
  SlimBar* m_bar;
  QListView* m_log;
  LogModel* m_logModel;
  QVariantAnimation* m_scroll = nullptr;
  // recognised face
  QLabel* m_reconnuTitle;
  QLabel* m_reconnuText;
  GlowButton* m_extractButton;
  QPushButton* m_againButton;
  std::vector<QWidget*> m_radars;
};

}  // namespace quarlis::app
