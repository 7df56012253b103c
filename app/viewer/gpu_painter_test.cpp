#include "app/viewer/gpu_painter.h"

#include "app/viewer/cloud_painter.h"
#include "app/viewer/mat4.h"
#include "platform/gl/gl.h"
#include "platform/gl/gl_context.h"
#include "testing/peers.h"
#include "testing/qt/widget_test.h"
#include "testing/scansim/scene.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include "testing/build_paths.h"

using namespace quarlis::app;

namespace {

const QString kBundle = QString::fromStdString(quarlis::testing::sourcePath("app/assets/cloud.shaderbundle"));
constexpr double kPi = 3.14159265358979323846;

using Points = std::vector<std::array<float, 3>>;

std::shared_ptr<CloudData> cloudOf(const Points& points, const std::vector<std::array<uint8_t, 3>>& colours = {})
{
  auto d = std::make_shared<CloudData>();
  d->count = int64_t(points.size());
  d->positions.resize(3 * points.size());
  for (size_t i = 0; i < points.size(); ++i)
    for (int a = 0; a < 3; ++a) d->positions[3 * i + a] = points[i][a];
  for (const auto& c : colours) d->colors.insert(d->colors.end(), c.begin(), c.end());
  for (int a = 0; a < 3; ++a) {
    d->min[a] = points.empty() ? 0 : 1e30, d->max[a] = points.empty() ? 0 : -1e30;
    for (const auto& p : points) d->min[a] = std::min<double>(d->min[a], p[a]), d->max[a] = std::max<double>(d->max[a], p[a]);
  }
  return d;
}

// A room of the synthetic building as a scanner standing in it sees it:
// rays from one position, coloured by the box they hit and its face,
// intensity from the box's reflectivity.
std::shared_ptr<const CloudData> scansimRoom(int rays)
{
  static std::map<int, std::shared_ptr<const CloudData>> made;
  auto& slot = made[rays];
  if (slot) return slot;
  const auto scene = quarlis::scansim::makeBuilding(1, 5);
  const quarlis::scansim::Vec3 origin(4, 3, 1.4);
  auto d = std::make_shared<CloudData>();
  d->intensity.emplace();
  const double golden = kPi * (3 - std::sqrt(5.0));
  for (int i = 0; i < rays; ++i) {
    const double z = 1 - 2 * (i + 0.5) / rays, r = std::sqrt(1 - z * z), a = golden * i;
    const quarlis::scansim::Vec3 dir(r * std::cos(a), r * std::sin(a), z);
    const auto hit = scene.intersect(origin, dir, 0.05, 25);
    if (!hit) continue;
    const auto& box = scene.boxes()[hit->box];
    const uint32_t h = uint32_t(hit->box) * 2654435761u;
    const double shade = std::abs(hit->normal.z) > 0.5 ? 1.0 : (std::abs(hit->normal.x) > 0.5 ? 0.8 : 0.65);
    const float px = float(origin.x + dir.x * hit->t), py = float(origin.y + dir.y * hit->t),
                pz = float(origin.z + dir.z * hit->t);
    d->positions.insert(d->positions.end(), {px, py, pz});
    for (int c = 0; c < 3; ++c) d->colors.push_back(uint8_t((90 + ((h >> (8 * c)) & 0x7F)) * shade));
    d->intensity->push_back(uint8_t(std::min(255, box.reflectivity * 255 / 150)));
  }
  d->count = int64_t(d->positions.size() / 3);
  for (int a = 0; a < 3; ++a) {
    d->min[a] = 1e30, d->max[a] = -1e30;
    for (int64_t i = 0; i < d->count; ++i)
      d->min[a] = std::min<double>(d->min[a], d->positions[3 * i + a]),
      d->max[a] = std::max<double>(d->max[a], d->positions[3 * i + a]);
  }
  slot = d;
  return slot;
}

OrbitCamera roomCamera()
{
  OrbitCamera c;
  c.enterWalk({4, 3, 1.4});
  c.yaw = 0.6;
  c.pitch = -0.15;
  return c;
}

// Screen position of a world point, as every drawing path computes it.
QPointF screenOf(const std::array<double, 16>& m, QSize size, const std::array<float, 3>& p)
{
  const double w = m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
  return {((m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]) / w + 1) * 0.5 * size.width(),
          (1 - (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]) / w) * 0.5 * size.height()};
}

QImage cpuFrame(const CloudPainter& p, QSize size)
{
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  p.paintImpl(img);
  return img;
}

// The CPU painter's background at row y (gradient, or black in x-ray).
QRgb cpuBackground(ColorMode mode, int y, int height)
{
  if (mode == ColorMode::xray) return qRgb(0, 0, 0);
  const double t = height > 1 ? double(y) / (height - 1) : 0.0;
  auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
  return qRgb(mix(0x1A, 0x0A), mix(0x27, 0x0E), mix(0x40, 0x16));
}

void saveShot(const QImage& image, const QString& name)
{
  const QString dir = QString::fromStdString(quarlis::testing::binaryPath("screenshots"));
  QDir().mkpath(dir);
  const QString platform = QGuiApplication::platformName();
  EXPECT_TRUE(image.save(dir + "/" + name + (platform == "offscreen" ? QString() : "_" + platform) + ".png"));
}

QString bundleText()
{
  QFile f(kBundle);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return QString::fromUtf8(f.readAll());
}

// The bundle without the named entries, or with their text replaced.
QString editedBundle(const QStringList& drop, const QMap<QString, QString>& replace = {})
{
  const QStringList lines = bundleText().split('\n');
  QString out, entry;
  for (const QString& line : lines) {
    if (line.startsWith("@@")) {
      entry = line.mid(2).trimmed();
      if (drop.contains(entry)) continue;
      out += line + '\n';
      if (replace.contains(entry)) out += replace[entry] + '\n';
      continue;
    }
    if (drop.contains(entry) || replace.contains(entry)) continue;
    out += line + '\n';
  }
  return out;
}

