/*
 * Checks how a 3D point becomes a pixel in the three lens models, how a LiDAR point enters the
 * camera frame, and how cameras are read from calib.json and calibration.yaml. Projection is
 * tested on hand-computed edge points, then on random points against OpenCV and NumPy run in a
 * Python process. The loading tests write small scan folders or hand JSON text to parse, then
 * compare fields, camera order and log text. Environment variables change how entries are read, so
 * tests that depend on them set them through a scope guard. General rotations are judged by the
 * mapped point, since several rotation vectors can describe one rotation.
 */
#include "engine/colour/camera_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "testing/peers.h"

namespace talvex {
namespace {

using quarlis::testing::runPython;
using quarlis::testing::TempDir;
using quarlis::testing::writeFile;
using Model = CameraCalibration::Model;
using Convention = CameraCalibration::Convention;

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
public:
    // The old value is read before the new one is written, otherwise the destructor would put back
    // the test's own value. A null pointer is passed on as an empty optional, which is how callers
    // ask for an unset variable.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            saved_.emplace_back(name, getEnv(name));
            setEnvVar(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Values go back in the order they were saved, so a name may be listed once per guard: with
    // A=1 and A=2 in one list, the last value restored would be 1, not the outer one. Nested
    // guards work because the inner one ends first.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) setEnvVar(name, value);
    }

private:
    // Name and former value, empty if the variable was not set. The name is held as a string of
    // its own, so the guard does not depend on the caller's pointers.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the lens and the image size; the model stays fisheyeKB and the extrinsics stay zero by the
// struct's defaults. k holds k1 to k4, which multiply theta^3, theta^5, theta^7 and theta^9 in the
// distorted angle.
CameraCalibration kb(double fx, double fy, double cx, double cy, std::array<double, 4> k, int64_t w, int64_t h) {
    CameraCalibration c;
    c.fx = fx;
    c.fy = fy;
    c.cx = cx;
    c.cy = cy;
    c.k1 = k[0];
    c.k2 = k[1];
    c.k3 = k[2];
    c.k4 = k[3];
    c.width = w;
    c.height = h;
    return c;
}

// The projection reads a11, a12 and a22 for this model, not fx and fy; those are set alongside to
// mirror what parse stores. The small non-zero a12 makes a forgotten shear term visible in u. At
// least six coefficients are needed for a pixel to come out.
CameraCalibration polyCam(std::vector<double> poly, double maxAngle = 120) {
    CameraCalibration c;
    c.model = Model::polyFisheye;
    c.poly = std::move(poly);
    c.a11 = c.fx = 1000;
    c.a12 = 2;
    c.a22 = c.fy = 998;
    c.cx = 1750;
    c.cy = 2330;
    c.width = 3504;
    c.height = 4672;
    c.maxIncidentAngle = maxAngle;
    return c;
}

// Focal lengths and principal point stay 0, as this projection uses the image size alone: the full
// turn covers the width and the half turn covers the height.
CameraCalibration equirect(int64_t w, int64_t h) {
    CameraCalibration c;
    c.model = Model::equirect;
    c.width = w;
    c.height = h;
    return c;
}

// Table of points at the borders of each model. Pixel ranges are half-open, so a coordinate of 0
// is inside and one equal to the width or height is outside.
TEST(CameraCalibration, ProjectionCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        CameraCalibration cam;
        Vec3 p;
        std::optional<std::pair<double, double>> f;  // none: not projected
        std::optional<std::pair<int64_t, int64_t>> i;
    };
    // Adding 1e-12 to rho makes X / rho fall just short of 1. At a focal length of 1000 and an
    // angle of pi/2 that moves the pixel by about 1.6e-9, which this tolerance absorbs.
    const double h = 1e-8;  // the models' 1e-12 guard off the axis
    const CameraCalibration k = kb(1000, 1000, 1500.7, 2000.2, {0.1, -0.01, 0.001, -0.0001}, 3000, 4000);
    // Some rows worked out: (0, 1, -0.2) lies about 101 degrees off the axis, under the default
    // limit of 120, so the polynomial model projects it although Z is negative. For equirect,
    // straight behind gives atan2(0, -1) = pi, hence u = 2400, which wraps to 0; -Y gives v =
    // 1200, equal to the height, and there is no wrap for v. The infinite point ends as infinity
    // over infinity, a NaN that the finiteness test rejects.
    const Case cases[] = {
        {"KB behind", k, {0.1, 0.1, -1}, std::nullopt, std::nullopt},
        {"KB in the image plane", k, {1, 0, 0}, std::nullopt, std::nullopt},
        {"KB on the axis: the principal point", k, {0, 0, 1}, std::pair{1500.7, 2000.2}, std::pair{int64_t(1500), int64_t(2000)}},
        {"KB not finite", k, {nan, 0, 1}, std::nullopt, std::nullopt},
        {"KB infinite", k, {inf, 0, 1}, std::nullopt, std::nullopt},
        {"KB right edge accepted", kb(1, 1, 2999.5, 10, {0, 0, 0, 0}, 3000, 4000), {0, 0, 1}, std::pair{2999.5, 10.0},
         std::pair{int64_t(2999), int64_t(10)}},
        {"KB at the width: none", kb(1, 1, 3000, 10, {0, 0, 0, 0}, 3000, 4000), {0, 0, 1}, std::nullopt, std::nullopt},
        {"KB left of the image", kb(1, 1, -0.001, 10, {0, 0, 0, 0}, 3000, 4000), {0, 0, 1}, std::nullopt, std::nullopt},
        {"poly at exactly the limit", polyCam({0, 0, 0, 0, 0, 0}, 90), {1, 0, 0}, std::pair{1000 * std::numbers::pi / 2 + 1750, 2330.0}, std::nullopt},
        {"poly beyond the limit", polyCam({0, 0, 0, 0, 0, 0}, 89.9), {1, 0, 0.001}, std::nullopt, std::nullopt},
        {"poly with five coefficients", polyCam({0, 0, 0, 0, 0}), {0, 0, 1}, std::nullopt, std::nullopt},
        {"poly at the eye", polyCam({0, 0, 0, 0, 0, 0}), {0, 0, 1e-10}, std::nullopt, std::nullopt},
        {"poly behind is projected", polyCam({0, 0, 0, 0, 0, 0}), {0, 1, -0.2},
         std::pair{1750 + 2 * std::acos(-0.2 / std::sqrt(1.04)), 2330 + 998 * std::acos(-0.2 / std::sqrt(1.04))},
         std::nullopt},
        {"equirect ahead", equirect(2400, 1200), {0, 0, 1}, std::pair{1200.0, 600.0}, std::pair{int64_t(1200), int64_t(600)}},
        {"equirect to the right", equirect(2400, 1200), {1, 0, 0}, std::pair{1800.0, 600.0}, std::nullopt},
        {"equirect behind wraps to 0", equirect(2400, 1200), {0, 0, -1}, std::pair{0.0, 600.0}, std::nullopt},
        {"equirect +Y at the top", equirect(2400, 1200), {0, 1, 0}, std::pair{1200.0, 0.0}, std::nullopt},
        {"equirect -Y outside", equirect(2400, 1200), {0, -1, 0}, std::nullopt, std::nullopt},
        {"equirect at the eye", equirect(2400, 1200), {0, 0, 0}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = c.cam.projectF(c.p);
        // An assertion rather than an expectation: the lines below dereference both optionals, so
        // a mismatch has to end the test here.
        ASSERT_EQ(f.has_value(), c.f.has_value());
        if (f) {
            EXPECT_NEAR(f->first, c.f->first, h);
            EXPECT_NEAR(f->second, c.f->second, h);
        }
        const auto i = c.cam.project(c.p);
        // Presence is compared with the fractional result, not with c.i. A row that leaves the
        // integer pixel empty therefore means its value is not checked, not that project gives
        // none.
        EXPECT_EQ(i.has_value(), c.f.has_value());
        if (c.i) {
            EXPECT_EQ(i, c.i);
        }
    }
    // The seventh coefficient multiplies theta^8.
    CameraCalibration seven = polyCam({0, 0, 0, 0, 0, 0, 0.5});
    // At 0.3 radians the term is 0.5 * 0.3^8, about 3.3e-5, or 0.033 pixels at a11 = 1000. A wrong
    // exponent of 7 would give 0.11 pixels, so the two are easily told apart.
    const double theta = 0.3;
    const auto f = seven.projectF({std::sin(theta), 0, std::cos(theta)});
    ASSERT_TRUE(f);
    const double r = theta + 0.5 * std::pow(theta, 8);
    // The fraction repeats the 1e-12 added to rho. Left out, the expected value would be off by
    // about 1e-9, as much as the tolerance itself.
    EXPECT_NEAR(f->first, 1000 * r * (std::sin(theta) / (std::sin(theta) + 1e-12)) + 1750, 1e-9);
}

// The translation is set from the start, so the first half also shows that rotationOnly ignores
// it, and the second half differs by the convention alone.
TEST(CameraCalibration, ExtrinsicConventions) {
    CameraCalibration c;
    c.extrinsicRotation = {0, 0, std::numbers::pi / 2};
    c.extrinsicTranslation = {5, 6, 7};
    const Mat3 Rt = c.R().transpose();
    const Vec3 p{1, 0, 0};
    // Camera-to-LiDAR rotation of +90 degrees about z: LiDAR +x is camera -y.
    const Vec3 only = c.toCamera(p, Rt);
    EXPECT_NEAR(only.x, 0, 1e-12);
    EXPECT_NEAR(only.y, -1, 1e-12);
    c.convention = Convention::rotationTranslation;
    const Vec3 with = c.toCamera(p, Rt);
    // The camera position is subtracted before rotating: (1,0,0) - (5,6,7) = (-4,-6,-7), and the
    // transposed rotation turns this into (-6, 4, -7). Rotating first and subtracting afterwards
    // would give (-5, -7, -7).
    EXPECT_NEAR(with.x, -6, 1e-12);
    EXPECT_NEAR(with.y, 4, 1e-12);
    EXPECT_NEAR(with.z, -7, 1e-12);
}

// A scan folder made of the given files (path -> text).
struct Folder {
    // Must stay declared before scan, whose initialiser calls dir.file: members are initialised in
    // the order of declaration.
    TempDir dir;
    std::string scan;
    // File paths are relative to the temporary directory, not to the scan folder. The scan sits
    // one level down, in site/, so that a test can also place files beside it, such as
    // site/info/calibration.yaml.
    explicit Folder(const std::vector<std::pair<std::string, std::string>>& files) : scan(dir.file("site/scan")) {
        // Created separately because a test may put its files outside the scan folder, which would
        // then not exist.
        std::filesystem::create_directories(scan);
        for (const auto& [path, text] : files) {
            const std::string full = dir.file(path);
            std::filesystem::create_directories(std::filesystem::path(full).parent_path());
            writeFile(full, text);
        }
    }
};

// K is a 3x3 matrix written row by row, so fx, cx, fy and cy are its entries 0, 2, 4 and 5. Only
// two coefficients are given, leaving k3 and k4 at 0, and both image sides are present, so no size
// has to be guessed.
const std::string kbEntry = R"({"K": [1000,0,1500,0,1001,2000,0,0,1], "coeff": [0.1,0.01],
    "extrinsics": {"rotation": [0.1,0.2,0.3], "translation": [1,2,3]}, "image_width": 3000, "image_height": 4000})";

