/*
 * Checks the orbit renderer from its small formulas up to an encoded video. A synthetic room feeds
 * most tests, which call cinemaRender directly or go through the C interface with a CloudStore
 * handle. The pictures themselves are compared with a second implementation in NumPy, and ffmpeg
 * and ffprobe confirm that the raw frames make a playable video. Environment variables, the write
 * hook and the progress value are shared by the whole process, so tests that change the first two
 * put them back.
 */
#include "engine/colour/cinema_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/progress.h"
#include "engine/core/geometry/cloud_store.h"
#include "talvex.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// A room of 6 x 4 x 3 m with a table, points with intensities.
PointCloud room(size_t count, uint32_t seed = 5) {
    // A fixed seed makes the cloud repeatable, so renders of the same room can be compared with
    // each other.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0, 1);
    PointCloud c;
    for (size_t i = 0; i < count; ++i) {
        float x = 6 * u(rng), y = 4 * u(rng), z = 3 * u(rng);
        switch (i % 5) {
            case 0: z = 0; break;                       // floor
            // The indexes that reach this case are 1, 6, 11 and so on, alternating odd and even,
            // so the points are split evenly between the two walls. Case 2 does the same with 2,
            // 7, 12.
            case 1: x = (i % 2) ? 0 : 6; break;         // end walls
            case 2: y = (i % 2) ? 0 : 4; break;         // side walls
            case 3: z = 3; break;                       // ceiling
            // Draws x and y afresh, which gives a table top of 1 x 1 m at a height of 0.8 m.
            default: x = 2 + u(rng); y = 1.5f + u(rng); z = 0.8f; break;  // table
        }
        c.x.push_back(x);
        c.y.push_back(y);
        c.z.push_back(z);
        // Runs through the 200 levels from 40 to 239 before repeating, as 37 and 200 share no
        // factor: i = 10 gives 40 + 370 % 200 = 210.
        c.intensity.push_back(uint8_t(40 + (i * 37) % 200));
    }
    return c;
}

TEST(CinemaRender, LightAndColours) {
    struct Light {
        float depth, light;
    };
    for (const Light& c : {Light{10, 1}, Light{50, 0.2f}, Light{2, 1.8f}, Light{0.5f, 1.8f}, Light{0.4f, 0},
                           Light{-3, 0}, Light{200, 0.1f}, Light{std::numeric_limits<float>::quiet_NaN(), 0},
                           Light{std::numeric_limits<float>::infinity(), 0}})
        EXPECT_FLOAT_EQ(cinemaLight(c.depth), c.light) << c.depth;
    struct Pixel {
        float v;
        int32_t style;
        std::array<uint8_t, 3> rgb;
    };
    // Channels are truncated, not rounded: in style 1 a value of 0.5 gives 0.125 * 255 = 31.9, so
    // 31, then 84.1 as 84 and 162.5 as 162. A value of 2 is clamped to white.
    for (const Pixel& c : {Pixel{1, 1, {255, 255, 255}}, Pixel{0.5f, 1, {31, 84, 162}}, Pixel{0.5f, 0, {127, 127, 127}},
                           Pixel{0.5f, 7, {127, 127, 127}}, Pixel{0, 1, {0, 0, 0}}, Pixel{2, 0, {255, 255, 255}}})
        EXPECT_EQ(cinemaPixel(c.v, c.style), c.rgb) << c.v << " style " << c.style;
}

