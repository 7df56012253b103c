// The 360 stream client against the test producer on loopback and against
// socat serving a recording.
#include "plugins/lumeno/x4/x4_stream.h"

#include "plugins/lumeno/scansim_colour_fixtures.h"

#include "testing/peers.h"
#include "testing/x4_producer/x4_producer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quarlis::lumeno;
using quarlis::testing::X4Fault;
using quarlis::testing::X4Picture;
using quarlis::testing::X4Server;

namespace {

// The session's serial queue, as the channel gives it.
class TestQueue {
 public:
  TestQueue() : m_thread([this] { run(); }) {}
  ~TestQueue()
  {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  DoduzX4Stream::Submit submit()
  {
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
      // Reached with an empty list only after a stop, so jobs queued before destruction still run
      // before the join returns.
      if (m_work.empty()) return;
      auto work = std::move(m_work.front());
      m_work.pop_front();
      // Unlocked while the job runs, so the reader, or the job itself, can submit more work
      // without blocking.
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_work;
  bool m_stop = false;
  // Declared last because the thread starts in the constructor and uses the other members at once;
  // they have to be initialised before it.
  std::thread m_thread;
};

// Builds small pictures that move 0.1 along x each, with no rotation. Times start at 1: with the
// default spacing, picture 23 has time 1 + 23/24, about 1.96, and x = 2.3.
std::vector<X4Picture> pictures(int count, double spacing = 1.0 / 24)
{
  std::vector<X4Picture> out;
  for (int k = 0; k < count; ++k) {
    X4Picture p;
    p.width = 128;
    p.height = 64;
    p.bgra.resize(size_t(128 * 64 * 4));
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x) {
        uint8_t* px = &p.bgra[(size_t(y) * 128 + size_t(x)) * 4];
        // The gradients stay inside a byte: the first channel runs from 60 to 123, the second from
        // 90 to 153, and the third from 120 to 169, changing with the picture's index.
        px[0] = uint8_t(60 + x / 2);
        px[1] = uint8_t(90 + y);
        px[2] = uint8_t(120 + k % 50);
        px[3] = 255;
      }
    p.time = 1 + k * spacing;
    p.position = {0.1 * k, 0, 0};
    p.quaternion = {0, 0, 0, 1};
    out.push_back(std::move(p));
  }
  return out;
}

// Gives −1 for a missing key or one that holds no integer, such as the boolean "connected", so
// neither can pass for a count of zero.
int64_t counter(const DoduzX4Stream& s, const std::string& key)
{
  const LumenoMap counters = s.counters();
  const LumenoValue* v = find(counters, key);
  return v && std::holds_alternative<int64_t>(v->v) ? v->asInt() : -1;
}

// Tests the condition before the clock, so a condition that already holds succeeds even with no
// time left. The 5 ms step also limits how short a passing state can be and still be seen.
bool waitFor(const std::function<bool()>& done, double seconds = 20)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Makes a flat grid of 21 × 21 = 441 points at z = 3, spanning −1 to 1 in x and y.
std::shared_ptr<LumenoEngine> engineWithPoints()
{
  auto e = std::make_shared<LumenoEngine>(64, 64, 4096, [] { return makeCpuBackend(); });
  std::vector<float> xyz;
  for (int i = -10; i <= 10; ++i)
    for (int j = -10; j <= 10; ++j) xyz.insert(xyz.end(), {0.1f * float(i), 0.1f * float(j), 3.0f});
  // The engine takes raw bytes: 441 points of three 4-byte floats make 5292.
  std::vector<uint8_t> bytes(xyz.size() * 4);
  std::memcpy(bytes.data(), xyz.data(), bytes.size());
  e->append(bytes);
  return e;
}

// In field order: receive time-out 0.4 s, retry pause 0.1 s, reconnect pause 0.05 s and replay
// poll 0.002 s.
const X4StreamTimings kQuick{0.4, 0.1, 0.05, 0.002};

std::vector<DoduzX4Parser::Packet> parse(const std::string& bytes)
{
  DoduzX4Parser parser;
  return parser.feed(bytes);
}

}  // namespace

TEST(X4Stream, LiveCountersFollowAndColour)
{
  TestQueue queue;
  auto engine = engineWithPoints();
  const auto stream = quarlis::testing::makeX4Stream(pictures(24));
  X4Server server(stream, false);
  auto client = DoduzX4Stream::create(engine, queue.submit(), 0.25, kQuick);
  std::atomic<int> previews{0}, coloured{0};
  client->onPreviewFrame = [&] { ++previews; };
  client->onColorized = [&] { ++coloured; };
  client->start("127.0.0.1", server.port());
  // Both counters are awaited because colouring runs on the queue's thread and can lag behind
  // decoding on the reader's.
  ASSERT_TRUE(waitFor([&] { return counter(*client, "decoded") >= 24 && counter(*client, "colorized") >= 1; }));
  client->stop();
  // Once the reader has ended, "received" and "decoded" no longer change, so the checks below
  // compare settled numbers.
  ASSERT_TRUE(waitFor([&] { return !client->readerActive(); }));
  EXPECT_GE(counter(*client, "received"), 24);
  EXPECT_EQ(counter(*client, "unposed"), 0);
  // One colouring per 0.25 s of stream time at most: 24 pictures cover 1 s,
  // and every connection replays them.
  EXPECT_LE(counter(*client, "colorized"), 4 * (counter(*client, "received") / 24 + 1));
  // One signal is enough to ask for: they are limited by wall clock, and loopback can deliver the
  // 24 pictures in a burst.
  EXPECT_GE(previews.load(), 1);
  // run() sets this to false before the reader count drops, so it is settled by now.
  EXPECT_EQ(find(client->counters(), "connected")->asBool(), false);
  ASSERT_NE(client->previewFrame(), nullptr);
  EXPECT_EQ(client->previewFrame()->width, 128);
  // "colorized" is raised just before onColorized is called, so the callback's own count may trail
  // it and needs a wait.
  ASSERT_TRUE(waitFor([&] { return engine->colorSources.count("x4") == 1 && coloured.load() >= 1; }));
  EXPECT_EQ(client->interval(), 0.25);
  EXPECT_EQ(DoduzX4Stream::create(engine, queue.submit(), 0.01)->interval(), 0.05);
}

TEST(X4Stream, ReconnectsAfterCloseErrorAndSilence)
{
  struct Case {
    const char* name;
    X4Fault fault;
  };
  for (const Case& c : {Case{"peer closes", X4Fault::none}, Case{"cut inside a packet", X4Fault::closeInsidePacket},
                        Case{"parser error", X4Fault::garbage}, Case{"silence", X4Fault::stall}}) {
    SCOPED_TRACE(c.name);
    TestQueue queue;
    auto engine = engineWithPoints();
    X4Server server(quarlis::testing::makeX4Stream(pictures(12)), false, c.fault, 6);
    auto client = DoduzX4Stream::create(engine, queue.submit(), 0.25, kQuick);
    client->start("127.0.0.1", server.port());
    // Silence leaves the socket open, so unlike the other cases nothing arrives to end the
    // connection; only the receive time-out does.
    if (c.fault == X4Fault::stall) {
      // The producer keeps the silent connection: the client ends it.
      EXPECT_TRUE(waitFor([&] { return counter(*client, "received") >= 7; }));
      // After 0.4 s of silence the flag drops and stays down for at least the 0.05 s reconnect
      // pause, ten times the polling step, so the wait can catch it.
      EXPECT_TRUE(waitFor([&] { return !find(client->counters(), "connected")->asBool(); }, 3));
    } else {
      // More packets than before the fault: a later connection got them.
      EXPECT_TRUE(waitFor([&] { return counter(*client, "received") >= 12; }));
    }
    client->stop();
    EXPECT_TRUE(waitFor([&] { return !client->readerActive(); }));
  }
}

TEST(X4Stream, StopDuringTheRetryPause)
{
  TestQueue queue;
  // A port nobody listens on: connects fail at once.
  int port = 0;
  {
    X4Server probe(quarlis::testing::makeX4Stream(pictures(1)), false);
    port = probe.port();
  }
  // Uses the full-length waits rather than kQuick, so the client is inside a 2 s retry pause when
  // the stop comes.
  auto client = DoduzX4Stream::create(engineWithPoints(), queue.submit(), 0.25, X4StreamTimings{5, 2, 1, 0.004});
  client->start("127.0.0.1", port);
  // Leaves time for the refused loopback connect to fail and the pause to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  client->stop();
  EXPECT_TRUE(waitFor([&] { return !client->readerActive(); }, 5));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.5);
  EXPECT_EQ(counter(*client, "received"), 0);
}

