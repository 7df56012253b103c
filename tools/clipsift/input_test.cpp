/*
 * Drives Input::from_stream over a real two-stream video with built trailers appended, over bare
 * signatures and over a simulated 6 GiB file. Both tests go through read(), which folds the
 * samples, the model and a thrown TelemetryError into one Outcome that is compared field by field.
 * The first test varies path and bytes and repeats one case through FileSource; the second uses
 * the read log of LargeSource to show how little of a big file is touched. The tests need an
 * ffmpeg that runPeer can start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/peers.h"
#include "tools/clipsift/input.h"
#include "testing/dido_trailer/dido_trailer.h"

using namespace clipsift;
using namespace quarlis::testing::dido;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

namespace {

// camera_type (field 2) of the metadata message.
std::vector<uint8_t> modelMetadata(const std::string& model) {
    // Key 0x12 is field 2 with wire type 2, since 2 * 8 + 2 = 18. The length is written as one
    // byte, which is a complete varint only up to 127; "Insta360 X4" gives 0x12, 0x0b and 11
    // characters.
    std::vector<uint8_t> b = {0x12, uint8_t(model.size())};
    for (char c : model) b.push_back(uint8_t(c));
    return b;
}

std::vector<uint8_t> twoStreamVideo(const TempDir& dir) {
    const std::string out = dir.file("lenses.mp4");
    // The two -map options keep both generated inputs; without them ffmpeg would pick a single
    // video stream.
    auto r = runPeer({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f",
                      "lavfi", "-i", "testsrc2=size=64x48:rate=5:duration=1", "-map", "0", "-map", "1", "-c:v",
                      "mpeg4", "-y", out},
                     "ffmpeg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string bytes = readFile(out);
    EXPECT_GT(bytes.size(), 1000u);
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> withTrailer(std::vector<uint8_t> video, const std::vector<Record>& records) {
    const auto t = buildTrailer(records);
    video.insert(video.end(), t.begin(), t.end());
    return video;
}

struct Outcome {
    std::string error;  // empty on success
    bool samples = false;
    std::optional<std::string> model;
    size_t gyroSamples = 0;
};

// Only a TelemetryError becomes an outcome; an unrelated exception escapes and fails the test. The
// cancel flag stays false throughout.
Outcome read(ByteSource& src, uint64_t size, const std::string& path) {
    Outcome o;
    try {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        Input in = Input::from_stream(src, size, path, [](double) {}, cancel);
        EXPECT_EQ(in.camera_type(), "Insta360");
        o.samples = in.samples().has_value();
        o.model = in.camera_model();
        if (o.samples) {
            // at(0) needs at least one sample entry. A null result from findTag leaves gyroSamples
            // at 0.
            const TagMap& m = *in.samples()->at(0).tag_map;
            if (const TagDescription* g = findTag(m, GroupId::Gyroscope, TagId::data()))
                o.gyroSamples = std::get<std::vector<TimeVector3>>(g->value).size();
        }
    } catch (const TelemetryError& e) {
        o.error = e.what();
    }
    return o;
}

}  // namespace

// Recognition of 360 videos by extension and signature, on a real two-stream
// video with a trailer appended.
TEST(TelemetryInput, RecognisesVideos) {
    TempDir dir;
    const auto video = twoStreamVideo(dir);
    const auto imu = imuData({{0, {0, 0, 1}, {0, 0, 0}}, {5, {0, 0, 1}, {0, 0, 0}}, {10, {0, 0, 1}, {0, 0, 0}}});
    // The metadata record is listed last; the damaged copy below relies on it lying directly
    // before the 72-byte footer.
    const auto good = withTrailer(video, {{3, imu}, {1, modelMetadata("Insta360 X4")}});
    auto damaged = withTrailer(video, {{3, imu}, {1, modelMetadata("Insta360 X4")}});
    damaged[damaged.size() - 72 - 4] = 0xff;  // metadata size now runs past the trailer
    const std::string sig = "8db42d694ccc418790edff439fe026bf";
    const std::vector<uint8_t> sigOnly(sig.begin(), sig.end());
    // Holds 33 bytes: a zero, then the 32-character signature, so the data still ends with the
    // signature.
    std::vector<uint8_t> sigPlusOne(sig.size() + 1, 0);
    std::copy(sig.begin(), sig.end(), sigPlusOne.begin() + 1);

    const Outcome unsupported{"Unsupported file format", false, std::nullopt, 0};
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        std::string path;
        Outcome want;
    };
    const std::vector<uint8_t> empty;
    const Case cases[] = {
        {"dido", &good, "/scans/VID_01.dido", {"", true, "Insta360 X4", 3}},
        {"capital extension", &good, "VID_01.DIDO", {"", true, "Insta360 X4", 3}},
        {"mp4", &good, "VID_01.mp4", {"", true, "Insta360 X4", 3}},
        {"no extension", &good, "dir.d/VID_01", {"", true, "Insta360 X4", 3}},
        {"photo extension", &good, "VID_01.insp", unsupported},
        {"text extension", &good, "VID_01.txt", unsupported},
        {"damaged trailer", &damaged, "VID_01.dido", {"", false, std::nullopt, 0}},
        {"no trailer", &video, "VID_01.dido", unsupported},
        {"signature alone", &sigOnly, "x.dido", unsupported},
        // Recognised, but the footer does not fit: no samples.
        {"signature and one byte", &sigPlusOne, "x.dido", {"", false, std::nullopt, 0}},
        {"empty", &empty, "x.dido", {"File is empty or there was an error trying to load it.", false, std::nullopt, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // MemorySource only borrows the bytes, so the vectors above must outlive it.
        MemorySource src(*c.bytes);
        Outcome o = read(src, c.bytes->size(), c.path);
        EXPECT_EQ(o.error, c.want.error);
        EXPECT_EQ(o.samples, c.want.samples);
        EXPECT_EQ(o.model, c.want.model);
        EXPECT_EQ(o.gyroSamples, c.want.gyroSamples);
    }

    // The same through the file system.
    writeFile(dir.file("VID_01.dido"), std::string(good.begin(), good.end()));
    FileSource file(dir.file("VID_01.dido"));
    EXPECT_EQ(file.fileSize(), good.size());
    Outcome o = read(file, file.fileSize(), dir.file("VID_01.dido"));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.gyroSamples, 3u);
    EXPECT_THROW(FileSource(dir.file("missing.dido")), TelemetryError);
}

namespace {

// A very large file made of zeros with a trailer at its end, recording what is read.
class LargeSource : public ByteSource {
public:
    LargeSource(uint64_t size, std::vector<uint8_t> tail) : size_(size), tail_(std::move(tail)) {}
    void seek(uint64_t p) override { pos_ = p; }
    uint64_t position() const override { return pos_; }
    void read(void* into, size_t n) override {
        // Comparing n with the bytes left avoids the wraparound that pos_ + n could have. The
        // check comes before the log entry, so reads lists successful requests only.
        if (pos_ > size_ || n > size_ - pos_) throw TelemetryError::endOfData();
        reads.push_back({pos_, n});
        auto* out = static_cast<uint8_t*>(into);
        std::memset(out, 0, n);
        const uint64_t tailStart = size_ - tail_.size();
        // Overlays the part of the request that reaches into the tail. With size 100, a 10-byte
        // tail and a read of 10 bytes at 85, at runs from 90 to 94 and out[5] to out[9] receive
        // tail_[0] to tail_[4]. The tail must not be longer than size_, or tailStart would wrap.
        for (uint64_t at = std::max(pos_, tailStart); at < pos_ + n; ++at) out[at - pos_] = tail_[at - tailStart];
        pos_ += n;
    }
    std::vector<std::pair<uint64_t, size_t>> reads;

private:
    uint64_t size_, pos_ = 0;
    std::vector<uint8_t> tail_;
};

}  // namespace

TEST(TelemetryInput, DetectionWindowGrowsWithTheFile) {
    constexpr uint64_t MiB = 1 << 20, GiB = uint64_t(1) << 30;
    struct Case {
        uint64_t size, window;
    };
    // The 5, 30 and 100 GiB limits belong to the smaller window: exactly 5 GiB still gives 5 MiB,
    // one byte more gives 50 MiB. The window may exceed the file, as size 0 shows.
    const Case windows[] = {{0, 5 * MiB},           {5 * GiB, 5 * MiB},      {5 * GiB + 1, 50 * MiB},
                            {30 * GiB, 50 * MiB},   {30 * GiB + 1, 180 * MiB}, {60 * GiB + 1, 220 * MiB},
                            {100 * GiB, 220 * MiB}, {100 * GiB + 1, 500 * MiB}};
    for (const Case& c : windows) EXPECT_EQ(detectionLength(c.size), c.window) << c.size;

    // 6 GiB: the first and last 50 MiB are looked at, then only the trailer.
    const auto t = buildTrailer({{3, imuData({{7, {1, 2, 3}, {4, 5, 6}}})}});
    LargeSource src(6 * GiB, t);
    Outcome o = read(src, 6 * GiB, "big.dido");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.gyroSamples, 1u);
    // This has to be an ASSERT, because the indexing below needs both entries to exist.
    ASSERT_GE(src.reads.size(), 2u);
    EXPECT_EQ(src.reads[0], (std::pair<uint64_t, size_t>{0, 50 * MiB}));
    EXPECT_EQ(src.reads[1], (std::pair<uint64_t, size_t>{6 * GiB - 50 * MiB, 50 * MiB}));
    uint64_t trailerBytes = 0;
    // Starts at 2 to leave out the two detection windows; the rest must add up to 135 bytes.
    for (size_t i = 2; i < src.reads.size(); ++i) trailerBytes += src.reads[i].second;
    // Footer, the last record's id byte, then its header and data.
    EXPECT_EQ(trailerBytes, 72u + 1u + 6u + 56u);
}
