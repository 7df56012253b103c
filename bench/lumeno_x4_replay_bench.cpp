// A recorded 360 stream (1664 x 832, 24 pictures a second, posed) replayed
// as fast as the client goes into a session of 4 million points through
// OpenGL: decoding, preview and colouring every 0.25 s of stream time.
// Counter "stream_s_per_wall_s": target at least 1.
#include "plugins/lumeno/x4/x4_stream.h"
#include "testing/x4_producer/x4_producer.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <thread>

using namespace quarlis::lumeno;

namespace {

// Runs submitted work one piece at a time, in the order it came, on a single thread of its own,
// the way the stream expects its work to be carried out. Destroying it finishes the pending work
// first, then joins the thread.
class Queue {
 public:
  Queue() : m_thread([this] { run(); }) {}
  ~Queue()
  {
    {
      // Set under the mutex, so that the worker can't test the flag, miss the notification and
      // then sleep for good.
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  DoduzX4Stream::Submit submit()
  {
    // The returned function holds a bare pointer to this queue, so the stream must have stopped
    // submitting before the queue is destroyed.
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
      }
      m_wake.notify_all();
    };
  }

 private:
  void run()
  {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_wake.wait(lock, [&] { return m_stop || !m_work.empty(); });
      // Reached with an empty deque only once m_stop is set, so a stop lets the remaining work run
      // before the thread ends.
      if (m_work.empty()) return;
      auto work = std::move(m_work.front());
      m_work.pop_front();
      // The lock is released while the work runs, so that other threads, or the work itself, can
      // submit more without a deadlock.
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_work;
  bool m_stop = false;
  // Declared last: the thread starts in the constructor and uses the members above, which must
  // exist by then.
  std::thread m_thread;
};

constexpr int kPictures = 96;  // 4 s of stream

const std::string& recording()
{
  static std::string path;
  if (!path.empty()) return path;
  std::vector<quarlis::testing::X4Picture> pictures;
  for (int k = 0; k < kPictures; ++k) {
    quarlis::testing::X4Picture p;
    p.width = 1664;
    p.height = 832;
    p.bgra.resize(size_t(1664) * 832 * 4);
    for (int y = 0; y < 832; ++y)
      for (int x = 0; x < 1664; ++x) {
        uint8_t* px = &p.bgra[(size_t(y) * 1664 + size_t(x)) * 4];
        px[0] = uint8_t(60 + (x + 3 * k) % 120);
        px[1] = uint8_t(70 + (y + x / 7) % 110);
        px[2] = uint8_t(90 + (x / 3 + y / 5 + k) % 100);
        px[3] = 255;
      }
    p.time = k / 24.0;
    // The camera moves 5 cm a picture, from x = 2 to x = 6.75 at k = 95, inside the 20 x 12 x 3
    // box of points.
    p.position = {2 + 0.05 * k, 6, 1.5};
    p.quaternion = {0, 0, 0, 1};
    pictures.push_back(std::move(p));
  }
  path = "/tmp/lumeno_x4_replay_bench.x4";
  std::ofstream(path, std::ios::binary) << quarlis::testing::makeX4Stream(pictures).bytes();
  return path;
}

void BM_ReplayInto4MPoints(benchmark::State& state)
{
  const std::string& path = recording();
  auto engine = std::make_shared<LumenoEngine>(1024, 768, 1 << 20);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> xyz;
  xyz.reserve(size_t(4 << 20) * 3);
  for (int64_t i = 0; i < (4 << 20); ++i) {
    float p[3] = {u(rng) * 20, u(rng) * 12, u(rng) * 3};
    // Pushes one coordinate onto a face of the box, the axes taking turns: i = 1 gives y = 12, i =
    // 4 gives y = 0.
    p[i % 3] = (i / 3) % 2 ? 0.0f : (i % 3 == 0 ? 20.0f : i % 3 == 1 ? 12.0f : 3.0f);
    xyz.insert(xyz.end(), p, p + 3);
  }
  std::vector<uint8_t> bytes(xyz.size() * 4);
  std::memcpy(bytes.data(), xyz.data(), bytes.size());
  engine->append(bytes);
  engine->follow = true;
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<DoduzX4Stream> stream;
    {
      // The queue's destructor runs what is left: the colouring of the end.
      Queue queue;
      stream = DoduzX4Stream::create(engine, queue.submit(), 0.25);
      stream->startFile(path, 1e9, 1);
      while (stream->readerActive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Must come before the closing brace, while the queue that the stream submits to still
      // exists.
      stream->stop();
    }
    // Read after the queue has joined its thread, so the counts and the wall time include the last
    // work.
    const LumenoMap counters = stream->counters();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["decoded"] = double(find(counters, "decoded")->asInt());
    state.counters["colorized"] = double(find(counters, "colorized")->asInt());
    state.counters["skipped"] = double(find(counters, "skipped")->asInt());
  }
  state.counters["stream_s_per_wall_s"] = double(state.iterations()) * (kPictures / 24.0) / wall;
}
BENCHMARK(BM_ReplayInto4MPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
