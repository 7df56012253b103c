// The image-bag index against python3-rosbag and PIL on generated bags, the
// reads of single pictures and their process-wide state, and the sample dump.
#include "engine/colour/image_bag_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/colour/image_bag_fixtures.h"
#include "talvex.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
namespace bf = bagfixtures;
using namespace imagebag;
using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// The index as it must be, from rosbag's own chunk headers and index entries
// (file order: chunk position, then offset), the message layout's published
// rules, the time rule and PIL's picture size; every message is checked
// against rosbag's own read of it. Each picture's bytes go to OUT/NNN.jpg in
// index order.
const char* kIndexPeer = R"PY(
import io, os, struct, sys
import rosbag, roslz4
from rosbag.bag import _read_header
from PIL import Image
bag_path, out = sys.argv[1], sys.argv[2]
bag = rosbag.Bag(bag_path)
conns = {c.id: c for c in bag._get_connections()}
chunks = {}
def chunk(pos):
    if pos not in chunks:
        h = bag._chunk_headers[pos]
        bag._file.seek(h.data_pos)
        data = bag._file.read(h.compressed_size)
        plain = roslz4.decompress(data) if h.compression == 'lz4' else data
        chunks[pos] = (h, plain)
    return chunks[pos]
entries = []
for c in conns.values():
    for e in bag._connection_indexes[c.id]:
        entries.append((e.chunk_pos, e.offset, c, e.time))
entries.sort(key=lambda e: (e[0], e[1]))
rows = []
for chunk_pos, offset, c, t in entries:
    if 'CompressedImage' not in c.datatype and 'image' not in c.topic.lower():
        continue
    h, plain = chunk(chunk_pos)
    f = io.BytesIO(plain)
    f.seek(offset)
    while True:
        header = _read_header(f)
        size = struct.unpack('<I', f.read(4))[0]
        if header['op'] == b'\x02':
            break
        f.seek(size, 1)
    start = f.tell()
    m = plain[start:start + size]
    n = len(m)
    if n < 16: continue
    a = struct.unpack_from('<I', m, 12)[0]
    if n < a + 20: continue
    b = struct.unpack_from('<I', m, 16 + a)[0]
    p = a + b + 20
    if n < p + 4: continue
    cl = struct.unpack_from('<I', m, p)[0]
    if cl < 5 or n < p + 4 + cl: continue
    jpeg = m[p + 4:p + 4 + cl]
    r = t.nsecs * 1e-9 + t.secs
    sec, nsec = struct.unpack_from('<II', m, 4)
    stamp = sec + nsec * 1e-9
    when = stamp if stamp > 0 and abs(stamp - r) < 5 else r
    try:
        w, hh = Image.open(io.BytesIO(jpeg)).size
    except Exception:
        w, hh = 0, 0
    low = c.topic.lower()
    cam = 'left' if 'left' in low else 'right' if 'right' in low else 'back' if 'back' in low else 'front'
    # rosbag's own read of the message must be the bytes found here
    raw = bag._reader.seek_and_read_message_data_record((chunk_pos, offset), True)
    assert raw.message[1] == m, 'message bytes differ from rosbag'
    rows.append((when, cam, w, hh, h.data_pos, h.compressed_size, 1 if h.compression == 'lz4' else 0,
                 h.uncompressed_size, start + p + 4, cl, jpeg))
rows.sort(key=lambda r: r[0])
text = '# v2 bag=%s taille=%d\n' % (os.path.basename(bag_path), os.path.getsize(bag_path))
for i, r in enumerate(rows):
    text += '%.6f %s %d %d %d %d %d %d %d %d\n' % r[:10]
    open('%s/%03d.jpg' % (out, i), 'wb').write(r[10])
open(out + '/index.txt', 'w').write(text)
print(len(rows))
)PY";

