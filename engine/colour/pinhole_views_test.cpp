// Pinhole views of fisheye pictures against OpenCV's fisheye undistortion,
// and of panoramas against the pattern's own projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/colour/image_colorizer.h"
#include "engine/colour/test_pictures.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::readFile;
using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;

// OpenCV's fisheye map for the same K, D, view rotation and new K, then a
// nearest-neighbour remap; the view is the picture as the calibration sees it.
// OpenCV centres pixel i on i where the calibration has it cover [i, i + 1):
// its principal point is half a pixel less.
const char* kOpenCvPeer = R"PY(
import sys
import numpy as np, cv2
raw, w, h, landscape, fx, fy, cx, cy, k1, k2, k3, k4, n, f = sys.argv[1:15]
R = np.array([float(v) for v in sys.argv[15:24]]).reshape(3, 3)
w, h, n = int(w), int(h), int(n)
img = np.fromfile(raw, dtype=np.uint8).reshape(h, w, 3)
if landscape == '1':  # stored landscape, read as the portrait view
    img = np.ascontiguousarray(img[:, ::-1].transpose(1, 0, 2))
K = np.array([[float(fx), 0, float(cx) - 0.5], [0, float(fy), float(cy) - 0.5], [0, 0, 1]])
D = np.array([float(k1), float(k2), float(k3), float(k4)])
P = np.array([[float(f), 0, n / 2], [0, float(f), n / 2], [0, 0, 1]])
m1, m2 = cv2.fisheye.initUndistortRectifyMap(K, D, R, P, (n, n), cv2.CV_32FC1)
out = cv2.remap(img, m1, m2, cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
out.tofile(raw + '.cv')
)PY";

// Seventeen significant digits are enough for a double to survive the trip through text, so the
// Python side computes with exactly the values used here.
std::string num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// Each case cuts the same view twice, once through undistortToPinhole and once through the OpenCV
// script, and counts the pixels whose three bytes agree. The calibration stays 300 x 400
// throughout; what changes is the view rotation and whether the picture is stored upright or lying
// on its side.
TEST(PinholeViews, FisheyeAgainstOpenCv) {
    TempDir dir;
    struct Case {
        const char* name;
        int storedW, storedH;
        std::optional<Mat3> virtualToCam;
    };
    // The rotation vectors are in radians: 0.52 is about 30 degrees and 0.17 about 10. The last
    // case stores 400 x 300 pixels against a 300 x 400 calibration, so the portrait rule has to
    // turn the lookup.
    const Case cases[] = {
        {"along the axis", 300, 400, std::nullopt},
        {"turned 30 degrees about y and 10 about x", 300, 400, expSO3({0.17, 0.52, 0})},
        {"landscape stored, portrait calibration", 400, 300, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pic = testpics::pattern(c.storedW, c.storedH, 3);
        const auto jpeg = testpics::encode(pic, 95);
        const auto decoded = ImageColorizer::decode(jpeg);
        ASSERT_TRUE(decoded);
        CameraCalibration cal;
        cal.width = 300;
        cal.height = 400;
        // Unequal focal lengths and an off-centre principal point make swapped axes show up as
        // differing pixels. The fractions matter as well: 198.7 floors to row 198 but would round
        // to 199.
        cal.fx = 95;
        cal.fy = 96;
        cal.cx = 151.3;
        cal.cy = 198.7;
        cal.k1 = 0.04;
        cal.k2 = -0.012;
        cal.k3 = 0.003;
        cal.k4 = -0.0004;
        const int64_t n = 240;
        // A view of 100 degrees over 240 pixels gives f = 120 / tan(50 degrees), about 100.7. The
        // script gets this focal length from the view itself, so both sides use the same one.
        const auto view = ImageColorizer::undistortToPinhole(jpeg, cal, n, 100, c.virtualToCam);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->rgb.size(), size_t(n * n * 3));
        EXPECT_NEAR(view->focal, 120 / std::tan(50 * M_PI / 180), 1e-9);

        const std::string raw = dir.file("pic.rgb");
        // The script reads the decoded pixels, not the JPEG, so a difference between two JPEG
        // decoders cannot count as a difference in projection.
        writeFile(raw, std::string(decoded->rgb.begin(), decoded->rgb.end()));
        // OpenCV's R takes view rays into the camera the other way round.
        const Mat3 R = c.virtualToCam ? c.virtualToCam->transpose() : Mat3::identity();
        // The order is fixed by the script, which unpacks fourteen scalars from sys.argv[1:15] and
        // reads the nine rotation entries after them. An argument added here has to shift both
        // slices there.
        std::vector<std::string> args = {raw, std::to_string(c.storedW), std::to_string(c.storedH),
                                         c.storedW > c.storedH ? "1" : "0", num(cal.fx), num(cal.fy), num(cal.cx),
                                         num(cal.cy), num(cal.k1), num(cal.k2), num(cal.k3), num(cal.k4),
                                         std::to_string(n), num(view->focal)};
        // Row by row, as the script's reshape(3, 3) expects; the other order would hand it the
        // transposed rotation.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) args.push_back(num(R(i, j)));
        const auto peer = runPython(kOpenCvPeer, args, "python3-opencv python3-numpy");
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        const std::string cv = readFile(raw + ".cv");
        ASSERT_EQ(cv.size(), view->rgb.size());
        int64_t same = 0, black = 0;
        // A pixel counts as equal when its three bytes match exactly. The black count is printed
        // to help read a result and takes no part in the verdict.
        for (int64_t p = 0; p < n * n; ++p) {
            same += std::memcmp(cv.data() + 3 * p, view->rgb.data() + 3 * p, 3) == 0;
            black += view->rgb[size_t(3 * p)] == 0 && view->rgb[size_t(3 * p + 1)] == 0 && view->rgb[size_t(3 * p + 2)] == 0;
        }
        std::printf("[ pinhole ] %s: %.4f %% equal to OpenCV, %lld black\n", c.name, 100.0 * double(same) / double(n * n),
                    (long long)black);
        // Of the 57600 pixels at most 57 may differ. That leaves room for positions so close to a
        // pixel's edge that the two computations fall on different sides of it.
        EXPECT_GE(double(same) / double(n * n), 0.999);
    }
}

