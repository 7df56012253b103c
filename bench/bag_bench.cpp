// Bag reading speed. The LZ4 decoder runs beside liblz4's LZ4F_decompress on
// the same frames (target: at least 0.7 of its speed); the whole-bag read
// decodes a several-minute scansim LiDAR bag into sweeps and IMU samples.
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

#include "bench/scan_walk.h"
#include "engine/core/common/binio.h"
#include "engine/core/common/subprocess.h"
#include "engine/odometry/bag/lz4_frame.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"

namespace {

using talvex::ByteBuffer;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using quarlis::bench::workDir;

Bytes readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool run(const std::vector<std::string>& argv) {
    talvex::ChildCommand command;
    command.argv = argv;
    command.err = talvex::ChildCommand::Err::Inherit;
    const auto r = talvex::runChild(command);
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

// A three-minute walk through the synthetic building, generated once at
// start: Livox sweeps of 20000 points at 10 Hz, IMU at 200 Hz, LZ4 chunks
// written by python3-rosbag.
const std::string& walkBag() { return quarlis::bench::generatedWalk().bagPath; }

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
