/*
 * Writes a point cloud and optional JPEG images as one E57 file in a single forward pass. writeE57
 * first works out the size and position of the points and image blobs, because the header and the
 * XML must state offsets before those bytes are written. It then streams header, point packets,
 * blobs and XML, in that order, through PageSink, which inserts the page checksums and hands
 * finished pieces to a writer thread. The Layout built at the start is shared by the size
 * arithmetic, the XML prototype and the packing loop, so the three have to agree on fields and
 * their order.
 */
#include "engine/core/io/e57_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/core/common/binio.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/io/crc32c.h"

namespace talvex {

namespace {

constexpr const char* kNamespace = "http://www.astm.org/COMMIT/E57/2010-e57-v1.0";
// Written as the scan's own guid and as the associated guid of the images; the two must stay
// identical for the images to refer to this scan.
constexpr const char* kScanGuid = "{00000000-0000-4000-8000-000000000002}";
// Payload of a page. With the 4 checksum bytes a page takes 1024 bytes on disk, which is why
// logical and physical offsets differ after the first page.
constexpr size_t kPageData = 1020;
// Seconds from the Unix epoch to the GPS epoch, and the leap seconds since.
constexpr double kGpsEpoch = 315964800;
constexpr double kLeapSeconds = 18;

// Wraps text so that it needs no escaping. The one sequence that would end the section early,
// "]]>", is split: "]]" closes one section and ">" starts the next, so a reader joins them back
// into the original text.
std::string cdata(const std::string& value) {
    std::string out = "<![CDATA[";
    size_t start = 0;
    for (;;) {
        const size_t at = value.find("]]>", start);
        if (at == std::string::npos) break;
        out.append(value, start, at - start);
        out += "]]]]><![CDATA[>";
        start = at + 3;
    }
    out.append(value, start, std::string::npos);
    out += "]]>";
    return out;
}

// Appends indented lines to one string. It keeps no stack of open elements, so callers must pair
// open and close themselves with matching names and depths.
class Xml {
public:
    void line(int depth, const std::string& text) {
        out_.append(size_t(2 * depth), ' ');
        out_ += text;
        out_ += '\n';
    }
    void open(int depth, const std::string& name, const std::string& type, const std::string& extra = "") {
        line(depth, "<" + name + " type=\"" + type + "\"" + extra + ">");
    }
    void close(int depth, const std::string& name) { line(depth, "</" + name + ">"); }
    // Inserts v as it stands, without escaping, so it suits numbers and ready-made CDATA; free
    // text goes through text().
    void value(int depth, const std::string& name, const std::string& type, const std::string& v) {
        line(depth, "<" + name + " type=\"" + type + "\">" + v + "</" + name + ">");
    }
    void text(int depth, const std::string& name, const std::string& v) { value(depth, name, "String", cdata(v)); }
    // Drops the last newline and moves the buffer out, so this is the final call on the object.
    std::string finish() {
        if (!out_.empty() && out_.back() == '\n') out_.pop_back();
        return std::move(out_);
    }

private:
    std::string out_;
};

void writeDate(Xml& x, int depth, const std::string& name, double unixSeconds) {
    x.open(depth, name, "Structure");
    // Unix time becomes GPS time: 1700000000 - 315964800 + 18 gives 1384035218, written with three
    // decimals.
    x.value(depth + 1, "dateTimeValue", "Float", formatFixed(unixSeconds - kGpsEpoch + kLeapSeconds, 3));
    x.value(depth + 1, "isAtomicClockReferenced", "Integer", "0");
    x.close(depth, name);
}

// `origin`: where the file puts the cloud's frame; map coordinates need
// every digit, beyond the nine of the other numbers.
void writePose(Xml& x, int depth, const SE3& pose, const Vec3& origin = {}) {
    // One non-zero component switches all three coordinates to the shortest exact form. With nine
    // digits, 6543210.123 would come out as 6543210.12 and lose millimetres.
    const bool shifted = origin.x != 0 || origin.y != 0 || origin.z != 0;
    const auto coordinate = [&](double local, double o) {
        return shifted ? formatShortest(local + o) : e57Number(local);
    };
    const Quaternion q = pose.R.toQuaternion();
    x.open(depth, "pose", "Structure");
    x.open(depth + 1, "rotation", "Structure");
    x.value(depth + 2, "w", "Float", e57Number(q.w));
    x.value(depth + 2, "x", "Float", e57Number(q.x));
    x.value(depth + 2, "y", "Float", e57Number(q.y));
    x.value(depth + 2, "z", "Float", e57Number(q.z));
    x.close(depth + 1, "rotation");
    x.open(depth + 1, "translation", "Structure");
    x.value(depth + 2, "x", "Float", coordinate(pose.t.x, origin.x));
    x.value(depth + 2, "y", "Float", coordinate(pose.t.y, origin.y));
    x.value(depth + 2, "z", "Float", coordinate(pose.t.z, origin.z));
    x.close(depth + 1, "translation");
    x.close(depth, "pose");
}

// Same structure as writePose with constant values, used for the scan when the cloud has no origin
// shift.
void writeIdentityPose(Xml& x, int depth) {
    x.open(depth, "pose", "Structure");
    x.open(depth + 1, "rotation", "Structure");
    x.value(depth + 2, "w", "Float", "1");
    x.value(depth + 2, "x", "Float", "0");
    x.value(depth + 2, "y", "Float", "0");
    x.value(depth + 2, "z", "Float", "0");
    x.close(depth + 1, "rotation");
    x.open(depth + 1, "translation", "Structure");
    x.value(depth + 2, "x", "Float", "0");
    x.value(depth + 2, "y", "Float", "0");
    x.value(depth + 2, "z", "Float", "0");
    x.close(depth + 1, "translation");
    x.close(depth, "pose");
}

// The leading space lets results be chained directly after a tag name or another attribute.
std::string attr(const std::string& name, const std::string& v) { return " " + name + "=\"" + v + "\""; }

// Describes one point record and how records are grouped into packets. The defaults stand for bare
// x, y, z as three 4-byte floats; writeE57 fills in the rest, including perPacket, which must be
// non-zero before it is used as a divisor.
struct Layout {
    bool intensity = false, colour = false;
    uint32_t fields = 3;
    uint32_t recordBytes = 12;
    uint64_t perPacket = 0;
    uint64_t packetBytes(uint64_t records) const {
        // Six bytes of packet header, a 2-byte length per field, then the data, rounded up to a
        // multiple of 4. One record with intensity and colour gives 6 + 14 + 19 = 39, hence 40.
        const uint64_t raw = 6 + 2 * uint64_t(fields) + records * recordBytes;
        return (raw + 3) & ~uint64_t(3);
    }
};

// The scan's own description: names, sensor, dates and pose.
void writeScanHeader(Xml& x, const E57Meta& meta) {
    x.text(3, "guid", kScanGuid);
    x.text(3, "name", meta.name);
    if (!meta.description.empty()) x.text(3, "description", meta.description);
    if (!meta.vendor.empty()) x.text(3, "sensorVendor", meta.vendor);
    if (!meta.model.empty()) x.text(3, "sensorModel", meta.model);
    if (!meta.serial.empty()) x.text(3, "sensorSerialNumber", meta.serial);
    if (!meta.software.empty()) x.text(3, "sensorSoftwareVersion", meta.software);
    if (meta.acquisitionStart > 0) writeDate(x, 3, "acquisitionStart", meta.acquisitionStart);
    if (meta.acquisitionEnd > 0) writeDate(x, 3, "acquisitionEnd", meta.acquisitionEnd);
    // The points are stored in their local frame, so the origin goes into the scan's pose as a
    // pure translation instead of being added to the coordinates.
    if (meta.origin.x != 0 || meta.origin.y != 0 || meta.origin.z != 0) writePose(x, 3, SE3::identity(), meta.origin);
    else writeIdentityPose(x, 3);
}

// The two limit structures sit at a fixed shallow indent.
void writeLimits(Xml& x, const Layout& lay) {
    if (lay.intensity) {
        x.open(1, "intensityLimits", "Structure");
        x.value(2, "intensityMinimum", "Float", "0");
        x.value(2, "intensityMaximum", "Float", "255");
        x.close(1, "intensityLimits");
    }
    if (lay.colour) {
        x.open(1, "colorLimits", "Structure");
        for (const char* c : {"Red", "Green", "Blue"}) {
            x.value(2, std::string("color") + c + "Minimum", "Integer", "0");
            x.value(2, std::string("color") + c + "Maximum", "Integer", "255");
        }
        x.close(1, "colorLimits");
    }
}

// Declares the bounds and the record structure of the points. Minimum and maximum appear both in
// the bounds and in the prototype, and come from the same Bounds.
void writePointsNode(Xml& x, const PointCloud& cloud, const Layout& lay, const Bounds& b) {
    const char* axes[3] = {"x", "y", "z"};
    x.open(3, "cartesianBounds", "Structure");
    for (int a = 0; a < 3; ++a) {
        x.value(4, std::string(axes[a]) + "Minimum", "Float", formatShortest(b.min[a]));
        x.value(4, std::string(axes[a]) + "Maximum", "Float", formatShortest(b.max[a]));
    }
    x.close(3, "cartesianBounds");
    // The points' section starts right after the 48-byte file header. That lies within the first
    // page, where logical and physical offsets are equal, so no conversion is needed.
    x.open(3, "points", "CompressedVector",
           attr("fileOffset", "48") + attr("recordCount", formatInt((long long)cloud.count())));
    // The order of the children defines the order of the byte streams in a packet: x, y, z,
    // intensity, red, green, blue. writeE57 must pack them in the same order.
    x.open(4, "prototype", "Structure");
    const char* coords[3] = {"cartesianX", "cartesianY", "cartesianZ"};
    for (int a = 0; a < 3; ++a)
        x.line(5, std::string("<") + coords[a] + " type=\"Float\" precision=\"single\"" +
                      attr("minimum", formatShortest(b.min[a])) + attr("maximum", formatShortest(b.max[a])) +
                      "/>");
    if (lay.intensity)
        x.line(5, "<intensity type=\"Float\" precision=\"single\" minimum=\"0\" maximum=\"255\"/>");
    if (lay.colour)
        for (const char* c : {"colorRed", "colorGreen", "colorBlue"})
            x.line(5, std::string("<") + c + " type=\"Integer\" minimum=\"0\" maximum=\"255\"/>");
    x.close(4, "prototype");
    x.line(4, "<codecs type=\"Vector\" allowHeterogeneousChildren=\"1\"/>");
    x.close(3, "points");
}

// Describes image i; blobPhysical is where its blob's 16-byte header begins, while the length
// attribute counts the JPEG bytes alone.
void writeImageNode(Xml& x, const E57Image& im, size_t i, uint64_t blobPhysical, const E57Meta& meta) {
    std::string guid = "{00000000-0000-4000-8000-000000000000}";
    uint64_t serial = 4096 + i;
    // Writes the serial in hexadecimal from the last digit leftwards, stopping at the dash so the
    // group is not overrun. Image 10 has serial 4106, so its guid ends in 100A. Starting at 4096
    // keeps clear of the guids ending in 1 and 2 used for the file and the scan.
    for (size_t k = guid.size() - 2; serial != 0 && guid[k] != '-'; --k, serial >>= 4)
        guid[k] = "0123456789ABCDEF"[serial & 15];
    x.open(2, "vectorChild", "Structure");
    x.text(3, "guid", guid);
    x.text(3, "name", im.name);
    if (!im.description.empty()) x.text(3, "description", im.description);
    if (!meta.vendor.empty()) x.text(3, "sensorVendor", meta.vendor);
    if (!meta.model.empty()) x.text(3, "sensorModel", meta.model);
    if (im.time > 0) writeDate(x, 3, "acquisitionDateTime", im.time);
    x.text(3, "associatedData3DGuid", kScanGuid);
    // Uses the same origin as the scan, so images and points stay aligned after the shift.
    writePose(x, 3, im.c2w, meta.origin);
    const bool pinhole = im.representation.kind == E57Image::Representation::Kind::pinhole;
    const std::string rep = pinhole ? "pinholeRepresentation" : "sphericalRepresentation";
    x.open(3, rep, "Structure");
    x.line(4, "<jpegImage type=\"Blob\"" + attr("fileOffset", formatInt((long long)blobPhysical)) +
                  attr("length", formatInt((long long)im.jpeg.size())) + "/>");
    x.value(4, "imageWidth", "Integer", formatInt((long long)im.width));
    x.value(4, "imageHeight", "Integer", formatInt((long long)im.height));
    if (pinhole) {
        // The pixel size is fixed at 1e-06 and the focal length scaled by the same factor, so
        // their quotient gives back the focal length in pixels: 1200 pixels is written as 0.0012.
        x.value(4, "focalLength", "Float", e57Number(im.representation.focalPx * 1e-6));
        x.value(4, "pixelWidth", "Float", "1e-06");
        x.value(4, "pixelHeight", "Float", "1e-06");
        x.value(4, "principalPointX", "Float", e57Number(im.representation.cx));
        x.value(4, "principalPointY", "Float", e57Number(im.representation.cy));
    } else {
        // Angle per pixel, with the width spanning a full turn and the height half a turn; a width
        // of 4096 gives 0.00153398079. The lower limit of 1 avoids dividing by zero.
        x.value(4, "pixelWidth", "Float", e57Number(2 * M_PI / double(std::max<int64_t>(im.width, 1))));
        x.value(4, "pixelHeight", "Float", e57Number(M_PI / double(std::max<int64_t>(im.height, 1))));
    }
    x.close(3, rep);
    x.close(2, "vectorChild");
}

// Needs one entry in blobPhysical per image, in the same order. The offsets must be final by now,
// since they are printed into the text whose length the header records.
std::string buildXml(const PointCloud& cloud, const Layout& lay, const Bounds& b,
                     const std::vector<E57Image>& images, const std::vector<uint64_t>& blobPhysical,
                     const E57Meta& meta) {
    Xml x;
    x.line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    x.line(0, std::string("<e57Root type=\"Structure\" xmlns=\"") + kNamespace + "\">");
    x.text(1, "formatName", "ASTM E57 3D Imaging Data File");
    x.text(1, "guid", "{00000000-0000-4000-8000-000000000001}");
    x.value(1, "versionMajor", "Integer", "1");
    x.value(1, "versionMinor", "Integer", "0");
    x.text(1, "e57LibraryVersion", "quarlis");
    if (meta.wkt.empty()) x.line(1, "<coordinateMetadata type=\"String\"/>");
    else x.text(1, "coordinateMetadata", meta.wkt);

    x.open(1, "data3D", "Vector", attr("allowHeterogeneousChildren", "1"));
    x.open(2, "vectorChild", "Structure");
    writeScanHeader(x, meta);
    writeLimits(x, lay);
    writePointsNode(x, cloud, lay, b);
    x.close(2, "vectorChild");
    x.close(1, "data3D");

    if (images.empty()) {
        x.line(1, "<images2D type=\"Vector\" allowHeterogeneousChildren=\"1\"/>");
    } else {
        x.open(1, "images2D", "Vector", attr("allowHeterogeneousChildren", "1"));
        for (size_t i = 0; i < images.size(); ++i) writeImageNode(x, images[i], i, blobPhysical[i], meta);
        x.close(1, "images2D");
    }
    x.line(0, "</e57Root>");
    return x.finish();
}

// Copies the bytes because the target in a header buffer need not be aligned for T. They keep the
// host's order, so the format's little-endian fields rely on a little-endian host.
template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Lays logical bytes straight into their places in pages of 1020 bytes, each
// followed by its CRC-32C, most significant byte first, so that records are
// packed where they are written out. Pages are checksummed three at a time as
// soon as they are full, while still in the cache. Full pieces of 1 MiB queue
// for a thread of its own that only writes: with several pieces ready it never
// waits for the packing thread to hand one over, and the write into the page
// cache is the slower of the two. Small pieces stay in the processor's cache
// between packing and writing, and cost few page faults to set up.
class PageSink {
public:
    static constexpr size_t kPiecePages = 1024;
    static constexpr size_t kPieces = 4;

