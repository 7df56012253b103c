/*
 * Simulates the GNSS recordings that go with a scan. writeGnssSources samples a trajectory
 * callback, turns each world position into east/north/up metres about a reference point, adds
 * seeded noise, and converts the result to latitude, longitude and height. Depending on the
 * options these readings become GGA messages, NavSatFix messages, GGA text or a CSV of PPK fixes;
 * the parameters go to placement.json. Messages reach their bags as text lines piped to a Python
 * script. Errors are returned as text, an empty string meaning success, and the first one ends the
 * run with earlier outputs left in place.
 */
#include "testing/scansim/gnss.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "testing/scansim/gnss_bags_script.h"
#include "testing/scansim/random.h"

namespace quarlis::scansim {

using talvex::formatFixed;
using talvex::formatInt;
using talvex::formatShortest;
using talvex::Vec3;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// Length of one degree of latitude (first) and longitude (second), from the ellipsoid's radii of
// curvature at this latitude. At the equator that is about 110574 m and 111319 m. The second
// shrinks with the cosine towards the poles, where dividing by it stops being usable.
std::pair<double, double> metresPerDegree(double latDeg) {
    const double s = std::sin(latDeg * kDeg);
    const double W = std::sqrt(1 - 0.0066943799901413165 * s * s);
    return {6335439.3272928195 / (W * W * W) * kDeg, 6378137 / W * kDeg * std::cos(latDeg * kDeg)};
}

// The width is a minimum: longer numbers are kept whole. Zeros go in front of the whole text, sign
// included, so values should not be negative.
std::string padded(long long v, int width) {
    std::string s = formatInt(v);
    while (int(s.size()) < width) s = "0" + s;
    return s;
}

// NMEA degrees and minutes: ddmm.mmmmmmm (dddmm for longitudes).
std::string nmeaAngle(double deg, int degreeDigits) {
    // Rounding to whole units before splitting lets a carry reach the degrees, so the minutes
    // never print as 60. For 12.5 degrees, 7500000000 units give 12 and a rest of 300000000, hence
    // "1230.0000000". The sign is dropped; the caller adds the hemisphere letter.
    const long long units = std::llround(std::fabs(deg) * 60 * 1e7);  // 1e-7 minute
    const long long d = units / (60LL * 10000000), rest = units % (60LL * 10000000);
    return padded(d, degreeDigits) + padded(rest / 10000000, 2) + "." + padded(rest % 10000000, 7);
}
// The same ddmm layout as a plain number, without rounding to a fixed step: 12.5 becomes 1230.
double nmeaValue(double deg) {
    const double a = std::fabs(deg), d = std::floor(a);
    return d * 100 + (a - d) * 60;
}

// hhmmss.ss of a time of day.
std::string hhmmss(double timeOfDay, bool colons, int decimals) {
    // Only 3 selects milliseconds; any other value counts hundredths, so decimals should be 2 or
    // 3.
    const long long scale = decimals == 3 ? 1000 : 100;
    long long u = std::llround(std::fmod(timeOfDay, 86400) * double(scale));
    const long long h = u / (3600 * scale);
    u -= h * 3600 * scale;
    const long long m = u / (60 * scale);
    u -= m * 60 * scale;
    const std::string sep = colons ? ":" : "";
    // A time that rounds up to midnight gives h = 24, which the remainder turns into 00.
    return padded(h % 24, 2) + sep + padded(m, 2) + sep + padded(u / scale, 2) + "." + padded(u % scale, decimals);
}

// Year/month/day of a day count since 1970-01-01.
std::string dateText(long long days) {
    // Counts from 1 March of year 0, so that a leap day falls at the end of its year. Day 0 gives
    // era 4, yoe 369, doy 306 and mp 10, which is 1970/01/01.
    days += 719468;
    // Integer division truncates towards zero; the adjustment makes it round down for negative
    // counts.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the previous March, so they need one
    // more.
    const long long y = yoe + era * 400 + (m <= 2);
    return padded(y, 4) + "/" + padded(m, 2) + "/" + padded(d, 2);
}

// Standard deviation in metres of each horizontal axis, by GGA fix quality. It applies only when
// the options give no noise of their own.
double noiseOf(int quality) {
    switch (quality) {
        case 4: return 0.01;
        case 5: return 0.15;
        case 2: return 0.5;
        case 1: return 2.5;
        default: return 5.0;
    }
}
int satsOf(int quality) { return quality >= 4 ? (quality == 4 ? 18 : 14) : quality == 2 ? 10 : quality == 1 ? 8 : 3; }
double hdopOf(int quality) { return quality >= 4 ? (quality == 4 ? 0.7 : 0.9) : quality == 2 ? 1.2 : quality == 1 ? 1.6 : 25; }

// Runs the embedded script with mode, path and topic as its arguments and the messages on standard
// input. Its stderr is collected so that a failure can be returned with the script's own
// explanation.
std::string runScript(const std::string& mode, const std::string& path, const std::string& topic,
                      const std::string& input) {
    talvex::ChildCommand command;
    command.argv = {"/usr/bin/python3", "-c", kGnssBagsScript, mode, path, topic};
    command.stdinData = input;
    std::string err;
    command.onStderrLine = [&](const std::string& line) { err += line + "\n"; };
    const talvex::ChildResult r = talvex::runChild(command);
    if (!r.started) return "cannot start /usr/bin/python3 (install python3-rosbag)";
    if (r.exitCode != 0) return "gnss_bags.py " + mode + " failed: " + err;
    return {};
}

// Seconds and nanoseconds as two separate integers: 12.5 becomes "12 500000000". The second is not
// zero-padded, so it must not be read as a decimal fraction.
std::string recordTime(double t) {
    const long long ns = std::llround(t * 1e9);
    return formatInt(ns / 1000000000) + " " + formatInt(ns % 1000000000);
}

}  // namespace

