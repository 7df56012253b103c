/*
 * Tests reading livo.conf from real temporary files, joining the folder path, and the integer
 * prefix rule. Most of the reading rules sit in one table: each row gives a text, a check on the
 * settings and the exact warnings expected. readText writes the text, reads it back into fresh
 * settings and collects the warnings. The fixture sets a locale with a decimal comma around the
 * file tests, so a parser that followed the locale would fail them.
 */
#include "tools/livo/livo_conf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>

#include "testing/peers.h"

namespace trelk {
namespace {

// The outcome of one read: the settings, starting from their defaults, and the warnings in the
// order they were reported.
struct Read {
    TrelkSettings s;
    std::vector<std::string> warnings;
    bool opened = false;
};

Read readText(const std::string& text, const std::string& name = "livo.conf") {
    quarlis::testing::TempDir dir;
    const std::string path = dir.file(name);
    quarlis::testing::writeFile(path, text);
    Read r;
    r.opened = readLivoConf(path, r.s, [&](const std::string& l) {
        // The path is the folder's; tests compare what follows it.
        std::string line = l;
        // Messages that do not quote the path, such as the one on an unsupported lidar_type, pass
        // through unchanged.
        if (const auto at = line.find(path); at != std::string::npos) line.replace(at, path.size(), "P");
        r.warnings.push_back(line);
    });
    return r;
}

// Every case reads under a French locale, whose decimal separator is a comma:
// the file's numbers keep the C syntax whatever the environment names.
class LivoConf : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
        // The empty name makes setlocale take the locale from the environment, so LC_ALL has to be
        // set before. A missing locale fails the test rather than letting it pass under a decimal
        // point.
        ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "locale fr_FR.UTF-8 missing (locales package)";
    }
    void TearDown() override {
        // Back to "C", the locale a program starts in, so later tests do not inherit the comma.
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LC_ALL");
    }
};

