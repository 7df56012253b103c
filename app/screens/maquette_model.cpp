/*
 * Builds a 3D model of a multi-level plan from its JSON, coloured from a point cloud when there is
 * one. batirMaquette reads each level into walls and a slab, gives each wall side and slab a grid
 * of colour sums, lets splat fill the grids from the cloud, then turns each grid into an image
 * carried by the emitted faces. walls and grids run in parallel: the same index means the same
 * wall. Geometry is kept in the plan frame and turned by the level's angle into the cloud's world
 * frame. A malformed level throws PlanModelError.
 */
#include "app/screens/maquette_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>

namespace quarlis::app {
namespace {

constexpr double kTexel = 0.02;
// Side of the cells under which splat files the walls. Filing each wall sample in its own cell and
// the eight around it covers every point within 0.6 of the sample on both axes.
constexpr double kCell = 0.6;
// The two defaults carry no alpha, as versImage writes 255 itself; kCap and kSlabSide go straight
// onto faces and hold theirs in the top byte.
constexpr uint32_t kWallDefault = 0x8A8F98;
constexpr uint32_t kSlabDefault = 0x6E6A64;
constexpr uint32_t kCap = 0xFFE9E7E2;
constexpr uint32_t kSlabSide = 0xFFB8B4AD;

// `index` counts from 0 and the message from 1: index 0 reads "niveau 1". As it never returns,
// callers may use the value they just tested.
[[noreturn]] void fail(int index, const std::string& what)
{
  throw PlanModelError("niveau " + std::to_string(index + 1) + " : " + what);
}

// A required field: missing, null and wrongly typed values all fail.
double number(const PlanJson& level, int index, const char* key)
{
  const auto it = level.find(key);
  if (it == level.end() || !it->is_number())
    fail(index, std::string("« ") + key + " » n'est pas un nombre");
  return it->get<double>();
}

// Checks a minimum length only. Further values are kept, which is how a wall brings its thickness
// as a fifth number.
std::vector<double> numbers(const PlanJson& j, int index, const char* key, size_t atLeast)
{
  std::vector<double> out;
  if (!j.is_array())
    fail(index, std::string("« ") + key + " » : élément incomplet");
  for (const PlanJson& v : j) {
    if (!v.is_number())
      fail(index, std::string("« ") + key + " » : une valeur n'est pas un nombre");
    out.push_back(v.get<double>());
  }
  if (out.size() < atLeast)
    fail(index, std::string("« ") + key + " » : élément incomplet");
  return out;
}

// A missing or null list counts as empty; another type fails. The reference points into `level` or
// at the static empty array, so `level` must outlive its use.
const PlanJson& listAt(const PlanJson& level, int index, const char* key)
{
  static const PlanJson empty = PlanJson::array();
  const auto it = level.find(key);
  if (it == level.end() || it->is_null())
    return empty;
  if (!it->is_array())
    fail(index, std::string("« ") + key + " » n'est pas une liste");
  return *it;
}

// An opening in the plan frame: ends a and b, height h, and sill as the height above the floor,
// which counts only when win is set.
struct OpeningRec {
  QPointF a, b;
  double h = 2.04, sill = 0;
  bool win = false;
};

std::vector<OpeningRec> readOpenings(const PlanJson& level, int index)
{
  std::vector<OpeningRec> out;
  for (const PlanJson& j : listAt(level, index, "openings")) {
    if (!j.is_object())
      fail(index, "« openings » : une ouverture n'est pas une table");
    OpeningRec o;
    auto point = [&](const char* key) {
      const auto it = j.find(key);
      if (it == j.end())
        fail(index, std::string("« openings » : « ") + key + " » manque");
      const auto xy = numbers(*it, index, "openings", 2);
      return QPointF(xy[0], xy[1]);
    };
    // Null falls back like a missing key, but a value of the wrong type fails instead of being
    // replaced.
    auto optional = [&](const char* key, double fallback) {
      const auto it = j.find(key);
      if (it == j.end() || it->is_null())
        return fallback;
      if (!it->is_number())
        fail(index, std::string("« openings » : « ") + key + " » n'est pas un nombre");
      return it->get<double>();
    };
    o.a = point("a");
    o.b = point("b");
    // Anything but a boolean leaves win false, and the opening then starts at the floor.
    if (const auto it = j.find("win"); it != j.end() && it->is_boolean())
      o.win = it->get<bool>();
    o.h = optional("h", 2.04);
    o.sill = optional("sill", 0);
    out.push_back(o);
  }
  return out;
}

// Each wall is x1, y1, x2, y2 and perhaps a thickness. No length filter applies here, unlike in
// maquetteWalls.
std::vector<PlanSegment> readWalls(const PlanJson& level, int index)
{
  std::vector<PlanSegment> walls;
  for (const PlanJson& j : listAt(level, index, "walls"))
    walls.push_back(numbers(j, index, "walls", 4));
  return walls;
}

// Removes [c0, c1] from every span.
MaquetteSpans cut(const MaquetteSpans& spans, double c0, double c1)
{
  MaquetteSpans out;
  for (const auto& [p0, p1] : spans) {
    // A span that only touches the cut stays whole. Cutting [1, 2] from [0, 2.5] leaves [0, 1] and
    // [2, 2.5].
    if (c1 <= p0 || c0 >= p1) {
      out.emplace_back(p0, p1);
      continue;
    }
    if (c0 > p0)
      out.emplace_back(p0, c0);
    if (c1 < p1)
      out.emplace_back(c1, p1);
  }
  return out;
}

// Round to nearest, halves away from zero.
inline int roundAway(double v) { return int(std::round(v)); }

// Texels needed for an extent, from 2 to `most`. The 1e-9 keeps an exact multiple from gaining a
// texel through rounding: 3 / 0.02 gives 150, not 151.
int gridSize(double extent, int most) { return std::clamp(int(std::ceil(extent / kTexel - 1e-9)), 2, most); }

// The floor of one level. w and h are plan units, W and H texels; x0, y0 is the plan-frame corner
// of texel (0, 0). acc is row-major with four counters per texel: red, green and blue sums, then
// the number of points.
struct Slab {
  double ca = 1, sa = 0;
  std::vector<PlanPolyline> emprise;
  double h = 0, w = 0, x0 = 0, y0 = 0, z = 0, zBot = 0;
  int niveau = 0;
  int W = 2, H = 2;
  MaquetteAccumulator acc;
};

// side[1] faces along the wall's normal and side[0] against it. Column 0 is the wall's first end
// and row 0 its top.
struct WallGrid {
  int W = 2, H = 2;
  MaquetteAccumulator side[2];
};

// Turns by the level's angle, and toPlan turns back. With ca 0 and sa 1, (1, 0) becomes (0, 1),
// which toPlan returns to (1, 0).
QPointF toWorld(QPointF p, double ca, double sa) { return {p.x() * ca - p.y() * sa, p.x() * sa + p.y() * ca}; }
QPointF toPlan(QPointF p, double ca, double sa) { return {p.x() * ca + p.y() * sa, -p.x() * sa + p.y() * ca}; }

// floor, not truncation, keeps -0.1 (cell -1) apart from 0.1 (cell 0). Two cells sharing a key
// would only add candidate walls, since splat tests the real distances afterwards.
int64_t cellKey(double x, double y)
{
  return int64_t(std::floor(x / kCell)) * 100003 + int64_t(std::floor(y / kCell));
}

// The factor that brings the mean brightness of the coloured wall texels towards 128, held between
// 1 and 3. A mean of 64 gives 2, a mean of 30 stops at 3, and a mean of 200 stays at 1, so nothing
// is darkened. The floor of 8 avoids dividing by zero on a black cloud.
double exposureGain(const std::vector<WallGrid>& grids)
{
  double sum = 0;
  int64_t texels = 0;
  for (const WallGrid& g : grids)
    for (const auto& acc : g.side)
      for (size_t i = 0; i + 3 < acc.size(); i += 4)
        if (const uint32_t n = acc[i + 3]) {
          // Dividing by n first makes each texel weigh the same, however many points fell on it.
          sum += (0.299 * acc[i] + 0.587 * acc[i + 1] + 0.114 * acc[i + 2]) / n;
          ++texels;
        }
  if (texels == 0)
    return 1.0;
  return std::clamp(128.0 / std::max(sum / double(texels), 8.0), 1.0, 3.0);
}

// Adds the colour of each cloud point to the grids of the walls and slabs it lies near. One point
// may count for several of them, for instance where walls meet.
void splat(const CloudData& cloud, const std::vector<MaquetteWall>& walls, std::vector<WallGrid>& grids,
           std::vector<Slab>& slabs)
{
  std::unordered_map<int64_t, std::vector<int>> cells;
  for (size_t w = 0; w < walls.size(); ++w) {
    const MaquetteWall& m = walls[w];
    // Samples lie less than 0.3 apart: a wall of length 3 gives n = 10 and twelve samples, about
    // 0.27 from one to the next.
    const int n = int(std::ceil(m.L / 0.3));
    for (int k = 0; k <= n + 1; ++k) {
      const double f = double(k) / (n + 1);
      const double px = m.x1 + f * (m.x2 - m.x1), py = m.y1 + f * (m.y2 - m.y1);
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          cells[cellKey(px + kCell * dx, py + kCell * dy)].push_back(int(w));
    }
  }
  // A wall can be listed several times in one cell. Remembering the last point tested against it
  // keeps that point from being counted twice; -1 leaves point 0 free to match.
  std::vector<int64_t> seen(walls.size(), -1);
  // Bounded by the shorter array, so a cloud with fewer colours than positions is not read past
  // its end.
  const int64_t count =
      std::min<int64_t>(int64_t(cloud.positions.size() / 3), int64_t(cloud.colors.size() / 3));
  const float* pos = cloud.positions.data();
  const uint8_t* col = cloud.colors.data();
  for (int64_t i = 0; i < count; ++i) {
    const double x = pos[3 * i], y = pos[3 * i + 1], z = pos[3 * i + 2];
    const uint32_t r = col[3 * i], g = col[3 * i + 1], b = col[3 * i + 2];
    if (const auto it = cells.find(cellKey(x, y)); it != cells.end()) {
      for (const int w : it->second) {
        if (seen[size_t(w)] == i)
          continue;
        seen[size_t(w)] = i;
        const MaquetteWall& m = walls[size_t(w)];
        if (z < m.z0 - 0.05 || z > m.z1 + 0.05)
          continue;
        const double dx = m.x2 - m.x1, dy = m.y2 - m.y1;
        // Position along the wall as a fraction, 0 at its first end and 1 at its second.
        const double s = ((x - m.x1) * dx + (y - m.y1) * dy) / (m.L * m.L);
        if (s < 0 || s > 1)
          continue;
        // Signed distance from the wall's axis, positive on the side the normal points to.
        const double e = (x - (m.x1 + s * dx)) * m.nx + (y - (m.y1 + s * dy)) * m.ny;
        // The reach is half the thickness plus 0.15: a wall 0.12 thick takes points up to 0.21
        // from its axis.
        if (std::abs(e) > m.t / 2 + 0.15)
          continue;
        WallGrid& grid = grids[size_t(w)];
        const int column = roundAway(s * (grid.W - 1));
        // The height test lets points through 0.05 beyond the top and foot, so the row needs
        // clamping; the column does not, as s is within 0 and 1.
        const int row = std::clamp(roundAway((m.z1 - z) / (m.z1 - m.z0) * (grid.H - 1)), 0, grid.H - 1);
        const size_t at = (size_t(row) * size_t(grid.W) + size_t(column)) * 4;
        for (int side = 0; side < 2; ++side) {
          // Points within 0.03 of the axis colour both sides: e = 0.02 goes to both, e = 0.05 to
          // side 1 only.
          if (side == 0 ? e > 0.03 : e < -0.03)
            continue;
          uint32_t* c = grid.side[side].data() + at;
          c[0] += r;
          c[1] += g;
          c[2] += b;
          c[3] += 1;
        }
      }
    }
    // Slabs are tried for every point, even one with no wall nearby. The band runs from 0.06 below
    // the floor to 0.2 above it.
    for (Slab& slab : slabs) {
      if (z < slab.z - 0.06 || z > slab.z + 0.2)
        continue;
      const QPointF p = toPlan({x, y}, slab.ca, slab.sa);
      const int column = roundAway((p.x() - slab.x0) / kTexel), row = roundAway((p.y() - slab.y0) / kTexel);
      if (column < 0 || column >= slab.W || row < 0 || row >= slab.H)
        continue;
      uint32_t* c = slab.acc.data() + (size_t(row) * size_t(slab.W) + size_t(column)) * 4;
      c[0] += r;
      c[1] += g;
      c[2] += b;
      c[3] += 1;
    }
  }
}

// Adds four-cornered wall faces to the model it refers to, which must outlive it.
class FaceMaker {
 public:
  explicit FaceMaker(Maquette& m) : m_model(m) {}

