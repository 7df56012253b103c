#pragma once
// Cleaner seams between each station's photos in a fixed-station tour: the
// downloaded seam tool (a Python run time with the seam scripts) run on the
// project, its progress protocol, cancelling, and the home screen's action
// with its choice, download and progress dialogs.
#include <QFuture>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace quarlis::app {

class AppModel;

class Raccords {
 public:
  using Progress = std::function<void(const QString& label, double fraction)>;

  // "<project>/Visite virtuelle/nodes.json" and the folder "<project>/Station1" exist.
  static bool applicable(const std::optional<QString>& project);
  // The tour folder directly holds a "*.moteur.jpg" copy of an original panorama.
  static bool dejaFait(const QString& project);
  static QFuture<bool> disponible();
  static bool installe();
  static QFuture<int> tailleMb();
  // The number of stations done; fails with ToolFailure.
  static QFuture<int> ameliorer(const QString& project, Progress onProgress, bool retablir);
  static void annuler();
  static bool enCours();

  // "raccords.py" in the interpreter's folder or one of its three parents,
  // inside the tools folder; throws ToolFailure.
  static QString script(const QString& exe);
  // Fetches the three scripts and writes each that passes its checks
  // against `digests` (file name → SHA-256) over the copy in `folder`.
  static QFuture<void> mettreAJourScripts(const QString& folder, const QJsonObject& digests);

  // The output protocol, for one line of the scripts' standard output.
  struct Line {
    enum class Kind { progress, ok, other } kind = Kind::other;
    QString label;
    double fraction = -1;
  };
  static Line readLine(const QString& line);
  static QStringList arguments(const QString& script, const QString& project, bool retablir);
};

// Whether a seam run started from the home screen is under way.
bool seamRunActive();

// The home screen's seam action; `autoMode` asks nothing (no restore choice,
// no download question) but shows the progress. `screen` anchors the
// dialogs; nothing is shown once it has gone.
void ameliorerRaccords(QWidget* screen, AppModel& model, bool autoMode = false);

}  // namespace quarlis::app
