// Colouring the cloud from photos: the GL passes against the CPU reference,
// the photo road's checks and replies, and the tone and roof surveys.
#include "plugins/lumeno/colorize_fixtures.h"
#include "plugins/lumeno/lumeno_engine.h"
#include "plugins/lumeno/photo_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace quarlis::lumeno;
using namespace quarlis::lumeno::fixtures;

namespace {

std::vector<uint8_t> bytesOf(const std::vector<Float3>& points)
{
  // append takes raw bytes, 12 for each point, so this relies on Float3 being three packed floats.
  std::vector<uint8_t> out(points.size() * 12);
  std::memcpy(out.data(), points.data(), out.size());
  return out;
}

// A room of 8 × 6 × 3 m with a box on the floor and a pillar that hides part
// of the far wall from the cameras below.
std::vector<Float3> room(int n, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<Float3> points;
  for (int i = 0; i < n; ++i) {
    const float a = u(rng), b = u(rng);
    // Going round the surfaces by index spreads any leading run of points over all of them. The
    // colours given to the first 8000 points in the GL test thus land on every surface.
    switch (i % 7) {
      case 0: points.push_back({8 * a, 6 * b, 0}); break;
      case 1: points.push_back({8 * a, 6 * b, 3}); break;
      case 2: points.push_back({8, 6 * a, 3 * b}); break;
      case 3: points.push_back({8 * a, 6, 3 * b}); break;
      case 4: points.push_back({8 * a, 0, 3 * b}); break;
      case 5: points.push_back({5 + 0.4f * a, 2.8f, 3 * b}); break;  // pillar face
      // The box is filled with points throughout its volume, not just on its faces, and takes a
      // third random number for the height.
      default: points.push_back({3 + a, 2 + b, 1.5f * u(rng)}); break;
    }
  }
  return points;
}

TextureImage pattern(int w, int h)
{
  TextureImage t;
  t.width = w;
  t.height = h;
  t.bytes.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &t.bytes[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // The waves and the checker together peak at 200 in red, 150 in green and 140 in blue, so
      // the conversion to a byte cannot wrap.
      const int checker = ((x / 8 + y / 8) % 2) * 20;
      p[0] = uint8_t(60 + 120 * (0.5 + 0.5 * std::sin(x / 37.0)) + checker);
      p[1] = uint8_t(50 + 100 * (0.5 + 0.5 * std::sin(y / 23.0 + x / 51.0)));
      p[2] = uint8_t(40 + 80 * (0.5 + 0.5 * std::sin((x + y) / 29.0)) + checker);
      p[3] = 255;
    }
  return t;
}

Point& pointAt(LumenoEngine& e, int64_t g)
{
  // Uses the same chunk arithmetic as the surveys and returns a reference, so tests can write
  // times and colours straight into the stored points.
  return e.pointChunks[size_t(g / e.pointChunkSize)]->buffer()[g % e.pointChunkSize];
}

std::unique_ptr<LumenoEngine> cpuEngine(int64_t chunk = 65536)
{
  // The survey tests pass a chunk of 4096, so that their points spread over several chunks.
  return std::make_unique<LumenoEngine>(64, 64, chunk, [] { return makeCpuBackend(); });
}

const LumenoValue* stat(const LumenoMap& m, const std::string& key) { return find(m, key); }

}  // namespace

