// x4_produce: writes or serves a synthetic x4p1 stream (a moving test
// picture, the body walking a circle, or a simulated scan's 360 preview), for
// trying the stream client by hand.
//   x4_produce --out FILE | --serve [--bind ADDR] [--port N] [--scan FOLDER]
//              [--frames N] [--size WxH] [--fast] [--fault MODE] [--fault-at K]
// MODE: close, stall, garbage, oversized, no-camera.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/x4_producer/x4_producer.h"

using namespace quarlis::testing;

// Parses the options, gathers pictures from a scan or draws them, then has makeX4Stream encode
// them all before a byte is written or served. Returns 2 for bad usage and 1 when loading,
// encoding or opening the port fails.
int main(int argc, char** argv) {
  std::string out, bind = "127.0.0.1", scan;
  bool serve = false, fast = false;
  long long port = 0, frames = 96, faultAt = 0, w = 1664, h = 832;
  X4Fault fault = X4Fault::none;
  const std::map<std::string, X4Fault> faults = {{"close", X4Fault::closeInsidePacket}, {"stall", X4Fault::stall},
                                                 {"garbage", X4Fault::garbage}, {"oversized", X4Fault::oversizedLength},
                                                 {"no-camera", X4Fault::noCameraFromBody}};
  auto usage = [] {
    std::cerr << "usage: x4_produce --out FILE | --serve [--bind ADDR] [--port N] [--scan FOLDER] [--frames N]"
                 " [--size WxH] [--fast]"
                 " [--fault close|stall|garbage|oversized|no-camera] [--fault-at K]\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument, or yields an empty string at the end of the line; the
    // checks on the individual options or the one after the loop turn that into the usage message.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    // Leaves v at its default unless a whole number of at least 0 was given.
    auto integer = [&](long long& v) {
      const auto n = talvex::parseInt(next());
      if (!n || *n < 0) return false;
      v = *n;
      return true;
    };
    if (a == "--out") out = next();
    else if (a == "--serve") serve = true;
    else if (a == "--fast") fast = true;
    else if (a == "--bind") bind = next();
    else if (a == "--scan") { if ((scan = next()).empty()) return usage(); }
    else if (a == "--port") { if (!integer(port) || port > 65535) return usage(); }
    else if (a == "--frames") { if (!integer(frames) || frames == 0) return usage(); }
    else if (a == "--fault-at") { if (!integer(faultAt)) return usage(); }
    else if (a == "--size") {
      const std::string s = next();
      const auto x = s.find('x');
      const auto pw = talvex::parseInt(s.substr(0, x)), ph = x == std::string::npos ? std::nullopt : talvex::parseInt(s.substr(x + 1));
      // Sides must be even because the encoder works in YUV 4:2:0, where one colour sample covers
      // 2 x 2 pixels.
      if (!pw || !ph || *pw < 16 || *ph < 16 || *pw % 2 || *ph % 2) return usage();
      w = *pw;
      h = *ph;
    } else if (a == "--fault") {
      const auto f = faults.find(next());
      if (f == faults.end()) return usage();
      fault = f->second;
    } else return usage();
  }
  // Exactly one of --out and --serve must be given: both or neither makes the two sides equal.
  if (serve == !out.empty()) return usage();

  std::vector<X4Picture> pictures;
  // Identity, for the drawn pictures; a scan overwrites it with its own mount.
  std::array<double, 16> cameraFromBody{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (!scan.empty()) {
    std::string error;
    pictures = x4PicturesFromScan(scan, cameraFromBody, error);
    if (pictures.empty()) {
      std::cerr << "x4_produce: " << error << "\n";
      return 1;
    }
  }
  // Skipped when a scan supplied the pictures, so --frames and --size affect only drawn ones.
  for (long long k = 0; scan.empty() && k < frames; ++k) {
    X4Picture p;
    p.width = int(w);
    p.height = int(h);
    p.bgra.resize(size_t(w) * size_t(h) * 4);
    for (long long y = 0; y < h; ++y)
      for (long long x = 0; x < w; ++x) {
        uint8_t* px = &p.bgra[size_t(y * w + x) * 4];
        // A bar 39 pixels wide moves 16 pixels per frame and wraps at the right edge: at width
        // 1664 it is back at the left after 104 frames.
        const bool bar = std::llabs(x - (k * 16) % w) < 20;
        px[0] = bar ? 255 : uint8_t(x * 255 / w);
        px[1] = uint8_t(y * 255 / h);
        // Wraps to 0 every 64 frames, as 64·4 = 256 does not fit a byte.
        px[2] = bar ? 255 : uint8_t(k * 4);
        px[3] = 255;
      }
    // 24 pictures a second at 0.2 rad/s: the default 96 frames cover about 4 s and 0.8 rad of the
    // circle.
    const double t = double(k) / 24, a = 0.2 * t;
    p.time = t;
    p.position = {2 * std::cos(a), 2 * std::sin(a), 1.6};
    // A turn by a about z, stored x, y, z, w, hence the half angles. The body's x axis points away
    // from the circle's centre.
    p.quaternion = {0, 0, std::sin(a / 2), std::cos(a / 2)};
    pictures.push_back(std::move(p));
  }
  try {
    // The fault goes to both places because makeX4Stream damages the bytes, while a stall exists
    // only in the server's timing; with --out a stall changes nothing.
    const X4Stream stream = makeX4Stream(pictures, {.cameraFromBody = cameraFromBody, .fault = fault, .faultAt = size_t(faultAt)});
    if (!serve) {
      writeFile(out, stream.bytes());
      return 0;
    }
    X4Server server(stream, !fast, fault, size_t(faultAt), bind, int(port));
    // The port is asked of the server, since --port 0 lets the system pick one.
    std::cout << "serving on " << bind << ":" << server.port() << std::endl;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::cerr << "x4_produce: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
