/*
 * Turns the bytes of an RFB server into client messages and an RGBA framebuffer. feed() appends to
 * m_in and run() repeats step() until more input is needed or the session has failed. step() hands
 * each complete fixed-size read to negotiate, initialise or readRect, while skips and raw pixels
 * are consumed in whatever amounts arrive. Handlers pick the next read through expect() or
 * skipThen(), so m_step, m_need and m_pos together say where the stream stands. onReady and
 * onUpdate run inside feed() and may end the session, so run() and requestUpdate() check m_phase
 * each time.
 */
#include "app/scanner/rfb_session.h"

#include <algorithm>
#include <cstring>

// The low-level DES calls are deprecated in OpenSSL 3 but need no provider;
// VNC Authentication is plain single DES and nothing else here uses it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

namespace quarlis::app::rfb {

namespace {

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The top byte is widened before its shift: as a promoted int, 0x80 or more shifted by 24 would
// reach the sign bit.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Sets bit 7 - i for each set bit i, so 0x70 becomes 0x0E. VNC Authentication takes password bits
// in the opposite order from DES.
uint8_t reversedBits(uint8_t b)
{
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i))
      r |= uint8_t(0x80 >> i);
  return r;
}

}  // namespace

std::array<uint8_t, 8> desEncrypt(const std::array<uint8_t, 8>& key, const std::array<uint8_t, 8>& block)
{
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule schedule;
  // The unchecked call is needed because password bytes carry no DES parity, and a key that DES
  // counts as weak must still give a response.
  DES_set_key_unchecked(&k, &schedule);
  DES_cblock in, out;
  std::memcpy(in, block.data(), 8);
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  std::array<uint8_t, 8> result;
  std::memcpy(result.data(), out, 8);
  // The schedule is wiped as well as the key, since it is derived from it. A plain memset on
  // locals about to go out of scope could be optimised away.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(k, sizeof k);
  return result;
}

std::array<uint8_t, 16> vncResponse(const std::array<uint8_t, 16>& challenge, std::span<const uint8_t> password)
{
  // Zeroed first because the loop stops early on a short password: "pw" gives 0x0E, 0xEE and six
  // zero bytes.
  std::array<uint8_t, 8> key{};
  for (size_t i = 0; i < 8 && i < password.size(); ++i)
    key[i] = reversedBits(password[i]);
  std::array<uint8_t, 16> response;
  for (int half = 0; half < 2; ++half) {
    std::array<uint8_t, 8> block;
    std::copy_n(challenge.begin() + half * 8, 8, block.begin());
    const auto out = desEncrypt(key, block);
    std::copy(out.begin(), out.end(), response.begin() + half * 8);
  }
  OPENSSL_cleanse(key.data(), key.size());
  return response;
}

Session::Session(std::optional<std::vector<uint8_t>> password) : m_password(std::move(password)) {}

Session::~Session()
{
  if (m_password)
    OPENSSL_cleanse(m_password->data(), m_password->size());
}

void Session::feed(std::span<const uint8_t> bytes)
{
  if (m_phase == Phase::Failed || bytes.empty())
    return;
  m_in.insert(m_in.end(), bytes.begin(), bytes.end());
  // Consumed bytes stay in m_in until the loop ends, so pointers that step() passes to handlers
  // hold while they parse, and the erase is paid once per call, not once per read.
  run();
  // What stays is less than one fixed-size read (at most 255 bytes).
  m_in.erase(m_in.begin(), m_in.begin() + std::ptrdiff_t(std::min(m_pos, m_in.size())));
  m_pos = 0;
}

void Session::fail(const Failure& reason)
{
  // Only the first reason reaches onFailure, and none does after stop(), which sets the same
  // phase.
  if (m_phase != Phase::Failed)
    failWith(reason);
}