TEST(X4Stream, RefusesHostsAndPortsBeforeConnecting)
{
  TestQueue queue;
  auto client = DoduzX4Stream::create(engineWithPoints(), queue.submit(), 0.25, kQuick);
  // Each host fails for a different reason: a name, too few parts, a part above 255, nothing at
  // all, and a trailing space.
  for (const std::string host : {"localhost", "1.2.3", "256.1.1.1", "", "127.0.0.1 "}) {
    SCOPED_TRACE(host);
    // The throw comes before any state changes or a thread starts, so the same client can be tried
    // again with the next host.
    EXPECT_THROW(client->start(host, 9000), LumenoError);
  }
  // Narrowed to 16 bits these would turn into valid ports: −1 into 65535, 65536 into 0 and 70000
  // into 4464.
  for (int64_t port : {-1, 65536, 70000}) EXPECT_THROW(client->start("127.0.0.1", port), LumenoError);
  EXPECT_FALSE(client->readerActive());
  EXPECT_EQ(counter(*client, "received"), 0);
}

TEST(X4Stream, RecordingReplaysToTheSamePacketsAndSocatServesIt)
{
  quarlis::testing::TempDir dir;
  // At 0.1 s apart the pictures run from time 1 to 3.3, long enough for the replay below to show
  // its pacing.
  const auto stream = quarlis::testing::makeX4Stream(pictures(24, 0.1));
  const auto sent = parse(stream.bytes());
  {
    TestQueue queue;
    X4Server server(stream, false);
    auto client = DoduzX4Stream::create(engineWithPoints(), queue.submit(), 0.25, kQuick);
    client->start("127.0.0.1", server.port(), dir.file("rec.x4"));
    // run() records a packet before handle() counts it, so 24 received packets are already in the
    // file.
    ASSERT_TRUE(waitFor([&] { return counter(*client, "received") >= 24; }));
    client->stop();
    ASSERT_TRUE(waitFor([&] { return !client->readerActive(); }));
  }
  const std::string recorded = quarlis::testing::readFile(dir.file("rec.x4"));
  const auto got = parse(recorded);
  // The recording may be longer than the stream, since a client that reconnects is served it
  // again.
  ASSERT_GE(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = got[i];
    // Wraps round for packets from a later connection: packet 24 is compared with packet 0.
    const auto& b = sent[i % sent.size()];
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.h264, b.h264);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.posed, b.posed);
  }
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n') >= 1, true);

  // Replay: t0 beyond every packet plays at once; speed 2 plays 2.3 s of
  // stream in about 1.15 s.
  struct Pace {
    double t0, speed, least, most;
  };
  // With t0 = 100 the due times are all negative, so nothing waits. In the second pace the lower
  // bound shows that waiting took place, and the upper one leaves room for a slow machine.
  for (const Pace& pace : {Pace{100, 1, 0, 0.8}, Pace{1, 2, 1.0, 3.0}}) {
    SCOPED_TRACE(pace.speed);
    TestQueue queue;
    auto client = DoduzX4Stream::create(engineWithPoints(), queue.submit(), 0.25, kQuick);
    const auto start = std::chrono::steady_clock::now();
    client->startFile(dir.file("rec.x4"), pace.t0, pace.speed);
    ASSERT_TRUE(waitFor([&] { return counter(*client, "received") >= 24; }));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, pace.least);
    EXPECT_LE(took, pace.most);
    client->stop();
    ASSERT_TRUE(waitFor([&] { return !client->readerActive(); }));
    // Equality means that each packet gave a picture; a decoding error would be swallowed by the
    // replay and show up only here.
    EXPECT_EQ(counter(*client, "decoded"), counter(*client, "received"));
  }

  // socat as a second peer, bound to loopback.
  int port = 0;
  {
    X4Server probe(quarlis::testing::makeX4Stream(pictures(1)), false);
    port = probe.port();
  }
  // The peer gets a thread of its own so that the client can run meanwhile. With -u socat copies
  // one way, from the file to the socket, and without fork it serves a single connection.
  std::thread peer([&] {
    quarlis::testing::runPeer({"socat", "-u", "OPEN:" + dir.file("rec.x4"),
                               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"},
                              "socat");
  });
  TestQueue queue;
  auto client = DoduzX4Stream::create(engineWithPoints(), queue.submit(), 0.25, kQuick);
  // The client may start before socat listens; a refused connect is simply retried after 0.1 s.
  client->start("127.0.0.1", port);
  EXPECT_TRUE(waitFor([&] { return counter(*client, "decoded") >= 24; }));
  client->stop();
  EXPECT_TRUE(waitFor([&] { return !client->readerActive(); }));
  // Joined before the temporary directory goes away, since socat reads the recording from it.
  peer.join();
}

