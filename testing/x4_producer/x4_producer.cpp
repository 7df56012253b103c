/*
 * Builds x4p1 test streams and serves them over TCP. Pictures, drawn by a caller or loaded from a
 * scan folder, are encoded to H.264 and paired by index with their poses, and each pair becomes
 * one packet behind a header line. Faults that change bytes are put in while the stream is built,
 * whereas a stall is acted out by the server. The server owns a finished stream and replays it
 * from the start to each client, one client at a time, on its own thread.
 */
#include "testing/x4_producer/x4_producer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/io/jpeg_codec.h"
#include "plugins/lumeno/x4/x4_parser.h"

namespace quarlis::testing {
namespace {

// Owns the libav objects, so that a throw at any point of the encoding releases them. The free
// functions accept null, which covers a set-up that stopped halfway.
struct Encoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  ~Encoder() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

// Takes packets until the encoder has none ready; wanting more input, end of stream and errors all
// end the loop alike. Units are filed under their pts, which is the picture's index.
void drain(Encoder& e, std::map<int64_t, X4AccessUnit>& out) {
  while (avcodec_receive_packet(e.ctx, e.packet) == 0) {
    auto& unit = out[e.packet->pts];
    unit.h264.assign(e.packet->data, e.packet->data + e.packet->size);
    unit.key = (e.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(e.packet);
  }
}

}  // namespace

// Returns one access unit per picture, in picture order, or throws. The first picture sets the
// size that the others must have.
std::vector<X4AccessUnit> encodeH264(const std::vector<X4Picture>& pictures, int fps) {
  if (pictures.empty()) return {};
  // libx264's statistics would fill every test log.
  av_log_set_level(AV_LOG_ERROR);
  const int w = pictures[0].width, h = pictures[0].height;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("libx264 is not available in libavcodec");
  Encoder e;
  e.ctx = avcodec_alloc_context3(codec);
  e.frame = av_frame_alloc();
  e.packet = av_packet_alloc();
  if (!e.ctx || !e.frame || !e.packet) throw std::runtime_error("out of memory");
  e.ctx->width = w;
  e.ctx->height = h;
  e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  e.ctx->time_base = {1, fps};
  e.ctx->framerate = {fps, 1};
  // At most 24 pictures from one key picture to the next, so a decoder that joins late or lost
  // data can start again there.
  e.ctx->gop_size = 24;
  // Without B-frames a picture never depends on a later one, so units can be decoded in the order
  // they are sent.
  e.ctx->max_b_frames = 0;
  e.ctx->bit_rate = 8'000'000;
  av_opt_set(e.ctx->priv_data, "preset", "veryfast", 0);
  // aud=1 starts each unit with a delimiter; repeat-headers=1 puts the parameter sets before every
  // key picture, so that decoding can begin at one without earlier data.
  av_opt_set(e.ctx->priv_data, "x264-params", "aud=1:repeat-headers=1", 0);
  if (avcodec_open2(e.ctx, codec, nullptr) < 0) throw std::runtime_error("libx264 refused the settings");
  e.frame->width = w;
  e.frame->height = h;
  e.frame->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(e.frame, 0) < 0) throw std::runtime_error("out of memory");
  e.sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!e.sws) throw std::runtime_error("no BGRA to YUV conversion");

  std::map<int64_t, X4AccessUnit> units;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const X4Picture& p = pictures[i];
    if (p.width != w || p.height != h || p.bgra.size() != size_t(w) * size_t(h) * 4)
      throw std::runtime_error("pictures of different sizes");
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a fresh one in that case, so the conversion does not overwrite it.
    if (av_frame_make_writable(e.frame) < 0) throw std::runtime_error("out of memory");
    const uint8_t* src[1] = {p.bgra.data()};
    const int srcStride[1] = {w * 4};
    // Source and target have the same size: only the pixel format changes.
    sws_scale(e.sws, src, srcStride, 0, h, e.frame->data, e.frame->linesize);
    e.frame->pts = int64_t(i);
    if (avcodec_send_frame(e.ctx, e.frame) < 0) throw std::runtime_error("libx264 refused a picture");
    drain(e, units);
  }
  // A null frame tells the encoder that the input is over; the pictures it held back for lookahead
  // come out in the drain that follows.
  avcodec_send_frame(e.ctx, nullptr);
  drain(e, units);
  // makeX4Stream reads units[i] for pictures[i], so a missing unit would shift poses or run past
  // the end.
  if (units.size() != pictures.size()) throw std::runtime_error("libx264 lost pictures");
  std::vector<X4AccessUnit> out;
  for (auto& [pts, bytes] : units) out.push_back(std::move(bytes));
  return out;
}

