// scans.bin records and the live stream from arbitrary bytes: no crash, no
// read past the input, no allocation beyond what the input can hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tools/varu/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("feed", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t off = 0; off < size;) {
        const ssize_t w = ::write(fd, data + off, size - off);
        if (w <= 0) break;
        off += size_t(w);
    }
    gorran::ScanRecord r;
    ::lseek(fd, 0, SEEK_SET);
    {
        gorran::ByteInput in(::dup(fd), true);
        try {
            while (gorran::readScanRecord(in, r)) {
            }
        } catch (const gorran::PointCountError&) {
        }
    }
    ::lseek(fd, 0, SEEK_SET);
    {
        gorran::LiveSource live(fd, nullptr);
        std::vector<gorran::ImuS> imu;
        try {
            while (live.next(r, imu)) {
            }
        } catch (const gorran::PointCountError&) {
        }
    }
    ::close(fd);
    return 0;
}
