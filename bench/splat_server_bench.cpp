// The splat viewer's server streaming a 1 GiB /splat.ply to curl over the
// loopback, beside dd reading the same file (both page-cache bound; target:
// the fetch at most 1.5 times the read). The server runs on a thread of its
// own, as it runs on the screen's event loop.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <fstream>
#include <string>
#include <vector>

#include "app/splats/splat_server.h"
#include "bench/work_dir.h"
#include "testing/peers.h"

namespace {

// The path is a function-local static, so the 1 GiB file is written on the first call only and
// both benchmarks then read the same one.
const std::string& bigFile() {
    static const std::string path = [] {
        const std::string p = (quarlis::bench::workDir() / "big.ply").string();
        std::ofstream out(p, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The multiplier is odd, so the pattern steps through all 256 byte values (7, 138, 13,
        // ...) before it repeats.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + 7);
        // 1024 blocks of 1 MiB make the 2^30 bytes that both benchmarks report per iteration; a
        // change of size here must be made there too.
        for (int i = 0; i < 1024; ++i)
            out.write(block.data(), std::streamsize(block.size()));
        return p;
    }();
    return path;
}

void BM_ReadWithDd(benchmark::State& state) {
    const std::string file = bigFile();
    for (auto _ : state) {
        const auto run = quarlis::testing::runPeer({"dd", "if=" + file, "of=/dev/null", "bs=1M", "status=none"},
                                                   "coreutils");
        if (run.exitCode != 0)
            state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
// Real time is needed because dd works in a child process, whose CPU time is not this thread's.
BENCHMARK(BM_ReadWithDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FetchSplatPly(benchmark::State& state) {
    quarlis::app::SplatViewState viewState;
    viewState.path = QString::fromStdString(bigFile());
    QThread thread;
    thread.start();
    auto* server = new quarlis::app::SplatServer(viewState, {});
    // The server has to belong to the thread before listen() runs, so that its socket events are
    // handled by that thread's event loop.
    server->moveToThread(&thread);
    // Blocking until listen() has returned ensures that the URL is asked for only afterwards.
    QMetaObject::invokeMethod(server, [server] { server->listen(); }, Qt::BlockingQueuedConnection);
    const std::string url = server->url(QStringLiteral("/splat.ply")).toString().toStdString();
    for (auto _ : state) {
        const auto run = quarlis::testing::runPeer({"curl", "-s", "-f", "-o", "/dev/null", url}, "curl");
        if (run.exitCode != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
    // The server is deleted on its own thread while the event loop still runs; after quit() this
    // blocking call would have nobody to answer it.
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}
BENCHMARK(BM_FetchSplatPly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
