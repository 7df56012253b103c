/*
 * Takes packets of H.264 pictures with poses from a TCP connection or a recorded file and turns
 * them into preview pictures, follow-camera moves and colouring jobs. Either source is read on a
 * detached thread that owns a share of the stream object, and both lead into handle(), which
 * decodes on that thread and passes engine work to the submitted queue. Queued jobs hold the
 * stream weakly, so they do nothing once it is gone. m_lock guards what reader, queue and callers
 * share, and m_recorderLock guards the recording. stop() only signals; the reader leaves at its
 * next check of m_running.
 */
#include "plugins/lumeno/x4/x4_stream.h"

#include "engine/core/common/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quarlis::lumeno {

namespace {

using Vec = std::array<double, 3>;

// Rotation of a unit quaternion (x, y, z, w), row-major.
std::array<double, 9> rotation(const std::array<double, 4>& q)
{
  // The quaternion is not normalised here, so a length other than one would distort the matrix.
  // (0, 0, 0, 1) gives the identity; (0, 0, √½, √½) gives a quarter turn about z, with first row
  // (0, −1, 0).
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

Vec rotate(const std::array<double, 9>& m, const Vec& v)
{
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Linux refuses thread names longer than 15 characters; "doduz-x4-stream" is exactly 15.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The header's 4 x 4 cameraFromBody, row-major, when it holds sixteen numbers.
std::optional<std::array<double, 16>> cameraFromBodyOf(const std::optional<nlohmann::json>& header)
{
  if (!header || !header->is_object() || !header->contains("cameraFromBody")) return std::nullopt;
  const auto& m = (*header)["cameraFromBody"];
  // Types are checked before the conversion because get<double>() throws on a value that is not a
  // number. An empty result lets handle() try again with the next packet.
  if (!m.is_array() || m.size() != 16 || !std::all_of(m.begin(), m.end(), [](const auto& v) { return v.is_number(); }))
    return std::nullopt;
  std::array<double, 16> values;
  for (size_t i = 0; i < 16; ++i) values[i] = m[i].get<double>();
  return values;
}

// The camera's eye and viewing direction in the world, for the body at (R, p).
std::pair<Vec, Vec> cameraInWorld(const std::array<double, 16>& cb, const std::array<double, 9>& R, const Vec& p)
{
  // The camera's centre and viewing axis in the body: −Rcᵀ·tc and Rcᵀ·z.
  const Vec tc{cb[3], cb[7], cb[11]};
  Vec centre, axis;
  for (int a = 0; a < 3; ++a) {
    // Reads column a of the rotation, which is row a of its transpose. With an identity rotation
    // and tc = (0, 0, 2) the centre is (0, 0, −2).
    centre[size_t(a)] = -(cb[size_t(a)] * tc[0] + cb[size_t(4 + a)] * tc[1] + cb[size_t(8 + a)] * tc[2]);
    axis[size_t(a)] = cb[size_t(8 + a)];
  }
  // The centre is a point and takes both rotation and translation; the axis is a direction and is
  // only rotated.
  Vec eye = rotate(R, centre);
  for (int a = 0; a < 3; ++a) eye[size_t(a)] += p[size_t(a)];
  return {eye, rotate(R, axis)};
}

// cameraFromWorld = cameraFromBody · (worldFromBody)⁻¹, row-major.
std::vector<double> cameraFromWorld(const std::array<double, 16>& cb, const std::array<double, 9>& R, const Vec& p)
{
  // Inverts the rigid pose as Rᵀ and −Rᵀ·p, which holds only while R is a pure rotation. With R
  // the identity and p = (1, 0, 0), the last column starts (−1, 0, 0).
  std::array<double, 16> bodyFromWorld{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) bodyFromWorld[size_t(r * 4 + c)] = R[size_t(c * 3 + r)];
    bodyFromWorld[size_t(r * 4 + 3)] = -(R[size_t(r)] * p[0] + R[size_t(3 + r)] * p[1] + R[size_t(6 + r)] * p[2]);
  }
  bodyFromWorld[15] = 1;
  std::vector<double> matrix(16, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) matrix[size_t(r * 4 + c)] += cb[size_t(r * 4 + k)] * bodyFromWorld[size_t(k * 4 + c)];
  return matrix;
}

}  // namespace

// A connect that a stop interrupts: a peer whose backlog is full would
// otherwise hold the reader for minutes.
bool DoduzX4Stream::connectWithin(int fd, const sockaddr_in& to)
{
  // The old flags are put back before returning: on a non-blocking socket recv() would fail at
  // once when no data waits, and run() would take that as the end of the connection.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (!connected && errno == EINPROGRESS) {
    const double until = uptimeSeconds() + m_timings.receiveTimeout;
    while (m_running && uptimeSeconds() < until) {
      pollfd p{fd, POLLOUT, 0};
      // Waiting in slices of 50 ms bounds how late a stop is noticed, whatever the full time-out
      // is.
      const int ready = poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        // A writable socket only means that the attempt is over; a refused connection wakes poll()
        // too, and SO_ERROR tells the two apart.
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        break;
      }
    }
  }
  fcntl(fd, F_SETFL, flags);
  return connected && m_running;
}