QString writeBundle(const quarlis::testing::TempDir& dir, const QString& name, const QString& text)
{
  const std::string path = dir.file(name.toStdString());
  quarlis::testing::writeFile(path, text.toStdString());
  return QString::fromStdString(path);
}

// A photo of a wall: camera at `eye`, looking along +x turned by yaw and
// pitch; a coloured 40-pixel checkerboard of 640 x 480.
std::shared_ptr<GpuPhoto> checkerPhoto(std::array<double, 9>* rotation = nullptr, std::array<double, 3>* translation = nullptr)
{
  auto p = std::make_shared<GpuPhoto>();
  p->width = 640, p->height = 480;
  p->fx = 230, p->fy = 232, p->cx = 322.5, p->cy = 238.25;
  p->k = {0.05, -0.012, 0.004, -0.0008};
  p->fragFactors = {1.0, 0.25, 1.0};
  QImage img(640, 480, QImage::Format_RGB888);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) img.setPixel(x, y, ((x / 40 + y / 40) % 2) ? qRgb(230, 40, 40) : qRgb(30, 70, 230));
  p->image = img;
  // Camera axes in the world: Z forward, X right, Y down.
  const double yaw = 0.17, pitch = 0.09;
  const std::array<double, 3> Z = {std::cos(pitch) * std::cos(yaw), std::cos(pitch) * std::sin(yaw), std::sin(pitch)};
  std::array<double, 3> X = {std::sin(yaw), -std::cos(yaw), 0};
  const std::array<double, 3> Y = {Z[1] * X[2] - Z[2] * X[1], Z[2] * X[0] - Z[0] * X[2], Z[0] * X[1] - Z[1] * X[0]};
  const std::array<double, 3> eye = {0, 0.1, 1.4};
  const std::array<std::array<double, 3>, 3> R = {X, Y, Z};
  for (int r = 0; r < 3; ++r) {
    double t = 0;
    for (int c = 0; c < 3; ++c) p->camFromWorld[4 * r + c] = R[r][c], t -= R[r][c] * eye[c];
    p->camFromWorld[4 * r + 3] = t;
    if (rotation)
      for (int c = 0; c < 3; ++c) (*rotation)[3 * r + c] = R[r][c];
    if (translation) (*translation)[r] = t;
  }
  p->camFromWorld[15] = 1;
  return p;
}

// A wall of points at x = 3, 5 mm apart, grey.
std::shared_ptr<const CloudData> wall()
{
  static std::shared_ptr<const CloudData> made;
  if (made) return made;
  Points pts;
  std::vector<std::array<uint8_t, 3>> colours;
  for (int i = 0; i < 700; ++i)
    for (int j = 0; j < 640; ++j) {
      pts.push_back({3.0f, -1.6f + i * 0.005f, 0.0f + j * 0.005f});
      colours.push_back({128, 128, 128});
    }
  made = cloudOf(pts, colours);
  return made;
}

}  // namespace

// Isolated points: the GPU path (without eye-dome lighting) and the CPU
// painter put each point on the same pixel, in the same colour within the
// CPU bucket's quantisation; masked points are in neither picture.
TEST(GpuCloudRenderer, IsolatedPointsMatchTheCpuPainter)
{
  Points pts;
  std::vector<std::array<uint8_t, 3>> colours;
  auto d0 = std::make_shared<CloudData>();
  std::mt19937 rng(11);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j) {
      pts.push_back({float(-2.5 + i), float(-2 + j), float((i * 5 + j) % 7) * 0.3f - 0.9f});
      colours.push_back({uint8_t(10 + 40 * i), uint8_t(250 - 45 * j), uint8_t((i * 5 + j) * 8)});
    }
  auto data = cloudOf(pts, colours);
  data->intensity.emplace();
  for (size_t i = 0; i < pts.size(); ++i) data->intensity->push_back(uint8_t(i * 8));
  auto mask = std::make_shared<std::vector<uint8_t>>(pts.size(), 1);
  for (size_t i = 0; i < pts.size(); i += 4) (*mask)[i] = 0;
  OrbitCamera cam;
  cam.frame({-3, -2.5, -1}, {3, 2.5, 1});
  const QSize size(240, 180);
  const auto vp = cam.viewProjection(240.0 / 180).values;
  const double P = 3;

  GpuCloudRenderer r(kBundle);
  r.edlStrength = 0;
  // The largest step of a channel between two neighbouring CPU buckets
  // around t, sampled finely.
  auto bucketSpan = [](auto colourAt, double lo, double hi) {
    std::array<int, 3> a = colourAt(lo), mn = a, mx = a;
    for (int s = 1; s <= 64; ++s) {
      auto c = colourAt(lo + (hi - lo) * s / 64);
      for (int k = 0; k < 3; ++k) mn[k] = std::min(mn[k], c[k]), mx[k] = std::max(mx[k], c[k]);
    }
    return std::max({mx[0] - mn[0], mx[1] - mn[1], mx[2] - mn[2]});
  };
  const ColorMode modes[] = {ColorMode::mono, ColorMode::height, ColorMode::file, ColorMode::xray};
  for (ColorMode mode : modes) {
    SCOPED_TRACE(toString(mode).toStdString());
    r.setData(data, mode, mask, 1.3);
    const QImage gpu = r.render(vp, 240, 180, GpuPainter::clearColor(mode), P);
    ASSERT_FALSE(gpu.isNull()) << r.statusText().toStdString();
    CloudPainter cpuPainter(mask, cam, data, mode, P, 1.3, false);
    const QImage cpu = cpuFrame(cpuPainter, size);
    for (size_t i = 0; i < pts.size(); ++i) {
      const QPointF s = screenOf(vp, size, pts[i]);
      const int x = int(s.x()), y = int(s.y());
      ASSERT_TRUE(x > 2 && y > 2 && x < 237 && y < 177) << i;
      if ((*mask)[i] == 0) {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            EXPECT_EQ(qAlpha(gpu.pixel(x + dx, y + dy)), 0) << "masked point " << i;
            EXPECT_EQ(cpu.pixel(x + dx, y + dy), cpuBackground(mode, y + dy, 180)) << "masked point " << i;
          }
        continue;
      }
      const QRgb c = cpu.pixel(x, y);
      int tolerance = 0;
      const double z = pts[i][2], t = (z - data->min[2]) / (data->max[2] - data->min[2]);
      if (mode == ColorMode::height) {
        const int key = int(std::clamp(t * 27, 0.0, 27.0));
        tolerance = 1 + bucketSpan([](double u) { return CloudPainter::turbo(u); }, key / 27.0, std::min(key + 1, 27) / 27.0);
      } else if (mode == ColorMode::xray) {
        const int key = (*data->intensity)[i] * 27 / 255;
        auto grey = [](double u) {
          const int g = int(std::lround(255 * std::clamp((0.06 + 0.94 * std::pow(u, 0.7)) * 1.3, 0.0, 1.0)));
          return std::array<int, 3>{g, g, g};
        };
        tolerance = 1 + bucketSpan(grey, key / 27.0, (key + 1) / 27.0);
      } else if (mode == ColorMode::file) {
        tolerance = 1;  // one point per colour cell: the cell's mean is its own colour
      }
      int best = 1 << 20, bestDx = 9, bestDy = 9;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const QRgb g = gpu.pixel(x + dx, y + dy);
          if (qAlpha(g) != 255) continue;
          const int diff = std::max({std::abs(qRed(g) - qRed(c)), std::abs(qGreen(g) - qGreen(c)), std::abs(qBlue(g) - qBlue(c))});
          if (diff < best) best = diff, bestDx = dx, bestDy = dy;
        }
      EXPECT_LE(best, tolerance) << "point " << i << " at " << x << "," << y << " cpu " << std::hex << c;
      EXPECT_LE(std::abs(bestDx) + std::abs(bestDy), 2);
    }
  }
}