    explicit PageSink(CloudFileWriter& file) : file_(file) {
        for (auto& b : pieces_) b.resize(kPiecePages * kPhysical);
        // Piece 0 is already the current one, so only the other three start out free.
        for (size_t k = 1; k < kPieces; ++k) free_.push_back(k);
        // Started in the constructor body, when the mutex, condition variable and queues that the
        // loop uses already exist.
        writer_ = std::thread([this] { writeLoop(); });
    }
    // Stops the thread without draining the queue, which lets an exception unwind quickly. Only
    // finish() makes sure that the queued pieces have been written.
    ~PageSink() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        writer_.join();
    }
    PageSink(const PageSink&) = delete;
    PageSink& operator=(const PageSink&) = delete;

    void put(const void* data, size_t size) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const size_t take = room(size);
            std::memcpy(at(), p, take);
            advance(take);
            p += take;
            size -= take;
        }
    }
    void fill(uint8_t value, size_t size) {
        while (size > 0) {
            const size_t take = room(size);
            std::memset(at(), value, take);
            advance(take);
            size -= take;
        }
    }
    // Zero-fills the last page, writes out what is left and waits for it.
    void finish() {
        // This padding may complete the piece, in which case advance() sends it and resets fill_
        // to 0; the test below then avoids sending an empty piece.
        if (fill_ % kPageData != 0) fill(0, kPageData - fill_ % kPageData);
        if (fill_ > 0) send(fill_ / kPageData);
        std::unique_lock<std::mutex> lock(m_);
        // One piece is held as current, so three free ones mean that nothing is queued or being
        // written.
        cv_.wait(lock, [this] { return free_.size() == kPieces - 1; });
        rethrow();
    }

