#pragma once
// An application-wide keyboard handler: sees every key press (and repeat)
// before the focused control does, consumes those its handler answers true
// for, and leaves the application with its owner.
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>

#include <functional>

namespace quarlis::app {

class KeyTap : public QObject {
 public:
  KeyTap(std::function<bool(QKeyEvent*)> onKey, QObject* parent) : QObject(parent), m_onKey(std::move(onKey))
  {
    qApp->installEventFilter(this);
  }
  ~KeyTap() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override
  {
    return event->type() == QEvent::KeyPress && m_onKey(static_cast<QKeyEvent*>(event));
  }

 private:
  std::function<bool(QKeyEvent*)> m_onKey;
};

}  // namespace quarlis::app