namespace {

}  // namespace

std::shared_ptr<DoduzX4Stream> DoduzX4Stream::create(std::shared_ptr<LumenoEngine> engine, Submit queue,
                                                     double interval, X4StreamTimings timings)
{
  // The constructor is private, so std::make_shared cannot call it. A shared owner is required
  // because the reader threads take shared_from_this().
  return std::shared_ptr<DoduzX4Stream>(new DoduzX4Stream(std::move(engine), std::move(queue), interval, timings));
}

// An interval of 0.05 s or less, or NaN, becomes 0.05. The counter keys are fixed here: count()
// ignores a key that is not in this list.
DoduzX4Stream::DoduzX4Stream(std::shared_ptr<LumenoEngine> engine, Submit queue, double interval,
                             X4StreamTimings timings)
    : m_engine(std::move(engine)),
      m_queue(std::move(queue)),
      m_interval(interval > 0.05 ? interval : 0.05),
      m_timings(timings),
      m_counters{{"received", int64_t(0)}, {"decoded", int64_t(0)},   {"colorized", int64_t(0)},
                 {"skipped", int64_t(0)},  {"unposed", int64_t(0)}, {"connected", false}}
{
}

// Sets the counter when given a value and adds one otherwise. It takes m_lock, which is not
// recursive, so it must not be called with that lock held.
void DoduzX4Stream::count(const std::string& key, std::optional<bool> value)
{
  std::lock_guard lock(m_lock);
  for (auto& [k, v] : m_counters) {
    if (k != key) continue;
    if (value) {
      v = *value;
    } else {
      const auto* n = std::get_if<int64_t>(&v.v);
      v = (n ? *n : 0) + 1;
    }
    return;
  }
}

LumenoMap DoduzX4Stream::counters() const
{
  std::lock_guard lock(m_lock);
  return m_counters;
}

std::shared_ptr<gpu::PixelBuffer> DoduzX4Stream::previewFrame() const
{
  std::lock_guard lock(m_lock);
  return m_preview;
}

void DoduzX4Stream::pause(double seconds)
{
  std::unique_lock lock(m_lock);
  // stop() clears m_running under the same lock, so its wake-up cannot slip in between the test of
  // the condition and the wait.
  m_wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !m_running.load(); });
}

void DoduzX4Stream::start(const std::string& host, int64_t port, const std::optional<std::string>& recordPath)
{
  // A host that does not parse would otherwise become 0.0.0.0, which Linux
  // connects to this machine.
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1)
    throw LumenoError::invalid("The X4 stream host must be a dotted-decimal IPv4 address: " + host + ".");
  // This check also makes the later narrowing to uint16_t lossless.
  if (port < 0 || port > 65535) throw LumenoError::invalid("The X4 stream port must be within 0…65535.");
  m_running = true;
  if (recordPath) {
    std::lock_guard lock(m_recorderLock);
    m_recorder = std::fopen(recordPath->c_str(), "wb");
    if (!m_recorder) talvex::elog("flux X4 : enregistrement impossible dans " + *recordPath + " : " + std::strerror(errno));
  }
  // Counted before the thread exists, so readerActive() is already true when start() returns.
  ++m_readers;
  // The captured pointer keeps the object alive until the reader ends, even if the caller drops
  // its own. The address is already in network byte order; run() converts the port.
  std::thread([self = shared_from_this(), a = address.s_addr, p = uint16_t(port)] {
    nameThread("doduz-x4-stream");
    self->run(a, p);
    --self->m_readers;
  }).detach();
}

void DoduzX4Stream::startFile(const std::string& path, double t0, double speed)
{
  // The file is opened on the reader thread, so a path that cannot be opened is not reported to
  // the caller and leaves the counters unchanged.
  m_running = true;
  ++m_readers;
  std::thread([self = shared_from_this(), path, t0, speed] {
    nameThread("doduz-x4-file");
    self->replay(path, t0, speed);
    --self->m_readers;
  }).detach();
}