// The settings keep the scan small enough to generate once per case yet rich enough to test. The
// left camera is on in every case, and `threeCams` only adds the right one. `chunkBytes` must stay
// well below the size of all the pictures together, because the peer test fails when every picture
// falls into one chunk.
quarlis::scansim::ScanSimOptions smallScan(bool threeCams, bool lz4) {
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 2;
    o.restStartSeconds = 0.2;
    o.restEndSeconds = 0.2;
    o.pointsPerSweep = 200;
    o.cameras.enabled = true;
    o.cameras.left = true;
    o.cameras.right = threeCams;
    o.cameras.rate = 2;
    o.cameras.lz4 = lz4;
    o.cameras.chunkBytes = 12000;  // pictures of a few KB: several chunks
    // These additions are why the peer test expects `scan.images + 4` index entries and not
    // `scan.images`.
    o.cameras.oddMessages = true;
    return o;
}

// The Python script writes its own index and one JPEG per row. The engine's index file must then
// equal the script's text, and the engine's single reads must equal the script's pictures. The
// script takes chunk positions and connections from rosbag itself, so an error in the engine's bag
// parsing cannot cancel itself out.
TEST(ImageBagIndexPeer, IndexAndReadsMatchRosbag) {
    struct Case {
        const char* name;
        bool threeCams, lz4;
        double cameraClockOffset;  // seconds: 6 puts every stamp beyond the 5 s rule
    };
    // The offsets choose the branch of the time rule. At 0.25 s the stamp lies within 5 s of the
    // record time and is kept. At 6 s it is too far away and the record time is used. The cases
    // also cover both chunk encodings.
    const Case cases[] = {{"two cameras, plain chunks", false, false, 0.25},
                          {"three cameras, LZ4 chunks", true, true, 0},
                          {"three cameras, stamps 6 s off", true, false, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto o = smallScan(c.threeCams, c.lz4);
        o.cameras.clockOffset = c.cameraClockOffset;
        const auto scan = quarlis::scansim::generateScan(dir.path(), o);
        // A fatal assertion, since everything below needs the generated bag.
        ASSERT_TRUE(scan.ok) << scan.error;
        // The script opens its output files directly and does not create the folder, so it has to
        // exist before the run.
        fs::create_directories(dir.file("peer"));
        const auto peer = runPython(kIndexPeer, {scan.imageBagPath, dir.file("peer")},
                                    "python3-rosbag python3-pil");
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        const std::string expected = readFile(dir.file("peer/index.txt"));
        // The script's text goes through the engine's own parser, so `want` holds rosbag's
        // coordinates in the engine's entry type. The size in the header line comes back beside
        // the rows.
        const auto [bagSize, want] = ImageBagIndex::parse(expected);
        ASSERT_EQ(bagSize, int64_t(fs::file_size(scan.imageBagPath)));
        // Every picture plus the 5-byte one and the three odd stamps.
        ASSERT_EQ(int64_t(want.size()), scan.images + 4);

        const std::string indexPath = dir.file("IMAGE.idx");
        // The return value is the number of rows written. It is asserted before the text
        // comparison, so a failed build shows up as a wrong count first.
        ASSERT_EQ(doduz_image_bag_index(scan.imageBagPath.c_str(), indexPath.c_str()), int32_t(want.size()));
        // A comparison of the whole text, so the row order, the six decimals of the time and the
        // header line all count, not just the parsed values.
        EXPECT_EQ(readFile(indexPath), expected);

        // Guards against an empty proof: if all pictures shared one chunk, a read that ignored
        // `chunkStart` could still pass.
        bool sawDistinctChunks = false;
        for (size_t i = 0; i < want.size(); ++i) {
            const auto& e = want[i];
            SCOPED_TRACE(i);
            if (i > 0 && e.chunkStart != want[0].chunkStart) sawDistinctChunks = true;
            EXPECT_EQ(e.compressed, c.lz4);
            const std::string out = dir.file("got.jpg");
            // The coordinates come from the script's index, not the engine's, so this read is
            // tested independently of the index build.
            const int32_t n = doduz_image_bag_read(scan.imageBagPath.c_str(), e.chunkStart, e.chunkLength,
                                                   e.compressed, e.chunkSize, e.inner, e.length, out.c_str());
            // Rebuilds the script's `%03d` name for an index below 100: 7 gives 007.jpg and 12
            // gives 012.jpg.
            const std::string rosbagBytes = readFile(dir.file("peer/" + std::string(i < 10 ? "00" : "0") +
                                                              std::to_string(i) + ".jpg"));
            // A successful read returns the number of bytes written, which lets the caller tell it
            // from the 0 of a failure.
            EXPECT_EQ(n, int32_t(rosbagBytes.size()));
            EXPECT_EQ(readFile(out), rosbagBytes);
        }
        EXPECT_TRUE(sawDistinctChunks);
    }
}

// Twelve hand-made messages go in and seven entries come out. The five that are missing were left
// out for different reasons: a picture of under 5 bytes, a topic that is no image topic, a message
// under 16 bytes, and two length fields that run past the end.
TEST(ImageBagIndex, TimeRuleNamesOrderAndSkippedMessages) {
    TempDir dir;
    const bf::Bytes jpeg = fakeJpeg(640, 480);
    // Each row gives the topic's position, the record time in seconds and nanoseconds, and the
    // message, whose own stamp is the first two arguments of `pictureMessage`. Record time and
    // stamp differ only where the time rule is under test.
    std::vector<Msg> msgs = {
        {0, 100, 0, pictureMessage(100, 0, jpeg)},             // stamp = record
        {0, 110, 0, pictureMessage(0, 0, jpeg)},               // stamp 0: record time
        {0, 120, 0, pictureMessage(115, 100000000, jpeg)},     // 4.9 s away: stamp kept
        {0, 130, 0, pictureMessage(125, 0, jpeg)},             // 5 s away: record time
        {1, 140, 0, pictureMessage(140, 0, fakeJpeg(10, 20, false))},  // no frame header: 0 x 0
        {0, 140, 0, pictureMessage(140, 0, jpeg)},             // same time, later in the bag
        {0, 150, 0, pictureMessage(150, 0, {1, 2, 3, 4})},     // 4-byte picture: not indexed
        {2, 160, 0, pictureMessage(160, 0, jpeg)},             // not an image topic
        {3, 170, 0, pictureMessage(170, 0, jpeg)},             // "image" in the topic: taken
        {0, 180, 0, bf::Bytes(15, 0)},                         // shorter than 16 bytes
    };
    // The length word sits directly before the picture bytes, low byte first. Changing only its
    // low byte raises the claimed length by at most 255, so the overrun is small and a rough
    // bounds check would miss it.
    bf::Bytes lying = pictureMessage(190, 0, jpeg);
    lying[lying.size() - jpeg.size() - 4] = 0xFF;  // the byte array claims more than there is
    msgs.push_back({0, 190, 0, lying});
    bf::Bytes hugeFrameId = pictureMessage(195, 0, jpeg);
    // All four bytes of the frame id's length become 0xFF, which is 4294967295. Added to 20 in 32
    // bits this would wrap to 19 and pass a check against the message size, so the sum has to be
    // made in a wider type.
    hugeFrameId[12] = hugeFrameId[13] = hugeFrameId[14] = hugeFrameId[15] = 0xFF;
    msgs.push_back({0, 195, 0, hugeFrameId});
    const std::string bag = writeBag(dir.file("a.bag"), kTopics, msgs);

    const auto entries = ImageBagIndex::build(bag);
    struct Want {
        double time;
        const char* cam;
        int64_t w, h;
    };
    // The rows are in time order. The stamp 115.1 is kept because it is 4.9 s from record time
    // 120, while 125 against 130 is exactly 5 s and loses, as the limit is strict. The two entries
    // at 140 keep their order in the bag, so the sort must be stable. A picture without a readable
    // size stays in the index as 0 x 0.
    const Want want[] = {{100, "front", 640, 480}, {110, "front", 640, 480}, {115.1, "front", 640, 480},
                         {130, "front", 640, 480}, {140, "left", 0, 0},      {140, "front", 640, 480},
                         {170, "front", 640, 480}};
    // Fatal on a mismatch, because the loop below indexes `want` by the position in `entries`.
    ASSERT_EQ(entries.size(), std::size(want));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // A tolerance is needed because a time such as 115.1 is summed from whole seconds and
        // nanoseconds in floating point.
        EXPECT_NEAR(entries[i].time, want[i].time, 1e-6);
        EXPECT_EQ(entries[i].cam, want[i].cam);
        EXPECT_EQ(entries[i].width, want[i].w);
        EXPECT_EQ(entries[i].height, want[i].h);
        // Feeds each entry's coordinates straight back into a read, which shows that the index
        // describes ranges the reader accepts, including the picture of unknown size.
        const auto bytes = ImageBagIndex::read(bag, entries[i].chunkStart, entries[i].chunkLength,
                                               entries[i].compressed, entries[i].chunkSize, entries[i].inner,
                                               entries[i].length);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(int64_t(bytes->size()), entries[i].length);
    }
}

