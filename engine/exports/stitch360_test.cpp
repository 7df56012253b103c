// 360 photo stitching: the real ffmpeg on a dual-fisheye photo made from a
// known scene, the lens balance, and the stitcher / ffmpeg fallbacks with
// small fake programs.
#include "engine/exports/stitch360.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "engine/core/common/numfmt.h"
#include "talvex.h"
#include "testing/peers.h"

using namespace talvex;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Runs the call with gtest's stderr capture around it and hands back what it printed. Captures
// cannot nest, so `run` must not call this helper itself.
std::string captured(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    return ::testing::internal::GetCapturedStderr();
}

// Plain substring search, so an expected part may sit anywhere in the text, even across line ends.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Mode 0755 lets the script be launched. With `executable` false the file exists but has mode
// 0644, which stands for a stitcher that is present yet cannot be run.
void writeScript(const std::string& path, const std::string& body, bool executable = true) {
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// A photo made by Pillow: both halves one colour each (RGB), or a dark ring.
void makePhoto(const std::string& path, const std::string& python) {
    // The drawing code finds the target path in sys.argv[1] and has to save the picture itself.
    const auto r = runPython("import sys\nfrom PIL import Image, ImageDraw\n" + python, {path}, "python3-pil");
    // ASSERT_ macros return from the enclosing function, so this helper must be void, and a
    // failure here leaves only the helper, not the calling test.
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Pulls the unsigned decimals out of a text in order: "(0.707, 1.000)" gives 0.707 and 1. A minus
// sign is not part of the match, so "-2" reads as 2.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    const std::regex number(R"([0-9]+(\.[0-9]+)?)");
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it)
        out.push_back(*parseDouble(it->str()));
    return out;
}

}  // namespace

