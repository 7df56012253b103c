#pragma once
// Test helper: a tour folder served by the tour server (on a thread of its
// own, so that peers can be run from the test's thread) and its page driven
// in headless Chromium: the first scene, measured distances, every hot spot
// followed to its scene, the requests and the errors the page made.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace quarlis::app {

class TourServing {
 public:
  TourServing();
  ~TourServing();
  // Visite360::servir on the server's thread.
  QString servir(const QString& folder);
  QByteArray token();
  template <class F>
  void onServer(F f)
  {
    QMetaObject::invokeMethod(&context_, f, Qt::BlockingQueuedConnection);
  }

 private:
  QThread thread_;
  QObject context_;
};

// A direction of the first scene, in the page's degrees.
struct TourView {
  double pitch = 0, yaw = 0;
};

// The direction of world point `target` seen from a node at `p` turned by the
// quaternion `q` (w, x, y, z), as the page measures it.
TourView tourViewOf(const std::array<double, 3>& p, const std::array<double, 4>& q, const std::array<double, 3>& target);

// Runs the page at `address` (1000 × 700): the parts "load" (scene, scenes, lang,
// texts of the measuring buttons, screenshots `<shots>/<prefix>first_scene.png`
// and `<prefix>top_view.png`), "measure" (each pair clicked in distance mode:
// "results"), "hotspots" (from each scene, each of its hot spots clicked:
// "visits" as "n0>n1"); "outside" (requests to anything but the server),
// "requests" (their count), "errors" (page errors and console errors). A part
// that failed holds "error". The run's failure text in `error`.
QJsonObject runTourPage(const QString& address, const QString& shots, const QString& prefix,
                        const std::vector<std::pair<TourView, TourView>>& pairs, std::string& error);

// What every served tour must show: no failed part, nothing fetched from
// elsewhere, no error, the first scene and the German texts (the address asks
// for lang=de).
void expectTourPageWorks(const QJsonObject& r);

}  // namespace quarlis::app
