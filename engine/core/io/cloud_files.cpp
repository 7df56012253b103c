// The cloud readers' dispatch by extension, the cloud-file C exports, and the
// file helpers the LAS, E57 and device-map code share.
#include "engine/core/io/cloud_files.h"

#include <cerrno>
#include <cstring>

namespace talvex {

MappedFile mapCloudFile(const std::string& path) {
    MappedFile f;
    errno = 0;
    if (!f.open(path)) {
        const int e = errno;
        throw FileSystemError("Lecture impossible du fichier " + path +
                              (e != 0 ? std::string(" : ") + std::strerror(e) : std::string()));
    }
    return f;
}

CloudFileWriter::CloudFileWriter(const std::string& path) : file_(path) {
    if (!file_.ok()) throw ExportError::cannotCreateFile(path);
}

void CloudFileWriter::fail() {
    throw FileSystemError("Écriture impossible dans le fichier " + file_.path());
}

void CloudFileWriter::write(const void* data, size_t size) {
    if (!file_.write(data, size)) fail();
}

void CloudFileWriter::finish() {
    if (!file_.commit()) fail();
}

}  // namespace talvex