// A scene turned into a dual-fisheye photo by ffmpeg's own v360, the second
// lens at half brightness in red: stitched back, it is the scene (its red at
// the balanced 0.707) away from the seam.
TEST(Stitch360, RealFfmpegStitchesBackTheScene) {
    // Covers the whole path through the C entry point doduz_stitch_360, from the photo on disk to
    // the panorama file, with the real ffmpeg.
    TempDir dir;
    // Slow sine waves keep resampling and JPEG losses small. The channels stay within 48..208,
    // 58..198 and 68..188, so neither the clip here nor a gain of 1.414 on the halved red cuts
    // anything off.
    const auto scene = runPython(R"PY(
import sys, numpy as np
from PIL import Image
h, w = 512, 1024
y, x = np.mgrid[0:h, 0:w].astype(np.float64)
lon = x / w * 2 * np.pi
lat = (0.5 - y / h) * np.pi
r = 128 + 80 * np.sin(3 * lon) * np.cos(lat)
g = 128 + 70 * np.cos(2 * lon + 1) * np.cos(2 * lat)
b = 128 + 60 * np.sin(lat * 3 + lon)
img = np.stack([r, g, b], axis=-1).clip(0, 255).astype(np.uint8)
Image.fromarray(img).save(sys.argv[1])
)PY", {dir.file("scene.png")}, "python3-numpy python3-pil");
    ASSERT_EQ(scene.exitCode, 0) << scene.err;
    // Each lens sees 193 degrees, 6.5 more than a half sphere on every side. That surplus forms
    // the ring both lenses share, from which the gains are measured.
    const auto fisheye = runPeer({"ffmpeg", "-v", "error", "-y", "-i", dir.file("scene.png"), "-vf",
                                  "v360=input=equirect:output=dfisheye:h_fov=193:v_fov=193:w=1024:h=512",
                                  dir.file("dual.png")},
                                 "ffmpeg");
    ASSERT_EQ(fisheye.exitCode, 0) << fisheye.err;
    // Red means of m on the left and m/2 on the right have the geometric mean 0.7071 m, so lens A
    // needs a gain of 0.707 and lens B one of 1.414.
    const auto dim = runPython(R"PY(
import sys, numpy as np
from PIL import Image
a = np.asarray(Image.open(sys.argv[1]).convert('RGB')).astype(np.float64)
a[:, a.shape[1] // 2:, 0] *= 0.5
Image.fromarray(a.round().astype(np.uint8)).save(sys.argv[2], format='JPEG', quality=95)
)PY", {dir.file("dual.png"), dir.file("photo.insp")}, "python3-numpy python3-pil");
    ASSERT_EQ(dim.exitCode, 0) << dim.err;

    // 99 is none of the statuses stitch returns, so a result that was never assigned cannot pass
    // for success.
    int32_t rc = 99;
    // Neither pano nor pano/sub exists yet, so this also checks that the output folder gets
    // created.
    const std::string out = dir.file("pano/sub/photo.jpg");
    // The empty last argument means that no stitcher is named, hence no MediaSDK line in the log.
    const std::string log = captured([&] { rc = doduz_stitch_360(dir.file("photo.insp").c_str(), out.c_str(), 1024, ""); });
    ASSERT_EQ(rc, 0) << log;
    EXPECT_FALSE(has(log, "MediaSDK")) << log;
    // The gain line: red balanced to the geometric mean, the rest untouched.
    const auto at = log.find("360 : gains objectif A (");
    // Fatal, because the substr below needs a valid position.
    ASSERT_NE(at, std::string::npos) << log;
    // 24 is the length of "360 : gains objectif A (". Starting after it keeps the 360 out of the
    // list, which then holds three gains of A, three of B and the sample count.
    const auto g = numbers(log.substr(at + 24, log.find('\n', at) - at - 24));
    ASSERT_GE(g.size(), 7u) << log;
    EXPECT_NEAR(g[0], 0.707, 0.02);
    // Twice the tolerance of lens A's red, because the value is twice as large.
    EXPECT_NEAR(g[3], 1.414, 0.04);
    for (int i : {1, 2, 4, 5}) EXPECT_NEAR(g[i], 1.0, 0.02) << i;
    // With 500 samples or fewer the gains would have stayed at 1.
    EXPECT_GT(g[6], 500);
    // Nothing but the panorama is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("pano/sub")), fs::directory_iterator()), 1);

    // Compares only pixels more than 10 degrees of longitude from both seams and within 75 degrees
    // of the horizon. The scene's red is scaled by 0.7071 first, since balancing settles both
    // lenses there and not at the original level.
    const auto check = runPython(R"PY(
import sys, numpy as np
from PIL import Image
p = Image.open(sys.argv[1])
print(p.format, p.size[0], p.size[1])
pano = np.asarray(p.convert('RGB')).astype(np.float64)
scene = np.asarray(Image.open(sys.argv[2]).convert('RGB')).astype(np.float64)
scene[:, :, 0] *= 0.70710678
h, w = scene.shape[:2]
lon = (np.arange(w) + 0.5) / w * 360.0
lat = 90.0 - (np.arange(h) + 0.5) / h * 180.0
# The seam lies where both lenses are 90 degrees off their axes: longitudes 90 and 270.
keep = (np.abs(((lon - 90 + 180) % 360) - 180) > 10) & (np.abs(((lon - 270 + 180) % 360) - 180) > 10)
rows = np.abs(lat) < 75
d = (pano - scene)[rows][:, keep]
mse = (d ** 2).mean()
print(10 * np.log10(255.0 ** 2 / mse))
)PY", {out, dir.file("scene.png")}, "python3-numpy python3-pil");
    ASSERT_EQ(check.exitCode, 0) << check.err;
    std::istringstream in(check.out);
    std::string format;
    int w = 0, h = 0;
    // Starting at 0 makes output without a PSNR value fail the check below.
    double psnr = 0;
    in >> format >> w >> h >> psnr;
    EXPECT_EQ(format, "JPEG");
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 512);
    // 38 dB is a mean squared error of about 10.3, an average deviation of roughly 3 levels out of
    // 255.
    EXPECT_GT(psnr, 38) << check.out;
    RecordProperty("psnr_db", std::to_string(psnr));
    std::printf("panorama against the scene away from the seam: PSNR %.1f dB\n", psnr);
}

