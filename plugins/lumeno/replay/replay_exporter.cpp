/*
 * Renders a recorded walk into a video in which the map's points appear as time passes and the 360
 * picture sits as a round inset in the top right corner. run loads the folder's files, then takes
 * the preview stream one access unit at a time: the unit's index gives the time, the time gives
 * the pose and the points to reveal, and the engine's picture is copied, overlaid and written.
 * Engine, decoder and reveal cursor carry state from one unit to the next, so the units must be
 * taken in order.
 */
#include "plugins/lumeno/replay/replay_exporter.h"

#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "platform/video/mp4_writer.h"
#include "plugins/lumeno/x4/x4_decoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quarlis::lumeno {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

// Used both to time the preview's units and as the rate of the written video, so the two run at
// the same speed.
constexpr double kVideoRate = 24;
// Units 0, 6, 12 and so on colour the points, four times a second of video; the units between only
// redraw.
constexpr int64_t kColourEvery = 6;

talvex::MappedFile readFolderFile(const std::string& dir, const char* name)
{
  const std::string path = dir + "/" + name;
  talvex::MappedFile file;
  // Cleared so that a value left by an earlier call is not reported as the reason. If the open
  // fails without setting it, the message simply omits the reason.
  errno = 0;
  if (!file.open(path)) {
    const int err = errno;
    throw LumenoError::fileIO("Lecture de « " + path + " » impossible" +
                              (err ? std::string(" : ") + std::strerror(err) : std::string()) + ".");
  }
  return file;
}

