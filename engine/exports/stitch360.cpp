/*
 * Turns one image holding two fisheye circles side by side into an equirectangular panorama half
 * as high as it is wide. An external stitcher is tried first when its path names an executable; if
 * it fails, ffmpeg does the work with a filter graph built here. For ffmpeg, the colours of the
 * two lenses are first compared where their views overlap, and the resulting gains go into the
 * graph. Either program writes to a temporary name beside the output, and the result is renamed
 * over the output only after an exit status of 0.
 */
#include "engine/exports/stitch360.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "engine/colour/external360/outside_tools.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/program_paths.h"
#include "talvex.h"

namespace talvex::Stitch360 {

namespace fs = std::filesystem;

namespace {

// Field of view of each lens circle, passed to v360. The 96.5 in gains() is half of it, so the two
// must change together.
constexpr double kLensFovDeg = 193.0;

// A name beside `out` that no file holds now, with the same extension: the
// file is made exclusively (so the name is ours) and removed again, so that a
// program that writes nothing leaves nothing there.
std::optional<std::string> freshNameBeside(const fs::path& out) {
    const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    // For "pano.jpg" the pattern is ".pano-XXXXXX.jpg". Staying in the output's directory lets the
    // later rename work within one filesystem, and keeping the extension lets a program choose its
    // format from it.
    std::string pattern = (dir / ("." + out.stem().string() + "-XXXXXX")).string();
    const std::string ext = out.extension().string();
    pattern += ext;
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkstemps overwrites the X's in place, hence the writable, null-terminated buffer, and it
    // needs the suffix length to find them before the extension.
    const int fd = mkstemps(buf.data(), int(ext.size()));
    if (fd < 0) return std::nullopt;
    ::close(fd);
    std::string name(buf.data());
    ::unlink(name.c_str());
    return name;
}

bool isFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Moves the fresh file onto the output; false (and the fresh file gone) when
// there is none or it cannot be moved.
bool moveIntoPlace(const std::string& fresh, const std::string& out) {
    std::error_code ec;
    if (!isFile(fresh)) {
        fs::remove(fresh, ec);
        return false;
    }
    // Rename replaces an existing output in one step, so a reader sees the old file or the new
    // one, not a partial one.
    fs::rename(fresh, out, ec);
    if (ec) {
        fs::remove(fresh, ec);
        return false;
    }
    return true;
}

// ffmpeg never reads a file name as a protocol or an option.
std::string fileUrl(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return "file:" + (ec ? path : abs.string());
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs.string();
}

}  // namespace

// Compares the same directions as seen by both lenses and derives per-channel gains that bring
// their averages together. If the image can't be read or decoded, is under 8 pixels on a side, or
// gives too few samples, the default LensGains come back.
LensGains gains(const std::string& insp) {
    LensGains out;
    std::string bytes;
    if (!readWholeFile(insp, bytes)) return out;
    const auto d = ImageColorizer::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!d || d->w < 8 || d->h < 8) return out;
    const int64_t W = d->w, H = d->h, h = W / 2;
    const double cx = double(h) * 0.5, cy = double(H) * 0.5, Rs = double(H) * 0.5;
    const uint8_t* px = d->rgb.data();
    double sumA[3] = {0, 0, 0}, sumB[3] = {0, 0, 0};
    double count = 0;
    auto inside = [&](double x, double y) { return x >= 0 && x < double(h) && y >= 0 && y < double(H); };
    for (int k = 0; k <= 18; ++k) {
        // Angle from lens A's axis, 86 to 95 degrees in half-degree steps. Lens B faces the other
        // way and sees the same direction at 180 - u: at u = 86, A is sampled at 86/96.5 = 0.891
        // of the circle's radius and B at 94/96.5 = 0.974.
        const double u = 86.0 + 0.5 * k;
        const double rA = u / 96.5 * Rs, rB = (180.0 - u) / 96.5 * Rs;
        for (int i = 0; i < 720; ++i) {
            const double w = double(i) / 720.0 * 2 * M_PI;
            const double ax = std::round(cx + std::cos(w) * rA), ay = std::round(cy + std::sin(w) * rA);
            if (!inside(ax, ay)) continue;
            // The back-to-back lens sees the scene mirrored left to right, so the angle around its
            // centre is reflected.
            const double wb = M_PI - w;
            const double bx = std::round(cx + std::cos(wb) * rB), by = std::round(cy + std::sin(wb) * rB);
            if (!inside(bx, by)) continue;
            const uint8_t* a = px + (int64_t(ay) * W + int64_t(ax)) * 3;
            // Lens B's circle is in the right half, hence the extra h in the column.
            const uint8_t* b = px + (int64_t(by) * W + h + int64_t(bx)) * 3;
            bool ok = true;
            // Nearly black or clipped values would distort the ratio. One bad channel in either
            // lens drops the whole pair, so both sums cover the same directions.
            for (int c = 0; c < 3; ++c) ok = ok && a[c] > 5 && a[c] < 250 && b[c] > 5 && b[c] < 250;
            if (!ok) continue;
            for (int c = 0; c < 3; ++c) {
                sumA[c] += a[c];
                sumB[c] += b[c];
            }
            count += 1;
        }
    }
    if (count <= 500) return out;
    for (int c = 0; c < 3; ++c) {
        const double mA = sumA[c] / count, mB = sumB[c] / count;
        if (mA <= 1 || mB <= 1) continue;
        // The geometric mean shares the correction between the lenses: means of 100 and 144 give m
        // = 120, so gains of 1.2 and 0.833. The clamp limits extreme ratios, after which the
        // averages no longer meet exactly.
        const double m = std::sqrt(mA * mB);
        out.a[c] = std::clamp(m / mA, 0.67, 1.5);
        out.b[c] = std::clamp(m / mB, 0.67, 1.5);
    }
    elog("360 : gains objectif A (" + formatFixed(out.a[0], 3) + " " + formatFixed(out.a[1], 3) + " " +
         formatFixed(out.a[2], 3) + ") / B (" + formatFixed(out.b[0], 3) + " " + formatFixed(out.b[1], 3) + " " +
         formatFixed(out.b[2], 3) + ") sur " + formatFixed(count, 0) + " échantillons de recouvrement");
    return out;
}