// Camera names and device model from the scanner's calib.json.
TEST(CameraCalibration, CalibrationFileNamesAndModel) {
    const std::string kbE = R"({"camera_model": "kannala_brandt", "K": [1,0,1,0,1,1,0,0,1],
        "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})";
    // Usable only together with a transform matrix for the same camera, since the entry has no
    // extrinsics of its own.
    const std::string kbNoExtrinsic = R"({"K": [1,0,1,0,1,1,0,0,1]})";
    const std::string matrix = R"({"transform_matrix": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    const std::string poly = R"({"camera_model": "PolyFisheye", "poly": [1,2,3,4,5,6], "affine": [1,0,1,2,3],
        "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})";
    // Carries a K as well, to show that a polynomial entry without extrinsics is dropped rather
    // than read as Kannala-Brandt.
    const std::string polyNoExtrinsic = R"({"camera_model": "polyfisheye", "poly": [1,2,3,4,5,6],
        "affine": [1,0,1,2,3], "K": [1,0,1,0,1,1,0,0,1]})";
    struct Case {
        const char* name;
        const char* where;  // file inside the scan folder, nullptr: none
        std::string json;
        std::vector<std::string> cameras;
        std::string model;
    };
    // The expected names are in the order of the result: front and right come ahead of the names
    // that follow alphabetically, so zeta, right, alpha, front becomes front, right, alpha, zeta.
    // Without a model name the first four characters of the serial serve, in upper case: jmk5a1234
    // gives JMK5, while jmk is too short and gives an empty model. Unusable entries, such as the
    // number 3, drop out without affecting their neighbours.
    const Case cases[] = {
        {"cameras in order", "calibration/calib.json",
         R"({"device": {"model": "diz7", "SN": "JMK5xx"}, "camera_info": {"zeta": )" + kbE + R"(, "right": )" + kbE +
             R"(, "alpha": )" + kbE + R"(, "front": )" + kbE + "}}",
         {"front", "right", "alpha", "zeta"}, "DIZ7"},
        {"the file's order does not count", "calibration/calib.json",
         R"({"camera_info": {"right": )" + kbE + R"(, "back": )" + kbE + R"(, "front": )" + kbE + R"(, "aux": )" + kbE +
             "}}",
         {"front", "right", "aux", "back"}, ""},
        {"model from the serial", "calib.json",
         R"({"device": {"SN": "jmk5a1234"}, "camera_info": {"left": )" + kbE + "}}", {"left"}, "JMK5"},
        {"serial too short", "calibration/calib.json",
         R"({"device": {"model": "", "SN": "jmk"}, "camera_info": {"left": )" + kbE + "}}", {"left"}, ""},
        {"extrinsic from the transform matrix, or none", "calibration/calib.json",
         R"({"camera_info": {"front": )" + kbNoExtrinsic + R"(, "left": )" + kbNoExtrinsic +
             R"(}, "out_put": {"front": )" + matrix + "}}",
         {"front"}, ""},
        {"polynomial fisheye needs its extrinsics", "calibration/calib.json",
         R"({"camera_info": {"front": )" + poly + R"(, "left": )" + polyNoExtrinsic + R"(, "right": 3}})", {"front"},
         ""},
        {"no camera_info", "calibration/calib.json", R"({"device": {"model": "DIZ7"}})", {}, ""},
        {"camera_info not an object", "calibration/calib.json", R"({"camera_info": [1]})", {}, ""},
        {"root not an object", "calibration/calib.json", "[1, 2]", {}, ""},
        {"not JSON", "calibration/calib.json", "{oops", {}, ""},
        {"no file", nullptr, "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.where) {
            // Made even when the file goes to the top of the folder, so that row also covers a
            // calibration/ directory that exists but is empty.
            std::filesystem::create_directories(dir.file("calibration"));
            writeFile(dir.file(c.where), c.json);
        }
        const auto cams = CameraCalibration::loadAll(dir.path());
        std::vector<std::string> names;
        for (const auto& cam : cams) {
            names.push_back(cam.name);
            EXPECT_EQ(cam.deviceModel, c.model);
        }
        EXPECT_EQ(names, c.cameras);
        // load must agree with loadAll: it gives a camera exactly when the list is not empty.
        EXPECT_EQ(CameraCalibration::load(dir.path()).has_value(), !c.cameras.empty());
    }
    // The JSON file at the top of the folder is read when calibration/ holds none usable.
    Folder fallback({{"site/scan/calibration/calib.json", "{oops"},
                     {"site/scan/calib.json", R"({"camera_info": {"left": )" + kbEntry + "}}"}});
    ASSERT_EQ(CameraCalibration::loadAll(fallback.scan).size(), 1u);
}