TEST(PinholeViews, FisheyeEdgeCases) {
    const auto pic = testpics::pattern(64, 48, 2);
    const auto jpeg = testpics::encode(pic, 100, TJSAMP_444);
    const auto decoded = ImageColorizer::decode(jpeg);
    CameraCalibration cal;
    cal.width = 64;
    cal.height = 48;
    // The column 32.9 tells flooring from rounding: it must read column 32, where rounding would
    // read 33.
    cal.fx = cal.fy = 20;
    cal.cx = 32.9;
    cal.cy = 25.0;  // on a pixel's edge: the pixel starting there
    // 90 degrees over 1000 pixels: f = 500; the centre copies the pixel holding
    // (cx, cy), (32, 25).
    const auto v = ImageColorizer::undistortToPinhole(jpeg, cal, 1000, 90);
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->focal, 500, 1e-9);
    // View pixel (500, 500) lies on the axis: a and b are 0, the radius is 0, the scale s is taken
    // as 0, and so u and v are exactly cx and cy. Both indices are row times width plus column,
    // times three bytes.
    const size_t centre = (500u * 1000u + 500u) * 3, source = (25u * 64u + 32u) * 3;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(v->rgb[centre + size_t(c)], decoded->rgb[source + size_t(c)]);
    // Turned so far (137 degrees) that no ray of a 60-degree view points ahead: all black.
    const auto away = ImageColorizer::undistortToPinhole(jpeg, cal, 50, 60, expSO3({0, 2.4, 0}));
    // The corner rays of a 60-degree view lie about 39 degrees off its axis, so after the turn
    // they are still some 98 degrees from straight ahead. The loop skips such pixels and leaves
    // them at zero, and the call returns a view, not nullopt.
    ASSERT_TRUE(away);
    EXPECT_TRUE(std::all_of(away->rgb.begin(), away->rgb.end(), [](uint8_t b) { return b == 0; }));
    // A half turn reads the picture turned.
    cal.flip180 = true;
    // The calibration is 64 x 48, so a half turn sends (32, 25) to (63 - 32, 47 - 25) = (31, 22).
    const auto flipped = ImageColorizer::undistortToPinhole(jpeg, cal, 1000, 90);
    const size_t turned = ((47u - 25u) * 64u + (63u - 32u)) * 3;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(flipped->rgb[centre + size_t(c)], decoded->rgb[turned + size_t(c)]);
    // Size 0 and undecodable bytes.
    EXPECT_TRUE(ImageColorizer::undistortToPinhole(jpeg, cal, 0, 90)->rgb.empty());
    // Bytes that do not decode give no view at all, whereas size 0 above gives a view with no
    // pixels.
    EXPECT_FALSE(ImageColorizer::undistortToPinhole(std::vector<uint8_t>{1, 2, 3}, cal, 10, 90));
}

