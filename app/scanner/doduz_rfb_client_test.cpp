// The remote screen's RFB client: DES against the standard's vectors, a
// scripted server written here from the public RFB 3.8 protocol for the
// handshake, the messages and hostile input, and real VNC servers (TigerVNC's
// Xvnc, x11vnc on Xvfb) drawn on by an X client.
#include "app/scanner/doduz_rfb_client.h"

#include "app/core/loc.h"
#include "app/scanner/rfb_session.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/qt/x_display.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

// Global for the same reason as QString itself: GoogleTest looks the printer up in the argument's
// namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quarlis::app {
namespace {

using l10n::tr;
using l10n::trf;
using quarlis::testing::Child;
using quarlis::testing::freeDisplay;
using quarlis::testing::freePort;
using quarlis::testing::mouseAt;
using quarlis::testing::waitFor;
using quarlis::testing::waitForPort;

// Needs at least 16 hex digits: the copy takes 8 bytes whatever the decoded length.
std::array<uint8_t, 8> hex8(const char* hex)
{
  const QByteArray b = QByteArray::fromHex(hex);
  std::array<uint8_t, 8> a{};
  std::memcpy(a.data(), b.constData(), 8);
  return a;
}

// The second and third rows set only the first or the last bit of the plain text, and the fourth
// only one effective bit of the key, since DES ignores the lowest bit of each key byte. A mistake
// in bit order therefore shows at once.
TEST(RfbDes, StandardVectors)
{
  struct Case {
    const char *key, *plain, *cipher;
  };
  // FIPS 81's example, SP 800-17's variable-plaintext and variable-key
  // known answers, and the classic worked example.
  const Case cases[] = {
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto out = rfb::desEncrypt(hex8(c.key), hex8(c.plain));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out.data()), 8).toHex(), QByteArray(c.cipher));
  }
}

// --- A scripted server ---

QByteArray bytesOf(std::initializer_list<char> b) { return QByteArray(b.begin(), qsizetype(b.size())); }

// Big-endian, as RFB sends its numbers; only the low 16 bits are kept, so 65535 becomes ff ff.
QByteArray be16(int v) { return bytesOf({char(v >> 8), char(v)}); }
// Unsigned, so that a length of 0xffffffff can be written as well.
QByteArray be32(quint32 v) { return bytesOf({char(v >> 24), char(v >> 16), char(v >> 8), char(v)}); }

// The 16 bytes of pixel format are filler that describes no usable format. The client sets a
// format of its own and must not depend on the server's.
QByteArray serverInit(int w, int h, const QByteArray& name = "scanner")
{
  return be16(w) + be16(h) + QByteArray(16, '\x07') + be32(quint32(name.size())) + name;
}

// Version line, number of security types, then one byte for each type; an empty list gives a count
// of 0.
QByteArray hello(const QByteArray& types) { return QByteArray("RFB 003.008\n") + char(types.size()) + types; }

// All the server says up to ServerInit, in one piece: the only type offered is None, and the zero
// is the security result for success.
QByteArray noneHandshake(int w, int h) { return hello("\x01") + be32(0) + serverInit(w, h); }

// The 12-byte rectangle header; whatever the encoding needs is appended by the caller. A negative
// encoding goes out in two's complement, so -239 becomes ff ff ff 11.
QByteArray rect(int x, int y, int w, int h, qint32 encoding)
{
  return be16(x) + be16(y) + be16(w) + be16(h) + be32(quint32(encoding));
}

// Message type 0, one byte of padding, the number of rectangles, then the rectangles one after the
// other.
QByteArray update(const QList<QByteArray>& rects)
{
  QByteArray m = QByteArray(1, '\0') + '\0' + be16(int(rects.size()));
  for (const QByteArray& r : rects)
    m += r;
  return m;
}

// Raw pixels as the client asked for them: blue, green, red, unused.
QByteArray raw(int x, int y, int w, int h, const std::function<QByteArray(int, int)>& pixel)
{
  // Encoding 0 is Raw, which carries no length: the client works it out from the rectangle's size.
  // The pixel function must therefore return exactly four bytes, or everything after it is read
  // out of step.
  QByteArray m = rect(x, y, w, h, 0);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      m += pixel(c, r);
  return m;
}

// Gives each pixel of these small frames its own colour, so a misplaced pixel shows. Pixel (3, 2)
// is blue 35, green 103, red 202; the fourth byte, 5a, must not turn up as alpha.
QByteArray patternPixel(int c, int r) { return bytesOf({char(r * 16 + c), char(100 + c), char(200 + r), '\x5a'}); }