TEST(CameraCalibration, KannalaBrandtEntries) {
    // Both switches are cleared for the whole test, so that values set in the developer's shell
    // cannot change the guessed size or the handling of the legacy extrinsic. The blocks further
    // down override them briefly.
    ScopedEnv clean({{"DODUZ_EAGLE_PAYSAGE", nullptr}, {"DODUZ_CAM_LEGACY", nullptr}});
    // An empty matrix text stands for a camera without a transform matrix and is passed as a null
    // pointer.
    const auto parse = [](const std::string& text, const std::string& matrix = "") {
        const nlohmann::json entry = nlohmann::json::parse(text);
        if (matrix.empty()) return CameraCalibration::parse(entry, nullptr);
        // Kept in a named variable because parse takes its address. The returned calibration holds
        // plain values, so nothing points to m after the lambda returns.
        const nlohmann::json m = nlohmann::json::parse(matrix);
        return CameraCalibration::parse(entry, &m);
    };
    // Read as given: K, coefficients, rotation only.
    const auto c = parse(kbEntry);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->model, Model::fisheyeKB);
    EXPECT_EQ(c->fx, 1000);
    EXPECT_EQ(c->cx, 1500);
    EXPECT_EQ(c->fy, 1001);
    EXPECT_EQ(c->cy, 2000);
    EXPECT_EQ((std::array{c->k1, c->k2, c->k3, c->k4}), (std::array{0.1, 0.01, 0.0, 0.0}));
    // Extrinsics taken from the entry itself give rotationOnly. The translation is still stored,
    // as the next line checks, but toCamera leaves it out.
    EXPECT_EQ(c->convention, Convention::rotationOnly);
    EXPECT_EQ(c->extrinsicTranslation, Vec3(1, 2, 3));
    EXPECT_EQ(c->width, 3000);
    EXPECT_EQ(c->height, 4000);

    // A transform matrix with an identity block and column (0.1, 0, 0).
    const auto m = parse(R"({"K": [1,0,1,0,1,1,0,0,1]})", "[[1,0,0,0.1],[0,1,0,0],[0,0,1,0]]");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->extrinsicRotation, Vec3(0, 0, 0));
    // The matrix maps LiDAR to camera as M p + c, whereas the struct stores the camera's position,
    // t = -M^T c. With an identity M that is (-0.1, 0, 0), and toCamera then gives 1 - (-0.1) =
    // 1.1.
    EXPECT_EQ(m->extrinsicTranslation, Vec3(-0.1, 0, 0));
    EXPECT_EQ(m->convention, Convention::rotationTranslation);
    EXPECT_EQ(m->toCamera({1, 0, 0}, m->R().transpose()), Vec3(1.1, 0, 0));

    // Any rotation: the stored pair gives back the file's mapping M p + c.
    const Mat3 M = expSO3({0.4, -1.1, 2.3});
    // The expected identity is M^T as the stored rotation and -M^T c as the position, so that M (p
    // + M^T c) = M p + c. The three values differ in size and sign, which exposes a swapped axis.
    const Vec3 col{0.3, -0.2, 1.5};
    std::ostringstream text;
    text << "[";
    // Each row gets a fifth element that is text, to show that anything past the fourth column is
    // left alone.
    for (int i = 0; i < 3; ++i)
        text << (i ? "," : "") << "[" << formatShortest(M(i, 0)) << "," << formatShortest(M(i, 1)) << ","
             << formatShortest(M(i, 2)) << "," << formatShortest(col[i]) << ",\"ignored\"]";
    text << ",[0,0,0,1]]";
    const auto g = parse(R"({"K": [1,0,1,0,1,1,0,0,1], "extrinsics": {"rotation": [9,9,9], "translation": [9,9,9]}})",
                         text.str());
    ASSERT_TRUE(g);
    // The origin isolates the translation, since M p vanishes there and the result must be the
    // column itself. The entry's own extrinsics of 9s would throw off these points if they won
    // over the matrix.
    for (const Vec3& p : {Vec3(1, 2, 3), Vec3(-4, 0.5, 7), Vec3(0, 0, 0)}) {
        const Vec3 want = M.apply(p) + col, got = g->toCamera(p, g->R().transpose());
        EXPECT_NEAR(got.x, want.x, 1e-12);
        EXPECT_NEAR(got.y, want.y, 1e-12);
        EXPECT_NEAR(got.z, want.z, 1e-12);
    }
    // Entries that are not numbers read as 0; a short row makes the matrix unusable.
    EXPECT_TRUE(parse(R"({"K": [1,0,1,0,1,1,0,0,1]})", R"([[1,0,0,"x"],[0,1,0,0],[0,0,1,0]])"));
    // The entry has no extrinsics to fall back on, so a matrix with a three-element row leaves it
    // without a pose and parse gives none.
    EXPECT_FALSE(parse(R"({"K": [1,0,1,0,1,1,0,0,1]})", "[[1,0,0],[0,1,0,0],[0,0,1,0]]"));
    EXPECT_FALSE(parse(R"({"K": [1,0,1,0,1,1,0,0], "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})"));
    // Stricter than the transform matrix, where text reads as 0: one quoted number in K rejects
    // the entry, even in the last position.
    EXPECT_FALSE(parse(R"({"K": [1,0,1,0,1,1,0,0,"1"], "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})"));
    EXPECT_FALSE(parse(R"({"K": [1,0,1,0,1,1,0,0,1], "extrinsics": {"rotation": [0,0], "translation": [0,0,0]}})"));

    // The legacy extrinsic is replaced unless asked to keep it.
    const std::string legacy = R"({"K": [1,0,1,0,1,1,0,0,1], "extrinsics": {"rotation": [0.1870044821124045,0.5,0.6],
        "translation": [2.4401329198639417, 1, 1]}})";
    const auto replaced = parse(legacy);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->extrinsicRotation, Vec3(-1.397567, -0.37156, 1.00522));
    // The replacement drops the translation too, so a caller sees zeros here and not the (2.44, 1,
    // 1) of the file.
    EXPECT_EQ(replaced->extrinsicTranslation, Vec3(0, 0, 0));
    EXPECT_EQ(replaced->convention, Convention::rotationOnly);
    {
        // Lives in its own block so that the variable is unset again before the next guard saves
        // and changes it.
        ScopedEnv keep({{"DODUZ_CAM_LEGACY", "1"}});
        EXPECT_EQ(parse(legacy)->extrinsicTranslation, Vec3(2.4401329198639417, 1, 1));
    }
    {
        // The switch is compared with the exact text 1; other words, even true, leave the
        // replacement on.
        ScopedEnv notExactly({{"DODUZ_CAM_LEGACY", "true"}});
        EXPECT_EQ(parse(legacy)->extrinsicTranslation, Vec3(0, 0, 0));
    }

    // The image size, given or guessed.
    struct Size {
        const char* name;
        std::string extra;  // more keys of the entry
        // Value of DODUZ_EAGLE_PAYSAGE for the row; a null pointer leaves it unset.
        const char* paysage;
        int64_t width, height;
    };
    // Left without its closing brace so that each row can append keys; the brace is added at the
    // parse call. The principal point is (2000, 1500), wider than high, which is what allows the
    // landscape guess.
    const std::string base = R"({"K": [1,0,2000,0,1,1500,0,0,1], "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]})";
    // A missing side is filled in separately from the other one: with the width given as 3000 the
    // height still becomes 3000 from the 4000 x 3000 guess. Fractions are cut toward zero, so
    // 3000.9 gives 3000 and -2.7 gives -2, with no check on the sign. 18446744073709551615 is 2^64
    // - 1, too large for int64_t, and counts as missing just like text does.
    const Size sizes[] = {
        {"landscape guess", "", nullptr, 4000, 3000},
        {"one side given", R"(, "image_width": 3000)", nullptr, 3000, 3000},
        {"guess turned off", "", "0", 3000, 4000},
        {"switch not exactly 0", "", "no", 4000, 3000},
        {"both given: never landscape", R"(, "image_width": 100, "image_height": 50)", nullptr, 100, 50},
        {"numbers truncated", R"(, "image_width": 3000.9, "image_height": -2.7)", nullptr, 3000, -2},
        {"beyond 64 bits is missing", R"(, "image_width": 1e300, "image_height": 18446744073709551615)", nullptr, 4000,
         3000},
        {"not a number is missing", R"(, "image_width": "3000", "image_height": 7)", nullptr, 4000, 7},
    };
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.name);
        // Created anew for each row and undone at the end of the iteration, so no row inherits the
        // switch of the one before.
        ScopedEnv env({{"DODUZ_EAGLE_PAYSAGE", s.paysage}});
        const auto cam = parse(base + s.extra + "}");
        ASSERT_TRUE(cam);
        EXPECT_EQ(cam->width, s.width);
        EXPECT_EQ(cam->height, s.height);
    }
    // Portrait principal point: no landscape guess.
    const auto portrait = parse(R"({"K": [1,0,1500,0,1,2000,0,0,1], "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})");
    EXPECT_EQ(portrait->width, 3000);
    EXPECT_EQ(portrait->height, 4000);
}

