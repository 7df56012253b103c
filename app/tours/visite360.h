#pragma once
// A scan's virtual tour: finding its folder "Visite virtuelle", telling
// whether the scan has the 360 material a tour or a 360 colouring needs,
// counting the tour, and serving it on the loopback to the tour view or the
// user's browser. One tour server for the whole process, serving one folder
// at a time; it runs until another folder is served or the program ends.
#include <QFuture>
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

  // Publishing: the tour's own files (directly in the folder, with a web
  // extension) stored at the top of "visite.zip" in a new private folder
  // "visite360_*" of the temporary folder, which the caller removes. Fails
  // with "visite_vide" when no file qualifies, or "zip: " and the command's
  // error output, leaving nothing behind.
  static QFuture<QString> _zip(const QString& folder);
  // Sends that archive to the maker's service under `name` and gives the
  // public address it answers ("" when it names none). onProgress gets the
  // share of the archive handed to the network after each piece. Fails with
  // "compte_requis" without a session (nothing made), the archive's
  // failure, "reseau" when the network fails, the service's "error" text,
  // else "HTTP <status>", or the text of any other failure. The archive's
  // folder is removed in every case.
  static QFuture<QString> publier(const QString& folder, const QString& name, std::function<void(double)> onProgress);
  static constexpr qint64 publishPiece = 262'144;
  static constexpr int publishAnswerSec = 1800;

  static QByteArray mime(const QString& path);
  // Told of every request the tour server answers (decoded path, status).
  static std::function<void(const QString& path, int status)>& journal();
  // The running server, for tests; null when none.
  static const LoopbackServer* serveur();
};

}  // namespace quarlis::app