std::string X4Stream::bytes() const {
  std::string s = header;
  for (const auto& p : packets) s += p;
  return s;
}

// Encodes the pictures and wraps each with its time and pose, damaging the packet at index faultAt
// if the fault calls for it. An index past the last picture leaves the packets intact.
X4Stream makeX4Stream(const std::vector<X4Picture>& pictures, const X4StreamOptions& options) {
  using lumeno::DoduzX4Parser;
  X4Stream stream;
  nlohmann::json header = {{"proto", "x4p1"}, {"producer", "quarlis-test"}};
  // This fault concerns the header alone, so faultAt plays no part in it.
  if (options.fault != X4Fault::noCameraFromBody) header["cameraFromBody"] = options.cameraFromBody;
  stream.header = lumeno::x4HeaderLine(header);
  const auto units = encodeH264(pictures);
  for (size_t i = 0; i < pictures.size(); ++i) {
    DoduzX4Parser::Packet p;
    p.key = units[i].key;
    p.posed = pictures[i].posed;
    p.time = pictures[i].time;
    p.position = pictures[i].position;
    p.quaternion = pictures[i].quaternion;
    p.h264 = units[i].h264;
    std::string bytes;
    lumeno::appendX4Packet(bytes, p);
    if (i == options.faultAt) {
      switch (options.fault) {
        // Keeps the first half of the packet. The loop ends after storing it, so the stream stops
        // in the middle of a packet.
        case X4Fault::closeInsidePacket: bytes.resize(bytes.size() / 2); break;
        // Overwrites the packet header only; the payload keeps its bytes and length.
        case X4Fault::garbage: std::memset(bytes.data(), 0xA5, DoduzX4Parser::packetHeaderSize); break;
        case X4Fault::oversizedLength: {
          // One more than the parser's limit, written over the length field while the payload
          // keeps its real size. A reader has to refuse the number itself, before waiting for that
          // much data.
          const uint32_t length = DoduzX4Parser::maxPayload + 1;
          std::memcpy(bytes.data() + 72, &length, 4);
          break;
        }
        default: break;
      }
    }
    stream.packets.push_back(std::move(bytes));
    // Kept parallel to packets: the server looks up the due time by packet index.
    stream.times.push_back(p.time);
    if (i == options.faultAt && options.fault == X4Fault::closeInsidePacket) break;
  }
  return stream;
}

// Listens before it returns, so a client can connect straight after construction. The thread
// starts last, because run() uses the members set before it.
X4Server::X4Server(X4Stream stream, bool paced, X4Fault fault, size_t faultAt, const std::string& address, int port)
    : m_stream(std::move(stream)), m_paced(paced), m_fault(fault), m_faultAt(faultAt) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0) {
    ::close(m_listen);
    // The socket is closed by hand before this, as the destructor does not run when a constructor
    // throws.
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  // Reads the address back to learn the port that the system chose when 0 was asked for.
  socklen_t len = sizeof a;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  m_thread = std::thread([this] { run(); });
}

// The thread must be joined before the listening socket is closed, since run() polls it until it
// sees m_stop.
X4Server::~X4Server() {
  m_stop = true;
  m_thread.join();
  ::close(m_listen);
}