private:
    static constexpr size_t kPhysical = kPageData + 4;

    uint8_t* base() { return pieces_[current_].data(); }
    // Limits a copy to the rest of the current page, so data never runs into the checksum bytes.
    // The result is at least 1 when want is.
    size_t room(size_t want) const { return std::min(want, kPageData - fill_ % kPageData); }
    // Turns a logical position into a physical one: 2050 is byte 10 of page 2, at 2 * 1024 + 10 =
    // 2058.
    uint8_t* at() { return base() + fill_ / kPageData * kPhysical + fill_ % kPageData; }
    // Expects n to come from room(), so at most one page fills per call and sealing a single group
    // of three is enough.
    void advance(size_t n) {
        fill_ += n;
        if (fill_ / kPageData >= sealed_ + 3) {
            checksum(base() + sealed_ * kPhysical, 3);
            sealed_ += 3;
        }
        // A piece of 1024 pages is 341 groups of three and one page over; send() seals that last
        // one.
        if (fill_ == kPiecePages * kPageData) send(kPiecePages);
    }

    // Queues the current piece and takes a free one.
    void send(size_t pages) {
        checksum(base() + sealed_ * kPhysical, pages - sealed_);
        std::unique_lock<std::mutex> lock(m_);
        ready_.push_back({current_, pages});
        cv_.notify_all();
        // Blocks while the writer holds the other pieces, which is what bounds the memory. A
        // failure is checked before a piece is taken; after such a throw current_ still names a
        // piece already handed over, so nothing more may be put into the sink.
        cv_.wait(lock, [this] { return !free_.empty(); });
        rethrow();
        current_ = free_.front();
        free_.pop_front();
        fill_ = 0;
        sealed_ = 0;
    }

    static void seal(uint8_t* page, uint32_t crc) {
        page[kPageData] = uint8_t(crc >> 24);
        page[kPageData + 1] = uint8_t(crc >> 16);
        page[kPageData + 2] = uint8_t(crc >> 8);
        page[kPageData + 3] = uint8_t(crc);
    }

    // Three pages at a time: their checksums run side by side.
    static void checksum(uint8_t* first, size_t pages) {
        size_t k = 0;
        for (; k + 3 <= pages; k += 3) {
            uint8_t* page = first + k * kPhysical;
            uint32_t crc[3];
            crc32c3(page, page + kPhysical, page + 2 * kPhysical, kPageData, crc);
            for (size_t j = 0; j < 3; ++j) seal(page + j * kPhysical, crc[j]);
        }
        // One or two pages can remain after the groups of three. The checksum covers the 1020 data
        // bytes, not the four that hold it.
        for (; k < pages; ++k) seal(first + k * kPhysical, crc32c(first + k * kPhysical, kPageData));
    }

    // The writer's failure, once; called with the lock held.
    void rethrow() {
        if (failure_ && !reported_) {
            reported_ = true;
            std::rethrow_exception(failure_);
        }
    }

    // After a failure the pieces still queued are dropped: the file is lost.
    void writeLoop() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
            // Tested before the queue, so a stop request wins even when pieces are waiting.
            if (stop_) return;
            const Ready piece = ready_.front();
            ready_.pop_front();
            const bool skip = failure_ != nullptr;
            // The write runs without the lock so that the packing thread can go on queueing. The
            // piece belongs to this thread until its index returns to free_.
            lock.unlock();
            std::exception_ptr failed;
            if (!skip) {
                try {
                    file_.write(pieces_[piece.index].data(), piece.pages * kPhysical);
                } catch (...) {
                    // Kept in a local until the lock is held again, since failure_ is shared with
                    // the packing thread. An exception leaving the thread would end the program.
                    failed = std::current_exception();
                }
            }
            lock.lock();
            if (failed) failure_ = failed;
            // Returned even after a failure; otherwise send() or finish() would wait for ever and
            // the error would not reach the caller.
            free_.push_back(piece.index);
            cv_.notify_all();
        }
    }

    struct Ready {
        size_t index, pages;
    };

    CloudFileWriter& file_;
    std::array<std::vector<uint8_t>, kPieces> pieces_;
    size_t current_ = 0;
    size_t fill_ = 0;    // logical bytes in the current piece
    size_t sealed_ = 0;  // its pages already checksummed
    std::thread writer_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Ready> ready_;
    std::deque<size_t> free_;
    bool stop_ = false;
    std::exception_ptr failure_;
    bool reported_ = false;
};

}  // namespace

