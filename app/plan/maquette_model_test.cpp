// The textured building model without a display: which walls and holes a
// level gives, the faces a wall with an opening is cut into, slabs and level
// counts, the texture filling, and the colours a synthetic cloud lays on the
// walls' two sides and on the slab.
#include "app/plan/maquette_model.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quarlis::app {
namespace {

PlanJson level(const char* text) { return PlanJson::parse(text); }

// A face as text: wall sides by their side and heights, caps by height, jambs
// by their place along an x-axis wall and their heights.
std::string describe(const MaquetteFace& f)
{
  char buf[96];
  auto z = [&](int i) { return f.positions[size_t(3 * i + 2)]; };
  auto x = [&](int i) { return f.positions[size_t(3 * i)]; };
  auto y = [&](int i) { return f.positions[size_t(3 * i + 1)]; };
  if (f.image) {
    std::snprintf(buf, sizeof buf, "mur%s %.2f-%.2f x%.2f-%.2f", y(0) < 0 ? "-" : "+", z(0), z(2), x(0), x(1));
  } else if (std::abs(z(0) - z(2)) < 1e-6) {
    std::snprintf(buf, sizeof buf, "%s %.2f x%.2f-%.2f", y(1) > y(0) ? "dessous" : "dessus", z(0), x(0), x(1));
  } else {
    std::snprintf(buf, sizeof buf, "jambage x%.2f %.2f-%.2f", x(0), z(0), z(2));
  }
  return buf;
}

TEST(MaquetteWalls, KeptWallsThicknessAndHoles)
{
  struct Case {
    const char* name;
    const char* level;
    size_t walls;
    double t;
    std::vector<MaquetteHole> trous;
  };
  const std::vector<Case> cases{
      {"0.24 m left out", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,0.24,0]]})", 0, 0, {}},
      {"0.25 m kept", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,0.25,0]]})", 1, 0.12, {}},
      {"60.5 m left out", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,60.5,0]]})", 0, 0, {}},
      {"thin fifth number", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0,0.02]]})", 1, 0.12, {}},
      {"fifth number kept", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0,0.2]]})", 1, 0.2, {}},
      {"window", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],
         "openings":[{"a":[1,0],"b":[2,0],"win":true,"sill":0.9,"h":1.2}]})",
       1, 0.12, {{1, 2, 0.9, 2.1}}},
      {"window b to a", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],
         "openings":[{"a":[2,0],"b":[1,0],"win":true,"sill":0.9,"h":1.2}]})",
       1, 0.12, {{1, 2, 0.9, 2.1}}},
      {"door under a low ceiling", R"({"floor":0,"ceiling":2.0,"walls":[[0,0,3,0]],
         "openings":[{"a":[1,0],"b":[2,0]}]})",
       1, 0.12, {{1, 2, 0, 1.98}}},
      {"4 cm wide", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],
         "openings":[{"a":[1,0],"b":[1.04,0]}]})",
       1, 0.12, {}},
      {"4 cm high", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],
         "openings":[{"a":[1,0],"b":[2,0],"win":true,"sill":1,"h":0.04}]})",
       1, 0.12, {}},
      {"off the wall", R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],
         "openings":[{"a":[1,0.3],"b":[2,0.3]}]})",
       1, 0.12, {}},
      {"clamped to the wall", R"({"floor":1,"ceiling":3.5,"walls":[[0,0,3,0]],
         "openings":[{"a":[2.5,0],"b":[3.08,0]}]})",
       1, 0.12, {{2.5, 3, 1, 3.04}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walls = maquetteWalls(level(c.level), 0);
    ASSERT_EQ(walls.size(), c.walls);
    if (walls.empty())
      continue;
    EXPECT_DOUBLE_EQ(walls[0].t, c.t);
    ASSERT_EQ(walls[0].trous.size(), c.trous.size());
    for (size_t i = 0; i < c.trous.size(); ++i) {
      EXPECT_NEAR(walls[0].trous[i].u0, c.trous[i].u0, 1e-9);
      EXPECT_NEAR(walls[0].trous[i].u1, c.trous[i].u1, 1e-9);
      EXPECT_NEAR(walls[0].trous[i].z0, c.trous[i].z0, 1e-9);
      EXPECT_NEAR(walls[0].trous[i].z1, c.trous[i].z1, 1e-9);
    }
  }
}

