// A 5-station tripod import with colour and its tour (the scanner's photos of
// 4000 x 3000, 2.9 M points a station) beside reading and decoding its five
// bags and decoding its 90 photos once (target: at most 3 times), with the
// process's peak memory. The scan folder is generated once per run. The
// machine is often shared, so the figures come in wall and processor time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>

#include "bench/seconds_of.h"
#include "bench/work_dir.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/mapped_file.h"
#include "engine/georef/fixed_station.h"
#include "engine/georef/fixed_station_import.h"
#include "engine/odometry/bag/ros_message_decoder.h"
#include "engine/odometry/bag/rosbag_reader.h"
#include "testing/scansim/tripod.h"

namespace {

using namespace talvex;
using namespace talvex::FixedStationImport;

// The generated five-station scan, with the lists that the reference work walks: one of bags and
// one of station folders. Both the import and its reference start from this one folder.
struct Setting {
    std::string folder;
    std::vector<std::string> bags, stations;
    Calibration calib;
    Setting() {
        folder = (quarlis::bench::workDir() / "tripod5").string();
        quarlis::scansim::TripodOptions o;
        o.stations = 5;
        o.pointsPerSweep = 24000;
        o.photoWidth = 4000;
        o.photoHeight = 3000;
        const auto r = quarlis::scansim::generateTripodScan(folder, o);
        if (!r.ok) throw std::runtime_error(r.error);
        bags = r.bags;
        for (const StationFolder& s : stationFolders(folder)) stations.push_back(s.dir);
        // The photos' reference covers just the folders found here. With one missing it would
        // decode fewer photos, and the import would be compared with too little work.
        if (stations.size() != 5) throw std::runtime_error("expected 5 station folders");
        calib = *loadCalibration(folder);
    }
};

// Generated on the first call and then reused, so the scan is written once however many benchmarks
// run.
const Setting& setting() {
    static const Setting s;
    return s;
}

// Reads the bags one after the other and returns the points of all of them. Messages on the motor
// topic are decoded as IMU messages and add nothing to the sum; any other topic must carry point
// clouds.
int64_t readAndDecodeBags() {
    int64_t points = 0;
    for (const std::string& bag : setting().bags) {
        RosbagReader reader(bag);
        reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
            if (m.connection.topic == "/motor/angle")
                benchmark::DoNotOptimize(RosMessageDecoder::decodeImu(m.bytes));
            else
                points += RosMessageDecoder::decodePointCloud2(m.bytes).count();
        });
    }
    return points;
}

// Decodes each station's photos once, one at a time, keeping neither the bytes nor the picture for
// the next.
void decodePhotos() {
    for (const std::string& station : setting().stations)
        for (const Camera& cam : setting().calib.cameras)
            for (int a : kPhotoAngles) {
                std::string bytes;
                readWholeFile(photoPath(station, cam.name, a), bytes);
                benchmark::DoNotOptimize(ImageColorizer::decode(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
            }
}

// The reference work as a benchmark of its own, for its time and point count.
// BM_ImportFiveStations doesn't use this result but measures the same work again.
void BM_ReadBagsAndDecodePhotos(benchmark::State& state) {
    int64_t points = 0;
    for (auto _ : state) {
        points = readAndDecodeBags();
        decodePhotos();
    }
    state.counters["points"] = double(points);
}
BENCHMARK(BM_ReadBagsAndDecodePhotos)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportFiveStations(benchmark::State& state) {
    double bagsCpu = 0, photosCpu = 0;
    // Bags and photos are timed apart and summed below, each with its processor time taken inside
    // the wall time of the same run.
    const double bags = quarlis::bench::secondsOf([&] {
        bagsCpu = quarlis::bench::processCpuSecondsOf([] { benchmark::DoNotOptimize(readAndDecodeBags()); });
    });
    const double photos = quarlis::bench::secondsOf([&] { photosCpu = quarlis::bench::processCpuSecondsOf(decodePhotos); });
    const std::string out = (quarlis::bench::workDir() / "out" / "stations.ply").string();
    double total = 0, totalCpu = 0;
    int64_t points = 0;
    for (auto _ : state) {
        total += quarlis::bench::secondsOf(
            [&] { totalCpu += quarlis::bench::processCpuSecondsOf([&] { points = run(setting().folder, out, true); }); });
        // A count of zero or less marks the run as an error, so that a failed import can't pass
        // for a fast one.
        if (points <= 0) state.SkipWithError("the import failed");
    }
    state.counters["points"] = double(points);
    state.counters["reference_s"] = bags + photos;
    // Mean import time over the summed reference: with 4 s for the bags, 6 s for the photos and an
    // import of 25 s, 25 / 10 = 2.5, within the target of 3.
    state.counters["x_reference"] = total / double(state.iterations()) / (bags + photos);
    state.counters["reference_cpu_s"] = bagsCpu + photosCpu;
    state.counters["import_cpu_s"] = totalCpu / double(state.iterations());
    state.counters["cpu_x_reference_cpu"] = totalCpu / double(state.iterations()) / (bagsCpu + photosCpu);
    // The peak covers the process from its start, including the scan's generation and the
    // reference work, and comes in kilobytes on Linux.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = double(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ImportFiveStations)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
