/*
 * Simulates GPS ranges from circular orbits to a fixed base and a moving rover, and encodes them
 * as RTCM, UBX and NMEA logs. writeSimulatedLogs picks the visible satellites, then for each
 * second computes ranges and passes them to the message builders, whose payloads are framed and
 * appended to one string per log. The orbit parameters are rounded to their transmitted units
 * before any range is computed, so a decoder that reads the ephemerides gets the same satellite
 * positions. No clock error, atmosphere or noise is added.
 */
#include "testing/gnss_sim/gnss_sim.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace quarlis::gnsssim {

namespace {

constexpr double kPi = 3.1415926535898;  // the GPS value, as receivers use it
constexpr double kMu = 3.986005e14;
constexpr double kOmegaE = 7.2921151467e-5;
constexpr double kC = 299792458.0;
constexpr double kL1 = kC / 1575.42e6, kL2 = kC / 1227.60e6;
// GPS time minus UTC in seconds; the one value serves whatever week is simulated.
constexpr double kGpsUtcLeap = 18;

struct Vec {
  double x, y, z;
};

Vec ecef(const Geodetic& g)
{
  const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double lat = g.lat * M_PI / 180, lon = g.lon * M_PI / 180;
  // Radius of curvature in the prime vertical, the distance along the normal from the surface to
  // the Earth's axis.
  const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  return {(n + g.h) * std::cos(lat) * std::cos(lon), (n + g.h) * std::cos(lat) * std::sin(lon),
          (n * (1 - e2) + g.h) * std::sin(lat)};
}

// Packs fields most significant bit first, as RTCM and GPS navigation words need. put(5, 3) on an
// empty object gives the byte 0xA0; unused bits of the last byte stay 0.
class Bits {
 public:
  void put(uint64_t v, int n)
  {
    for (int i = n - 1; i >= 0; --i) {
      if (m_bits % 8 == 0)
        m_bytes.push_back(0);
      if ((v >> i) & 1)
        m_bytes.back() |= char(0x80 >> (m_bits % 8));
      ++m_bits;
    }
  }
  // Keeps the low n bits of the two's complement, so -1 in 8 bits is 0xFF. The case for 64 avoids
  // a shift by the full width, which is undefined.
  void putSigned(int64_t v, int n) { put(uint64_t(v) & ((n == 64 ? 0 : (uint64_t(1) << n)) - 1), n); }
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
  int m_bits = 0;
};

// An ephemeris, already quantised as RTCM 1019 carries it (circular orbit).
struct Eph {
  int prn;
  int64_t m0, omega0, i0;  // 2^-31 semicircles
  uint64_t sqrtA;          // 2^-19 m^0.5
  int toe16;               // toe / 16 s
  int iode;

  double sqrtAm() const { return double(sqrtA) * std::pow(2.0, -19); }
  double sc(int64_t v) const { return double(v) * std::pow(2.0, -31) * kPi; }
  double toe() const { return toe16 * 16.0; }