TEST(MaquetteWalls, UnreadableLevelsStopTheBuild)
{
  for (const char* text : {R"({"ceiling":2.5,"walls":[[0,0,3,0]]})", R"({"floor":"0","ceiling":2.5})",
                           R"({"floor":0,"ceiling":2.5,"walls":[[0,0,"3",0]]})",
                           R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],"openings":[{"a":[1,0],"b":[2,0],"h":"x"}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(batirMaquette({level(text)}, nullptr), PlanModelError);
  }
}

TEST(Maquette, WallWithAWindowIsCutIntoFacesCapsAndJambs)
{
  const auto m = batirMaquette({level(R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]],
      "openings":[{"a":[1,0],"b":[2,0],"win":true,"sill":0.9,"h":1.2}]})")},
                               nullptr);
  std::vector<std::string> got;
  for (const MaquetteFace& f : m.faces)
    got.push_back(describe(f));
  const std::vector<std::string> expected{
      "mur- 0.00-2.50 x0.00-1.00", "mur+ 0.00-2.50 x0.00-1.00", "dessus 2.50 x0.00-1.00",
      "jambage x0.00 0.00-2.50",   "jambage x1.00 0.90-2.10",
      "mur- 0.00-0.90 x1.00-2.00", "mur+ 0.00-0.90 x1.00-2.00", "dessus 0.90 x1.00-2.00",
      "mur- 2.10-2.50 x1.00-2.00", "mur+ 2.10-2.50 x1.00-2.00", "dessus 2.50 x1.00-2.00",
      "dessous 2.10 x1.00-1.00",   "mur- 0.00-2.50 x2.00-3.00", "mur+ 0.00-2.50 x2.00-3.00",
      "dessus 2.50 x2.00-3.00",    "jambage x2.00 0.90-2.10",   "jambage x3.00 0.00-2.50",
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(m.niveaux, 1);
  // A lone wall spans no area: no slab.
  EXPECT_TRUE(m.contour.empty());
  for (const MaquetteFace& f : m.faces) {
    EXPECT_TRUE(f.aretes);
    EXPECT_FALSE(f.triangles);
    if (f.image) {
      EXPECT_EQ(f.couleur, 0xFFFFFFFFu);
      ASSERT_EQ(f.uv.size(), 8u);
    } else {
      EXPECT_EQ(f.couleur, 0xFFE9E7E2u);
    }
  }
  // The upper span's texture rows, ceiling at row 0.
  const MaquetteFace& upper = m.faces[8];
  const double rows = upper.image->height() - 1;
  EXPECT_NEAR(upper.uv[1], 0.4 / 2.5 * rows, 1e-4);
  EXPECT_NEAR(upper.uv[5], 0, 1e-6);
  EXPECT_NEAR(upper.uv[0], 1.0 / 3 * (upper.image->width() - 1), 1e-4);
  // Both sides 12 cm apart.
  EXPECT_NEAR(m.faces[0].positions[1] - m.faces[1].positions[1], -0.12, 1e-6);
}

const char* kRoom = R"({"floor":2.8,"ceiling":5.3,"walls":[[0,0,4,0],[4,0,4,4],[4,4,0,4],[0,4,0,0]]})";

