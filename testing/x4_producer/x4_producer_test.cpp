/*
 * Checks stream production by going round the loop: pictures are encoded and packed, parsed back,
 * decoded and compared with the originals by mean colour error. The same path then runs on a
 * simulated scan's previews, on streams with a fault put in, and over a local TCP socket. Parser
 * and decoder carry state from one packet to the next, so tests start with fresh ones and take
 * packets in stream order.
 */
#include "testing/x4_producer/x4_producer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/x4/x4_decoder.h"
#include "plugins/lumeno/x4/x4_parser.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace quarlis::testing {
namespace {

using lumeno::DoduzX4Decoder;
using lumeno::DoduzX4Parser;
using lumeno::LumenoError;

// A bar sweeping over a gradient, so that every picture differs.
std::vector<X4Picture> pictures(int count, int w = 320, int h = 160) {
  std::vector<X4Picture> out;
  for (int k = 0; k < count; ++k) {
    X4Picture p;
    p.width = w;
    p.height = h;
    p.bgra.resize(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* px = &p.bgra[(size_t(y) * w + x) * 4];
        // The centre moves 9 columns per picture and returns to the left edge after w: for k = 2
        // it is 18 and the bar covers columns 7 to 29. The bar is cut at the picture's edges, not
        // wrapped.
        const bool bar = std::abs(x - (k * 9) % w) < 12;
        px[0] = bar ? 250 : uint8_t(x * 255 / w);
        px[1] = bar ? 30 : uint8_t(y * 255 / h);
        px[2] = uint8_t(128 + k);
        px[3] = 255;
      }
    p.time = 10 + k / 24.0;
    p.position = {0.1 * k, 2, 1.5};
    // Half-angle form of a turn about z by 0.02 * k radians, which keeps the quaternion at unit
    // length.
    p.quaternion = {0, 0, std::sin(0.01 * k), std::cos(0.01 * k)};
    // Pictures 3, 8, 13 and so on are unposed but still carry a position and a quaternion, and the
    // stream has to bring those through as well.
    p.posed = k % 5 != 3;
    out.push_back(std::move(p));
  }
  return out;
}

TEST(X4Producer, StreamsDecodeToTheirPicturesAndFfmpegReadsThem) {
  const auto in = pictures(30);
  const X4Stream stream = makeX4Stream(in);
  DoduzX4Parser parser;
  const auto packets = parser.feed(stream.bytes());
  ASSERT_EQ(packets.size(), in.size());
  ASSERT_TRUE(parser.header()->contains("cameraFromBody"));
  DoduzX4Decoder decoder;
  std::string annexB;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].time, in[i].time);
    EXPECT_EQ(packets[i].posed, in[i].posed);
    bool idr = false;
    // The low five bits of a unit's first byte are its H.264 type, and 5 is an IDR slice (0x65 &
    // 0x1F = 5). The key flag has to agree both ways: set with an IDR, clear without.
    for (const auto& u : DoduzX4Decoder::nalUnits(packets[i].h264)) idr |= (u[0] & 0x1F) == 5;
    EXPECT_EQ(packets[i].key, idr);
    if (i == 0) {
        EXPECT_TRUE(packets[i].key);
    }
    EXPECT_EQ(packets[i].position, in[i].position);
    EXPECT_EQ(packets[i].quaternion, in[i].quaternion);
    const auto picture = decoder.decode(packets[i].h264);
    ASSERT_TRUE(picture);
    double sum = 0;
    // H.264 is lossy, so only the mean error over the 153600 colour samples is bounded; alpha is
    // left out.
    for (size_t b = 0; b < picture->bytes.size(); b += 4)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(picture->bytes[b + c]) - int(in[i].bgra[b + c]));
    EXPECT_LT(sum / (320.0 * 160 * 3), 4.0);
    annexB.append(packets[i].h264.begin(), packets[i].h264.end());
  }
  // Parameter sets repeated in later access units must not make the decoder start a new session.
  EXPECT_EQ(decoder.sessionsBuilt(), 1);
  // ffmpeg reads the payloads as one H.264 stream with every picture.
  TempDir dir;
  writeFile(dir.file("s.h264"), annexB);
  const auto run = runPeer({"ffmpeg", "-v", "error", "-f", "h264", "-i", dir.file("s.h264"), "-f", "framemd5", "-"},
                           "ffmpeg");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  size_t frames = 0;
  // framemd5 prints one line per frame, led by the stream index 0, after header lines that start
  // with #. Stepping past each match keeps the search from finding it again.
  for (size_t at = 0; (at = run.out.find("\n0,", at)) != std::string::npos; ++at) ++frames;
  EXPECT_EQ(frames, in.size());
}