// What the client must send during a None handshake to a w × h server.
QByteArray clientNoneOpening(int w, int h)
{
  // The version line, the choice of type 1 (None) and the ClientInit byte asking for a shared
  // session: 14 bytes in all.
  QByteArray m = QByteArray("RFB 003.008\n") + '\x01' + '\x01';
  // SetPixelFormat, 20 bytes: 32 bits per pixel, depth 24, little-endian, true colour, each
  // maximum 255, with red shifted by 16, green by 8 and blue by 0. In memory that gives blue,
  // green, red and one unused byte.
  m += QByteArray::fromHex("0000000020180001" "00ff00ff00ff" "100800" "000000");
  // SetEncodings with two entries, Raw (0) and then CopyRect (1).
  m += QByteArray::fromHex("02000002" "00000000" "00000001");
  // The first update request has its incremental flag at 0, asking for the whole frame.
  m += QByteArray::fromHex("03000000 0000") + be16(w) + be16(h);
  return m;
}

// Same as the opening's request but with the incremental flag at 1, asking only for what has
// changed.
QByteArray incrementalRequest(int w, int h) { return QByteArray::fromHex("03010000 0000") + be16(w) + be16(h); }

// Plays a fixed script to whoever connects, without waiting for the client's replies, and records
// what the client sends. The client must therefore cope with many messages arriving in one block.
// The server works on the test's own event loop, so it only advances while the test waits.
class ScriptedServer : public QObject {
 public:
  explicit ScriptedServer(QByteArray script) : m_script(std::move(script))
  {
    // Port 0 lets the system pick a free port, which port() then reports.
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
      peer = m_server.nextPendingConnection();
      ++connections;
      QObject::connect(peer, &QTcpSocket::readyRead, this, [this] { received += peer->readAll(); });
      QObject::connect(peer, &QTcpSocket::disconnected, this, [this] { closed = true; });
      // Each time some bytes have left, the queue is topped up; this is what keeps a long stream
      // going.
      QObject::connect(peer, &QTcpSocket::bytesWritten, this, [this] { pump(); });
      peer->write(m_script);
      pump();
    });
  }
  int port() const { return m_server.serverPort(); }
  // Only valid once a client has connected, as there is no peer before that.
  void send(const QByteArray& bytes) { peer->write(bytes); }
  // After the script: `total` bytes of filler, a chunk at a time, then the end.
  void stream(quint64 total)
  {
    // Only notes the amount. Sending starts with the connection, so this must be set before the
    // client connects.
    m_streamLeft = total;
  }

  // Null until the first connection; owned by the listening server, not by this class.
  QTcpSocket* peer = nullptr;
  QByteArray received;
  int connections = 0;
  bool closed = false;

 private:
  void pump()
  {
    // Holds back while more than 1 MiB is waiting. Without this, 200 MB of filler would pile up in
    // the test's own process and spoil the memory measurement of the client.
    if (!peer || peer->bytesToWrite() > (1 << 20))
      return;
    if (m_streamLeft > 0) {
      const qint64 n = qint64(std::min<quint64>(m_streamLeft, 1 << 20));
      peer->write(QByteArray(n, 'x'));
      m_streamLeft -= quint64(n);
      // disconnectFromHost still sends what is queued before it closes, so the client receives the
      // full amount.
      if (m_streamLeft == 0)
        peer->disconnectFromHost();
    }
  }
  QTcpServer m_server;
  QByteArray m_script;
  quint64 m_streamLeft = 0;
};

// Counts the `changed` signals. In the tests it is declared after the client and so destroyed
// first; the client's destructor drops its listeners before it closes the socket, so the dead
// counter is not called.
struct Notes {
  int count = 0;
  explicit Notes(RfbClient& client)
  {
    QObject::connect(&client, &RfbClient::changed, &client, [this] { ++count; });
  }
};