  Vec position(double t) const  // t: GPS seconds of week
  {
    const double a = sqrtAm() * sqrtAm();
    const double n = std::sqrt(kMu / (a * a * a));
    const double tk = t - toe();
    // On a circular orbit the angle from the ascending node grows linearly with time, so Kepler's
    // equation need not be solved.
    const double u = sc(m0) + n * tk;
    // The node is fixed in space, since the message sends a zero node rate; only the Earth's
    // rotation moves it in Earth-fixed coordinates. omega0 refers to the start of the week, hence
    // the term with toe.
    const double om = sc(omega0) - kOmegaE * tk - kOmegaE * toe();
    const double i = sc(i0);
    const double x = a * std::cos(u), y = a * std::sin(u);
    return {x * std::cos(om) - y * std::cos(i) * std::sin(om), x * std::sin(om) + y * std::cos(i) * std::cos(om),
            y * std::sin(i)};
  }
};

double elevation(const Vec& sat, const Vec& rx, const Geodetic& g)
{
  const double lat = g.lat * M_PI / 180, lon = g.lon * M_PI / 180;
  const Vec d{sat.x - rx.x, sat.y - rx.y, sat.z - rx.z};
  // Component of the line of sight along the local vertical; divided by its length it is the sine
  // of the elevation, returned in radians.
  const double up = std::cos(lat) * std::cos(lon) * d.x + std::cos(lat) * std::sin(lon) * d.y + std::sin(lat) * d.z;
  return std::asin(up / std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
}

// Geometric range with the Earth's rotation during the signal's flight.
double range(const Eph& e, const Vec& rx, double t)
{
  // The send time depends on the range being sought, so it starts from a 75 ms flight and is
  // refined. Satellite speed is tiny against that of light, so five passes are ample.
  double rho = 0.075 * kC;
  for (int k = 0; k < 5; ++k) {
    const Vec s = e.position(t - rho / kC);
    const double d = std::sqrt((s.x - rx.x) * (s.x - rx.x) + (s.y - rx.y) * (s.y - rx.y) + (s.z - rx.z) * (s.z - rx.z));
    // The satellite position is in the Earth-fixed frame of the send time; this term accounts for
    // the receiver turning with the Earth until reception.
    rho = d + kOmegaE * (s.x * rx.y - s.y * rx.x) / kC;
  }
  return rho;
}

// The fields add up to 488 bits, 61 bytes, and their order and widths are the message format. The
// zero eccentricity, corrections and rates match what Eph::position assumes; giving one a value
// here alone would make decoded orbits disagree with the ranges.
std::string msg1019(const Eph& e, int week)
{
  Bits b;
  b.put(1019, 12);
  b.put(e.prn, 6);
  // Ten bits hold the week modulo 1024, so week 2200 is sent as 152 and the reader must restore
  // the rest.
  b.put(week % 1024, 10);
  b.put(0, 4);   // accuracy
  b.put(1, 2);   // code on L2
  b.putSigned(0, 14);  // IDOT
  b.put(e.iode, 8);
  b.put(e.toe16, 16);  // toc
  b.putSigned(0, 8);   // af2
  b.putSigned(0, 16);  // af1
  b.putSigned(0, 22);  // af0
  b.put(e.iode, 10);   // IODC
  b.putSigned(0, 16);  // Crs
  b.putSigned(0, 16);  // delta n
  b.putSigned(e.m0, 32);
  b.putSigned(0, 16);  // Cuc
  b.put(0, 32);        // e
  b.putSigned(0, 16);  // Cus
  b.put(e.sqrtA, 32);
  b.put(e.toe16, 16);
  b.putSigned(0, 16);  // Cic
  b.putSigned(e.omega0, 32);
  b.putSigned(0, 16);  // Cis
  b.putSigned(e.i0, 32);
  b.putSigned(0, 16);  // Crc
  b.putSigned(0, 32);  // omega
  b.putSigned(0, 24);  // Omega dot
  b.putSigned(0, 8);   // TGD
  b.put(0, 6);         // health
  b.put(0, 1);
  b.put(0, 1);
  return b.bytes();
}

std::string msg1006(const Vec& p)
{
  Bits b;
  b.put(1006, 12);
  b.put(0, 12);  // station
  b.put(0, 6);   // ITRF year
  b.put(1, 1);
  b.put(0, 1);
  b.put(0, 1);
  b.put(0, 1);
  // Coordinates are in units of 0.1 mm; 38 signed bits reach about 13,700 km, beyond the Earth's
  // radius.
  b.putSigned(std::llround(p.x * 1e4), 38);
  b.put(0, 1);
  b.put(0, 1);
  b.putSigned(std::llround(p.y * 1e4), 38);
  b.put(0, 2);
  b.putSigned(std::llround(p.z * 1e4), 38);
  b.put(0, 16);  // antenna height
  return b.bytes();
}

struct Obs {
  int prn;
  double p1, l1, l2;  // metres, cycles, cycles
};

// A 64-bit header, then 125 bits per satellite. The count has 5 bits, enough for the 30 candidates
// of writeSimulatedLogs.
std::string msg1004(double tow, const std::vector<Obs>& obs)
{
  Bits b;
  b.put(1004, 12);
  b.put(0, 12);
  b.put(uint64_t(std::llround(tow * 1000)), 30);
  b.put(0, 1);  // no more messages of this epoch
  b.put(obs.size(), 5);
  b.put(0, 1);
  b.put(0, 3);
  const double unit = 299792.458;
  for (const Obs& o : obs) {
    // The pseudorange is split into whole light-milliseconds and a remainder in 0.02 m steps. For
    // 22,000,000 m that is 73 and 115,150.566 m, sent as 5757528.
    const double amb = std::floor(o.p1 / unit);
    const double pr = o.p1 - amb * unit;
    b.put(o.prn, 6);
    b.put(0, 1);
    b.put(uint64_t(std::llround(pr / 0.02)), 24);
    const double pr1 = std::llround(pr / 0.02) * 0.02 + amb * unit;  // as decoded
    // Phase is sent relative to the rounded pseudorange, since the decoder adds it back to that
    // value; using o.p1 would leak up to 1 cm of rounding into the phase. Twenty signed bits of
    // 0.5 mm reach about 262 m, which bounds the cycle offsets writeSimulatedLogs may add.
    b.putSigned(std::llround((o.l1 * kL1 - pr1) / 0.0005), 20);
    // The highest lock-time indicator, meaning long unbroken tracking.
    b.put(127, 7);
    b.put(uint64_t(amb), 8);
    b.put(180, 8);  // 45 dB-Hz
    b.put(0, 2);
    b.putSigned(0, 14);  // L2 - L1 pseudorange
    b.putSigned(std::llround((o.l2 * kL2 - pr1) / 0.0005), 20);
    b.put(127, 7);
    b.put(180, 8);
  }
  return b.bytes();
}

std::string utcText(int week, double sow)
{
  // 315964800 is the Unix time at which GPS time began. Unix time ignores leap seconds, so the
  // GPS-UTC offset is taken off by hand.
  const double unix = 315964800.0 + week * 604800.0 + sow - kGpsUtcLeap;
  const time_t whole = time_t(std::floor(unix));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%06.3f", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec + (unix - std::floor(unix)));
  return buf;
}

// --- u-blox raw base ------------------------------------------------------

void putLe(std::string& out, uint64_t v, int bytes)
{
  for (int i = 0; i < bytes; ++i)
    out += char((v >> (8 * i)) & 0xFF);
}

void putDouble(std::string& out, double v)
{
  uint64_t u;
  // Copies the bit pattern; putLe then fixes the byte order whatever the host's is.
  std::memcpy(&u, &v, 8);
  putLe(out, u, 8);
}

// A UBX frame: sync chars, class, id, length, payload, Fletcher checksum over class..payload.
std::string ubxFrame(int cls, int id, const std::string& payload)
{
  std::string body;
  body += char(cls);
  body += char(id);
  putLe(body, payload.size(), 2);
  body += payload;
  unsigned a = 0, b = 0;
  // b sums the running values of a, which makes the checksum depend on byte order. After class
  // 0x02 and id 0x15, a is 0x17 and b is 0x19.
  for (unsigned char c : body) {
    a = (a + c) & 0xFF;
    b = (b + a) & 0xFF;
  }
  return std::string("\xB5\x62", 2) + body + char(a) + char(b);
}

// UBX-RXM-RAWX: GPS L1 C/A and L2 CL of one epoch.
std::string ubxRawx(int week, double tow, const std::vector<Obs>& obs, int k)
{
  std::string p;
  putDouble(p, tow);
  putLe(p, week, 2);
  p += char(kGpsUtcLeap);
  // Counts measurements, not satellites: the loop below writes two signals of 32 bytes for each.
  putLe(p, obs.size() * 2, 1);
  p += char(0x01);  // leap seconds known
  p += char(0x01);  // message version
  putLe(p, 0, 2);
  // Lock time in milliseconds grows by one second per epoch and stops at what two bytes hold, from
  // k = 65 on. A fall would look like a loss of lock.
  const unsigned lock = unsigned(std::min(65535, 1000 + k * 1000));
  for (const Obs& o : obs)
    for (int sig : {0, 3}) {
      putDouble(p, o.p1);  // no ionosphere: one pseudorange on both frequencies
      putDouble(p, sig == 0 ? o.l1 : o.l2);
      putLe(p, 0, 4);  // Doppler 0.0f
      p += char(0);    // GPS
      p += char(o.prn);
      p += char(sig);
      p += char(0);
      putLe(p, lock, 2);
      p += char(45);    // dB-Hz
      p += char(2);     // 0.04 m
      p += char(1);     // 0.004 cycles
      p += char(1);
      p += char(0x07);  // pseudorange and phase valid, half cycle resolved
      p += char(0);
    }
  return ubxFrame(0x02, 0x15, p);
}

// The three ephemeris subframes of the GPS L1 C/A navigation message, as UBX-RXM-SFRBX
// (ten 30-bit words, each in the low bits of a 32-bit word, parity bits left 0).
std::string ubxSubframes(const Eph& e, int week, double tow)
{
  std::string out;
  for (int id = 1; id <= 3; ++id) {
    Bits b;
    // The first two words, 48 data bits, are common to the three subframes. Each branch below must
    // add exactly 192 bits to fill the other eight words, or the loop over ten words would read
    // misplaced or absent bytes.
    b.put(0x8B, 8);  // TLM preamble
    b.put(0, 16);
    // Counts units of 6 s: at tow 345600 the first subframe carries 57601.
    b.put((uint64_t(std::floor(tow / 6)) + uint64_t(id)) & 0x1FFFF, 17);  // TOW of the next subframe
    b.put(0, 2);
    b.put(id, 3);
    b.put(0, 2);
    if (id == 1) {
      b.put(week % 1024, 10);
      b.put(1, 2);  // code on L2
      b.put(0, 4);  // accuracy
      b.put(0, 6);  // health
      // The clock issue number is split into its top two bits here and its low eight further on.
      // Those eight must equal the iode of subframes 2 and 3, by which decoders tell that the
      // three belong together.
      b.put(e.iode >> 8, 2);
      b.put(0, 1);
      b.put(0, 87);
      b.putSigned(0, 8);  // TGD
      b.put(e.iode & 0xFF, 8);
      b.put(e.toe16, 16);  // toc
      b.putSigned(0, 8);
      b.putSigned(0, 16);
      b.putSigned(0, 22);
      b.put(0, 2);
    } else if (id == 2) {
      b.put(e.iode, 8);
      b.putSigned(0, 16);  // Crs
      b.putSigned(0, 16);  // delta n
      b.putSigned(e.m0, 32);
      b.putSigned(0, 16);  // Cuc
      b.put(0, 32);        // e
      b.putSigned(0, 16);  // Cus
      b.put(e.sqrtA, 32);
      b.put(e.toe16, 16);
      b.put(0, 1);
      b.put(0, 5);
      b.put(0, 2);
    } else {
      b.putSigned(0, 16);  // Cic
      b.putSigned(e.omega0, 32);
      b.putSigned(0, 16);  // Cis
      b.putSigned(e.i0, 32);
      b.putSigned(0, 16);  // Crc
      b.putSigned(0, 32);  // omega
      b.putSigned(0, 24);  // Omega dot
      b.put(e.iode, 8);
      b.putSigned(0, 14);  // IDOT
      b.put(0, 2);
    }
    const std::string& bits = b.bytes();  // 240 bits: ten words of 24 data bits
    std::string p;
    p += char(0);  // GPS
    p += char(e.prn);
    p += char(0);
    p += char(0);
    p += char(10);  // words
    p += char(0);
    p += char(0x02);
    p += char(0);
    for (int w = 0; w < 10; ++w) {
      // The uint8_t step stops bytes above 0x7F from being sign-extended into the rest of the
      // word.
      const auto byte = [&](int i) { return uint32_t(uint8_t(bits[size_t(w * 3 + i)])); };
      // Three data bytes sit above six parity bits: the first word, 0x8B0000, becomes 0x22C00000.
      putLe(p, ((byte(0) << 16) | (byte(1) << 8) | byte(2)) << 6, 4);
    }
    out += ubxFrame(0x02, 0x13, p);
  }
  return out;
}

// --- NMEA ------------------------------------------------------------------

std::string ggaSentence(double utcSeconds, const Geodetic& g)
{
  const time_t whole = time_t(std::floor(utcSeconds));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  // NMEA joins degrees and minutes: 48.8566 has 0.8566 * 60 = 51.396 minutes and prints as
  // 4851.39600000.
  const auto angle = [](double deg, int degDigits) {
    const double a = std::fabs(deg);
    int d = int(a);
    double m = (a - d) * 60;
    // Minutes that round to 60 are carried into the degrees, as a field of 60 minutes is not
    // valid.
    if (std::llround(m * 1e7) >= 600000000LL) {
      ++d;
      m = 0;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d%011.8f", degDigits, d, m);
    return std::string(buf);
  };
  char body[160];
  // Fix quality 4 stands for an RTK fixed solution.
  std::snprintf(body, sizeof body, "GPGGA,%02d%02d%05.2f,%s,%c,%s,%c,4,12,0.8,%.3f,M,0.000,M,1.0,0000", tm.tm_hour,
                tm.tm_min, tm.tm_sec + (utcSeconds - std::floor(utcSeconds)), angle(g.lat, 2).c_str(),
                g.lat < 0 ? 'S' : 'N', angle(g.lon, 3).c_str(), g.lon < 0 ? 'W' : 'E', g.h);
  // The checksum is the XOR of the characters between '$' and '*', both excluded.
  unsigned sum = 0;
  for (const char* c = body; *c; ++c)
    sum ^= unsigned(uint8_t(*c));
  char out[200];
  std::snprintf(out, sizeof out, "$%s*%02X\r\n", body, sum);
  return out;
}

}  // namespace

unsigned crc24q(const unsigned char* data, size_t n)
{
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // Bytes enter at the top of the 24-bit register. When a one is shifted out to bit 24, the XOR
    // with the polynomial clears it again through the polynomial's own top bit.
    crc ^= unsigned(data[i]) << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000)
        crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string rtcmFrame(const std::string& payload)
{
  std::string f;
  f += char(0xD3);
  // The length has ten bits, so a payload may hold at most 1023 bytes; a 1019 message of 61 starts
  // D3 00 3D.
  f += char((payload.size() >> 8) & 0x03);
  f += char(payload.size() & 0xFF);
  f += payload;
  // The CRC covers the preamble and length too, so it is taken before its own bytes are appended.
  const unsigned crc = crc24q(reinterpret_cast<const unsigned char*>(f.data()), f.size());
  f += char((crc >> 16) & 0xFF);
  f += char((crc >> 8) & 0xFF);
  f += char(crc & 0xFF);
  return f;
}

std::vector<TruthEpoch> writeSimulatedLogs(const std::string& folder, const SimOptions& o)
{
  const Vec base = ecef(o.base);
  // A constellation of six planes; the satellites above 15 degrees at the middle are kept.
  std::vector<Eph> sats;
  const double t0 = o.gpsSecondsOfWeek;
  // The ephemeris time has a 16 s step, so it lies up to 16 s before the start: 345607 gives
  // 21600, which is 345600 s.
  const int toe16 = int(std::floor(t0 / 16));
  int prn = 1;
  for (int plane = 0; plane < 6 && prn <= 32; ++plane)
    for (int slot = 0; slot < 5 && prn <= 32; ++slot, ++prn) {
      Eph e;
      e.prn = prn;
      e.toe16 = toe16;
      e.iode = 7;
      e.sqrtA = uint64_t(std::llround(std::sqrt(26559700.0) * std::pow(2.0, 19)));
      const auto sc = [](double semicircles) { return int64_t(std::llround(semicircles * std::pow(2.0, 31))); };
      // Wrapping into -1 to 1 semicircles lets the angle fit 32 signed bits; plane 5 gives 1.767,
      // stored as -0.233.
      e.omega0 = sc(std::remainder(plane / 3.0 + 0.1, 2.0));
      e.m0 = sc(std::remainder(slot * 0.4 + plane * 0.13, 2.0));
      e.i0 = sc(55.0 / 180.0);
      if (elevation(e.position(t0 + o.duration / 2), base, o.base) > 15 * M_PI / 180)
        sats.push_back(e);
    }
  if (sats.size() < 5)
    throw std::runtime_error("gnss_sim: fewer than five satellites in view");

  std::string rover, baseLog, ubx, gga;
  // Ephemerides and the base position precede the observations, so a reader going forward can use
  // the first epoch.
  for (const Eph& e : sats) {
    rover += rtcmFrame(msg1019(e, o.gpsWeek));
    baseLog += rtcmFrame(msg1019(e, o.gpsWeek));
  }
  baseLog += rtcmFrame(msg1006(base));
  std::vector<TruthEpoch> truth;
  // Both ends are included: a duration of 120 gives 121 epochs.
  for (int k = 0; k <= int(o.duration); ++k) {
    const double t = t0 + k;
    // The rover callback must be set, as calling an empty std::function throws.
    const Geodetic g = o.rover(k);
    const Vec r = ecef(g);
    std::vector<Obs> ro, bo;
    for (const Eph& e : sats) {
      const double rr = range(e, r, t), rb = range(e, base, t);
      // Whole-cycle ambiguities of their own per receiver and satellite.
      const double nr = 100 + e.prn * 7, nb = -50 + e.prn * 3;
      ro.push_back({e.prn, rr, rr / kL1 + nr, rr / kL2 + nr + 11});
      bo.push_back({e.prn, rb, rb / kL1 + nb, rb / kL2 + nb - 5});
    }
    rover += rtcmFrame(msg1004(t, ro));
    ubx += ubxRawx(o.gpsWeek, t, bo, k);
    if (k % 30 == 0)  // receivers repeat the ephemeris every 30 s
      for (const Eph& e : sats)
        ubx += ubxSubframes(e, o.gpsWeek, t);
    gga += ggaSentence(315964800.0 + o.gpsWeek * 604800.0 + t - kGpsUtcLeap, g);
    baseLog += rtcmFrame(msg1004(t, bo));
    if (k % 30 == 0)
      baseLog += rtcmFrame(msg1006(base));
    truth.push_back({utcText(o.gpsWeek, t), g});
  }
  // The folder must exist, since ofstream does not create it. Each temporary stream closes at the
  // end of its statement, before the function returns.
  std::ofstream(folder + "/RTK_0001.BIN", std::ios::binary) << rover;
  std::ofstream(folder + "/diff_data.rtcm", std::ios::binary) << baseLog;
  std::ofstream(folder + "/base.ubx", std::ios::binary) << ubx;
  std::ofstream(folder + "/gga.txt", std::ios::binary) << gga;
  return truth;
}

}  // namespace quarlis::gnsssim
