#pragma once
// Hand-made image bags for the colour tests: every byte of the fixture is laid
// out here.
#include <string>
#include <utility>
#include <vector>

#include "engine/odometry/bag/bag_fixtures.h"
#include "testing/peers.h"

namespace talvex::imagebag {

namespace bf = bagfixtures;

inline bf::Bytes pictureMessage(uint32_t sec, uint32_t nsec, const bf::Bytes& picture, const std::string& frame = "cam") {
    ByteWriter w;
    bf::stdHeader(w, sec, nsec, frame);
    w.u32(4);
    w.text("jpeg");
    w.u32(uint32_t(picture.size()));
    w.bytes(picture.data(), picture.size());
    return w.buffer();
}

// A JPEG-looking byte run: start of image, an APP0 segment, a baseline
// start-of-frame of width x height, then the start of scan.
inline bf::Bytes fakeJpeg(uint16_t width, uint16_t height, bool withFrame = true) {
    bf::Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
    if (withFrame)
        j.insert(j.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                           uint8_t(width), 0x01, 0x01, 0x11, 0x00});
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0x56, 0xFF, 0xD9});
    return j;
}

struct Msg {
    uint32_t conn;
    uint32_t sec, nsec;
    bf::Bytes bytes;
};

inline std::string writeBag(const std::string& path, const std::vector<std::pair<std::string, std::string>>& topics,
                     const std::vector<Msg>& msgs, const std::string& compression = "none") {
    std::vector<bf::Bytes> records;
    for (uint32_t i = 0; i < topics.size(); ++i) records.push_back(bf::connectionRecord(i, topics[i].first, topics[i].second));
    for (const Msg& m : msgs) records.push_back(bf::messageRecord(m.conn, m.sec, m.nsec, m.bytes));
    const bf::Bytes bag = bf::bag({bf::chunkRecord(bf::concat(records), compression)});
    quarlis::testing::writeFile(path, std::string(bag.begin(), bag.end()));
    return path;
}

inline const std::vector<std::pair<std::string, std::string>> kTopics = {
    {"/cam/front/compressed", "sensor_msgs/CompressedImage"},
    {"/cam/back_left/image", "sensor_msgs/CompressedImage"},
    {"/status", "std_msgs/String"},
    {"/misc/image_raw", "sensor_msgs/Image"}};

}  // namespace talvex::imagebag