TEST(CameraCalibration, PolynomialEntries) {
    const auto parse = [](const std::string& text) {
        return CameraCalibration::parse(nlohmann::json::parse(text), nullptr);
    };
    // The affine list is read as a11, a12, a22, cx, cy. Surplus values are there on purpose:
    // coefficients 7 and 8 and the sixth affine number must be dropped, and the odd capitals in
    // the model name must not matter.
    const auto c = parse(R"({"camera_model": "POLYfisheye", "poly": [1,2,3,4,5,6,7,8], "affine": [900,1,901,1700,2300,9],
        "extrinsics": {"rotation": [0.1,0.2,0.3], "translation": [0.01,0.02,0.03]}, "max_incident_angle": 100,
        "image_width": 1000.5})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->model, Model::polyFisheye);
    EXPECT_EQ(c->poly, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ((std::array{c->a11, c->a12, c->a22, c->cx, c->cy, c->fx, c->fy}),
              (std::array{900.0, 1.0, 901.0, 1700.0, 2300.0, 900.0, 901.0}));
    // Unlike a Kannala-Brandt entry, whose own extrinsics give rotationOnly, a polynomial entry
    // makes its translation count.
    EXPECT_EQ(c->convention, Convention::rotationTranslation);
    EXPECT_EQ(c->maxIncidentAngle, 100);
    // Differs from the Kannala-Brandt entries, where a fractional size is truncated: here 1000.5
    // is ignored and the default used.
    EXPECT_EQ(c->width, 3504);  // not an integer
    EXPECT_EQ(c->height, 4672);
    // Five coefficients: read as Kannala-Brandt, which needs K.
    EXPECT_FALSE(parse(R"({"camera_model": "polyfisheye", "poly": [1,2,3,4,5], "affine": [1,0,1,2,3],
        "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})"));
    const auto asKb = parse(R"({"camera_model": "polyfisheye", "poly": [1,2,3,4,5], "affine": [1,0,1,2,3],
        "K": [1,0,1,0,1,1,0,0,1], "extrinsics": {"rotation": [0,0,0], "translation": [0,0,0]}})");
    ASSERT_TRUE(asKb);
    // K holds nine numbers in this entry, so the fallback succeeds where the one before it failed;
    // the polynomial and affine values play no part.
    EXPECT_EQ(asKb->model, Model::fisheyeKB);
    // No extrinsics: rejected, even with a K to fall back on.
    EXPECT_FALSE(parse(R"({"camera_model": "polyfisheye", "poly": [1,2,3,4,5,6], "affine": [1,0,1,2,3],
        "K": [1,0,1,0,1,1,0,0,1]})"));
}

