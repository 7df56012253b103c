// Saving the store to a coloured-cloud PLY file atomically, and loading one
// in place of the current cloud.
#include "plugins/lumeno/doduz_ply.h"
#include "plugins/lumeno/lumeno_engine.h"

#include "engine/core/common/numfmt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quarlis::lumeno {

namespace {

// Records move in groups of 8192, 155648 bytes at 19 bytes each, so the byte buffer stays small
// however large the cloud is.
constexpr int64_t kBatch = 8192;

// Adds one zero below 10 and none from there on: 7 gives "07", 12 stays "12". Negative values are
// not expected.
std::string pad2(int v)
{
  std::string s(v < 10 ? 1 : 0, '0');
  s += talvex::formatInt(v);
  return s;
}

// UTC time with a trailing Z. tm_year counts from 1900 and tm_mon from 0, so March 2026 arrives as
// 126 and 2.
std::string nowRfc3339()
{
  const std::time_t t = std::time(nullptr);
  std::tm u{};
  gmtime_r(&t, &u);
  return talvex::formatInt(u.tm_year + 1900) + "-" + pad2(u.tm_mon + 1) + "-" + pad2(u.tm_mday) + "T" +
         pad2(u.tm_hour) + ":" + pad2(u.tm_min) + ":" + pad2(u.tm_sec) + "Z";
}

// Returns the errno value a step should fail with, or 0 to let the real call run, which is also
// the answer when no hook is set.
int injected(const char* step) { return g_saveFault ? g_saveFault(step) : 0; }

}  // namespace

std::vector<std::string> LumenoEngine::colorMeta() const
{
  // std::map orders UTF-8 keys bytewise, which is code-point order.
  std::vector<std::string> texts;
  for (const auto& [key, s] : colorSources)
    texts.push_back(key == "extraction" ? "couleur_source extraction points=" + talvex::formatInt(s.points)
                                        : "couleur_source " + key + " images=" + talvex::formatInt(s.images) +
                                              " points=" + talvex::formatInt(s.points));
  // Without a recorded source, the text still tells a cloud with no coloured point from one whose
  // colours have an unknown origin.
  if (colorSources.empty()) texts.push_back(coloredTotal() <= 0 ? "couleur_source aucune" : "couleur_source inconnue");
  texts.push_back("enregistre " + nowRfc3339());
  return texts;
}

