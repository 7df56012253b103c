/*
 * Checks the bag reader against two sources of truth: bags written by Python's rosbag, and bags
 * put together in memory from fixture records. The Python scripts print what rosbag itself finds
 * in a bag, one item per line, and the tests parse that text and compare it with what the reader
 * delivers, counts and logs. Messages are copied out inside the handler because their bytes die
 * with it, and the copied coordinates are then fed back to readSlice. Log text is taken from
 * stderr, so a capture has to start before the read and end before its text is checked.
 */
#include "engine/odometry/bag/rosbag_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/odometry/bag/bag_fixtures.h"
#include "engine/odometry/bag/lz4_frame.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using namespace bagfixtures;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// An owning copy of one RawMessage, kept after the handler returns. The members are filled by
// position, in readAll and again in the record table test, which gives the first six and leaves
// the rest at their defaults; a change of order here must be made in both places.
struct Delivered {
    std::string topic, type;
    uint32_t sec = 0, nsec = 0;
    Bytes bytes;
    bool compressed = false;
    int64_t chunkStart = 0, chunkLength = 0, chunkSize = 0, inner = 0;
    // The connection's messageCount copied while the handler ran. The connection itself is held by
    // reference in RawMessage and its count moves on, so reading it later would give a different
    // number.
    int64_t countBefore = 0;
};

// Runs one read and returns the delivered messages in delivery order. The reader keeps its
// connections and message counts between calls, so a second call on the same reader adds to the
// counts of the first.
std::vector<Delivered> readAll(RosbagReader& r, const std::optional<RosbagReader::TopicSet>& topics = std::nullopt,
                               std::vector<double>* progress = nullptr) {
    std::vector<Delivered> out;
    // The lambda is wrapped in ProgressFn by hand because a bare lambda and nullptr have no common
    // type in a conditional expression. Without a progress vector the reader gets an empty
    // function.
    r.read(topics, progress ? RosbagReader::ProgressFn([&](double v) { progress->push_back(v); }) : nullptr,
           [&](const RosbagReader::RawMessage& m) {
               // The payload is copied here since the span points into the uncompressed chunk and
               // is valid only during this call.
               out.push_back({m.connection.topic, m.connection.messageType, m.timeSec, m.timeNSec,
                              Bytes(m.bytes.begin(), m.bytes.end()), m.chunkCompressed, m.chunkStart,
                              m.chunkLength, m.chunkSize, m.innerOffset, m.connection.messageCount});
           });
    return out;
}

Bytes bytesOfText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Renders messages as topic@seconds joined by spaces, so a message on /a at second 1 followed by
// one on /b at second 2 gives "/a@1 /b@2". Nanoseconds and payload are left out, so tests that use
// it tell messages apart by their seconds.
std::string summary(const std::vector<Delivered>& msgs) {
    std::string s;
    for (const auto& m : msgs) s += (s.empty() ? "" : " ") + m.topic + "@" + std::to_string(m.sec);
    return s;
}

// The sensor messages' definitions, so that rosbag can read its raw writes back.
const char* kPythonWriter = R"PY(
import sys, struct, random, rosbag, genpy, genpy.dynamic
HEADER = "MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n"
SEP = "=" * 80 + "\n"
DEFS = {
 'livox_ros_driver/CustomMsg': "Header header\nuint64 timebase\nuint32 point_num\nuint8 lidar_id\nuint8[3] rsvd\nCustomPoint[] points\n" + SEP + HEADER + SEP +
   "MSG: livox_ros_driver/CustomPoint\nuint32 offset_time\nfloat32 x\nfloat32 y\nfloat32 z\nuint8 reflectivity\nuint8 tag\nuint8 line\n",
 'sensor_msgs/Imu': "Header header\ngeometry_msgs/Quaternion orientation\nfloat64[9] orientation_covariance\ngeometry_msgs/Vector3 angular_velocity\nfloat64[9] angular_velocity_covariance\ngeometry_msgs/Vector3 linear_acceleration\nfloat64[9] linear_acceleration_covariance\n" + SEP + HEADER + SEP +
   "MSG: geometry_msgs/Quaternion\nfloat64 x\nfloat64 y\nfloat64 z\nfloat64 w\n" + SEP + "MSG: geometry_msgs/Vector3\nfloat64 x\nfloat64 y\nfloat64 z\n",
 'sensor_msgs/PointCloud2': "Header header\nuint32 height\nuint32 width\nPointField[] fields\nbool is_bigendian\nuint32 point_step\nuint32 row_step\nuint8[] data\nbool is_dense\n" + SEP + HEADER + SEP +
   "MSG: sensor_msgs/PointField\nuint8 INT8=1\nuint8 UINT8=2\nuint8 INT16=3\nuint8 UINT16=4\nuint8 INT32=5\nuint8 UINT32=6\nuint8 FLOAT32=7\nuint8 FLOAT64=8\nstring name\nuint32 offset\nuint8 datatype\nuint32 count\n",
}
TYPES = {name: genpy.dynamic.generate_dynamic(name, text)[name] for name, text in DEFS.items()}
def header(seq, sec, nsec, frame):
    f = frame.encode()
    return struct.pack('<IIII', seq, sec, nsec, len(f)) + f