TEST(ImageBagIndex, CameraNamesAndJpegWalk) {
    // The pairs fix the order of the tests: "left" wins over both "back" and "right" when a topic
    // holds two of the words. Case is ignored, and a topic with none of them, even an empty one,
    // is "front".
    const std::pair<const char*, const char*> names[] = {
        {"/cam/back_left/image", "left"}, {"/CAM/RIGHT", "right"}, {"/x/Back/c", "back"},
        {"/camera/compressed", "front"}, {"/leftright", "left"}, {"", "front"}};
    for (const auto& [topic, name] : names) EXPECT_EQ(ImageBagIndex::cameraName(topic), name) << topic;

    struct Case {
        const char* name;
        bf::Bytes bytes;
        std::pair<int64_t, int64_t> want;
    };
    // Byte 11 of the fake picture is the code of its frame marker. Changing that single byte
    // alters the segment's type and leaves its length and the rest of the walk intact.
    bf::Bytes progressive = fakeJpeg(300, 200);
    progressive[11] = 0xC2;
    bf::Bytes dht = fakeJpeg(300, 200);  // a Huffman table marker (C4) is not a frame
    dht[11] = 0xC4;
    // The marker after the start of the picture has no length field. A walk that took the next two
    // bytes, FF C1, for a length would jump past the end and miss the 64 x 32 frame.
    bf::Bytes restartFirst = {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xC1, 0x00, 0x0B, 0x08, 0x00, 0x20, 0x00, 0x40, 0x01, 0, 0, 0, 0, 0};
    // The expected pair is width, then height, and 0 x 0 stands for no size found. The walk has to
    // stop at the scan and at a byte that is not a marker, not search on for something that looks
    // like a frame.
    const Case cases[] = {
        {"baseline", fakeJpeg(640, 480), {640, 480}},
        {"progressive", progressive, {300, 200}},
        {"huffman table, then scan", dht, {0, 0}},
        {"no frame before the scan", fakeJpeg(1, 1, false), {0, 0}},
        {"segment-less marker first", restartFirst, {64, 32}},
        {"too short", {0xFF, 0xD8, 0xFF, 0xC0, 0, 0, 0, 0, 0}, {0, 0}},
        {"not a marker", {0xFF, 0xD8, 0x00, 0xC0, 0, 0x0B, 8, 0, 9, 0, 9, 1, 1}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageBagIndex::jpegDimensions(c.bytes, 0, c.bytes.size()), c.want);
    }

    // Declared lengths near 2^32 must not wrap past the bounds checks.
    const bf::Bytes ok = pictureMessage(1, 0, fakeJpeg(8, 8));
    // The control: the unchanged message must be accepted, so that each refusal below is due to
    // the altered length alone.
    ASSERT_TRUE(ImageBagIndex::jpegRange(ok));
    // By the layout the peer script reads, the three length words lie at 12, 16 + a and 20 + a +
    // b, where a and b are the first two lengths. The offsets 12, 19 and 27 fit a = 3 and b = 4,
    // so every length of the message is overstated once.
    for (size_t at : {size_t(12), size_t(16 + 3), size_t(24 + 3)}) {
        bf::Bytes bad = ok;
        bad[at] = bad[at + 1] = bad[at + 2] = 0xFF;
        bad[at + 3] = 0xFF;
        EXPECT_FALSE(ImageBagIndex::jpegRange(bad)) << at;
    }
}