TEST(Maquette, LevelsSlabsAndUniformTexturesWithoutCloud)
{
  const auto empty = batirMaquette({level(R"({"floor":0,"ceiling":2.5})")}, nullptr);
  EXPECT_TRUE(empty.faces.empty());
  EXPECT_EQ(empty.niveaux, 0);

  struct Case {
    const char* name;
    std::vector<PlanJson> levels;
    int niveaux;
    double zBot;
  };
  const std::vector<Case> cases{
      {"alone", {level(kRoom)}, 1, 2.55},
      {"over a level without walls", {level(R"({"floor":0,"ceiling":2.5})"), level(kRoom)}, 2, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = batirMaquette(c.levels, nullptr);
    EXPECT_EQ(m.niveaux, c.niveaux);
    ASSERT_FALSE(m.contour.empty());
    EXPECT_NEAR(m.zContour, c.zBot, 1e-9);
    EXPECT_FALSE(m.points.empty());
    int tops = 0, unders = 0;
    for (const MaquetteFace& f : m.faces) {
      EXPECT_EQ(f.niveau, c.niveaux - 1);
      if (!f.image)
        continue;
      const uint32_t want = f.triangles ? 0x6E6A64 : 0x8A8F98;
      for (int y = 0; y < f.image->height(); y += 7)
        for (int x = 0; x < f.image->width(); x += 7)
          ASSERT_EQ(f.image->pixel(x, y) & 0xFFFFFFu, want);
      if (f.triangles) {
        ++tops;
        for (size_t i = 2; i < f.positions.size(); i += 3)
          EXPECT_NEAR(f.positions[i], 2.8, 1e-6);
      }
    }
    for (const MaquetteFace& f : m.faces)
      if (f.triangles && !f.image) {
        ++unders;
        EXPECT_EQ(f.couleur, 0xFFB8B4ADu);
        for (size_t i = 2; i < f.positions.size(); i += 3)
          EXPECT_NEAR(f.positions[i], c.zBot, 1e-6);
      }
    EXPECT_GE(tops, 1);
    EXPECT_EQ(tops, unders);
  }
}

TEST(Maquette, LongWallTextureIsClamped)
{
  const auto m = batirMaquette({level(R"({"floor":0,"ceiling":2.5,"walls":[[0,0,50,0]]})")}, nullptr);
  ASSERT_FALSE(m.faces.empty());
  ASSERT_TRUE(m.faces[0].image);
  EXPECT_EQ(m.faces[0].image->width(), 2048);
  EXPECT_EQ(m.faces[0].image->height(), 125);
}

QRgb at(const QImage& image, int x, int y) { return image.pixel(x, y); }

TEST(MaquetteTexture, GainAndNeighbourPasses)
{
  // 3 x 2: row 0 = [A, empty, B], row 1 empty.
  MaquetteAccumulator acc(3 * 2 * 4, 0);
  const uint32_t a[4] = {200, 40, 0, 2}, b[4] = {51, 40, 9, 1};
  std::copy_n(a, 4, acc.begin());
  std::copy_n(b, 4, acc.begin() + 8);
  struct Case {
    int passes;
    QRgb expected[6];
  };
  const QRgb d = qRgb(1, 2, 3), A = qRgb(100, 20, 0), B = qRgb(51, 40, 9), M = qRgb(75, 30, 4);
  const std::vector<Case> cases{
      {0, {A, d, B, d, d, d}},
      {1, {A, M, B, d, M, d}},
      {2, {A, M, B, qRgb(83, 26, 2), M, qRgb(67, 33, 5)}},
      {6, {A, M, B, qRgb(83, 26, 2), M, qRgb(67, 33, 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passes);
    const QImage image = versImage(acc, 3, 2, 0x010203, 1.0, c.passes);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(at(image, i % 3, i / 3), c.expected[i]) << i;
  }
  // The gain multiplies before truncation and clamps at 255.
  const QImage bright = versImage(acc, 3, 2, 0x010203, 2.6, 0);
  EXPECT_EQ(at(bright, 0, 0), qRgb(255, 52, 0));
  EXPECT_EQ(at(bright, 2, 0), qRgb(132, 104, 23));
}

// The filling as a plain definition: every pass reads the picture as it
// was before the pass; an unpainted texel takes the mean of two or more
// painted neighbours among eight; what stays unpainted takes the default.
QImage filledByDefinition(const MaquetteAccumulator& acc, int W, int H, uint32_t fallback, double gain, int passes)
{
  std::vector<int> px(size_t(W) * size_t(H) * 4, 0);  // r, g, b, painted
  for (size_t i = 0; i < size_t(W) * size_t(H); ++i)
    if (const uint32_t n = acc[i * 4 + 3]) {
      for (size_t k = 0; k < 3; ++k)
        px[i * 4 + k] = int(std::min(255.0, std::trunc(acc[i * 4 + k] * gain / n)));
      px[i * 4 + 3] = 1;
    }
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<int> next = px;
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const size_t at = (size_t(r) * size_t(W) + size_t(c)) * 4;
        int count = 0, sum[3] = {0, 0, 0};
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            const int rr = r + dr, cc = c + dc;
            if (px[at + 3] || rr < 0 || rr >= H || cc < 0 || cc >= W)
              continue;
            const size_t n = (size_t(rr) * size_t(W) + size_t(cc)) * 4;
            if (!px[n + 3])
              continue;
            ++count;
            for (size_t k = 0; k < 3; ++k)
              sum[k] += px[n + k];
          }
        if (count >= 2) {
          for (size_t k = 0; k < 3; ++k)
            next[at + k] = sum[k] / count;
          next[at + 3] = 1;
        }
      }
    px.swap(next);
  }
  QImage image(W, H, QImage::Format_RGBA8888);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const size_t at = (size_t(r) * size_t(W) + size_t(c)) * 4;
      image.setPixel(c, r, px[at + 3] ? qRgb(px[at], px[at + 1], px[at + 2]) : (0xFF000000u | fallback));
    }
  return image;
}

