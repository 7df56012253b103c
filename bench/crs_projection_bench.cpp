// doduz_project_crs on 20 million points against libproj's proj_trans_generic
// running the same pipeline on the same number of threads (one context per
// thread), each including the local-metres-to-degrees step and the float
// results. Arguments: method (0 transverse Mercator, 3 Krovak), threads.
#include <benchmark/benchmark.h>
#include <proj.h>

#include <cmath>
#include <random>
#include <thread>

#include "engine/core/common/parallel.h"
#include "engine/georef/crs_projection.h"
#include "engine/georef/georef_fit.h"
#include "engine/interface/stores.h"
#include "talvex.h"

namespace {

using namespace talvex;

constexpr int64_t kPoints = 20'000'000;

// Built once, on first use, from a fixed seed, so both 20-million-point benchmarks start from the
// same local metres and filling the cloud is shared between them.
const PointCloud& cloud() {
    static const PointCloud c = [] {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<float> u(-500, 500), h(-5, 30);
        PointCloud p;
        p.x.resize(kPoints);
        p.y.resize(kPoints);
        p.z.resize(kPoints);
        for (int64_t i = 0; i < kPoints; ++i) {
            p.x[i] = u(rng);
            p.y[i] = u(rng);
            p.z[i] = h(rng);
        }
        return p;
    }();
    return c;
}

// Prague.
Georeference::Info origin() {
    Georeference::Info g;
    g.lat0 = 50.0875;
    g.lon0 = 14.4213;
    g.alt0 = 240;
    return g;
}

// The pipeline takes longitude, then latitude, in degrees, and its first step turns them into the
// radians the later steps expect. Method 0 goes straight to transverse Mercator. Any other method
// gets the Krovak chain: geocentric on GRS80, the inverse datum shift, back to geodetic on the
// Bessel ellipsoid, then the projection. The constants of method 0 must match the arguments given
// to doduz_project_crs and Projector (15, 0.9996, 500000), or the two sides would time different
// projections.
std::string pipeline(int method) {
    const std::string deg = "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad ";
    if (method == 0) return deg + "+step +proj=tmerc +lon_0=15 +k_0=0.9996 +x_0=500000 +ellps=WGS84";
    return deg +
           "+step +proj=cart +ellps=GRS80 +step +inv +proj=molobadekas +x=558.7 +y=68.8 +z=452.2 +rx=8.02500 "
           "+ry=4.10500 +rz=4.29500 +s=5.74 +px=3977358.114 +py=1407223.203 +pz=4765441.589 "
           "+convention=position_vector +step +inv +proj=cart +ellps=bessel +step +proj=krovak +ellps=bessel "
           "+lat_0=49.5 +lon_0=24.8333333333333 +k=0.9999";
}

void BM_ProjectCrs(benchmark::State& state) {
    const int method = int(state.range(0));
    setProcessorCountForTesting(int(state.range(1)));
    // The origin is not among the arguments of doduz_project_crs, so it goes into the store before
    // the first call.
    GeoStore::set(origin());
    const PointCloud& source = cloud();
    for (auto _ : state) {
        // Adding and closing the cloud stay off the clock; only the projection call is timed.
        state.PauseTiming();
        const int64_t h = CloudStore::add(source);
        state.ResumeTiming();
        const int32_t r = method == 0 ? doduz_project_crs(h, 0, 6378137, 298.257223563, 15, 0, 0.9996, 0, 500000, 0, 1)
                                      : doduz_project_crs(h, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1);
        if (r != 1) state.SkipWithError("projection refused");
        state.PauseTiming();
        doduz_close_cloud(h);
        state.ResumeTiming();
    }
    setProcessorCountForTesting(0);
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_ProjTransGeneric(benchmark::State& state) {
    const int method = int(state.range(0));
    const int threads = int(state.range(1));
    const PointCloud& source = cloud();
    const Georeference::Info g = origin();
    // Metres per degree are taken once, at the origin's latitude, and applied to the whole cloud;
    // the first value is for latitude, the second for longitude.
    const std::pair<double, double> perDegree = Georeference::metersPerDegree(g.lat0);
    const double mLat = perDegree.first, mLon = perDegree.second;
    const std::string def = pipeline(method);
    // A PROJ context, and an operation made in it, must not be used by two threads at once, so
    // each thread index has its own pair.
    std::vector<PJ_CONTEXT*> ctx(threads);
    std::vector<PJ*> op(threads);
    for (int t = 0; t < threads; ++t) {
        ctx[t] = proj_context_create();
        op[t] = proj_create(ctx[t], def.c_str());
        if (!op[t]) {
            state.SkipWithError("PROJ refused the pipeline");
            return;
        }
    }
    // Allocated once, outside the timed loop. The threads share both arrays without locks because
    // each touches only its own slice.
    std::vector<double> lon(kPoints), lat(kPoints);
    PointCloud out;
    for (auto _ : state) {
        out = source;  // the copy the entry makes too
        const double e0 = 0, n0 = 0;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                // Half-open slices that meet without gap or overlap: with 8 threads, thread 1
                // takes 2,500,000 up to 5,000,000. The product is 64-bit because kPoints is.
                const int64_t b = kPoints * t / threads, e = kPoints * (t + 1) / threads;
                for (int64_t i = b; i < e; ++i) {
                    // A point 500 m east of the origin lies about 0.007 degrees further east at
                    // this latitude.
                    lon[i] = double(out.x[i]) / mLon + g.lon0;
                    lat[i] = double(out.y[i]) / mLat + g.lat0;
                }
                // Converts in place: afterwards lon holds eastings and lat holds northings. The
                // null height and time arrays of length 0 make PROJ use zero for both, so the
                // height only gets alt0 added below.
                proj_trans_generic(op[t], PJ_FWD, lon.data() + b, sizeof(double), size_t(e - b), lat.data() + b,
                                   sizeof(double), size_t(e - b), nullptr, 0, 0, nullptr, 0, 0);
                for (int64_t i = b; i < e; ++i) {
                    // With zero offsets the floats carry the full coordinates: a transverse
                    // Mercator northing near 5.5 million is held in steps of 0.5 m.
                    out.x[i] = float(lon[i] - e0);
                    out.y[i] = float(lat[i] - n0);
                    out.z[i] = float(double(out.z[i]) + g.alt0);
                }
            });
        }
        // Starting and joining the threads counts in PROJ's time, in every iteration.
        for (auto& th : pool) th.join();
        benchmark::DoNotOptimize(out.x.data());
    }
    for (int t = 0; t < threads; ++t) {
        proj_destroy(op[t]);
        proj_context_destroy(ctx[t]);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// One thread, the projection alone on geodetic input: what each point costs.
void BM_ProjectorPoints(benchmark::State& state) {
    const CRSProjection::Projector p = state.range(0) == 0
                                           ? CRSProjection::Projector(0, 6378137, 298.257223563, 15, 0, 0.9996, 0,
                                                                      500000, 0, 1)
                                           : CRSProjection::Projector(3, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    std::vector<double> lon(1'000'000), lat(1'000'000);
    std::mt19937_64 rng(3);
    // Within 0.005 degrees of the origin, about 550 m north or south. BM_ProjPoints repeats this
    // seed and drawing order to get the same points.
    std::uniform_real_distribution<double> u(-0.005, 0.005);
    for (size_t i = 0; i < lon.size(); ++i) {
        lon[i] = 14.4213 + u(rng);
        lat[i] = 50.0875 + u(rng);
    }
    for (auto _ : state) {
        double sum = 0;
        for (size_t i = 0; i < lon.size(); ++i) {
            // The projector takes latitude first, the reverse of the PROJ pipeline's order.
            const auto [e, n] = p(lat[i], lon[i]);
            sum += e + n;
        }
        // Using the sum keeps the compiler from dropping the projection calls.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(lon.size()));
}

void BM_ProjPoints(benchmark::State& state) {
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* op = proj_create(ctx, pipeline(int(state.range(0))).c_str());
    std::vector<double> lon(1'000'000), lat(1'000'000), x(lon.size()), y(lon.size());
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-0.005, 0.005);
    for (size_t i = 0; i < lon.size(); ++i) {
        lon[i] = 14.4213 + u(rng);
        lat[i] = 50.0875 + u(rng);
    }
    for (auto _ : state) {
        // The conversion overwrites its input, so each iteration needs fresh degrees; this copy is
        // part of the measured time.
        x = lon;
        y = lat;
        proj_trans_generic(op, PJ_FWD, x.data(), sizeof(double), x.size(), y.data(), sizeof(double), y.size(), nullptr,
                           0, 0, nullptr, 0, 0);
        benchmark::DoNotOptimize(x.data());
    }
    proj_destroy(op);
    proj_context_destroy(ctx);
    state.SetItemsProcessed(state.iterations() * int64_t(lon.size()));
}

}  // namespace

BENCHMARK(BM_ProjectorPoints)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjPoints)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);
// Four runs: each method with 2 and with 8 threads. Wall time is used because the main thread's
// CPU time would miss work done on other threads.
BENCHMARK(BM_ProjectCrs)->ArgsProduct({{0, 3}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ProjTransGeneric)
    ->ArgsProduct({{0, 3}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