TEST(ColorPasses, GlAgreesWithTheCpuReference)
{
  const auto points = room(400000, 5);
  std::mt19937 rng(9);
  // Three bytes for each of 8000 points, one in fifty. Points with a given colour carry score 10,
  // which the checks at the end rely on.
  std::vector<uint8_t> given(points.size() / 50 * 3);
  for (auto& c : given) c = uint8_t(rng() & 255);
  LumenoEngine gl(64, 64, 65536);
  auto cpu = cpuEngine();
  for (LumenoEngine* e : {&gl, cpu.get()}) e->append(bytesOf(points), given);
  // The same instants in both: some points without one.
  std::uniform_real_distribution<float> instant(0, 12);
  for (int64_t i = 0; i < gl.count; ++i) {
    // Every third point gets -1 and the others a time from 0 to 12, a span that contains all three
    // shot times.
    const float t = i % 3 == 0 ? -1.0f : instant(rng);
    pointAt(gl, i).position[3] = t;
    pointAt(*cpu, i).position[3] = t;
  }
  const LumenoMap calibration = kbCalibration(300, 300, 511.5, 383.5, 1024, 768, {0.02, -0.01, 0.002, -0.0005});
  const TextureImage photo = pattern(1024, 768);
  struct Shot {
    std::array<double, 3> eye, target;
    float time;
  };
  const Shot shots[] = {{{1.5, 3, 1.4}, {8, 3.5, 1.2}, 4}, {{2.5, 1.5, 1.6}, {7, 5, 0.8}, 9}, {{6, 4, 1.5}, {0, 3, 1}, 6}};
  for (const Shot& shot : shots) {
    DoduzColorParams params(lookAt(shot.eye, shot.target), calibration, 1024, 768, 0);
    params.timing[0] = shot.time;
    for (LumenoEngine* e : {&gl, cpu.get()}) {
      // colorPasses takes its parameters by non-const reference, so each engine works on its own
      // copy and starts from the same values.
      DoduzColorParams p = params;
      // Textures belong to the device that made them, so each engine uploads the photo itself.
      const auto textures = e->cameraTexture(photo, lookAt(shot.eye, shot.target), calibration);
      e->colorPasses(p, *textures.camera, *textures.rejectMask);
    }
  }
  // The comparison comes after all three shots, so it also covers how a later photo competes with
  // colours already stored.
  int64_t same = 0, coloured = 0, given10 = 0;
  for (int64_t i = 0; i < gl.count; ++i) {
    const Point &a = pointAt(gl, i), &b = pointAt(*cpu, i);
    // Scores between 0 and 10 mark points coloured by a photo, as opposed to uncoloured points and
    // those with a given colour.
    coloured += b.rgbScore[3] > 0 && b.rgbScore[3] < 10;
    given10 += a.rgbScore[3] == 10;
    // The score tolerance is relative, with a floor for tiny references: where the CPU has 0, the
    // GL score may differ by at most 1e-11. Colours may be off by one 8-bit step.
    bool ok = std::abs(a.rgbScore[3] - b.rgbScore[3]) <= 1e-5f * std::max(std::abs(b.rgbScore[3]), 1e-6f);
    for (int c = 0; c < 3; ++c) ok = ok && std::abs(a.rgbScore[c] - b.rgbScore[c]) <= 1.0f / 255.0f + 1e-6f;
    same += ok;
  }
  const double share = double(same) / double(gl.count);
  RecordProperty("agreeing_share", std::to_string(share));
  EXPECT_GE(share, 0.999) << same << " of " << gl.count;
  // Guards against an empty agreement: two backends that coloured nothing would also match.
  EXPECT_GT(coloured, int64_t(gl.count / 4));
  // The 8000 given colours must still have score 10, so no photo has replaced them.
  EXPECT_EQ(given10, int64_t(given.size() / 3));
  // A point that disagrees can shift the coloured total by at most one, which bounds the
  // difference between the totals.
  EXPECT_NEAR(double(gl.coloredTotal()), double(cpu->coloredTotal()), double(gl.count - same));
}

