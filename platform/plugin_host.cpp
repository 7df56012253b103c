/*
 * Posts work to the Qt event loop or runs it in order on a queue's own thread, passing items
 * through a deque guarded by a mutex.
 */
#include "platform/plugin_host.h"

#include <QCoreApplication>
#include <QMetaObject>


namespace quarlis::platform {

void postToMain(std::function<void()> work)
{
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// The thread starts here and uses the other members at once, so it must stay the last one
// declared.
SerialQueue::SerialQueue(std::string label) : m_label(std::move(label)), m_thread([this] { run(); }) {}

SerialQueue::~SerialQueue()
{
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

void SerialQueue::async(std::function<void()> work)
{
  {
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
  }
  m_wake.notify_one();
}

void SerialQueue::run()
{
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_work.empty(); });
      // Stopping alone does not end the loop: items still queued run first.
      if (m_work.empty()) return;
      work = std::move(m_work.front());
      m_work.pop_front();
    }
    // Runs unlocked, so an item may itself call async.
    work();
  }
}

}  // namespace quarlis::platform