def livox(i, sec, nsec, rnd):
    n = rnd.randint(0, 300)
    pts = b''.join(struct.pack('<IfffBBB', k * 1000, rnd.uniform(-20, 20), rnd.uniform(-20, 20), rnd.uniform(-3, 3),
                               rnd.randint(0, 255), rnd.choice([0, 0, 0, 1, 16, 5]), k % 6) for k in range(n))
    return header(i, sec, nsec, 'livox_frame') + struct.pack('<QIB3xI', sec * 10**9 + nsec, n, 0, n) + pts
def imu(i, sec, nsec, rnd):
    vals = [rnd.uniform(-1, 1) for _ in range(40)]
    return header(i, sec, nsec, 'imu_link') + struct.pack('<40d', *vals)
def cloud(i, sec, nsec, rnd):
    n = rnd.randint(0, 200)
    fields = [('x', 0, 7), ('y', 4, 7), ('z', 8, 7), ('intensity', 12, 7), ('ring', 16, 4), ('timestamp', 24, 8)]
    fb = struct.pack('<I', len(fields)) + b''.join(struct.pack('<I', len(nm)) + nm.encode() + struct.pack('<IBI', off, dt, 1) for nm, off, dt in fields)
    data = b''.join(struct.pack('<ffffHxxxxxxd', rnd.uniform(-9, 9), rnd.uniform(-9, 9), rnd.uniform(-9, 9), rnd.uniform(0, 255), k % 16, sec + k * 1e-5) for k in range(n))
    return header(i, sec, nsec, 'vanjee') + struct.pack('<II', 1, n) + fb + struct.pack('<BIII', 0, 32, 32 * n, len(data)) + data + b'\x01'
path, compression, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(11)
topics = [('/livox/lidar', 'livox_ros_driver/CustomMsg', livox), ('/livox/imu', 'sensor_msgs/Imu', imu),
          ('/vanjee_points722', 'sensor_msgs/PointCloud2', cloud), ('/other/topic', 'sensor_msgs/Imu', imu)]
with rosbag.Bag(path, 'w', compression=compression, chunk_threshold=16384) as bag:
    for i in range(count):
        topic, kind, make = topics[rnd.choice([0, 1, 1, 1, 2, 3])]
        sec, nsec = 1700000000 + i // 10, (i % 10) * 100000000 + 17
        t = TYPES[kind]
        bag.write(topic, (kind, make(i, sec, nsec, rnd), t._md5sum, None, t), genpy.Time(sec, nsec), raw=True)
with rosbag.Bag(path) as bag:
    for topic, m, t in bag.read_messages(raw=True):
        print(topic, m[0], t.secs, t.nsecs, m[1].hex())
    info = bag.get_type_and_topic_info()
    for topic, ti in sorted(info.topics.items()):
        print('TOPIC', topic, ti.msg_type, ti.message_count)
)PY";