// The kept chunk is observed through a load counter. The reads are then given coordinates that are
// each wrong in one way, as could happen with an index that does not belong to its bag. Every one
// must end in a plain failure, in the C++ call and in the C call alike.
TEST(ImageBagIndex, ReadsCacheOneChunkAndGuardTheirCoordinates) {
    TempDir dir;
    const bf::Bytes jpeg = fakeJpeg(32, 16);
    std::vector<Msg> msgs;
    for (uint32_t i = 0; i < 3; ++i) msgs.push_back({0, 10 + i, 0, pictureMessage(10 + i, 0, jpeg)});
    // Both bags hold the same messages, so coordinates taken from one also fit the other. That
    // makes the bag's path the only thing that can tell their chunks apart.
    const std::string a = writeBag(dir.file("a.bag"), kTopics, msgs, "lz4");
    const std::string b = writeBag(dir.file("b.bag"), kTopics, msgs, "lz4");
    const auto entries = ImageBagIndex::build(a);
    ASSERT_EQ(entries.size(), 3u);
    // The size 0 and "not LZ4" cases below only mean something for a compressed chunk.
    ASSERT_TRUE(entries[0].compressed);
    auto readEntry = [](const std::string& bag, const ImageBagIndex::Entry& e) {
        return ImageBagIndex::read(bag, e.chunkStart, e.chunkLength, e.compressed, e.chunkSize, e.inner, e.length);
    };

    // The kept chunk and the counter belong to the process, so whatever an earlier test left
    // behind must go before loads are counted.
    ImageBagIndex::resetForTesting();
    ASSERT_TRUE(readEntry(a, entries[0]));
    ASSERT_TRUE(readEntry(a, entries[1]));
    EXPECT_EQ(ImageBagIndex::chunkLoadsForTesting(), 1);  // the second read sliced the kept chunk
    ASSERT_TRUE(readEntry(b, entries[1]));
    EXPECT_EQ(ImageBagIndex::chunkLoadsForTesting(), 2);  // same chunkStart, other bag

    struct Case {
        const char* name;
        ImageBagIndex::Entry e;
    };
    // Starts from a valid entry and changes one field, so a refusal can only come from that field.
    auto with = [&](auto change) {
        ImageBagIndex::Entry e = entries[2];
        change(e);
        return e;
    };
    // The limit is exact: with a chunk of 1000 bytes and `inner` 400, a length of 601 is refused
    // and 600 is accepted, as checked after the loop. A `chunkLength` of INT64_MAX would overflow
    // if it were added to `chunkStart`, and a size of 2^50 must be refused, not allocated.
    const Case bad[] = {
        {"inner -1", with([](auto& e) { e.inner = -1; })},
        {"one byte past the chunk", with([](auto& e) { e.length = e.chunkSize - e.inner + 1; })},
        {"length -1", with([](auto& e) { e.length = -1; })},
        {"compressed, size 0", with([](auto& e) { e.chunkSize = 0; })},
        {"chunk past the file", with([](auto& e) { e.chunkStart += 1000000; })},
        {"chunk length past the file", with([](auto& e) { e.chunkLength = int64_t(1) << 40; })},
        {"chunk length near 2^63", with([](auto& e) { e.chunkLength = INT64_MAX; })},
        {"negative chunk start", with([](auto& e) { e.chunkStart = -5; })},
        {"size hint far beyond the chunk", with([](auto& e) { e.chunkSize = int64_t(1) << 50; })},
        {"not LZ4", with([](auto& e) { e.chunkStart += 2; })},
    };
    const std::string out = dir.file("o.jpg");
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        // Without this reset a chunk kept from the previous case could answer the read, and the
        // bad coordinate would never reach the file.
        ImageBagIndex::resetForTesting();
        EXPECT_FALSE(readEntry(a, c.e));
        EXPECT_EQ(doduz_image_bag_read(a.c_str(), c.e.chunkStart, c.e.chunkLength, c.e.compressed, c.e.chunkSize,
                                       c.e.inner, c.e.length, out.c_str()),
                  0);
    }
    // The last byte of the chunk is still inside.
    EXPECT_TRUE(readEntry(a, with([](auto& e) { e.length = e.chunkSize - e.inner; })));
    // Nothing to write into: 0.
    EXPECT_EQ(doduz_image_bag_read(a.c_str(), entries[0].chunkStart, entries[0].chunkLength, 1, entries[0].chunkSize,
                                   entries[0].inner, entries[0].length, dir.file("no/such/dir.jpg").c_str()),
              0);
}