// A dense room: the two paths cover the same 16 x 16 blocks and agree on
// each block's mean colour within the CPU quantisation.
TEST(GpuCloudRenderer, DenseRoomMatchesTheCpuPainterBlockByBlock)
{
  auto data = scansimRoom(900'000);
  ASSERT_GT(data->count, 800'000);
  auto mask = std::make_shared<std::vector<uint8_t>>(data->count, 1);
  for (int64_t i = 0; i < data->count; ++i)
    if (data->positions[3 * i] > 6.5f) (*mask)[i] = 0;
  // From where the scanner stood, so that no scanned surface hides another
  // (the CPU painter draws in bucket order, without a depth test).
  OrbitCamera cam;
  cam.yaw = 0.6, cam.pitch = 0.1, cam.distance = 0.3;
  cam.target = {4 - 0.3 * std::cos(0.1) * std::sin(0.6), 3 - 0.3 * std::cos(0.1) * std::cos(0.6), 1.4 - 0.3 * std::sin(0.1)};
  const QSize size(320, 240);
  const auto vp = cam.viewProjection(320.0 / 240).values;
  GpuCloudRenderer r(kBundle);
  r.edlStrength = 0;
  r.fov = cam.fov;
  const ColorMode modes[] = {ColorMode::height, ColorMode::file, ColorMode::mono, ColorMode::xray};
  for (ColorMode mode : modes) {
    SCOPED_TRACE(toString(mode).toStdString());
    r.setData(data, mode, mask, 1);
    const QImage gpu = r.render(vp, 320, 240, GpuPainter::clearColor(mode), 3);
    ASSERT_FALSE(gpu.isNull());
    const QImage cpu = cpuFrame(CloudPainter(mask, cam, data, mode, 3, 1, false), size);
    saveShot(gpu, "viewer_gpu_vs_cpu_gpu_" + toString(mode).mid(10));
    saveShot(cpu, "viewer_gpu_vs_cpu_cpu_" + toString(mode).mid(10));
    // Quantisation of the CPU buckets: file cells are 32 levels wide; height
    // and x-ray keys step at most this far in one channel.
    int q = 32;
    if (mode == ColorMode::mono) q = 2;
    if (mode == ColorMode::height || mode == ColorMode::xray) {
      q = 0;
      for (int k = 0; k < 27; ++k) {
        auto a = CloudPainter::turbo(k / 27.0), b = CloudPainter::turbo((k + 1) / 27.0);
        for (int c = 0; c < 3; ++c) q = std::max(q, std::abs(a[c] - b[c]));
      }
    }
    // Mean colours are compared on blocks both pictures mostly cover, where
    // the CPU discs' antialiased rims blend mostly with other points.
    int agree = 0, blocks = 0, full = 0, coloursOk = 0;
    for (int by = 0; by < 240; by += 16)
      for (int bx = 0; bx < 320; bx += 16) {
        double gs[3] = {0, 0, 0}, cs[3] = {0, 0, 0};
        int gn = 0, cn = 0;
        for (int y = by; y < by + 16; ++y)
          for (int x = bx; x < bx + 16; ++x) {
            const QRgb g = gpu.pixel(x, y), c = cpu.pixel(x, y);
            if (qAlpha(g) == 255) gs[0] += qRed(g), gs[1] += qGreen(g), gs[2] += qBlue(g), ++gn;
            if (c != cpuBackground(mode, y, 240)) cs[0] += qRed(c), cs[1] += qGreen(c), cs[2] += qBlue(c), ++cn;
          }
        ++blocks;
        agree += (gn > 0) == (cn > 0);
        if (gn >= 192 && cn >= 192) {
          ++full;
          double worst = 0;
          for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(gs[k] / gn - cs[k] / cn));
          coloursOk += worst <= q;
        }
      }
    EXPECT_GE(agree, 0.95 * blocks);
    EXPECT_GT(full, blocks / 2);
    EXPECT_GE(coloursOk, 0.95 * full) << "quantisation " << q;
  }
}

// Every row of the failure table: the status text, whether the renderer
// still delivers, and through the painter the CPU frames drawn meanwhile
// and one report of a renderer that failed for good.
TEST(GpuCloudRenderer, FailureTable)
{
  quarlis::testing::TempDir dir;
  const QString broken = QStringLiteral("#version 330 core\nvoid main() { undefinedThing = 1; }");
  struct Case {
    const char* name;
    QString bundle;
    const char* faultStage;  // the stage whose hook throws "panne simulée", or none
    bool withPhoto, edl;
    const char* status;  // exact, or a prefix when it ends with "…"
    bool failed, edlOff, delivers, photoKept;
  };
  const Case cases[] = {
      {"no point shaders", editedBundle({"CloudVertex"}), nullptr, false, true, "shaders manquants", true, false, false, false},
      {"point shader does not compile", editedBundle({}, {{"CloudFragment", broken}}), nullptr, false, true,
       "compilation de CloudFragment : …", true, false, false, false},
      {"no EDL stages", editedBundle({"EdlFragment"}), nullptr, false, true, "EDL indisponible : stages EDL absents",
       false, true, true, false},
      {"EDL shader does not compile", editedBundle({}, {{"EdlVertex", broken}}), nullptr, false, true,
       "EDL indisponible : compilation de EdlVertex : …", false, true, true, false},
      {"photo depth shader does not compile", editedBundle({}, {{"PhotoDepthFragment", broken}}), nullptr, true, true,
       "carte de profondeur photo indisponible : compilation de PhotoDepthFragment : …", false, false, true, true},
      {"upload error", bundleText(), "upload", false, true, "panne simulée", true, false, false, false},
      {"frame error with a photo", bundleText(), "photoDepth", true, true, "texture photo désactivée : panne simulée",
       false, false, true, false},
      {"frame error with EDL", bundleText(), "edl", false, true, "EDL désactivé : panne simulée", false, true, true, false},
      {"frame error without photo or EDL", bundleText(), "points", false, false, "panne simulée", true, false, false, false},
      {"every frame fails, photo and EDL", bundleText(), "points", true, true, "panne simulée", true, true, false, false},
  };
  Points pts;
  for (int i = 0; i < 40; ++i) pts.push_back({float(i % 8) * 0.4f + 1.5f, float(i / 8) * 0.4f - 1, 1.2f});
  auto data = cloudOf(pts, std::vector<std::array<uint8_t, 3>>(pts.size(), {200, 100, 50}));
  OrbitCamera cam;
  cam.frame({1.5, -1, 1}, {4.5, 1, 1.5});
  const int contextsBefore = quarlis::gl::GlContext::liveCount();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      GpuCloudRenderer r(writeBundle(dir, QString("b%1.shaderbundle").arg(n++), c.bundle));
      if (c.faultStage)
        r.setFaultHook([&](std::string_view stage) {
          if (stage == c.faultStage) throw quarlis::gl::GlError("panne simulée");
        });
      auto photo = c.withPhoto ? checkerPhoto() : nullptr;
      int reports = 0;
      QImage canvas(96, 64, QImage::Format_ARGB32_Premultiplied);
      for (int frame = 0; frame < 3; ++frame) {
        canvas.fill(Qt::magenta);
        QPainter p(&canvas);
        GpuPainter(r, data, nullptr, cam, ColorMode::file, 1, 1, 1, c.edl, false, photo, [&] { ++reports; })
            .paint(p, QSizeF(96, 64));
        p.end();
        if (frame == 0) {
          const QString status = QString::fromUtf8(c.status);
          if (status.endsWith(QChar(0x2026)))
            EXPECT_TRUE(r.statusText().startsWith(status.chopped(1))) << r.statusText().toStdString();
          else
            EXPECT_EQ(r.statusText(), status);
          EXPECT_EQ(r.failed(), c.failed);
          EXPECT_EQ(r.edlOff(), c.edlOff);
          EXPECT_EQ(bool(r.photo), c.photoKept);
        }
        // The GPU image leaves the canvas where no point is (alpha 0) unless
        // EDL made it opaque; the CPU painter paints its gradient there.
        const QRgb corner = canvas.pixel(0, 0);
        if (c.delivers)
          EXPECT_TRUE(corner == qRgb(255, 0, 255) || corner == GpuPainter::clearColor(ColorMode::file).rgb())
              << std::hex << corner;
        else
          EXPECT_EQ(corner, qRgb(0x1A, 0x27, 0x40));
        QCoreApplication::processEvents();
      }
      EXPECT_EQ(reports, c.failed ? 1 : 0);
      // Without a depth pipeline the photo is projected without a depth map.
      if (QString::fromUtf8(c.status).startsWith("carte de profondeur")) {
        EXPECT_EQ(r.depthMaps(), 0);
        EXPECT_TRUE(photo->texture);
      }
      if (c.failed) {
        EXPECT_EQ(r.liveObjects(), 0);
      }
    }
    EXPECT_EQ(quarlis::gl::GlContext::liveCount(), contextsBefore);
  }
}

