#pragma once
// The x4p1 stream of the 360 camera's preview: one JSON header line, then
// packets of a 76-byte little-endian header (magic, flags, time, the body's
// world pose) and one H.264 access unit in Annex-B form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarlis::lumeno {

class DoduzX4Parser {
 public:
  struct Packet {
    bool key = false;
    bool posed = false;
    double time = 0;
    std::array<double, 3> position{};
    std::array<double, 4> quaternion{};  // x, y, z, w
    std::vector<uint8_t> h264;
  };

  static constexpr size_t packetHeaderSize = 76;
  static constexpr uint32_t maxPayload = 0xFFFFFF;
  static constexpr size_t maxHeaderLine = 65536;

  DoduzX4Parser() = default;

  // Every packet completed by `bytes`, in stream order. Throws LumenoError
  // (or the JSON reader's parse_error for a header that is not JSON); the
  // parser is given up after a failure.
  std::vector<Packet> feed(std::span<const uint8_t> bytes);
  std::vector<Packet> feed(const std::string& bytes) {
    return feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  const std::optional<nlohmann::json>& header() const { return m_header; }
  // Bytes received and not yet consumed.
  size_t buffered() const { return m_buffer.size() - m_read; }

 private:
  std::vector<uint8_t> m_buffer;
  size_t m_read = 0;  // consumed bytes at the front, dropped now and then
  std::optional<nlohmann::json> m_header;
};

// The writing side, shared by the recorder and the producers: the header as
// compact JSON and a line feed; a packet as its 76 bytes and the payload.
std::string x4HeaderLine(const nlohmann::json& header);
std::array<uint8_t, DoduzX4Parser::packetHeaderSize> x4PacketHeader(const DoduzX4Parser::Packet& p);
void appendX4Packet(std::string& out, const DoduzX4Parser::Packet& p);

}  // namespace quarlis::lumeno