// Covers the frame count and its progress calls, then the ways a render can fail. The failures
// share one folder, so the entry count at the end also shows that none of them left anything
// behind.
TEST(CinemaRender, FramesProgressAndFailures) {
    TempDir dir;
    const PointCloud cloud = room(2000);
    struct Case {
        int32_t frames;
        int expected;
    };
    for (const Case& c : {Case{0, 24}, Case{10, 24}, Case{24, 24}, Case{25, 25}, Case{-7, 24}}) {
        std::vector<double> progress;
        const std::string out = dir.file("f.rgb");
        ASSERT_EQ(cinemaRender(cloud, out, 0, c.frames, 16, 9, [&](double v) { progress.push_back(v); }), 0);
        EXPECT_EQ(std::filesystem::file_size(out), uintmax_t(c.expected) * 16 * 9 * 3) << c.frames;
        // One call per frame and a closing one, so the value 1 arrives twice.
        ASSERT_EQ(progress.size(), size_t(c.expected) + 1);
        for (int L = 0; L < c.expected; ++L) EXPECT_DOUBLE_EQ(progress[size_t(L)], double(L + 1) / c.expected);
        EXPECT_EQ(progress.back(), 1.0);
    }
    const auto none = [](double) {};
    // Sizes below 1: nothing written.
    for (auto [w, h] : {std::pair{0, 9}, std::pair{16, 0}, std::pair{-5, -5}}) {
        EXPECT_EQ(cinemaRender(cloud, dir.file("size.rgb"), 0, 24, w, h, none), -2);
        EXPECT_FALSE(std::filesystem::exists(dir.file("size.rgb")));
    }
    EXPECT_EQ(cinemaRender(cloud, dir.file("no/such/folder/x.rgb"), 0, 24, 16, 9, none), -2);

    // A disk that fills up on the third frame: -2, no partial video, the
    // previous file left as it was, no temporary left behind.
    writeFile(dir.file("full.rgb"), "previous");
    // Static, so that the lambda below can use it without a capture.
    static int64_t budget;
    // A frame is 64 * 48 * 3 = 9216 bytes, so the budget of 18532 covers two frames and 100 bytes
    // of the third.
    budget = 2 * 64 * 48 * 3 + 100;
    setSystemWriteForTesting([](int fd, const void* data, size_t size) -> ssize_t {
        if (budget <= 0) {
            errno = ENOSPC;
            return -1;
        }
        // Behaves like a disk filling up: the write that crosses the limit is cut short and
        // reports fewer bytes, and only the next one fails with ENOSPC.
        const size_t n = std::min(size, size_t(budget));
        budget -= int64_t(n);
        return ::write(fd, data, n);
    });
    const int64_t full = cinemaRender(cloud, dir.file("full.rgb"), 1, 24, 64, 48, none);
    // Taken out before the checks, so that later writes in this process reach the disk again.
    setSystemWriteForTesting(nullptr);
    EXPECT_EQ(full, -2);
    EXPECT_EQ(readFile(dir.file("full.rgb")), "previous");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // f.rgb and full.rgb
}

TEST(CinemaRender, CInterfaceRefusals) {
    TempDir dir;
    // A marker value: if it is still there after the refused calls, they returned before touching
    // the progress.
    Progress::set(0.5);
    const int64_t empty = CloudStore::add(PointCloud());
    // An unknown handle and a stored cloud without points are refused alike with -1, while the bad
    // sizes and paths further down give -2.
    EXPECT_EQ(doduz_cinema_render(987654321, dir.file("a.rgb").c_str(), 1, 24, 8, 8), -1);
    EXPECT_EQ(doduz_cinema_render(empty, dir.file("a.rgb").c_str(), 1, 24, 8, 8), -1);
    EXPECT_EQ(Progress::get(), 0.5);  // left as it was
    const int64_t h = CloudStore::add(room(100));
    EXPECT_EQ(doduz_cinema_render(h, dir.file("a.rgb").c_str(), 1, 24, 0, 8), -2);
    EXPECT_EQ(doduz_cinema_render(h, nullptr, 1, 24, 8, 8), -2);
    EXPECT_EQ(doduz_cinema_render(h, dir.file("none/a.rgb").c_str(), 1, 24, 8, 8), -2);
    EXPECT_EQ(Progress::get(), 0.0);  // set before the file is opened
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.rgb")));
}

// Shows that the exposure variable changes the picture only when it holds a number, and that the
// debug variable adds one log line without changing a pixel.
TEST(CinemaRender, ExposureSwitches) {
    TempDir dir;
    const PointCloud cloud = room(5000);
    const auto render = [&](const char* name) {
        EXPECT_EQ(cinemaRender(cloud, dir.file(name), 0, 24, 48, 27, [](double) {}), 0);
        return readFile(dir.file(name));
    };
    const std::string plain = render("plain.rgb");
    setEnvVar("DODUZ_CINEMA_EXPO", "about half");  // not a number: the default
    setEnvVar("DODUZ_CINEMA_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    // Equal bytes prove two things at once: the unreadable text fell back to the default exposure,
    // and logging left the frames alone.
    EXPECT_EQ(render("text.rgb"), plain);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("cinema: p99_acc=", 0), 0u) << line;
    EXPECT_NE(line.find(" refP99=4.95 expoK="), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // Both renders have the same light and so the same scaling by min(1, 4.95 / p99). The dim
    // exposure is therefore 0.05 / 0.38, about 13 %, of the plain one.
    setEnvVar("DODUZ_CINEMA_EXPO", "0.05");
    setEnvVar("DODUZ_CINEMA_DEBUG", "true");  // not exactly 1: silent
    ::testing::internal::CaptureStderr();
    const std::string dim = render("dim.rgb");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Unset again, because the environment outlives this test and would change later renders.
    setEnvVar("DODUZ_CINEMA_EXPO", std::nullopt);
    setEnvVar("DODUZ_CINEMA_DEBUG", std::nullopt);
    long long sumPlain = 0, sumDim = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        sumPlain += uint8_t(plain[i]);
        sumDim += uint8_t(dim[i]);
    }
    EXPECT_LT(sumDim, sumPlain);
}