TEST(Colorize, PhotoRoadAndReplies)
{
  auto e = cpuEngine();
  const LumenoMap calibration = kbCalibration(300, 300, 511.5, 383.5, 1024, 768, {0.02, -0.01, 0.002, -0.0005});
  const auto jpeg = encodeJpeg(pattern(1024, 768));
  const auto matrix = lookAt({1.5, 3, 1.4}, {8, 3.5, 1.2});

  // With no points the reply comes at once: no texture, no source, no sky keys.
  const LumenoMap empty = e->colorize(jpeg, matrix, calibration);
  EXPECT_EQ(stat(empty, "skyGuardEnabled"), nullptr);
  EXPECT_EQ(e->colorSources.size(), 0u);
  EXPECT_EQ(e->emptySkyMask, nullptr);
  // The cloud is still empty here, so this shows that calibration is checked before the early
  // return.
  LumenoMap bad = calibration;
  eraseKey(bad, "cy");
  try {
    e->colorize(jpeg, matrix, bad);
    ADD_FAILURE() << "no error";
  } catch (const LumenoError& error) {
    EXPECT_EQ(std::string(error.what()), "Missing or non-finite calibration field: cy.");
  }

  e->append(bytesOf(room(50000, 2)));
  const LumenoMap first = e->colorize(jpeg, matrix, calibration);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first) keys.push_back(k);
  // The sky keys come after the engine's own statistics, in this fixed order. There are five
  // because the guard is off; an applied guard leaves out the reason.
  const std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"skyGuardEnabled", "skyGuardApplied", "skyMaskedPixels", "skyGuardReason",
                                            "skyGuardMs"}));
  EXPECT_EQ(keys.front(), "points");
  EXPECT_EQ(std::get<std::string>(stat(first, "skyGuardReason")->v), "disabled");
  EXPECT_GT(stat(first, "colored")->asInt(), 5000);
  ASSERT_EQ(e->colorSources.count("camera_doduz"), 1u);
  EXPECT_EQ(e->colorSources["camera_doduz"].images, 1);
  // No colours came with the points, so the camera source accounts for the whole coloured total.
  EXPECT_EQ(e->colorSources["camera_doduz"].points, stat(first, "colored")->asInt());
  // The first photo has run the surveys and reset the countdown; the second one only lowers it to
  // 7.
  EXPECT_EQ(e->toneCountdown, 8);
  // Holding the pointer lets the later checks prove that the same texture is reused, not an equal
  // one made anew.
  const auto mask = e->emptySkyMask;
  ASSERT_NE(mask, nullptr);

  // A second photo from elsewhere: one more image, the same empty mask.
  const LumenoMap second = e->colorize(jpeg, lookAt({6, 4, 1.5}, {0, 3, 1}), calibration);
  EXPECT_EQ(e->colorSources["camera_doduz"].images, 2);
  EXPECT_EQ(e->colorSources["camera_doduz"].points, stat(second, "colored")->asInt());
  EXPECT_EQ(e->emptySkyMask, mask);
  EXPECT_EQ(e->toneCountdown, 7);

  // A sky step that cannot run is reported and the photo still colours.
  LumenoMap guarded = calibration;
  setKey(guarded, "skyGuardEnabled", true);
  // This vector is 0.98 long instead of 1 and is refused.
  setKey(guarded, "skyGuardWorldUp", LumenoList{0.0, 0.0, 0.98});
  const LumenoMap third = e->colorize(jpeg, lookAt({4, 1, 1.5}, {4, 6, 1}), guarded);
  EXPECT_EQ(std::get<std::string>(stat(third, "skyGuardReason")->v), "world_up_missing_or_invalid");
  // The flag repeats what the calibration asked for, so it stays true although no mask was
  // applied.
  EXPECT_TRUE(stat(third, "skyGuardEnabled")->asBool());
  EXPECT_EQ(e->colorSources["camera_doduz"].images, 3);
  EXPECT_EQ(e->emptySkyMask, mask);
}

TEST(Colorize, JpegChecks)
{
  // The engine has no points, so colorize stops after decoding and the calibration checks, which
  // is all this test needs.
  auto e = cpuEngine();
  const LumenoMap calibration = kbCalibration(300, 300, 511.5, 383.5, 1024, 768, {0, 0, 0, 0});
  const auto matrix = lookAt({1, 1, 1}, {5, 1, 1});
  const auto small = encodeJpeg(pattern(32, 24));
  // Zero bytes after the end of a small valid JPEG bring it to the limit exactly. The decoder
  // ignores them, so only the size is tested.
  std::vector<uint8_t> exactly16(size_t(kPhotoMaxBytes), 0);
  std::copy(small.begin(), small.end(), exactly16.begin());
  std::vector<uint8_t> over16 = exactly16;
  over16.push_back(0);
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0};
  // FF D8 FF starts like a JPEG and passes the first check, but no frame header follows to give
  // the dimensions.
  std::vector<uint8_t> headerOnly(small.begin(), small.begin() + 2);
  headerOnly.push_back(0xFF);
  const auto larger = encodeJpeg(pattern(320, 240));
  std::vector<uint8_t> cut(larger.begin(), larger.begin() + ptrdiff_t(larger.size() * 2 / 3));
  std::vector<uint8_t> garbled = larger;
  // Overwrites every seventh byte of the second half and spares the last two, which hold the end
  // marker.
  for (size_t i = larger.size() / 2; i < garbled.size() - 2; i += 7) garbled[i] = 0xFF;
  const std::string bytes = "Expected a JPEG image of at most 16 MiB.";
  const std::string dimensions = "The JPEG dimensions could not be decoded or exceed 16384 px.";
  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"two bytes", {0xFF, 0xD8}, bytes},
      {"PNG", png, bytes},
      {"16 MiB plus one byte", over16, bytes},
      {"exactly 16 MiB", exactly16, ""},
      {"no header", headerOnly, dimensions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      e->colorize(c.jpeg, matrix, calibration);
      // Reached only when nothing was thrown, so it fails for each case that expects an error.
      EXPECT_EQ(c.error, "");
    } catch (const LumenoError& error) {
      EXPECT_EQ(error.kind(), LumenoError::Kind::invalid);
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // A scan that names a Huffman table never defined: the header reads, the
  // pixels do not.
  std::vector<uint8_t> noScan(small.begin(), small.end());
  // FF DA starts the scan header. After the marker come two length bytes, the component count and
  // the first component's id, so its table selector is at offset 6; 0x33 asks for DC and AC table
  // 3.
  for (size_t i = 2; i + 6 < noScan.size(); ++i)
    if (noScan[i] == 0xFF && noScan[i + 1] == 0xDA) {
      noScan[i + 6] = 0x33;
      break;
    }
  // The size is in the frame header, ahead of the scan, so it can still be read.
  EXPECT_EQ(photoDimensions(noScan), (std::array<int, 2>{32, 24}));
  try {
    decodePhoto(noScan);
    ADD_FAILURE() << "decoded";
  } catch (const LumenoError& error) {
    EXPECT_EQ(std::string(error.what()), "The JPEG pixels could not be decoded.");
  }
  // A cut or damaged stream that the decoder finishes still gives a picture.
  EXPECT_EQ(decodePhoto(cut).width, 320);
  EXPECT_EQ(decodePhoto(garbled).height, 240);
}