TEST(GpuCloudRenderer, EyeDomeLightingIsOpaqueAndDarkensBehindEdges)
{
  // A far wall with a near square in front of it.
  Points pts;
  for (int i = 0; i < 200; ++i)
    for (int j = 0; j < 200; ++j) pts.push_back({5.0f, -2 + i * 0.02f, -2 + j * 0.02f});
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) pts.push_back({3.5f, -0.5f + i * 0.02f, -0.5f + j * 0.02f});
  auto data = cloudOf(pts);
  data->colors.assign(3 * pts.size(), 180);
  std::array<double, 16> vp = Mat4::perspective(kPi / 3, 1, 0.05, 50).mul(Mat4::lookAt({0, 0, 0}, {1, 0, 0}, {0, 0, 1})).values;
  GpuCloudRenderer r(kBundle);
  r.setData(data, ColorMode::file, nullptr, 1);
  r.edlStrength = 0;
  const QImage plain = r.render(vp, 160, 160, GpuPainter::clearColor(ColorMode::file), 2);
  r.edlStrength = 15;
  const QImage edl = r.render(vp, 160, 160, GpuPainter::clearColor(ColorMode::file), 2);
  ASSERT_FALSE(plain.isNull());
  ASSERT_FALSE(edl.isNull());
  saveShot(edl, "viewer_gpu_edl_edge");
  int transparent = 0;
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) {
      EXPECT_EQ(qAlpha(edl.pixel(x, y)), 255);
      transparent += qAlpha(plain.pixel(x, y)) == 0;
    }
  EXPECT_GT(transparent, 1000);  // outside the wall
  EXPECT_EQ(edl.pixel(1, 1), GpuPainter::clearColor(ColorMode::file).rgb());
  // The near square spans screen 80 ± 13 px; the wall just outside its left
  // edge is darkened, the wall far from it and the square itself are not.
  const QPointF edge = screenOf(vp, QSize(160, 160), {3.5f, 0.5f, 0.0f});
  const int ex = int(edge.x()), ey = 80;
  EXPECT_LT(qRed(edl.pixel(ex - 2, ey)), 150) << ex;
  EXPECT_GT(qRed(edl.pixel(30, 80)), 165);
  EXPECT_GT(qRed(edl.pixel(80, 80)), 165);
  EXPECT_EQ(plain.pixel(ex - 2, ey), qRgb(180, 180, 180));
  // With EDL the point target is half-float; without, alpha stays 0 where empty.
  EXPECT_EQ(qAlpha(plain.pixel(1, 1)), 0);
}