Vec3 apply(const Mat3& m, const Vec3& v)
{
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Mat3 multiply(const Mat3& a, const Mat3& b)
{
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[size_t(i * 3 + j)] += a[size_t(i * 3 + k)] * b[size_t(k * 3 + j)];
  return r;
}

// For a rotation the transpose is the inverse, which cameraFromWorld relies on.
Mat3 transpose(const Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

// Takes the quaternion as x, y, z, w and normalises its own copy. An all-zero quaternion skips the
// division and comes out as the identity matrix.
Mat3 rotationOf(std::array<double, 4> q)
{
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n > 0)
    for (double& c : q) c /= n;
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

std::array<double, 4> slerp(const std::array<double, 4>& a, std::array<double, 4> b, double u)
{
  double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // q and -q are the same rotation, so flipping b makes the blend take the shorter way round.
  if (dot < 0) {
    for (double& c : b) c = -c;
    dot = -dot;
  }
  double wa = 1 - u, wb = u;
  // Close to parallel, sin(theta) nears 0 and the division would lose precision, so the linear
  // weights stand. Their result is slightly shorter than 1, which rotationOf corrects. Farther
  // apart, a dot of 0 with u = 0.5 gives both weights 0.707.
  if (dot < 0.9995) {
    const double theta = std::acos(std::min(dot, 1.0));
    const double s = std::sin(theta);
    wa = std::sin((1 - u) * theta) / s;
    wb = std::sin(u * theta) / s;
  }
  return {wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2], wa * a[3] + wb * b[3]};
}

// A list of at least three numbers: its first three.
std::optional<Vec3> threeNumbers(const nlohmann::json& v)
{
  if (!v.is_array() || v.size() < 3) return std::nullopt;
  Vec3 out{};
  for (size_t i = 0; i < 3; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    out[i] = v[i].get<double>();
  }
  return out;
}

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or
// values beyond U+10FFFF).
bool validUtf8(std::span<const uint8_t> s)
{
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n = 0;
    // min is the smallest value that needs this many bytes: C0 80 decodes to 0, below 0x80, and is
    // refused as an overlong form.
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a character cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Length of the line break at i (0 when none): LF, VT, FF, CR, CR LF, NEL,
// LS, PS.
size_t lineBreakAt(std::string_view t, size_t i)
{
  // Compared as unsigned: where char is signed, 0xC2 and 0xE2 would be negative and never match.
  const auto c = uint8_t(t[i]);
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
  if (c == 0xC2 && i + 1 < t.size() && uint8_t(t[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < t.size() && uint8_t(t[i + 1]) == 0x80 &&
      (uint8_t(t[i + 2]) == 0xA8 || uint8_t(t[i + 2]) == 0xA9))
    return 3;
  return 0;
}

std::optional<double> fieldNumber(std::string_view field)
{
  // The number must be the whole field: a tab or other blank inside makes
  // it unreadable, as trajectory lines are separated by spaces only.
  for (char c : field)
    if (std::isspace(uint8_t(c))) return std::nullopt;
  // Infinities and NaN count as unreadable too, so a parsed pose holds finite numbers only.
  const auto v = talvex::parseDouble(field);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

// Cuts the stream at its access unit delimiters, NAL type 9 after a four-byte start code. A unit
// runs to the next delimiter, the last one to the end; bytes before the first delimiter are
// dropped, and without any the list is empty. The spans point into data, so the mapped file must
// outlive them.
std::vector<std::span<const uint8_t>> DoduzReplayExporter::accessUnits(std::span<const uint8_t> data)
{
  std::vector<size_t> starts;
  // Written as i + 4 < size rather than i < size - 4, which would wrap for data shorter than four
  // bytes.
  for (size_t i = 0; i + 4 < data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && (data[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  std::vector<std::span<const uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    units.push_back(data.subspan(starts[k], end - starts[k]));
  }
  return units;
}

// Each line gives time, position x y z and quaternion x y z w. A line with fewer than eight
// readable numbers is skipped, and whatever follows the eighth is ignored. Poses keep the order of
// the text.
std::vector<DoduzReplayExporter::Pose> DoduzReplayExporter::parseTrajectory(std::string_view text)
{
  std::vector<Pose> poses;
  size_t i = 0;
  while (i < text.size()) {
    // brk ends as the length of the break found, so CR LF is stepped over in one go. On a last
    // line without a break it is 0 and i reaches the end of the text.
    size_t end = i, brk = 0;
    while (end < text.size() && (brk = lineBreakAt(text, end)) == 0) ++end;
    const std::string_view line = text.substr(i, end - i);
    i = end + brk;
    if (line.empty() || line.front() == '#') continue;
    std::vector<double> numbers;
    size_t at = 0;
    while (at < line.size() && numbers.size() < 8) {
      // The min turns "not found" into the line's length. Repeated spaces give empty fields, which
      // the test below passes over.
      const size_t space = std::min(line.find(' ', at), line.size());
      if (space > at)
        if (const auto v = fieldNumber(line.substr(at, space - at))) numbers.push_back(*v);
      at = space + 1;
    }
    if (numbers.size() < 8) continue;
    poses.push_back({numbers[0], {numbers[1], numbers[2], numbers[3]}, {numbers[4], numbers[5], numbers[6], numbers[7]}});
  }
  return poses;
}

// The poses must ascend in time, as the search halves the list. Nothing is extrapolated: a time
// outside the walk gives nullopt, and run then writes no frame for that unit.
std::optional<std::pair<Vec3, Mat3>> DoduzReplayExporter::poseAt(const std::vector<Pose>& poses, double t)
{
  // The negated comparisons also turn away a NaN time, for which every comparison is false.
  if (poses.empty() || !(t >= poses.front().t) || !(t <= poses.back().t)) return std::nullopt;
  if (poses.size() == 1) return std::pair{poses[0].p, rotationOf(poses[0].q)};
  // Finds the first pose from index 1 on whose time is not before t, so lo - 1 always exists. With
  // times 0, 1, 2 and t = 1.5, mid is 1, lo moves to 2, and poses 1 and 2 are blended with u =
  // 0.5.
  size_t lo = 1, hi = poses.size() - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (t > poses[mid].t)
      lo = mid + 1;
    else
      hi = mid;
  }
  const Pose& a = poses[lo - 1];
  const Pose& b = poses[lo];
  // The floor keeps two poses with the same time from dividing by zero.
  const double u = (t - a.t) / std::max(b.t - a.t, 1e-9);
  Vec3 p{};
  for (size_t k = 0; k < 3; ++k) p[k] = a.p[k] + u * (b.p[k] - a.p[k]);
  return std::pair{p, rotationOf(slerp(a.q, b.q, u))};
}

// Blends the lens into the frame in place. Both images hold four bytes a pixel in the same channel
// order, and the fourth byte of the frame is left as it was.
void DoduzReplayExporter::drawInset(uint8_t* frame, int64_t width, int64_t height, size_t bytesPerRow,
                                    const gpu::PixelBuffer& picture)
{
  const int64_t side = picture.height;  // the left square holds the left lens
  // sample reads the bytes without further checks, so a picture narrower than its height or short
  // of data is refused here and the frame stays unchanged.
  if (side <= 0 || picture.width < side || picture.bytes.size() < picture.bytesPerRow() * size_t(picture.height))
    return;
  // At 1920 × 1080 the diameter is 453.6 and left is 1450.4, which leaves a 16 pixel margin at the
  // right and the top.
  const double d = 0.42 * double(std::min(width, height));
  const double left = double(width) - d - 16, top = 16;
  const double cx = left + d / 2, cy = top + d / 2, r = d / 2;
  const double ringIn = r - 1.5, ringOut = r + 1.5;
  const double scale = double(side) / d;
  const size_t srcRow = picture.bytesPerRow();
  const uint8_t* src = picture.bytes.data();
  // The lens bilinearly at source position (u, v), pixel centres at +0.5.
  auto sample = [&](double u, double v, double* out) {
    // Subtracting 0.5 puts pixel centres on whole indices. The clamp repeats the border and keeps
    // the neighbours inside the left square, so nothing of the right half bleeds in.
    const double x = std::clamp(u - 0.5, 0.0, double(side - 1)), y = std::clamp(v - 0.5, 0.0, double(side - 1));
    const int64_t x0 = int64_t(x), y0 = int64_t(y);
    const int64_t x1 = std::min(x0 + 1, side - 1), y1 = std::min(y0 + 1, side - 1);
    const double fx = x - double(x0), fy = y - double(y0);
    const uint8_t* p00 = src + size_t(y0) * srcRow + size_t(x0) * 4;
    const uint8_t* p01 = src + size_t(y0) * srcRow + size_t(x1) * 4;
    const uint8_t* p10 = src + size_t(y1) * srcRow + size_t(x0) * 4;
    const uint8_t* p11 = src + size_t(y1) * srcRow + size_t(x1) * 4;
    for (int c = 0; c < 3; ++c)
      out[c] += (1 - fy) * ((1 - fx) * p00[c] + fx * p01[c]) + fy * ((1 - fx) * p10[c] + fx * p11[c]);
  };
  constexpr int kSub = 4;  // samples per pixel side, for the round edge and the shrinking
  // The box is 2 pixels wider than the disc on each side to hold the ring, which reaches 1.5 past
  // the edge, and is then clipped to the frame.
  const int64_t x0 = std::max<int64_t>(0, int64_t(std::floor(left - 2)));
  const int64_t x1 = std::min<int64_t>(width, int64_t(std::ceil(left + d + 2)));
  const int64_t y0 = std::max<int64_t>(0, int64_t(std::floor(top - 2)));
  const int64_t y1 = std::min<int64_t>(height, int64_t(std::ceil(top + d + 2)));
  for (int64_t py = y0; py < y1; ++py) {
    uint8_t* row = frame + size_t(py) * bytesPerRow;
    for (int64_t px = x0; px < x1; ++px) {
      double colour[3] = {0, 0, 0};
      int inside = 0, ring = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          const double x = double(px) + (sx + 0.5) / kSub, y = double(py) + (sy + 0.5) / kSub;
          const double dist = std::hypot(x - cx, y - cy);
          // Counted before the disc test, as the ring's outer half lies beyond r and would be lost
          // after the continue.
          if (dist >= ringIn && dist <= ringOut) ++ring;
          if (dist > r) continue;
          ++inside;
          // sample adds to colour instead of setting it; the sum is divided by inside further
          // down.
          sample((x - left) * scale, (y - top) * scale, colour);
        }
      if (!inside && !ring) continue;
      uint8_t* p = row + size_t(px) * 4;
      const double cover = double(inside) / (kSub * kSub);
      // The ring is white at 80 %: where all 16 samples hit it, the result is 204 plus a fifth of
      // what lies beneath.
      const double stroke = 0.8 * double(ring) / (kSub * kSub);
      for (int c = 0; c < 3; ++c) {
        double v = double(p[c]);
        // First the lens's mean over the background, then the ring over both. With 8 of 16 samples
        // inside, lens and background weigh half each, which smooths the edge.
        if (inside) v = colour[c] / inside * cover + v * (1 - cover);
        v = 255 * stroke + v * (1 - stroke);
        p[c] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
}

namespace {

// What rejeu.json says of the replay: the video's start and the 360 camera's mount.
struct Description {
  double t0 = 0, voxel = 0.02;
  Mat3 mount{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 lever{};
};

// The start time and both vectors of the mount are required and refused with a message when
// absent; voxel falls back to 0.02.
Description readDescription(const std::string& dir)
{
  const talvex::MappedFile description = readFolderFile(dir, "rejeu.json");
  const auto descBytes = description.bytes();
  const nlohmann::json rejeu = nlohmann::json::parse(descBytes.begin(), descBytes.end());
  // contains must come before the index: on a const JSON object, indexing an absent key is
  // undefined.
  if (!rejeu.is_object() || !rejeu.contains("t0_video") || !rejeu["t0_video"].is_number())
    throw LumenoError::invalid("Ce rejeu n'a pas de vidéo 360 synchronisée : « t0_video » manque dans rejeu.json.");
  Description d;
  d.t0 = rejeu["t0_video"].get<double>();
  const auto montage = rejeu.find("montage");
  const std::optional<Vec3> axisAngle =
      montage != rejeu.end() && montage->is_object() && montage->contains("rotation_axis_angle")
          ? threeNumbers((*montage)["rotation_axis_angle"])
          : std::nullopt;
  const std::optional<Vec3> lever =
      montage != rejeu.end() && montage->is_object() && montage->contains("translation_lidar")
          ? threeNumbers((*montage)["translation_lidar"])
          : std::nullopt;
  if (!axisAngle || !lever)
    throw LumenoError::invalid(
        "Ce rejeu n'a pas de montage 360 utilisable : rejeu.json doit donner « montage » avec "
        "« rotation_axis_angle » et « translation_lidar » (3 nombres chacun).");
  d.voxel = rejeu.contains("voxel") && rejeu["voxel"].is_number() ? rejeu["voxel"].get<double>() : 0.02;
  // The vector's direction is the axis and its length the angle in radians. Dividing by theta
  // makes the axis a unit vector within s: (0, 0, π/2) gives z = w = 0.707, a quarter turn about
  // z. A zero vector would divide by zero, so it keeps the identity mount.
  if (const double theta = std::hypot((*axisAngle)[0], (*axisAngle)[1], (*axisAngle)[2]); theta > 0) {
    const double s = std::sin(theta / 2) / theta;
    d.mount = rotationOf({s * (*axisAngle)[0], s * (*axisAngle)[1], s * (*axisAngle)[2], std::cos(theta / 2)});
  }
  d.lever = *lever;
  return d;
}

// The map and its reveal times; every time needs its point.
struct RevealedMap {
  // Stays mapped, because run copies the points out slice by slice while it renders; reveal[i] is
  // the time of point i.
  talvex::MappedFile file;
  std::vector<double> reveal;
};

RevealedMap readMap(const std::string& dir)
{
  RevealedMap map{readFolderFile(dir, "carte_xyz.bin"), {}};
  const talvex::MappedFile timesFile = readFolderFile(dir, "carte_t.bin");
  const auto xyz = map.file.bytes();
  // Eight bytes a time and twelve a point; an incomplete time at the end of the file is dropped.
  map.reveal.resize(timesFile.size() / 8);
  if (!map.reveal.empty()) std::memcpy(map.reveal.data(), timesFile.bytes().data(), map.reveal.size() * 8);
  // Extra points without a time are accepted and never appended, since run's cursor stops at the
  // end of reveal.
  if (xyz.size() / 12 < map.reveal.size())
    throw LumenoError::invalid("La carte du rejeu est incomplète : carte_xyz.bin a " + std::to_string(xyz.size() / 12) +
                               " points pour " + std::to_string(map.reveal.size()) + " temps dans carte_t.bin.");
  return map;
}

std::vector<DoduzReplayExporter::Pose> readWalk(const std::string& dir)
{
  const talvex::MappedFile trajectoryFile = readFolderFile(dir, "trajectoire.txt");
  // Checked before parsing, so an unreadable encoding is reported as such and not as an empty
  // walk.
  if (!validUtf8(trajectoryFile.bytes()))
    throw LumenoError::fileIO("Lecture de « " + dir + "/trajectoire.txt » impossible : le texte n'est pas en UTF-8.");
  const auto trajBytes = trajectoryFile.bytes();
  std::vector<DoduzReplayExporter::Pose> poses = DoduzReplayExporter::parseTrajectory(
      std::string_view(reinterpret_cast<const char*>(trajBytes.data()), trajBytes.size()));
  // Fewer than three usable lines count as an empty walk.
  if (poses.size() < 3) throw LumenoError::invalid("Trajectoire vide.");
  return poses;
}

// The follow camera's settings, the caller's view over them.
LumenoMap followView(double voxel, const LumenoMap& view)
{
  LumenoMap settings{{"follow", true},   {"followRoofCut", true}, {"followBack", 3.0},
                     {"followUp", 3.0},  {"lookPitch", -0.75},    {"cellSize", voxel}};
  // A key already present has its value replaced, a new one is added; if view repeats a key, its
  // last value stands.
  for (const auto& entry : view) {
    auto same = std::find_if(settings.begin(), settings.end(), [&](const auto& e) { return e.first == entry.first; });
    if (same != settings.end())
      same->second = entry.second;
    else
      settings.push_back(entry);
  }
  return settings;
}

// The writer, beside `output` until the video is complete.
void openWriter(std::optional<video::Mp4Writer>& writer, const std::string& output, int64_t width, int64_t height)
{
  try {
    writer.emplace(output, video::Mp4Settings{int(width), int(height), int(kVideoRate), 8'000'000});
  } catch (const video::Mp4WriterError& e) {
    // Only a missing encoder gets the user's message; other writer errors pass through unchanged.
    if (e.kind() == video::Mp4WriterError::Kind::encoderUnavailable)
      throw LumenoError::unavailable("Encodeur vidéo indisponible.");
    throw;
  }
  // The inset's bounding square: the encoder keeps the lens sharp over the
  // speckled cloud around it.
  const double d = 0.42 * double(std::min(width, height));
  // Must follow drawInset's geometry: the same diameter and 16 pixel margin, widened by 2 for the
  // ring. At 1920 × 1080 the edges are 1448, 14, 1906 and 472.
  writer->favourRegion(int(std::floor(double(width) - d - 18)), 14, int(width) - 14, int(std::ceil(d + 18)), 0.3);
}

// cameraFromWorld of the 360 camera at the body pose (p, R): C = R·Mm.
std::vector<double> cameraFromWorld(const Vec3& p, const Mat3& R, const Mat3& mount, const Vec3& mountShift)
{
  // The camera sits at p + R·lever, so the translation is -Ct·p - Ct·R·lever. R cancels in the
  // last term and leaves mountᵀ·lever, which is constant; run computes it once as mountShift.
  const Mat3 Ct = transpose(multiply(R, mount));
  const Vec3 Ctp = apply(Ct, p);
  // Row-major, with the translation in elements 3, 7 and 11.
  std::vector<double> matrix(16, 0.0);
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) matrix[size_t(row * 4 + c)] = Ct[size_t(row * 3 + c)];
    matrix[size_t(row * 4 + 3)] = -Ctp[size_t(row)] - mountShift[size_t(row)];
  }
  matrix[15] = 1;
  return matrix;
}

// The engine's last rendered picture copied into the frame; false when there is none yet.
bool copyRendered(LumenoEngine& engine, std::vector<uint8_t>& frame, int64_t height, size_t frameRow)
{
  std::shared_ptr<gpu::PixelBuffer> rendered;
  {
    // The lock covers only the pointer copy. The shared reference then keeps the buffer alive
    // while its rows are copied, even if the engine moves on to another.
    std::lock_guard lock(engine.outputLock);
    rendered = engine.output;
  }
  if (!rendered) return false;
  const size_t rows = std::min<size_t>(size_t(height), size_t(rendered->height));
  // The two row lengths may differ, so rows are copied one by one, each cut to the shorter length.
  const size_t copy = std::min(rendered->bytesPerRow(), frameRow);
  for (size_t y = 0; y < rows; ++y)
    std::memcpy(frame.data() + y * frameRow, rendered->bytes.data() + y * rendered->bytesPerRow(), copy);
  return true;
}

}  // namespace

void DoduzReplayExporter::run(const std::string& dir, const std::string& output, int64_t width, int64_t height,
                              const LumenoMap& view)
{
  static_assert(std::endian::native == std::endian::little, "the map files are little-endian");

  // 1-3. The description, the map with its reveal times, the walk.
  const Description desc = readDescription(dir);
  const RevealedMap map = readMap(dir);
  const auto xyz = map.file.bytes();
  const std::vector<double>& reveal = map.reveal;
  const std::vector<Pose> poses = readWalk(dir);

  // 4, 5. The preview stream's access units.
  const talvex::MappedFile preview = readFolderFile(dir, "apercu.h264");
  const auto units = accessUnits(preview.bytes());

  // 6, 7. A private engine and decoder.
  const auto made = backend ? std::make_unique<LumenoEngine>(width, height, 65536, backend)
                            : std::make_unique<LumenoEngine>(width, height, 65536);
  LumenoEngine& engine = *made;
  engine.setView(followView(desc.voxel, view));
  DoduzX4Decoder decoder;

  // 8. The writer.
  std::optional<video::Mp4Writer> writer;
  // Opened only after the folder's files have been read, so unusable input throws before any
  // output is begun.
  openWriter(writer, output, width, height);
  std::vector<uint8_t> frame(size_t(width) * size_t(height) * 4);
  const size_t frameRow = size_t(width) * 4;
  // The mount's z axis in the body's frame; each frame only has to turn it by R.
  const Vec3 lensAxis = apply(desc.mount, {0, 0, 1});
  const Mat3 mountT = transpose(desc.mount);
  const Vec3 mountShift = apply(mountT, desc.lever);

  // 9. One frame per access unit with a picture and a pose.
  const size_t n = units.size();
  // cursor counts the points already given to the engine, k the frames written. k falls behind j
  // whenever a unit is skipped, so the video's frames are numbered without gaps.
  size_t cursor = 0;
  int64_t k = 0;
  for (size_t j = 0; j < n; ++j) {
    if (cancelled.load()) break;
    progress.store(double(j) / double(n));
    // Decoded even when no pose follows, since later pictures of an H.264 stream may be predicted
    // from this one.
    const std::shared_ptr<gpu::PixelBuffer> picture = decoder.decode(units[j]);
    if (!picture) continue;
    // Timed by the unit's index, so skipped units do not shift the rest: with t0 = 5, unit 48 is
    // at 7 s.
    const double t = desc.t0 + double(j) / kVideoRate;
    const auto pose = poseAt(poses, t);
    if (!pose) continue;
    const auto& [p, R] = *pose;

    // The scan stops at the first time after t, so reveal must ascend. Points that came due during
    // units without a picture or pose go in with the next usable one. Moving from 100 to 150
    // appends bytes 1200 up to 1800.
    const size_t before = cursor;
    while (cursor < reveal.size() && reveal[cursor] <= t) ++cursor;
    if (cursor > before) engine.append(std::vector<uint8_t>(xyz.begin() + std::ptrdiff_t(12 * before),
                                                            xyz.begin() + std::ptrdiff_t(12 * cursor)));

    const Vec3 lever = apply(R, desc.lever);
    // The camera follows the lens, not the body: its world position is p plus the turned lever,
    // its direction the turned lens axis.
    engine.setFollowCamera({p[0] + lever[0], p[1] + lever[1], p[2] + lever[2]}, apply(R, lensAxis));
    // Chosen by j, not k: when a colouring unit is skipped, the next one does not take its place.
    if (j % kColourEvery == 0)
      engine.colorizeX4(*picture, cameraFromWorld(p, R, desc.mount, mountShift));
    else if (engine.follow && engine.count >= 1)
      engine.renderFrame();

    // Until the engine has its first picture nothing is written and k stays.
    if (!copyRendered(engine, frame, height, frameRow)) continue;
    drawInset(frame.data(), width, height, frameRow, *picture);
    writer->append(frame.data(), frameRow, k);
    // Called after the append and before k moves on, so k names the frame just handed to the
    // writer.
    if (onFrame) onFrame(k, j, engine);
    ++k;
    // A writer that failed takes no more frames: finish now and say why.
    if (writer->failed()) break;
  }

  // 10. The index, then the rename into place; a cancelled video is finished too.
  if (!writer->finish())
    throw LumenoError::unavailable(writer->error().empty() ? "Export vidéo échoué." : writer->error());
  // Reached only when the writer finished; inside the loop the value stays below 1.
  progress.store(1);
}

}  // namespace quarlis::lumeno
