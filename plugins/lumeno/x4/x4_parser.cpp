/*
 * Reads and writes the x4p1 stream. feed() collects bytes in m_buffer, takes the JSON line first
 * and then cuts off complete packets, with m_read marking how far it has got; whatever is
 * incomplete waits for the next call. The writing functions produce the same layout, and both
 * sides share the magic and the payload limit.
 */
#include "plugins/lumeno/x4/x4_parser.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "plugins/lumeno/lumeno_error.h"

namespace quarlis::lumeno {
namespace {

constexpr uint8_t magic[4] = {'X', '4', 'P', '1'};

// Copies instead of casting the pointer, because a packet can start at any offset and its fields
// need not be aligned.
template <typename T>
T readLE(const uint8_t* p) {
  // Host order is little-endian on every target we build.
  static_assert(std::endian::native == std::endian::little);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void writeLE(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

std::vector<DoduzX4Parser::Packet> DoduzX4Parser::feed(std::span<const uint8_t> bytes) {
  // Consumed bytes are dropped once they outweigh what is left, so a payload
  // arriving in many small chunks is moved a bounded number of times.
  if (m_read > 0 && m_read >= m_buffer.size() - m_read) {
    // With 100 of 150 bytes consumed, the 50 left are moved to the front. With 60 consumed, 90 are
    // left and nothing moves.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + ptrdiff_t(m_read));
    m_read = 0;
  }
  m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());

  if (!m_header) {
    const auto begin = m_buffer.begin() + ptrdiff_t(m_read);
    const auto lf = std::find(begin, m_buffer.end(), uint8_t('\n'));
    // The line feed is looked for before the limit is applied, so a longer line still passes if
    // its end is already in the buffer.
    if (lf == m_buffer.end()) {
      if (buffered() > maxHeaderLine) throw LumenoError::invalid("X4 stream header too long.");
      return {};
    }
    nlohmann::json header = nlohmann::json::parse(begin, lf);
    const auto proto = header.is_object() ? header.find("proto") : header.end();
    if (!header.is_object() || proto == header.end() || !proto->is_string() || proto->get<std::string>() != "x4p1")
      throw LumenoError::invalid("Not an x4p1 stream.");
    m_header = std::move(header);
    // Set only after the header was accepted; packets start right after the line feed.
    m_read = size_t(lf - m_buffer.begin()) + 1;
  }

  std::vector<Packet> packets;
  while (buffered() >= packetHeaderSize) {
    const uint8_t* h = m_buffer.data() + m_read;
    if (std::memcmp(h, magic, 4) != 0) throw LumenoError::invalid("X4 stream out of sync.");
    const uint32_t length = readLE<uint32_t>(h + 72);
    // Checked before waiting for the payload, so a wrong length fails at once instead of making
    // the buffer grow.
    if (length > maxPayload) throw LumenoError::invalid("X4 packet too large.");
    // m_read still points at the header, which is read again next time. A 100-byte payload needs
    // 176 bytes buffered.
    if (buffered() < packetHeaderSize + length) break;
    Packet p;
    p.key = (h[4] & 1) != 0;
    p.posed = (h[4] & 2) != 0;
    p.time = readLE<double>(h + 8);
    for (int i = 0; i < 3; ++i) p.position[size_t(i)] = readLE<double>(h + 16 + 8 * i);
    for (int i = 0; i < 4; ++i) p.quaternion[size_t(i)] = readLE<double>(h + 40 + 8 * i);
    p.h264.assign(h + packetHeaderSize, h + packetHeaderSize + length);
    packets.push_back(std::move(p));
    m_read += packetHeaderSize + length;
  }
  if (m_read == m_buffer.size()) {
    m_buffer.clear();
    m_read = 0;
  }
  return packets;
}

std::string x4HeaderLine(const nlohmann::json& header) { return header.dump() + '\n'; }

std::array<uint8_t, DoduzX4Parser::packetHeaderSize> x4PacketHeader(const DoduzX4Parser::Packet& p) {
  // The limit also guarantees that the size fits the 32-bit length field below.
  if (p.h264.size() > DoduzX4Parser::maxPayload) throw LumenoError::invalid("X4 packet too large.");
  // Zero-filled, so the reserved bytes 5 to 7 are written as zero.
  std::array<uint8_t, DoduzX4Parser::packetHeaderSize> h{};
  std::memcpy(h.data(), magic, 4);
  h[4] = uint8_t((p.posed ? 2 : 0) + (p.key ? 1 : 0));
  writeLE(h.data() + 8, p.time);
  for (int i = 0; i < 3; ++i) writeLE(h.data() + 16 + 8 * i, p.position[size_t(i)]);
  for (int i = 0; i < 4; ++i) writeLE(h.data() + 40 + 8 * i, p.quaternion[size_t(i)]);
  writeLE(h.data() + 72, uint32_t(p.h264.size()));
  return h;
}

void appendX4Packet(std::string& out, const DoduzX4Parser::Packet& p) {
  const auto h = x4PacketHeader(p);
  out.append(reinterpret_cast<const char*>(h.data()), h.size());
  out.append(reinterpret_cast<const char*>(p.h264.data()), p.h264.size());
}

}  // namespace quarlis::lumeno