TEST(GpuCloudRenderer, SpacingEstimate)
{
  auto grid = [](int nx, int ny, float step) {
    std::vector<float> v;
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j) v.insert(v.end(), {i * step, j * step, 0.0f});
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> xyz;
    double expected, tolerance;
  };
  const Case cases[] = {
      // 2 cm grid: cells of 0.15 m hold about 56 points.
      {"plane 2 cm", grid(300, 300, 0.02f), 0.02, 0.002},
      // 180 000 points: every third looked at, spacing found alike.
      {"plane 1 cm sampled", grid(600, 300, 0.01f), 0.01, 0.0012},
      {"one cell", std::vector<float>(3 * 2000, 0.0f), 0.03, 0},  // no extent
      {"all in one cell with extent", grid(40, 50, 0.001f), 0.004, 0},
      {"coarse", grid(40, 40, 0.5f), 0.05, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(GpuCloudRenderer::estimateSpacing(c.xyz.data(), int64_t(c.xyz.size() / 3), 3), c.expected,
                c.tolerance + 1e-9);
  }
  std::vector<float> bad = grid(40, 40, 0.1f);
  bad[5] = INFINITY;
  EXPECT_EQ(GpuCloudRenderer::estimateSpacing(bad.data(), 1600, 3), 0.03);

  // Through setData: 1000 points or fewer keep the previous spacing.
  GpuCloudRenderer r(kBundle);
  auto cloudFrom = [](const std::vector<float>& xyz) {
    Points p;
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) p.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
    return cloudOf(p);
  };
  r.setData(cloudFrom(grid(10, 100, 0.02f)), ColorMode::height, nullptr, 1);
  EXPECT_EQ(r.spacing(), 0.04);
  r.setData(cloudFrom(grid(300, 300, 0.02f)), ColorMode::height, nullptr, 1);
  EXPECT_NEAR(r.spacing(), 0.02, 0.002);
  const double found = r.spacing();
  r.setData(cloudFrom(grid(10, 100, 0.3f)), ColorMode::height, nullptr, 1);
  EXPECT_EQ(r.spacing(), found);
}

TEST(GpuCloudRenderer, VertexBufferIsRebuiltOnlyForANewKey)
{
  Points pts;
  for (int i = 0; i < 50; ++i) pts.push_back({float(i), 0, float(i % 3)});
  auto a = cloudOf(pts);
  auto b = cloudOf(pts);
  auto m1 = std::make_shared<std::vector<uint8_t>>(pts.size(), 1);
  auto m2 = std::make_shared<std::vector<uint8_t>>(pts.size(), 1);
  GpuCloudRenderer r(kBundle);
  struct Step {
    const char* name;
    std::shared_ptr<CloudData> data;
    ColorMode mode;
    PointMask mask;
    double gain;
    bool rebuilt;
  };
  const Step steps[] = {
      {"first", a, ColorMode::height, nullptr, 1, true},
      {"same", a, ColorMode::height, nullptr, 1, false},
      {"gain outside x-ray", a, ColorMode::height, nullptr, 2, false},
      {"mode", a, ColorMode::xray, nullptr, 2, true},
      {"same x-ray", a, ColorMode::xray, nullptr, 2, false},
      {"x-ray gain", a, ColorMode::xray, nullptr, 1.5, true},
      {"mask", a, ColorMode::xray, m1, 1.5, true},
      {"same mask", a, ColorMode::xray, m1, 1.5, false},
      {"equal mask, another object", a, ColorMode::xray, m2, 1.5, true},
      {"mask dropped", a, ColorMode::xray, nullptr, 1.5, true},
      {"equal cloud, another object", b, ColorMode::xray, nullptr, 1.5, true},
  };
  int uploads = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    r.setData(s.data, s.mode, s.mask, s.gain);
    uploads += s.rebuilt;
    EXPECT_EQ(r.uploads(), uploads);
  }
}

