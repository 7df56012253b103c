/*
 * Renders a 3D model into a QImage without a depth buffer, so whatever is painted later covers
 * what was painted before. paint sets up a Camera from the yaw, pitch and distance, lays down sky
 * and shadow, then passes the faces in the order of farthestFirst to paintFace, which projects the
 * vertices and fills triangles through Raster. QPainter calls and direct writes to scan lines work
 * on the same images, so each QPainter is destroyed before pixel code touches its image again.
 */
#include "app/plan/maquette_painter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <optional>

namespace quarlis::app {
namespace {

struct V {
  double x, y, z;
};
V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V operator*(V a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V cross(V a, V b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(V a) { return std::sqrt(dot(a, a)); }

// Pinhole view: f, r and u are the unit axes forward, right and up from eye, s is the focal length
// in pixels, and w and h are the canvas size.
struct Camera {
  V eye, f, r, u;
  double s, w, h;

  std::optional<QPointF> project(V p) const
  {
    const V q = p - eye;
    const double d = dot(q, f);
    // Points nearer than 0.15 along f, or behind the eye, have no usable projection: the division
    // by d would blow up or mirror them. Callers drop the whole ring or face on nullopt instead of
    // clipping it.
    if (d < 0.15)
      return std::nullopt;
    // Image rows grow downwards, hence the minus for y. With s = 180, w = 300 and d = 10, a point
    // 1 unit to the right lands at x = 150 + 18 = 168.
    return QPointF(w / 2 + s * dot(q, r) / d, h / 2 - s * dot(q, u) / d);
  }
};

// Separable box blur run three times: close to a Gaussian of the same sigma.
void blur(QImage& layer, double sigma)
{
  // Three boxes of width 2 * radius + 1 add up their variances, so each has to supply a third of
  // sigma squared. For sigma 14 the ideal width is sqrt(785), about 28.02, which gives radius 14
  // and a box of 29 pixels.
  const int radius = std::max(1, int(std::lround(std::sqrt(12 * sigma * sigma / 3 + 1) / 2)));
  const int w = layer.width(), h = layer.height();
  std::vector<uint32_t> line;
  auto pass = [&](bool horizontal) {
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    line.resize(size_t(n));
    for (int l = 0; l < lines; ++l) {
      auto px = [&](int i) -> uint32_t& {
        return reinterpret_cast<uint32_t*>(layer.scanLine(horizontal ? l : i))[horizontal ? i : l];
      };
      // The line is copied first because px(i) is overwritten below while the window still needs
      // the old values behind it.
      for (int i = 0; i < n; ++i)
        line[size_t(i)] = px(i);
      int sum[4] = {0, 0, 0, 0};
      auto add = [&](int i, int sign) {
        // Pixels beyond the border count as transparent: they add nothing, yet the divisor stays
        // count, so the layer fades towards its edges.
        if (i < 0 || i >= n)
          return;
        const uint32_t c = line[size_t(i)];
        for (int k = 0; k < 4; ++k)
          sum[k] += sign * int((c >> (8 * k)) & 0xFF);
      };
      for (int i = -radius; i <= radius; ++i)
        add(i, 1);
      const int count = 2 * radius + 1;
      for (int i = 0; i < n; ++i) {
        uint32_t c = 0;
        // The four channels are averaged alike, which suits premultiplied pixels: rounding down
        // never lifts a colour above its alpha.
        for (int k = 0; k < 4; ++k)
          c |= uint32_t(sum[k] / count) << (8 * k);
        px(i) = c;
        // Slides the window one pixel on, so the cost per pixel does not depend on the radius.
        add(i - radius, -1);
        add(i + radius + 1, 1);
      }
    }
  };
  for (int i = 0; i < 3; ++i) {
    pass(true);
    pass(false);
  }
}

class Raster {
 public:
  explicit Raster(QImage& canvas) : m_canvas(canvas) {}

  // Pixel centres inside the triangle (either winding) get `shade`: a
  // colour, or the image sampled at the interpolated texel coordinates.
  template <class Shade>
  void triangle(QPointF a, QPointF b, QPointF c, Shade shade)
  {
    // Twice the signed area. Its sign also divides the weights below, so they come out positive
    // inside for both windings.
    const double area = (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
    if (std::abs(area) < 1e-12)
      return;
    const int x0 = std::max(0, int(std::floor(std::min({a.x(), b.x(), c.x()}))));
    const int x1 = std::min(m_canvas.width() - 1, int(std::ceil(std::max({a.x(), b.x(), c.x()}))));
    const int y0 = std::max(0, int(std::floor(std::min({a.y(), b.y(), c.y()}))));
    const int y1 = std::min(m_canvas.height() - 1, int(std::ceil(std::max({a.y(), b.y(), c.y()}))));
    for (int y = y0; y <= y1; ++y) {
      auto* row = reinterpret_cast<QRgb*>(m_canvas.scanLine(y));
      const double py = y + 0.5;
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5;
        // w0 is the weight of a, w1 of b and w2 of c, each 1 at its own corner. A zero weight
        // still counts as inside, so a centre on a shared edge is painted by both triangles and no
        // gap opens.
        const double w0 = ((b.x() - px) * (c.y() - py) - (b.y() - py) * (c.x() - px)) / area;
        const double w1 = ((c.x() - px) * (a.y() - py) - (c.y() - py) * (a.x() - px)) / area;
        const double w2 = 1 - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0)
          continue;
        // Written without blending into a premultiplied canvas, so shade has to return an opaque
        // colour.
        row[x] = shade(w0, w1, w2);
      }
    }
  }

 private:
  QImage& m_canvas;
};

// The sky, light at the top, warm at the horizon.
void paintSky(QImage& canvas, double h)
{
  QPainter p(&canvas);
  QLinearGradient sky(0, 0, 0, h);
  sky.setColorAt(0, QColor::fromRgba(0xFFD7E5F3));
  sky.setColorAt(0.55, QColor::fromRgba(0xFFF4F2EC));
  sky.setColorAt(1, QColor::fromRgba(0xFFE9E4DA));
  p.fillRect(canvas.rect(), sky);
}

// The model's soft shadow on the ground, cast towards the back right.
void paintShadow(QImage& canvas, const Camera& cam, const std::vector<PlanPolyline>& contour, double zContour)
{
  QPainterPath shadow;
  for (const PlanPolyline& ring : contour) {
    QPolygonF poly;
    bool whole = true;
    for (QPointF q : ring) {
      const auto p = cam.project({q.x() + 0.9, q.y() - 0.6, zContour - 0.01});
      if (!p) {
        whole = false;
        break;
      }
      poly << *p;
    }
    // All rings go into one path with the default odd-even fill, so a ring inside another cuts a
    // hole in the shadow.
    if (whole && poly.size() >= 3)
      shadow.addPolygon(poly), shadow.closeSubpath();
  }
  if (!shadow.isEmpty()) {
    QImage layer(canvas.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
      // The inner scope ends this painter before blur writes to the layer's pixels.
      QPainter p(&layer);
      p.setRenderHint(QPainter::Antialiasing);
      p.fillPath(shadow, QColor::fromRgba(0x2E202020));
    }
    blur(layer, 14);
    QPainter p(&canvas);
    p.drawImage(0, 0, layer);
  }
}

// Points into the caller's face list, which must stay unchanged while the items are in use.
struct DepthFace {
  double depth;
  const MaquetteFace* face;
};

// The faces shown up to the selected level, the farthest first.
std::vector<DepthFace> farthestFirst(const std::vector<MaquetteFace>& faces, int selected, const Camera& cam)
{
  std::vector<DepthFace> items;
  for (const MaquetteFace& f : faces) {
    // Fewer than 9 floats means fewer than three vertices; paintFace relies on this check when it
    // reads its first three points.
    if (f.niveau > selected || f.positions.size() < 9)
      continue;
    double sum = 0;
    const size_t n = f.positions.size() / 3;
    // The depth is the mean over the vertices, measured along the view axis and not as the
    // distance to the eye.
    for (size_t i = 0; i < n; ++i)
      sum += dot(V{f.positions[3 * i], f.positions[3 * i + 1], f.positions[3 * i + 2]} - cam.eye, cam.f);
    items.push_back({sum / double(n), &f});
  }
  // Stable, so faces of equal depth keep their input order and the later one ends up on top.
  std::stable_sort(items.begin(), items.end(),
                   [](const DepthFace& a, const DepthFace& b) { return a.depth > b.depth; });
  return items;
}

// One face in flat light: textured, or its colour; a polygon's edges when
// it asks for them.
void paintFace(QImage& canvas, Raster& raster, const Camera& cam, const MaquetteFace& f, std::vector<QPointF>& screen)
{
  const V light{0.35, -0.3, 0.89};
  const double lightNorm = norm(light);
  const size_t n = f.positions.size() / 3;
  screen.clear();
  bool whole = true;
  for (size_t i = 0; i < n && whole; ++i) {
    const auto p = cam.project({f.positions[3 * i], f.positions[3 * i + 1], f.positions[3 * i + 2]});
    if (p)
      screen.push_back(*p);
    else
      whole = false;
  }
  // From here on screen[i] matches vertex i, which the indices given to draw depend on.
  if (!whole)
    return;
  const V P0{f.positions[0], f.positions[1], f.positions[2]}, P1{f.positions[3], f.positions[4], f.positions[5]},
      P2{f.positions[6], f.positions[7], f.positions[8]};
  const V N = cross(P1 - P0, P2 - P0);
  // The shade runs from 0.6 edge-on to 1 facing the light, and abs makes it independent of
  // winding. A horizontal face gets 0.6 + 0.4 * 0.89 / 1.0023, about 0.955. If the first three
  // points are collinear there is no normal and 0.8 is used. The whole face shares this one value.
  const double k = norm(N) > 1e-9 ? 0.6 + 0.4 * std::abs(dot(N, light)) / (norm(N) * lightNorm) : 0.8;
  const bool textured = f.image && !f.image->isNull() && f.uv.size() >= 2 * n;
  auto draw = [&](size_t a, size_t b, size_t c) {
    if (textured) {
      // Texels read as bytes: the model's textures are RGBA8888 already.
      QImage converted;
      // converted lives outside the expression so that img and bits stay valid while the triangle
      // is filled.
      const QImage& img = f.image->format() == QImage::Format_RGBA8888
                              ? *f.image
                              : (converted = f.image->convertToFormat(QImage::Format_RGBA8888));
      const uchar* bits = img.constBits();
      const qsizetype stride = img.bytesPerLine();
      const int iw = img.width(), ih = img.height();
      // The shade in 1/255ths: (t × grey + 127) / 255 rounds as t × grey / 255
      // would, that quotient never being a half.
      const int grey = int(std::lround(255 * k));
      const float* uv = f.uv.data();
      raster.triangle(screen[a], screen[b], screen[c], [&](double w0, double w1, double w2) {
        const double u = w0 * uv[2 * a] + w1 * uv[2 * b] + w2 * uv[2 * c];
        const double v = w0 * uv[2 * a + 1] + w1 * uv[2 * b + 1] + w2 * uv[2 * c + 1];
        // Whole coordinates are texel centres: 1.4 picks column 1 and 1.5 column 2. Clamping comes
        // after, so in a 4-wide image 9 becomes 3.
        const int col = std::clamp(int(std::floor(u + 0.5)), 0, iw - 1);
        const int row = std::clamp(int(std::floor(v + 0.5)), 0, ih - 1);
        const uchar* t = bits + row * stride + 4 * col;
        return qRgb((t[0] * grey + 127) / 255, (t[1] * grey + 127) / 255, (t[2] * grey + 127) / 255);
      });
    } else {
      const QRgb fill = qRgb(int(std::lround(k * qRed(f.couleur))), int(std::lround(k * qGreen(f.couleur))),
                             int(std::lround(k * qBlue(f.couleur))));
      raster.triangle(screen[a], screen[b], screen[c], [&](double, double, double) { return fill; });
    }
  };
  if (f.triangles) {
    for (size_t i = 0; i + 2 < n; i += 3)
      draw(i, i + 1, i + 2);
  } else {
    // A fan around vertex 0: four points give (0, 1, 2) and (0, 2, 3). This fills convex outlines
    // correctly.
    for (size_t i = 1; i + 1 < n; ++i)
      draw(0, i, i + 1);
    // The outline is drawn right after its own face, so nearer faces painted later cover it.
    if (f.aretes) {
      QPainter p(&canvas);
      p.setPen(QPen(QColor::fromRgba(0x66202020), 1));
      p.drawPolygon(QPolygonF(QVector<QPointF>(screen.begin(), screen.end())));
    }
  }
}

}  // namespace

void MaquettePainter::paint(QImage& canvas) const
{
  // Raster writes 32-bit pixels straight into the scan lines, so the format has to be settled
  // before anything is drawn.
  if (canvas.format() != QImage::Format_ARGB32_Premultiplied)
    canvas = canvas.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const double w = canvas.width(), h = canvas.height();
  paintSky(canvas, h);

  Camera cam;
  const V centre{m_centre[0], m_centre[1], m_centre[2]};
  cam.eye = centre + V{std::sin(m_yaw) * std::cos(m_pitch), std::cos(m_yaw) * std::cos(m_pitch), std::sin(m_pitch)} *
                         m_distance;
  const V toCentre = centre - cam.eye;
  // The floor avoids dividing by zero: at distance 0, f stays zero, project rejects every point
  // and just the sky remains.
  cam.f = toCentre * (1 / std::max(norm(toCentre), 1e-12));
  const V right{cam.f.y, -cam.f.x, 0};
  // right is horizontal, which keeps the horizon level. It vanishes when looking straight up or
  // down, where the x axis takes its place.
  cam.r = norm(right) < 1e-6 ? V{1, 0, 0} : right * (1 / norm(right));
  cam.u = cross(cam.r, cam.f);
  // Tied to the height alone, so the vertical field of view is about 58 degrees at any size and a
  // wider canvas shows more at the sides.
  cam.s = 0.9 * h;
  cam.w = w;
  cam.h = h;

  paintShadow(canvas, cam, m_contour, m_zContour);
  Raster raster(canvas);
  std::vector<QPointF> screen;
  for (const DepthFace& item : farthestFirst(m_faces, m_selected, cam))
    paintFace(canvas, raster, cam, *item.face, screen);
}

}  // namespace quarlis::app