// Turns Python's hex text back into bytes, two digits at a time: "0a10" gives 10 and 16. An empty
// string gives no bytes, a last unpaired digit is dropped, and a pair that does not start with a
// hex digit makes stoi throw.
Bytes fromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Compares a full read, the coordinates, the bag's index and the connection scan with what rosbag
// reports for the same file. Both compressions can share one folder because the compression is
// part of the file name.
TEST(RosbagReader, MatchesRosbagOnBagsItWrote) {
    TempDir dir;
    for (const char* compression : {"none", "lz4"}) {
        SCOPED_TRACE(compression);
        const std::string path = dir.file(std::string(compression) + ".bag");
        // The arguments are the output path, the compression and the number of messages. The
        // script seeds its random generator with a constant, so topics and payload sizes repeat
        // from run to run.
        auto run = runPython(kPythonWriter, {path, compression, "400"}, "python3-rosbag");
        ASSERT_EQ(run.exitCode, 0) << run.err;

        std::vector<Delivered> expected;
        // From topic to its message type and message count, filled from the TOPIC lines at the end
        // of the script's output.
        std::map<std::string, std::pair<std::string, int64_t>> topics;
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string a, b, c, d, e;
            // Both kinds of line begin with four words: a message has topic, type, seconds and
            // nanoseconds, a summary has TOPIC, topic, type and count. So d is a time in one case
            // and a count in the other, and the fifth word is read only for a message.
            f >> a >> b >> c >> d;
            if (a == "TOPIC") {
                topics[b] = {c, std::stoll(d)};
            } else {
                f >> e;
                Delivered m;
                m.topic = a, m.type = b, m.sec = uint32_t(std::stoul(c)), m.nsec = uint32_t(std::stoul(d));
                m.bytes = fromHex(e);
                expected.push_back(std::move(m));
            }
        }
        // Ties the parsed output to the count passed to the script, so that missing output cannot
        // turn the comparison below into a loop over too few messages.
        ASSERT_EQ(expected.size(), 400u);

        RosbagReader reader(path);
        std::vector<double> progress;
        const auto got = readAll(reader, std::nullopt, &progress);
        ASSERT_EQ(got.size(), expected.size());
        // Distinct chunk positions seen, to prove further down that the bag really spreads its
        // messages over several chunks.
        std::set<int64_t> chunks;
        // Comparing index by index works because the script writes with rising times, so file
        // order and rosbag's time order agree: message 23 is stamped 1700000002 s and 300000017
        // ns, message 24 is 0.1 s later.
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].topic, expected[i].topic);
            EXPECT_EQ(got[i].type, expected[i].type);
            EXPECT_EQ(got[i].sec, expected[i].sec);
            EXPECT_EQ(got[i].nsec, expected[i].nsec);
            EXPECT_TRUE(got[i].bytes == expected[i].bytes);
            EXPECT_EQ(got[i].compressed, std::string(compression) == "lz4");
            chunks.insert(got[i].chunkStart);
            // The coordinates fetch the same bytes again.
            auto slice = reader.readSlice(got[i].chunkStart, got[i].chunkLength, got[i].compressed,
                                          got[i].chunkSize, got[i].inner, int64_t(got[i].bytes.size()));
            ASSERT_TRUE(slice.has_value());
            EXPECT_TRUE(*slice == got[i].bytes);
        }
        EXPECT_GT(chunks.size(), 5u);
        ASSERT_FALSE(progress.empty());
        // The last progress value must be exactly 1, and the check after it requires that progress
        // never goes back.
        EXPECT_EQ(progress.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_FALSE(reader.losses().any());

        // The bag's own index tells the same connections and counts without
        // a read.
        RosbagReader fresh(path);
        const auto indexed = fresh.indexedConnections();
        ASSERT_TRUE(indexed.has_value());
        // A new reader is used so that its connection table starts empty. It must still be empty
        // here: indexedConnections returns its own list and registers nothing in the reader.
        EXPECT_TRUE(fresh.connections().empty());
        ASSERT_EQ(indexed->size(), topics.size());
        for (const RosbagConnection& c : *indexed) {
            SCOPED_TRACE(c.topic);
            // Has to come before the lookups below, since operator[] on the map would insert an
            // empty entry for an unknown topic instead of failing.
            ASSERT_TRUE(topics.count(c.topic));
            EXPECT_EQ(c.messageType, topics[c.topic].first);
            EXPECT_EQ(c.messageCount, topics[c.topic].second);
        }

        // Uses the reader that has already delivered the whole bag, so the counts expected below
        // come from that read; the scan itself must not add to them.
        const auto conns = reader.scanConnections();
        ASSERT_EQ(conns.size(), topics.size());
        for (size_t i = 0; i < conns.size(); ++i) {
            // The list is sorted by id, so this holds only if the ids run from 0 without gaps.
            EXPECT_EQ(conns[i].id, uint32_t(i));
            ASSERT_TRUE(topics.count(conns[i].topic)) << conns[i].topic;
            EXPECT_EQ(conns[i].messageType, topics[conns[i].topic].first);
            EXPECT_EQ(conns[i].messageCount, topics[conns[i].topic].second);
        }
    }
}