// Readers stay open between calls, so two things need proof: that their number is bounded, and
// that an open reader notices when its file changes underneath it.
TEST(ImageBagIndex, ReaderTableAndRewrittenBags) {
    TempDir dir;
    const bf::Bytes jpeg = fakeJpeg(32, 16);
    const std::vector<Msg> msgs = {{0, 10, 0, pictureMessage(10, 0, jpeg)}};
    std::vector<std::string> bags;
    for (int i = 0; i < 6; ++i) bags.push_back(writeBag(dir.file("b" + std::to_string(i) + ".bag"), kTopics, msgs));
    // All six bags are written from the same messages, so this one entry is valid for each of
    // them. `at(0)` throws on an empty index and so ends the test there.
    const auto e = ImageBagIndex::build(bags[0]).at(0);
    ImageBagIndex::resetForTesting();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ImageBagIndex::read(bags[size_t(i)], e.chunkStart, e.chunkLength, e.compressed, e.chunkSize, e.inner, e.length));
    // Five open bags are the most the table holds, as the next read shows.
    EXPECT_EQ(ImageBagIndex::openBagsForTesting().size(), 5u);
    ASSERT_TRUE(ImageBagIndex::read(bags[5], e.chunkStart, e.chunkLength, e.compressed, e.chunkSize, e.inner, e.length));
    // The sixth bag does not push out just the oldest one: the whole table is emptied and only the
    // new bag remains.
    EXPECT_EQ(ImageBagIndex::openBagsForTesting(), std::vector<std::string>{bags[5]});

    // The bag cut short under an open reader, then rewritten in place: no
    // fault, no stale picture.
    ASSERT_EQ(::truncate(bags[5].c_str(), 40), 0);
    // The table still holds this bag from the read above, when the file had its full length. The
    // read therefore has to go by the file's present length.
    EXPECT_FALSE(ImageBagIndex::read(bags[5], e.chunkStart, e.chunkLength, e.compressed, e.chunkSize, e.inner, e.length));
    // A picture of another size, so that bytes left over from the first version of the bag could
    // not equal it.
    const bf::Bytes other = fakeJpeg(64, 48);
    writeBag(bags[5], kTopics, {{0, 10, 0, pictureMessage(10, 0, other)}});
    // The coordinates are taken anew, since a different picture may change the lengths and
    // positions in the bag.
    const auto e2 = ImageBagIndex::build(bags[5]).at(0);
    const auto got = ImageBagIndex::read(bags[5], e2.chunkStart, e2.chunkLength, e2.compressed, e2.chunkSize, e2.inner, e2.length);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, other);
    // A missing bag.
    EXPECT_FALSE(ImageBagIndex::read(dir.file("none.bag"), 0, 1, false, 0, 0, 1));
}