// Checks the gains on flat pictures whose lens means are known exactly, then the filter strings
// built from such gains.
TEST(Stitch360, LensGains) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* draw;  // Pillow code drawing on `im` (1024 x 512)
        bool logged;
        std::array<double, 3> a, b;
    };
    // Green 60 against 120 has the geometric mean 84.85, giving 84.85/60 = 1.414 and 84.85/120 =
    // 0.707. Red 40 against 120 has 69.28, giving 1.73 and 0.58, which the limits turn into 1.5
    // and 0.67.
    const Case cases[] = {
        {"uniform grey: equal means", "im = Image.new('RGB', (1024, 512), (120, 120, 120))\n", true, {1, 1, 1},
         {1, 1, 1}},
        {"ratio 2 on green", "im = Image.new('RGB', (1024, 512), (100, 60, 100))\nim.paste((100, 120, 100), (512, 0, 1024, 512))\n",
         true, {1, 1.41421356, 1}, {1, 0.70710678, 1}},
        {"ratio 3 clamped", "im = Image.new('RGB', (1024, 512), (40, 100, 100))\nim.paste((120, 100, 100), (512, 0, 1024, 512))\n",
         true, {1.5, 1, 1}, {0.67, 1, 1}},
        {"dark ring", "im = Image.new('RGB', (1024, 512), (4, 4, 4))\n", false, {1, 1, 1}, {1, 1, 1}},
        {"burnt ring", "im = Image.new('RGB', (1024, 512), (250, 250, 250))\n", false, {1, 1, 1}, {1, 1, 1}},
        {"too small", "im = Image.new('RGB', (14, 7), (40, 100, 100))\n", false, {1, 1, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("p.jpg");
        // Quality 100 keeps the flat colours close enough to the drawn ones for the 0.01 tolerance
        // below.
        makePhoto(path, std::string(c.draw) + "im.save(sys.argv[1], quality=100)\n");
        Stitch360::LensGains g;
        const std::string log = captured([&] { g = Stitch360::gains(path); });
        // In the rejected cases both halves have the same colour, so the gains would be 1 either
        // way. Only the absent log line shows that the ring was turned down.
        EXPECT_EQ(has(log, "360 : gains objectif A ("), c.logged) << log;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(g.a[k], c.a[k], 0.01) << k;
            EXPECT_NEAR(g.b[k], c.b[k], 0.01) << k;
        }
    }
    EXPECT_EQ(Stitch360::gains(dir.file("missing.jpg")).a, (std::array<double, 3>{1, 1, 1}));
    // A file that exists but is no picture must end like a missing one, with gains of 1.
    writeFile(dir.file("bad.jpg"), "not a picture");
    EXPECT_EQ(Stitch360::gains(dir.file("bad.jpg")).b, (std::array<double, 3>{1, 1, 1}));

    EXPECT_EQ(Stitch360::lut({1, 1, 1}),
              "lutrgb=r='clip(val*1.0000,0,255)':g='clip(val*1.0000,0,255)':b='clip(val*1.0000,0,255)'");
    // The left half is cropped at x 0 and the right half at iw/2, each gets its own gains, and
    // both are joined again before v360. The height is half the width: 2880 for 5760.
    const std::string f = Stitch360::filterGraph({{0.70710678, 1, 1.5}, {1.41421356, 1, 0.67}}, 5760);
    EXPECT_EQ(f,
              "[0:v]split=2[a][b];[a]crop=iw/2:ih:0:0,lutrgb=r='clip(val*0.7071,0,255)':g='clip(val*1.0000,0,255)':"
              "b='clip(val*1.5000,0,255)'[l];[b]crop=iw/2:ih:iw/2:0,lutrgb=r='clip(val*1.4142,0,255)':"
              "g='clip(val*1.0000,0,255)':b='clip(val*0.6700,0,255)'[r];[l][r]hstack,v360=input=dfisheye:"
              "output=equirect:ih_fov=193.0:iv_fov=193.0:w=5760:h=2880[out]");
}