// A bag written by rosbag, with its header as a recorder leaves it until it
// closes the bag (no index position), cut at a table of offsets, and a
// recorder's file copied while a chunk is still open. For each: the messages
// of the chunks the cut leaves whole (C, from rosbag's index of the whole bag)
// and what `rosbag reindex` recovers from the same bytes (R).
const char* kPythonCutBags = R"PY(
import sys, os, struct, random, tempfile, contextlib, rosbag, rosbag.rosbag_main, genpy
from std_msgs.msg import String
folder, compression = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
full = os.path.join(folder, 'full.bag')
bag = rosbag.Bag(full, 'w', compression=compression, chunk_threshold=1024)
snapshot = None
for i in range(240):
    topic = ['/livox/lidar', '/livox/imu', '/other'][rnd.choice([0, 1, 1, 2])]
    text = ''.join(rnd.choice('abcdefgh') for _ in range(rnd.randint(0, 150)))
    bag.write(topic, String(data=text), genpy.Time(1700000000 + i // 10, (i % 10) * 100000000 + 7))
    if i == 170:
        bag._file.flush()
        snapshot = (open(full, 'rb').read(), set(c.pos for c in bag._chunks))
bag.close()
with rosbag.Bag(full) as b:
    msgs = [(topic, t.secs, t.nsecs, m[1].hex(), m[3][0]) for topic, m, t in b.read_messages(raw=True)]
    chunk_end = {pos: h.data_pos + h.compressed_size for pos, h in b._chunk_headers.items()}
    index_pos = b._index_data_pos
data = bytearray(open(full, 'rb').read())
# The header's index fields stay 0 until the recorder closes the bag.
hl = struct.unpack_from('<I', data, 13)[0]
p = 17
while p < 17 + hl:
    n = struct.unpack_from('<I', data, p)[0]
    name = bytes(data[p + 4:p + 4 + n]).split(b'=')[0]
    if name in (b'index_pos', b'conn_count', b'chunk_count'):
        data[p + 5 + len(name):p + 4 + n] = bytes(n - len(name) - 1)
    p += 4 + n
data = bytes(data)
records, p = [], 13
while p < len(data):
    h = struct.unpack_from('<I', data, p)[0]
    d = struct.unpack_from('<I', data, p + 4 + h)[0]
    records.append(p)
    p += 8 + h + d
chunks = sorted(chunk_end)
k = len(chunks) // 2
cases = [('inside the bag header', 13 + 60), ('inside a chunk header', chunks[k] + 10),
         ('inside a chunk data', (chunks[k] + chunk_end[chunks[k]]) // 2), ('just after a chunk', chunk_end[chunks[k]]),
         ('inside a chunk index record', chunk_end[chunks[k]] + 20), ('at the next chunk', chunks[k + 1]),
         ('inside the last chunk data', (chunks[-1] + chunk_end[chunks[-1]]) // 2),
         ('at the index', index_pos), ('inside the index', records[-1] + 10), ('one byte short', len(data) - 1)]
def recovered(cut):
    work = tempfile.mkdtemp(dir=folder)
    os.mkdir(os.path.join(work, 'out'))
    with open(os.path.join(work, 'x.bag'), 'wb') as f:
        f.write(cut)
    # The command `rosbag reindex -q --output-dir`, without a process per cut.
    with open(os.devnull, 'w') as quiet, contextlib.redirect_stderr(quiet), contextlib.redirect_stdout(quiet):
        rosbag.rosbag_main.reindex_cmd(['-q', '--output-dir', os.path.join(work, 'out'), os.path.join(work, 'x.bag')])
    try:
        with rosbag.Bag(os.path.join(work, 'out', 'x.bag')) as b:
            return [(topic, t.secs, t.nsecs, m[1].hex()) for topic, m, t in b.read_messages(raw=True)]
    except Exception:
        return []
def emit(name, path, cut, whole):
    with open(path, 'wb') as f:
        f.write(cut)
    print('CASE', name.replace(' ', '_'), path)
    for m in recovered(cut):
        print('R', *m)
    for m in msgs:
        if m[4] in whole:
            print('C', *m)
for i, (name, offset) in enumerate(cases):
    emit(name, os.path.join(folder, 'case%d.bag' % i), data[:offset], set(c for c in chunks if chunk_end[c] <= offset))
emit('recorder stopped with a chunk open', os.path.join(folder, 'open.bag'), snapshot[0], snapshot[1])
)PY";

// A recording stopped abruptly keeps what it wrote: the reader returns the
// messages of every chunk the cut leaves whole (topics, times, payloads), none
// from the cut record on, and says where it stopped. `rosbag reindex` on the
// same bytes recovers the same messages, except that it also drops the last
// whole chunk when the records after it are cut (its index check fails): then
// the reader has exactly that chunk's messages more.
TEST(RosbagReader, CutBagsKeepEveryWholeChunkAsRosbagReindexRecoversThem) {
    using Key = std::tuple<std::string, uint32_t, uint32_t, std::string>;
    // For each cut, the reader's messages are compared with the script's C lines (messages in
    // whole chunks) and the R lines (what reindexing recovers) are checked against the same set.
    for (const char* compression : {"none", "lz4"}) {
        SCOPED_TRACE(compression);
        // One folder per compression, because the script uses fixed file names such as full.bag
        // and case0.bag and would otherwise mix the two runs.
        TempDir dir;
        auto run = runPython(kPythonCutBags, {dir.path(), compression}, "python3-rosbag");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // One cut bag: its file, the messages rosbag recovers from it, and those lying in chunks
        // that end before the cut.
        struct Case {
            std::string name, path;
            std::vector<Key> recovered;
            std::vector<std::pair<Key, int64_t>> whole;  // with rosbag's chunk position
        };
        std::vector<Case> cases;
        std::istringstream lines(run.out);
        std::string line;
        // The output is a CASE line followed by its R and C lines, so every message line belongs
        // to the case opened last. The script replaces spaces in case names by underscores, which
        // lets the name be read as a single word.
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string kind, topic, hex;
            uint32_t sec = 0, nsec = 0;
            f >> kind;
            if (kind == "CASE") {
                cases.emplace_back();
                f >> cases.back().name >> cases.back().path;
                continue;
            }
            // Guards the calls to back() below, which would be undefined on an empty vector if a
            // message line came before the first CASE.
            ASSERT_FALSE(cases.empty());
            // Payloads are serialized strings, which begin with a four-byte length, so the hex
            // word is never empty even for an empty text. Otherwise the chunk position of a C line
            // would be read in its place.
            f >> topic >> sec >> nsec >> hex;
            int64_t chunk = 0;
            if (kind == "C") f >> chunk;
            const Key key{topic, sec, nsec, hex};
            if (kind == "R") cases.back().recovered.push_back(key);
            else cases.back().whole.push_back({key, chunk});
        }
        // Ten cut offsets from the script's table and the copy taken while a chunk was open.
        ASSERT_EQ(cases.size(), 11u);
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            testing::internal::CaptureStderr();
            std::vector<Key> got;
            RosbagReader reader(c.path);
            // A cut file is not an error for read: it must return normally and report the cut
            // through losses().
            EXPECT_NO_THROW(reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
                std::string hex;
                for (uint8_t b : m.bytes) {
                    static const char* digits = "0123456789abcdef";
                    // Lower-case digits, high half first, to match Python's hex(): byte 0xA3 gives
                    // "a3".
                    hex += digits[b >> 4];
                    hex += digits[b & 15];
                }
                got.push_back({m.connection.topic, m.timeSec, m.timeNSec, hex});
            }));
            const std::string log = testing::internal::GetCapturedStderr();

            // Two accepted results for reindexing: all whole chunks, or all but the one placed
            // last in the file.
            std::vector<Key> whole, wholeButLast;
            // Stays at -1 when the cut leaves no whole chunk, as inside the bag header; both lists
            // are then empty and the reader must deliver nothing.
            int64_t lastChunk = -1;
            for (const auto& [key, chunk] : c.whole) lastChunk = std::max(lastChunk, chunk);
            for (const auto& [key, chunk] : c.whole) {
                whole.push_back(key);
                if (chunk != lastChunk) wholeButLast.push_back(key);
            }
            // Sorting makes the comparison independent of order, since rosbag returns messages by
            // time and the reader by file position. Repeated messages are kept, so one delivered
            // twice would still show.
            std::sort(got.begin(), got.end());
            std::sort(whole.begin(), whole.end());
            std::sort(wholeButLast.begin(), wholeButLast.end());
            std::sort(c.recovered.begin(), c.recovered.end());
            // Checked apart from the contents because a failed comparison of the vectors below
            // prints no numbers.
            EXPECT_EQ(got.size(), whole.size());
            EXPECT_TRUE(got == whole);
            EXPECT_TRUE(c.recovered == whole || c.recovered == wholeButLast)
                << c.recovered.size() << " recovered by rosbag, " << whole.size() << " in whole chunks";
            // A cut between two records leaves nothing to tell it from a whole file.
            const bool boundary =
                c.name == "just_after_a_chunk" || c.name == "at_the_next_chunk" || c.name == "at_the_index";
            // The reader must report a cut exactly when the file does not end between two records,
            // and the log line tested further down follows the same condition.
            EXPECT_EQ(reader.losses().fileCut(), !boundary);
            // A recording never closed has no index to count from.
            EXPECT_FALSE(reader.indexedConnections().has_value());
            EXPECT_EQ(log.find("fichier coupé avant sa fin") != std::string::npos, !boundary) << log;
            // Prints both counts to show where reindexing recovers less than the reader; nothing
            // is checked here.
            std::printf("%s %-40s reader %3zu, rosbag reindex %3zu\n", compression, c.name.c_str(), got.size(),
                        c.recovered.size());
        }
    }
}

