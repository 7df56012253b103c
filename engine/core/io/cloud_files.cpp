// The cloud readers' dispatch by extension, the cloud-file C exports, and the
// file helpers the LAS, E57 and device-map code share.
#include "engine/core/io/cloud_files.h"

#include <cerrno>
#include <cstring>

#include "engine/core/common/cstring.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/e57_reader.h"
#include "engine/core/io/e57_writer.h"
#include "engine/core/io/las_reader.h"
#include "engine/core/io/las_writer.h"
#include "engine/core/io/ply_reader.h"
#include "engine/core/io/xyz_reader.h"
#include "talvex.h"

namespace talvex {

// Maps the file and returns the mapping to the caller, who must keep it while using its bytes.
// Failure throws FileSystemError.
MappedFile mapCloudFile(const std::string& path) {
    MappedFile f;
    // Cleared first, so that a nonzero value after a failed open does not stem from an earlier
    // call. If it is still 0, the message ends with the path.
    errno = 0;
    if (!f.open(path)) {
        // Saved at once, because building the message may change errno.
        const int e = errno;
        throw FileSystemError("Lecture impossible du fichier " + path +
                              (e != 0 ? std::string(" : ") + std::strerror(e) : std::string()));
    }
    return f;
}

// A file that cannot be opened gives ExportError, while failures in later writes give
// FileSystemError, so callers can tell the two apart.
CloudFileWriter::CloudFileWriter(const std::string& path) : file_(path) {
    if (!file_.ok()) throw ExportError::cannotCreateFile(path);
}

void CloudFileWriter::fail() {
    throw FileSystemError("Écriture impossible dans le fichier " + file_.path());
}

void CloudFileWriter::write(const void* data, size_t size) {
    if (!file_.write(data, size)) fail();
}

// The result of the commit is checked like that of a write, so an error that appears only at the
// end still reaches the caller.
void CloudFileWriter::finish() {
    if (!file_.commit()) fail();
}

namespace CloudReader {

PointCloud read(const std::string& path) {
    // Only the last path component is searched for a dot: "scans.v2/site" has no extension and is
    // refused, although its directory contains a dot.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // Matching uses a lower-case copy, so "A.LAS" is read as LAS, while the error quotes the
    // extension as it was typed.
    std::string lower = ext;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if (lower == "xyz" || lower == "txt" || lower == "asc" || lower == "pts") return readXYZ(path);
    if (lower == "ply") return readPLY(path);
    if (lower == "e57") return readE57(path);
    if (lower == "las") return readLAS(path);
    throw ReadError::unsupported(ext);
}

}  // namespace CloudReader

}  // namespace talvex

using namespace talvex;

extern "C" {

int64_t doduz_open_cloud_file(const char* path) {
    try {
        return CloudStore::add(CloudReader::read(fromCString(path)));
    } catch (...) {
        return -1;
    }
}

int64_t doduz_save_cloud(int64_t h, const char* path, int32_t format, int32_t xyzMode) {
    try {
        CloudRef cloud = CloudStore::get(h);
        // An unknown handle gives -1, the same result as a failed write.
        if (!cloud) return -1;
        const std::string to = fromCString(path);
        const RGB8 fallback = RGB8::doduzDefault();
        // Every format puts a georeferenced cloud where its LAS does.
        const Vec3 offset = exportOffset(h, *cloud);
        switch (format) {
        case 3:
            PointCloudExporter::writeGaussianSplat(*cloud, to, 0.03f, 0.9f);
            break;
        case 2: {
            std::optional<RGB8> colour;
            // Stays empty for a cloud without colours, so the fallback colour is passed on only
            // when there are colours.
            if (cloud->hasColor()) colour = fallback;
            E57Meta meta;
            meta.origin = offset;
            PointCloudExporter::writeE57(*cloud, to, true, colour, {}, meta);
            break;
        }
        case 1:
            PointCloudExporter::writePLY(*cloud, to,
                                         cloud->hasColor() ? PLYAttributes::rgb(fallback) : PLYAttributes::intensity(),
                                         {}, offset);
            break;
        // Format 0 and any unlisted number end up here. Colours win over xyzMode: a coloured cloud
        // is written with RGB even in mode 0, and mode 2 asks for RGB without them. Other modes
        // write intensity.
        default: {
            XYZColumns columns = XYZColumns::xyzIntensity();
            if (cloud->hasColor() || xyzMode == 2) columns = XYZColumns::xyzRGB(fallback);
            else if (xyzMode == 0) columns = XYZColumns::xyz();
            PointCloudExporter::writeXYZ(*cloud, to, columns, {}, offset);
            break;
        }
        }
        // An empty cloud that was written returns 0, so callers should test for a negative value.
        return cloud->count();
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