TEST(CameraCalibration, FlipRule) {
    // The three cameras share one entry, so a difference in flip180 can come only from the
    // camera's name or the device.
    const std::string cams = R"("camera_info": {"front": )" + kbEntry + R"(, "left": )" + kbEntry + R"(, "right": )" +
                             kbEntry + "}";
    struct Case {
        const char* name;
        std::string device;
        const char* flip;  // DODUZ_EAGLE_FLIP
        std::vector<bool> flipped;  // front, left, right
    };
    // For JMK1 the front and right images are turned and the left one is not. Setting the variable
    // to 0 is what turns this off; the word false does not. The serial JMK1-0042 counts through
    // its first four characters.
    const Case cases[] = {
        {"lower-case model", R"({"model": "jmk1"})", nullptr, {true, false, true}},
        {"model from the serial", R"({"SN": "JMK1-0042"})", nullptr, {true, false, true}},
        {"turned off", R"({"model": "JMK1"})", "0", {false, false, false}},
        {"any other text still flips", R"({"model": "JMK1"})", "false", {true, false, true}},
        {"another model", R"({"model": "DIZ7"})", nullptr, {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"DODUZ_EAGLE_FLIP", c.flip}});
        Folder f({{"site/scan/calibration/calib.json", R"({"device": )" + c.device + ", " + cams + "}"}});
        const auto all = CameraCalibration::loadAll(f.scan);
        // Must stop the test on a wrong count, as the loop below indexes three cameras in the
        // order front, left, right.
        ASSERT_EQ(all.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].flip180, c.flipped[i]) << all[i].name;
    }
}

