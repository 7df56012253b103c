#pragma once
// GNSS sources beside a synthetic scan: the building placed on the Earth, and
// the receiver's positions along the walk written as the scanner and the
// desktop application write them.
//
//   gps_<name>.bag                GGA messages (doduz_gnss/GGA) on a topic with "gga"
//   LIDAR_<name>.bag              + sensor_msgs/NavSatFix messages, appended
//   gga.txt                       NMEA GGA sentences, 1 Hz, on the device clock
//   EXPORT_quarlis/ppk_fixes.csv  post-processed epochs, GPS time of day
//   truth/placement.json          where the world frame lies, and the clocks
//
// The world frame's origin lies at (latitude, longitude, height) and its +x
// axis points at headingDeg, clockwise from north. Positions go onto the Earth
// through the local plane of that origin (WGS 84 radii of curvature), exactly
// for a building-sized walk.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/geometry/rigid.h"

namespace quarlis::scansim {

struct GnssOptions {
    double latitude = 48.8566, longitude = 2.3522;  // degrees, of the world origin
    double height = 35.0;                            // metres
    double headingDeg = 0;                           // bearing of the world +x axis

    bool gpsBag = false;  // gps_<name>.bag
    std::string gpsBagTopic = "/gps/gga";
    bool navSatFix = false;  // NavSatFix in the LiDAR bag
    std::string navSatFixTopic = "/gps/fix";
    bool ggaText = false;               // gga.txt
    double ggaClockOffsetSeconds = 0;   // gga.txt times = recording clock - this
    bool ppkFixes = false;              // EXPORT_quarlis/ppk_fixes.csv
    double ppkTimeShiftSeconds = 18;    // PPK time of day = recording clock + this (GPS time)

    double rate = 5;     // fixes a second in the bags and the PPK file; gga.txt at 1 Hz
    int quality = 4;     // GGA quality of the real-time fixes: 4 RTK fixed, 5 float, 2 DGPS, 1 autonomous
    int ppkQuality = 4;  // quality written in the PPK file
    // Horizontal noise, metres 1 sigma (vertical 1.5 times); < 0: by quality
    // (fixed 1 cm, float 15 cm, DGPS 50 cm, autonomous 2.5 m).
    double noise = -1;
};

// East, north, up metres of a world point about the placement origin.
talvex::Vec3 enuOfWorld(const GnssOptions& g, const talvex::Vec3& world);
// Latitude, longitude (degrees) and height of a world point.
talvex::Vec3 geodeticOfWorld(const GnssOptions& g, const talvex::Vec3& world);

// One GGA message as the scanner's bag holds it.
struct GgaMessage {
    double time = 0;  // record time, seconds since 1970
    double lat = 0, lon = 0;  // degrees, signed
    double alt = 0;
    int quality = 4, sats = 18;
    double hdop = 0.7;
    bool nmeaCoordinates = true;  // ddmm.mmmm; else plain degrees
};
// A bag of GGA messages, written by Debian's python3-rosbag; the error text
// when it fails, else empty.
std::string writeGgaBag(const std::string& path, const std::string& topic, const std::vector<GgaMessage>& fixes);
// NavSatFix messages (status, lat, lon, alt at record times) appended to a bag.
struct NavSatFixMessage {
    double time = 0;
    int status = 2;
    double lat = 0, lon = 0, alt = 0;
};
std::string appendNavSatFix(const std::string& path, const std::string& topic,
                            const std::vector<NavSatFixMessage>& fixes);
// One NMEA GGA sentence with its checksum (no line break).
std::string ggaSentence(double timeOfDay, double lat, double lon, int quality, int sats, double hdop, double alt);

// The sources asked for in `g` along the sensor positions of a walk:
// positionAt(t) for t seconds after the start, recordStart the recording
// clock's first instant, duration the walk's length. Error text or empty.
std::string writeGnssSources(const std::string& folder, const std::string& scanName, const GnssOptions& g,
                             uint64_t seed, double recordStart, double duration,
                             const std::function<talvex::Vec3(double)>& positionAt);

}  // namespace quarlis::scansim