TEST(GpuCloudRenderer, EdgeCases)
{
  Points pts;
  for (int i = 0; i < 30; ++i) pts.push_back({float(i % 6) * 0.5f, float(i / 6) * 0.5f, 1.0f});
  auto flat = cloudOf(pts, std::vector<std::array<uint8_t, 3>>(10, {1, 2, 3}));  // colours of 10 points only
  OrbitCamera cam;
  cam.frame({0, 0, 0.9}, {2.5, 2, 1.1});
  const auto vp = cam.viewProjection(1).values;
  GpuCloudRenderer r(kBundle);
  r.edlStrength = 0;
  auto colourAt = [&](const QImage& img, int i) {
    const QPointF s = screenOf(vp, QSize(120, 120), pts[i]);
    return img.pixel(int(s.x()), int(s.y()));
  };
  struct Case {
    const char* name;
    ColorMode mode;
    double gain;
    int point;
    QRgb colour;
  };
  const auto t0 = GpuCloudRenderer::turbo(0);
  auto byte = [](float v) { return int(std::lround(v * 255)); };
  const Case cases[] = {
      {"flat cloud in height mode", ColorMode::height, 1, 7, qRgb(byte(t0[0]), byte(t0[1]), byte(t0[2]))},
      {"x-ray without intensities", ColorMode::xray, 1, 3, qRgb(179, 179, 179)},
      {"x-ray gain 2 saturates", ColorMode::xray, 2, 3, qRgb(255, 255, 255)},
      {"file colour of a listed point", ColorMode::file, 1, 4, qRgb(1, 2, 3)},
      // Past the end of the colour list: the engine's fallback colour.
      {"file colour past the list", ColorMode::file, 1, 20, qRgb(200, 200, 210)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.setData(flat, c.mode, nullptr, c.gain);
    const QImage img = r.render(vp, 120, 120, GpuPainter::clearColor(c.mode), 3);
    ASSERT_FALSE(img.isNull());
    const QRgb got = colourAt(img, c.point);
    // GL rounds half-way values to either neighbour.
    EXPECT_LE(std::max({std::abs(qRed(got) - qRed(c.colour)), std::abs(qGreen(got) - qGreen(c.colour)),
                        std::abs(qBlue(got) - qBlue(c.colour))}), 1) << std::hex << got;
    EXPECT_EQ(qAlpha(got), 255);
  }

  // Everything masked: nothing to draw, the painter draws the CPU frame and
  // reports nothing.
  auto none = std::make_shared<std::vector<uint8_t>>(pts.size(), 0);
  r.setData(flat, ColorMode::height, none, 1);
  EXPECT_EQ(r.vertexCount(), 0);
  EXPECT_TRUE(r.render(vp, 120, 120, Qt::black, 3).isNull());
  EXPECT_FALSE(r.failed());
  int reports = 0;
  QImage canvas(60, 40, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::magenta);
  QPainter p(&canvas);
  GpuPainter(r, flat, none, cam, ColorMode::height, 1, 1, 1, true, false, nullptr, [&] { ++reports; }).paint(p, QSizeF(60, 40));
  p.end();
  QCoreApplication::processEvents();
  EXPECT_EQ(canvas.pixel(0, 0), qRgb(0x1A, 0x27, 0x40));
  EXPECT_EQ(reports, 0);
  // Zero-sized targets give none.
  r.setData(flat, ColorMode::height, nullptr, 1);
  EXPECT_TRUE(r.render(vp, 0, 120, Qt::black, 3).isNull());
  EXPECT_FALSE(r.render(vp, 120, 120, Qt::black, 3).isNull());
}

// The photo projection: a fisheye photo of a coloured checkerboard seen on a
// wall; where the projected colours change, OpenCV's fisheye model puts the
// wall point on a checker edge of the photo.
TEST(GpuCloudRenderer, PhotoProjectionAgreesWithOpenCv)
{
  std::array<double, 9> R;
  std::array<double, 3> t;
  auto photo = checkerPhoto(&R, &t);
  auto data = wall();
  const std::array<double, 3> eye = {0.5, 0.2, 1.5}, target = {3, 0.1, 1.5};
  const int S = 480;
  const double fovy = kPi / 3;
  std::array<double, 16> vp = Mat4::perspective(fovy, 1, 0.05, 50).mul(Mat4::lookAt(eye, target, {0, 0, 1})).values;
  GpuCloudRenderer r(kBundle);
  r.setData(data, ColorMode::file, nullptr, 1);
  r.edlStrength = 0;
  r.fov = fovy;
  r.photo = photo;
  const QImage img = r.render(vp, S, S, Qt::black, 2);
  ASSERT_FALSE(img.isNull()) << r.statusText().toStdString();
  EXPECT_TRUE(r.statusText().isEmpty()) << r.statusText().toStdString();
  saveShot(img, "viewer_gpu_photo_checker");
  // Each pixel: red or blue square of the photo, else unknown.
  auto classOf = [](QRgb c) {
    if (qAlpha(c) != 255) return 0;
    if (qRed(c) > 180 && qBlue(c) < 90) return 1;
    if (qBlue(c) > 180 && qRed(c) < 90) return 2;
    return 3;
  };
  // The wall point under a pixel centre, from the inverse of the view.
  const Mat4 view = Mat4::lookAt(eye, target, {0, 0, 1});
  const double f = 1 / std::tan(fovy / 2);
  auto wallPoint = [&](double px, double py) {
    const double nx = (px / S) * 2 - 1, ny = 1 - (py / S) * 2;
    // Camera-frame direction, then world through the view's rotation (rows).
    const double dc[3] = {nx / f, ny / f, -1};
    double dw[3];
    for (int a = 0; a < 3; ++a) dw[a] = view.at(0, a) * dc[0] + view.at(1, a) * dc[1] + view.at(2, a) * dc[2];
    const double s = (3 - eye[0]) / dw[0];
    return std::array<double, 3>{3, eye[1] + s * dw[1], eye[2] + s * dw[2]};
  };
  std::ostringstream points;
  points.precision(10);
  int edges = 0, classified = 0, wallPixels = 0;
  // Along rows: between the last pixel of one square's colour and the first
  // of the other's (the photo's linear filter blends a pixel or two).
  for (int y = 0; y < S; y += 3) {
    int last = 0, lastX = -10;
    for (int x = 0; x < S; ++x) {
      const int a = classOf(img.pixel(x, y));
      if (a) ++wallPixels, classified += a != 3;
      if (a != 1 && a != 2) continue;
      if (last && a != last && x - lastX <= 3) {
        const auto w = wallPoint((lastX + x) / 2.0 + 0.5, y + 0.5);
        points << w[0] << ' ' << w[1] << ' ' << w[2] << '\n';
        ++edges;
      }
      last = a, lastX = x;
    }
  }
  EXPECT_GT(wallPixels, S * S / 3 / 2);
  // Seen by the photo, nothing hidden by the depth map.
  EXPECT_GT(classified, 0.97 * wallPixels);
  ASSERT_GT(edges, 300);
  quarlis::testing::TempDir dir;
  quarlis::testing::writeFile(dir.file("points.txt"), points.str());
  std::ostringstream args;
  args.precision(12);
  for (double v : R) args << v << ' ';
  for (double v : t) args << v << ' ';
  args << photo->fx << ' ' << photo->fy << ' ' << photo->cx << ' ' << photo->cy;
  for (double v : photo->k) args << ' ' << v;
  const auto run = quarlis::testing::runPython(R"PY(
import sys, numpy as np, cv2
v = [float(x) for x in sys.argv[2].split()]
R = np.array(v[0:9]).reshape(3, 3); t = np.array(v[9:12])
fx, fy, cx, cy = v[12:16]; D = np.array(v[16:20]).reshape(4, 1)
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
rvec, _ = cv2.Rodrigues(R)
pts = np.loadtxt(sys.argv[1]).reshape(-1, 1, 3)
uv, _ = cv2.fisheye.projectPoints(pts, rvec, t.reshape(3, 1), K, D)
uv = uv.reshape(-1, 2)
# Distance of each point to the nearest checker line (every 40 pixels).
d = np.minimum(np.abs(uv[:, 0] - 40 * np.round(uv[:, 0] / 40)), np.abs(uv[:, 1] - 40 * np.round(uv[:, 1] / 40)))
print(len(d), float(np.max(d)), float(np.mean(d)))
)PY",
                                               {dir.file("points.txt"), args.str()}, "python3-opencv python3-numpy");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream out(run.out);
  int count = 0;
  double worst = 1e9, mean = 1e9;
  out >> count >> worst >> mean;
  EXPECT_EQ(count, edges);
  EXPECT_LE(worst, 2.0) << run.out;
  EXPECT_LT(mean, 0.8) << run.out;
}