void Session::failWith(const Failure& f)
{
  // Set before onFailure runs, so a callback that calls feed() or fail() returns at once. Clearing
  // m_in invalidates pointers into it, so handlers return straight after calling this.
  m_phase = Phase::Failed;
  m_in.clear();
  m_pos = 0;
  if (onFailure)
    onFailure(f);
}

void Session::put(std::span<const uint8_t> bytes)
{
  if (send)
    send(bytes);
}

void Session::expect(Step s, size_t n)
{
  m_step = s;
  m_need = n;
}

// The drop may span many feeds. m_need is left alone because step() dispatches Skip before looking
// at it. With n of zero, skipBytes moves on to `after` without needing input.
void Session::skipThen(uint64_t n, Step after, size_t afterCount)
{
  m_skip = n;
  m_afterSkip = after;
  m_afterSkipCount = afterCount;
  m_step = Step::Skip;
}

void Session::run()
{
  while (m_phase != Phase::Failed && step()) {
  }
}

void Session::requestFull() { requestUpdate(false); }

void Session::requestUpdate(bool incremental)
{
  if (m_phase != Phase::Running)
    return;
  // FramebufferUpdateRequest: type 3, the incremental flag, x and y of zero, then width and height
  // in big-endian order. A width of 800 goes out as 3, 32.
  const uint8_t m[10] = {3,
                         uint8_t(incremental ? 1 : 0),
                         0,
                         0,
                         0,
                         0,
                         uint8_t(m_width >> 8),
                         uint8_t(m_width),
                         uint8_t(m_height >> 8),
                         uint8_t(m_height)};
  put(m);
}

void Session::pointer(int x, int y, bool down)
{
  if (m_phase != Phase::Running)
    return;
  // The inner max covers a zero-sized framebuffer, since std::clamp requires the lower bound not
  // to exceed the upper. At 800 by 600, (-1, 1 << 20) becomes (0, 599).
  x = std::clamp(x, 0, std::max(0, m_width - 1));
  y = std::clamp(y, 0, std::max(0, m_height - 1));
  const uint8_t m[6] = {5, uint8_t(down ? 1 : 0), uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y)};
  put(m);
}

void Session::nextRect()
{
  // An update that announces no rectangles also ends here, so it still reaches onUpdate and
  // triggers the next request.
  if (m_rectsLeft == 0) {
    finishUpdate();
    return;
  }
  --m_rectsLeft;
  expect(Step::RectHeader, 12);
}

void Session::finishUpdate()
{
  expect(Step::MsgType, 1);
  if (onUpdate)
    onUpdate();
  // One request outstanding at a time: the next leaves once this one is drawn.
  requestUpdate(true);
}

// Bytes dropped as they come; true once the last is.
bool Session::skipBytes(size_t avail)
{
  const uint64_t n = std::min<uint64_t>(m_skip, avail);
  m_pos += size_t(n);
  m_skip -= n;
  if (m_skip != 0)
    return false;
  expect(m_afterSkip, m_afterSkipCount);
  return true;
}