// Checks, for each offer of security types, which type the client picks, the exact bytes it sends
// and the single notification that follows. With both types on offer and a password held, VNC
// Authentication is preferred to None.
TEST(RfbClient, Handshakes)
{
  struct Case {
    const char* name;
    QByteArray types;
    std::optional<QString> password;
    quint32 result;
    const char* errorKey;  // none: connected
    char choice;  // the security type the client picks, 0: none sent
  };
  const Case cases[] = {
      {"None only", "\x01", std::nullopt, 0, nullptr, 1},
      {"None only, a password held", "\x01", QStringLiteral("Ab3dE6gH"), 0, nullptr, 1},
      {"VNC Authentication", "\x02", QStringLiteral("Ab3dE6gH"), 0, nullptr, 2},
      {"both, a password held", QByteArray("\x01\x02", 2), QStringLiteral("Ab3dE6gH"), 0, nullptr, 2},
      {"wrong password", "\x02", QStringLiteral("wrong"), 1, "rfb_sec_failed", 2},
      {"VNC Authentication without a password", "\x02", std::nullopt, 0, "rfb_no_none", 0},
      {"no usable type", QByteArray("\x05\x10", 2), QStringLiteral("Ab3dE6gH"), 0, "rfb_no_none", 0},
      {"no type at all", QByteArray(), std::nullopt, 0, "rfb_refused", 0},
  };
  const QByteArray challenge = QByteArray::fromHex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray script = hello(c.types);
    // With no type offered the script stops at the count of 0, so the client has to give up
    // without waiting for more.
    if (!c.types.isEmpty()) {
      // The challenge follows only when the client is expected to choose type 2. Where it should
      // choose nothing, the rest of the script still arrives and must not lead it on.
      if (c.choice == 2)
        script += challenge;
      script += be32(c.result) + serverInit(4, 3, c.name == QByteArray("None only") ? "" : "desk");
    }
    ScriptedServer server(script);
    RfbClient client("127.0.0.1", server.port(), c.password);
    Notes notes(client);
    client.connect();
    // Success and failure both emit `changed`, so one wait serves all the cases.
    ASSERT_TRUE(waitFor([&] { return notes.count > 0; }));
    EXPECT_EQ(client.connected(), c.errorKey == nullptr);
    EXPECT_EQ(notes.count, 1);
    if (c.errorKey) {
      EXPECT_EQ(client.lastError(), trf("rfb_failed", tr(c.errorKey)));
    }
    QByteArray expected = "RFB 003.008\n";
    if (c.choice)
      expected += c.choice;
    // The expected answer comes from vncResponse itself; the next test checks that function
    // against plain DES.
    if (c.choice == 2) {
      std::array<uint8_t, 16> ch;
      std::memcpy(ch.data(), challenge.constData(), 16);
      const QByteArray pw = c.password->toUtf8();
      const auto r = rfb::vncResponse(ch, std::span(reinterpret_cast<const uint8_t*>(pw.constData()), size_t(pw.size())));
      expected += QByteArray(reinterpret_cast<const char*>(r.data()), 16);
    }
    if (!c.errorKey) {
      // Waits for ClientInit (1 byte), SetPixelFormat (20), SetEncodings (12) and the update
      // request (10).
      ASSERT_TRUE(waitFor([&] { return server.received.size() >= expected.size() + 1 + 20 + 12 + 10; }));
      // Skips the first 13 bytes, the version line and the type, because they are already in the
      // expected text and the type may be 2 here.
      expected += clientNoneOpening(4, 3).mid(13);
      EXPECT_EQ(client.width(), 4);
      EXPECT_EQ(client.height(), 3);
      // Before any update the frame has its full size and is all zero, alpha included.
      EXPECT_EQ(client.framebuffer(), QByteArray(4 * 3 * 4, '\0'));
    } else {
      // Leaves time for surplus bytes to arrive, so that the comparison below catches a client
      // that goes on talking after a failure.
      QTest::qWait(50);
    }
    EXPECT_EQ(server.received.toHex(), expected.toHex());
  }
}

