/*
 * Tests the clip sifter from its parts up to the whole program: argument reading and number
 * formatting, window cutting and the choice of the sharpest score, then runs of the built program
 * as a child process. For those runs a fixture draws sharp and blurred noise frames with QR codes,
 * writes them once as a two-lens video with a trailer, and derives damaged, trailerless and empty
 * copies. The tests of the fixture share that folder and only read its inputs, so each run needs
 * an output name of its own. Expected files and messages follow from the two frame tables, which
 * have to change together with them.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <random>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "engine/core/common/env.h"
#include "engine/core/common/subprocess.h"
#include "testing/peers.h"
#include "tools/clipsift/frame_score.h"
#include "testing/dido_trailer/dido_trailer.h"
#include "testing/dido_trailer/dido_video.h"
#include "tools/clipsift/run.h"
#include "testing/build_paths.h"

using namespace clipsift;
using namespace quarlis::testing::dido;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace fs = std::filesystem;

TEST(ClipsiftArguments, ReadsWindowAndCandidates) {
    // The reading must not follow a decimal-comma locale of the process.
    const char* old = std::setlocale(LC_ALL, "fr_FR.UTF-8");
    // setlocale answers null when the locale is not installed; the process would then keep its
    // decimal point and the test would prove nothing.
    ASSERT_NE(old, nullptr) << "the fr_FR.UTF-8 locale is missing (scripts/install-deps)";
    struct Case {
        std::vector<std::string> args;
        double window;
        uint64_t candidates;
        // Candidates divided by the window, as text: 3 / 0.5 gives 6, 1 / -0.2 gives -5, and a
        // window of 0 gives inf rather than an error.
        std::string rate;
    };
    // A number has to fill its whole argument: "0,5", " 0.5" and "abc" fall back to 1.0, and "-1",
    // "++5" or an overflowing count to 3. A count of 0 is raised to 1. The largest 64-bit count is
    // kept exactly, while its rate, a double, rounds to 2^64 and prints as the shortest digits
    // padded with zeros.
    const Case cases[] = {
        {{"v.dido", "out"}, 1.0, 3, "3"},
        {{"v.dido", "out", "0.5"}, 0.5, 3, "6"},
        {{"v.dido", "out", "abc"}, 1.0, 3, "3"},
        {{"v.dido", "out", "0,5"}, 1.0, 3, "3"},
        {{"v.dido", "out", " 0.5"}, 1.0, 3, "3"},
        {{"v.dido", "out", "-2e-1", "1"}, -0.2, 1, "-5"},
        {{"v.dido", "out", "0"}, 0.0, 3, "inf"},
        {{"v.dido", "out", "1", "0"}, 1.0, 1, "1"},
        {{"v.dido", "out", "1", "+5"}, 1.0, 5, "5"},
        {{"v.dido", "out", "1", "-1"}, 1.0, 3, "3"},
        {{"v.dido", "out", "1", "abc"}, 1.0, 3, "3"},
        {{"v.dido", "out", "1", ""}, 1.0, 3, "3"},
        {{"v.dido", "out", "1", "++5"}, 1.0, 3, "3"},
        {{"v.dido", "out", "1", "99999999999999999999"}, 1.0, 3, "3"},
        {{"v.dido", "out", "1", "18446744073709551615"}, 1.0, 18446744073709551615ull, "18446744073709552000"},
        {{"v.dido", "out", "99999", "1", "ignored"}, 99999.0, 1, "0.00001000010000100001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] + " / " + (c.args.size() > 3 ? c.args[3] : "-") : "defaults");
        auto s = parseArguments(c.args);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->windowSec, c.window);
        EXPECT_EQ(s->candidates, c.candidates);
        EXPECT_EQ(formatPlain(s->rate), c.rate);
    }
    EXPECT_FALSE(parseArguments({}));
    EXPECT_FALSE(parseArguments({"v.dido"}));

    struct Plain {
        double v;
        std::string text;
    };
    // Numbers are written without an exponent at either end of the range, and negative zero keeps
    // its sign.
    const Plain plain[] = {{3.0, "3"},       {0.5, "0.5"},     {99999, "99999"},   {-0.0, "-0"},
                           {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {123.456, "123.456"},
                           {-1.0 / 0.0, "-inf"}};
    for (const Plain& p : plain) EXPECT_EQ(formatPlain(p.v), p.text);
    // The locale belongs to the whole process, so later tests would inherit the French one.
    std::setlocale(LC_ALL, "C");
}

TEST(ClipsiftWindows, CutsAndPicks) {
    using W = std::vector<std::pair<size_t, size_t>>;
    // Windows are half-open index pairs, and the last one may be short: 7 frames by 3 leave {6,
    // 7}.
    EXPECT_EQ(cutWindows(7, 3), (W{{0, 3}, {3, 6}, {6, 7}}));
    EXPECT_EQ(cutWindows(0, 3), W{});
    // The command line lets this size through, so a window's end must be limited to the frame
    // count without start + size wrapping round.
    EXPECT_EQ(cutWindows(2, 18446744073709551615ull), (W{{0, 2}}));
    EXPECT_EQ(cutWindows(3, 1), (W{{0, 1}, {1, 2}, {2, 3}}));

    struct Case {
        std::vector<double> scores;
        size_t pick;
    };
    // A tie goes to the later frame: {2, 9, 9, 1} picks index 2. NaN behaves as a tie with its
    // neighbour, so the later index wins in both {NAN, 2} and {2, NAN}.
    const Case cases[] = {
        {{5, 1, 2}, 0},        {{1, 5, 2}, 1},  {{3, 3}, 1},           {{-1, -1}, 1}, {{-1, 0}, 1},
        {{4, -1}, 0},          {{NAN, 2}, 1},   {{2, NAN}, 1},         {{7}, 0},      {{2, 9, 9, 1}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(pickSharpest(c.scores), c.pick);
}

namespace {

constexpr int kW = 320, kH = 240;

struct Frame {
    bool sharp;
    std::string qr;  // empty: no code
};

// Same seed, same picture, since the standard fixes the output of mt19937. Values run from 40 to
// 215, clear of black and white.
std::vector<uint8_t> noise(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> g(size_t(kW) * kH);
    for (auto& v : g) v = uint8_t(40 + rng() % 176);
    return g;
}

// Each pixel becomes the mean of the square reaching r pixels to every side, 7 by 7 for r = 3.
// Coordinates are clamped, so border pixels count more than once and n is 49 even in a corner.
std::vector<uint8_t> boxBlur(const std::vector<uint8_t>& g, int r) {
    std::vector<uint8_t> out(g.size());
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            int sum = 0, n = 0;
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) {
                    const int xx = std::clamp(x + dx, 0, kW - 1), yy = std::clamp(y + dy, 0, kH - 1);
                    sum += g[size_t(yy) * kW + xx];
                    ++n;
                }
            out[size_t(y) * kW + x] = uint8_t(sum / n);
        }
    return out;
}

// A frame of textured noise, blurred or not, with a crisp QR code in a corner,
// kept as a PNG to compare the kept images with; answers its RGB bytes.
std::string writeFrame(const TempDir& dir, const std::string& name, const Frame& f, uint32_t seed) {
    std::vector<uint8_t> g = noise(seed);
    // Blurring comes before the code is pasted in, so a blurred frame still has a readable code
    // and the two properties can be tested apart.
    if (!f.sharp) g = boxBlur(g, 3);
    if (!f.qr.empty()) {
        // With no text among its arguments qrencode reads it from standard input. The image is
        // overwritten for each frame that has a code.
        auto r = runPeer({"qrencode", "-o", dir.file("qr.png"), "-s", "3", "-m", "3"}, "qrencode", f.qr);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto code = loadImage(dir.file("qr.png"));
        EXPECT_TRUE(code && code->width < kW - 8 && code->height < kH - 8);
        // The expectation above records a failure but does not stop the function, so the bounds
        // are tested again before writing. Pasted 8 pixels in from the top left, the code must be
        // under 312 wide and 232 high.
        if (code && code->width < kW - 8 && code->height < kH - 8)
            for (int y = 0; y < code->height; ++y)
                for (int x = 0; x < code->width; ++x)
                    g[size_t(y + 8) * kW + x + 8] = code->rgb[(size_t(y) * code->width + x) * 3];
    }
    std::string rgb;
    for (uint8_t v : g) rgb.append(3, char(v));
    EXPECT_TRUE(stbi_write_png(dir.file(name).c_str(), kW, kH, 3, rgb.data(), kW * 3));
    return rgb;
}

double meanDifference(const RgbImage& a, const RgbImage& b) {
    EXPECT_EQ(a.rgb.size(), b.rgb.size());
    double sum = 0;
    // Going only to the shorter size keeps the loop inside both buffers when the size expectation
    // has already failed.
    for (size_t i = 0; i < std::min(a.rgb.size(), b.rgb.size()); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return sum / double(a.rgb.size());
}

struct ProgramRun {
    int exitCode = -1;
    std::string out, err;
};

// Leaving out env, or passing {}, gives an empty optional, which is not the same as an empty list
// of variables.
ProgramRun runClipsift(const std::vector<std::string>& args, std::optional<std::vector<std::string>> env = {},
                       const std::string& cwd = "") {
    talvex::ChildCommand command;
    command.cwd = cwd;
    command.argv = {quarlis::testing::clipsiftProgram()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = env;
    command.out = talvex::ChildCommand::Out::Capture;
    ProgramRun run;
    // Lines arrive without their newline; putting it back lets tests compare the whole of standard
    // error as text.
    command.onStderrLine = [&](const std::string& line) { run.err += line + "\n"; };
    auto r = talvex::runChild(command);
    EXPECT_TRUE(r.started);
    run.exitCode = r.exitCode;
    run.out = r.stdoutText;
    return run;
}

// Both lenses, four frames per second, from the dido writer; the video carries an IMU
// record and a metadata record in its trailer.
class ClipsiftRun : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture, because drawing and encoding the frames for
    // every test would be slow.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const TempDir& d = *dir_;
        Frames l0{kW, kH, {}}, l1{kW, kH, {}};
        // 100 + i with its first digit dropped gives two-digit names: 103 becomes "03". Seeds
        // start at 0 here and at 50 for the other lens, so no two frames share their noise.
        for (size_t i = 0; i < lens0().size(); ++i)
            l0.rgb.push_back(writeFrame(d, "l0_" + std::to_string(100 + i).substr(1) + ".png", lens0()[i], uint32_t(i)));
        for (size_t i = 0; i < lens1().size(); ++i)
            l1.rgb.push_back(writeFrame(d, "l1_" + std::to_string(100 + i).substr(1) + ".png", lens1()[i], uint32_t(50 + i)));

        // A schema with one string as field 2 is enough for protoc to turn the text form into the
        // binary metadata record.
        writeFile(d.file("m.proto"), "syntax = \"proto3\"; package t; message M { string camera_type = 2; }");
        auto meta = runPeer({"protoc", "--encode=t.M", "-I", d.path(), d.file("m.proto")}, "protobuf-compiler",
                            "camera_type: \"Insta360 X4\"");
        ASSERT_EQ(meta.exitCode, 0) << meta.err;
        // Each sample is a time in milliseconds, acceleration in g, then rotation in radians per
        // second. The second one has acceleration (0.5, -0.25, 1); as (-y, x, z) times 9.80665
        // that is the row 2.451662, 4.903325, 9.806650 expected in imu.csv.
        const auto trailer = buildTrailer(
            {{3, imuData({{1500, {0, 0, 1}, {0.1, 0.2, 0.3}},
                          {2000, {0.5, -0.25, 1}, {-1, 0, 2}},
                          {2501, {0, 0, 0}, {0, 0, 0}}})},
             {1, std::vector<uint8_t>(meta.out.begin(), meta.out.end())}});
        // Four frames a second, every pixel kept.
        const std::string error = writeDidoVideo(video(), l0, l1, trailer, {4, true});
        ASSERT_EQ(error, "");
        const std::string whole = readFile(video());
        // The trailer is the last thing in the file, so cutting off its length leaves the bare
        // video.
        const std::string plain = whole.substr(0, whole.size() - trailer.size());
        auto damaged = trailer;
        damaged.at(damaged.size() - 72 - 1) = 0x7f;  // the metadata's size now reaches past the trailer
        writeFile(d.file("damaged.dido"), plain + std::string(damaged.begin(), damaged.end()));
        writeFile(d.file("plain.dido"), plain);
        writeFile(d.file("empty.dido"), "");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Frames are 250 ms apart, so windows of half a second take them in pairs, each with one sharp
    // and one blurred frame. The sharp frame comes first in some pairs and second in others, so a
    // fixed position cannot pass. Frame 5 is sharp but has no code, while its blurred partner has
    // one.
    static const std::vector<Frame>& lens0() {
        static const std::vector<Frame> f = {{true, "100000"},  {false, "350000"},  {false, "600000"},
                                             {true, "850000"},  {false, "1100000"}, {true, ""},
                                             {true, "1600000"}, {false, "1850000"}};
        return f;
    }
    static const std::vector<Frame>& lens1() {
        // Six frames make three windows. Neither frame of the middle pair has a code, and the
        // commas in "3,000,000" call for quoting in CSV.
        static const std::vector<Frame> f = {{false, "2000000"}, {true, "2250000"}, {true, ""},
                                             {false, ""},        {true, "3,000,000"}, {false, "3250000"}};
        return f;
    }
    // The space and the quotes in the name test how it is passed to ffmpeg and escaped in
    // meta.json.
    static std::string video() { return dir_->file("clip \"A\".dido"); }
    static TempDir* dir_;
};

TempDir* ClipsiftRun::dir_ = nullptr;

}  // namespace

TEST_F(ClipsiftRun, KeepsTheSharpestFrameOfEachWindow) {
    const std::string out = dir_->file("out/run");
    std::vector<std::string> env = talvex::childEnvironment();
    // Under a decimal-comma locale the program still has to write points in imu.csv and meta.json.
    env.push_back("LC_ALL=fr_FR.UTF-8");
    // Two candidates per 0.5 s ask for 4 frames a second, the video's own rate, so every frame is
    // a candidate.
    ProgramRun r = runClipsift({video(), out, "0.5", "2"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "IMU : 3 échantillons (Insta360 X4) → imu.csv\n"
              "lens0 : 4 images nettes gardées (2 candidats/fenêtre)\n"
              "lens1 : 3 images nettes gardées (2 candidats/fenêtre)\n"
              "Ancres QR décodées : 6 / 7 images → frames.csv\n"
              "→ " + out + "/  (lens0_*.jpg, lens1_*.jpg, imu.csv, meta.json)\n");

    // Axis order "yXZ" of this model without a version-3 offset: (-y, x, z);
    // radians per second to degrees, g to metres per second squared.
    EXPECT_EQ(readFile(out + "/imu.csv"),
              "t_ms,gx,gy,gz,ax,ay,az\n"
              "1500.000,-11.459156,5.729578,17.188734,-0.000000,0.000000,9.806650\n"
              "2000.000,-0.000000,-57.295780,114.591559,2.451662,4.903325,9.806650\n"
              "2501.000,-0.000000,0.000000,0.000000,-0.000000,0.000000,0.000000\n");

    // The kept frame's own code comes first: window 4 of lens0 has 1600000, not its partner's
    // 1850000. Without one, the other candidate's is taken, as with 1100000 in window 3. The field
    // stays empty when neither has a code, which makes 6 of 7 above.
    EXPECT_EQ(readFile(out + "/frames.csv"),
              "file,window,qr_us\n"
              "lens0_0001.jpg,1,100000\n"
              "lens0_0002.jpg,2,850000\n"
              "lens0_0003.jpg,3,1100000\n"
              "lens0_0004.jpg,4,1600000\n"
              "lens1_0001.jpg,1,2250000\n"
              "lens1_0002.jpg,2,\n"
              "lens1_0003.jpg,3,\"3,000,000\"\n");

    EXPECT_EQ(readFile(out + "/meta.json"),
              "{\n"
              "  \"model\": \"Insta360 X4\",\n"
              "  \"source\": \"" + dir_->path() + "/clip \\\"A\\\".dido\",\n"
              "  \"interval_sec\": 0.5,\n"
              "  \"candidates_per_window\": 2,\n"
              "  \"imu_samples\": 3\n"
              "}\n");

    // Each kept image is the sharp frame of its window.
    struct Kept {
        std::string file;
        std::string sharpSource, blurredSource;
    };
    const Kept kept[] = {{"lens0_0001.jpg", "l0_00.png", "l0_01.png"}, {"lens0_0002.jpg", "l0_03.png", "l0_02.png"},
                         {"lens0_0003.jpg", "l0_05.png", "l0_04.png"}, {"lens0_0004.jpg", "l0_06.png", "l0_07.png"},
                         {"lens1_0001.jpg", "l1_01.png", "l1_00.png"}, {"lens1_0002.jpg", "l1_02.png", "l1_03.png"},
                         {"lens1_0003.jpg", "l1_04.png", "l1_05.png"}};
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.file);
        auto image = loadImage(out + "/" + k.file);
        auto sharp = loadImage(dir_->file(k.sharpSource));
        auto blurred = loadImage(dir_->file(k.blurredSource));
        ASSERT_TRUE(image && sharp && blurred);
        // The kept image is a JPEG and cannot equal its source, so it only has to be less than
        // half as far from the sharp frame as from the blurred one.
        EXPECT_LT(meanDifference(*image, *sharp), 0.5 * meanDifference(*image, *blurred));
    }
    // The folders of candidate frames have to be gone once a run has finished.
    EXPECT_FALSE(fs::exists(out + "/.cand_lens0"));
    EXPECT_FALSE(fs::exists(out + "/.cand_lens1"));
}

TEST_F(ClipsiftRun, ExitCodesAndMessages) {
    const std::string usage = std::string(kUsage) + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> env;
        int exitCode;
        std::string err;        // whole standard error
        std::string outStart;   // beginning of standard output
        std::string imuCsv;     // "-" when imu.csv must not exist
    };
    // Cases append a digit to get separate folders; the bare name is never passed, which the check
    // after the loop relies on.
    const std::string out = dir_->file("errors");
    const std::string imu3 = "t_ms,gx,gy,gz,ax,ay,az\n1500.000";
    // The order of the program's steps shows here: imu.csv is already written when ffmpeg turns
    // out to be absent, so it exists despite exit code 101. Failed extraction for a window of 0
    // still ends with 0. In the damaged case 8 candidates over 2 s put all eight lens0 frames in
    // one window, hence one image.
    const Case cases[] = {
        {"no arguments", {}, {}, 1, usage, "", "-"},
        {"one argument", {video()}, {}, 1, usage, "", "-"},
        {"missing video", {dir_->file("absent.dido"), out + "1"}, {}, 101,
         "ouverture .dido: No such file or directory\n", "", "-"},
        {"video without trailer", {dir_->file("plain.dido"), out + "2"}, {}, 101,
         "parse .dido: Unsupported file format\n", "", "-"},
        {"empty video", {dir_->file("empty.dido"), out + "3"}, {}, 101,
         "parse .dido: File is empty or there was an error trying to load it.\n", "", "-"},
        {"ffmpeg not on the search path", {video(), out + "4"}, std::vector<std::string>{"PATH=/nonexistent"}, 101,
         "ffmpeg introuvable (installer ffmpeg): No such file or directory\n",
         "IMU : 3 échantillons (Insta360 X4) → imu.csv\n", imu3},
        {"damaged trailer", {dir_->file("damaged.dido"), out + "5", "2", "8"}, {}, 0, "",
         "IMU : 0 échantillons () → imu.csv\nlens0 : 1 images nettes gardées (8 candidats/fenêtre)\n",
         "t_ms,gx,gy,gz,ax,ay,az\n"},
        {"zero window length", {video(), out + "6", "0"}, {}, 0, "",
         "IMU : 3 échantillons (Insta360 X4) → imu.csv\nlens0 : ÉCHEC ffmpeg\nlens1 : ÉCHEC ffmpeg\n"
         "Ancres QR décodées : 0 / 0 images → frames.csv\n",
         imu3},
        {"output folder blocked by a file", {video(), dir_->file("l0_00.png") + "/out"}, {}, 101,
         "création dossier sortie: Not a directory\n", "", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun r = runClipsift(c.args, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        // Only the beginning is compared, so a case lists just the lines that matter to it,
        // whereas standard error has to match in full.
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
        // Without a second argument there is no output folder to look into.
        if (c.args.size() < 2) continue;
        if (c.imuCsv == "-") {
            EXPECT_FALSE(fs::exists(c.args[1] + "/imu.csv"));
        } else {
            EXPECT_EQ(readFile(c.args[1] + "/imu.csv").substr(0, c.imuCsv.size()), c.imuCsv);
        }
    }
    // Usage errors touch nothing.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(readFile(out + "6/frames.csv"), "file,window,qr_us\n");
    // The comma and newline belong to the match: they make sure the value is 0 alone and not the
    // start of 0.5.
    EXPECT_EQ(readFile(out + "6/meta.json").find("\"interval_sec\": 0,\n") != std::string::npos, true);
    EXPECT_EQ(readFile(out + "5/meta.json").find("\"imu_samples\": 0\n") != std::string::npos, true);
}

// Relative names that ffmpeg would read as protocols or frame patterns stay
// plain files and folders.
TEST_F(ClipsiftRun, NamesStayFiles) {
    fs::copy_file(video(), dir_->file("concat:clip.dido"));
    // The working folder is the fixture's, so the names can stay relative; an absolute path would
    // begin with a slash and hide the prefixes under test.
    ProgramRun r = runClipsift({"concat:clip.dido", "http:out%d", "0.5", "2"}, {}, dir_->path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("lens0 : 4 images nettes gardées"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lens1 : 3 images nettes gardées"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir_->file("http:out%d/lens1_0003.jpg")));
    // The source is recorded just as it was typed, whatever form of the name ffmpeg was given.
    EXPECT_NE(readFile(dir_->file("http:out%d/meta.json")).find("\"source\": \"concat:clip.dido\""), std::string::npos);
}