// A chunk whose compression the reader does not handle must cost its messages and nothing else:
// the read completes, the loss is counted and logged, and progress and connections go on.
TEST(RosbagReader, Bz2ChunksAreSkippedAndReportedAsLost) {
    TempDir dir;
    const std::string path = dir.file("bz2.bag");
    auto run = runPython(kPythonWriter, {path, "bz2", "120"}, "python3-rosbag");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    RosbagReader reader(path);
    std::vector<double> progress;
    testing::internal::CaptureStderr();
    const auto got = readAll(reader, std::nullopt, &progress);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    // Counted per chunk, while the list of compression names checked next holds "bz2" a single
    // time however many chunks were skipped.
    EXPECT_GT(reader.losses().unhandledChunks, 1);
    EXPECT_EQ(reader.losses().compressions, std::vector<std::string>{"bz2"});
    EXPECT_NE(log.find(path), std::string::npos) << log;
    EXPECT_NE(log.find("bz2"), std::string::npos) << log;
    // Progress still moves past the skipped chunks.
    EXPECT_GT(progress.size(), 2u);
    // The final value is 1 whatever happened, so the one before it is examined: it shows that
    // progress advanced through the file although no message was delivered.
    EXPECT_GT(progress[progress.size() - 2], 0.3);
    // The top-level connection records at the end still register every topic.
    EXPECT_EQ(reader.connections().size(), 4u);
}

