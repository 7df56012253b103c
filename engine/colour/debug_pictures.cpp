/*
 * Turns camera pictures into small grey grids and writes raw grey or colour bytes as binary PGM
 * and PPM files. The two writers check that the byte count fits the stated size, then share one
 * routine that adds the text header and writes the file. The grid is computed apart from the
 * writing: it decodes one JPEG, applies the camera's orientation and averages pixels into cells.
 * Failures come back as false or an empty optional, without a log line.
 */
#include "engine/colour/debug_pictures.h"

#include <filesystem>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

std::string safeFileStem(const std::string& name) {
    std::string s;
    for (char c : name) s.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
    // A single dot stays, a pair goes: "a/../b" is "a_.._b" after the first pass and "a____b"
    // after this one. The length never changes.
    for (size_t at = s.find(".."); at != std::string::npos; at = s.find("..", at)) s.replace(at, 2, "__");
    return s;
}

namespace {

bool writeMap(const std::string& folder, const std::string& file, const char* magic, int64_t w, int64_t h,
              const std::vector<uint8_t>& bytes) {
    if (folder.empty() || file.find('/') != std::string::npos) return false;
    std::error_code ec;
    // The folder is never created: a missing one means no pictures.
    if (!std::filesystem::is_directory(folder, ec)) return false;
    // For a 4 × 2 grey map the header reads "P5", "4 2" and "255" on three lines; the raw bytes
    // follow at once.
    std::string data = std::string(magic) + "\n" + formatInt(w) + " " + formatInt(h) + "\n255\n";
    data.append(bytes.begin(), bytes.end());
    return writeFileAtomically((std::filesystem::path(folder) / file).string(), data);
}

}  // namespace

bool writeGreyMap(const std::string& folder, const std::string& file, int64_t w, int64_t h,
                  const std::vector<uint8_t>& grey) {
    return int64_t(grey.size()) == w * h && writeMap(folder, file, "P5", w, h, grey);
}

bool writePixelMap(const std::string& folder, const std::string& file, int64_t w, int64_t h,
                   const std::vector<uint8_t>& rgb) {
    return int64_t(rgb.size()) == 3 * w * h && writeMap(folder, file, "P6", w, h, rgb);
}

std::optional<std::vector<uint8_t>> cameraGreyGrid(const ImageColorizer::Cam& cam, int64_t index, int64_t width,
                                                   int64_t height) {
    if (index < 0 || index >= int64_t(cam.frames.size()) || !cam.frames[size_t(index)].jpeg || width <= 0 ||
        height <= 0)
        return std::nullopt;
    const auto d = ImageColorizer::decode(*cam.frames[size_t(index)].jpeg);
    if (!d) return std::nullopt;
    // The flags the camera's cache would set.
    d->upright = cam.upright;
    // A square calibration counts as not landscape.
    d->keepLandscape = cam.calib.height < cam.calib.width;
    d->flip180 = cam.calib.flip180;
    const PortraitRule rule = d->portraitRule();
    // When the rule turns the picture by a quarter, the grid is laid over the turned size, so
    // width and height swap.
    const bool turned = !d->flip180 && !d->upright && !d->keepLandscape && d->landscape;
    const int64_t wt = turned ? d->h : d->w, ht = turned ? d->w : d->h;
    std::vector<uint8_t> out(size_t(width * height), 0);
    // Pixel i falls in cell i·width / wt, as a projected point does.
    const auto first = [](int64_t cell, int64_t pixels, int64_t cellsAcross) {
        // Division rounded up. Ten pixels over four cells start at 0, 3, 5, 8 and 10, so each
        // pixel lands in exactly one cell.
        return (cell * pixels + cellsAcross - 1) / cellsAcross;
    };
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            int64_t sum = 0, count = 0;
            for (int64_t ty = first(y, ht, height); ty < first(y + 1, ht, height); ++ty)
                for (int64_t tx = first(x, wt, width); tx < first(x + 1, wt, width); ++tx) {
                    int64_t sx = 0, sy = 0;
                    if (!rule.source(tx, ty, wt, ht, sx, sy)) continue;
                    const uint8_t* p = &d->rgb[size_t((sy * d->w + sx) * 3)];
                    // The weights add up to 256, so the shift brings white back to exactly 255.
                    sum += (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
                    ++count;
                }
            // A grid finer than the picture: the pixel the cell's middle lies in.
            if (count == 0) {
                int64_t sx = 0, sy = 0;
                // With 4 pixels under 8 cells, cell 3 takes pixel 7 * 4 / 16 = 1. If the rule
                // refuses this one too, the cell stays 0.
                if (!rule.source((2 * x + 1) * wt / (2 * width), (2 * y + 1) * ht / (2 * height), wt, ht, sx, sy))
                    continue;
                const uint8_t* p = &d->rgb[size_t((sy * d->w + sx) * 3)];
                sum = (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
                count = 1;
            }
            // Mean rounded to nearest, halves up: a sum of 5 over 2 pixels gives 3.
            out[size_t(y * width + x)] = uint8_t((2 * sum + count) / (2 * count));
        }
    return out;
}

}  // namespace talvex