// A panorama whose pixel (column i, row j) holds smooth functions of i and j.
struct Panorama {
    // Red depends on the column alone and green on the row alone, so the colour read at a view
    // pixel tells which source position was sampled.
    int w, h;
    // One full sine period across the width, so the left and right edges meet without a step.
    // Values stay between 28 and 228 and need no clamping.
    static double red(double i, int w) { return 128 + 100 * std::sin(2 * M_PI * i / w); }
    // Half a cosine period, falling from 228 at the top towards 28 at the bottom, so a green value
    // belongs to one height.
    static double green(double j, int h) { return 128 + 100 * std::cos(M_PI * j / h); }
    testpics::Picture picture() const {
        testpics::Picture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                uint8_t* q = p.at(i, j);
                q[0] = uint8_t(std::lround(red(i, w)));
                q[1] = uint8_t(std::lround(green(j, h)));
                // Blue is constant, so it must come back as 77 wherever the sample falls.
                q[2] = 77;
            }
        return p;
    }
};

TEST(PinholeViews, PanoramaAgainstItsPattern) {
    const Panorama pano{720, 360};
    const auto jpeg = testpics::encode(pano.picture(), 100, TJSAMP_444);
    CameraCalibration cal;
    cal.model = CameraCalibration::Model::equirect;
    cal.width = 720;
    cal.height = 360;
    struct Case {
        const char* name;
        Mat3 Q;
    };
    // Looking down by 1.4 radians (80 degrees) with a half angle of 40 brings the lower pole into
    // the view, where the longitude runs through the whole width.
    const Case cases[] = {{"ahead", Mat3::identity()},
                          {"turned 70 degrees and raised 20", expSO3({0, 1.22, 0}).mul(expSO3({-0.35, 0, 0}))},
                          {"looking down", expSO3({1.4, 0, 0})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t n = 120;
        const auto rgb = ImageColorizer::equirectToPinhole(jpeg, cal, c.Q, n, 80);
        ASSERT_TRUE(rgb);
        // equirectToPinhole returns bytes without a focal length, so it is worked out again here:
        // 60 / tan(40 degrees), about 71.5.
        const double f = double(n) / (2 * std::tan(40 * M_PI / 180));
        int64_t close = 0, total = 0;
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x) {
                const Vec3 d = c.Q.apply({(double(x) - n / 2.0) / f, (double(y) - n / 2.0) / f, 1});
                // Longitude 0 falls in the middle: the ray (0, 0, 1) gives u = 360 and v = 180. An
                // angle of exactly pi gives 720, which the next line folds back to column 0.
                double u = (std::atan2(d.x, d.z) / (2 * M_PI) + 0.5) * 720;
                if (u >= 720) u -= 720;
                const double v = (0.5 - std::asin(d.y / norm(d)) / M_PI) * 360;
                if (u > 718 || v > 358) continue;  // the wrap column and the last row
                const uint8_t* px = &(*rgb)[size_t((y * n + x) * 3)];
                ++total;
                // The pattern changes by at most about 0.87 levels per pixel, so 3 levels leave
                // room for rounding, JPEG loss and interpolation.
                close += std::fabs(px[0] - Panorama::red(u, 720)) <= 3 && std::fabs(px[1] - Panorama::green(v, 360)) <= 3 &&
                         std::abs(px[2] - 77) <= 2;
            }
        // Keeps the share below meaningful: the skipped border positions may take less than a
        // tenth of the 14400 pixels.
        EXPECT_GT(total, n * n * 9 / 10);
        EXPECT_GE(double(close) / double(total), 0.99);
    }
    // The identity on a 2400 x 1200 panorama: the centre samples (1200, 600).
    testpics::Picture big{2400, 1200, std::vector<uint8_t>(2400u * 1200u * 3, 10)};
    // A red patch around the centre that climbs by 10 per column and 1 per row. A sample one
    // column off would miss the expected value by 10, more than the tolerance of 4.
    for (int j = 598; j <= 602; ++j)
        for (int i = 1198; i <= 1202; ++i) big.at(i, j)[0] = uint8_t(100 + (i - 1198) * 10 + (j - 598));
    cal.width = 2400;
    cal.height = 1200;
    const auto centre = ImageColorizer::equirectToPinhole(testpics::encode(big, 100, TJSAMP_444), cal, Mat3::identity(), 10, 60);
    ASSERT_TRUE(centre);
    // Pixel (5, 5) of the 10 x 10 view looks along (0, 0, 1), hence u = 1200 and v = 600, where
    // the patch holds 100 + 2 * 10 + 2 = 122.
    EXPECT_NEAR((*centre)[(5 * 10 + 5) * 3], 100 + 20 + 2, 4);
    // Not a panorama: none, without decoding.
    CameraCalibration fisheye;
    EXPECT_FALSE(ImageColorizer::equirectToPinhole(jpeg, fisheye, Mat3::identity(), 10, 60));
    // Size 0 on a real panorama is a success with no bytes, unlike the refusal above.
    EXPECT_TRUE(ImageColorizer::equirectToPinhole(jpeg, cal, Mat3::identity(), 0, 60)->empty());
}

}  // namespace
}  // namespace talvex
