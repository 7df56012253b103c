#pragma once
// The single state model of the user interface. It belongs to the root view,
// which hands it to every screen; screens refresh on changed().
#include <QObject>

namespace quarlis::app {

class AppModel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  void changed();
};

}  // namespace quarlis::app
