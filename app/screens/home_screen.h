#pragma once
// The main screen. For now the application's name, the engine's state, the
// status line and the progress of a run; the source, export and project
// panels fill it as they land.
#include "app/widgets/screen.h"

class QLabel;
class QProgressBar;

namespace quarlis::app {

class AppModel;

class HomeScreen : public Screen {
  Q_OBJECT
 public:
  explicit HomeScreen(AppModel& model, QWidget* parent = nullptr);
  void refresh() override;

 private:
  AppModel& m_model;
  QLabel* m_title;
  QLabel* m_subtitle;
  QLabel* m_engine;
  QLabel* m_status;
  QProgressBar* m_progress;
};

}  // namespace quarlis::app