void X4Server::run() {
  using clock = std::chrono::steady_clock;
  // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
  // gone away into an error return; without it SIGPIPE could end the process.
  auto sendAll = [](int fd, const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  };
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    // Waits at most 50 ms for a client, so that m_stop is looked at again even when nobody
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool ok = sendAll(fd, m_stream.header);
    const auto start = clock::now();
    for (size_t i = 0; ok && i < m_stream.packets.size() && !m_stop; ++i) {
      if (m_paced) {
        // Due times count from the first packet: with times 5.0 and 5.5 the second leaves 0.5 s
        // after the start. Because they refer to the start and not to the previous packet, small
        // delays do not add up.
        const auto due = start + std::chrono::duration<double>(m_stream.times[i] - m_stream.times[0]);
        while (!m_stop && clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ok = sendAll(fd, m_stream.packets[i]);
      // The packet at faultAt has been sent whole; after it the connection stays open but silent
      // until the server is destroyed.
      if (m_fault == X4Fault::stall && i == m_faultAt) {
        while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ::close(fd);
  }
}

// Loads the mount first, then one picture per line of the CSV. An empty result always comes with a
// message in error; cameraFromBody may already be overwritten by then.
std::vector<X4Picture> x4PicturesFromScan(const std::string& folder, std::array<double, 16>& cameraFromBody,
                                          std::string& error) {
  namespace fs = std::filesystem;
  const fs::path root(folder);
  std::string text;
  if (!talvex::readWholeFile((root / "truth" / "preview360_mount.json").string(), text)) {
    error = "no truth/preview360_mount.json (make the scan with --preview360)";
    return {};
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the check below.
  const auto mount = nlohmann::json::parse(text, nullptr, false);
  if (!mount.is_object() || !mount.contains("cameraFromBody") || !mount["cameraFromBody"].is_array() ||
      mount["cameraFromBody"].size() != 16) {
    error = "preview360_mount.json has no 4 x 4 cameraFromBody";
    return {};
  }
  for (size_t i = 0; i < 16; ++i) cameraFromBody[i] = mount["cameraFromBody"][i].get<double>();
  if (!talvex::readWholeFile((root / "truth" / "preview360.csv").string(), text)) {
    error = "no truth/preview360.csv";
    return {};
  }
  std::vector<X4Picture> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    std::array<double, 8> v{};
    // Nine fields: the picture's name, time, three of position and four of quaternion. The numbers
    // land in v from index 0, one below their field.
    bool ok = f.size() == 9;
    for (size_t i = 1; ok && i < 9; ++i) {
      const auto d = talvex::parseDouble(f[i]);
      ok = d.has_value();
      if (ok) v[i - 1] = *d;
    }
    if (!ok) {
      error = "bad line in preview360.csv: " + line;
      return {};
    }
    std::string name = f[0];
    // Pads to six characters, so 42 reads 000042.jpg; longer names stay as they are.
    name.insert(0, name.size() < 6 ? 6 - name.size() : 0, '0');
    std::string jpeg;
    talvex::RgbImage rgb;
    if (!talvex::readWholeFile((root / "preview360" / (name + ".jpg")).string(), jpeg) ||
        !talvex::decodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), int64_t(jpeg.size()), rgb)) {
      error = "cannot read preview360/" + name + ".jpg";
      return {};
    }
    X4Picture p;
    p.width = rgb.w;
    p.height = rgb.h;
    p.bgra.resize(size_t(p.width) * size_t(p.height) * 4);
    // Swaps red and blue, as the decoder gives RGB and X4Picture wants BGRA, and sets alpha to
    // opaque.
    for (size_t i = 0, n = size_t(p.width) * size_t(p.height); i < n; ++i) {
      p.bgra[i * 4 + 0] = rgb.rgb[i * 3 + 2];
      p.bgra[i * 4 + 1] = rgb.rgb[i * 3 + 1];
      p.bgra[i * 4 + 2] = rgb.rgb[i * 3 + 0];
      p.bgra[i * 4 + 3] = 255;
    }
    // The decoded pixels belong to this function and are released with free() once copied.
    std::free(rgb.rgb);
    p.time = v[0];
    p.position = {v[1], v[2], v[3]};
    p.quaternion = {v[4], v[5], v[6], v[7]};
    out.push_back(std::move(p));
  }
  if (out.empty()) error = "preview360.csv lists no picture";
  return out;
}

}  // namespace quarlis::testing