// Pixels are drawn as they arrive: blue, green, red, unused.
bool Session::drawPixels(size_t avail)
{
  const uint64_t total = uint64_t(m_rw) * uint64_t(m_rh);
  // Whole pixels only: with 10 bytes available, two pixels are drawn and 2 bytes wait in m_in for
  // the next feed.
  size_t left = avail / 4;
  while (m_pixel < total && left > 0) {
    // m_pixel counts across the whole rectangle, so drawing can resume mid-row: at width 100 and
    // m_pixel 250 this is row 2, column 50, with at most 50 pixels in this run. m_rw is not zero
    // here, as readRect passes over empty rectangles.
    const int r = int(m_pixel / uint64_t(m_rw));
    const int c = int(m_pixel % uint64_t(m_rw));
    const size_t run = std::min<size_t>(left, size_t(m_rw - c));
    const uint8_t* src = m_in.data() + m_pos;
    uint8_t* dst = m_fb.data() + (size_t(m_ry + r) * size_t(m_width) + size_t(m_rx + c)) * 4;
    for (size_t i = 0; i < run; ++i, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
    m_pos += run * 4;
    left -= run;
    m_pixel += run;
  }
  if (m_pixel < total)
    return false;
  nextRect();
  return true;
}

// The version and security handshake.
bool Session::negotiate(const uint8_t* d)
{
  switch (m_step) {
    case Step::Version: {
      static const char version[] = "RFB 003.008\n";
      put(std::span(reinterpret_cast<const uint8_t*>(version), 12));
      expect(Step::SecCount, 1);
      break;
    }
    case Step::SecCount:
      // A count of zero is the server's refusal; the session ends without reading the reason text.
      if (d[0] == 0) {
        failWith({"rfb_refused", {}});
        return false;
      }
      expect(Step::SecTypes, d[0]);
      break;
    case Step::SecTypes: {
      // m_need still holds the count set by SecCount, so the list must be examined before expect()
      // replaces it.
      const std::span types(d, m_need);
      const bool vncAuth = std::find(types.begin(), types.end(), 2) != types.end();
      const bool none = std::find(types.begin(), types.end(), 1) != types.end();
      // Type 2, VNC Authentication, is chosen ahead of type 1, None, when there is a password.
      // Challenge is entered only from this branch, which is why it can dereference m_password.
      if (vncAuth && m_password) {
        const uint8_t choice = 2;
        put(std::span(&choice, 1));
        expect(Step::Challenge, 16);
      } else if (none) {
        const uint8_t choice = 1;
        put(std::span(&choice, 1));
        expect(Step::SecResult, 4);
      } else {
        failWith({"rfb_no_none", {}});
        return false;
      }
      break;
    }
    case Step::Challenge: {
      std::array<uint8_t, 16> challenge;
      std::copy_n(d, 16, challenge.begin());
      auto response = vncResponse(challenge, *m_password);
      put(response);
      OPENSSL_cleanse(response.data(), response.size());
      expect(Step::SecResult, 4);
      break;
    }
    case Step::SecResult: {
      if (u32(d) != 0) {
        failWith({"rfb_sec_failed", {}});
        return false;
      }
      const uint8_t shared = 1;
      put(std::span(&shared, 1));
      expect(Step::ServerInit, 24);
      break;
    }
    default:
      break;
  }
  return true;
}

// The server's framebuffer and name, then our pixel format and encodings.
bool Session::initialise(const uint8_t* d)
{
  switch (m_step) {
    case Step::ServerInit: {
      const int w = u16(d), h = u16(d + 2);
      // Tested before NameDone allocates: at 8192 a side the framebuffer takes 256 MiB.
      if (w > kMaxSide || h > kMaxSide) {
        failWith({{}, "framebuffer " + std::to_string(w) + "x" + std::to_string(h) + " too large"});
        return false;
      }
      m_width = w;
      m_height = h;
      // The name is dropped as it streams in, whatever length it claims.
      skipThen(u32(d + 20), Step::NameDone, 0);
      break;
    }
    case Step::NameDone: {
      m_fb.assign(size_t(m_width) * size_t(m_height) * 4, 0);
      // SetPixelFormat: 32 bits per pixel, depth 24, little-endian true colour, shifts 16, 8 and
      // 0. Blue therefore arrives first, as drawPixels expects; change the two together.
      const uint8_t format[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
      put(format);
      // SetEncodings with two entries, 0 for Raw and 1 for CopyRect, the same two that readRect
      // accepts.
      const uint8_t encodings[12] = {2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
      put(encodings);
      // Must precede requestFull(), which sends nothing in any other phase. The framebuffer
      // already has its size when onReady runs.
      m_phase = Phase::Running;
      expect(Step::MsgType, 1);
      if (onReady)
        onReady();
      requestFull();
      break;
    }
    default:
      break;
  }
  return true;
}

// A rectangle of an update: raw pixels or a copy of the framebuffer.
bool Session::readRect(const uint8_t* d)
{
  switch (m_step) {
    case Step::RectHeader: {
      m_rx = u16(d);
      m_ry = u16(d + 2);
      m_rw = u16(d + 4);
      m_rh = u16(d + 6);
      const int32_t encoding = int32_t(u32(d + 8));
      if (encoding != 0 && encoding != 1) {
        failWith({"rfb_bad_encoding", std::to_string(encoding)});
        return false;
      }
      // Sums in int: a 16-bit wrap would let a rectangle past the edge.
      if (m_rx + m_rw > m_width || m_ry + m_rh > m_height) {
        failWith({{}, "rectangle outside the framebuffer"});
        return false;
      }
      if (encoding == 1) {
        expect(Step::CopySource, 4);
      } else {
        m_pixel = 0;
        // An empty rectangle has no pixel bytes to wait for, and a zero width would make
        // drawPixels divide by zero.
        if (m_rw == 0 || m_rh == 0)
          nextRect();
        else
          m_step = Step::RawPixels;
      }
      break;
    }
    case Step::CopySource: {
      const int sx = u16(d), sy = u16(d + 2);
      if (sx + m_rw > m_width || sy + m_rh > m_height) {
        failWith({{}, "copy source outside the framebuffer"});
        return false;
      }
      // Rows in the order that never reads a row already overwritten.
      const size_t rowBytes = size_t(m_rw) * 4, stride = size_t(m_width) * 4;
      for (int i = 0; rowBytes != 0 && i < m_rh; ++i) {
        // A source above its destination is copied bottom up: moving rows 0-9 to 2-11 starts with
        // row 9 into 11. memmove handles overlap within a single row.
        const int r = sy < m_ry ? m_rh - 1 - i : i;
        std::memmove(m_fb.data() + size_t(m_ry + r) * stride + size_t(m_rx) * 4,
                     m_fb.data() + size_t(sy + r) * stride + size_t(sx) * 4, rowBytes);
      }
      ++m_copyRects;
      nextRect();
      break;
    }
    default:
      break;
  }
  return true;
}

bool Session::step()
{
  const size_t avail = m_in.size() - m_pos;
  if (m_step == Step::Skip)
    return skipBytes(avail);
  if (m_step == Step::RawPixels)
    return drawPixels(avail);
  // A short read consumes nothing and is tried again on the next feed. NameDone needs 0 bytes, so
  // it passes without further input.
  if (avail < m_need)
    return false;
  const uint8_t* d = m_in.data() + m_pos;
  m_pos += m_need;
  switch (m_step) {
    case Step::Version:
    case Step::SecCount:
    case Step::SecTypes:
    case Step::Challenge:
    case Step::SecResult:
      return negotiate(d);
    case Step::ServerInit:
    case Step::NameDone:
      return initialise(d);
    case Step::RectHeader:
    case Step::CopySource:
      return readRect(d);
    case Step::MsgType:
      switch (d[0]) {
        case 0: expect(Step::UpdateHeader, 3); break;
        case 1: expect(Step::ColourHeader, 5); break;
        case 3: expect(Step::CutHeader, 7); break;
        default: expect(Step::MsgType, 1); break;  // Bell and anything else: the type byte only
      }
      break;
    case Step::UpdateHeader:
      m_rectsLeft = u16(d + 1);
      nextRect();
      break;
    case Step::ColourHeader:
      // Each colour map entry is three 16-bit values, so 256 entries drop 1536 bytes. The map is
      // not needed with a true-colour format.
      skipThen(uint64_t(u16(d + 3)) * 6, Step::MsgType, 1);
      break;
    case Step::CutHeader:
      skipThen(u32(d + 3), Step::MsgType, 1);
      break;
    case Step::Skip:
    case Step::RawPixels:
      break;
  }
  return true;
}


}  // namespace quarlis::app::rfb
