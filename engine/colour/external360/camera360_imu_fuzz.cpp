// Arbitrary bytes as a whole 360 video and as an imu.csv: the readers give
// samples or none, and never read or allocate past what the bytes hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/colour/external360/camera360_imu.h"

using namespace talvex::External360;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("fuzz.dido", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    double sum = 0;
    if (const auto samples = loadImuFromDidoTrailer(path))
        for (const GyroSample& s : *samples) sum += s.tMs + s.g.x + s.g.y + s.g.z;
    if (const auto samples = loadImuCsv(path))
        for (const GyroSample& s : *samples) sum += s.tMs + s.g.x;
    ::close(fd);
    return sum == 0.5 ? 1 : 0;
}