// The version line is 13 bytes long. A file holding just that line is refused, and one with a
// single byte more opens.
TEST(RosbagReader, OpeningChecksTheVersionLine) {
    const std::string magic = "#ROSBAG V2.0\n";
    EXPECT_THROW(RosbagReader(Bytes(magic.begin(), magic.end()), "13"), RosbagReader::BagError);
    // Fourteen bytes, so the length is sufficient and the version digits alone cause the refusal.
    EXPECT_THROW(RosbagReader(bytesOfText("#ROSBAG V1.2\n "), "old"), RosbagReader::BagError);
    try {
        RosbagReader(Bytes{}, "empty");
        FAIL();
    } catch (const RosbagReader::BagError& e) {
        // Kind and text are both checked, as callers can branch on the first and show the second.
        EXPECT_EQ(e.kind(), RosbagReader::BagError::Kind::badMagic);
        EXPECT_STREQ(e.what(), "Fichier ROS bag invalide (magic absent)");
    }
    // A file that cannot be opened is a system error, kept distinct from a file that opens but is
    // not a bag.
    EXPECT_THROW(RosbagReader("/nonexistent/x.bag"), std::system_error);

    // One byte past the version line: an empty bag, progress called once with 1.
    Bytes one(magic.begin(), magic.end());
    one.push_back(0);
    RosbagReader r(one, "14");
    std::vector<double> progress;
    EXPECT_TRUE(readAll(r, std::nullopt, &progress).empty());
    EXPECT_EQ(progress, std::vector<double>{1.0});
}


