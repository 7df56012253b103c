#pragma once
// The web building model of a project's virtual tour: a dollhouse view that
// stands on the tour's stations, built by the engine into "<tour>/maquette"
// with the page of our assets beside it, opened from the tour server in the
// user's browser, with its surface mesh built in the background when the
// mesh tools are there; and the tour with its model packed into one zip
// that any static web host serves.
//
// Failures are std::runtime_error whose text is either a text key beginning
// "maquette_" (the caller translates it) or a plain message.
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

namespace quarlis::app {

class Maquette {
 public:
  // Prepares the model of `project` (a project folder or a file in it) and
  // opens its page, served beside the tour, in the system's browser.
  static QFuture<void> ouvrir(const QString& project);
  // Packs the tour and its model into "<target>/<clean name>_web.zip"; the
  // result is that path. Waits for a mesh job of the folder still running.
  static QFuture<QString> exporterWeb(const QString& project, const QString& target, const QString& name);

  // The tour folder, its model rebuilt when out of date, the page files
  // copied over, and its mesh current, absent on purpose, or being built.
  static QFuture<QString> preparer(const QString& project);
  // Whether "<tour>/maquette" describes `cloud` as it is now.
  static bool aJour(const QString& tour, const QString& cloud);
  // The newest plain cloud of "<project>/Point clouds" (no level, group,
  // opening or cleaned variant).
  static std::optional<QString> nuageDuProjet(const QString& project);
  // PoissonRecon and SurfaceTrimmer in DODUZ_POISSON_DIR or in "poisson"
  // beside the running program, as the engine looks for them.
  static bool outilsMaillage();
  // Every run of characters other than ASCII letters, digits, ".", "_" and
  // "-" becomes one "_".
  static QString nomPropre(const QString& name);
  // The mesh job running for a model folder ("<tour>/maquette"), whose
  // result comes once "maillage.glb" or "maillage.echec" is written.
  static std::optional<QFuture<int64_t>> maillageEnCours(const QString& modelFolder);

  // The page files, relative to the asset folder and to the model folder.
  static const QStringList& fichiersPage();
  // The system's opener of the page's address; tests record it instead.
  static std::function<bool(const QUrl&)>& ouvreur();
};

// The entries of the one-shot background workers; each takes the engine
// binding of its thread. Arguments: the cloud's path, the tour folder.
int64_t maquetteEnIsolat(const QStringList& paths);
int64_t maillageEnIsolat(const QStringList& paths);

}  // namespace quarlis::app