TEST(X4Stream, UnposedWithoutTheMount)
{
  TestQueue queue;
  quarlis::testing::X4StreamOptions options;
  // The packets are otherwise ordinary, but with no matrix in the header handle() cannot place the
  // camera.
  options.fault = X4Fault::noCameraFromBody;
  X4Server server(quarlis::testing::makeX4Stream(pictures(12), options), false);
  auto engine = engineWithPoints();
  auto client = DoduzX4Stream::create(engine, queue.submit(), 0.25, kQuick);
  client->start("127.0.0.1", server.port());
  ASSERT_TRUE(waitFor([&] { return counter(*client, "decoded") >= 12; }));
  client->stop();
  ASSERT_TRUE(waitFor([&] { return !client->readerActive(); }));
  // The preview and "decoded" come before the pose check, and the return after it comes before any
  // job is queued, so nothing is coloured.
  EXPECT_EQ(counter(*client, "unposed"), counter(*client, "decoded"));
  EXPECT_EQ(counter(*client, "colorized"), 0);
  EXPECT_NE(client->previewFrame(), nullptr);
}

TEST(X4Stream, ColouringIntervalBusyJobsAndFollow)
{
  quarlis::testing::TempDir dir;
  struct Case {
    const char* name;
    double spacing;
    int pictures;
    int64_t colorized, skipped;
  };
  // Jobs wait in a list until the replay has ended: a due packet meanwhile
  // finds the colour job busy.
  for (const Case& c : {Case{"0.1 s apart: not due", 0.1, 2, 1, 0}, Case{"0.3 s apart: due while busy", 0.3, 3, 1, 2}}) {
    SCOPED_TRACE(c.name);
    // The first three characters of the case name, "0.1" or "0.3", give each case its own file.
    const std::string path = dir.file(std::string(c.name).substr(0, 3) + ".x4");
    quarlis::testing::writeFile(path, quarlis::testing::makeX4Stream(pictures(c.pictures, c.spacing)).bytes());
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;
    auto engine = engineWithPoints();
    auto client = DoduzX4Stream::create(
        engine,
        [&](std::function<void()> work) {
          std::lock_guard lock(mutex);
          jobs.push_back(std::move(work));
        },
        0.25, kQuick);
    // A t0 far beyond the packet times makes each of them due at once.
    client->startFile(path, 1e9, 1);
    ASSERT_TRUE(waitFor([&] { return !client->readerActive(); }));
    EXPECT_EQ(counter(*client, "decoded"), c.pictures);
    EXPECT_EQ(counter(*client, "skipped"), c.skipped);
    EXPECT_EQ(counter(*client, "colorized"), 0);
    std::vector<std::function<void()>> queued;
    {
      std::lock_guard lock(mutex);
      // Swapped out so that the jobs run without the mutex, which the submit function takes as
      // well.
      queued.swap(jobs);
    }
    // Two jobs are expected in each case, the follow job ahead of the colour job, because the
    // follow flag stays set until its job runs.
    for (auto& job : queued) job();
    EXPECT_EQ(counter(*client, "colorized"), c.colorized);
    // One follow job took the latest pose: the last picture's position.
    EXPECT_NEAR(engine->followEye[0], 0.1f * float(c.pictures - 1), 1e-5);
    client->stop();
  }
}