Vec3 enuOfWorld(const GnssOptions& g, const Vec3& p) {
    // The world +x axis at bearing h: east sin h, north cos h.
    const double h = g.headingDeg * kDeg;
    // At heading 0 world +x points north and +y west; at 90, +x points east and +y north.
    return {p.x * std::sin(h) - p.y * std::cos(h), p.x * std::cos(h) + p.y * std::sin(h), p.z};
}

// Flat approximation with the degree lengths taken at the reference latitude, so it suits short
// distances. The result holds latitude in x and longitude in y, which is why enu.y goes first.
Vec3 geodeticOfWorld(const GnssOptions& g, const Vec3& p) {
    const Vec3 enu = enuOfWorld(g, p);
    const auto [mLat, mLon] = metresPerDegree(g.latitude);
    return {g.latitude + enu.y / mLat, g.longitude + enu.x / mLon, g.height + enu.z};
}

std::string ggaSentence(double timeOfDay, double lat, double lon, int quality, int sats, double hdop, double alt) {
    std::string body = "GNGGA," + hhmmss(timeOfDay, false, 2) + "," + nmeaAngle(lat, 2) + "," + (lat < 0 ? "S" : "N") +
                       "," + nmeaAngle(lon, 3) + "," + (lon < 0 ? "W" : "E") + "," + formatInt(quality) + "," +
                       padded(sats, 2) + "," + formatFixed(hdop, 1) + "," + formatFixed(alt, 3) + ",M,0.000,M,,";
    // The checksum is the XOR of the characters between "$" and "*", both excluded; a body of "AB"
    // would give 03. No line ending is added here.
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    static const char hex[] = "0123456789ABCDEF";
    return "$" + body + "*" + hex[(sum >> 4) & 15] + hex[sum & 15];
}

std::string writeGgaBag(const std::string& path, const std::string& topic, const std::vector<GgaMessage>& fixes) {
    std::string input;
    for (const GgaMessage& f : fixes) {
        // Magnitudes only, as the sign travels in the hemisphere letter: -12.5 in NMEA form is
        // sent as 1230 and S.
        const double lat = f.nmeaCoordinates ? nmeaValue(f.lat) : std::fabs(f.lat);
        const double lon = f.nmeaCoordinates ? nmeaValue(f.lon) : std::fabs(f.lon);
        input += recordTime(f.time) + " " + formatShortest(lat) + " " + (f.lat < 0 ? "S" : "N") + " " +
                 formatShortest(lon) + " " + (f.lon < 0 ? "W" : "E") + " " + formatInt(f.quality) + " " +
                 formatInt(f.sats) + " " + formatShortest(f.hdop) + " " + formatShortest(f.alt) + "\n";
    }
    return runScript("gga", path, topic, input);
}

// Unlike the GGA lines, coordinates here stay signed decimal degrees without hemisphere letters.
std::string appendNavSatFix(const std::string& path, const std::string& topic,
                            const std::vector<NavSatFixMessage>& fixes) {
    std::string input;
    for (const NavSatFixMessage& f : fixes)
        input += recordTime(f.time) + " " + formatInt(f.status) + " " + formatShortest(f.lat) + " " +
                 formatShortest(f.lon) + " " + formatShortest(f.alt) + "\n";
    return runScript("navsatfix", path, topic, input);
}

