#pragma once
// Helpers for tests that drive Qt widgets.
#include <QApplication>
#include <QString>
#include <QWidget>

#include <functional>

namespace quarlis::testing {

// Saves what `widget` shows (QWidget::grab) as
// <build>/screenshots/<name>.png, so the look of a tested state can be
// checked by eye. Returns the file written.
QString saveScreenshot(QWidget* widget, const QString& name);

// Runs the event loop until `done` holds or `timeoutMs` passes; returns
// whether it held.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);

// The visible top-level widget of type T (a dialog or a picker), else null.
template <class T>
T* topLevel()
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
      return t;
  return nullptr;
}

// The application's dark theme on this program's QApplication, once, for
// screenshots that look as the application does.
void useDarkTheme();

// The folder of this test run's own preferences and data (XDG_CONFIG_HOME
// and XDG_DATA_HOME point inside it).
QString sandboxFolder();

}  // namespace quarlis::testing