TEST(X4Producer, ASimulatedScansPreviewBecomesAStream) {
  TempDir dir;
  std::array<double, 16> mount{};
  std::string error;
  EXPECT_TRUE(x4PicturesFromScan(dir.path(), mount, error).empty());
  EXPECT_NE(error.find("preview360_mount.json"), std::string::npos) << error;

  quarlis::scansim::ScanSimOptions o;
  o.durationSeconds = 2;
  o.pointsPerSweep = 200;
  o.preview360.enabled = true;
  o.preview360.width = 320;
  o.preview360.supersample = 1;
  const auto scan = quarlis::scansim::generateScan(dir.path(), o);
  ASSERT_TRUE(scan.ok) << scan.error;
  error.clear();
  const auto in = x4PicturesFromScan(dir.path(), mount, error);
  ASSERT_EQ(in.size(), size_t(scan.previews360)) << error;
  // The camera 25 cm above the LiDAR, the front lens's axis (camera z) along the LiDAR's x.
  EXPECT_DOUBLE_EQ(mount[7], -0.25);
  // Row-major: index 8 is row 2, column 0, so the body's x axis lands on camera z; index 7 above
  // is the y translation.
  EXPECT_EQ(mount[8], 1.0);
  const X4Stream stream = makeX4Stream(in, {.cameraFromBody = mount});
  DoduzX4Parser parser;
  const auto packets = parser.feed(stream.bytes());
  ASSERT_EQ(packets.size(), in.size());
  const auto header = parser.header();
  ASSERT_TRUE(header && header->contains("cameraFromBody"));
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ((*header)["cameraFromBody"][i].get<double>(), mount[i]);
  DoduzX4Decoder decoder;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(packets[i].time - packets[0].time, i * 0.5);
    EXPECT_EQ(packets[i].position, in[i].position);
    const auto picture = decoder.decode(packets[i].h264);
    ASSERT_TRUE(picture);
    // The loop below uses one index for both buffers, so a size mismatch has to end the test here.
    ASSERT_EQ(picture->bytes.size(), in[i].bgra.size());
    double sum = 0;
    for (size_t b = 0; b < picture->bytes.size(); b += 4)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(picture->bytes[b + c]) - int(in[i].bgra[b + c]));
    EXPECT_LT(sum / (320.0 * 160 * 3), 6.0);
  }
}

TEST(X4Producer, FaultModesAsTheReaderSeesThem) {
  const auto in = pictures(6);
  struct Case {
    X4Fault fault;
    // Compared only where no error is expected; the zeros in the error rows are never read.
    size_t packets;
    const char* error;
    bool cameraFromBody;
  };
  const Case cases[] = {
      {X4Fault::none, 6, nullptr, true},
      {X4Fault::closeInsidePacket, 2, nullptr, true},
      {X4Fault::garbage, 0, "X4 stream out of sync.", true},
      {X4Fault::oversizedLength, 0, "X4 packet too large.", true},
      {X4Fault::noCameraFromBody, 6, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fault));
    // Packets 0 and 1 stay whole ahead of the fault, hence the count of 2 for a stream cut inside
    // packet 2.
    const X4Stream s = makeX4Stream(in, {.fault = c.fault, .faultAt = 2});
    DoduzX4Parser parser;
    if (c.error) {
      try {
        parser.feed(s.bytes());
        ADD_FAILURE() << "no error";
      } catch (const LumenoError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    EXPECT_EQ(parser.feed(s.bytes()).size(), c.packets);
    // Only the cut stream may leave bytes waiting for the rest of a packet; the others have to be
    // consumed to the end.
    EXPECT_EQ(parser.buffered() > 0, c.fault == X4Fault::closeInsidePacket);
    EXPECT_EQ(parser.header()->contains("cameraFromBody"), c.cameraFromBody);
  }
}

// Everything a client receives until the server closes or `timeoutMs` passes
// without a byte.
std::string receive(int port, int timeoutMs, bool* timedOut = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Milliseconds split into seconds and microseconds: 300 becomes 0 s and 300000 us. The limit
  // holds for each recv, not for the whole transfer.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    // Zero means the server closed the connection; a negative result is how an expired wait shows.
    if (timedOut) *timedOut = n < 0;
    break;
  }
  ::close(fd);
  return out;
}

TEST(X4Producer, ServedOverTcp) {
  const X4Stream stream = makeX4Stream(pictures(12));
  {
    SCOPED_TRACE("as fast as possible, to each client in turn");
    X4Server server(stream, false);
    EXPECT_GT(server.port(), 0);
    EXPECT_EQ(receive(server.port(), 5000), stream.bytes());
    EXPECT_EQ(receive(server.port(), 5000), stream.bytes());
  }
  {
    SCOPED_TRACE("paced by packet times: 12 pictures at 24 per second");
    X4Server server(stream, true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(server.port(), 5000), stream.bytes());
    // Twelve pictures span eleven intervals, 11 / 24 = 0.458 s, with 20 ms of slack. There is no
    // upper bound, so a slow machine does not fail this.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 11 / 24.0 - 0.02);
  }
  {
    SCOPED_TRACE("a stall keeps the connection open without bytes");
    X4Server server(stream, false, X4Fault::stall, 3);
    bool timedOut = false;
    const std::string got = receive(server.port(), 300, &timedOut);
    EXPECT_TRUE(timedOut);
    DoduzX4Parser parser;
    // The stall comes after packet 3, so packets 0 to 3 arrive whole.
    EXPECT_EQ(parser.feed(got).size(), 4u);
  }
}

}  // namespace
}  // namespace quarlis::testing