void DoduzX4Stream::stop()
{
  {
    std::lock_guard lock(m_lock);
    // Cleared under m_lock so that run() either sees the stop before it publishes its socket or
    // has published one that is shut down here, which wakes a blocked recv().
    m_running = false;
    // The reader closes the socket under this lock: this one is still open.
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
  }
  m_wake.notify_all();
  // record() holds this lock for a whole packet, so the file is not closed in the middle of one;
  // later packets find a null recorder.
  std::lock_guard lock(m_recorderLock);
  if (m_recorder) std::fclose(m_recorder);
  m_recorder = nullptr;
}

void DoduzX4Stream::run(uint32_t address, uint16_t port)
{
  std::vector<uint8_t> buffer(65536);
  while (m_running) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      pause(m_timings.retryPause);
      continue;
    }
    timeval timeout{};
    // Splits the time-out into whole seconds and microseconds: 0.4 s becomes 0 and about 400000.
    // Zero in both would mean waiting without limit.
    timeout.tv_sec = time_t(m_timings.receiveTimeout);
    timeout.tv_usec = suseconds_t((m_timings.receiveTimeout - double(timeout.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    if (!connectWithin(fd, to)) {
      close(fd);
      pause(m_timings.retryPause);
      continue;
    }
    {
      std::lock_guard lock(m_lock);
      // A stop after the connect but before this point found no socket to shut down; without this
      // second look recv() could block for the full time-out.
      if (!m_running) {
        close(fd);
        break;
      }
      m_socket = fd;
    }
    count("connected", true);
    // Each connection gets a fresh parser and decoder, so a packet cut off by the last one cannot
    // mix with new bytes.
    auto parser = std::make_unique<DoduzX4Parser>();
    auto decoder = std::make_unique<DoduzX4Decoder>();
    while (m_running) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;  // closed, failed or silent for the time-out
      // An error in parsing or decoding costs the live stream its connection, whereas replay()
      // skips a picture that fails to decode.
      try {
        for (const auto& packet : parser->feed(std::span<const uint8_t>(buffer.data(), size_t(n)))) {
          record(packet, parser->header());
          handle(packet, parser->header(), *decoder);
        }
      } catch (const std::exception& e) {
        talvex::elog(std::string("flux X4 : connexion reprise après une erreur : ") + e.what());
        break;
      }
    }
    {
      std::lock_guard lock(m_lock);
      // Closed and forgotten in one locked step, or stop() could shut down a descriptor number
      // that has since been given to something else.
      close(fd);
      m_socket = -1;
    }
    count("connected", false);
    if (m_running) pause(m_timings.reconnectPause);
  }
}

void DoduzX4Stream::record(const DoduzX4Parser::Packet& packet, const std::optional<nlohmann::json>& header)
{
  std::lock_guard lock(m_recorderLock);
  if (!m_recorder) return;
  std::string bytes;
  // The header goes in once, ahead of the first packet, and the flag outlasts reconnections.
  // Packets that arrive before a header is known are not recorded.
  if (!m_recordedHeader) {
    if (!header) return;
    try {
      bytes = x4HeaderLine(*header);
    } catch (const std::exception&) {
      return;  // tried again with the next packet
    }
  }
  appendX4Packet(bytes, packet);
  if (std::fwrite(bytes.data(), 1, bytes.size(), m_recorder) != bytes.size() || std::fflush(m_recorder) != 0) {
    // The recording ends; the stream goes on.
    talvex::elog(std::string("flux X4 : enregistrement arrêté : ") + std::strerror(errno));
    std::fclose(m_recorder);
    m_recorder = nullptr;
    return;
  }
  m_recordedHeader = true;
}

void DoduzX4Stream::replay(const std::string& path, double t0, double speed)
{
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  DoduzX4Parser parser;
  DoduzX4Decoder decoder;
  const double s0 = uptimeSeconds();
  count("connected", true);
  if (m_running) {
    // The floor also keeps the pacing below from dividing by zero.
    speed = std::max(speed, 0.1);
    std::vector<uint8_t> buffer(65536);
    bool ended = false;
    while (m_running && !ended) {
      const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
      if (n == 0) break;
      std::vector<DoduzX4Parser::Packet> packets;
      try {
        packets = parser.feed(std::span<const uint8_t>(buffer.data(), n));
      } catch (const std::exception&) {
        break;
      }
      for (const auto& packet : packets) {
        if (!m_running) {
          ended = true;
          break;
        }
        // A packet is due (time − t0) / speed seconds after the start: time 3.3 with t0 1 and
        // speed 2 waits 1.15 s. A time before t0 is due at once.
        while (m_running && (packet.time - t0) / speed > uptimeSeconds() - s0)
          std::this_thread::sleep_for(std::chrono::duration<double>(m_timings.replayPoll));
        if (!m_running) {
          ended = true;
          break;
        }
        try {
          handle(packet, parser.header(), decoder);
        } catch (const std::exception&) {
          // A picture that does not decode is skipped.
        }
      }
    }
  }
  count("connected", false);
  std::fclose(file);
}