std::string writeGnssSources(const std::string& folder, const std::string& scanName, const GnssOptions& g,
                             uint64_t seed, double recordStart, double duration,
                             const std::function<Vec3(double)>& positionAt) {
    namespace fs = std::filesystem;
    // The receiver's reading at t seconds after the start, with the noise of
    // its quality; each source draws its own noise.
    auto reading = [&](double t, int quality, uint64_t stream, uint64_t i) {
        // Zero is a valid override and gives exact positions; a negative value selects the noise
        // by quality.
        const double sigma = g.noise >= 0 ? g.noise : noiseOf(quality);
        // Keyed by source and sample index, so switching one source off does not shift the noise
        // of the others.
        Rng rng(seed, 0x6e55 + stream, i);
        const Vec3 p = positionAt(t);
        const Vec3 enu = enuOfWorld(g, p);
        // Braces fix the order of the three draws from left to right, which keeps results
        // repeatable. Height gets 1.5 times the horizontal noise.
        const Vec3 noisy{enu.x + sigma * rng.normal(), enu.y + sigma * rng.normal(), enu.z + 1.5 * sigma * rng.normal()};
        const auto [mLat, mLon] = metresPerDegree(g.latitude);
        return Vec3{g.latitude + noisy.y / mLat, g.longitude + noisy.x / mLon, g.height + noisy.z};
    };
    // The small term keeps a product just below a whole number from losing its last step. Both
    // ends are sampled: 10 s at rate 5 gives 50 steps and 51 fixes. The rate must be positive.
    const long long steps = (long long)std::floor(duration * g.rate + 1e-9);
    if (g.gpsBag) {
        std::vector<GgaMessage> fixes;
        for (long long i = 0; i <= steps; ++i) {
            const double t = double(i) / g.rate;
            const Vec3 r = reading(t, g.quality, 1, uint64_t(i));
            fixes.push_back({recordStart + t, r.x, r.y, r.z, g.quality, satsOf(g.quality), hdopOf(g.quality), true});
        }
        const std::string err = writeGgaBag((fs::path(folder) / ("gps_" + scanName + ".bag")).string(), g.gpsBagTopic, fixes);
        if (!err.empty()) return err;
    }
    if (g.navSatFix) {
        std::vector<NavSatFixMessage> fixes;
        // NavSatFix status codes: 2 for quality 4 and up, 1 for differential, 0 for a plain fix,
        // -1 for no fix.
        const int status = g.quality >= 4 ? 2 : g.quality == 2 ? 1 : g.quality == 1 ? 0 : -1;
        for (long long i = 0; i <= steps; ++i) {
            const double t = double(i) / g.rate;
            const Vec3 r = reading(t, g.quality, 2, uint64_t(i));
            fixes.push_back({recordStart + t, status, r.x, r.y, r.z});
        }
        const std::string err =
            appendNavSatFix((fs::path(folder) / ("LIDAR_" + scanName + ".bag")).string(), g.navSatFixTopic, fixes);
        if (!err.empty()) return err;
    }
    if (g.ggaText) {
        std::string text;
        // One sentence per second, whatever g.rate is.
        for (long long i = 0; double(i) <= duration + 1e-9; ++i) {
            const Vec3 r = reading(double(i), g.quality, 3, uint64_t(i));
            // A positive clock offset makes the sentences show an earlier time than the recording;
            // hhmmss reduces the sum to a time of day.
            text += ggaSentence(recordStart + double(i) - g.ggaClockOffsetSeconds, r.x, r.y, g.quality,
                                satsOf(g.quality), hdopOf(g.quality), r.z) +
                    "\r\n";
        }
        if (!talvex::writeFileAtomically((fs::path(folder) / "gga.txt").string(), text)) return "cannot write gga.txt";
    }
    if (g.ppkFixes) {
        std::error_code ec;
        fs::create_directories(fs::path(folder) / "EXPORT_quarlis", ec);
        std::string text;
        for (long long i = 0; i <= steps; ++i) {
            const double t = double(i) / g.rate;
            const Vec3 r = reading(t, g.ppkQuality, 4, uint64_t(i));
            const double gpsTime = recordStart + t + g.ppkTimeShiftSeconds;
            // Splits the shifted time into date and time of day: 86401.5 gives day 1 and prints as
            // 1970/01/02T00:00:01.500Z.
            const long long day = (long long)std::floor(gpsTime / 86400);
            text += dateText(day) + "T" + hhmmss(gpsTime - double(day) * 86400, true, 3) + "Z," + formatFixed(r.x, 9) +
                    "," + formatFixed(r.y, 9) + "," + formatFixed(r.z, 4) + "," + formatInt(g.ppkQuality) + "\n";
        }
        if (!talvex::writeFileAtomically((fs::path(folder) / "EXPORT_quarlis" / "ppk_fixes.csv").string(), text))
            return "cannot write ppk_fixes.csv";
    }
    // Written whichever sources are enabled, so the reference point, heading and time shifts
    // behind the data can be looked up.
    const std::string placement =
        "{\n  \"latitude\": " + formatShortest(g.latitude) + ",\n  \"longitude\": " + formatShortest(g.longitude) +
        ",\n  \"height\": " + formatShortest(g.height) + ",\n  \"heading_deg\": " + formatShortest(g.headingDeg) +
        ",\n  \"gga_clock_offset_seconds\": " + formatShortest(g.ggaClockOffsetSeconds) +
        ",\n  \"ppk_time_shift_seconds\": " + formatShortest(g.ppkTimeShiftSeconds) +
        ",\n  \"quality\": " + formatInt(g.quality) + ",\n  \"ppk_quality\": " + formatInt(g.ppkQuality) + "\n}\n";
    if (!talvex::writeFileAtomically((fs::path(folder) / "truth" / "placement.json").string(), placement))
        return "cannot write placement.json";
    return {};
}

}  // namespace quarlis::scansim