// A calibration.yaml of the other scanner layout: cameras "left" and "right".
std::string yaml(bool right = true, const std::string& a11 = "1000.5") {
    // The left block is deliberately uneven: its list runs over several lines, a blank line splits
    // the lens values, and image_height is absent. The a11 text can be replaced to spoil the left
    // camera alone.
    std::string text = R"(%YAML:1.0
lidar_leftcamera:
   rows: 4
   data: [ 1, 0, 0, 0.1,
      0, 1, 0, 0.2, 0, 0, 1, 0.3,
      0, 0, 0, 1 ]
fisheye_left:
   A11: )" + a11 + R"(
   A12: 0.5
   A22: 999.5
   u0: 1752
   v0: 2336

   k2: -0.01
   k3: 0.002
   k4: 0
   k5: 0
   k6: 0
   k7: 1e-6
   image_width: 3504.7
   maxIncidentAngle: 95
)";
    // The right matrix has 12 numbers and no fourth row, while the left has 16; both forms must be
    // accepted. Its rotation is a quarter turn about Z, and it has no maxIncidentAngle, so the
    // default applies.
    if (right)
        text += R"(lidar_rightcamera:
   data: [ 0, -1, 0, 0.5, 1, 0, 0, 0, 0, 0, 1, 0 ]
fisheye_right:
   A11: 1001
   A12: 0
   A22: 1002
   u0: 1750
   v0: 2330
   k2: 0
   k3: 0
   k4: 0
   k5: 0
   k6: 0
   k7: 0
)";
    return text;
}

