#include "plugins/lumeno/background_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarlis::lumeno {

namespace {

class UtilityPool {
 public:
  UtilityPool()
  {
    const int n = utilityThreadCount();
    for (int i = 0; i < n; ++i) m_threads.emplace_back([this] { run(); });
  }
  // Jobs not yet started are dropped; running ones finish first.
  ~UtilityPool()
  {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_jobs.clear();
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }
  void submit(std::function<void()> job)
  {
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
  }

 private:
  void run()
  {
    // Nice 10 for this thread alone (Linux keeps a nice value per thread);
    // threads it starts inherit it.
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A job reports through what it captured; nothing may end the thread.
      }
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace

int utilityThreadCount() { return int(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u)); }

void submitUtility(std::function<void()> job)
{
  static UtilityPool pool;
  pool.submit(std::move(job));
}

}  // namespace quarlis::lumeno