TEST(ImageBagIndex, IndexFileAndItsFailures) {
    TempDir dir;
    const bf::Bytes jpeg = fakeJpeg(32, 16);
    // A bag without pictures: 0 and no file.
    const std::string none = writeBag(dir.file("none.bag"), kTopics, {{2, 1, 0, pictureMessage(1, 0, jpeg)}});
    EXPECT_EQ(doduz_image_bag_index(none.c_str(), dir.file("none.idx").c_str()), 0);
    // A return of 0 must not leave an empty index file behind that a later run could take for a
    // finished one.
    EXPECT_FALSE(fs::exists(dir.file("none.idx")));
    EXPECT_EQ(doduz_image_bag_index(dir.file("missing.bag").c_str(), dir.file("m.idx").c_str()), 0);

    // The header names the bag with its space and gives its size.
    const std::string bag = writeBag(dir.file("IMAGE_a b.bag"), kTopics,
                                     {{0, 7, 5000, pictureMessage(7, 5000, jpeg)}, {0, 8, 0, pictureMessage(0, 0, jpeg)}});
    const std::string idx = dir.file("a.idx");
    // Both messages count: the second has stamp 0 and is indexed under its record time of 8 s.
    ASSERT_EQ(doduz_image_bag_index(bag.c_str(), idx.c_str()), 2);
    const std::string text = readFile(idx);
    // The bag is named without its folder, and the name may hold a space, so a parser cannot
    // simply split this line at spaces.
    const std::string head = "# v2 bag=IMAGE_a b.bag taille=" + std::to_string(fs::file_size(bag)) + "\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The text between the header and the first space is the first row's time: 7 s and 5000 ns
    // give 7.000005, the last of the six decimals.
    EXPECT_EQ(text.substr(head.size(), text.find(' ', head.size()) - head.size()), "7.000005");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    // The appended lines fail in different ways: plain words, the right number of fields with a
    // time that is no number, and too few fields. Each must be dropped without disturbing the rows
    // before it.
    const auto [size, entries] = ImageBagIndex::parse(text + "junk line\nx 1 2 3 4 5 6 7 8 9\n1 2 3\n");
    EXPECT_EQ(size, int64_t(fs::file_size(bag)));
    // The rows read from the text must equal a fresh build, so writing and parsing lose nothing
    // here.
    EXPECT_EQ(entries, ImageBagIndex::build(bag));

    // An index path that cannot be written: 0, and the bag's index elsewhere untouched.
    EXPECT_EQ(doduz_image_bag_index(bag.c_str(), dir.file("no/such/dir/a.idx").c_str()), 0);
}

