// A tripod station of 2.9 M points and 18 photos of 4000 x 3000: its
// reconstruction beside reading and decoding its bag (target: at most 1.5
// times), its colour beside decoding its photos once (target: at most 3
// times), and its 6144 x 3072 panorama: its own work (the time beyond its
// two decodings of every photo and its encoding) beside one decoding
// (target: at most 1), with the process's peak memory. The machine is often
// shared, so the panorama's figures come in wall and processor time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "bench/seconds_of.h"
#include "bench/work_dir.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/mapped_file.h"
#include "engine/georef/fixed_station.h"
#include "engine/georef/station_panorama.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/scansim/tripod.h"

namespace {

using namespace talvex;
using namespace talvex::FixedStationImport;

// The generated one-station scan that the benchmarks below share: its folder, its bag, the folder
// of its photos and its calibration. The constructor writes the scan to disk and throws when the
// generation fails, so a built Setting has its bag and photos in place.
struct Setting {
    std::string folder, bag, station;
    Calibration calib;
    Setting() {
        folder = (quarlis::bench::workDir() / "tripod").string();
        quarlis::scansim::TripodOptions o;
        o.stations = 1;
        o.pointsPerSweep = 24000;
        o.photoWidth = 4000;
        o.photoHeight = 3000;
        const auto r = quarlis::scansim::generateTripodScan(folder, o);
        if (!r.ok) throw std::runtime_error(r.error);
        bag = r.bags.front();
        station = folder + "/station1";
        calib = *loadCalibration(folder);
    }
};

// Built on the first call and kept until the process ends, so the references and the measured work
// read the same scan.
const Setting& setting() {
    static const Setting s;
    return s;
}

// The bag's reference work: messages on the motor topic are decoded as IMU messages and all others
// as point clouds, so the bag may hold no third kind. The point sum goes to DoNotOptimize so that
// the compiler can't drop the decoding.
void readAndDecode() {
    RosbagReader reader(setting().bag);
    int64_t points = 0;
    reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
        if (m.connection.topic == "/motor/angle")
            benchmark::DoNotOptimize(RosMessageDecoder::decodeImu(m.bytes));
        else
            points += RosMessageDecoder::decodePointCloud2(m.bytes).count();
    });
    benchmark::DoNotOptimize(points);
}

// The photos' reference work: one pass over each camera and angle. The file's bytes live inside
// the loop, so a single encoded photo is held at a time, and the span only views them.
void decodePhotos() {
    for (const Camera& cam : setting().calib.cameras)
        for (int a : kPhotoAngles) {
            std::string bytes;
            readWholeFile(photoPath(setting().station, cam.name, a), bytes);
            benchmark::DoNotOptimize(ImageColorizer::decode(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        }
}

void BM_ReadAndDecodeBag(benchmark::State& state) {
    for (auto _ : state) readAndDecode();
}
BENCHMARK(BM_ReadAndDecodeBag)->Unit(benchmark::kMillisecond);

void BM_Reconstruct(benchmark::State& state) {
    // Measured once, ahead of the loop. The ratio is the mean run over this figure: three runs of
    // 6 s in total against 1.6 s give 2 / 1.6 = 1.25.
    const double reference = quarlis::bench::secondsOf(readAndDecode);
    double total = 0;
    int64_t points = 0;
    for (auto _ : state) {
        total += quarlis::bench::secondsOf([&] { points = int64_t(reconstruct(setting().bag, setting().calib, nullptr).points.size()); });
    }
    state.counters["points"] = double(points);
    state.counters["x_read_and_decode"] = total / double(state.iterations()) / reference;
}
// A fixed count makes the library call the function once, rather than several times while it looks
// for a count, which would repeat the reference each time.
BENCHMARK(BM_Reconstruct)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodePhotos(benchmark::State& state) {
    for (auto _ : state) decodePhotos();
}
BENCHMARK(BM_DecodePhotos)->Unit(benchmark::kMillisecond);

void BM_ApplyColor(benchmark::State& state) {
    const Station built = reconstruct(setting().bag, setting().calib, nullptr);
    const double reference = quarlis::bench::secondsOf(decodePhotos);
    double total = 0;
    for (auto _ : state) {
        // A fresh copy per iteration, so that every run colours the station as it was
        // reconstructed. The copy falls outside secondsOf and so outside x_decode, though the
        // benchmark's own time includes it.
        Station st = built;
        total += quarlis::bench::secondsOf([&] { applyColor(st, setting().station, setting().calib, nullptr); });
    }
    state.counters["x_decode"] = total / double(state.iterations()) / reference;
}
BENCHMARK(BM_ApplyColor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Panorama(benchmark::State& state) {
    const Station built = reconstruct(setting().bag, setting().calib, nullptr);
    std::vector<Vec3> world;
    // The reconstructed points are moved by the first simulated station's pose, and writePanorama
    // gets that same pose with them; the two must stay in step.
    const SE3 pose = quarlis::scansim::tripodStations({})[0];
    for (const Vec3& p : built.points) world.push_back(pose.apply(p));
    double decodeCpu = 0;
    // The processor clock is nested in the wall clock, so both figures come from the same run.
    const double decode = quarlis::bench::secondsOf([&] { decodeCpu = quarlis::bench::processCpuSecondsOf(decodePhotos); });
    // The encoding of a picture of the panorama's size and kind, by the
    // panorama's encoder.
    std::vector<uint8_t> picture(size_t(6144) * 3072 * 3);
    // A grey chequerboard of 64-pixel squares: i / 3 is the pixel, its remainder by 6144 the
    // column and its quotient the row. Byte 192 is pixel 64, in column square 1 and row square 0;
    // the sum is odd, so it gets 200, while byte 0 gets 90.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t((i / 3 % 6144 / 64 + i / 3 / 6144 / 64) % 2 ? 200 : 90);
    double encodeCpu = 0;
    const double encode = quarlis::bench::secondsOf([&] {
        encodeCpu = quarlis::bench::processCpuSecondsOf(
            [&] { benchmark::DoNotOptimize(ImageColorizer::encode(picture.data(), 6144, 3072, 92, true)); });
    });
    picture = {};
    double total = 0, totalCpu = 0;
    for (auto _ : state)
        total += quarlis::bench::secondsOf([&] {
            totalCpu += quarlis::bench::processCpuSecondsOf([&] {
                writePanorama(setting().station, setting().calib, world, pose.R, pose.t, {},
                              setting().folder + "/eq.jpg", setting().folder + "/eq.depth", 1);
            });
        });
    const double each = total / double(state.iterations()), eachCpu = totalCpu / double(state.iterations());
    state.counters["decode_s"] = decode;
    state.counters["decode_cpu_s"] = decodeCpu;
    state.counters["encode_s"] = encode;
    state.counters["pano_cpu_s"] = eachCpu;
    // With 10 s a panorama, 3 s a decoding and 1 s of encoding, (10 - 6 - 1) / 3 = 1, just at the
    // target. The next line does the same in processor time.
    state.counters["own_work_x_decode"] = (each - 2 * decode - encode) / decode;
    state.counters["own_work_cpu_x_decode_cpu"] = (eachCpu - 2 * decodeCpu - encodeCpu) / decodeCpu;
    // Linux gives ru_maxrss in kilobytes, hence the division. It is the peak of the whole process
    // so far, so earlier benchmarks and the preparation above count too; run this one alone for
    // its own figure.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = double(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_Panorama)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