std::string lut(const std::array<double, 3>& g) {
    return "lutrgb=r='clip(val*" + formatFixed(g[0], 4) + ",0,255)':g='clip(val*" + formatFixed(g[1], 4) +
           ",0,255)':b='clip(val*" + formatFixed(g[2], 4) + ",0,255)'";
}

std::string filterGraph(const LensGains& g, int32_t width) {
    const std::string fov = formatShortest(kLensFovDeg);
    // Splits the frame into its halves, corrects each with its own gains and joins them again in
    // the same order, since dfisheye expects both circles in one frame. A width of 4000 gives a
    // 4000x2000 output.
    return "[0:v]split=2[a][b];[a]crop=iw/2:ih:0:0," + lut(g.a) + "[l];[b]crop=iw/2:ih:iw/2:0," + lut(g.b) +
           "[r];[l][r]hstack,v360=input=dfisheye:output=equirect:ih_fov=" + fov + ":iv_fov=" + fov +
           ":w=" + formatInt(width) + ":h=" + formatInt(width / 2) + "[out]";
}

// Returns 0 on success, -1 when ffmpeg is needed but absent, and -2 for other failures. Stitcher
// failures are only logged, since ffmpeg then takes over.
int32_t stitch(const std::string& insp, const std::string& out, int32_t width,
               const std::optional<std::string>& mediaSdk, const Tools& tools) {
    const fs::path outPath(out);
    std::error_code ec;
    // The error is not checked here; if the directory is still missing, no temporary name can be
    // made in it.
    if (outPath.has_parent_path()) fs::create_directories(outPath.parent_path(), ec);

    if (mediaSdk && !mediaSdk->empty() && isExecutableFile(*mediaSdk)) {
        int32_t status = -1;
        if (const auto fresh = freshNameBeside(outPath)) {
            status = External360::run(absolutePath(*mediaSdk),
                                      {"-inputs", absolutePath(insp), "-output", *fresh, "-stitch_type", "optflow",
                                       "-enable_colorplus", "ON", "-output_size",
                                       formatInt(width) + "x" + formatInt(width / 2), "-disable_cuda", "true",
                                       "-image_processing_accel", "cpu"},
                                      tools.stitcherTimeout);
            // An exit status of 0 is not enough: the file must also exist and be moved. The status
            // logged below can therefore be 0.
            if (status == 0 && moveIntoPlace(*fresh, out)) return 0;
            fs::remove(*fresh, ec);
        }
        elog("360 : MediaSDK a échoué (" + formatInt(status) + ") → repli ffmpeg");
    }

    if (!tools.ffmpeg) {
        elog("360 : ffmpeg introuvable");
        return -1;
    }
    const LensGains g = gains(insp);
    const auto fresh = freshNameBeside(outPath);
    if (!fresh) return -2;
    const int32_t status = External360::run(*tools.ffmpeg,
                                            {"-y", "-loglevel", "error", "-i", fileUrl(insp), "-filter_complex",
                                             filterGraph(g, width), "-map", "[out]", "-q:v", "3", fileUrl(*fresh)},
                                            tools.ffmpegTimeout);
    if (status != 0) {
        fs::remove(*fresh, ec);
        return -2;
    }
    return moveIntoPlace(*fresh, out) ? 0 : -2;
}

}  // namespace talvex::Stitch360

extern "C" {

// C entry point: exceptions must not cross into the caller, so they become -2, as do null paths. A
// null or empty mediaSdk goes straight to ffmpeg.
int32_t doduz_stitch_360(const char* insp, const char* out, int32_t width, const char* mediaSdk) {
    try {
        if (!insp || !out) return -2;
        std::optional<std::string> sdk;
        if (mediaSdk && *mediaSdk) sdk = std::string(mediaSdk);
        talvex::Stitch360::Tools tools;
        tools.ffmpeg = talvex::External360::locateTool("ffmpeg");
        return talvex::Stitch360::stitch(insp, out, width, sdk, tools);
    } catch (...) {
        return -2;
    }
}

}  // extern "C"