// The dump is checked by content as well as by name, since a wrong choice of picture would still
// produce well-named files.
TEST(ImageBagIndex, DumpSamplesSlicesAndNamesFiles) {
    TempDir dir;
    const bf::Bytes jpeg = fakeJpeg(32, 16);
    std::vector<Msg> msgs;
    // The topics alternate: pictures 0, 2 and 4 are from the front camera, 1 and 3 from the left
    // one. A file's name therefore also shows which kind of picture was chosen.
    for (uint32_t i = 0; i < 5; ++i) {
        bf::Bytes j = jpeg;
        // The number goes after the picture's last byte, where `back()` finds it again in the
        // dumped file.
        j.push_back(uint8_t(i));  // tell the pictures apart
        msgs.push_back({i % 2, 10 + i, 0, pictureMessage(10 + i, 0, j)});
    }
    const std::string five = writeBag(dir.file("five.bag"), kTopics, msgs);
    const std::string two = writeBag(dir.file("two.bag"), kTopics, {msgs[0], msgs[1]});
    struct Case {
        const char* name;
        std::string bag;
        int32_t n;
        std::vector<std::pair<std::string, int>> files;  // name, picture index
    };
    // The expected choices are the middles of n equal slices, (2k + 1) * count / (2n) rounded
    // down. Two of five give 5/4 = 1 and 15/4 = 3, and three of two give 0, 1 and 1. A picture
    // chosen twice is written twice under different numbers, and n = 0 acts as n = 1.
    const Case cases[] = {
        {"n = 0: the middle one", five, 0, {{"frame_front_00.jpg", 2}}},
        {"n = 1", five, 1, {{"frame_front_00.jpg", 2}}},
        {"n = 3 over two pictures", two, 3, {{"frame_front_00.jpg", 0}, {"frame_left_01.jpg", 1}, {"frame_left_02.jpg", 1}}},
        {"n = 2 over five", five, 2, {{"frame_left_00.jpg", 1}, {"frame_left_01.jpg", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder of its own that the test does not create, so the dump must make
        // it and files of another case cannot spoil the count.
        const std::string out = dir.file(std::string("out/") + c.name);
        EXPECT_EQ(doduz_dump_image_frames(c.bag.c_str(), out.c_str(), c.n), int32_t(c.files.size()));
        size_t count = 0;
        // Counting the folder's entries catches extra files, which the look-up by name below would
        // not notice.
        for (const auto& entry : fs::directory_iterator(out)) (void)entry, ++count;
        EXPECT_EQ(count, c.files.size());
        for (const auto& [name, index] : c.files) {
            const std::string got = readFile(out + "/" + name);
            // Fatal, because `back()` on an empty string is undefined.
            ASSERT_FALSE(got.empty()) << name;
            EXPECT_EQ(uint8_t(got.back()), uint8_t(index)) << name;
        }
    }
    EXPECT_EQ(doduz_dump_image_frames(dir.file("missing.bag").c_str(), dir.file("x").c_str(), 3), 0);
}

}  // namespace
}  // namespace talvex