TEST(MaquetteTexture, FillingMatchesItsDefinition)
{
  // Densities from a few points (many passes, most texels left to the
  // default) to nearly full, odd sizes, thin strips, sums that the gain
  // pushes past 255.
  struct Case {
    int W, H;
    double density, gain;
    int passes;
    int paintedFrom = 0, paintedTo = 1 << 30;  // rows with points
  };
  const std::vector<Case> cases{
      {37, 23, 0.02, 1.0, 24}, {37, 23, 0.02, 1.0, 3}, {64, 40, 0.15, 1.7, 6}, {64, 40, 0.5, 2.9, 6},
      {101, 7, 0.3, 1.0, 24},  {1, 50, 0.3, 1.2, 6},   {50, 1, 0.3, 1.2, 6},  {300, 200, 0.05, 1.3, 24},
      {300, 200, 0.9, 1.0, 6}, {2, 2, 0.0, 1.0, 6},    {9, 9, 0.4, 1.0, 0},
      // Points in a few rows only, empty rows around them.
      {80, 60, 0.3, 1.0, 24, 20, 23}, {80, 60, 0.5, 1.0, 6, 0, 1}, {80, 60, 0.5, 1.0, 6, 58, 59},
      {80, 60, 0.1, 1.0, 3, 30, 30},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H) + ", density " + std::to_string(c.density) +
                 ", passes " + std::to_string(c.passes));
    MaquetteAccumulator acc(size_t(c.W) * size_t(c.H) * 4, 0);
    for (size_t i = 0; i < size_t(c.W) * size_t(c.H); ++i)
      if (const int row = int(i / size_t(c.W));
          double(rng()) / 4294967296.0 < c.density && row >= c.paintedFrom && row <= c.paintedTo) {
        const uint32_t n = 1 + rng() % 5;
        for (size_t k = 0; k < 3; ++k)
          acc[i * 4 + k] = n * (rng() % 256);
        acc[i * 4 + 3] = n;
      }
    const QImage got = versImage(acc, c.W, c.H, 0x123456, c.gain, c.passes);
    const QImage want = filledByDefinition(acc, c.W, c.H, 0x123456, c.gain, c.passes);
    ASSERT_EQ(got.format(), QImage::Format_RGBA8888);
    int wrong = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x)
        wrong += got.pixel(x, y) != want.pixel(x, y);
    EXPECT_EQ(wrong, 0);
  }
}

struct Rgb {
  int r, g, b;
};

void addPoint(CloudData& cloud, double x, double y, double z, Rgb c)
{
  cloud.positions.insert(cloud.positions.end(), {float(x), float(y), float(z)});
  cloud.colors.insert(cloud.colors.end(), {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)});
  ++cloud.count;
}

