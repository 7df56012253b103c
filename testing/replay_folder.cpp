/*
 * Simulates one walk through a generated building and writes it as a replay folder: a two-lens
 * preview video, the trajectory, the map points with the time each was first hit, and a JSON
 * description. The video comes first, since its start and picture count set the span of the
 * trajectory. All parts sample the same walk, and the times written are walk seconds plus o.clock.
 * A failed write or ffmpeg run returns early with error set, leaving in the folder what was made
 * so far.
 */
#include "testing/replay_folder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_set>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "testing/peers.h"
#include "testing/scansim/cameras.h"
#include "testing/scansim/scansim.h"
#include "testing/scansim/walk.h"

namespace quarlis::testing {

namespace fs = std::filesystem;
using talvex::Vec3;

namespace {

std::string number(double v) { return talvex::formatShortest(v); }

std::string triple(const Vec3& v)
{
  std::string s = "[";
  s += number(v.x);
  s += ", ";
  s += number(v.y);
  s += ", ";
  s += number(v.z);
  s += "]";
  return s;
}

}  // namespace

ReplayFolder writeReplayFolder(const std::string& dir, const ReplayFolderOptions& o)
{
  ReplayFolder out;
  scansim::ScanSimOptions sim;
  sim.seed = o.seed;
  sim.durationSeconds = o.walkStart + o.seconds + 2;
  sim.preview360.enabled = true;
  sim.preview360.width = 2 * o.lensSize;
  sim.preview360.supersample = 1;
  const scansim::Scene scene = scansim::makeBuilding(1, o.seed);
  const scansim::Walk walk = scansim::makeWalk(sim);
  const scansim::Sim360Camera cam = scansim::make360Camera(sim.preview360);
  fs::create_directories(fs::path(dir) / "lenses" / "lens0");
  fs::create_directories(fs::path(dir) / "lenses" / "lens1");

  // The lens pictures at 24 per second, as the 360 camera records them.
  const int64_t pictures = int64_t(std::llround(o.seconds * 24));
  // Ten seconds give 240 pictures, the last at walkStart + 239/24, about 9.958 s in. The names
  // count up from 000000 without gaps, as the %06d pattern given to ffmpeg needs.
  for (int64_t k = 0; k < pictures; ++k) {
    const auto pic = scansim::render360Picture(scene, walk, cam, o.walkStart + double(k) / 24, sim);
    const auto [front, rear] = scansim::split360Lenses(pic);
    char name[32];
    std::snprintf(name, sizeof name, "%06lld.jpg", static_cast<long long>(k));
    for (const auto& [lens, p] : {std::pair{"lens0", &front}, std::pair{"lens1", &rear}})
      if (!talvex::writeFileAtomically((fs::path(dir) / "lenses" / lens / name).string(), scansim::encodePicture(*p, 95)))
        return out.error = "cannot write a lens picture", out;
  }
  // Two video streams in one file, the rear lens first, as the camera's
  // video holds them; then the preparation's command, unchanged.
  const std::string dual = (fs::path(dir) / "lenses" / "dual.mkv").string();
  // The JPEGs are copied into the container without being encoded again. The input order makes
  // lens1, the rear, stream 0 and lens0, the front, stream 1.
  const auto mux = runPeer({"ffmpeg", "-loglevel", "error", "-y", "-framerate", "24", "-i",
                            (fs::path(dir) / "lenses" / "lens1" / "%06d.jpg").string(), "-framerate", "24", "-i",
                            (fs::path(dir) / "lenses" / "lens0" / "%06d.jpg").string(), "-map", "0", "-map", "1", "-c",
                            "copy", dual},
                           "ffmpeg");
  if (mux.exitCode != 0) return out.error = "ffmpeg could not mux the lenses: " + mux.err, out;
  // Stream 1 becomes the left half and stream 0 the right, so the front lens ends up on the left
  // of a 1664 by 832 picture; changing the order of the inputs above would swap the halves.
  // Without B-frames the pictures are stored in the order they are shown, and the repeated headers
  // let a reader start at any key frame of the raw stream.
  const auto encode = runPeer(
      {"ffmpeg", "-loglevel", "error", "-y", "-i", dual, "-filter_complex",
       "[0:v:1]scale=832:832[a];[0:v:0]scale=832:832[b];[a][b]hstack,format=yuv420p", "-r", "24", "-c:v", "libx264",
       "-preset", "veryfast", "-b:v", "8M", "-g", "24", "-bf", "0", "-x264-params", "aud=1:repeat-headers=1", "-f",
       "h264", (fs::path(dir) / "apercu.h264").string()},
      "ffmpeg");
  if (encode.exitCode != 0) return out.error = "ffmpeg could not make apercu.h264: " + encode.err, out;
  fs::remove_all(fs::path(dir) / "lenses");
  out.units = pictures;
  out.t0Video = o.clock + o.walkStart;

  // The LiDAR's trajectory at 100 Hz over the preview's span (less margins).
  out.firstPose = out.t0Video + o.poseMargin;
  out.lastPose = out.t0Video + double(pictures - 1) / 24 - o.poseMargin;
  std::string traj = "# timestamp x y z qx qy qz qw\n";
  for (int64_t i = 0;; ++i) {
    // The time comes from the index rather than a running sum, so rounding does not build up. The
    // minimum puts the last line exactly on lastPose, often less than 10 ms after the one before,
    // and ends the loop.
    const double t = std::min(out.firstPose + double(i) / 100, out.lastPose);
    const talvex::SE3 pose = walk.pose(t - o.clock);
    const auto q = pose.R.toQuaternion();
    traj += number(t) + " " + number(pose.t.x) + " " + number(pose.t.y) + " " + number(pose.t.z) + " " + number(q.x) +
            " " + number(q.y) + " " + number(q.z) + " " + number(q.w) + "\n";
    if (t >= out.lastPose) break;
  }

  // The map: rays from the LiDAR every 0.1 s from the walk's start, one point
  // per 2 cm cell (the first), revealed when first hit.
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<double> gauss;
  std::unordered_set<int64_t> cells;
  std::string xyz, times;
  const double end = o.walkStart + o.seconds;
  std::vector<Vec3> dirs(size_t(o.raysPerStep));
  std::vector<std::optional<Vec3>> hits(dirs.size());
  // The small tolerance keeps the final step when rounding lifts it over the end: 3 * 0.1 is
  // slightly more than 0.3 in doubles. Steps start at 0, not at walkStart, so points hit before
  // the video begins carry times earlier than t0Video.
  for (int step = 0; step * 0.1 <= end + 1e-9; ++step) {
    const double s = step * 0.1;
    const talvex::SE3 pose = walk.pose(s);
    for (Vec3& d : dirs) {
      // Three independent normal values scaled to length 1 give directions spread evenly over the
      // sphere. They are drawn here, outside the parallel part, so that the shared generator is
      // used by one thread and in a fixed order.
      d = {gauss(rng), gauss(rng), gauss(rng)};
      d = d * (1 / std::sqrt(talvex::dot(d, d)));
    }
    // Each ray writes only its own slot of hits, so the workers need no lock. The slots are then
    // read in ray order, which makes the first point of a cell independent of how threads are
    // scheduled.
    talvex::parallelFor(int64_t(dirs.size()), [&](int64_t begin, int64_t stop) {
      for (int64_t r = begin; r < stop; ++r) {
        const auto hit = scene.intersect(pose.t, dirs[size_t(r)], 0.3, 15);
        hits[size_t(r)] = hit ? std::optional<Vec3>(pose.t + dirs[size_t(r)] * hit->t) : std::nullopt;
      }
    });
    for (const auto& hit : hits) {
      if (!hit) continue;
      const Vec3 p = *hit;
      // Each axis takes 21 bits, and the offset of 2^20 makes negative cells positive, which holds
      // to about 20 km either way. An x of -0.01 falls in cell -1 and is stored as 1048575; floor
      // keeps it apart from 0.01, in cell 0, where a plain cast would join the two.
      const int64_t key = (int64_t(std::floor(p.x / 0.02)) + (1 << 20)) << 42 |
                          (int64_t(std::floor(p.y / 0.02)) + (1 << 20)) << 21 | (int64_t(std::floor(p.z / 0.02)) + (1 << 20));
      if (!cells.insert(key).second) continue;
      const float f[3] = {float(p.x), float(p.y), float(p.z)};
      // Every kept point adds 12 bytes here, 8 bytes to times and one entry to reveal, so the same
      // index finds it in all three. As the steps advance, the times never decrease.
      xyz.append(reinterpret_cast<const char*>(f), 12);
      const double t = o.clock + s;
      times.append(reinterpret_cast<const char*>(&t), 8);
      out.reveal.push_back(t);
    }
  }

  // The logarithm of a rotation is its axis scaled by the angle in radians, so a quarter turn
  // about z would be written as about [0, 0, 1.5708].
  const Vec3 axisAngle = talvex::logSO3(cam.R);
  const std::string rejeu = "{\n  \"version\": 1,\n  \"nom\": \"scansim\",\n  \"video\": true,\n"
                            "  \"couleurs_extraction\": false,\n  \"duree_s\": " + number(end - o.walkStart) + ",\n"
                            "  \"t0_video\": " + number(out.t0Video) + ",\n  \"voxel\": 0.019999999552965164,\n"
                            "  \"montage\": {\n    \"nom\": \"scansim\",\n    \"rotation_axis_angle\": " +
                            triple(axisAngle) + ",\n    \"translation_lidar\": " + triple(cam.t) + "\n  }\n}\n";
  for (const auto& [name, content] : {std::pair<const char*, const std::string*>{"rejeu.json", &rejeu}, std::pair<const char*, const std::string*>{"trajectoire.txt", &traj},
                                      std::pair<const char*, const std::string*>{"carte_xyz.bin", &xyz}, std::pair<const char*, const std::string*>{"carte_t.bin", &times}})
    if (!talvex::writeFileAtomically((fs::path(dir) / name).string(), *content))
      return out.error = std::string("cannot write ") + name, out;
  return out;
}

}  // namespace quarlis::testing
