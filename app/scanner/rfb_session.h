#pragma once
// The client side of RFB 3.8 as a byte-driven state machine, apart from any
// socket: bytes from the server go in through feed(), what the client must
// send comes out through `send`. Reads are served strictly in stream order.
// The server is outside input: what it announces (sizes, name and cut-text
// lengths, rectangles) is checked before anything is allocated or read, and
// long payloads are dropped or decoded as they stream in, never gathered.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarlis::app::rfb {

// The largest framebuffer a server may announce (far above the scanner's
// half-size screen); more fails the connection.
constexpr int kMaxSide = 8192;

// A failure: a text key with its argument (empty when none), or a plain
// reason when `key` is empty.
struct Failure {
  std::string key;
  std::string arg;
};

// DES (FIPS 46-3) of one 8-byte block.
std::array<uint8_t, 8> desEncrypt(const std::array<uint8_t, 8>& key, const std::array<uint8_t, 8>& block);
// The VNC Authentication response: the challenge's two halves DES-encrypted
// with the password's first 8 bytes (zero-padded), each byte bit-reversed.
std::array<uint8_t, 16> vncResponse(const std::array<uint8_t, 16>& challenge, std::span<const uint8_t> password);

class Session {
 public:
  enum class Phase { Handshake, Running, Failed };

  // `password` empty optional: no password (VNC Authentication is not used).
  explicit Session(std::optional<std::vector<uint8_t>> password);
  ~Session();

  // Called with every message the client sends, each one whole.
  std::function<void(std::span<const uint8_t>)> send;
  // The handshake succeeded (SetPixelFormat and SetEncodings already sent).
  std::function<void()> onReady;
  // A whole FramebufferUpdate was drawn into the framebuffer; the next
  // incremental request is sent right after this returns.
  std::function<void()> onUpdate;
  // The session failed; called once, after which nothing is read or sent.
  std::function<void(const Failure&)> onFailure;

  // Feeds received bytes; parses as far as they go.
  void feed(std::span<const uint8_t> bytes);
  // The stream ended or broke: every waiting read fails with `reason`.
  void fail(const Failure& reason);
  // Ends the session without a failure notice (the client was disposed).
  void stop() { m_phase = Phase::Failed; }

  // The first FramebufferUpdateRequest (whole frame, not incremental).
  void requestFull();
  // A PointerEvent clamped to the framebuffer; nothing unless running.
  void pointer(int x, int y, bool down);

  Phase phase() const { return m_phase; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  // width × height × 4 bytes, RGBA, rows top to bottom.
  const std::vector<uint8_t>& framebuffer() const { return m_fb; }
  // CopyRect rectangles applied so far.
  int copyRects() const { return m_copyRects; }

 private:
  enum class Step {
    Version, SecCount, SecTypes, Challenge, SecResult, ServerInit, NameDone, Skip, MsgType, UpdateHeader, RectHeader,
    RawPixels, CopySource, ColourHeader, CutHeader
  };
  void run();
  bool step();
  bool skipBytes(size_t avail);
  bool drawPixels(size_t avail);
  bool negotiate(const uint8_t* d);
  bool initialise(const uint8_t* d);
  bool readRect(const uint8_t* d);
  void expect(Step s, size_t n);
  void skipThen(uint64_t n, Step after, size_t afterCount);
  void nextRect();
  void finishUpdate();
  void requestUpdate(bool incremental);
  void put(std::span<const uint8_t> bytes);
  void failWith(const Failure& f);

  std::optional<std::vector<uint8_t>> m_password;
  Phase m_phase = Phase::Handshake;
  Step m_step = Step::Version;
  size_t m_need = 12;  // bytes the current fixed-size read waits for
  std::vector<uint8_t> m_in;  // received, unread bytes
  size_t m_pos = 0;  // read position in m_in
  uint64_t m_skip = 0;  // bytes still to drop
  Step m_afterSkip = Step::MsgType;
  size_t m_afterSkipCount = 1;
  int m_width = 0, m_height = 0;
  std::vector<uint8_t> m_fb;
  int m_rectsLeft = 0;
  int m_rx = 0, m_ry = 0, m_rw = 0, m_rh = 0;
  int m_copyRects = 0;
  uint64_t m_pixel = 0;  // next pixel of the Raw rectangle
};

}  // namespace quarlis::app::rfb