TEST(RfbClient, VncAuthenticationKeyIsTheBitReversedPassword)
{
  // A key byte with its bits reversed, and a password of more than 8
  // characters cut to 8: the same DES block as the reversed key on its own.
  const std::array<uint8_t, 16> challenge{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t pw[] = {'A', 'b', '3', 'd', 'E', '6', 'g', 'H', 'x', 'y'};
  std::array<uint8_t, 8> key{};
  // Reverses the first 8 characters only. 'A' is 0x41, or 01000001, and becomes 10000010, or 0x82.
  for (int i = 0; i < 8; ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
      r = uint8_t(r << 1 | ((pw[i] >> b) & 1));
    key[size_t(i)] = r;
  }
  // The 16-byte challenge is encrypted as two separate blocks of 8 with the same key, so each half
  // can be compared on its own.
  const auto response = rfb::vncResponse(challenge, pw);
  const auto first = rfb::desEncrypt(key, {1, 2, 3, 4, 5, 6, 7, 8});
  const auto second = rfb::desEncrypt(key, {9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_TRUE(std::equal(first.begin(), first.end(), response.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), response.begin() + 8));
  // Shorter passwords are padded with zero bytes.
  const auto shortPw = rfb::vncResponse(challenge, std::span(pw, 3));
  // A zero byte reversed is still zero, so it makes no difference whether the padding comes before
  // or after the reversal.
  std::array<uint8_t, 8> shortKey{key[0], key[1], key[2], 0, 0, 0, 0, 0};
  const auto shortFirst = rfb::desEncrypt(shortKey, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(std::equal(shortFirst.begin(), shortFirst.end(), shortPw.begin()));
}

// Four bytes per pixel, row by row: in a frame 4 wide, pixel (2, 1) starts at byte (1 × 4 + 2) × 4
// = 24.
QByteArray pixelAt(const QByteArray& fb, int w, int x, int y) { return fb.mid((y * w + x) * 4, 4); }

// Covers a session's ordinary life: messages that carry no picture, the order of colour bytes, the
// image's independence, pointer messages and the end of the connection.
TEST(RfbClient, MessagesAndPixels)
{
  const int w = 4, h = 3;
  // A whole Raw frame, Bell, an empty cut text, a colour map of two entries,
  // then one pixel with the bytes 10, 20, 30, 40.
  const QByteArray script = noneHandshake(w, h) + update({raw(0, 0, w, h, patternPixel)}) + QByteArray(1, '\x02') +
                            QByteArray(1, '\x03') + QByteArray(3, '\0') + be32(0) + QByteArray(1, '\x01') + '\0' +
                            be16(0) + be16(2) + QByteArray(12, '\x44') +
                            update({raw(2, 1, 1, 1, [](int, int) { return QByteArray("\x0a\x14\x1e\x28"); })});
  ScriptedServer server(script);
  RfbClient client("127.0.0.1", server.port(), std::nullopt);
  Notes notes(client);
  client.sendPointer(1, 1, true);  // before the connection: nothing
  client.connect();
  // Reaching the second image also shows that the bell, the cut text and the colour map were
  // skipped at their exact lengths; one byte too many or too few and the last update would be
  // misread.
  ASSERT_TRUE(waitFor([&] { return client.frames() == 2; }));
  EXPECT_EQ(notes.count, 3);  // connected, two images
  const QByteArray fb = client.framebuffer();
  // The bytes 0a 14 1e 28 arrive as blue, green, red and unused; they come out as red 1e, green
  // 14, blue 0a, with alpha set to ff.
  EXPECT_EQ(pixelAt(fb, w, 2, 1), QByteArray("\x1e\x14\x0a\xff"));
  EXPECT_EQ(pixelAt(fb, w, 3, 2), QByteArray("\xca\x67\x23\xff", 4));  // red 202, green 103, blue 35
  const QImage& image = client.image();
  ASSERT_EQ(image.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(image.pixelColor(2, 1), QColor(30, 20, 10, 255));
  EXPECT_EQ(image.pixelColor(0, 0), QColor(200, 100, 0, 255));

  // The image owns its pixels: a later update leaves it as it was.
  const QImage kept = image;
  // Changes the very pixel that the kept image is then asked for; shared pixels would show the new
  // colour there.
  server.send(update({raw(0, 0, 1, 1, [](int, int) { return QByteArray("\x01\x02\x03\x04"); })}));
  ASSERT_TRUE(waitFor([&] { return client.frames() == 3; }));
  EXPECT_EQ(kept.pixelColor(0, 0), QColor(200, 100, 0, 255));
  EXPECT_EQ(client.image().pixelColor(0, 0), QColor(3, 2, 1, 255));

  // One request after each update; pointers clamped to the frame.
  client.sendPointer(-5, 99, true);
  client.sendPointer(2, 1, false);
  // Three updates give three incremental requests. In a 4 × 3 frame the pointer (-5, 99) is
  // clamped to (0, 2) with button mask 1; the second message, with the button up, carries mask 0
  // at (2, 1).
  const QByteArray expected = clientNoneOpening(w, h) + incrementalRequest(w, h) + incrementalRequest(w, h) +
                              incrementalRequest(w, h) + QByteArray::fromHex("050100000002") +
                              QByteArray::fromHex("050000020001");
  ASSERT_TRUE(waitFor([&] { return server.received.size() >= expected.size(); }));
  EXPECT_EQ(server.received.toHex(), expected.toHex());

  // The server closing: one notice, the client no longer connected, and
  // nothing more is sent.
  server.peer->disconnectFromHost();
  // Five notices: one for the handshake, three for the images, one for the end.
  ASSERT_TRUE(waitFor([&] { return notes.count == 5; }));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.lastError(), trf("rfb_disconnected", "closed"));
  client.sendPointer(1, 1, true);
  QTest::qWait(50);
  EXPECT_EQ(notes.count, 5);
}

// Source and destination overlap in four of the cases, so the result depends on the order in which
// rows and pixels are copied. Moving down one row while copying from the top, for instance, would
// repeat row 0 all the way down.
TEST(RfbClient, CopyRectInEveryDirection)
{
  struct Case {
    const char* name;
    int sx, sy, x, y, w, h;
  };
  const Case cases[] = {
      {"one row down onto itself", 0, 0, 0, 1, 5, 3},
      {"one row up", 0, 1, 0, 0, 5, 3},
      {"one column right", 0, 0, 1, 0, 4, 4},
      {"one column left", 1, 0, 0, 0, 4, 4},
      {"diagonal, apart", 0, 0, 3, 2, 2, 2},
  };
  const int w = 5, h = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(noneHandshake(w, h) + update({raw(0, 0, w, h, patternPixel)}) +
                          update({rect(c.x, c.y, c.w, c.h, 1) + be16(c.sx) + be16(c.sy)}));
    RfbClient client("127.0.0.1", server.port(), std::nullopt);
    client.connect();
    ASSERT_TRUE(waitFor([&] { return client.frames() == 2; }));
    // The reference: the source as it was, laid on the destination.
    QByteArray before;
    for (int r = 0; r < h; ++r)
      for (int col = 0; col < w; ++col) {
        // The pattern is in the wire's order of blue, green, red, so it is turned round here to
        // match the framebuffer.
        const QByteArray p = patternPixel(col, r);
        before += bytesOf({p[2], p[1], p[0], char(0xff)});
      }
    // Pixels are read from the untouched picture and written to a second one, so the reference
    // cannot suffer from the overlap itself.
    QByteArray expected = before;
    for (int r = 0; r < c.h; ++r)
      for (int col = 0; col < c.w; ++col)
        expected.replace(((c.y + r) * w + c.x + col) * 4, 4, pixelAt(before, w, c.sx + col, c.sy + r));
    EXPECT_EQ(client.framebuffer().toHex(), expected.toHex());
    EXPECT_EQ(client.copyRects(), 1);
  }
}

// Disposing closes the socket, which the server sees, yet the listener hears nothing of it.
TEST(RfbClient, DisposeTellsNobody)
{
  ScriptedServer server(noneHandshake(2, 2));
  RfbClient client("127.0.0.1", server.port(), std::nullopt);
  Notes notes(client);
  client.connect();
  ASSERT_TRUE(waitFor([&] { return client.connected(); }));
  client.dispose();
  EXPECT_FALSE(client.connected());
  // Waiting for the server to see the end proves that the connection was really closed and not
  // merely forgotten.
  ASSERT_TRUE(waitFor([&] { return server.closed; }));
  client.sendPointer(0, 0, true);
  QTest::qWait(50);
  // The one notice is the handshake's, from before the client was disposed of.
  EXPECT_EQ(notes.count, 1);
  EXPECT_EQ(client.frames(), 0);
  EXPECT_TRUE(client.image().isNull());
}

TEST(RfbClient, RefusedConnection)
{
  // Listening and closing again yields a port number that was free a moment ago, so a connection
  // to it should be refused.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const int port = probe.serverPort();
  probe.close();
  RfbClient client("127.0.0.1", port, std::nullopt);
  Notes notes(client);
  client.connect();
  ASSERT_TRUE(waitFor([&] { return notes.count > 0; }));
  EXPECT_FALSE(client.connected());
  // Only that a text exists is checked, because its wording comes from the socket.
  EXPECT_FALSE(client.lastError().isEmpty());
}

// Under AddressSanitizer freed blocks wait in quarantine: resident memory
// says nothing of what the client keeps there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature check sits in an #if of its own: a compiler without __has_feature could not parse
// the call in the same condition that tests for the name.
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif

// Reads the VmRSS line of Linux's /proc, drops the label and keeps the number before the unit.
// Gives 0 when the file or the line is not available.
qint64 residentKiB()
{
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly))
    return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong();
  return 0;
}

