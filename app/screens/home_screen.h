#pragma once
// The main screen. For now an empty home page: the application's name and
// subtitle; the source, export and project panels fill it as they land.
#include "app/widgets/screen.h"

class QLabel;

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
};

}  // namespace quarlis::app
