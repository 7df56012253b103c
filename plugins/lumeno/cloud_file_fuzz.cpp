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
  static const std::string path = [] {
    char name[] = "/tmp/lumeno-ply-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  static LumenoEngine engine(64, 64, 4, [] { return makeCpuBackend(); });
  FILE* f = std::fopen(path.c_str(), "wb");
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