// Nine significant digits, enough to restore a float exactly, without trailing zeros: 0.5 stays
// "0.5". to_chars ignores the locale, so the decimal separator is a point, and 64 characters are
// ample for this precision.
std::string e57Number(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
    return std::string(buf, r.ptr);
}

namespace PointCloudExporter {

// Plain variant without images or metadata, so the scan gets an identity pose and an empty
// coordinate system.
void writeE57(const PointCloud& cloud, const std::string& to, bool includeIntensity,
              std::optional<RGB8> color, const WriteProgress& progress) {
    writeE57(cloud, to, includeIntensity, color, {}, E57Meta{}, progress);
}

// Throws std::invalid_argument for uneven axes before the output is opened. Writing failures
// surface as exceptions from the sink or the file.
void writeE57(const PointCloud& cloud, const std::string& to, bool includeIntensity,
              std::optional<RGB8> color, const std::vector<E57Image>& images, const E57Meta& meta,
              const WriteProgress& progress) {
    const size_t count = cloud.x.size();
    if (cloud.y.size() != count || cloud.z.size() != count)
        throw std::invalid_argument("nuage incohérent : x, y et z de longueurs différentes");
    // An attribute whose length is not the point count counts as absent.
    const bool ownColour = !cloud.red.empty() && cloud.red.size() == count && cloud.green.size() == count &&
                           cloud.blue.size() == count;
    Layout lay;
    lay.intensity = includeIntensity && !cloud.intensity.empty() && cloud.intensity.size() == count;
    // The cloud's own channels take precedence; the given colour is used only when they are absent
    // or of the wrong length.
    lay.colour = ownColour || color.has_value();
    lay.fields = 3 + (lay.intensity ? 1 : 0) + (lay.colour ? 3 : 0);
    lay.recordBytes = 12 + (lay.intensity ? 4 : 0) + (lay.colour ? 3 : 0);
    // Keeps a packet within 65000 bytes, so that its length minus one fits in 16 bits. Bare points
    // give (64994 - 6) / 12 = 5415 records and 64992 bytes; with intensity and colour it is 64980
    // / 19 = 3420 records and exactly 65000 bytes.
    lay.perPacket = (64994 - 2 * uint64_t(lay.fields)) / lay.recordBytes;

    const uint64_t n = uint64_t(cloud.count());
    // An empty cloud gets zero bounds, so the XML still has numbers to print.
    const Bounds bounds = cloud.bounds().value_or(Bounds{{0, 0, 0}, {0, 0, 0}});
    const uint64_t full = n / lay.perPacket, rest = n % lay.perPacket;
    // For 6000 bare points: one full packet of 64992 bytes and one of 585 records with 7032 bytes,
    // 72024 in total.
    const uint64_t packets = full * lay.packetBytes(lay.perPacket) + (rest ? lay.packetBytes(rest) : 0);

    std::vector<uint64_t> blobPhysical;
    // Logical position after the 48-byte file header and the 32-byte section header. The steps
    // below must mirror what is really written, or the offsets in the XML and header would point
    // to the wrong place.
    uint64_t at = 80 + packets;
    for (const E57Image& im : images) {
        blobPhysical.push_back(e57Physical(at));
        at += 16 + im.jpeg.size();
    }
    const uint64_t xmlLogical = at;
    const std::string xml = buildXml(cloud, lay, bounds, images, blobPhysical, meta);
    const uint64_t total = xmlLogical + xml.size();
    const uint64_t pages = (total + kPageData - 1) / kPageData;

    // Memory stays at the sink's four pieces whatever the cloud's size.
    CloudFileWriter file(to);
    // Declared after file, so it is destroyed first and its thread has ended before the file goes
    // away.
    PageSink sink(file);
    uint8_t head[80] = {};
    std::memcpy(head, "ASTM-E57", 8);
    put<uint32_t>(head + 8, 1);
    put<uint32_t>(head + 12, 0);
    // File size and XML offset are physical, counting checksums, whereas the XML length on the
    // line after them is logical.
    put<uint64_t>(head + 16, pages * 1024);
    put<uint64_t>(head + 24, e57Physical(xmlLogical));
    put<uint64_t>(head + 32, xml.size());
    put<uint64_t>(head + 40, 1024);
    // From here on it is the header of the points' section: its id, its length including these 32
    // bytes, the physical start of the first packet, and 0 because no index packet is written.
    head[48] = 1;
    put<uint64_t>(head + 56, 32 + packets);
    put<uint64_t>(head + 64, 80);
    put<uint64_t>(head + 72, 0);
    sink.put(head, sizeof head);

    const RGB8 fixed = color.value_or(RGB8{});
    for (uint64_t start = 0; start < n; start += lay.perPacket) {
        const uint64_t r = std::min<uint64_t>(lay.perPacket, n - start);
        const uint64_t length = lay.packetBytes(r);
        // Room for the largest case, seven fields.
        uint8_t lead[6 + 2 * 7];
        lead[0] = 1;
        lead[1] = 0;
        put<uint16_t>(lead + 2, uint16_t(length - 1));
        put<uint16_t>(lead + 4, uint16_t(lay.fields));
        uint8_t* len = lead + 6;
        // Byte length of each field's stream within this packet; at most 5415 * 4 = 21660, so 16
        // bits suffice.
        for (int a = 0; a < 3; ++a, len += 2) put<uint16_t>(len, uint16_t(r * 4));
        if (lay.intensity) put<uint16_t>(len, uint16_t(r * 4)), len += 2;
        if (lay.colour)
            for (int c = 0; c < 3; ++c, len += 2) put<uint16_t>(len, uint16_t(r));
        sink.put(lead, size_t(len - lead));
        // Within a packet the data is stored by field, not by point: the packet's x values, then
        // its y, then its z.
        for (const std::vector<float>* axis : {&cloud.x, &cloud.y, &cloud.z}) sink.put(axis->data() + start, r * 4);
        if (lay.intensity) {
            // Intensity is converted to float in small blocks on the stack, which avoids a
            // converted copy of the whole channel.
            float block[1024];
            for (uint64_t i = 0; i < r;) {
                const uint64_t m = std::min<uint64_t>(1024, r - i);
                for (uint64_t k = 0; k < m; ++k) block[k] = float(cloud.intensity[start + i + k]);
                sink.put(block, m * 4);
                i += m;
            }
        }
        if (lay.colour) {
            const std::vector<uint8_t>* channels[3] = {&cloud.red, &cloud.green, &cloud.blue};
            const uint8_t fixedValue[3] = {fixed.r, fixed.g, fixed.b};
            for (int c = 0; c < 3; ++c) {
                if (ownColour) sink.put(channels[c]->data() + start, r);
                else sink.fill(fixedValue[c], r);
            }
        }
        // The zero padding that packetBytes() counted when it rounded up to a multiple of 4.
        sink.fill(0, size_t(length - (6 + 2 * lay.fields + r * lay.recordBytes)));
        // The points account for the first half of the progress; 1.0 is reported only once the
        // file is finished. With no points the loop does not run, so n is not zero here.
        if (progress) progress(double(start + r) * 0.5 / double(n));
    }
    for (const E57Image& im : images) {
        uint8_t blob[16] = {};
        // The length includes the 16-byte header itself, matching the step used when the offsets
        // were computed.
        put<uint64_t>(blob + 8, 16 + im.jpeg.size());
        sink.put(blob, sizeof blob);
        sink.put(im.jpeg.data(), im.jpeg.size());
    }
    sink.put(xml.data(), xml.size());
    // The queue must be drained before the file is closed off, and a write failure not yet
    // reported is thrown here, so file.finish() is not reached with pieces missing.
    sink.finish();
    file.finish();
    if (progress) progress(1.0);
}

}  // namespace PointCloudExporter

}  // namespace talvex