// The depth map of a photo is built on its first frame and kept; a wall
// behind an occluder is not coloured by the photo.
TEST(GpuCloudRenderer, PhotoDepthMapIsBuiltOncePerPhotoAndHides)
{
  Points pts;
  std::vector<std::array<uint8_t, 3>> colours;
  for (int i = 0; i < 300; ++i)
    for (int j = 0; j < 300; ++j) pts.push_back({3.0f, -1.5f + i * 0.01f, 0.0f + j * 0.01f}), colours.push_back({128, 128, 128});
  // A board half-way between the photo camera and the wall.
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) pts.push_back({1.5f, -0.6f + i * 0.005f, 1.1f + j * 0.005f}), colours.push_back({128, 128, 128});
  auto data = cloudOf(pts, colours);
  auto photo = checkerPhoto();
  photo->image.fill(qRgb(250, 250, 0));  // yellow everywhere it is seen
  std::array<double, 16> vp = Mat4::perspective(kPi / 3, 1, 0.05, 50).mul(Mat4::lookAt({0, 0.1, 1.4}, {3, 0.1, 1.4}, {0, 0, 1})).values;
  GpuCloudRenderer r(kBundle);
  r.setData(data, ColorMode::file, nullptr, 1);
  r.edlStrength = 0;
  for (int frame = 0; frame < 3; ++frame) {
    r.photo = photo;
    ASSERT_FALSE(r.render(vp, 200, 200, Qt::black, 2).isNull());
  }
  EXPECT_EQ(r.depthMaps(), 1);
  ASSERT_TRUE(photo->depthTexture);
  auto other = checkerPhoto();
  r.photo = other;
  r.render(vp, 200, 200, Qt::black, 2);
  EXPECT_EQ(r.depthMaps(), 2);
  // Seen from beside the photo camera: the wall behind the board (in the
  // photo's shadow) stays dark, the wall beside it turns yellow.
  std::array<double, 16> side = Mat4::perspective(kPi / 3, 1, 0.05, 50).mul(Mat4::lookAt({0.8, 1.3, 1.4}, {3, 0.0, 1.4}, {0, 0, 1})).values;
  r.photo = photo;
  const QImage img = r.render(side, 200, 200, Qt::black, 2);
  saveShot(img, "viewer_gpu_photo_shadow");
  auto at = [&](std::array<float, 3> p) {
    const QPointF s = screenOf(side, QSize(200, 200), p);
    return img.pixel(int(s.x()), int(s.y()));
  };
  // Photo ray through the board's centre (-0.45, 1.25 at x = 1.5) meets the
  // wall at twice the offset from the camera.
  const QRgb shadow = at({3.0f, 0.1f + 2 * (-0.45f - 0.1f), 1.4f + 2 * (1.25f - 1.4f)});
  const QRgb lit = at({3.0f, 0.9f, 2.2f});
  EXPECT_EQ(shadow, qRgb(32, 32, 32)) << std::hex << shadow;  // grey 128 at 0.25
  EXPECT_EQ(lit, qRgb(250, 250, 0)) << std::hex << lit;
}