// The maker's stitcher and ffmpeg as small scripts: which one serves, the log
// line, the status, and a panorama of an earlier run never taken for this one.
TEST(Stitch360, StitcherAndFfmpegFallbacks) {
    TempDir dir;
    // Not a decodable picture: the fake programs never open it, and the gains stay at 1.
    writeFile(dir.file("photo.insp"), "photo bytes");
    // Writes its arguments, then does what its first argument says.
    const std::string record = "printf '%s\\n' \"$@\" > \"" + dir.file("args-$(basename $0)") + "\"\n";
    // Shell code that walks the arguments while remembering the previous one, so `out` becomes the
    // argument right after `flag`.
    auto outputOf = [](const std::string& flag) {
        // The path after `flag` in the argument list.
        return "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = '" + flag + "' ] && out=\"$a\"; prev=\"$a\"; done\n";
    };
    // Each fake saves its arguments one per line in args-<script name>. The shell expands
    // $(basename $0) when the script runs, so a single `record` text serves them all.
    writeScript(dir.file("sdk-writes"), record + outputOf("-output") + "printf 'from sdk' > \"$out\"\nexit 0\n");
    // Exit status 0 without a file must count as a failure, and the log then shows status 0.
    writeScript(dir.file("sdk-nofile"), record + "exit 0\n");
    writeScript(dir.file("sdk-fails"), record + "exit 3\n");
    // Sleeps far beyond the one-second limit set below, so it is the timeout that ends it, logged
    // as -2.
    writeScript(dir.file("sdk-hangs"), record + "sleep 30\n");
    writeScript(dir.file("sdk-notexec"), record + "exit 0\n", false);
    // ffmpeg's output is its last argument, a file: URL.
    writeScript(dir.file("ff-writes"), record + "for a; do last=\"$a\"; done\nprintf 'from ffmpeg' > \"${last#file:}\"\n");
    writeScript(dir.file("ff-nofile"), record + "exit 0\n");
    writeScript(dir.file("ff-fails"), record + "exit 1\n");

    struct Case {
        const char* name;
        const char* sdk;     // "" none
        const char* ffmpeg;  // "" missing
        int32_t rc;
        const char* content;  // of the output afterwards ("" none / unchanged stale)
        const char* log;      // expected line part ("" no MediaSDK line)
    };
    // A stitcher that is missing or not executable is passed over without a log line, while one
    // that ran and failed is named with its status before ffmpeg takes over.
    const Case cases[] = {
        {"stitcher writes", "sdk-writes", "ff-writes", 0, "from sdk", ""},
        {"stitcher exits 0 without a file", "sdk-nofile", "ff-writes", 0, "from ffmpeg", "360 : MediaSDK a échoué (0) → repli ffmpeg"},
        {"stitcher fails", "sdk-fails", "ff-writes", 0, "from ffmpeg", "360 : MediaSDK a échoué (3) → repli ffmpeg"},
        {"stitcher hangs", "sdk-hangs", "ff-writes", 0, "from ffmpeg", "360 : MediaSDK a échoué (-2) → repli ffmpeg"},
        {"stitcher not executable", "sdk-notexec", "ff-writes", 0, "from ffmpeg", ""},
        {"stitcher missing", "no-such-sdk", "ff-writes", 0, "from ffmpeg", ""},
        {"no stitcher", "", "ff-writes", 0, "from ffmpeg", ""},
        {"no ffmpeg", "", "", -1, "", ""},
        {"ffmpeg fails", "", "ff-fails", -2, "", ""},
        {"ffmpeg writes nothing", "sdk-nofile", "ff-nofile", -2, "", "360 : MediaSDK a échoué (0)"},
    };
    // The second round puts an older panorama in place: a successful run must replace it, a failed
    // one must leave it as it was and still report the failure.
    for (const bool stale : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stale ? " (earlier panorama present)" : ""));
            // Starts from an empty place, so the file count at the end of the loop body concerns
            // this case alone.
            fs::remove_all(dir.file("out"));
            for (const char* a : {"args-sdk-writes", "args-sdk-nofile", "args-sdk-fails", "args-sdk-hangs",
                                  "args-ff-writes", "args-ff-nofile", "args-ff-fails"})
                fs::remove(dir.file(a));
            const std::string out = dir.file("out/pano.jpg");
            if (stale) {
                fs::create_directories(dir.file("out"));
                writeFile(out, "earlier run");
            }
            Stitch360::Tools tools;
            // An empty name leaves the optional unset, which is how a missing ffmpeg is expressed.
            if (*c.ffmpeg) tools.ffmpeg = dir.file(c.ffmpeg);
            tools.stitcherTimeout = 1;
            std::optional<std::string> sdk;
            // "no-such-sdk" still sets a path, so a named but absent stitcher is tested apart from
            // none being named.
            if (*c.sdk) sdk = dir.file(c.sdk);
            int32_t rc = 99;
            const std::string log = captured([&] { rc = Stitch360::stitch(dir.file("photo.insp"), out, 5760, sdk, tools); });
            EXPECT_EQ(rc, c.rc) << log;
            // Three outcomes: fresh content, the earlier file untouched, or no file at all.
            if (*c.content) EXPECT_EQ(readFile(out), c.content);
            else if (stale) EXPECT_EQ(readFile(out), "earlier run");
            else EXPECT_FALSE(fs::exists(out));
            if (*c.log) EXPECT_TRUE(has(log, c.log)) << log;
            else EXPECT_FALSE(has(log, "MediaSDK")) << log;
            EXPECT_EQ(has(log, "360 : ffmpeg introuvable"), c.rc == -1) << log;
            // Only the panorama (or nothing) stays beside it.
            if (fs::exists(dir.file("out"))) {
                // Zero is allowed because a failed run without an earlier panorama leaves nothing.
                // More than one would mean that a temporary file was left behind.
                EXPECT_LE(std::distance(fs::directory_iterator(dir.file("out")), fs::directory_iterator()), 1);
            }
        }
    }

    // The argument lists.
    fs::remove_all(dir.file("out"));
    Stitch360::Tools tools;
    tools.ffmpeg = dir.file("ff-writes");
    // sdk-nofile succeeds without writing, so one call runs both programs and records both
    // argument lists.
    ASSERT_EQ(Stitch360::stitch(dir.file("photo.insp"), dir.file("out/pano.jpg"), 5760, dir.file("sdk-nofile"), tools), 0);
    const std::string sdkArgs = readFile(dir.file("args-sdk-nofile"));
    const std::string expectedSdk = "-inputs\n" + dir.file("photo.insp") + "\n-output\n";
    EXPECT_EQ(sdkArgs.substr(0, expectedSdk.size()), expectedSdk);
    // The stitcher receives the temporary name beside the panorama, not the final one. Its middle
    // part varies between runs, so only its start and its .jpg ending are compared.
    EXPECT_TRUE(has(sdkArgs, "/out/.pano-")) << sdkArgs;
    EXPECT_TRUE(has(sdkArgs, ".jpg\n-stitch_type\noptflow\n-enable_colorplus\nON\n-output_size\n5760x2880\n"
                             "-disable_cuda\ntrue\n-image_processing_accel\ncpu\n"))
        << sdkArgs;
    const std::string ffArgs = readFile(dir.file("args-ff-writes"));
    const std::string expectedFf = "-y\n-loglevel\nerror\n-i\nfile:" + dir.file("photo.insp") + "\n-filter_complex\n";
    EXPECT_EQ(ffArgs.substr(0, expectedFf.size()), expectedFf);
    // ffmpeg also writes to a temporary .pano- name, with the file: prefix that the fake strips
    // off again.
    EXPECT_TRUE(has(ffArgs, "ih_fov=193.0:iv_fov=193.0:w=5760:h=2880[out]\n-map\n[out]\n-q:v\n3\nfile:" +
                                dir.file("out/.pano-")))
        << ffArgs;

    // A relative photo name that looks like an option still reaches ffmpeg as a file.
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call.
    fs::current_path(dir.path());
    writeFile("-i", "x");
    EXPECT_EQ(Stitch360::stitch("-i", "out/dash.jpg", 64, std::nullopt, tools), 0);
    fs::current_path(cwd);
    // The relative name was made absolute and given the file: prefix, so ffmpeg cannot read it as
    // a second -i option.
    EXPECT_TRUE(has(readFile(dir.file("args-ff-writes")), "\n-i\nfile:" + dir.file("-i") + "\n"));
}