LumenoMap LumenoEngine::saveCloud(const std::string& path)
{
  const double since = uptimeSeconds();
  // Called only for its exception on an unacceptable path; the folder arithmetic below relies on a
  // slash being present.
  DoduzPly::url(path);
  // At least one character is kept, so "/a.ply" gives "/" while "/data/a.ply" gives "/data".
  const std::string folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  // The temporary sits in the target's own folder because rename replaces atomically only within
  // one file system.
  const std::string temporary = (folder == "/" ? "" : folder) + "/.lumeno-" + randomUuidUpper() + ".tmp";
  int fd = -1;
  // An injected fault leaves fd at -1 and so shares the real failure's path. O_EXCL refuses a name
  // already in use, and mode 0600 stays with the file through the rename.
  if (const int e = injected("create")) errno = e;
  else fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LumenoError::fileIO(systemFailure("Unable to create temporary cloud file"));
  try {
    const int64_t n = count;
    const std::string head = DoduzPly::header(n, colorMeta());
    DoduzPly::write(reinterpret_cast<const uint8_t*>(head.data()), head.size(), fd);
    std::vector<uint8_t> batch;
    for (int64_t s = 0; s < n; s += kBatch) {
      const int64_t k = std::min(n - s, kBatch);
      batch.resize(size_t(k) * DoduzPly::kRecordBytes);
      for (int64_t j = 0; j < k; ++j) {
        const int64_t i = s + j;
        const Point& p = pointChunks[size_t(i / pointChunkSize)]->buffer()[i % pointChunkSize];
        // A bad point can turn up after earlier batches were written; the handler below then
        // removes the partial file.
        if (!DoduzPly::valid(p)) throw LumenoError::invalid("Cannot save non-finite point coordinates, RGB or confidence.");
        DoduzPly::encode(p, batch.data() + size_t(j) * DoduzPly::kRecordBytes);
      }
      DoduzPly::write(batch.data(), batch.size(), fd);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    int e = injected("fsync");
    if (e || ::fsync(fd) != 0) {
      if (e) errno = e;
      throw LumenoError::fileIO(systemFailure("Unable to flush cloud file"));
    }
    e = injected("rename");
    if (e || ::rename(temporary.c_str(), path.c_str()) != 0) {
      if (e) errno = e;
      throw LumenoError::fileIO(systemFailure("Unable to commit cloud file"));
    }
  } catch (...) {
    // close and unlink may overwrite errno, so the value of the original failure is put back
    // before rethrowing.
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    throw;
  }
  ::close(fd);
  LumenoMap result = stats(since);
  result.emplace_back("path", path);
  return result;
}

LumenoMap LumenoEngine::loadCloud(const std::string& path)
{
  const double since = uptimeSeconds();
  PlyOpen file = DoduzPly::open(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file.fd};
  const int64_t n = file.vertices;
  // The new cloud is built entirely in locals, so a throw while reading leaves the engine as it
  // was.
  std::vector<std::shared_ptr<DoduzPointChunk>> chunks;
  // Inverted infinite boxes let the first point set both corners; with no points they stay
  // inverted.
  Float3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf}, visibleLo = lo, visibleHi = hi;
  int64_t visible = 0;
  const float bottom = floorZ, top = ceilingZ;
  for (int64_t s = 0; s < n; s += kBatch) {
    const int64_t k = std::min(n - s, kBatch);
    const auto bytes = DoduzPly::read(k * int64_t(DoduzPly::kRecordBytes), file.fd);
    for (int64_t j = 0; j < k; ++j) {
      const int64_t i = s + j;
      const Point p = DoduzPly::decode(bytes.data() + size_t(j) * DoduzPly::kRecordBytes);
      if (!DoduzPly::valid(p))
        throw LumenoError::invalid("Invalid PLY vertex " + talvex::formatInt(i) +
                                   ": coordinates or confidence are outside their finite supported range.");
      // Index 0 opens the first chunk, so chunks.back() below is valid. With chunks of 1000, 2500
      // points open them at 0, 1000 and 2000.
      if (i % pointChunkSize == 0) {
        try {
          chunks.push_back(std::make_shared<DoduzPointChunk>(*device, pointChunkSize));
        } catch (const LumenoError&) {
          throw LumenoError::unavailable("Unable to allocate more point-cloud memory.");
        }
      }
      DoduzPointChunk& chunk = *chunks.back();
      chunk.buffer()[chunk.count++] = p;
      if (p.rgbScore[3] > 0) ++chunk.coloredCounter();
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], p.position[a]);
        hi[a] = std::max(hi[a], p.position[a]);
      }
      if (bottom <= p.position[2] && p.position[2] <= top) {
        ++visible;
        for (int a = 0; a < 3; ++a) {
          visibleLo[a] = std::min(visibleLo[a], p.position[a]);
          visibleHi[a] = std::max(visibleHi[a], p.position[a]);
        }
      }
    }
  }
  // The file may have grown since open compared its length with the vertex count.
  DoduzPly::verifyEnd(file.fd);
  std::map<std::string, ColorSource> sources;
  for (const ColorSourceEntry& e : readColorSources(file.meta)) sources[e.key] = ColorSource{e.images, e.points};
  // Engine state changes from here on, once every record has been accepted.
  colorSources = std::move(sources);
  pointChunks = std::move(chunks);
  count = n;
  dropped = 0;
  minimum = lo;
  maximum = hi;
  visibleCount = visible;
  visibleMinimum = visibleLo;
  visibleMaximum = visibleHi;
  center = {0, 0, 0};
  distance = 8;
  autoFit = n == 0;
  fitView();
  // Comes after fitView so that the indoor zoom ends at 1 whatever it was before the load.
  if (indoor) zoom = 1;
  updateIndoorFrame();
  renderFrame();
  LumenoMap result = stats(since);
  result.emplace_back("path", path);
  return result;
}

}  // namespace quarlis::lumeno