// Since each row starts from defaults, a check on a rejected key compares with the default value.
// An empty warnings list is an expectation too: the row must be read silently.
TEST_F(LivoConf, Cases) {
    struct Case {
        const char* name;
        const char* text;
        std::function<void(const TrelkSettings&)> check;
        // Compared as a whole, so a missing, extra or reordered message fails the row.
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"no blanks", "voxel_size=0.4\n", [](auto& s) { EXPECT_EQ(s.lio.voxel_size, 0.4); }, {}},
        {"blanks, colon and comment", "  voxel_size :  0.4   # plus fin\r\n",
         [](auto& s) { EXPECT_EQ(s.lio.voxel_size, 0.4); }, {}},
        {"key as a path", "mapping/voxel/voxel_size = 0.4\n", [](auto& s) { EXPECT_EQ(s.lio.voxel_size, 0.4); }, {}},
        {"comment inside the value", "blind = 0.25#0.5\n", [](auto& s) { EXPECT_EQ(s.lio.blind, 0.25); }, {}},
        {"the last valid value wins", "acc_cov=0.5\nacc_cov=abc\nacc_cov=0.7\nacc_cov=x\n",
         [](auto& s) { EXPECT_EQ(s.lio.acc_cov, 0.7); },
         {"trelk : P:2 valeur invalide pour « acc_cov » (nombre attendu) ignorée",
          "trelk : P:4 valeur invalide pour « acc_cov » (nombre attendu) ignorée"}},
        {"text after a number", "gyr_cov=0.3 rad/s\nsigma_num=2e1x\n",
         [](auto& s) {
             // The unit after the blank is ignored, and in "2e1x" the number ends before the "x",
             // giving 20.
             EXPECT_EQ(s.lio.gyr_cov, 0.3);
             EXPECT_EQ(s.lio.sigma_num, 20.0);
         },
         {}},
        {"a decimal comma reads up to the comma", "inv_expo_cov=0,25\n",
         [](auto& s) { EXPECT_EQ(s.lio.inv_expo_cov, 0.0); }, {}},
        {"out of range", "voxel_size=1e999\nmax_layer=99999999999\nbeam_err=1e-999\n",
         [](auto& s) {
             // All three keep their defaults. 99999999999 fits the 64-bit parse but not int32;
             // 1e999 overflows and 1e-999 underflows to zero.
             EXPECT_EQ(s.lio.voxel_size, 0.5);
             EXPECT_EQ(s.lio.max_layer, 2);
             EXPECT_EQ(s.lio.beam_err, 0.15);
         },
         {"trelk : P:1 valeur invalide pour « voxel_size » (nombre hors limites) ignorée",
          "trelk : P:2 valeur invalide pour « max_layer » (nombre hors limites) ignorée",
          "trelk : P:3 valeur invalide pour « beam_err » (nombre hors limites) ignorée"}},
        {"an int key truncates", "max_iterations=2.7\nhalf_map_size=-40\n",
         [](auto& s) {
             // Parsing stops at the point, so 2.7 gives 2 with no warning. Negative integers are
             // stored as they are.
             EXPECT_EQ(s.lio.max_iterations, 2);
             EXPECT_EQ(s.lio.half_map_size, -40);
         },
         {}},
        {"booleans", "imu_en=Oui\ngravity_est_en=2\nba_bg_est_en=0\nexposure_estimate_en=no\nmap_sliding_en=ON\n",
         [](auto& s) {
             // Case does not matter for the value, and "2" is not among the true words, so it
             // gives false.
             EXPECT_TRUE(s.lio.imu_en);
             EXPECT_FALSE(s.lio.gravity_est_en);
             EXPECT_FALSE(s.lio.ba_bg_est_en);
             EXPECT_FALSE(s.lio.exposure_estimate_en);
             EXPECT_TRUE(s.lio.map_sliding_en);
         },
         {}},
        {"bracketed and blank lists read alike", "extrinsic_T=[0.1, -0.2,0.3]\nextrinsic_R=0 1 0; -1 0 0 ; 0 0 1\n",
         [](auto& s) {
             // Brackets, commas, semicolons and blanks are equal separators, and several in a row
             // count as one.
             EXPECT_EQ(s.lio.extrinsic_T, (std::vector<double>{0.1, -0.2, 0.3}));
             EXPECT_EQ(s.lio.extrinsic_R, (std::vector<double>{0, 1, 0, -1, 0, 0, 0, 0, 1}));
         },
         {}},
        {"a list of the wrong length", "extrinsic_T=1 2\nextrinsic_R=[1,0,0]\n",
         [](auto& s) {
             // Still the zero vector and the identity: the values that were given are not copied
             // into the front of the list.
             EXPECT_EQ(s.lio.extrinsic_T, (std::vector<double>{0, 0, 0}));
             EXPECT_EQ(s.lio.extrinsic_R, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
         },
         {"trelk : P:1 valeur invalide pour « extrinsic_T » (extrinsic_T attend 3 valeurs) ignorée",
          "trelk : P:2 valeur invalide pour « extrinsic_R » (extrinsic_R attend 9 valeurs) ignorée"}},
        {"a list with a word", "extrinsic_T=1 deux 3\n",
         [](auto& s) { EXPECT_EQ(s.lio.extrinsic_T, (std::vector<double>{0, 0, 0})); },
         {"trelk : P:1 valeur invalide pour « extrinsic_T » (nombre attendu) ignorée"}},
        {"max_layer 4 keeps the five defaults", "max_layer=4\n",
         [](auto& s) { EXPECT_EQ(s.lio.layer_init_num, (std::vector<int32_t>{5, 5, 5, 5, 5})); }, {}},
        {"max_layer 6 pads to seven", "max_layer=6\n",
         [](auto& s) { EXPECT_EQ(s.lio.layer_init_num, (std::vector<int32_t>(7, 5))); }, {}},
        {"one entry padded from itself", "layer_init_num=10.9\nmax_layer=2\n",
         [](auto& s) { EXPECT_EQ(s.lio.layer_init_num, (std::vector<int32_t>{10, 10, 10})); }, {}},
        {"an empty list", "layer_init_num=[]\nmax_layer=2\n",
         [](auto& s) { EXPECT_EQ(s.lio.layer_init_num, (std::vector<int32_t>{5, 5, 5})); }, {}},
        {"a given list replaces the default", "layer_init_num=[3, 4, 5, 6]\n",
         [](auto& s) { EXPECT_EQ(s.lio.layer_init_num, (std::vector<int32_t>{3, 4, 5, 6})); }, {}},
        {"clamped to 1", "point_filter_num=0\nprogress_every=-3\n",
         [](auto& s) {
             // Both texts are valid integers, so the values are stored first and raised to 1 after
             // the last line, without a warning.
             EXPECT_EQ(s.lio.point_filter_num, 1);
             EXPECT_EQ(s.progress_every, 1);
         },
         {}},
        {"main-routine keys", "diverge_vel=7.5\nfirst_lidar_arrival_delay=0.05\nverbose=2\n",
         [](auto& s) {
             // These keys land in TrelkSettings itself rather than in its `lio` part.
             EXPECT_EQ(s.diverge_vel, 7.5);
             EXPECT_EQ(s.first_lidar_arrival_delay, 0.05);
             EXPECT_EQ(s.verbose, 2);
         },
         {}},
        {"lidar_type", "lidar_type=2\nlidar_type = 1 (livox)\nlidar_type=velo\n", [](auto&) {},
         {"trelk : lidar_type 1 (livox) ignoré — seule la voie velodyne (2, temps par point) existe",
          "trelk : P:3 valeur invalide pour « lidar_type » (nombre attendu) ignorée"}},
        {"lines without separator, unknown keys, case", "voxel_size 0.4\n\n   # rien\nVoxel_Size=0.3\nfoo = 1\n",
         [](auto& s) { EXPECT_EQ(s.lio.voxel_size, 0.5); },
         {"trelk : P:1 ignorée (pas de « = »)", "trelk : clé inconnue « Voxel_Size » (P:4) ignorée",
          "trelk : clé inconnue « foo » (P:5) ignorée"}},
        {"the first = wins over a colon", "sliding_thresh=a:1\n", [](auto& s) { EXPECT_EQ(s.lio.sliding_thresh, 8.0); },
         {"trelk : P:1 valeur invalide pour « sliding_thresh » (nombre attendu) ignorée"}},
    };
    for (const Case& c : cases) {
        // Names the row in any failure below, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        const Read r = readText(c.text);
        EXPECT_TRUE(r.opened);
        c.check(r.s);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

TEST_F(LivoConf, AbsentFileKeepsTheDefaults) {
    TrelkSettings s;
    s.lio.max_layer = 7;  // padding applies only to a read file
    // The sink fails the test if called: a file that cannot be opened is told by the return value
    // alone.
    EXPECT_FALSE(readLivoConf("/nonexistent/livo.conf", s, [](const std::string&) { ADD_FAILURE(); }));
    // Had padding run, max_layer 7 would have given eight entries.
    EXPECT_EQ(s.lio.layer_init_num.size(), 5u);
}

TEST(LivoConfPath, FolderJoin) {
    EXPECT_EQ(settingsPath("/w/livo-0"), "/w/livo-0/livo.conf");
    EXPECT_EQ(settingsPath("/w/livo-0/"), "/w/livo-0/livo.conf");
    // A trailing backslash counts as a separator on every platform, so no slash is added.
    EXPECT_EQ(settingsPath("C:\\w\\"), "C:\\w\\livo.conf");
    // An empty folder must give a relative name; adding the slash would point at the root.
    EXPECT_EQ(settingsPath(""), "livo.conf");
}

TEST(LivoConfNumbers, LeadingInt) {
    EXPECT_EQ(leadingInt(nullptr), 0);
    EXPECT_EQ(leadingInt("2"), 2);
    // Leading blanks are skipped and the text after the digits is ignored.
    EXPECT_EQ(leadingInt(" 3abc"), 3);
    EXPECT_EQ(leadingInt("-1"), -1);
    // A word gives 0 here, although "oui" is true for a boolean key of the file.
    EXPECT_EQ(leadingInt("oui"), 0);
}

}  // namespace
}  // namespace trelk
