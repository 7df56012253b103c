// A 2 GiB recording pushed by the scanner's agent into the local receiver,
// beside curl fetching the same URL into a file: "vs_curl" is the import's
// time over curl's (target: near 1), "peak_rise_mib" the receiver's resident
// memory over its idle size (target: a few MiB).
// The receiver takes imports only from a LAN address, so this runs in a
// network namespace of its own:
//   unshare -n -u -- sh testing/fakeadb/with_lan.sh 192.168.77.37 -- build/bench/bench_receiver_import
#include "app/scanner/local_receiver.h"
#include "bench/peak_memory.h"
#include "bench/seconds_of.h"
#include "bench/work_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <benchmark/benchmark.h>

#include <random>

using namespace quarlis::app;

namespace {

// The agent listens on this address and the import request is sent from it, so both must be the
// one the namespace provides.
const QString kAgent = QStringLiteral("192.168.77.37");
// Widened before the shift: 2 << 30 does not fit a 32-bit int.
constexpr qint64 kBytes = qint64(2) << 30;

// Serves <root>/<name>/<which> in 1 MiB pieces, never whole in memory.
const char* kAgentScript = R"(
import http.server, os, shutil, sys, urllib.parse
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        path = os.path.join(root, q.get('name', [''])[0], q.get('which', [''])[0])
        if not os.path.isfile(path):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        self.send_response(200); self.send_header('Content-Length', str(os.path.getsize(path))); self.end_headers()
        with open(path, 'rb') as f:
            shutil.copyfileobj(f, self.wfile, 1 << 20)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[2], 8088), H).serve_forever()
)";

// Polls done while running this thread's event loop, so that Qt objects living here go on working
// during the wait. The condition is tested before the clock, so one that already holds succeeds
// even with ms at 0; a slow done can overrun the limit by its own duration.
bool waitFor(const std::function<bool()>& done, int ms)
{
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void BM_AgentImport(benchmark::State& state)
{
  const QString work = QString::fromStdString(quarlis::bench::workDir().string());
  // Set before the receiver is constructed, so that its downloads land under the work directory,
  // where the size check looks for them.
  qputenv("HOME", work.toUtf8());
  const QString files = work + "/agent";
  QDir().mkpath(files + "/BIG");
  {
    // The inner scope closes the file, and so flushes it, before the agent can serve it.
    QFile big(files + "/BIG/lidar");
    if (!big.open(QIODevice::WriteOnly)) {
      state.SkipWithError("cannot write the recording");
      return;
    }
    std::mt19937_64 rng(5);
    // 2^17 words of 8 bytes make 1 MiB, so 2048 writes give exactly kBytes, the size checked at
    // the end. Each block is drawn anew, so the data neither repeats nor compresses.
    std::vector<uint64_t> block(1 << 17);
    for (qint64 written = 0; written < kBytes; written += qint64(block.size() * 8)) {
      for (auto& v : block) v = rng();
      big.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * 8));
    }
  }
  QProcess agent;
  // With -c, Python puts the arguments after the script in sys.argv from index 1: the root folder,
  // then the address to listen on.
  agent.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(kAgentScript), files, kAgent});
  // A started process is not yet a listening server, so the port is tried until it accepts, for up
  // to 10 s.
  const bool up = agent.waitForStarted() && waitFor(
                                                 [] {
                                                   QTcpSocket s;
                                                   s.connectToHost(kAgent, 8088);
                                                   return s.waitForConnected(200);
                                                 },
                                                 10000);
  if (!up) {
    state.SkipWithError("the agent did not start (run in the network namespace, see the top of the file)");
    return;
  }
  const QString url = "http://" + kAgent + ":8088/api/scan/file?name=BIG&which=lidar";

  double curlSeconds = 0, importSeconds = 0, riseMiB = 0;
  for (auto _ : state) {
    curlSeconds = quarlis::bench::secondsOf([&] {
      QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), work + "/curl.bin", url});
    });
    // Removed before the import, so that the disk does not have to hold this copy as well.
    QFile::remove(work + "/curl.bin");

    PhoneReceiver receiver;
    // Started outside the measured part, so that the memory rise counts from the idle receiver.
    receiver.start();
    if (!receiver.running()) {
      state.SkipWithError("the receiver did not start");
      return;
    }
    bool done = false;
    // The clock runs inside the memory measurement, so the latter's own setup stays out of the
    // import's seconds.
    riseMiB = quarlis::bench::peakRiseMiBOf([&] {
      importSeconds = quarlis::bench::secondsOf([&] {
        // Started without blocking, unlike the fetch above: the receiver lives on this thread, and
        // waitFor keeps its events running while curl waits for the answer.
        QProcess post;
        post.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("--interface"), kAgent, QStringLiteral("-H"),
                    QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                    QStringLiteral(R"({"ip":"192.168.77.37","scan":"BIG","files":["lidar"]})"),
                    QStringLiteral("http://192.168.77.1:8788/doduz-import")});
        waitFor([&] { return post.state() == QProcess::NotRunning; }, 30000);
        // No import in progress is also true before the first one begins, so the list must have an
        // entry too. This wait, and not curl's exit code, decides success.
        done = waitFor([&] { return receiver.importing() == 0 && !receiver.imports().isEmpty(); }, 600000);
      });
    });
    const QString landed = work + "/Downloads/Varnou/BIG/LIDAR_BIG.bag";
    // Compares the size, not the content: a short file fails the run.
    if (!done || QFileInfo(landed).size() != kBytes) {
      state.SkipWithError("the import did not land whole");
      return;
    }
    QDir(work + "/Downloads/Varnou/BIG").removeRecursively();
  }
  // The agent serves forever and has to be killed; waiting for its end lets QProcess be destroyed
  // with no child still running.
  agent.kill();
  agent.waitForFinished();
  state.counters["curl_s"] = curlSeconds;
  state.counters["import_s"] = importSeconds;
  state.counters["vs_curl"] = importSeconds / curlSeconds;
  // 2048 MiB over the seconds taken: an import of 4 s gives 512.
  state.counters["MiB_per_s"] = double(kBytes) / (1 << 20) / importSeconds;
  state.counters["peak_rise_mib"] = riseMiB;
}
// One pass, as each moves the 2 GiB twice. Real time, because curl and the agent are other
// processes whose work this one's CPU time leaves out.
BENCHMARK(BM_AgentImport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  // Needed before the benchmarks run, since waitFor, the sockets and QProcess rely on Qt's event
  // handling.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
