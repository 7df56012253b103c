// The colour pictures of the scan simulator through the decoder, the bag
// message reader, the sharpness score and the culling, each against a peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "engine/colour/image_colorizer.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"
#include "testing/scansim/scansim.h"

namespace talvex {
namespace {

using quarlis::testing::PeerRun;
using quarlis::testing::readFile;
using quarlis::testing::runPeer;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;

// For every message of the image bag: its serialised bytes and rosbag's own
// reading of its data, PIL's decoding, and the sharpness score computed with
// numpy from PIL's pixels by the score's published steps.
const char* kFramesPeer = R"PY(
import sys
import numpy as np
import rosbag
from PIL import Image
bag_path, out = sys.argv[1], sys.argv[2]
raw = rosbag.Bag(bag_path).read_messages(raw=True)
for i, ((topic, r, t), (_, msg, _)) in enumerate(zip(raw, rosbag.Bag(bag_path).read_messages())):
    base = '%s/%03d' % (out, i)
    open(base + '.msg', 'wb').write(r[1])
    open(base + '.jpg', 'wb').write(msg.data)
    im = np.asarray(Image.open(base + '.jpg').convert('RGB')).astype(np.int64)
    open(base + '.pil', 'wb').write(im.astype(np.uint8).tobytes())
    h, w = im.shape[:2]
    xs, ys = np.arange(160), np.arange(160)
    if w > h:  # landscape: the square view is the picture turned a quarter counter-clockwise
        tx, ty = xs * h // 160, ys * w // 160
        view = im[tx[None, :], (w - 1 - ty)[:, None]]
    else:
        tx, ty = xs * w // 160, ys * h // 160
        view = im[ty[:, None], tx[None, :]]
    g = (77 * view[..., 0] + 150 * view[..., 1] + 29 * view[..., 2]) >> 8
    c = g[1:-1, 1:-1]
    L = 4 * c - g[:-2, 1:-1] - g[2:, 1:-1] - g[1:-1, :-2] - g[1:-1, 2:]
    n = 158 * 158
    v = max(0.0, float((L * L).sum()) / n - (float(L.sum()) / n) ** 2)
    b = float((c >= 250).sum()) / 25600
    score = v * 0.01 if b > 0.75 else v * (1 - b)
    print(i, topic, msg.header.seq, '%.17g' % msg.header.stamp.to_sec(), '%.17g' % score)
)PY";

// One line of the peer's output, tied to the files it wrote for that message: base is their shared
// path without extension, so base + ".msg", ".jpg" and ".pil" belong together.
struct BagFrame {
    std::string base, topic;
    int seq = 0;
    double stamp = 0, numpyScore = 0;
};

// Generates a short scan, lets the Python peer take its image bag apart, then sends the same bytes
// through ImageColorizer step by step. The loop over the frames also collects the pictures and
// scores that the blur and culling checks after it need.
TEST(SimulatorFrames, DecodeExtractScoreAndCullAgainstPeers) {
    TempDir dir;
    quarlis::scansim::ScanSimOptions o;
    o.durationSeconds = 3;
    o.restStartSeconds = 0.2;
    o.restEndSeconds = 0.2;
    o.pointsPerSweep = 200;
    o.cameras.enabled = o.cameras.left = true;
    o.cameras.rate = 2;
    o.cameras.blurFrames = {2, 5};
    o.cameras.blurSeconds = 0.2;
    o.cameras.cast = {1.25, 1.0, 0.8};
    o.cameras.clockOffset = 0.25;
    const auto scan = quarlis::scansim::generateScan(dir.path(), o);
    ASSERT_TRUE(scan.ok) << scan.error;
    // Two pictures a second over 3 s, both ends counted, are seven per camera (seq 0 to 6), so two
    // cameras give 14.
    ASSERT_EQ(scan.images, 14);

    // The peer opens its output files in this folder without creating it, so it has to exist
    // before the run.
    std::filesystem::create_directories(dir.file("frames"));
    const PeerRun peer = runPython(kFramesPeer, {scan.imageBagPath, dir.file("frames")},
                                   "python3-rosbag python3-pil python3-numpy");
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    std::vector<BagFrame> frames;
    std::istringstream lines(peer.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        BagFrame b;
        int index = 0;
        std::string stamp, score;
        f >> index >> b.topic >> b.seq >> stamp >> score;
        // Rebuilds the peer's '%03d' name: index 7 gives 007 and 12 gives 012. This padding holds
        // up to index 99.
        b.base = dir.file("frames/" + std::string(index < 10 ? "00" : "0") + std::to_string(index));
        b.stamp = parseDouble(stamp).value_or(-1);
        // -1 marks an unreadable score. The peer can't print it itself, as its variance is held at
        // 0 or above and 1 - b stays positive.
        b.numpyScore = parseDouble(score).value_or(-1);
        frames.push_back(b);
    }
    ASSERT_EQ(frames.size(), 14u);

    std::vector<ImageColorizer::Frame> list;
    std::map<std::string, std::map<int, double>> scores;
    for (const BagFrame& b : frames) {
        SCOPED_TRACE(b.base);
        const std::string msg = readFile(b.base + ".msg"), jpg = readFile(b.base + ".jpg");
        // The span only views the string's bytes, so msg and jpg must outlive whatever is made
        // from it.
        const auto bytes = [](const std::string& s) {
            return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        };
        // The message reader gives exactly rosbag's picture bytes.
        const auto extracted = ImageColorizer::extractJPEG(bytes(msg));
        ASSERT_TRUE(extracted);
        EXPECT_EQ(std::string(extracted->begin(), extracted->end()), jpg);
        const std::string cam = ImageColorizer::cameraName(b.topic);
        EXPECT_EQ(b.topic, "/doduz/camera_" + cam + "/compressed");
        // Header stamps on the device clock, moved by the camera's offset.
        EXPECT_NEAR(b.stamp, o.startTime + 0.5 * b.seq + 0.25, 1e-6);

        const auto d = ImageColorizer::decode(bytes(jpg));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->w, 160);  // a portrait calibration, stored landscape
        EXPECT_EQ(d->h, 120);
        const std::string ppm = b.base + ".ppm";
        ASSERT_EQ(runPeer({"djpeg", "-ppm", "-outfile", ppm, b.base + ".jpg"}, "libjpeg-turbo-progs").exitCode, 0);
        // After the 15 header bytes a P6 file is plain RGB rows, so the rest can be compared with
        // the decoder's buffer byte for byte.
        const std::string djpeg = readFile(ppm);
        const std::string header = "P6\n160 120\n255\n";
        ASSERT_EQ(djpeg.substr(0, header.size()), header);
        EXPECT_TRUE(djpeg.substr(header.size()) == std::string(d->rgb.begin(), d->rgb.end()));
        const std::string pil = readFile(b.base + ".pil");
        ASSERT_EQ(pil.size(), d->rgb.size());
        // PIL may round differently from the decoder, so each channel value may be off by 2. The
        // cast to uint8_t comes first because a plain char above 127 could turn negative.
        int worst = 0;
        for (size_t i = 0; i < pil.size(); ++i) worst = std::max(worst, std::abs(int(uint8_t(pil[i])) - int(d->rgb[i])));
        EXPECT_LE(worst, 2);

        const double score = ImageColorizer::frameQualityScore(bytes(jpg));
        // The tolerance grows with the score, about 5e-7 for a score of 500, and the added 1 keeps
        // it above zero for a score of 0.
        EXPECT_NEAR(score, b.numpyScore, 1e-9 * (1 + b.numpyScore));
        scores[cam][b.seq] = score;

        // The cast (too red, too little blue) is read back by the grey world.
        const auto g = ImageColorizer::neutralGains(*d);
        EXPECT_NEAR(g[0] + g[1] + g[2], 3, 1e-12);
        EXPECT_LT(g[0], g[1]);
        EXPECT_LT(g[1], g[2]);
        // The list needs its own copy of the picture, since jpg ends with this pass of the loop.
        list.push_back({b.stamp, std::make_shared<const Bytes>(jpg.begin(), jpg.end()), cam});
    }
    for (const auto& [cam, s] : scores) {
        SCOPED_TRACE(cam);
        // A blurred frame must score below 80 % of the weaker of its two sharp neighbours. A
        // missing sequence number makes at() throw instead of passing unnoticed.
        EXPECT_LT(s.at(2), 0.8 * std::min(s.at(1), s.at(3)));
        EXPECT_LT(s.at(5), 0.8 * std::min(s.at(4), s.at(6)));
    }
    // Seven frames per camera, three wanted each: windows of two, and the
    // blurred frames lose theirs.
    const auto kept = ImageColorizer::cullFramesByQuality(list, 6);
    // Seven frames in windows of two make four windows, one of them holding a single frame. Two
    // cameras therefore keep eight frames, although six were asked for.
    ASSERT_EQ(kept.size(), 8u);
    for (const auto& f : kept) {
        // Inverts the stamp formula checked above: a frame 1.25 s after the start is (1.25 - 0.25)
        // / 0.5 = 2. Rounding absorbs the floating-point error.
        const int seq = int(std::lround((f.time - o.startTime - 0.25) / 0.5));
        EXPECT_NE(seq, 2) << f.cam;
        EXPECT_NE(seq, 5) << f.cam;
    }
}

}  // namespace
}  // namespace talvex
