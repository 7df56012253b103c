#pragma once
// A scan's virtual tour: finding its folder "Visite virtuelle", telling
// whether the scan has the 360 material a tour or a 360 colouring needs,
// counting the tour, and serving it on the loopback to the tour view or the
// user's browser. One tour server for the whole process, serving one folder
// at a time; it runs until another folder is served or the program ends.
#include <QString>

#include <functional>
#include <optional>

namespace quarlis::app {

class LoopbackServer;

class Visite360 {
 public:
  // "<path>/Visite virtuelle" (of the parent for a file) when it holds index.html.
  static std::optional<QString> dossier(const QString& path);
  static bool existe(const QString& path) { return dossier(path).has_value(); }
  // A .dido over 1 KiB or a manifest in video360/, else a .insp or an
  // "_equirect.jpg" in photos360/. False on any failure.
  static bool sourceDisponible(const QString& path);
  // Files "eq*.jpg" directly in the folder.
  static int panoramas(const QString& folder);
  // Everything in the folder, in whole MiB (halves up); a size that cannot
  // be read ends the sum there.
  static qint64 tailleMo(const QString& folder);
  // The newest path-tour page: "<project>/visite/index.html" or
  // "<project>/Gaussian/<dataset>/visite/index.html".
  static std::optional<QString> visitePath(const QString& project);

  // Serves `folder` (refreshing its page first) and gives the page's
  // address with the session token; the folder already served gives the same
  // address at once. Raises std::runtime_error when the server cannot bind.
  static QString servir(const QString& folder);
  static void arreter();
  // servir's address with the interface language added as `lang`.
  static QString adresse(const QString& folder);
  // Opens adresse(folder) in the user's browser and gives it; raises when
  // serving or the desktop's opener fails.
  static QString ouvrir(const QString& folder);

  static QByteArray mime(const QString& path);
  // Told of every request the tour server answers (decoded path, status).
  static std::function<void(const QString& path, int status)>& journal();
  // The running server, for tests; null when none.
  static const LoopbackServer* serveur();
};

}  // namespace quarlis::app
