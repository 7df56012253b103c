/*
 * Formats numbers as text, reads bags so that an exception becomes an empty result or an early
 * end, and takes the start time and clock offset from the first LiDAR message.
 */
#include "engine/odometry/diagnostics/probe_support.h"

#include <cstdio>

#include "engine/core/common/numfmt.h"
#include "engine/odometry/bag/ros_message_decoder.h"

namespace talvex::probe {

std::string fixed(double v, int decimals, size_t width) {
    std::string s = formatFixed(v, decimals);
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

std::string shortest(double v) {
    std::string s = formatShortest(v);
    // The letters let exponents, "inf" and "nan" through unchanged: "10" becomes "10.0", while
    // "1e+20" stays as it is.
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return s;
}

std::optional<RosbagReader> openBag(const std::string& path) {
    try {
        return RosbagReader(path);
    } catch (...) {
        return std::nullopt;
    }
}

void readSome(RosbagReader& reader, const RosbagReader::TopicSet& topics, const RosbagReader::Handler& handler) {
    try {
        reader.read(topics, nullptr, handler);
    } catch (...) {
    }
}

void ClockStart::first(const RosbagReader::RawMessage& m, bool livox) {
    if (seen) return;
    seen = true;
    tStart = m.timeSeconds();
    // The decoders may change this shared counter, so its value is kept here and put back after
    // the decode.
    const int64_t dropped = RosMessageDecoder::livoxTagDropped;
    const LidarScan scan = livox ? RosMessageDecoder::decodeLivoxCustomMsg(m.bytes)
                                 : RosMessageDecoder::decodePointCloud2(m.bytes);
    RosMessageDecoder::livoxTagDropped = dropped;
    // Without a readable header offset keeps its 0, though tStart is already set.
    if (RosMessageDecoder::readMessageHeader(m.bytes)) offset = RosMessageDecoder::deviceClockOffset(tStart, scan);
}

void printLine(const std::string& line) {
    std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace talvex::probe