TEST(Maquette, SidesOfTheWallLine)
{
  // Bright enough for a gain of 1.
  const Rgb colour{200, 150, 100};
  struct Case {
    const char* name;
    double e;  // to the left of the wall's direction
    bool side0, side1;
  };
  const std::vector<Case> cases{
      {"on the line", 0, true, true},
      {"2.9 cm right", -0.029, true, true},
      {"3.1 cm right", -0.031, true, false},
      {"3.1 cm left", 0.031, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudData cloud;
    addPoint(cloud, 1.5, c.e, 1.25, colour);
    const auto m = batirMaquette({level(R"({"floor":0,"ceiling":2.5,"walls":[[0,0,3,0]]})")}, &cloud);
    ASSERT_GE(m.faces.size(), 2u);
    const QImage& side0 = *m.faces[0].image;
    const QImage& side1 = *m.faces[1].image;
    const int column = int(std::lround(0.5 * (side0.width() - 1))), row = int(std::lround(0.5 * (side0.height() - 1)));
    const QRgb painted = qRgb(200, 150, 100), grey = qRgb(0x8A, 0x8F, 0x98);
    EXPECT_EQ(side0.pixel(column, row), c.side0 ? painted : grey);
    EXPECT_EQ(side1.pixel(column, row), c.side1 ? painted : grey);
    EXPECT_EQ(side0.pixel(0, 0), grey);
  }
}

// A 4 m square room whose inner faces carry four colours and outer faces
// a fifth, all of luminance 64 so that the gain is 2, and a floor of a
// sixth colour: the textures read back the colours times the gain.
TEST(Maquette, ColourTruth)
{
  const Rgb inner[4] = {{64, 64, 64}, {100, 54, 20}, {36, 87, 20}, {112, 40, 62}};
  const Rgb outer{42, 64, 122}, floorColour{90, 60, 30};
  const double gain = 128.0 / 64.0;
  CloudData cloud;
  const double half = 0.06;
  for (int i = 0; i <= 400; ++i) {
    const double s = i * 0.01;
    for (int k = 0; k <= 250; ++k) {
      const double z = k * 0.01;
      // Walls counterclockwise; the inside is on the left.
      addPoint(cloud, s, half, z, inner[0]);
      addPoint(cloud, s, -half, z, outer);
      addPoint(cloud, 4 - half, s, z, inner[1]);
      addPoint(cloud, 4 + half, s, z, outer);
      addPoint(cloud, 4 - s, 4 - half, z, inner[2]);
      addPoint(cloud, 4 - s, 4 + half, z, outer);
      addPoint(cloud, half, 4 - s, z, inner[3]);
      addPoint(cloud, -half, 4 - s, z, outer);
    }
  }
  for (int i = 50; i <= 350; ++i)
    for (int j = 50; j <= 350; ++j)
      addPoint(cloud, i * 0.01, j * 0.01, 0.05, floorColour);
  const auto m = batirMaquette(
      {level(R"({"floor":0,"ceiling":2.5,"walls":[[0,0,4,0],[4,0,4,4],[4,4,0,4],[0,4,0,0]]})")}, &cloud);

  auto expectColour = [&](QRgb got, Rgb c) {
    EXPECT_NEAR(qRed(got), std::min(255.0, c.r * gain), 2.0);
    EXPECT_NEAR(qGreen(got), std::min(255.0, c.g * gain), 2.0);
    EXPECT_NEAR(qBlue(got), std::min(255.0, c.b * gain), 2.0);
  };
  // Five faces a wall without openings: two sides, a cap, two jambs.
  ASSERT_GE(m.faces.size(), 20u);
  for (int w = 0; w < 4; ++w) {
    SCOPED_TRACE(w);
    const QImage& side0 = *m.faces[size_t(5 * w)].image;
    const QImage& side1 = *m.faces[size_t(5 * w + 1)].image;
    // Away from the corners, where neighbouring walls' points mix in.
    for (int x = side0.width() / 5; x < side0.width() * 4 / 5; x += 9)
      for (int y = 10; y < side0.height() - 10; y += 9) {
        expectColour(side0.pixel(x, y), outer);
        expectColour(side1.pixel(x, y), inner[w]);
      }
  }
  const MaquetteFace* top = nullptr;
  for (const MaquetteFace& f : m.faces)
    if (f.triangles && f.image) {
      top = &f;
      break;
    }
  ASSERT_TRUE(top);
  const QImage& slab = *top->image;
  for (int x = slab.width() / 3; x < slab.width() * 2 / 3; x += 7)
    for (int y = slab.height() / 3; y < slab.height() * 2 / 3; y += 7)
      expectColour(slab.pixel(x, y), floorColour);
  // The slab texture's corner lies 10 cm beyond the footprint.
  for (size_t i = 0; i < top->uv.size(); ++i) {
    EXPECT_GE(top->uv[i], 0.f);
    EXPECT_LE(top->uv[i], float((i % 2 ? slab.height() : slab.width()) - 1));
  }
}

// Everything a model holds, as one digest.
std::string digest(const MaquetteModel& m)
{
  QCryptographicHash h(QCryptographicHash::Sha256);
  auto add = [&](const void* data, size_t bytes) { h.addData(QByteArrayView(static_cast<const char*>(data), qsizetype(bytes))); };
  for (const MaquetteFace& f : m.faces) {
    add(f.positions.data(), f.positions.size() * sizeof(float));
    add(f.uv.data(), f.uv.size() * sizeof(float));
    const int32_t flags[4] = {int32_t(f.couleur), f.niveau, f.aretes, f.triangles};
    add(flags, sizeof flags);
    if (f.image) {
      const int32_t size[2] = {f.image->width(), f.image->height()};
      add(size, sizeof size);
      for (int y = 0; y < f.image->height(); ++y)
        add(f.image->constScanLine(y), size_t(f.image->width()) * 4);
    }
  }
  for (const PlanPolyline& ring : m.contour)
    add(ring.data(), size_t(ring.size()) * sizeof(QPointF));
  add(m.points.data(), m.points.size() * sizeof(QPointF));
  const double tail[2] = {m.zContour, double(m.niveaux)};
  add(tail, sizeof tail);
  return h.result().toHex().toStdString();
}

// Two turned levels (a room with a window and a door, a 1.5 m thick wall
// whose reach passes the lookup cells around it, a diagonal wall, a long
// one) and a cloud scattered around their faces, below, above and beside
// them, and over the floors. The digest was taken from the model this
// fixture gave before the build was made fast; any change to how points
// reach the textures shows here.
TEST(Maquette, OutputPinnedOnAMixedFixture)
{
  const double angle = 0.3;
  PlanJson ground = level(R"({"floor":0,"ceiling":2.5,"angle":0.3,
      "walls":[[0,0,5,0],[5,0,5,4,0.2],[5,4,0,4],[0,4,0,0,1.5],[1,1,4,3.5],[-3,-2,9.5,-2]],
      "openings":[{"a":[1,0],"b":[2,0],"win":true,"sill":0.9,"h":1.2},{"a":[5,1],"b":[5,2]}]})");
  PlanJson upper = level(R"({"floor":2.8,"ceiling":5.3,"angle":0.3,
      "walls":[[0,0,6,0],[6,0,6,3],[6,3,0,3],[0,3,0,0]]})");
  std::mt19937 rng(11);
  auto unit = [&] { return double(rng()) / 4294967296.0; };
  CloudData cloud;
  const double ca = std::cos(angle), sa = std::sin(angle);
  auto put = [&](double px, double py, double z) {
    addPoint(cloud, px * ca - py * sa, px * sa + py * ca, z,
             {int(rng() % 150), int(rng() % 150), int(rng() % 150)});
  };
  for (const PlanJson* l : {&ground, &upper}) {
    const double f = (*l)["floor"].get<double>(), c = (*l)["ceiling"].get<double>();
    for (const PlanJson& w : (*l)["walls"]) {
      const double ax = w[0], ay = w[1], bx = w[2], by = w[3];
      const double len = std::hypot(bx - ax, by - ay), nx = -(by - ay) / len, ny = (bx - ax) / len;
      for (int i = 0; i < 6000; ++i) {
        const double s = -0.05 + 1.1 * unit(), e = (unit() - 0.5) * 2.2, z = f - 0.1 + (c - f + 0.2) * unit();
        put(ax + s * (bx - ax) + e * nx, ay + s * (by - ay) + e * ny, z);
      }
    }
    for (int i = 0; i < 20000; ++i)
      put(-4 + 15 * unit(), -3 + 9 * unit(), f - 0.1 + 0.35 * unit());
  }
  for (int i = 0; i < 5000; ++i)
    put(-4 + 15 * unit(), -3 + 9 * unit(), -1 + 7 * unit());
  const MaquetteModel m = batirMaquette({ground, upper}, &cloud);
  ASSERT_EQ(m.niveaux, 2);
  EXPECT_EQ(digest(m), "c536511bd1c6f247cf7614f04ac344058dab4aad6e3e93b0ad009bb717f4d1ff");
}