TEST(CameraCalibration, YamlLayout) {
    const std::string json = R"({"camera_info": {"front": )" + kbEntry + "}}";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> cameras;
        std::string log;
    };
    // Compared character for character with what loading prints to stderr, line end included.
    const std::string line2 = "calibration SHARE S20 lue : 2 caméra(s) POLYFISHEYE (calibration.yaml)\n";
    // The first row holds three candidates at once, so it fixes their priority: info/ beats the
    // unusable file in the folder itself, and YAML beats JSON. A YAML file that yields no camera
    // logs nothing and lets the JSON be read. Bytes that are not UTF-8 discard the whole file,
    // even though both cameras stand complete ahead of them.
    const Case cases[] = {
        {"info/ first, and YAML before JSON",
         {{"site/scan/info/calibration.yaml", yaml()}, {"site/scan/calibration.yaml", "x"},
          {"site/scan/calibration/calib.json", json}},
         {"left", "right"}, line2},
        {"scan/info/", {{"site/scan/scan/info/calibration.yaml", yaml(false)}}, {"left"},
         "calibration SHARE S20 lue : 1 caméra(s) POLYFISHEYE (calibration.yaml)\n"},
        {"the folder itself", {{"site/scan/calibration.yaml", yaml()}}, {"left", "right"}, line2},
        {"the parent's info/", {{"site/info/calibration.yaml", yaml()}}, {"left", "right"}, line2},
        {"a YAML without cameras leaves the JSON",
         {{"site/scan/calibration.yaml", "nothing: 1\n"}, {"site/scan/calibration/calib.json", json}}, {"front"}, ""},
        {"A11 not a number: the camera is skipped",
         {{"site/scan/calibration.yaml", yaml(true, "abc")}}, {"right"},
         "calibration SHARE S20 lue : 1 caméra(s) POLYFISHEYE (calibration.yaml)\n"},
        {"not UTF-8", {{"site/scan/calibration.yaml", yaml() + "\xff\xfe\n"}, {"site/scan/calib.json", json}},
         {"front"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f(c.files);
        ::testing::internal::CaptureStderr();
        const auto all = CameraCalibration::loadAll(f.scan);
        // Also ends the capture. GoogleTest allows one stderr capture at a time, so this has to
        // run before the next row starts its own.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        std::vector<std::string> names;
        for (const auto& cam : all) names.push_back(cam.name);
        EXPECT_EQ(names, c.cameras);
    }
    Folder f({{"site/scan/calibration.yaml", yaml()}});
    ::testing::internal::CaptureStderr();
    const auto all = CameraCalibration::loadAll(f.scan);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(all.size(), 2u);
    const CameraCalibration& left = all[0];
    EXPECT_EQ(left.model, Model::polyFisheye);
    EXPECT_EQ(left.deviceModel, "");
    EXPECT_FALSE(left.flip180);
    EXPECT_EQ((std::array{left.fx, left.a11, left.a12, left.fy, left.a22, left.cx, left.cy}),
              (std::array{1000.5, 1000.5, 0.5, 999.5, 999.5, 1752.0, 2336.0}));
    // The file's k2 to k7 land in poly[0] to poly[5], which multiply theta^2 to theta^7: the
    // number in the key is the power.
    EXPECT_EQ(left.poly, (std::vector<double>{-0.01, 0.002, 0, 0, 0, 1e-6}));
    EXPECT_EQ(left.width, 3504);
    EXPECT_EQ(left.height, 4672);
    EXPECT_EQ(left.maxIncidentAngle, 95);
    EXPECT_EQ(left.convention, Convention::rotationTranslation);
    // An identity rotation with the column (0.1, 0.2, 0.3) adds that column to the point, although
    // the stored position is its negative.
    EXPECT_EQ(left.toCamera({1, 1, 1}, left.R().transpose()), Vec3(1.1, 1.2, 1.3));
    const CameraCalibration& right = all[1];
    EXPECT_EQ(right.maxIncidentAngle, 120);
    const Vec3 got = right.toCamera({1, 2, 3}, right.R().transpose());  // rows (0 -1 0 .5) (1 0 0 0) (0 0 1 0)
    // First row: 0 * 1 - 1 * 2 + 0.5 = -1.5. A transposed rotation would give 2.5 here and -1 for
    // y, so this point catches a mix-up of the two directions that the left camera's identity
    // would hide.
    EXPECT_NEAR(got.x, -1.5, 1e-12);
    EXPECT_NEAR(got.y, 1, 1e-12);
    EXPECT_NEAR(got.z, 3, 1e-12);
}

TEST(CameraCalibration, YamlLineReaders) {
    using namespace calibration_yaml;
    // The expectations refer to these lines by index, so inserting one shifts the numbers used
    // below.
    const std::vector<std::string> lines{
        "a: 1.5",         // 0
        "a: 2",           // 1: only the first line counts
        "b: oops",        // 2
        "b: 3",           // 3
        "m:",             // 4
        "   data: [1, 2,",  // 5
        "",               // 6: a blank line stays in the block
        "      3 4,x,5]", // 7
        "n:",             // 8
        "  q: 7",         // 9
        "  r: 8",         // 10
        "p:",             // 11
        "  y: ] 1 [",     // 12
        "s: [1]",         // 13
        "t:",             // 14: the last line
    };
    EXPECT_EQ(scalar("a", lines), 1.5);
    // The search ends at the first line with the key: its unreadable value gives none, and the
    // valid "b: 3" after it is not tried.
    EXPECT_EQ(scalar("b", lines), std::nullopt);
    EXPECT_EQ(scalar("q", lines), 7);  // found indented too
    EXPECT_EQ(scalar("zz", lines), std::nullopt);
    // The empty line has no indentation but does not close the block; "n:", back at the left
    // margin, does.
    EXPECT_EQ(block("m", lines), (std::vector<std::string>{lines[5], lines[6], lines[7]}));
    EXPECT_EQ(block("n", lines), (std::vector<std::string>{lines[9], lines[10]}));
    EXPECT_EQ(block("q", lines), (std::vector<std::string>{}));  // ends at "r", of equal indentation
    EXPECT_EQ(block("t", lines), (std::vector<std::string>{}));
    // A missing key gives none, whereas a key with nothing beneath it gives an empty block, as for
    // "t" above.
    EXPECT_EQ(block("zz", lines), std::nullopt);
    // The list may span lines and blank ones, with commas or spaces between the numbers; the stray
    // x is skipped without spoiling the rest.
    EXPECT_EQ(matrix("m", lines), (std::vector<double>{1, 2, 3, 4, 5}));
    EXPECT_EQ(matrix("p", lines), std::nullopt);  // "]" before "["
    EXPECT_EQ(matrix("s", lines), std::nullopt);  // the key's own line is not its block
    EXPECT_EQ(matrix("n", lines), std::nullopt);
}

// The Kannala-Brandt projection against OpenCV's fisheye model, the other
// two models against NumPy writings of their formulas, on random points.
constexpr const char* kProjectionPeer = R"(
import sys, numpy as np, cv2
pts = np.loadtxt(sys.argv[1], ndmin=2)
kind = sys.argv[2]
p = [float(v) for v in sys.argv[3].split(',')]
if kind == 'kb':
    K = np.array([[p[0], 0, p[2]], [0, p[1], p[3]], [0, 0, 1]], dtype=np.float64)
    D = np.array(p[4:8], dtype=np.float64).reshape(4, 1)
    uv, _ = cv2.fisheye.projectPoints(pts.reshape(-1, 1, 3).astype(np.float64), np.zeros((3, 1)), np.zeros((3, 1)), K, D)
    uv = uv.reshape(-1, 2)
elif kind == 'poly':
    a11, a12, a22, cx, cy = p[:5]
    poly = p[5:]
    X, Y, Z = pts[:, 0], pts[:, 1], pts[:, 2]
    rho = np.hypot(X, Y) + 1e-12
    th = np.arccos(np.clip(Z / np.linalg.norm(pts, axis=1), -1, 1))
    r = th + sum(c * th ** (i + 2) for i, c in enumerate(poly))
    uv = np.stack([a11 * r * X / rho + a12 * r * Y / rho + cx, a22 * r * Y / rho + cy], axis=1)
else:
    w, h = p
    X, Y, Z = pts[:, 0], pts[:, 1], pts[:, 2]
    u = (np.arctan2(X, Z) / (2 * np.pi) + 0.5) * w
    u = np.where(u >= w, u - w, u)
    v = (0.5 - np.arcsin(np.clip(Y / np.linalg.norm(pts, axis=1), -1, 1)) / np.pi) * h
    uv = np.stack([u, v], axis=1)
for a, b in uv:
    print(repr(float(a)), repr(float(b)))
)";

