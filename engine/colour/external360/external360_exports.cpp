// C entry of the 360 camera's mount fingerprint.
#include <algorithm>

#include "engine/colour/external360/camera360_imu.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "talvex.h"

using namespace talvex;

// Hands the camera's correlation, clock offset and rotation matrix, column by column, to a C
// caller as eleven consecutive doubles, so out needs room for eleven. Returns 1 on success and 0
// for a null argument or when no fingerprint was found.
extern "C" int32_t doduz_360_empreinte(const char* bag, const char* folder, double* out) {
    if (!bag || !folder || !out) return 0;
    try {
        RosbagReader reader(bag);
        const RosMessageDecoder::LidarBag decoded = RosMessageDecoder::readLidarBag(reader);
        const auto print = External360::empreinte(folder, decoded.imu);
        if (!print) return 0;
        const double values[11] = {print->corr,   print->offset,  print->R.c0.x, print->R.c0.y,
                                   print->R.c0.z, print->R.c1.x,  print->R.c1.y, print->R.c1.z,
                                   print->R.c2.x, print->R.c2.y, print->R.c2.z};
        // Everything that can fail has run before this copy, so a 0 leaves out untouched.
        std::copy(std::begin(values), std::end(values), out);
        return 1;
    } catch (...) {
        // No C++ exception may leave through the C interface.
        return 0;
    }
}
