#pragma once
// The textured building model in a page of its own: orbit, pan and zoom,
// the highest level shown, top and perspective views, the textured OBJ
// export, and the automation pictures of QUARLIS_MAQUETTE_CAPTURE.
#include "app/plan/maquette_model.h"
#include "app/widgets/screen.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QHBoxLayout;
class QPushButton;
class QStackedWidget;

namespace quarlis::app {

class MaquetteView;

class MaquetteScreen : public Screen {
  Q_OBJECT
 public:
  MaquetteScreen(std::vector<PlanJson> levels, std::shared_ptr<const CloudData> cloud, QString cloudName,
                 std::optional<QString> exportDir, QWidget* parent = nullptr);
  ~MaquetteScreen() override;

  void refresh() override;

  // The camera and the level shown, for the view and the tests.
  struct Camera {
    double yaw = 0.75, pitch = 0.55, distance = 18;
    std::array<double, 3> centre{0, 0, 1};
    double pinchStart = 18;
  };
  Camera& camera() { return m_camera; }
  int selectedLevel() const { return m_selected; }
  void selectLevel(int level);
  const std::optional<MaquetteModel>& model() const { return m_model; }
  const QString& message() const { return m_message; }

  void orbit(double dx, double dy);
  void pan(double dx, double dy);
  void scroll(double dy);
  void pinchBegin();
  void pinch(double scale);
  void zoom(bool in);
  void topView();
  void isoView();
  // Paints the view as the screen does, on a canvas of `size`.
  QImage picture(QSize size, int level, double yaw, double pitch) const;

 signals:
  void built();

 private:
  void construire();
  void capture(const QString& folder);
  void exporter();

  std::vector<PlanJson> m_levels;
  std::shared_ptr<const CloudData> m_cloud;
  QString m_cloudName;
  std::optional<QString> m_exportDir;
  std::optional<MaquetteModel> m_model;
  QString m_message;
  int m_selected = 1 << 20;
  Camera m_camera;
  double m_frameDistance = 18;
  std::array<double, 3> m_frameCentre{0, 0, 1};

  QLabel* m_title = nullptr;
  QHBoxLayout* m_chips = nullptr;
  QPushButton* m_export = nullptr;
  QStackedWidget* m_body = nullptr;
  QLabel* m_messageLabel = nullptr;
  MaquetteView* m_view = nullptr;
};

}  // namespace quarlis::app