// The simulator's 360 preview, streamed by the producer with its truth poses
// and the mount, colours the truth points through the client on loopback.
TEST(X4Stream, PreviewOverLoopbackColoursTruthPoints)
{
  using namespace quarlis::scansim;
  ScanSimOptions o;
  o.durationSeconds = 20;
  o.preview360.width = 640;
  o.preview360.supersample = 1;
  const Scene scene = makeBuilding(1, o.seed);
  const Walk walk = makeWalk(o);
  const Sim360Camera cam = make360Camera(o.preview360);
  std::vector<double> times, sampled;
  // The 0.6 s step is longer than the 0.25 s colouring interval, so each picture is due for
  // colouring.
  for (double t = 3; t < 15; t += 0.6) times.push_back(t);
  // Takes every fourth time, so the truth points come from fewer views than are streamed.
  for (size_t k = 0; k < times.size(); k += 4) sampled.push_back(times[k]);
  const std::vector<Float3> points = fixtures::truthPointsOf360(scene, walk, cam, sampled, 4, 5);

  std::vector<X4Picture> shown;
  for (double t : times) {
    const auto frame = fixtures::bgraOf(render360Picture(scene, walk, cam, t, o));
    X4Picture p;
    p.width = frame.width;
    p.height = frame.height;
    p.bgra = frame.bytes;
    p.time = t;
    const talvex::SE3 body = walk.pose(t);
    p.position = {body.t.x, body.t.y, body.t.z};
    const talvex::Quaternion q = body.R.toQuaternion();
    // The order x, y, z, w is the one rotation() in the client reads; with w first the poses would
    // be wrong.
    p.quaternion = {q.x, q.y, q.z, q.w};
    shown.push_back(std::move(p));
  }
  quarlis::testing::X4StreamOptions options;
  const std::vector<double> mount = cam.cameraFromBody();
  // The mount travels in the stream's header; without it the client would count the pictures as
  // unposed and colour nothing.
  std::copy(mount.begin(), mount.end(), options.cameraFromBody.begin());
  X4Server server(quarlis::testing::makeX4Stream(shown, options), false);

  auto engine = std::make_shared<LumenoEngine>(64, 64, 1 << 20, [] { return makeCpuBackend(); });
  // Twelve bytes a point: three 4-byte floats.
  std::vector<uint8_t> xyz(points.size() * 12);
  std::memcpy(xyz.data(), points.data(), xyz.size());
  engine->append(xyz);
  engine->x4WhiteBalance = false;
  // The engine's one thread is the reader's: every picture's colour job runs
  // before the next packet is read, none is skipped.
  auto client = DoduzX4Stream::create(engine, [](std::function<void()> work) { work(); }, 0.25, kQuick);
  client->start("127.0.0.1", server.port());
  // One pass over the stream is enough, as each picture is due and the queue is never busy. The
  // long limit allows for decoding and colouring on the same thread.
  ASSERT_TRUE(waitFor([&] { return counter(*client, "colorized") >= int64_t(times.size()); }, 120));
  client->stop();
  ASSERT_TRUE(waitFor([&] { return !client->readerActive(); }));
  EXPECT_EQ(counter(*client, "unposed"), 0);
  // The job runs inside the submit call and clears m_busy before it returns, so the next packet
  // cannot find it set.
  EXPECT_EQ(counter(*client, "skipped"), 0);

  size_t counted = 0;
  const double median = fixtures::medianAlbedoError(*engine, scene, points, &counted);
  RecordProperty("x4_stream_points", std::to_string(points.size()));
  RecordProperty("x4_stream_median_error_levels", std::to_string(median));
  // Guards the median below: without a minimum share of points it could pass on a handful of good
  // ones.
  EXPECT_GT(counted, points.size() / 4);
  EXPECT_LE(median, 8.0);
}
