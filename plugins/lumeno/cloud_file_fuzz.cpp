// Any bytes as a cloud file: opening and loading either succeed or refuse
// with a LumenoError, never crash, read out of bounds or leak.
#include "plugins/lumeno/doduz_ply.h"
#include "plugins/lumeno/lumeno_engine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quarlis::lumeno;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // A plain array: the exit handler reads it after static objects are gone.
  static char path[] = "/tmp/lumeno-ply-fuzz-XXXXXX";
  static const bool made = [] {
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    // The fuzzer ends the process with exit(): the file goes with it.
    std::atexit([] { std::remove(path); });
    return true;
  }();
  if (!made) return 0;
  static LumenoEngine engine(64, 64, 4, [] { return makeCpuBackend(); });
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    PlyOpen file = DoduzPly::open(path);
    close(file.fd);
  } catch (const LumenoError&) {
  }
  try {
    engine.loadCloud(path);
  } catch (const LumenoError&) {
  }
  return 0;
}