TEST(GpuCloudRenderer, ContextAndObjectsAreReleased)
{
  const int before = quarlis::gl::GlContext::liveCount();
  auto photo = checkerPhoto();
  {
    GpuCloudRenderer r(kBundle);
    r.setData(wall(), ColorMode::file, nullptr, 1);
    EXPECT_EQ(quarlis::gl::GlContext::liveCount(), before + 1);
    EXPECT_GT(r.liveObjects(), 5);
    r.photo = photo;
    OrbitCamera cam;
    cam.frame({3, -1.6, 0}, {3, 1.9, 3.2});
    EXPECT_FALSE(r.render(cam.viewProjection(1).values, 64, 64, Qt::black, 2).isNull());
    EXPECT_TRUE(photo->texture);
  }
  // The photo outlives the renderer: its textures went with the context.
  EXPECT_EQ(quarlis::gl::GlContext::liveCount(), before);
  GpuCloudRenderer again(kBundle);
  again.setData(wall(), ColorMode::file, nullptr, 1);
  again.photo = photo;
  OrbitCamera cam;
  cam.frame({3, -1.6, 0}, {3, 1.9, 3.2});
  EXPECT_FALSE(again.render(cam.viewProjection(1).values, 64, 64, Qt::black, 2).isNull());
  EXPECT_EQ(again.depthMaps(), 1);  // rebuilt in the new context
  EXPECT_TRUE(again.statusText().isEmpty()) << again.statusText().toStdString();
}

// The CPU issue's views on the GPU path, with and without eye-dome
// lighting, and one replay video frame (3840 x 2160 with a photo).
TEST(GpuCloudRenderer, Screenshots)
{
  auto data = scansimRoom(900'000);
  GpuCloudRenderer r;  // the application's own bundle
  OrbitCamera cam;
  cam.frame({0, 0, 0}, {8, 6, 3});
  cam.target = {4, 3, 1.2};
  cam.distance = 5;
  const ColorMode modes[] = {ColorMode::height, ColorMode::file, ColorMode::mono, ColorMode::xray};
  for (bool edl : {false, true})
    for (ColorMode m : modes) {
      QImage canvas(960, 600, QImage::Format_ARGB32_Premultiplied);
      canvas.fill(Qt::black);
      QPainter p(&canvas);
      GpuPainter(r, data, nullptr, cam, m, 1, 1, 1, edl, false, nullptr, {}).paint(p, QSizeF(960, 600));
      p.end();
      ASSERT_FALSE(r.failed()) << r.statusText().toStdString();
      saveShot(canvas, "viewer_gpu_" + toString(m).mid(10) + (edl ? "_edl" : ""));
    }
  OrbitCamera walk = roomCamera();
  QImage canvas(960, 600, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&canvas);
  GpuPainter(r, data, nullptr, walk, ColorMode::file, 1, 1, 1, true, true, nullptr, {}).paint(p, QSizeF(960, 600));
  p.end();
  saveShot(canvas, "viewer_gpu_walk_surfaces_edl");

  // A replay frame as the video export asks for it, with the photo taken
  // from where the walker stands (camera frame: x right, y down, z ahead).
  auto photo = checkerPhoto();
  const Mat4 view = Mat4::lookAt(walk.eye(), walk.target, walk.up());
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 4; ++col) photo->camFromWorld[4 * row + col] = (row == 0 ? 1 : -1) * view.at(row, col);
  r.fov = walk.fov;
  r.edlStrength = 15;
  r.surfaces = false;
  r.photo = photo;
  r.setData(data, ColorMode::file, nullptr, 1);
  const QImage frame = r.render(walk.viewProjection(16.0 / 9).values, 3840, 2160, GpuPainter::clearColor(ColorMode::file), 1 * 1.5 * 2);
  ASSERT_FALSE(frame.isNull()) << r.statusText().toStdString();
  EXPECT_EQ(frame.size(), QSize(3840, 2160));
  saveShot(frame, "viewer_gpu_replay_3840x2160");
}

// The bundle's uniform blocks have the byte sizes the renderer fills.
TEST(GpuCloudRenderer, BundleBlocksHaveTheirByteLayouts)
{
  const auto bundle = quarlis::gl::parseShaderBundle(bundleText().toStdString());
  auto context = quarlis::gl::GlContext::create();
  quarlis::gl::GlContext::Scope scope(*context);
  auto program = [&](const std::string& vs, const std::string& fs, const std::string& defines) {
    auto with = [&](const std::string& src) {
      const size_t eol = src.find('\n');
      return src.substr(0, eol + 1) + defines + src.substr(eol + 1);
    };
    const GLuint v = quarlis::gl::compileShader(GL_VERTEX_SHADER, with(bundle.at(vs)), vs);
    const GLuint f = quarlis::gl::compileShader(GL_FRAGMENT_SHADER, with(bundle.at(fs)), fs);
    const GLuint linked = quarlis::gl::linkProgram(v, f, vs);
    glDeleteShader(v);
    glDeleteShader(f);
    return linked;
  };
  struct Case {
    GLuint program;
    const char* block;
    GLint bytes;
  };
  const GLuint cloud = program("CloudVertex", "CloudFragment", "#define PHOTO 1\n");
  const GLuint depth = program("PhotoDepthVertex", "PhotoDepthFragment", "");
  const GLuint edl = program("EdlVertex", "EdlFragment", "");
  const Case cases[] = {{cloud, "FrameInfo", 80}, {cloud, "PhotoInfo", 112}, {cloud, "PhotoFrag", 16},
                        {depth, "PhotoInfo", 112}, {edl, "EdlInfo", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const GLuint index = glGetUniformBlockIndex(c.program, c.block);
    ASSERT_NE(index, GL_INVALID_INDEX);
    GLint bytes = 0;
    glGetActiveUniformBlockiv(c.program, index, GL_UNIFORM_BLOCK_DATA_SIZE, &bytes);
    EXPECT_EQ(bytes, c.bytes);
  }
  for (GLuint p : {cloud, depth, edl}) glDeleteProgram(p);
}
