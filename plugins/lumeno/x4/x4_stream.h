#pragma once
// A 360 camera stream attached to one render session: the live x4p1 stream
// over TCP (reconnecting while it runs, optionally recorded to a file) or a
// recording replayed at the pace of its packets' times. Every packet is
// decoded for the preview; posed packets move the follow camera and, at an
// interval of stream time, colour the cloud. Engine work goes to the
// session's serial queue; the reader runs on a detached thread of its own.
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/x4/x4_decoder.h"
#include "plugins/lumeno/x4/x4_parser.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>

#include <netinet/in.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarlis::lumeno {

// The waits of the client, in seconds; tests shorten them.
struct X4StreamTimings {
  double receiveTimeout = 5;   // silence that ends a live connection
  double retryPause = 2;       // after a failed connect
  double reconnectPause = 1;   // after a connection ended
  double replayPoll = 0.004;   // pacing checks of a replay
};

class DoduzX4Stream : public std::enable_shared_from_this<DoduzX4Stream> {
 public:
  // Queues engine work on the session's serial queue.
  using Submit = std::function<void(std::function<void()>)>;

  static std::shared_ptr<DoduzX4Stream> create(std::shared_ptr<LumenoEngine> engine, Submit queue, double interval,
                                               X4StreamTimings timings = {});

  // Throws LumenoError invalid, before any thread starts, for a host that is
  // not a dotted-decimal IPv4 address or a port outside 0…65535.
  void start(const std::string& host, int64_t port, const std::optional<std::string>& recordPath = std::nullopt);
  void startFile(const std::string& path, double t0, double speed);
  // Returns at once; the reader ends on its own.
  void stop();

  // "received", "decoded", "colorized", "skipped", "unposed", "connected".
  LumenoMap counters() const;
  // The latest decoded picture (shared, not copied), or null.
  std::shared_ptr<gpu::PixelBuffer> previewFrame() const;
  // Whether a reader thread is still running (tests wait on it).
  bool readerActive() const { return m_readers.load() > 0; }
  double interval() const { return m_interval; }

  std::atomic<bool> colorize{true};
  std::atomic<bool> followEnabled{true};
  // Installed before a start; called on the reader thread or the queue.
  std::function<void()> onColorized, onPreviewFrame, onRendered;

 private:
  DoduzX4Stream(std::shared_ptr<LumenoEngine> engine, Submit queue, double interval, X4StreamTimings timings);
  void count(const std::string& key, std::optional<bool> value = std::nullopt);
  void run(uint32_t address, uint16_t port);
  bool connectWithin(int fd, const struct sockaddr_in& to);
  void replay(const std::string& path, double t0, double speed);
  void record(const DoduzX4Parser::Packet& packet, const std::optional<nlohmann::json>& header);
  void handle(const DoduzX4Parser::Packet& packet, const std::optional<nlohmann::json>& header,
              DoduzX4Decoder& decoder);
  // Sleeps up to `seconds`, less when stopped.
  void pause(double seconds);

  std::shared_ptr<LumenoEngine> m_engine;
  Submit m_queue;
  double m_interval;
  X4StreamTimings m_timings;
  std::atomic<bool> m_running{false};
  std::atomic<int> m_readers{0};
  mutable std::mutex m_lock;  // counters, busy, follow pose, preview, socket
  std::condition_variable m_wake;
  int m_socket = -1;
  bool m_busy = false;
  LumenoMap m_counters;
  std::optional<std::array<double, 16>> m_cameraFromBody;  // reader thread only
  std::optional<std::pair<std::array<double, 3>, std::array<double, 3>>> m_followPose;
  bool m_followPending = false;
  std::shared_ptr<gpu::PixelBuffer> m_preview;
  double m_lastPreviewSignal = 0;
  double m_lastColorized = -INFINITY;
  std::mutex m_recorderLock;  // the recording is written and closed under it
  FILE* m_recorder = nullptr;
  bool m_recordedHeader = false;
};

}  // namespace quarlis::lumeno