// When the points coincide the percentile box has no size and the orbit radius is 0, so no pixel
// is lit. exposureOf then returns its starting value for lack of lit pixels, and the video still
// has its full length, with each byte 0.
TEST(CinemaRender, OnePointOrIdenticalPointsGiveBlackFrames) {
    TempDir dir;
    PointCloud one({1.f}, {2.f}, {3.f});
    PointCloud same({1.f, 1.f, 1.f}, {2.f, 2.f, 2.f}, {3.f, 3.f, 3.f}, {200, 10, 90});
    for (const PointCloud* c : {&one, &same}) {
        ASSERT_EQ(cinemaRender(*c, dir.file("b.rgb"), 1, 24, 32, 20, [](double) {}), 0);
        const std::string bytes = readFile(dir.file("b.rgb"));
        ASSERT_EQ(bytes.size(), 24u * 32 * 20 * 3);
        EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    }
}

// The Part's algorithm written again in NumPy, in single precision: frame 0
// fixes the exposure, then the asked frames.
constexpr const char* kNumpyRender = R"(
import sys, numpy as np
f32 = np.float32
pts = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 4)
W, H, frames, style = (int(v) for v in sys.argv[2:6])
wanted = [int(v) for v in sys.argv[6].split(',')]
x, y, z = pts[:, 0].copy(), pts[:, 1].copy(), pts[:, 2].copy()
b = (pts[:, 3] / f32(255)).astype(f32)
n = len(x)
step = 1 if n < 100000 else n // 100000
def pct(a, q):
    s = np.sort(a[::step])
    return s[int(f32(len(s) - 1) * f32(q))]
ref = pct(b, 0.92)
if not ref > f32(1e-4): ref = f32(1e-4)
w = np.power(np.clip(b / ref, f32(0.03), f32(1.6)), f32(1.2)).astype(f32)
lo = np.array([pct(x, 0.02), pct(y, 0.02), pct(z, 0.02)], dtype=f32)
hi = np.array([pct(x, 0.98), pct(y, 0.98), pct(z, 0.98)], dtype=f32)
centre = (lo + hi) / f32(2)
d = hi - lo
radius = f32(0.55) * np.sqrt(f32(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]))
foc = (f32(W) / f32(2)) / f32(0.5773502)
def box(a, axis):
    k = np.ones(5, dtype=np.float64)
    num = np.apply_along_axis(lambda r: np.convolve(r, k, mode='same'), axis, a.astype(np.float64))
    cnt = np.apply_along_axis(lambda r: np.convolve(r, k, mode='same'), axis, np.ones_like(a, dtype=np.float64))
    return (num / cnt).astype(f32)
out = open(sys.argv[7], 'wb')
k = f32(0.38)
for L in sorted(set([0] + wanted)):
    th = f32(f32(L) / f32(frames)) * f32(6.283185)
    cam = np.array([centre[0] + radius * np.cos(th), centre[1] + radius * np.sin(th),
                    centre[2] + radius * (f32(0.55) + f32(0.12) * np.sin(th))], dtype=f32)
    F = centre - cam
    F = F / np.sqrt(f32(F[0] * F[0] + F[1] * F[1] + F[2] * F[2]))
    S = np.sqrt(f32(F[0] * F[0] + F[1] * F[1]))
    right = np.array([F[1] / S, -F[0] / S], dtype=f32)
    up = np.array([-F[0] * F[2] / S, -F[1] * F[2] / S, S], dtype=f32)
    px, py, pz = x - cam[0], y - cam[1], z - cam[2]
    depth = F[0] * px + F[1] * py + F[2] * pz
    with np.errstate(all='ignore'):
        u = (right[0] * px + right[1] * py) * foc / depth + f32(W / 2)
        v = f32(H / 2) - (up[0] * px + up[1] * py + up[2] * pz) * foc / depth
    ok = (depth >= 0.5) & (u >= 0) & (u < W) & (v >= 0) & (v < H)
    light = np.clip(f32(10) / depth[ok], f32(0.1), f32(1.8)) * w[ok]
    acc = np.zeros(W * H, dtype=f32)
    np.add.at(acc, v[ok].astype(np.int64) * W + u[ok].astype(np.int64), light.astype(f32))
    if L == 0:
        lit = np.sort(acc[acc > 1e-6])
        if len(lit):
            p99 = lit[int(f32(len(lit) - 1) * f32(0.99))]
            if p99 > 1e-6 and f32(0.38) * f32(4.95) / p99 < f32(0.38):
                k = f32(0.38) * f32(4.95) / p99
    if L not in wanted: continue
    t = (f32(1) - np.exp(-k * acc)).reshape(H, W).astype(f32)
    glow = box(box(t, 1), 0)
    val = np.clip(t + f32(0.3) * glow, 0, 1).astype(f32)
    if style == 1:
        rgb = np.stack([np.clip(val ** 3, 0, 1), np.clip(val ** f32(1.6), 0, 1), np.clip(val ** f32(0.65), 0, 1)], axis=2)
    else:
        rgb = np.stack([val, val, val], axis=2)
    out.write((rgb * f32(255)).astype(np.uint8).tobytes())
)";

