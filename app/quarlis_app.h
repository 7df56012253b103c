#pragma once
// The root view: it owns the one AppModel, shows the home screen and
// refreshes every screen below it when the interface language changes.
#include "app/widgets/screen.h"

#include <QStackedWidget>

namespace quarlis::app {

class AppModel;
class HomeScreen;

class QuarlisApp : public Screen {
  Q_OBJECT
 public:
  explicit QuarlisApp(QWidget* parent = nullptr);
  ~QuarlisApp() override;

  AppModel& model() { return *m_model; }
  HomeScreen& home() { return *m_home; }
  // The page stack: the home screen first, pages pushed above it.
  QStackedWidget& pages() { return *m_pages; }

  void refresh() override;

 private:
  AppModel* m_model;
  QStackedWidget* m_pages;
  HomeScreen* m_home;
};

// The root view once it is on screen, else null: what code started from
// outside any screen (the quit confirmation) shows its dialogs over.
QWidget* appNavigatorKey();

}  // namespace quarlis::app
