#pragma once
// The virtual tour's page: index.html written from the engine's node list
// into the tour folder, with the panorama viewer and the page's script
// copied beside it, so that the folder is a self-contained site.
#include <QByteArray>
#include <QString>

#include <array>
#include <stdexcept>

namespace quarlis::app {

// A page file that could not be written; what() names it.
struct TourPageNotWritten : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Visite360Page {
 public:
  using Mat3 = std::array<std::array<double, 3>, 3>;
  using Vec3 = std::array<double, 3>;

  // Writes index.html, pannellum.js, pannellum.css and warp.js. Raises
  // std::runtime_error "nodes_manquant" (no nodes.json) or "aucun_panorama"
  // (no node) before writing anything; TourPageNotWritten for a file that
  // could not be written; other failures as they occur.
  static void ecrire(const QString& folder);
  // Brings an existing page up to the current template, keeping its data,
  // and copies the assets again; a page it does not recognise is left alone.
  // Never raises.
  static void rafraichir(const QString& folder) noexcept;

  // Rotation of the quaternion (w, x, y, z), not normalised.
  static Mat3 quatR(const std::array<double, 4>& q);
  static Vec3 mul(const Mat3& r, const Vec3& v);
  static Vec3 mulT(const Mat3& r, const Vec3& v);
  static double a6(double v);

  // JSON text safe inside a script element: "<", U+2028 and U+2029 escaped.
  static QByteArray scriptSafe(QByteArray json);

  // Folder of the template and the copied assets (":/assets/visite").
  static QString& assetFolder();
};

}  // namespace quarlis::app