TEST(Colorize, ReducedDecoding)
{
  struct Case {
    int w, h, ew, eh;
  };
  // The longer side is limited to 2048 and the other follows in proportion, rounded to nearest:
  // 100 × 2048 / 16384 = 12.5 becomes 13, and 3333 × 2048 / 5000 = 1365.2 becomes 1365. Smaller
  // pictures keep their size.
  const Case cases[] = {{16384, 100, 2048, 13}, {100, 16384, 13, 2048}, {4000, 3000, 2048, 1536},
                        {3000, 4000, 1536, 2048}, {2048, 1536, 2048, 1536}, {1664, 832, 1664, 832},
                        {5000, 3333, 2048, 1365}, {3, 1, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " × " + std::to_string(c.h));
    EXPECT_EQ(reducedSize(c.w, c.h), (std::array<int, 2>{c.ew, c.eh}));
  }
  // Decoded sizes, and the resampled picture against an area average of the
  // full decode.
  const TextureImage big = pattern(4000, 3000);
  // High quality keeps the JPEG loss small beside the tolerance of 6 levels used below.
  const auto jpeg = encodeJpeg(big, 98);
  const TextureImage photo = decodePhoto(jpeg);
  ASSERT_EQ(photo.width, 2048);
  ASSERT_EQ(photo.height, 1536);
  int64_t far = 0;
  for (int y = 100; y < 1436; y += 37)
    for (int x = 100; x < 1948; x += 41) {
      // An output pixel covers 1.953125 source pixels each way. For x = 100 that is 195.3125 to
      // 197.265625, so columns 195, 196 and 197 weigh 0.6875, 1 and 0.265625.
      const double x0 = x * 4000.0 / 2048, x1 = (x + 1) * 4000.0 / 2048;
      const double y0 = y * 3000.0 / 1536, y1 = (y + 1) * 3000.0 / 1536;
      for (int c = 0; c < 3; ++c) {
        double sum = 0, weight = 0;
        for (int sy = int(y0); sy < int(std::ceil(y1)); ++sy)
          for (int sx = int(x0); sx < int(std::ceil(x1)); ++sx) {
            // The area that this source pixel shares with the output pixel.
            const double w = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) * (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
            sum += w * big.bytes[(size_t(sy) * 4000 + size_t(sx)) * 4 + size_t(c)];
            weight += w;
          }
        far += std::abs(sum / weight - photo.bytes[(size_t(y) * 2048 + size_t(x)) * 4 + size_t(c)]) > 6;
      }
    }
  EXPECT_EQ(far, 0);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{16384, 100}, {16385, 100}}) {
    SCOPED_TRACE(w);
    const TextureImage wide = pattern(w, h);
    const auto bytes = encodeJpeg(wide, 80);
    // 16385 still fits the JPEG format, so encoding must work and the refusal below comes from the
    // reader's own limit.
    ASSERT_FALSE(bytes.empty());
    if (w > 16384) {
      EXPECT_THROW(photoDimensions(bytes), LumenoError);
      continue;
    }
    const TextureImage d = decodePhoto(bytes);
    EXPECT_EQ(d.width, 2048);
    EXPECT_EQ(d.height, 13);
  }
}

