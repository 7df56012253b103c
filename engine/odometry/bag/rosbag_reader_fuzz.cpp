// Any input: the reader and decoders either deliver messages or throw their
// own errors, and every delivered message can be fetched again by its
// coordinates with exactly the same bytes. A file cut short delivers nothing
// from the record the cut falls in.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/odometry/bag/fuzz_quiet.h"
#include "engine/odometry/bag/lz4_frame.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return talvex::fuzzquiet::addCloseStderrFlag(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace talvex;
    fuzzquiet::QuietStderr quiet;
    const std::vector<uint8_t> bytes(data, data + size);
    try {
        RosbagReader reader(bytes, "fuzz.bag");
        int64_t deliveredEnd = 0;  // end of the last chunk a message came from
        reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
            deliveredEnd = std::max(deliveredEnd, m.chunkStart + m.chunkLength);
            RosMessageDecoder::decodeImu(m.bytes);
            RosMessageDecoder::decodePointCloud2(m.bytes);
            RosMessageDecoder::decodeLivoxCustomMsg(m.bytes);
            auto again = reader.readSlice(m.chunkStart, m.chunkLength, m.chunkCompressed, m.chunkSize,
                                          m.innerOffset, int64_t(m.bytes.size()));
            if (!again || !std::equal(again->begin(), again->end(), m.bytes.begin(), m.bytes.end()))
                std::abort();
        });
        const auto& losses = reader.losses();
        if (losses.fileCut() && (losses.fileCutAt > int64_t(size) || deliveredEnd > losses.fileCutAt)) std::abort();
        RosbagReader again(bytes, "fuzz.bag");
        RosMessageDecoder::readLidarBag(again);
    } catch (const RosbagReader::BagError&) {
    } catch (const LZ4::LZ4Error&) {
    }
    return 0;
}
