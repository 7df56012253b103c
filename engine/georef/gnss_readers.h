#pragma once
// Readers of the GNSS positions that lie beside a scan. None throws or logs:
// a source that cannot be opened gives no fix, a record that does not parse
// is skipped.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/georef/georeference_records.h"

namespace talvex::Georeference {

// EXPORT_quarlis/ppk_fixes.csv: times are seconds of the solution's day, in
// file order (a file across midnight starts again from 0).
std::vector<Fix> readPPKFixes(const std::string& path);

// <folder>/gga.txt, NMEA GGA sentences: times of day placed within 12 hours of
// nearTime (seconds since 1970), ascending.
std::vector<Fix> readGGAText(const std::string& folder, double nearTime);

// GGA messages (topic containing "GGA", any case) of a GNSS bag, at their
// record times, ascending. A bag damaged part-way keeps the fixes before it.
std::vector<Fix> readGPSBag(const std::string& bagPath);

// sensor_msgs/NavSatFix messages of a bag, at their record times, ascending.
std::vector<Fix> readNavSatFixBag(const std::string& bagPath);

// One serialized GGA message (two strings, latitude and its hemisphere,
// longitude and its hemisphere, quality, satellites, HDOP, altitude).
std::optional<Fix> decodeGGA(std::span<const uint8_t> bytes, double time);
// One serialized sensor_msgs/NavSatFix; none without a fix.
std::optional<Fix> decodeNavSatFix(std::span<const uint8_t> bytes, double time);

}  // namespace talvex::Georeference