// Walls a kilometre apart are looked up otherwise than the walls of one
// building: the near walls' faces and pictures must not change when a far
// wall joins their level, and the far wall takes its own points. Colours
// bright enough for a gain of 1 either way.
TEST(Maquette, FarWallLeavesTheNearOnesAsTheyAre)
{
  const char* near = R"([0,0,5,0],[5,0,5,4,0.2],[0,4,0,0,1.5])";
  const std::string room = std::string(R"({"floor":0,"ceiling":2.5,"walls":[)") + near + "]}";
  const std::string spread =
      std::string(R"({"floor":0,"ceiling":2.5,"walls":[)") + near + R"(,[1000,1000,1003,1000]]})";
  std::mt19937 rng(5);
  auto unit = [&] { return double(rng()) / 4294967296.0; };
  auto colour = [&] { return Rgb{int(140 + rng() % 110), int(140 + rng() % 110), int(140 + rng() % 110)}; };
  CloudData cloud;
  for (const auto& [ax, ay, bx, by] : std::vector<std::array<double, 4>>{
           {0, 0, 5, 0}, {5, 0, 5, 4}, {0, 4, 0, 0}, {1000, 1000, 1003, 1000}}) {
    const double len = std::hypot(bx - ax, by - ay), nx = -(by - ay) / len, ny = (bx - ax) / len;
    for (int i = 0; i < 8000; ++i) {
      const double s = -0.05 + 1.1 * unit(), e = (unit() - 0.5) * 2.2, z = -0.1 + 2.7 * unit();
      addPoint(cloud, ax + s * (bx - ax) + e * nx, ay + s * (by - ay) + e * ny, z, colour());
    }
  }
  const MaquetteModel alone = batirMaquette({level(room.c_str())}, &cloud);
  const MaquetteModel together = batirMaquette({level(spread.c_str())}, &cloud);
  size_t nearFaces = 0;
  while (nearFaces < alone.faces.size() && !alone.faces[nearFaces].triangles)
    ++nearFaces;
  ASSERT_GT(nearFaces, 8u);
  ASSERT_GT(together.faces.size(), nearFaces + 2);
  for (size_t i = 0; i < nearFaces; ++i) {
    SCOPED_TRACE(i);
    const MaquetteFace &a = alone.faces[i], &b = together.faces[i];
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.uv, b.uv);
    ASSERT_EQ(bool(a.image), bool(b.image));
    if (a.image) {
      EXPECT_TRUE(*a.image == *b.image);
    }
  }
  // The far wall's two sides come next; their middles lie among its points.
  for (size_t i = nearFaces; i < nearFaces + 2; ++i) {
    const QImage& side = *together.faces[i].image;
    const QRgb middle = side.pixel(side.width() / 2, side.height() / 2);
    EXPECT_GE(qRed(middle), 140);
    EXPECT_GE(qGreen(middle), 140);
    EXPECT_GE(qBlue(middle), 140);
  }
}

}  // namespace
}  // namespace quarlis::app