// Each script makes a false or excessive claim about sizes, positions or encodings. The client has
// to end the connection with the expected reason, without reserving or gathering what was
// announced.
TEST(RfbClient, HostileServers)
{
  struct Case {
    const char* name;
    QByteArray script;
    quint64 streamed;  // filler bytes after the script, then the end
    bool wasConnected;
    QString reason;  // the failure's own text
  };
  const int w = 8, h = 6;
  // A complete handshake, so that the fault in the scripts built on it lies in a later message and
  // the client ends as disconnected, not as failed.
  const QByteArray ready = noneHandshake(w, h);
  // A 65535 × 65535 frame would take about 17 GB at four bytes a pixel, so it is refused from its
  // size alone. In the wrapping rows 65535 + 2 is 65537, which is 1 in 16 bits and would seem to
  // fit a width of 8; the sum has to be made in a wider type.
  const Case cases[] = {
      {"a 65535 × 65535 frame", hello("\x01") + be32(0) + serverInit(65535, 65535), 0, false,
       "framebuffer 65535x65535 too large"},
      {"a name of 4 GiB, 64 MB of it sent", hello("\x01") + be32(0) + be16(w) + be16(h) + QByteArray(16, '\0') +
                                                 be32(0xffffffffu),
       64ull << 20, false, "closed"},
      {"a cut text of 4 GiB, 200 MB of it sent", ready + QByteArray(1, '\x03') + QByteArray(3, '\0') + be32(0xffffffffu),
       200ull << 20, true, "closed"},
      {"a colour map of 65535 entries cut short", ready + QByteArray(1, '\x01') + '\0' + be16(0) + be16(65535), 1000,
       true, "closed"},
      {"a rectangle past the right edge", ready + update({rect(w - 1, 0, 2, 1, 0)}), 0, true,
       "rectangle outside the framebuffer"},
      {"a rectangle wrapping 16 bits", ready + update({rect(65535, 0, 2, 1, 0)}), 0, true,
       "rectangle outside the framebuffer"},
      {"a rectangle past the bottom", ready + update({rect(0, h, 1, 1, 0)}), 0, true,
       "rectangle outside the framebuffer"},
      {"a copy source past the edge", ready + update({rect(0, 0, 4, 4, 1) + be16(w - 2) + be16(0)}), 0, true,
       "copy source outside the framebuffer"},
      {"a copy source wrapping 16 bits", ready + update({rect(0, 0, 2, 2, 1) + be16(65535) + be16(0)}), 0, true,
       "copy source outside the framebuffer"},
      {"an unknown encoding", ready + update({rect(0, 0, 1, 1, 5)}), 0, true, trf("rfb_bad_encoding", "5")},
      {"a pseudo-encoding", ready + update({rect(0, 0, 1, 1, -239)}), 0, true, trf("rfb_bad_encoding", "-239")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the server and client exist, so the difference includes all they allocate.
    const qint64 before = residentKiB();
    ScriptedServer server(c.script);
    server.stream(c.streamed);
    RfbClient client("127.0.0.1", server.port(), std::nullopt);
    Notes notes(client);
    client.connect();
    // Generous, as one case pushes 200 MB through the event loop before the server closes.
    ASSERT_TRUE(waitFor([&] { return !client.lastError().isEmpty(); }, 30000));
    EXPECT_FALSE(client.connected());
    // A client that was connected gives two notices, for the handshake and the end; one that never
    // was gives only the end.
    EXPECT_EQ(notes.count, c.wasConnected ? 2 : 1);
    EXPECT_EQ(client.lastError(), trf(c.wasConnected ? "rfb_disconnected" : "rfb_failed", c.reason));
    // Nothing of what the server announced was gathered.
    if (kMemoryMeasured) {
      // The limit of 32 MiB is well below the 64 and 200 MiB streamed, so a client that stored the
      // filler would exceed it.
      EXPECT_LT(residentKiB() - before, 32 * 1024);
    }
  }
}

// --- Real servers ---

// An X client drawing flat rectangles on the whole screen and a small window
// above them, moved on request ("x y" lines on standard input).
const char kDrawer[] = R"(
import sys, tkinter as tk
w, h = int(sys.argv[1]), int(sys.argv[2])
root = tk.Tk()
root.overrideredirect(True)
root.geometry(f'{w}x{h}+0+0')
c = tk.Canvas(root, width=w, height=h, highlightthickness=0, bd=0, bg='#203040')
c.pack()
colours = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#ff00ff', '#00ffff', '#808080', '#ffffff']
for i, colour in enumerate(colours):
    x, y = 10 + i * w // 9, 20 + (i % 3) * h // 4
    c.create_rectangle(x, y, x + w // 10, y + h // 5, fill=colour, outline='')
root.update()
top = tk.Toplevel(root)
top.overrideredirect(True)
top.geometry('64x48+30+30')
t = tk.Canvas(top, width=64, height=48, highlightthickness=0, bd=0, bg='#c08040')
t.pack()
t.create_rectangle(8, 8, 40, 30, fill='#102030', outline='')
root.update()
top.lift()
root.update()
print('ready', flush=True)
for line in sys.stdin:
    x, y = map(int, line.split())
    top.geometry(f'+{x}+{y}')
    root.update()
    print('moved', flush=True)
)";

// The X screen as the X server holds it, through Pillow's own X client.
QImage grab(const QString& display, const quarlis::testing::TempDir& dir)
{
  const std::string png = dir.file("grab.png");
  // Reads the screen by a path that does not involve VNC, so that an error in the client cannot
  // appear in the reference too.
  const auto run = quarlis::testing::runPython(
      "import sys\nfrom PIL import ImageGrab\nImageGrab.grab(xdisplay=sys.argv[1]).convert('RGBA').save(sys.argv[2])\n",
      {display.toStdString(), png}, "python3-pil");
  // Not fatal, since the function returns an image; a failed grab shows up here, with Python's
  // error text.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGBA8888);
}

// Share of pixels whose channels differ by more than `tolerance`.
double mismatch(const QImage& a, const QImage& b, int tolerance)
{
  // Different sizes count as a complete mismatch. This also covers the client's null image before
  // its first update.
  if (a.size() != b.size())
    return 1;
  qint64 bad = 0;
  for (int y = 0; y < a.height(); ++y) {
    // Steps four bytes at a time and ignores the fourth, so both images must be in a format of 32
    // bits per pixel; alpha is not compared.
    const uchar* p = a.constScanLine(y);
    const uchar* q = b.constScanLine(y);
    for (int x = 0; x < a.width() * 4; x += 4)
      if (std::abs(p[x] - q[x]) > tolerance || std::abs(p[x + 1] - q[x + 1]) > tolerance ||
          std::abs(p[x + 2] - q[x + 2]) > tolerance)
        ++bad;
  }
  return double(bad) / double(a.width() * a.height());
}

// Our client against a real server: the image follows what the X client
// draws (exactly, or within `tolerance` against the half-size screen), a
// moved window comes as CopyRect, the pointer lands at the scaled position.
void checkAgainst(const QString& display, int port, const QString& password, int screenW, int screenH, int scale,
                  int tolerance, double allowed)
{
  quarlis::testing::TempDir dir;
  Child drawer("/usr/bin/python3", {"-c", kDrawer, QString::number(screenW), QString::number(screenH)}, display);
  // The drawer prints this only after its windows are on the screen, so the first grab does not
  // catch a half-drawn picture.
  ASSERT_EQ(drawer.line(), QByteArray("ready"));

  RfbClient client("127.0.0.1", port, password);
  client.connect();
  ASSERT_TRUE(waitFor([&] { return client.connected(); }, 10000)) << client.lastError().toStdString();
  EXPECT_EQ(client.width(), screenW / scale);
  EXPECT_EQ(client.height(), screenH / scale);
  // For a scaled server the grabbed screen is reduced in the same proportion, with Qt's default
  // scaling, which does not smooth.
  const auto expected = [&] {
    const QImage screen = grab(display, dir);
    return scale == 1 ? screen : screen.scaled(screen.width() / scale, screen.height() / scale);
  };
  QImage reference = expected();
  // Updates arrive in pieces, so the image is compared again and again until it matches or the
  // time is up.
  ASSERT_TRUE(waitFor([&] { return client.frames() > 0 && mismatch(client.image(), reference, tolerance) <= allowed; },
                      10000))
      << "mismatch " << mismatch(client.image(), reference, tolerance);

  // Noted before the move, so that the count afterwards can be put down to the moved window.
  const int copiesBefore = client.copyRects();
  drawer.process.write("150 100\n");
  ASSERT_EQ(drawer.line(), QByteArray("moved"));
  // Grabbed anew after the drawer has confirmed the move, because the old reference shows the
  // window in its first place.
  reference = expected();
  ASSERT_TRUE(waitFor([&] { return mismatch(client.image(), reference, tolerance) <= allowed; }, 10000))
      << "mismatch after the move " << mismatch(client.image(), reference, tolerance);
  // Only the unscaled server is required to send the move as a CopyRect.
  if (scale == 1) {
    EXPECT_GT(client.copyRects(), copiesBefore);
  }

  // The client speaks in its own frame's coordinates: at scale 2 the point (70, 45) must land at
  // (140, 90) on the real screen.
  client.sendPointer(70, 45, false);
  EXPECT_TRUE(waitFor([&] { return mouseAt(display) == QStringLiteral("x:%1 y:%2").arg(70 * scale).arg(45 * scale); }))
      << mouseAt(display).toStdString();
  // Both ends of the clamping: x stops at the last column and y at 0. With a frame 320 wide that
  // is x 319 at scale 1, and 319 × 2 = 638 at scale 2.
  client.sendPointer(5000, -3, false);
  EXPECT_TRUE(waitFor([&] {
    return mouseAt(display) == QStringLiteral("x:%1 y:0").arg((screenW / scale - 1) * scale);
  })) << mouseAt(display).toStdString();
  client.dispose();

  // The same server with a wrong password: the handshake must fail with the security reason, which
  // also shows that the server really checks the password.
  RfbClient wrong("127.0.0.1", port, QStringLiteral("not-it"));
  wrong.connect();
  ASSERT_TRUE(waitFor([&] { return !wrong.lastError().isEmpty(); }, 10000));
  EXPECT_FALSE(wrong.connected());
  EXPECT_EQ(wrong.lastError(), trf("rfb_failed", tr("rfb_sec_failed")));
}

TEST(RfbRealServers, TigerVncXvnc)
{
  quarlis::testing::TempDir dir;
  const QString password = QStringLiteral("k3Y9zQ2w");
  // With -f, vncpasswd reads the password from standard input and writes the password file's
  // content to standard output.
  const auto obfuscated = quarlis::testing::runPeer({"vncpasswd", "-f"}, "tigervnc-tools", password.toStdString() + "\n");
  ASSERT_EQ(obfuscated.exitCode, 0);
  quarlis::testing::writeFile(dir.file("passwd"), obfuscated.out);
  const int port = freePort();
  const QString display = QStringLiteral(":%1").arg(freeDisplay());
  // VncAuth is the only security type allowed, so the client has to answer a real server's
  // challenge.
  Child server("Xvnc", {display, "-geometry", "320x240", "-depth", "24", "-rfbport", QString::number(port),
                        "-interface", "127.0.0.1", "-nolisten", "tcp", "-SecurityTypes", "VncAuth", "-PasswordFile",
                        QString::fromStdString(dir.file("passwd")), "-AlwaysShared"});
  ASSERT_TRUE(waitForPort(port)) << "Xvnc (Debian package tigervnc-standalone-server) does not listen";
  // Neither tolerance nor share is allowed: at full size Raw and CopyRect lose nothing, so the
  // image must match exactly.
  checkAgainst(display, port, password, 320, 240, 1, 0, 0.0);
}

// Runs against a server that mirrors an existing screen at half size, which tests the pointer's
// scaling as well as a reduced picture.
TEST(RfbRealServers, X11vncHalfSize)
{
  quarlis::testing::TempDir dir;
  const QString password = QStringLiteral("Pw7xR2mN");
  const std::string file = dir.file("vncpw");
  quarlis::testing::writeFile(file, password.toStdString() + "\n");
  QFile::setPermissions(QString::fromStdString(file), QFile::ReadOwner | QFile::WriteOwner);
  const int port = freePort();
  const QString display = QStringLiteral(":%1").arg(freeDisplay());
  Child xvfb("Xvfb", {display, "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  // The X server is taken to be up once its socket file exists; mid(1) drops the colon, so display
  // ":7" gives X7.
  ASSERT_TRUE(waitFor([&] { return QFile::exists("/tmp/.X11-unix/X" + display.mid(1)); }, 10000));
  // The options the scanner's start uses, on loopback.
  Child server("x11vnc", {"-display", display, "-rfbport", QString::number(port), "-localhost", "-scale", "0.5:nb",
                          "-shared", "-forever", "-noxdamage", "-quiet", "-passwdfile",
                          "rm:" + QString::fromStdString(file)});
  ASSERT_TRUE(waitForPort(port)) << "x11vnc (Debian package x11vnc) does not listen";
  // The "rm:" prefix asks x11vnc to delete the password file once it has read it; this checks that
  // it did.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(file))) << "x11vnc left the password file";
  // Reduced pixels need not match Qt's exactly: each channel may differ by 8, and 5 % of the
  // pixels, 3,840 of the 76,800 in a 320 × 240 frame, by more than that.
  checkAgainst(display, port, password, 640, 480, 2, 8, 0.05);
}

}  // namespace
}  // namespace quarlis::app