// Renders the same points with both implementations and compares frame 0, which sets the exposure,
// and frame 11, which has to reuse it from another camera position.
TEST(CinemaRender, AgreesWithNumpyWriting) {
    TempDir dir;
    const PointCloud cloud = room(30000);
    std::string points;
    for (int64_t i = 0; i < cloud.count(); ++i) {
        // Four floats per point, x, y, z and the raw intensity, as the script's reshape(-1, 4)
        // expects; the script divides by 255 itself.
        const float v[4] = {cloud.x[size_t(i)], cloud.y[size_t(i)], cloud.z[size_t(i)], float(cloud.intensity[size_t(i)])};
        points.append(reinterpret_cast<const char*>(v), sizeof v);
    }
    writeFile(dir.file("pts.f32"), points);
    const int64_t handle = CloudStore::add(cloud);  // through the C interface
    const int W = 160, H = 90, frames = 30;
    const std::vector<int> wanted{0, 11};
    for (int style : {1, 0}) {
        SCOPED_TRACE(style);
        ASSERT_EQ(doduz_cinema_render(handle, dir.file("c.rgb").c_str(), style, frames, W, H), 0);
        EXPECT_EQ(Progress::get(), 1.0);
        const auto peer = runPython(kNumpyRender,
                                    {dir.file("pts.f32"), std::to_string(W), std::to_string(H), std::to_string(frames),
                                     std::to_string(style), "0,11", dir.file("n.rgb")},
                                    "python3-numpy");
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        const std::string ours = readFile(dir.file("c.rgb")), theirs = readFile(dir.file("n.rgb"));
        const size_t frame = size_t(W) * H * 3;
        ASSERT_EQ(theirs.size(), wanted.size() * frame);
        for (size_t j = 0; j < wanted.size(); ++j) {
            size_t off = 0, lit = 0;
            for (size_t p = 0; p < frame; ++p) {
                // The renderer's file holds all 30 frames but the peer's only the wanted ones, so
                // frame 11 is at 11 * frame in ours and at 1 * frame in theirs.
                const int a = uint8_t(ours[size_t(wanted[j]) * frame + p]), b = uint8_t(theirs[j * frame + p]);
                off += std::abs(a - b) > 1;
                lit += a > 0;
            }
            // A difference of 1 is passed over as rounding. Of the 160 * 90 * 3 = 43200 bytes in a
            // frame, at most 43 may differ by more, which leaves room for points that fall on the
            // other side of a pixel border.
            EXPECT_LE(double(off), 0.001 * double(frame)) << "frame " << wanted[j];
            EXPECT_GT(lit, frame / 4) << "frame " << wanted[j];  // a picture, not a black frame
        }
        // Frames differ: the camera moves.
        EXPECT_NE(ours.substr(0, frame), ours.substr(11 * frame, frame));
    }
}

// The viewer's video: 288 frames at 1280 x 720 encoded by ffmpeg as the
// viewer does, counted by ffprobe.
TEST(CinemaRender, FfmpegEncodesTheFrames) {
    TempDir dir;
    const std::string raw = dir.file("orbit.rgb"), video = dir.file("orbit.mp4");
    ASSERT_EQ(doduz_cinema_render(CloudStore::add(room(3000)), raw.c_str(), 1, 288, 1280, 720), 0);
    // 288 frames of 1280 * 720 * 3 = 2764800 bytes each.
    EXPECT_EQ(std::filesystem::file_size(raw), 796262400u);
    // Raw video carries no header, so the pixel format, size and rate must be given before -i.
    // They have to match the render call, or ffmpeg would cut the frames in the wrong places.
    const auto enc = runPeer({"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                              "1280x720", "-r", "24", "-i", raw, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                              "yuv420p", video},
                             "ffmpeg");
    // Removed before the exit code is checked, because a failing ASSERT leaves the test at once
    // and nearly 800 MB are no longer needed.
    std::filesystem::remove(raw);
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    const auto probe = runPeer({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames,width,height", "-of", "csv=p=0", video},
                               "ffmpeg");
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    // -count_frames makes ffprobe decode the stream and count, so 288 means that each rendered
    // frame came through the encoder.
    EXPECT_EQ(probe.out, "1280,720,288\n");
}

}  // namespace
}  // namespace talvex