// Writes the points to a file, lets the script project them without image bounds, then reads its
// answers back in the same order. Both the pixels and the decision whether a point is visible are
// compared.
TEST(CameraCalibration, ProjectionAgainstOpenCvAndNumpy) {
    // A fixed seed repeats the same points from run to run. The sets share this generator, so they
    // draw different points, and adding a set in the middle changes those of the later ones.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(-1, 1);
    struct Set {
        const char* kind;
        CameraCalibration cam;
        // Comma-separated numbers that the script picks out by position: fx, fy, cx, cy, k1 to k4
        // for kb; a11, a12, a22, cx, cy and then the coefficients for poly; width and height for
        // eq. The order here and in the script has to change together.
        std::string params;
    };
    std::vector<Set> sets;
    // With zero coefficients the distorted angle is the angle itself, so the first set checks the
    // plain mapping; the other two add distortion of opposite leading sign.
    for (const std::array<double, 4>& k : {std::array{0.0, 0.0, 0.0, 0.0}, std::array{0.12, -0.03, 0.004, -0.0005},
                                           std::array{-0.05, 0.01, -0.002, 0.0001}}) {
        const CameraCalibration c = kb(1150.5, 1149.25, 1990.3, 1502.8, k, 4000, 3000);
        sets.push_back({"kb", c,
                        formatShortest(c.fx) + "," + formatShortest(c.fy) + "," + formatShortest(c.cx) + "," +
                            formatShortest(c.cy) + "," + formatShortest(k[0]) + "," + formatShortest(k[1]) + "," +
                            formatShortest(k[2]) + "," + formatShortest(k[3])});
    }
    {
        // A limit of 110 degrees keeps part of the half-space behind the camera in play, so random
        // points fall on both sides of it.
        CameraCalibration c = polyCam({-0.02, 0.003, -0.0004, 0.00005, 0, 1e-6}, 110);
        std::string params = formatShortest(c.a11) + "," + formatShortest(c.a12) + "," + formatShortest(c.a22) + "," +
                             formatShortest(c.cx) + "," + formatShortest(c.cy);
        for (double v : c.poly) params += "," + formatShortest(v);
        sets.push_back({"poly", c, params});
    }
    // The script has no branch named eq; any kind other than kb and poly takes its last one.
    sets.push_back({"eq", equirect(2400, 1200), "2400,1200"});
    for (const Set& s : sets) {
        SCOPED_TRACE(s.kind + (":" + s.params));
        TempDir dir;
        std::vector<Vec3> pts;
        std::string text;
        // Points are drawn from a cube until 4000 are accepted, so those rejected for kb are
        // replaced and do not thin out the sample.
        while (pts.size() < 4000) {
            Vec3 p{unit(rng), unit(rng), unit(rng)};
            // Ahead for the fisheye (OpenCV has no test for Z <= 0) and off the axis.
            if (std::string(s.kind) == "kb" && (p.z < 0.2 || std::hypot(p.x, p.y) < 1e-3)) continue;
            // The point and its text line are added together, which keeps line i of the file, and
            // so line i of the script's output, matched to pts[i].
            pts.push_back(p);
            text += formatShortest(p.x) + " " + formatShortest(p.y) + " " + formatShortest(p.z) + "\n";
        }
        writeFile(dir.file("pts.txt"), text);
        const auto peer = runPython(kProjectionPeer, {dir.file("pts.txt"), s.kind, s.params}, "python3-opencv python3-numpy");
        ASSERT_EQ(peer.exitCode, 0) << peer.err;
        std::istringstream lines(peer.out);
        int inside = 0;
        for (const Vec3& p : pts) {
            std::string a, b;
            // Stops at the first missing line, so a short output cannot be compared using leftover
            // text.
            ASSERT_TRUE(lines >> a >> b);
            const double u = *parseDouble(a), v = *parseDouble(b);
            const auto f = s.cam.projectF(p);
            // The script returns pixels for points outside the image too, so the half-open bounds
            // of projectF are applied to its answers here.
            const bool in = u >= 0 && u < double(s.cam.width) && v >= 0 && v < double(s.cam.height);
            // The script does not know the angle limit either. It is worked out from the point as
            // in projectF, clamped so that rounding cannot push the cosine outside the domain of
            // acos.
            const bool limited = s.cam.model == Model::polyFisheye &&
                                 std::acos(std::clamp(p.z / norm(p), -1.0, 1.0)) > s.cam.maxIncidentAngle * std::numbers::pi / 180;
            // Checked in both directions: a point projected wrongly fails just as one lost wrongly
            // does.
            ASSERT_EQ(f.has_value(), in && !limited) << p.x << " " << p.y << " " << p.z << " -> " << u << " " << v;
            if (!f) continue;
            ++inside;
            EXPECT_NEAR(f->first, u, 1e-6);
            EXPECT_NEAR(f->second, v, 1e-6);
        }
        // Keeps the test from passing on nothing: if nearly all points fell outside the image, the
        // pixel comparisons above would hardly run.
        EXPECT_GT(inside, 1000);
    }
}

}  // namespace
}  // namespace talvex
