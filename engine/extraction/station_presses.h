#pragma once
#include <string>
#include <vector>

namespace talvex::VaruBridge {

// The STATION button presses of a scan: the second ";" field of every line of
// photos360/index.csv that reads as a finite number, in seconds, ascending,
// duplicates kept. Empty when the file is missing or not UTF-8 text.
std::vector<double> readStationPresses(const std::string& scanDir);

// "3.250,7.000,12.500": three decimals, "," between, whatever the process
// locale (the runner and the stair re-stitching split at the comma).
std::string formatStationPresses(const std::vector<double>& presses);

// Remembers `scanDir` as the current scan folder and publishes its presses to
// the VARU runner and the stair re-stitching in DODUZ_VARU_STATION_PRESSES
// (the empty text when there is none). Never fails.
void exportStationPresses(const std::string& scanDir);

}  // namespace talvex::VaruBridge