TEST(Colorize, ToneSurvey)
{
  struct Case {
    const char* name;
    int points;
    float grey;  // every colour (grey, grey, grey)
    bool updated;
  };
  // The survey needs more than 1000 samples. Grey 0.003 has luma 0.765, below the limit of 1, so
  // even 5000 such points leave the tone alone.
  const Case cases[] = {
      {"1000 coloured points", 1000, 0.5f, false},
      {"1001 coloured points", 1001, 0.5f, true},
      {"dark points only count above luma 1", 5000, 0.003f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = cpuEngine(4096);
    // The 500 extra points stay uncoloured. If they were counted, the first case would pass the
    // limit and update the tone.
    e->append(bytesOf(std::vector<Float3>(size_t(c.points) + 500, Float3{1, 2, 3})));
    for (int64_t i = 0; i < c.points; ++i) pointAt(*e, i).rgbScore = {c.grey, c.grey, c.grey, 5};
    e->estimateTone();
    if (!c.updated) {
      EXPECT_EQ(e->tone, (Float4{0, 1, 1, 0}));
      continue;
    }
    // Bin 127: black 123, white 147, widened to (55, 215).
    const double gamma = std::log(128.0 / 255.0) / std::log((127.0 - 55.0) / 160.0);
    EXPECT_FLOAT_EQ(e->tone[0], 55.0f / 255.0f);
    EXPECT_FLOAT_EQ(e->tone[1], 215.0f / 255.0f);
    EXPECT_NEAR(e->tone[2], gamma, 1e-6);
    // Grey has zero chroma, so the saturation keeps its neutral value.
    EXPECT_EQ(e->tone[3], 1.0f);
  }
  // A colourful cloud: saturation from the mean chroma, within its bounds.
  auto e = cpuEngine(4096);
  e->append(bytesOf(std::vector<Float3>(20000, Float3{1, 2, 3})));
  std::mt19937 rng(3);
  for (int64_t i = 0; i < 20000; ++i)
    pointAt(*e, i).rgbScore = {float(rng() % 200 + 40) / 255.0f, 0.3f, float(rng() % 60) / 255.0f, 5};
  e->estimateTone();
  EXPECT_GE(e->tone[3], 0.6f);
  EXPECT_LE(e->tone[3], 2.2f);
  EXPECT_LT(e->tone[3], 1.0f);
  EXPECT_GE(e->tone[2], 0.85f);
  EXPECT_LE(e->tone[2], 1.3f);
}

TEST(Colorize, RoofSurvey)
{
  struct Case {
    const char* name;
    int above;
    float height, offset;
    bool roof;
  };
  // With at most 7000 points the stride is 1, so hits are exact. The misses each break one limit:
  // 0.7 is under 0.8, 4.1 is over 4, and an offset of 1.6 gives 2.56 against 2.25.
  const Case cases[] = {
      {"3001 points above the eye", 3001, 2, 0.5f, true},
      {"3000 points", 3000, 2, 0.5f, false},
      {"too low", 5000, 0.7f, 0, false},
      {"too high", 5000, 4.1f, 0, false},
      {"beside the vertical", 5000, 2, 1.6f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = cpuEngine(4096);
    std::vector<Float3> pts(size_t(c.above), Float3{10 + c.offset, 20, 1.5f + c.height});
    // These 2000 points lie 1.5 below the eye and must not count; otherwise the case with 3000
    // points would report a roof.
    pts.resize(pts.size() + 2000, Float3{10, 20, 0});
    e->append(bytesOf(pts));
    e->followEye = {10, 20, 1.5f};
    e->detectRoof();
    EXPECT_EQ(e->roofDetected, c.roof);
  }
  auto e = cpuEngine();
  // An empty cloud has to clear a roof found earlier, not just leave the flag as it was.
  e->roofDetected = true;
  e->detectRoof();
  EXPECT_FALSE(e->roofDetected);
}
