#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/geometry/point_cloud.h"
#include "engine/core/io/cloud_errors.h"
#include "engine/core/io/cloud_writers.h"

namespace talvex {

namespace CloudReader {
// Chooses the reader by the file name's extension (compared in lower case):
// xyz, txt, asc, pts, ply, e57, las. Anything else, "laz" and no extension
// included, throws ReadError::unsupported with the extension as written.
PointCloud read(const std::string& path);
}  // namespace CloudReader

// The whole file, mapped; FileSystemError when it cannot be opened or read.
MappedFile mapCloudFile(const std::string& path);

// A writer's output: a temporary beside the target, renamed into place by
// finish(). Creation failure throws ExportError::cannotCreateFile; a failed
// write or commit throws FileSystemError and leaves any old file as it was.
class CloudFileWriter {
public:
    explicit CloudFileWriter(const std::string& path);
    void write(const void* data, size_t size);
    void finish();

private:
    [[noreturn]] void fail();
    AtomicFile file_;
};

}  // namespace talvex
