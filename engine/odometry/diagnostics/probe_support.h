#pragma once
// What the bag probes share: their number texts, forgiving bag reads, the
// first sweep's clock, and their report lines on standard output.
#include <cstddef>
#include <optional>
#include <string>

#include "engine/odometry/bag/rosbag_reader.h"

namespace talvex::probe {

// printf's "%W.Df" without the locale's decimal comma.
std::string fixed(double v, int decimals, size_t width = 0);
// The shortest text that reads back exactly, always with a decimal part or
// an exponent (10 prints as "10.0").
std::string shortest(double v);

std::optional<RosbagReader> openBag(const std::string& path);
// Reads what it can: an error of the bag itself leaves what came before it.
void readSome(RosbagReader& reader, const RosbagReader::TopicSet& topics, const RosbagReader::Handler& handler);

// The first LiDAR message's record time and the device clock offset it tells;
// decoding it must not count Livox tags for the next extraction.
struct ClockStart {
    double tStart;
    double offset = 0;
    bool seen = false;
    explicit ClockStart(double initial) : tStart(initial) {}
    void first(const RosbagReader::RawMessage& m, bool livox);
};

// One report line on standard output as soon as it is known: a probe over a
// long bag takes a while.
void printLine(const std::string& line);

}  // namespace talvex::probe
