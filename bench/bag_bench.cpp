// Bag reading speed. The LZ4 decoder runs beside liblz4's LZ4F_decompress on
// the same frames (target: at least 0.7 of its speed); the whole-bag read
// decodes a LiDAR bag of a walk into sweeps and IMU samples.
#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/core/common/binio.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/bag/lz4_frame.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"

namespace {

using talvex::ByteBuffer;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A private folder for the generated inputs, removed at exit.
const fs::path& workDir() {
    static struct Dir {
        fs::path path;
        Dir() {
            std::string tmpl = (fs::temp_directory_path() / "quarlis-bagbench-XXXXXX").string();
            path = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::temp_directory_path();
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

Bytes readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool run(const std::vector<std::string>& argv) {
    talvex::ChildSpec spec;
    spec.argv = argv;
    spec.err = talvex::ChildSpec::Err::Inherit;
    const auto r = talvex::runChild(spec);
    return r.started && r.exitCode == 0;
}

// Uncompressed bag-chunk-like content: Livox point records of a smooth scan
// (ranges vary slowly, offsets step regularly), as a LiDAR chunk holds them.
Bytes pointsContent() {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0, 0.01f);
    talvex::ByteWriter w;
    for (int i = 0; i < 400000; ++i) {
        const float a = float(i) * 0.0137f, e = std::sin(float(i) * 0.0011f) * 0.6f;
        const float r = 4.0f + 2.0f * std::sin(a * 0.5f) + noise(rng);
        w.u32(uint32_t(i % 20000) * 5000u);
        w.f32(std::round(r * std::cos(e) * std::cos(a) * 500) / 500);
        w.f32(std::round(r * std::cos(e) * std::sin(a) * 500) / 500);
        w.f32(std::round(r * std::sin(e) * 500) / 500);
        w.u8(uint8_t(rng() % 60 + 20));
        w.u8(0);
        w.u8(uint8_t(i % 4));
    }
    return w.buffer();
}

// Text that compresses well: long matches dominate.
Bytes textContent() {
    std::mt19937 rng(5);
    const char* words[] = {"livox ", "scan ", "chunk ", "relevé ", "nuage ", "point ", "imu\n", "trajectoire "};
    std::string s;
    while (s.size() < 8000000) s += words[rng() % 8];
    return Bytes(s.begin(), s.end());
}

struct Frame {
    Bytes compressed;
    size_t plainSize = 0;
};

// Frames made by the lz4 command: the decoders of both sides read the same bytes.
const Frame& frame(int which) {
    static std::vector<Frame> frames = [] {
        std::vector<Frame> out;
        const std::vector<std::pair<Bytes, std::vector<std::string>>> inputs = {
            {pointsContent(), {}}, {textContent(), {}}, {textContent(), {"-BD"}}};
        int k = 0;
        for (const auto& [content, options] : inputs) {
            const fs::path plain = workDir() / ("frame" + std::to_string(k++));
            std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                         std::streamsize(content.size()));
            std::vector<std::string> argv{"lz4", "-q", "-f"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {plain.string(), plain.string() + ".lz4"});
            if (!run(argv)) std::fprintf(stderr, "lz4 (package lz4) is needed\n");
            out.push_back({readBytes(plain.string() + ".lz4"), content.size()});
        }
        return out;
    }();
    return frames.at(size_t(which));
}

const char* kFrameNames[] = {"points", "text", "text linked"};

size_t decodeOurs(const Frame& f) { return talvex::LZ4::decompressFrame(f.compressed, int64_t(f.plainSize)).size(); }

size_t decodeLiblz4(const Frame& f, ByteBuffer& out) {
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    // Same allocation policy as ours: one buffer of the announced size. Same
    // work too: ours verifies no checksum, so liblz4 skips them as well.
    out.resize(f.plainSize);
    size_t dstSize = out.size(), srcSize = f.compressed.size();
    LZ4F_decompressOptions_t options{};
    options.stableDst = 1;
    options.skipChecksums = 1;
    LZ4F_decompress(ctx, out.data(), &dstSize, f.compressed.data(), &srcSize, &options);
    LZ4F_freeDecompressionContext(ctx);
    return dstSize;
}

void BM_Lz4Ours(benchmark::State& state) {
    const Frame& f = frame(int(state.range(0)));
    state.SetLabel(kFrameNames[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(decodeOurs(f));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plainSize));
}
BENCHMARK(BM_Lz4Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Lz4Liblz4(benchmark::State& state) {
    const Frame& f = frame(int(state.range(0)));
    state.SetLabel(kFrameNames[state.range(0)]);
    for (auto _ : state) {
        ByteBuffer out;  // a fresh buffer per frame, as ours returns one
        benchmark::DoNotOptimize(decodeLiblz4(f, out));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plainSize));
}
BENCHMARK(BM_Lz4Liblz4)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Both decoders timed in turns on one frame: the ratio ours / liblz4 (>= 0.7 wanted).
void BM_Lz4Ratio(benchmark::State& state) {
    const Frame& f = frame(int(state.range(0)));
    state.SetLabel(kFrameNames[state.range(0)]);
    using Clock = std::chrono::steady_clock;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(decodeOurs(f));
        auto t1 = Clock::now();
        ByteBuffer out;
        benchmark::DoNotOptimize(decodeLiblz4(f, out));
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        ref += std::chrono::duration<double>(t2 - t1).count();
    }
    const double mb = double(f.plainSize) * double(state.iterations()) / 1e6;
    state.counters["ours_MBps"] = mb / ours;
    state.counters["liblz4_MBps"] = mb / ref;
    state.counters["ratio"] = ref / ours;
    std::printf("LZ4 %-12s ours %.0f MB/s, liblz4 %.0f MB/s, ratio %.2f (target >= 0.70)\n",
                kFrameNames[state.range(0)], mb / ours, mb / ref, ref / ours);
}
BENCHMARK(BM_Lz4Ratio)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(40);

// A LiDAR bag written by python3-rosbag with LZ4 chunks: Livox sweeps of
// 20000 points at 10 Hz and IMU samples at 200 Hz.
const char* kBagWriter = R"PY(
import sys, numpy as np, rosbag, genpy, genpy.dynamic, struct
HEADER = "MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n"
SEP = "=" * 80 + "\n"
DEFS = {
 'livox_ros_driver/CustomMsg': "Header header\nuint64 timebase\nuint32 point_num\nuint8 lidar_id\nuint8[3] rsvd\nCustomPoint[] points\n" + SEP + HEADER + SEP +
   "MSG: livox_ros_driver/CustomPoint\nuint32 offset_time\nfloat32 x\nfloat32 y\nfloat32 z\nuint8 reflectivity\nuint8 tag\nuint8 line\n",
 'sensor_msgs/Imu': "Header header\ngeometry_msgs/Quaternion orientation\nfloat64[9] orientation_covariance\ngeometry_msgs/Vector3 angular_velocity\nfloat64[9] angular_velocity_covariance\ngeometry_msgs/Vector3 linear_acceleration\nfloat64[9] linear_acceleration_covariance\n" + SEP + HEADER + SEP +
   "MSG: geometry_msgs/Quaternion\nfloat64 x\nfloat64 y\nfloat64 z\nfloat64 w\n" + SEP + "MSG: geometry_msgs/Vector3\nfloat64 x\nfloat64 y\nfloat64 z\n",
}
T = {n: genpy.dynamic.generate_dynamic(n, d)[n] for n, d in DEFS.items()}
path, seconds = sys.argv[1], float(sys.argv[2])
rng = np.random.default_rng(5)
N = 20000
pt = np.dtype([('t', '<u4'), ('x', '<f4'), ('y', '<f4'), ('z', '<f4'), ('r', 'u1'), ('tag', 'u1'), ('line', 'u1')])
def hdr(seq, ns, frame):
    return struct.pack('<IIII', seq, ns // 10**9, ns % 10**9, len(frame)) + frame
with rosbag.Bag(path, 'w', compression='lz4') as bag:
    for k in range(int(seconds * 200)):
        ns = 1700000000 * 10**9 + k * 5000000
        t = genpy.Time(ns // 10**9, ns % 10**9)
        imu = hdr(k, ns, b'imu') + struct.pack('<37d', *([0.0] * 3 + [1.0] + [0.0] * 9 + list(rng.normal(0, 0.01, 3)) + [0.0] * 9 + [0.0, 0.0, 1.0] + [0.0] * 9))
        bag.write('/livox/imu', ('sensor_msgs/Imu', imu, T['sensor_msgs/Imu']._md5sum, None, T['sensor_msgs/Imu']), t, raw=True)
        if k % 20 == 0:
            a = rng.uniform(0, 2 * np.pi, N); e = rng.uniform(-0.1, 0.9, N); r = rng.uniform(1, 20, N)
            p = np.zeros(N, dtype=pt)
            p['t'] = np.arange(N) * 5000; p['x'] = r * np.cos(e) * np.cos(a); p['y'] = r * np.cos(e) * np.sin(a)
            p['z'] = r * np.sin(e); p['r'] = rng.integers(0, 255, N); p['line'] = np.arange(N) % 4
            msg = hdr(k // 20, ns, b'livox_frame') + struct.pack('<QIB3xI', ns, N, 0, N) + p.tobytes()
            bag.write('/livox/lidar', ('livox_ros_driver/CustomMsg', msg, T['livox_ros_driver/CustomMsg']._md5sum, None, T['livox_ros_driver/CustomMsg']), t, raw=True)
)PY";

const std::string& walkBag() {
    static std::string path = [] {
        const std::string p = (workDir() / "LIDAR_bench.bag").string();
        if (!run({"/usr/bin/python3", "-c", kBagWriter, p, "60"}))
            std::fprintf(stderr, "writing the bench bag needs python3-rosbag and python3-numpy\n");
        return p;
    }();
    return path;
}

void BM_ReadLidarBag(benchmark::State& state) {
    const std::string& path = walkBag();
    int64_t scans = 0, bytes = 0;
    for (auto _ : state) {
        talvex::RosbagReader reader(path);
        const auto bag = talvex::RosMessageDecoder::readLidarBag(reader);
        scans += int64_t(bag.scans.size());
        bytes += int64_t(reader.data().size());
    }
    if (scans == 0) state.SkipWithError("no sweep read: the bench bag was not written");
    state.SetBytesProcessed(bytes);
    state.counters["scans_per_s"] = benchmark::Counter(double(scans), benchmark::Counter::kIsRate);
    state.counters["scans"] = double(scans) / double(state.iterations());
}
BENCHMARK(BM_ReadLidarBag)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
