#pragma once
// A camera bag as the scanner writes it: four minutes, three cameras at one
// picture a second, plain chunks of about 768 KiB. `pictures` holds two sets
// of front, left and right pictures, alternated second by second.
#include <string>
#include <vector>

#include "bench/work_dir.h"
#include "engine/odometry/bag/bag_fixtures.h"
#include "testing/peers.h"

namespace quarlis::bench {

inline talvex::bagfixtures::Bytes cameraPictureMessage(uint32_t sec, const std::string& jpeg) {
    namespace bf = talvex::bagfixtures;
    talvex::ByteWriter w;
    bf::stdHeader(w, sec, 0, "camera");
    w.u32(4);
    w.text("jpeg");
    w.u32(uint32_t(jpeg.size()));
    w.text(jpeg);
    return w.buffer();
}

// Written once into the work folder as `name`; returns its path.
inline std::string writeCameraBag(const std::vector<std::string>& pictures, const std::string& name) {
    namespace bf = talvex::bagfixtures;
    const std::string cameras[3] = {"front", "left", "right"};
    std::vector<bf::Bytes> records, chunk;
    for (uint32_t c = 0; c < 3; ++c)
        records.push_back(
            bf::connectionRecord(c, "/doduz/camera_" + cameras[c] + "/compressed", "sensor_msgs/CompressedImage"));
    size_t chunkBytes = 0;
    for (uint32_t s = 0; s < 240; ++s)
        for (uint32_t c = 0; c < 3; ++c) {
            const std::string& jpeg = pictures[(s % 2) * 3 + c];
            chunk.push_back(bf::messageRecord(c, 1700000000 + s, 0, cameraPictureMessage(1700000000 + s, jpeg)));
            chunkBytes += jpeg.size();
            if (chunkBytes > 768 * 1024) {
                records.push_back(bf::chunkRecord(bf::concat(chunk)));
                chunk.clear();
                chunkBytes = 0;
            }
        }
    if (!chunk.empty()) records.push_back(bf::chunkRecord(bf::concat(chunk)));
    const bf::Bytes bag = bf::bag(records);
    const std::string file = (workDir() / name).string();
    quarlis::testing::writeFile(file, std::string(bag.begin(), bag.end()));
    return file;
}

}  // namespace quarlis::bench