// Records used by the hand-made bags below: two connections and a message of each.
const Bytes connA = connectionRecord(0, "/a", "t/A");
const Bytes connB = connectionRecord(1, "/b", "t/B");
// The payload carries the second, so msg(0, 1) holds "payload1" and messages with different
// seconds also differ in their bytes.
Bytes msg(uint32_t conn, uint32_t sec) { return messageRecord(conn, sec, 5, bytesOfText("payload" + std::to_string(sec))); }
// Keeps the first n bytes; n must not exceed the size of b, or the end iterator would lie outside
// it.
Bytes cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Each row is a bag built by hand, the messages it must deliver in the form made by summary, and
// the losses or error it must cause.
TEST(RosbagReader, WalksRecordsAsTheFileLaysThemOut) {
    // How the read must end: normally, or with the LZ4 decoder's error passed on.
    enum class Error { none, lz4 };
    struct Case {
        const char* name;
        Bytes bag;
        std::string delivered;
        Error error = Error::none;
        // Expected losses().cutRecords. It also counts a record cut by the end of its chunk, which
        // does not make the file itself cut.
        int64_t cutRecords = 0;
        int64_t unhandledChunks = 0;
        int64_t fileCutFromEnd = -1;  // bytes from the cut record to the file's end; -1: not cut
    };
    const Bytes records = concat({connA, connB, msg(0, 1), msg(1, 2)});
    // The intact beginning of the cut cases, which alone delivers "/a@1 /b@2 /a@3". The message in
    // the second chunk relies on the connection registered in the first, so connections must
    // outlive their chunk.
    const Bytes twoChunks = bag({chunkRecord(records), chunkRecord(concat({msg(0, 3)}))});
    const Case cases[] = {
        {"uncompressed and LZ4 chunks", bag({chunkRecord(records), chunkRecord(records, "lz4")}), "/a@1 /b@2 /a@1 /b@2"},
        {"LZ4 chunk without size", bag({chunkRecord(records, "lz4", false)}), "/a@1 /b@2"},
        {"first record of a connection id wins",
         bag({chunkRecord(concat({connA, connectionRecord(0, "/z", "t/Z"), msg(0, 1)}))}), "/a@1"},
        {"message before its connection is skipped", bag({chunkRecord(concat({msg(0, 1), connA, msg(0, 2)}))}), "/a@2"},
        {"top-level connection record", bag({connA, chunkRecord(msg(0, 3))}), "/a@3"},
        {"message records outside chunks are skipped", bag({connA, msg(0, 3)}), ""},
        {"unknown compression", bag({chunkRecord(records, "bz2"), chunkRecord(records)}), "/a@1 /b@2", Error::none, 0, 1},
        {"records without op, with an unknown op, or with short conn or time",
         bag({chunkRecord(concat({connA, record({{"conn", u32le(0)}}, {}), record({{"op", op(0x09)}}, {}),
                                  record({{"op", op(0x02)}, {"conn", Bytes{0, 0}}, {"time", Bytes(8, 0)}}, {}),
                                  record({{"op", op(0x02)}, {"conn", u32le(0)}, {"time", Bytes(4, 0)}}, {}),
                                  record({{"op", Bytes{}}}, {}), msg(0, 4)}))}),
         "/a@4"},
        {"header field running past its header", bag({chunkRecord(concat({connA, [] {
             // Bytes 0 to 3 hold the header's length and byte 4 is the low byte of the first
             // field's length. The record's own lengths are untouched, so the walk can step over
             // it and still deliver the message at second 7.
             Bytes r = msg(0, 6);
             r[4] = 200;  // first field's length: past the header, so no field at all
             return r;
         }(), msg(0, 7)}))}), "/a@7"},
        {"record cut by its chunk's end", bag({chunkRecord(concat({records, cut(msg(0, 9), 12)})), chunkRecord(msg(1, 10))}),
         "/a@1 /b@2 /b@10", Error::none, 1},
        {"file cut inside a record's header", concat({twoChunks, cut(chunkRecord(msg(0, 4)), 6)}), "/a@1 /b@2 /a@3",
         Error::none, 1, 0, 6},
        {"file ending in three stray bytes", concat({twoChunks, Bytes{1, 2, 3}}), "/a@1 /b@2 /a@3", Error::none, 1, 0, 3},
        {"header length past the end of the file", concat({twoChunks, u32le(0xFFFFFFFF), Bytes(8, 0)}),
         "/a@1 /b@2 /a@3", Error::none, 1, 0, 12},
        {"file cut inside a record's data", cut(twoChunks, twoChunks.size() - 3), "/a@1 /b@2", Error::none, 1, 0,
         int64_t(chunkRecord(concat({msg(0, 3)})).size()) - 3},
        {"data length past the end of the file", concat({twoChunks, u32le(0), u32le(0xFFFFFFFF), Bytes(4, 0)}),
         "/a@1 /b@2 /a@3", Error::none, 1, 0, 12},
        {"chunk left open by a stopped recorder", concat({twoChunks, record({{"op", op(0x05)}, {"compression", "lz4"},
                                                                             {"size", u32le(0)}}, {}),
                                                           storedLz4Frame(concat({connA, msg(0, 8)}))}),
         "/a@1 /b@2 /a@3", Error::none, 1, 0,
         int64_t(record({{"op", op(0x05)}, {"compression", "lz4"}, {"size", u32le(0)}}, {}).size() +
                 storedLz4Frame(concat({connA, msg(0, 8)})).size())},
        {"malformed LZ4 chunk", bag({chunkRecord(records), record({{"op", op(0x05)}, {"compression", "lz4"}},
                                                                   {0x04, 0x22, 0x4D, 0x18, 0x60, 0x40, 0, 0x05, 0, 0, 0, 0x50, 'a'}),
                                     chunkRecord(records)}),
         "/a@1 /b@2", Error::lz4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RosbagReader r(c.bag, "fixture.bag");
        // Declared outside the try block so that the messages delivered before an LZ4 error
        // survive it and are compared as well.
        std::vector<Delivered> got;
        testing::internal::CaptureStderr();
        try {
            r.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
                got.push_back({m.connection.topic, m.connection.messageType, m.timeSec, m.timeNSec,
                               Bytes(m.bytes.begin(), m.bytes.end()), m.chunkCompressed});
            });
            // Reached only when read returns, so a row that expects the LZ4 error fails here if
            // nothing was thrown.
            EXPECT_EQ(c.error, Error::none);
        } catch (const LZ4::LZ4Error& e) {
            EXPECT_EQ(c.error, Error::lz4) << e.what();
        }
        // Runs after a normal end and after an LZ4 error alike, which closes the capture before
        // the next row opens its own.
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(summary(got), c.delivered);
        EXPECT_EQ(r.losses().cutRecords, c.cutRecords);
        EXPECT_EQ(r.losses().unhandledChunks, c.unhandledChunks);
        // A file cut short is read up to the record the cut falls in.
        EXPECT_EQ(r.losses().fileCut(), c.fileCutFromEnd >= 0);
        if (c.fileCutFromEnd >= 0) {
            EXPECT_EQ(r.losses().fileBytes, int64_t(c.bag.size()));
            // The distance is measured from the end of the file: with three stray bytes after
            // whole records, the cut record starts at fileBytes - 3.
            EXPECT_EQ(r.losses().fileBytes - r.losses().fileCutAt, c.fileCutFromEnd);
            EXPECT_NE(log.find("fichier coupé avant sa fin"), std::string::npos) << log;
        }
        // Whatever was skipped is logged, naming the bag; nothing else is.
        EXPECT_EQ(log.find("fixture.bag") != std::string::npos, r.losses().any()) << log;
    }
}

