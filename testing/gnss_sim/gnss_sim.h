#pragma once
// A GNSS simulator for post-processing tests: GPS satellites on broadcast
// orbits, a static base and a moving rover, written as the scanner writes
// them (RTCM 3: observations 1004, ephemerides 1019, base position 1006),
// plus a u-blox raw base and the rover's GGA sentences.
#include <functional>
#include <string>
#include <vector>

namespace quarlis::gnsssim {

struct Geodetic {
  double lat = 0, lon = 0, h = 0;  // degrees, metres (WGS 84)
};

struct SimOptions {
  Geodetic base{48.8566, 2.3522, 60.0};
  // The rover's position t seconds after the start.
  std::function<Geodetic(double t)> rover;
  int gpsWeek = 0;          // of the first epoch
  double gpsSecondsOfWeek = 0;
  double duration = 120;    // seconds, one epoch a second
};

struct TruthEpoch {
  std::string utc;  // "yyyy/mm/dd hh:mm:ss.000"
  Geodetic rover;
};

// Writes <folder>/RTK_0001.BIN (rover), <folder>/diff_data.rtcm (base), the
// same base as a u-blox raw log <folder>/base.ubx (UBX-RXM-RAWX and the GPS
// subframes in UBX-RXM-SFRBX) and <folder>/gga.txt (NMEA GGA of the rover's
// true path); returns the rover's true positions at each epoch.
std::vector<TruthEpoch> writeSimulatedLogs(const std::string& folder, const SimOptions& o);

// The RTCM 3 frame of a payload (preamble, length, CRC-24Q).
std::string rtcmFrame(const std::string& payload);
unsigned crc24q(const unsigned char* data, size_t n);

}  // namespace quarlis::gnsssim
