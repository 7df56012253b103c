/*
 * Keeps one extraction event current and the rest in a queue: pushEvent fills the current slot
 * only when it is free, and consumeEvent empties it, then moves the oldest queued event in.
 */
#include "app/models/cloud_jobs.h"

#include <QTimer>

namespace quarlis::app {

std::function<void(const CloudExtraction&)> chooseProjectHook;
std::function<void(const std::vector<CloudExtraction>&)> pendingResultsHook;

CloudJobs& CloudJobs::instance()
{
  static CloudJobs* jobs = new CloudJobs();
  return *jobs;
}

void CloudJobs::pushEvent(CloudExtractionEvent event)
{
  // Queuing behind a current event emits nothing, since what currentEvent returns has not changed.
  if (m_current) {
    m_queue.push_back(std::move(event));
    return;
  }
  m_current = std::move(event);
  emit eventChanged();
}

void CloudJobs::consumeEvent()
{
  m_current.reset();
  if (!m_queue.empty()) {
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
  }
  emit eventChanged();
}

// Without the cloud service there is nothing to fetch or download.
void CloudJobs::refresh(std::function<void()> done) { QTimer::singleShot(0, this, std::move(done)); }

void CloudJobs::assign(const CloudExtraction&, const QString&, bool, std::function<void()> done)
{
  QTimer::singleShot(0, this, std::move(done));
}

}  // namespace quarlis::app