// Follows the message counts through several reads of one reader, then tests readSlice at and
// beyond its limits.
TEST(RosbagReader, CountsTopicsAndCoordinates) {
    const Bytes records = concat({connA, connB, msg(0, 1), msg(1, 2), msg(0, 3)});
    // Three messages in an LZ4 chunk and the same three in a plain one, so a full read delivers
    // six: four on /a and two on /b.
    const Bytes file = bag({chunkRecord(records, "lz4"), chunkRecord(records)});
    RosbagReader r(file, "counts.bag");

    // A topic set that matches nothing: no delivery, every connection registered.
    EXPECT_TRUE(readAll(r, RosbagReader::TopicSet{"/nothing"}).empty());
    EXPECT_EQ(r.connections().size(), 2u);
    // Registered but never delivered, so the count stays at 0: a message outside the topic set is
    // not counted.
    EXPECT_EQ(r.connections().at(0).messageCount, 0);

    const auto onlyA = readAll(r, RosbagReader::TopicSet{"/a"});
    EXPECT_EQ(summary(onlyA), "/a@1 /a@3 /a@1 /a@3");
    // Each message sees the count before itself.
    EXPECT_EQ(onlyA[3].countBefore, 3);
    // Counts add up over reads: /a had 4 from the filtered read and gets 4 more, giving 8, while
    // /b was filtered out before and has 2.
    const auto all = readAll(r);
    EXPECT_EQ(r.connections().at(0).messageCount, 8);
    EXPECT_EQ(r.connections().at(1).messageCount, 2);
    const auto conns = r.scanConnections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].topic, "/a");
    EXPECT_EQ(conns[0].messageType, "t/A");
    EXPECT_EQ(conns[0].messageCount, 8);

    // Same records in an LZ4 and a plain chunk: same bytes, flags differ.
    ASSERT_EQ(all.size(), 6u);
    // Index 0 is the first message of the LZ4 chunk and index 3 the first of the plain chunk, the
    // same record in both.
    EXPECT_TRUE(all[0].compressed);
    EXPECT_FALSE(all[3].compressed);
    EXPECT_TRUE(all[0].bytes == all[3].bytes);
    // The size is that of the uncompressed content, even though this chunk is stored compressed.
    EXPECT_EQ(all[0].chunkSize, int64_t(records.size()));

    // readSlice: the exact message, and nothing one byte beyond the chunk or
    // outside the file.
    for (const Delivered& m : all) {
        auto s = r.readSlice(m.chunkStart, m.chunkLength, m.compressed, m.chunkSize, m.inner, int64_t(m.bytes.size()));
        ASSERT_TRUE(s);
        EXPECT_TRUE(*s == m.bytes);
    }
    const Delivered& last = all.back();
    // One byte more than remains from the last message's start to the chunk's end. With a chunk of
    // 100 bytes and a start at 90 this is 11: bytes 90 to 99 fit, so 11 is refused and 10
    // accepted.
    const int64_t pastEnd = int64_t(records.size()) - last.inner + 1;
    EXPECT_FALSE(r.readSlice(last.chunkStart, last.chunkLength, false, 0, last.inner, pastEnd));
    EXPECT_TRUE(r.readSlice(last.chunkStart, last.chunkLength, false, 0, last.inner, pastEnd - 1));
    const Delivered& first = all.front();
    // The first message starts earlier in the chunk than the last, so 1000 is added to make the
    // range pass the end from there too. The limit here is the decoded content, not the compressed
    // length.
    EXPECT_FALSE(r.readSlice(first.chunkStart, first.chunkLength, true, 0, first.inner, pastEnd + 1000));
    EXPECT_FALSE(r.readSlice(first.chunkStart + 1, first.chunkLength, true, 0, first.inner, 4));  // not a frame
    EXPECT_FALSE(r.readSlice(-1, 10, false, 0, 0, 1));
    // An empty chunk range is refused even when no bytes are asked for.
    EXPECT_FALSE(r.readSlice(0, 0, false, 0, 0, 0));
    // Starts inside the file with 5 bytes left but claims 6, so the chunk's end has to be checked
    // as well as its start.
    EXPECT_FALSE(r.readSlice(int64_t(file.size()) - 5, 6, false, 0, 0, 1));
    EXPECT_FALSE(r.readSlice(first.chunkStart, first.chunkLength, true, 0, -1, 1));
    // The sum of offset and length does not fit in int64_t, so the bounds check must refuse these
    // values without relying on that sum.
    EXPECT_FALSE(r.readSlice(first.chunkStart, first.chunkLength, true, 0, INT64_MAX, INT64_MAX));
}

}  // namespace
}  // namespace talvex
