#pragma once
// A producer of x4p1 streams for tests: BGRA pictures and body poses in,
// H.264 from libx264 (the scanner's settings: veryfast, 8 Mbit/s, GOP 24, no
// B-frames, an AUD and the parameter sets in every access unit), out as
// bytes, to a file, or served over TCP, with the faults a live link shows.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarlis::testing {

struct X4Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;  // rows top first, width * 4 bytes each
  double time = 0;
  bool posed = true;
  std::array<double, 3> position{};
  std::array<double, 4> quaternion{0, 0, 0, 1};  // x, y, z, w
};

struct X4AccessUnit {
  std::vector<uint8_t> h264;  // Annex-B
  bool key = false;
};
// Access units, one per picture and in the same order. Throws
// std::runtime_error when libx264 is missing or refuses.
std::vector<X4AccessUnit> encodeH264(const std::vector<X4Picture>& pictures, int fps = 24);

enum class X4Fault {
  none,
  closeInsidePacket,  // the stream stops halfway through packet `faultAt`
  stall,              // nothing more after packet `faultAt`, connection kept open
  garbage,            // garbage bytes in place of packet `faultAt`'s header
  oversizedLength,    // packet `faultAt` claims a payload beyond the limit
  noCameraFromBody,   // the header line lacks "cameraFromBody"
};

struct X4StreamOptions {
  std::array<double, 16> cameraFromBody{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  X4Fault fault = X4Fault::none;
  size_t faultAt = 0;
};

// The stream's pieces: the header line, then one byte string per packet (the
// faults already applied; a stall is the server's and leaves them whole).
struct X4Stream {
  std::string header;
  std::vector<std::string> packets;
  std::vector<double> times;
  std::string bytes() const;
};
X4Stream makeX4Stream(const std::vector<X4Picture>& pictures, const X4StreamOptions& options = {});

// The simulator's 360 preview of a scan folder (preview360/, with its poses
// in truth/preview360.csv and mount in truth/preview360_mount.json) as
// pictures and the mount; times are the recording clock's. Empty with
// `error` set when the folder lacks them or a picture does not decode.
std::vector<X4Picture> x4PicturesFromScan(const std::string& folder, std::array<double, 16>& cameraFromBody,
                                          std::string& error);

// Serves one stream to each client in turn, on 127.0.0.1 unless told
// otherwise; port 0 picks a free port. Paced by packet times or as fast as
// possible.
class X4Server {
 public:
  X4Server(X4Stream stream, bool paced, X4Fault fault = X4Fault::none, size_t faultAt = 0,
           const std::string& address = "127.0.0.1", int port = 0);
  ~X4Server();
  X4Server(const X4Server&) = delete;
  X4Server& operator=(const X4Server&) = delete;
  int port() const { return m_port; }

 private:
  void run();
  X4Stream m_stream;
  bool m_paced;
  X4Fault m_fault;
  size_t m_faultAt;
  int m_listen = -1, m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace quarlis::testing