void DoduzX4Stream::handle(const DoduzX4Parser::Packet& packet, const std::optional<nlohmann::json>& header,
                           DoduzX4Decoder& decoder)
{
  count("received");
  // The first valid matrix is kept for the life of the object, across reconnections; later headers
  // do not replace it.
  if (!m_cameraFromBody)
    if (auto cb = cameraFromBodyOf(header)) m_cameraFromBody = cb;
  const std::shared_ptr<gpu::PixelBuffer> picture = decoder.decode(packet.h264);
  if (!picture) return;
  count("decoded");
  {
    std::lock_guard lock(m_lock);
    m_preview = picture;
  }
  const double now = uptimeSeconds();
  // Limits the signal, not the preview: pictures arriving 0.05 s apart each replace m_preview, but
  // only every second one calls back.
  if (now - m_lastPreviewSignal >= 1.0 / 12.0) {
    m_lastPreviewSignal = now;
    if (onPreviewFrame) onPreviewFrame();
  }
  if (!packet.posed || !m_cameraFromBody) {
    count("unposed");
    return;
  }
  const auto& cb = *m_cameraFromBody;
  const auto R = rotation(packet.quaternion);
  const Vec p = packet.position;
  const auto [eye, forward] = cameraInWorld(cb, R, p);

  bool submitFollow = false;
  {
    std::lock_guard lock(m_lock);
    m_followPose = std::pair{eye, forward};
    // At most one follow job waits at a time. Three pictures arriving before it runs leave one
    // job, which takes the third pose.
    if (!m_followPending && followEnabled) submitFollow = m_followPending = true;
  }
  const std::weak_ptr<DoduzX4Stream> weak = weak_from_this();
  if (submitFollow)
    m_queue([weak] {
      const auto self = weak.lock();
      if (!self) return;
      std::optional<std::pair<Vec, Vec>> pose;
      {
        std::lock_guard lock(self->m_lock);
        // The pose is taken and the flag cleared before rendering, so a pose that arrives during
        // the render queues a new job.
        pose = self->m_followPose;
        self->m_followPose.reset();
        self->m_followPending = false;
      }
      if (!pose) return;
      self->m_engine->setFollowCamera(pose->first, pose->second);
      if (self->m_engine->follow && self->m_engine->count > 0) {
        try {
          self->m_engine->renderFrame();
        } catch (const std::exception&) {
          return;
        }
        if (self->onRendered) self->onRendered();
      }
    });

  // Measured in packet time, so replay speed does not matter. The initial −INFINITY makes the
  // first posed picture due.
  if (!colorize || packet.time - m_lastColorized < m_interval) return;
  const std::vector<double> matrix = cameraFromWorld(cb, R, p);
  {
    std::lock_guard lock(m_lock);
    // A due picture is dropped rather than queued behind a running job. The counter is raised in
    // place because count() would lock m_lock again, and m_lastColorized stays put, so the next
    // picture is due as well.
    if (m_busy) {
      for (auto& [k, v] : m_counters)
        if (k == "skipped") v = std::get<int64_t>(v.v) + 1;
      return;
    }
    m_busy = true;
  }
  m_lastColorized = packet.time;
  // Submitted with m_lock released, so a queue that runs the work immediately on this thread can
  // take it. The captured picture stays alive after the preview moves on.
  m_queue([weak, picture, matrix] {
    const auto self = weak.lock();
    if (!self) return;
    try {
      self->m_engine->colorizeX4(*picture, matrix);
    } catch (const std::exception& e) {
      talvex::elog(std::string("flux X4 : colorisation impossible : ") + e.what());
    }
    self->count("colorized");
    if (self->onColorized) self->onColorized();
    // Cleared after the callback, so no further colour job is queued until onColorized has
    // returned.
    std::lock_guard lock(self->m_lock);
    self->m_busy = false;
  });
}

}  // namespace quarlis::lumeno
