/*
 * Checks the grey-world gains and their application on small synthetic pictures. Most tests put a
 * known cast on a grey scene, ask for the gains and compare them with the inverse of that cast at
 * the strength set in the environment. The strength and the locale are process-wide state, so the
 * tests put both back before they end. The last test needs no estimate and feeds fixed gains to
 * the lookup tables.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <numeric>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/test_pictures.h"
#include "engine/core/common/env.h"

namespace talvex {
namespace {

namespace tp = testpics;
using Gains = ImageColorizer::Gains;

std::shared_ptr<ImageColorizer::Decoded> record(const tp::Picture& p) {
    return std::make_shared<ImageColorizer::Decoded>(p.w, p.h, Bytes(p.rgb));
}

// A grey room: mid-grey levels with texture, none clipped.
tp::Picture greyScene(int w, int h) {
    tp::Picture p = tp::solid(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Levels run from 60 to 179, far enough from both clipping limits that a moderate cast
            // keeps every sample usable.
            const uint8_t v = uint8_t(60 + (x * 7 + y * 13) % 120);
            uint8_t* q = p.at(x, y);
            q[0] = q[1] = q[2] = v;
        }
    return p;
}

tp::Picture cast(tp::Picture p, Gains c) {
    // Index i % 3 is the channel, as the bytes are interleaved red, green, blue.
    for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = uint8_t(std::min(255.0, std::round(p.rgb[i] * c[i % 3])));
    return p;
}

// Sets the strength for one scope, or clears it when given nothing. The destructor unsets the
// variable rather than restoring an earlier value.
struct ForceEnv {
    explicit ForceEnv(std::optional<std::string> v) { setEnvVar("DODUZ_360_WB_FORCE", v); }
    ~ForceEnv() { setEnvVar("DODUZ_360_WB_FORCE", std::nullopt); }
};

// The first four cases each stop at a different early return; uniform grey goes through the whole
// estimate and must still come out as exactly 1.
TEST(NeutralGains, NoEstimateGivesOne) {
    tp::Picture band = greyScene(100, 100);
    // Rows 40 to 91 are the very band the estimate samples at a height of 100, so no usable sample
    // is left although the rest of the picture is normal.
    for (int y = 40; y < 92; ++y)
        for (int x = 0; x < 100; ++x) std::fill_n(band.at(x, y), 3, uint8_t(255));
    struct Case {
        const char* name;
        std::shared_ptr<ImageColorizer::Decoded> d;
    };
    // 9 by 9 passes the size test but gives 5 rows of 9, 45 samples, where more than 500 are
    // needed. The short array holds 29700 bytes instead of 30000.
    const Case cases[] = {
        {"8 wide", record(cast(greyScene(8, 100), {1.5, 1, 0.6}))},
        {"9 by 9: too few samples", record(cast(greyScene(9, 9), {1.5, 1, 0.6}))},
        {"saturated band", record(band)},
        {"short pixel array", std::make_shared<ImageColorizer::Decoded>(100, 100, Bytes(100 * 99 * 3, 100))},
        {"uniform grey", record(tp::solid(64, 64, 128, 128, 128))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageColorizer::neutralGains(*c.d), (Gains{1, 1, 1}));
    }
    // Gains of one leave the picture as it was.
    auto grey = record(tp::solid(64, 64, 128, 128, 128));
    const PixelBytes before = grey->rgb;
    ImageColorizer::applyGains(*grey, ImageColorizer::neutralGains(*grey));
    EXPECT_TRUE(grey->rgb == before);
}

// Channel c's mean over the sampled band, relative to the mean of the three channels: 1 means no
// cast in that channel.
double bandBalance(const ImageColorizer::Decoded& d, int c) {
    double sum[3] = {};
    for (int64_t y = d.h * 40 / 100; y < d.h * 92 / 100; ++y)
        for (int64_t x = 0; x < d.w; ++x)
            for (int k = 0; k < 3; ++k) sum[k] += d.rgb[size_t((y * d.w + x) * 3 + k)];
    return sum[c] / ((sum[0] + sum[1] + sum[2]) / 3);
}

// A cast put on a grey scene is taken off toward grey: fully at strength 1,
// half-way (in the logarithm) at the default 0.5, not at all at 0.
TEST(NeutralGains, UndoAnInjectedCast) {
    // The brightest level, 179 * 1.25 = 224, stays below 245 and the darkest, 60 * 0.7 = 42, above
    // 12, so the cast clips nothing and removes no samples.
    const Gains injected{1.25, 1.0, 0.7};
    const auto original = record(cast(greyScene(320, 240), injected));
    struct Case {
        const char* name;
        std::optional<std::string> force;
        double strength;
    };
    // The word and the comma decimal must both be refused as numbers and leave the default of 0.5.
    for (const Case& c : {Case{"full", "1", 1.0}, Case{"default", std::nullopt, 0.5}, Case{"not a number", "fort", 0.5},
                          Case{"comma decimal", "0,9", 0.5}, Case{"off", "0", 0.0}}) {
        SCOPED_TRACE(c.name);
        ForceEnv env(c.force);
        auto d = record(cast(greyScene(320, 240), injected));
        const Gains g = ImageColorizer::neutralGains(*d);
        EXPECT_NEAR(g[0] + g[1] + g[2], 3.0, 1e-12);
        if (c.strength == 0) {
            // Exact equality holds because any gain to the power 0 is 1 and the sum is then 3.
            EXPECT_EQ(g, (Gains{1, 1, 1}));
            continue;
        }
        // Too red and too little blue: red gain lowest, blue highest.
        EXPECT_LT(g[0], g[1]);
        EXPECT_LT(g[1], g[2]);
        // Against the cast's own inverse, normalised to a sum of 3.
        Gains want{std::pow(1 / 1.25, c.strength), 1.0, std::pow(1 / 0.7, c.strength)};
        // At full strength the inverse is 0.8, 1, 1.429 with sum 3.229, so the gains wanted are
        // about 0.743, 0.929 and 1.327.
        const double s = want[0] + want[1] + want[2];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[size_t(k)], want[size_t(k)] * 3 / s, 0.02);
        ImageColorizer::applyGains(*d, g);
        for (int k = 0; k < 3; ++k) {
            const double before = std::abs(bandBalance(*original, k) - 1), after = std::abs(bandBalance(*d, k) - 1);
            if (c.strength == 1) {
                EXPECT_LT(after, 0.02);
            } else if (k != 1) {  // green sits near the mean either way
                EXPECT_LT(after, before * 0.7);
            }
        }
    }
}

// Strength read with the user's number locale in the engine process.
TEST(NeutralGains, StrengthIsReadLocaleIndependently) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = old ? old : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr) << "the fr_FR.UTF-8 locale is missing (scripts/install-deps)";
    const auto d = record(cast(greyScene(200, 200), {0.8, 1.0, 1.3}));
    Gains half, full;
    {
        ForceEnv env("0.5");
        half = ImageColorizer::neutralGains(*d);
    }
    const Gains byDefault = ImageColorizer::neutralGains(*d);
    {
        ForceEnv env("1.0");
        full = ImageColorizer::neutralGains(*d);
    }
    // Restored before the expectations, so that a failing one cannot leave the French locale to
    // the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    // A reading that stopped at the point would give strength 0 and gains of 1, which differ from
    // the default's.
    EXPECT_EQ(half, byDefault);
    // A blue cast: blue gain below 1, red and green above it.
    EXPECT_LT(byDefault[2], 1);
    EXPECT_GT(byDefault[0], 1);
    EXPECT_GT(byDefault[1], byDefault[2]);
    EXPECT_NE(full, byDefault);
    EXPECT_GT(full[0], half[0]);
}

TEST(ApplyGains, TablesAndTheNearOneShortcut) {
    struct Case {
        const char* name;
        Gains gains;
        std::vector<uint8_t> in, out;
    };
    // The halves: 1 * 1.5 = 1.5 gives 2, 3 * 1.5 = 4.5 gives 5 and 1 * 0.5 gives 1; rounding to
    // even would give 4 and 0 for the last two. In the final case 250 * 1.02 is exactly 255.
    const Case cases[] = {
        {"near one changes nothing", {1.005, 0.995, 1.0}, {200, 100, 7, 1, 2, 3}, {200, 100, 7, 1, 2, 3}},
        {"red doubled, clipped", {2.0, 1.0, 1.0}, {200, 100, 7, 100, 2, 3}, {255, 100, 7, 200, 2, 3}},
        {"halves round away from zero", {1.5, 0.5, 1.0}, {1, 3, 9, 3, 1, 9}, {2, 2, 9, 5, 1, 9}},
        {"one gain off is enough", {1.0, 1.0, 1.02}, {10, 10, 100, 0, 0, 250}, {10, 10, 102, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageColorizer::Decoded d(2, 1, Bytes(c.in));
        ImageColorizer::applyGains(d, c.gains);
        EXPECT_EQ(Bytes(d.rgb.begin(), d.rgb.end()), c.out);
    }
}

}  // namespace
}  // namespace talvex