  // Four plan-frame points with their heights, turned into the world frame.
  void plat(const MaquetteWall& w, const std::array<QPointF, 4>& p, const std::array<double, 4>& z, uint32_t colour,
            std::shared_ptr<const QImage> image = {}, const std::array<QPointF, 4>* uv = nullptr)
  {
    MaquetteFace f;
    for (int i = 0; i < 4; ++i) {
      const QPointF q = toWorld(p[size_t(i)], w.ca, w.sa);
      f.positions.insert(f.positions.end(), {float(q.x()), float(q.y()), float(z[size_t(i)])});
      if (uv)
        f.uv.insert(f.uv.end(), {float((*uv)[size_t(i)].x()), float((*uv)[size_t(i)].y())});
    }
    f.image = std::move(image);
    f.couleur = colour;
    f.niveau = w.niveau;
    f.aretes = true;
    f.triangles = false;
    m_model.faces.push_back(std::move(f));
  }

 private:
  Maquette& m_model;
};

// Cuts the wall at each hole edge into stretches with constant solid heights, then builds a box
// for every solid span. It empties the grid, so it can run only once per wall and after
// exposureGain.
void wallFaces(Maquette& model, const MaquetteWall& w, WallGrid& grid, double gain)
{
  const auto image0 = std::make_shared<const QImage>(versImage(grid.side[0], grid.W, grid.H, kWallDefault, gain, 6));
  const auto image1 = std::make_shared<const QImage>(versImage(grid.side[1], grid.W, grid.H, kWallDefault, gain, 6));
  // Assigning {} may keep the capacity, hence shrink_to_fit. At the largest size one side holds
  // 2048 x 512 x 16 bytes, 16 MiB, so it goes before the next wall is built.
  grid.side[0] = {};
  grid.side[1] = {};
  grid.side[0].shrink_to_fit();
  grid.side[1].shrink_to_fit();

  const QPointF A(w.ax, w.ay);
  const QPointF u = (QPointF(w.bx, w.by) - A) / w.L;
  // Half the thickness to the left of the wall's direction, the same side as its normal; sigma 1
  // therefore takes image1 and -1 image0.
  const QPointF off = QPointF(-u.y(), u.x()) * (w.t / 2);
  // Borders between stretches: a wall of length 4 with a hole from 1 to 2 gives 0, 1, 2, 4.
  // Sorting must come first, as unique drops only adjacent equals.
  std::vector<double> b{0, w.L};
  for (const MaquetteHole& h : w.trous) {
    b.push_back(h.u0);
    b.push_back(h.u1);
  }
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  const size_t stretches = b.size() - 1;
  std::vector<MaquetteSpans> spans(stretches);
  // Hole edges lie on borders, so the middle of a stretch speaks for all of it.
  for (size_t k = 0; k < stretches; ++k)
    spans[k] = maquetteSpans(w, (b[k] + b[k + 1]) / 2);

  FaceMaker make(model);
  const double rows = (w.z1 - w.z0);
  // The same height-to-row mapping as in splat, so the texture lines up with the points: z1 is row
  // 0 and z0 row H - 1.
  auto row = [&](double z) { return (w.z1 - z) / rows * (grid.H - 1); };
  for (size_t k = 0; k < stretches; ++k) {
    if (b[k + 1] - b[k] < 0.001)
      continue;
    const QPointF start = A + u * b[k], end = A + u * b[k + 1];
    const double c0 = b[k] / w.L * (grid.W - 1), c1 = b[k + 1] / w.L * (grid.W - 1);
    for (const auto& [D, E] : spans[k]) {
      if (E - D < 0.02)
        continue;
      // Texture coordinates are in texels, not in 0 to 1, and follow the corner order of the faces
      // below.
      const std::array<QPointF, 4> uv{QPointF(c0, row(D)), QPointF(c1, row(D)), QPointF(c1, row(E)),
                                      QPointF(c0, row(E))};
      for (const int sigma : {-1, 1}) {
        const QPointF o = off * sigma;
        make.plat(w, {start + o, end + o, end + o, start + o}, {D, D, E, E}, 0xFFFFFFFF,
                  sigma < 0 ? image0 : image1, &uv);
      }
      make.plat(w, {start - off, end - off, end + off, start + off}, {E, E, E, E}, kCap);
      // An underside is needed only where the span begins above the wall's foot, as over an
      // opening.
      if (D > w.z0 + 0.01)
        make.plat(w, {start - off, start + off, end + off, end - off}, {D, D, D, D}, kCap);
      // Closes the end of the stretch at the heights its neighbour leaves open. At either end of
      // the wall there is no neighbour, so the whole height is closed.
      for (const auto& [lo, hi] : maquetteExposed(D, E, k > 0 ? &spans[k - 1] : nullptr))
        make.plat(w, {start - off, start + off, start + off, start - off}, {lo, lo, hi, hi}, kCap);
      for (const auto& [lo, hi] : maquetteExposed(D, E, k + 1 < stretches ? &spans[k + 1] : nullptr))
        make.plat(w, {end - off, end + off, end + off, end - off}, {lo, lo, hi, hi}, kCap);
    }
  }
}

// Builds the textured top, the underside and the sides of each ring of the slab, and adds the ring
// to the model's contour and points. The slab's counters are freed on the way.
void slabFaces(Maquette& model, Slab& slab, double gain)
{
  // A pass spreads colour by one texel, so 24 passes reach 0.48 into gaps against 0.12 for the 6
  // passes of a wall.
  const auto image = std::make_shared<const QImage>(versImage(slab.acc, slab.W, slab.H, kSlabDefault, gain, 24));
  slab.acc = {};
  slab.acc.shrink_to_fit();
  auto push = [&](std::vector<float>& out, QPointF p, double z) {
    out.insert(out.end(), {float(p.x()), float(p.y()), float(z)});
  };
  for (const PlanPolyline& ring : slab.emprise) {
    PlanPolyline P;
    for (QPointF p : ring)
      P.push_back(toWorld(p, slab.ca, slab.sa));
    // Triangles are cut in the world frame, so each corner goes back through toPlan to find its
    // texel. A ring without triangles still gets its sides.
    const auto triangles = PlanModel3D::earClip(P);
    if (!triangles.empty()) {
      MaquetteFace top;
      for (const PlanTriangle& t : triangles)
        for (QPointF p : t) {
          push(top.positions, p, slab.z);
          const QPointF q = toPlan(p, slab.ca, slab.sa);
          top.uv.push_back(float(std::clamp((q.x() - slab.x0) / kTexel, 0.0, double(slab.W - 1))));
          top.uv.push_back(float(std::clamp((q.y() - slab.y0) / kTexel, 0.0, double(slab.H - 1))));
        }
      top.image = image;
      top.niveau = slab.niveau;
      top.triangles = true;
      model.faces.push_back(std::move(top));

      MaquetteFace under;
      for (const PlanTriangle& t : triangles)
        for (int i = 2; i >= 0; --i)
          push(under.positions, t[size_t(i)], slab.zBot);
      under.couleur = kSlabSide;
      under.niveau = slab.niveau;
      under.triangles = true;
      model.faces.push_back(std::move(under));
    }
    for (size_t i = 0; i < P.size(); ++i) {
      const QPointF p = P[i], q = P[(i + 1) % P.size()];
      MaquetteFace side;
      push(side.positions, p, slab.zBot);
      push(side.positions, q, slab.zBot);
      push(side.positions, q, slab.z);
      push(side.positions, p, slab.z);
      side.couleur = kSlabSide;
      side.niveau = slab.niveau;
      side.aretes = true;
      model.faces.push_back(std::move(side));
    }
    // Level 0 gives all its rings to the contour. If it gave none, the first ring met on a later
    // level stands in, with its own bottom height.
    if (slab.niveau == 0 || model.contour.empty()) {
      model.contour.push_back(P);
      model.zContour = slab.zBot;
    }
    model.points.insert(model.points.end(), P.begin(), P.end());
  }
}

}  // namespace

// Reads one level's walls with their world-frame ends, normals and holes. `index` is stored on
// each wall and names the level in errors.
std::vector<MaquetteWall> maquetteWalls(const PlanJson& level, int index)
{
  if (!level.is_object())
    fail(index, "pas une table");
  const double f = number(level, index, "floor"), c = number(level, index, "ceiling");
  double angle = 0;
  // In radians; a missing or non-numeric angle leaves the level unturned.
  if (const auto it = level.find("angle"); it != level.end() && it->is_number())
    angle = it->get<double>();
  const double ca = std::cos(angle), sa = std::sin(angle);
  const auto openings = readOpenings(level, index);
  std::vector<MaquetteWall> out;
  for (const PlanSegment& s : readWalls(level, index)) {
    const QPointF A(s[0], s[1]), B(s[2], s[3]);
    const QPointF d = B - A;
    const double L = std::hypot(d.x(), d.y());
    // Walls under 0.25 or over 60 are left out, which also guarantees a non-zero L for the
    // divisions below.
    if (L < 0.25 || L > 60)
      continue;
    MaquetteWall w;
    w.L = L;
    w.ax = A.x();
    w.ay = A.y();
    w.bx = B.x();
    w.by = B.y();
    w.ca = ca;
    w.sa = sa;
    w.niveau = index;
    // A fifth value counts only above 0.03; otherwise the wall is 0.12 thick.
    w.t = s.size() >= 5 && s[4] > 0.03 ? s[4] : 0.12;
    const QPointF a1 = toWorld(A, ca, sa), b1 = toWorld(B, ca, sa);
    w.x1 = a1.x();
    w.y1 = a1.y();
    w.x2 = b1.x();
    w.y2 = b1.y();
    // Unit normal to the left of the wall's direction: from (0, 0) to (4, 0) it is (0, 1).
    w.nx = -(w.y2 - w.y1) / L;
    w.ny = (w.x2 - w.x1) / L;
    w.z0 = f;
    w.z1 = c;
    const QPointF u = d / L, n(-u.y(), u.x());
    auto dot = [](QPointF p, QPointF q) { return p.x() * q.x() + p.y() * q.y(); };
    for (const OpeningRec& o : openings) {
      const QPointF M = (o.a + o.b) / 2 - A;
      const double along = dot(M, u);
      // An opening belongs to the wall when its middle lies within 0.25 of the axis and no more
      // than 0.1 past an end. It is tested against each wall, so several can take it.
      if (std::abs(dot(M, n)) > 0.25 || along < -0.1 || along > L + 0.1)
        continue;
      // The ends are projected on the wall and clamped to its length. They may come in either
      // order, hence the min and max below.
      const double ua = std::clamp(dot(o.a - A, u), 0.0, L), ub = std::clamp(dot(o.b - A, u), 0.0, L);
      const double zb = o.win ? f + o.sill : f;
      // The top stays 0.02 below the ceiling. With floor 0, ceiling 2.5, sill 1 and h 2.04, a
      // window would reach 3.04 and stops at 2.48.
      const double zt = std::min(zb + o.h, c - 0.02);
      const MaquetteHole h{std::min(ua, ub), std::max(ua, ub), zb, zt};
      if (h.u1 - h.u0 > 0.05 && zt - zb > 0.05)
        w.trous.push_back(h);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Solid height ranges at distance `middle` along the wall. For heights 0 to 2.5, a hole from 1 to
// 2 leaves [0, 1] and [2, 2.5]. Cutting hole after hole lets overlapping ones combine.
MaquetteSpans maquetteSpans(const MaquetteWall& wall, double middle)
{
  MaquetteSpans spans{{wall.z0, wall.z1}};
  for (const MaquetteHole& h : wall.trous)
    if (h.u0 <= middle && middle <= h.u1)
      spans = cut(spans, h.z0, h.z1);
  return spans;
}

// The part of [lo, hi] that `spans` does not cover; null covers nothing. [0, 2.5] beside [2.04,
// 2.5] leaves [0, 2.04].
MaquetteSpans maquetteExposed(double lo, double hi, const MaquetteSpans* spans)
{
  MaquetteSpans out{{lo, hi}};
  if (spans)
    for (const auto& [p0, p1] : *spans)
      out = cut(out, p0, p1);
  return out;
}

// Turns colour sums into an opaque image: average times gain, then gap filling, then the default
// colour where no colour reached. A red sum of 300 over 2 points with gain 1.5 gives 225.
QImage versImage(const MaquetteAccumulator& acc, int W, int H, uint32_t defaultColour, double gain, int passes)
{
  const size_t texels = size_t(W) * size_t(H);
  std::vector<uint8_t> px(texels * 4, 0);
  // The second bound lets a short or empty accumulator read as texels without points.
  for (size_t i = 0; i < texels && i * 4 + 3 < acc.size(); ++i)
    if (const uint32_t n = acc[i * 4 + 3]) {
      for (int c = 0; c < 3; ++c)
        px[i * 4 + size_t(c)] = uint8_t(std::clamp(std::trunc(acc[i * 4 + size_t(c)] * gain / n), 0.0, 255.0));
      px[i * 4 + 3] = 255;
    }
  std::vector<uint8_t> next;
  for (int pass = 0; pass < passes; ++pass) {
    // Reading px while writing next keeps texels filled in this pass from feeding others in it, so
    // colour grows one texel per pass.
    next = px;
    bool changed = false;
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const size_t at = (size_t(r) * size_t(W) + size_t(c)) * 4;
        // Until the image is written, alpha marks which texels have a colour.
        if (px[at + 3])
          continue;
        int count = 0, sum[3] = {0, 0, 0};
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            const int rr = r + dr, cc = c + dc;
            if ((dr == 0 && dc == 0) || rr < 0 || rr >= H || cc < 0 || cc >= W)
              continue;
            const size_t n = (size_t(rr) * size_t(W) + size_t(cc)) * 4;
            if (!px[n + 3])
              continue;
            ++count;
            for (int k = 0; k < 3; ++k)
              sum[k] += px[n + size_t(k)];
          }
        // One coloured neighbour is not enough, so a lone texel does not spread.
        if (count < 2)
          continue;
        for (int k = 0; k < 3; ++k)
          next[at + size_t(k)] = uint8_t(sum[k] / count);
        next[at + 3] = 255;
        changed = true;
      }
    px.swap(next);
    if (!changed)
      break;
  }
  QImage image(W, H, QImage::Format_RGBA8888);
  for (int r = 0; r < H; ++r) {
    uint8_t* line = image.scanLine(r);
    for (int c = 0; c < W; ++c) {
      const size_t at = (size_t(r) * size_t(W) + size_t(c)) * 4;
      if (px[at + 3]) {
        std::copy_n(px.data() + at, 4, line + c * 4);
      } else {
        line[c * 4] = uint8_t(defaultColour >> 16);
        line[c * 4 + 1] = uint8_t(defaultColour >> 8);
        line[c * 4 + 2] = uint8_t(defaultColour);
        line[c * 4 + 3] = 255;
      }
    }
  }
  return image;
}

// A null cloud, or one without positions or colours, gives the same geometry in default colours.
Maquette batirMaquette(const std::vector<PlanJson>& levels, const CloudData* cloud)
{
  Maquette model;
  std::vector<MaquetteWall> walls;
  std::vector<Slab> slabs;
  std::optional<double> previousCeiling;
  for (size_t i = 0; i < levels.size(); ++i) {
    const int index = int(i);
    auto kept = maquetteWalls(levels[i], index);
    // at() and get() cannot fail here: maquetteWalls has just refused a level whose floor or
    // ceiling is not a number.
    const double f = levels[i].at("floor").get<double>(), c = levels[i].at("ceiling").get<double>();
    if (!kept.empty()) {
      // The footprint uses all the walls read, including those maquetteWalls left out for their
      // length.
      const auto polygons = PlanModel3D::footprint(readWalls(levels[i], index));
      if (!polygons.empty()) {
        double minX = HUGE_VAL, minY = HUGE_VAL, maxX = -HUGE_VAL, maxY = -HUGE_VAL;
        for (const PlanPolyline& poly : polygons)
          for (QPointF p : poly) {
            minX = std::min(minX, p.x());
            maxX = std::max(maxX, p.x());
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
          }
        Slab s;
        s.ca = kept.front().ca;
        s.sa = kept.front().sa;
        s.emprise = polygons;
        // A margin of 0.1, five texels, on each side, hence the 0.2 added to both sizes.
        s.x0 = minX - 0.1;
        s.y0 = minY - 0.1;
        s.w = maxX - minX + 0.2;
        s.h = maxY - minY + 0.2;
        s.z = f;
        s.zBot = PlanModel3D::slabBottom(previousCeiling, f);
        s.niveau = index;
        slabs.push_back(std::move(s));
      }
      // The last level with walls sets the number, so walls on levels 0 and 2 alone still give 3.
      model.niveaux = index + 1;
      walls.insert(walls.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
    // Updated for a level without walls too, so the next slab bottom is worked out from the level
    // just before it.
    previousCeiling = c;
  }
  if (walls.empty())
    return {};

  std::vector<WallGrid> grids(walls.size());
  for (size_t w = 0; w < walls.size(); ++w) {
    WallGrid& g = grids[w];
    g.W = gridSize(walls[w].L, 2048);
    g.H = gridSize(walls[w].z1 - walls[w].z0, 512);
    g.side[0].assign(size_t(g.W) * size_t(g.H) * 4, 0);
    g.side[1].assign(size_t(g.W) * size_t(g.H) * 4, 0);
  }
  for (Slab& s : slabs) {
    s.W = gridSize(s.w, 4096);
    s.H = gridSize(s.h, 4096);
    s.acc.assign(size_t(s.W) * size_t(s.H) * 4, 0);
  }
  double gain = 1;
  if (cloud && !cloud->positions.empty() && !cloud->colors.empty()) {
    // Every grid must be filled before the gain is measured, as one gain serves all walls and
    // slabs.
    splat(*cloud, walls, grids, slabs);
    gain = exposureGain(grids);
  }
  for (size_t w = 0; w < walls.size(); ++w)
    wallFaces(model, walls[w], grids[w], gain);
  for (Slab& s : slabs)
    slabFaces(model, s, gain);
  return model;
}

}  // namespace quarlis::app
