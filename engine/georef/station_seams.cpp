/*
 * Decides which photo supplies each cell of a kSeamW x kSeamH grid whose columns span a full turn
 * and whose rows run from high to low elevation, then softens the borders into one mask per photo.
 * photoCentre has to run on the photos before seamMasks, which groups them into camera rows by
 * those centres. With alignment on, the photos are warped in place onto a growing grey mosaic
 * before a seam is cut. Seams are then found between neighbours inside a row, and afterwards
 * between the rows from the top down. Throughout, a negative angle or grey value marks a cell the
 * photo does not see.
 */
#include "engine/georef/station_seams.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"

namespace talvex::FixedStationImport {

namespace {

constexpr double pi = std::numbers::pi;
constexpr int64_t kCells = kSeamW * kSeamH;
// Marks a cell with no photo. Labels are 16-bit photo indices, so an index has to stay below 65535
// to be told apart from it.
constexpr uint16_t kNone = 0xFFFF;
// A match other than no shift must score below (no shift's score - margin) / factor.
constexpr double kStayFactor = 3, kStayMargin = 10;
// A match is kept when at least this many cells of its 5 x 5 neighbourhood
// (itself included) hold one and it lies within a pixel of their median.
constexpr int64_t kOutlierRadius = 2, kOutlierSupport = 12;

// The second modulo is needed because C++ remainders keep the sign of the dividend: wrap(-3, 10)
// is (-3 + 10) % 10 = 7. Columns go through this because the grid closes on itself horizontally;
// rows are clamped or skipped instead.
int64_t wrap(int64_t c, int64_t n) { return ((c % n) + n) % n; }

// The seam's dynamic programme over a band: lineCost(line, costs) fills the
// cost of every position of a line; returns the position on each line.
template <class LineCost>
std::vector<int64_t> cheapestPath(int64_t lines, int64_t positions, LineCost lineCost) {
    std::vector<double> cum(static_cast<size_t>(lines * positions)), cost(static_cast<size_t>(positions));
    std::vector<int8_t> step(static_cast<size_t>(lines * positions), 0);
    lineCost(0, cost);
    for (int64_t p = 0; p < positions; ++p) cum[size_t(p)] = cost[size_t(p)];
    for (int64_t k = 1; k < lines; ++k) {
        lineCost(k, cost);
        const double* prev = &cum[size_t((k - 1) * positions)];
        for (int64_t p = 0; p < positions; ++p) {
            // Staying on the same position is free and moving by one costs 2, so the seam
            // sidesteps only to save more than that. With previous totals 5, 1, 9, position 0
            // comes from position 1 at 1 + 2 = 3. The strict comparisons make a tie go straight
            // on.
            double best = prev[p];
            int8_t st = 0;
            if (p > 0 && prev[p - 1] + 2 < best) best = prev[p - 1] + 2, st = -1;
            if (p + 1 < positions && prev[p + 1] + 2 < best) best = prev[p + 1] + 2, st = 1;
            cum[size_t(k * positions + p)] = cost[size_t(p)] + best;
            step[size_t(k * positions + p)] = st;
        }
    }
    std::vector<int64_t> path(static_cast<size_t>(lines));
    int64_t p = 0;
    const double* last = &cum[size_t((lines - 1) * positions)];
    for (int64_t q = 1; q < positions; ++q)
        if (last[q] < last[p]) p = q;
    for (int64_t k = lines - 1; k >= 0; --k) {
        path[size_t(k)] = p;
        p += step[size_t(k * positions + p)];
    }
    return path;
}

// The costs of one band line: at(t) is the pixel of position t; pValid and
// qValid tell which photo sees it, both(i) the agreement term.
template <class At, class PV, class QV, class Both>
void bandLine(int64_t positions, At at, PV pValid, QV qValid, Both both, std::vector<double>& cost) {
    // Pixels on P's side (t < x) where only Q sees, and on Q's side (t >= x)
    // where only P sees, by running sums.
    std::vector<int64_t> onlyQ(static_cast<size_t>(positions + 1), 0), onlyP(static_cast<size_t>(positions + 1), 0);
    // Entry t + 1 counts the cells before and including t, which lets the loop below price each
    // seam position in constant time instead of rescanning the band.
    for (int64_t t = 0; t < positions; ++t) {
        const size_t i = at(t);
        const bool vp = pValid(i), vq = qValid(i);
        onlyQ[size_t(t + 1)] = onlyQ[size_t(t)] + (!vp && vq);
        onlyP[size_t(t + 1)] = onlyP[size_t(t)] + (vp && !vq);
    }
    for (int64_t x = 0; x < positions; ++x) {
        const size_t i = at(x);
        // Each cell handed to a photo that does not see it while the other does costs 255; a cell
        // neither sees costs nothing. With four positions, P seeing 0 to 2 and Q seeing 1 to 3, x
        // = 0 costs 255 because Q would get cell 0, while x = 1 to 3 carry no such penalty.
        double c = 255.0 * double(onlyQ[size_t(x)] + (onlyP[size_t(positions)] - onlyP[size_t(x)]));
        if (pValid(i) && qValid(i)) c += both(i);
        cost[size_t(x)] = c;
    }
}

// Both photos valid: their colour and angle difference at a pixel.
double agreement(const SeamPhoto& P, const SeamPhoto& Q, size_t i) {
    const uint8_t* a = &P.colour[3 * i];
    const uint8_t* b = &Q.colour[3 * i];
    // The mean channel difference is rounded down by the integer division. Channel differences of
    // 10, 5 and 5 give 20 / 3 = 6, and an angle difference of 0.1 adds 3, for a cost of 9. The
    // angle term draws the seam to where both photos see the cell at similar angles, even on plain
    // surfaces where colour says little.
    const int diff = std::abs(int(a[0]) - int(b[0])) + std::abs(int(a[1]) - int(b[1])) + std::abs(int(a[2]) - int(b[2]));
    return double(diff / 3) + 30 * std::abs(double(P.angle[i]) - double(Q.angle[i]));
}

}  // namespace

// Weighted centre of the cells the photo sees, with a weight falling from 1 at angle 0 to 0 at
// theta, which must not be zero. The column is averaged as a direction, through sine and cosine,
// because a photo straddling the first and last columns would otherwise get a centre on the
// opposite side of the grid. A photo that sees nothing ends at column 0, row 0.
void photoCentre(SeamPhoto& photo, double theta) {
    double sw = 0, ss = 0, sc = 0, sr = 0;
    for (int64_t r = 0; r < kSeamH; ++r)
        for (int64_t c = 0; c < kSeamW; ++c) {
            const float a = photo.angle[size_t(r * kSeamW + c)];
            if (a < 0) continue;
            const float w = 1.0f - float(a / theta);
            const double beta = 2 * pi * (double(c) + 0.5) / double(kSeamW);
            ss += w * std::sin(beta);
            sc += w * std::cos(beta);
            sr += w * double(r);
            sw += w;
        }
    double col = std::atan2(ss, sc) / (2 * pi) * double(kSeamW);
    // atan2 returns a negative angle for the second half of the turn; adding a full turn brings
    // the column back onto the grid.
    if (col < 0) col += double(kSeamW);
    photo.centreColumn = col;
    photo.centreRow = sr / std::max(sw, 1e-9);
}

namespace {

// The row must hold at least one photo, or this divides by zero; cameraRows drops empty rows for
// that reason.
double meanRow(const std::vector<SeamPhoto>& photos, const std::vector<size_t>& row) {
    double s = 0;
    for (size_t k : row) s += photos[k].centreRow;
    return s / double(row.size());
}

// Camera rows, each left to right, top row first.
std::vector<std::vector<size_t>> cameraRows(const std::vector<SeamPhoto>& photos,
                                            const std::vector<std::string>& cameraOrder) {
    std::vector<std::vector<size_t>> rows;
    for (const std::string& cam : cameraOrder) {
        std::vector<size_t> row;
        for (size_t k = 0; k < photos.size(); ++k)
            if (photos[k].camera == cam) row.push_back(k);
        // A camera without photos yields no row. Conversely, a photo whose camera is not listed in
        // cameraOrder joins no row, gets no cell and ends with an empty mask.
        if (row.empty()) continue;
        std::stable_sort(row.begin(), row.end(),
                         [&](size_t a, size_t b) { return photos[a].centreColumn < photos[b].centreColumn; });
        rows.push_back(row);
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        return meanRow(photos, a) < meanRow(photos, b);
    });
    return rows;
}

// The kNone test has to come first, since it is what keeps the index within photos.
bool seesAt(const std::vector<SeamPhoto>& photos, size_t k, size_t i) {
    return k != kNone && photos[k].angle[i] >= 0;
}

// Horizontal seams inside one camera row: the photo of every pixel.
std::vector<uint16_t> rowLabels(const std::vector<SeamPhoto>& photos, const std::vector<size_t>& row) {
    std::vector<uint16_t> label(static_cast<size_t>(kCells), kNone);
    if (row.size() == 1) {
        // A lone photo takes the whole grid, including cells it does not see; the 255 penalty in
        // joinRows then pushes the seam away from those.
        std::fill(label.begin(), label.end(), uint16_t(row[0]));
        return label;
    }
    const size_t m = row.size();
    std::vector<std::vector<int64_t>> seam(m);  // per pair, the absolute column at each row
    for (size_t q = 0; q < m; ++q) {
        const size_t i = row[q], j = row[(q + 1) % m];
        const int64_t cP = int64_t(std::floor(photos[i].centreColumn));
        // The last photo of the row is paired with the first one, a turn further on. Adding kSeamW
        // keeps the band's columns increasing across the grid's edge, and they are wrapped only
        // when a cell is read or written.
        int64_t cQ = int64_t(std::floor(photos[j].centreColumn)) + (q + 1 == m ? kSeamW : 0);
        // Photos whose centres fall in the same column would leave an empty or reversed band; this
        // guarantees two positions to choose from.
        if (cP >= cQ) cQ = cP + 1;
        const int64_t positions = cQ - cP + 1;
        const auto cost = [&](int64_t y, std::vector<double>& out) {
            bandLine(
                positions, [&](int64_t t) { return size_t(y * kSeamW + wrap(cP + t, kSeamW)); },
                [&](size_t at) { return seesAt(photos, i, at); }, [&](size_t at) { return seesAt(photos, j, at); },
                [&](size_t at) { return agreement(photos[i], photos[j], at); }, out);
        };
        const std::vector<int64_t> path = cheapestPath(kSeamH, positions, cost);
        seam[q].resize(size_t(kSeamH));
        for (int64_t y = 0; y < kSeamH; ++y) seam[q][size_t(y)] = cP + path[size_t(y)];
    }
    for (int64_t y = 0; y < kSeamH; ++y)
        for (size_t q = 0; q < m; ++q) {
            // Photo q owns the columns from the previous pair's seam up to, but not including, its
            // own. The first photo starts at the last pair's seam moved back one turn, so the runs
            // chain over exactly kSeamW columns and no cell of the row is left without a label.
            const int64_t start = q == 0 ? seam[m - 1][size_t(y)] - kSeamW : seam[q - 1][size_t(y)];
            const int64_t end = seam[q][size_t(y)];
            for (int64_t c = start; c < end; ++c) label[size_t(y * kSeamW + wrap(c, kSeamW))] = uint16_t(row[q]);
        }
    return label;
}

// Vertical seams between the rows, top row first.
std::vector<uint16_t> joinRows(const std::vector<SeamPhoto>& photos, const std::vector<std::vector<size_t>>& rows,
                               const std::vector<std::vector<uint16_t>>& labels) {
    // The accumulated labels start as the top row's. Each lower row is then cut against this
    // result rather than against the row just above alone, so earlier seams are kept above the new
    // one.
    std::vector<uint16_t> final = labels.empty() ? std::vector<uint16_t>(size_t(kCells), kNone) : labels[0];
    for (size_t v = 1; v < rows.size(); ++v) {
        const std::vector<uint16_t>& below = labels[v];
        const int64_t ytop = int64_t(std::floor(meanRow(photos, rows[v - 1])));
        int64_t ybot = int64_t(std::floor(meanRow(photos, rows[v])));
        if (ytop >= ybot) ybot = ytop + 1;
        // A band reaching past the last row is clamped to the grid.
        const int64_t top = std::clamp<int64_t>(ytop, 0, kSeamH - 1);
        // The lower bound is top, not 0, so the band keeps at least one position even when both
        // mean rows fall beyond the grid.
        const int64_t bottom = std::clamp<int64_t>(ybot, top, kSeamH - 1);
        const int64_t positions = bottom - top + 1;
        const auto cost = [&](int64_t x, std::vector<double>& out) {
            bandLine(
                positions, [&](int64_t t) { return size_t((top + t) * kSeamW + x); },
                [&](size_t at) { return seesAt(photos, final[at], at); },
                [&](size_t at) { return seesAt(photos, below[at], at); },
                [&](size_t at) { return agreement(photos[final[at]], photos[below[at]], at); }, out);
        };
        const std::vector<int64_t> path = cheapestPath(kSeamW, positions, cost);
        // The lower row takes everything from the seam down to the last grid row, not just the
        // band; the next row will in turn replace its lower part.
        for (int64_t x = 0; x < kSeamW; ++x)
            for (int64_t y = top + path[size_t(x)]; y < kSeamH; ++y) final[size_t(y * kSeamW + x)] = below[size_t(y * kSeamW + x)];
    }
    return final;
}

// Masks, feathered by two 5-pixel boxes.
std::vector<std::vector<uint8_t>> featheredMasks(const std::vector<uint16_t>& final, size_t n, size_t rowCount) {
    std::vector<std::vector<uint8_t>> masks(n, std::vector<uint8_t>(static_cast<size_t>(kCells), 0));
    std::string line = "stations fixes : coutures — " + formatInt(int64_t(rowCount)) + " rangée(s), pixels par photo";
    std::vector<int> tmp(static_cast<size_t>(kCells));
    for (size_t k = 0; k < n; ++k) {
        int64_t count = 0;
        for (uint16_t l : final) count += l == k;
        line += ' ';
        line += formatInt(count * 100 / kCells);
        line += '%';
        // A photo that won no cell is still logged with its share, but its mask stays all zero.
        if (count == 0) continue;
        for (int64_t y = 0; y < kSeamH; ++y)
            for (int64_t x = 0; x < kSeamW; ++x) {
                int s = 0;
                // Across a straight edge where photo k owns the columns below 10, columns 7 to 12
                // come out as 255, 204, 153, 102, 51 and 0. This pass wraps around the turn, while
                // the vertical one repeats the first and last rows.
                for (int d = -2; d <= 2; ++d) s += final[size_t(y * kSeamW + wrap(x + d, kSeamW))] == k ? 255 : 0;
                tmp[size_t(y * kSeamW + x)] = s / 5;
            }
        for (int64_t y = 0; y < kSeamH; ++y)
            for (int64_t x = 0; x < kSeamW; ++x) {
                int s = 0;
                for (int d = -2; d <= 2; ++d) s += tmp[size_t(std::clamp<int64_t>(y + d, 0, kSeamH - 1) * kSeamW + x)];
                // The division rounds down, so the masks of neighbouring photos can add up to
                // slightly less than 255: sums of 51 and 1224 become 10 and 244, which makes 254.
                // Whatever blends with these masks should divide by their sum.
                masks[k][size_t(y * kSeamW + x)] = uint8_t(s / 5);
            }
    }
    elog(line);
    return masks;
}

}  // namespace

// The photos must already carry their angles, colours and centres. Alignment comes before the
// labels because the seams have to be priced on the warped pixels; it also changes the caller's
// photos and stores their flow. The rows and centres are not recomputed afterwards. Masks come
// back in the order of photos.
std::vector<std::vector<uint8_t>> seamMasks(std::vector<SeamPhoto>& photos,
                                            const std::vector<std::string>& cameraOrder, bool align) {
    const std::vector<std::vector<size_t>> rows = cameraRows(photos, cameraOrder);
    if (align) alignPhotos(photos, rows);
    std::vector<std::vector<uint16_t>> labels;
    for (const std::vector<size_t>& row : rows) labels.push_back(rowLabels(photos, row));
    return featheredMasks(joinRows(photos, rows, labels), photos.size(), rows.size());
}

// Grey image with the usual luma weights, and -1 where the photo sees nothing. Real values are
// never negative, so the sign alone serves as the validity test in the matching below.
std::vector<float> gris(const SeamPhoto& photo) {
    std::vector<float> g(static_cast<size_t>(kCells), -1.0f);
    for (size_t i = 0; i < size_t(kCells); ++i)
        if (photo.angle[i] >= 0)
            g[i] = 0.299f * photo.colour[3 * i] + 0.587f * photo.colour[3 * i + 1] + 0.114f * photo.colour[3 * i + 2];
    return g;
}

// Halves a full-grid image by averaging 2 x 2 blocks. A block with one unseen cell becomes unseen,
// because averaging the -1 marker in would produce a false grey: 10, 20, 30, 40 gives 25, but 10,
// 20, 30, -1 gives -1.
std::vector<float> demi(const std::vector<float>& image) {
    const int64_t w = kSeamW / 2, h = kSeamH / 2;
    std::vector<float> out(static_cast<size_t>(w * h), -1.0f);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const float a = image[size_t(2 * y * kSeamW + 2 * x)], b = image[size_t(2 * y * kSeamW + 2 * x + 1)];
            const float c = image[size_t((2 * y + 1) * kSeamW + 2 * x)], d = image[size_t((2 * y + 1) * kSeamW + 2 * x + 1)];
            if (a >= 0 && b >= 0 && c >= 0 && d >= 0) out[size_t(y * w + x)] = (a + b + c + d) / 4;
        }
    return out;
}

// Block matching, one window per flow cell: a match (dx, dy) says that what the image shows at x
// appears in the reference at x + dx. A given prior centres the search on its rounded shift, and
// cells without a prior match are skipped. A cell failing a test is left without a match.
std::vector<Match> apparier(const std::vector<float>& image, const std::vector<float>& reference, int64_t width,
                            int64_t height, int64_t cell, int64_t window, int64_t search,
                            const std::vector<Match>* prior) {
    std::vector<Match> out(static_cast<size_t>(kFlowW * kFlowH));
    const int64_t half = window / 2;
    // Both limits are rounded down. A window of 12 needs 100 seen cells out of 144 and 86
    // comparable pairs; a window of 16 needs 179 and 153 out of 256.
    const int64_t needTexture = window * window * 7 / 10, needPairs = window * window * 6 / 10;
    parallelFor(kFlowH, [&](int64_t begin, int64_t end) {
        for (int64_t a = begin; a < end; ++a)
            for (int64_t l = 0; l < kFlowW; ++l) {
                // The window runs from -half to half - 1, so its true middle is half a pixel
                // before x0. With cells of 8 that is 3.5 + 8l, exactly where plier places the
                // centre of flow cell l.
                const int64_t x0 = cell / 2 + cell * l, y0 = cell / 2 + cell * a;
                int64_t px = 0, py = 0;
                if (prior) {
                    const Match& p = (*prior)[size_t(a * kFlowW + l)];
                    if (!p.present) continue;
                    px = std::lround(p.dx);
                    py = std::lround(p.dy);
                }
                int64_t count = 0;
                double s = 0, s2 = 0;
                for (int64_t j = -half; j < half; ++j) {
                    const int64_t y = y0 + j;
                    if (y < 0 || y >= height) continue;
                    for (int64_t i = -half; i < half; ++i) {
                        const float v = image[size_t(y * width + wrap(x0 + i, width))];
                        if (v < 0) continue;
                        ++count;
                        s += v;
                        s2 += double(v) * v;
                    }
                }
                if (count < needTexture) continue;
                const double mean = s / double(count);
                // A variance under 36, a standard deviation under 6 grey levels, means the window
                // is too flat for its best shift to mean anything.
                if (s2 / double(count) - mean * mean < 36) continue;
                // Mean squared difference of the window against the reference
                // shifted by (sx, sy); negative when too few pairs are valid.
                const auto score = [&](int64_t sx, int64_t sy) {
                    int64_t pairs = 0;
                    double sum = 0;
                    for (int64_t j = -half; j < half; ++j) {
                        const int64_t y = y0 + j, yr = y0 + j + sy;
                        if (y < 0 || y >= height || yr < 0 || yr >= height) continue;
                        const float* row = &image[size_t(y * width)];
                        const float* ref = &reference[size_t(yr * width)];
                        for (int64_t i = -half; i < half; ++i) {
                            const float v = row[wrap(x0 + i, width)];
                            if (v < 0) continue;
                            const float r = ref[wrap(x0 + i + sx, width)];
                            if (r < 0) continue;
                            ++pairs;
                            sum += double(v - r) * double(v - r);
                        }
                    }
                    // The -1 marks a shift that could not be judged. Callers must test for it, or
                    // it would win as the lowest score.
                    return pairs < needPairs ? -1.0 : sum / double(pairs);
                };
                const int64_t side = 2 * search + 1;
                std::vector<double> scores(static_cast<size_t>(side * side), -1);
                double L = 0;
                int64_t bx = 0, by = 0;
                bool any = false;
                for (int64_t dy = -search; dy <= search; ++dy)
                    for (int64_t dx = -search; dx <= search; ++dx) {
                        const double sc = score(px + dx, py + dy);
                        if (sc < 0) continue;
                        scores[size_t((dy + search) * side + dx + search)] = sc;
                        if (!any || sc < L) L = sc, bx = dx, by = dy, any = true;
                    }
                // L is a mean square, so this rejects a best fit whose typical difference exceeds
                // 10 grey levels.
                if (!any || std::sqrt(L) > 10) continue;
                bool distinct = true;
                for (int64_t dy = -search; dy <= search && distinct; ++dy)
                    for (int64_t dx = -search; dx <= search; ++dx) {
                        const double sc = scores[size_t((dy + search) * side + dx + search)];
                        // Shifts within 2 of the best are expected to score nearly as well and are
                        // not held against it. A shift further off must score at least 1.5 L + 4:
                        // with L = 20, a rival at 33 makes the match ambiguous, as on a repeating
                        // pattern, and drops it.
                        if (sc < 0 || (std::abs(dx - bx) <= 2 && std::abs(dy - by) <= 2)) continue;
                        if (sc < 1.5 * L + 4) {
                            distinct = false;
                            break;
                        }
                    }
                if (!distinct) continue;
                // Photos that are already in place differ by blur, resampling
                // and compression; along an edge or in stretched rows near the
                // poles such differences make a small shift score marginally
                // best. A shift is kept only when it clearly beats no shift.
                if (px + bx != 0 || py + by != 0) {
                    const double still = score(0, 0);
                    // With L = 20 the unshifted score must reach 70 for the shift to be kept. The
                    // cell otherwise still counts as a match of zero, which supports its
                    // neighbours and holds the smoothed flow near zero. When no shift could not be
                    // scored at all, the found shift stands.
                    if (still >= 0 && still < kStayFactor * L + kStayMargin) {
                        out[size_t(a * kFlowW + l)] = {true, 0.0f, 0.0f};
                        continue;
                    }
                }
                out[size_t(a * kFlowW + l)] = {true, float(px + bx), float(py + by)};
            }
    });
    return out;
}

int64_t dropOutliers(std::vector<Match>& matches) {
    // Neighbours are read from this copy, so a match dropped earlier in the loop still votes and
    // the result does not depend on the scan order.
    const std::vector<Match> in = matches;
    int64_t kept = 0;
    std::vector<float> xs, ys;
    for (int64_t a = 0; a < kFlowH; ++a) {
        // Columns narrow toward the poles: there a column shift is a smaller
        // angle, and the tolerance in columns grows as 1 / cos(elevation).
        const double e = pi * (0.5 - (double(a * kSeamH / kFlowH + kSeamH / kFlowH / 2) + 0.5) / double(kSeamH));
        // At 60 degrees of elevation the tolerance is 2 columns; the floor of 0.05 stops it at 20
        // near the poles.
        const double toleranceX = 1 / std::max(std::cos(e), 0.05);
        for (int64_t l = 0; l < kFlowW; ++l) {
            Match& m = matches[size_t(a * kFlowW + l)];
            if (!m.present) continue;
            xs.clear();
            ys.clear();
            // Rows stop at the grid's ends while columns wrap. A cell in the first or last row
            // therefore has only 15 neighbourhood cells, of which the same 12 must hold a match.
            for (int64_t r = std::max<int64_t>(0, a - kOutlierRadius); r <= std::min(kFlowH - 1, a + kOutlierRadius); ++r)
                for (int64_t c = l - kOutlierRadius; c <= l + kOutlierRadius; ++c) {
                    const Match& q = in[size_t(r * kFlowW + wrap(c, kFlowW))];
                    if (!q.present) continue;
                    xs.push_back(q.dx);
                    ys.push_back(q.dy);
                }
            bool keep = int64_t(xs.size()) >= kOutlierSupport;
            if (keep) {
                const auto middle = xs.size() / 2;
                std::nth_element(xs.begin(), xs.begin() + std::ptrdiff_t(middle), xs.end());
                std::nth_element(ys.begin(), ys.begin() + std::ptrdiff_t(middle), ys.end());
                keep = std::abs(m.dx - xs[middle]) <= toleranceX && std::abs(m.dy - ys[middle]) <= 1;
            }
            if (keep)
                ++kept;
            else
                m.present = false;
        }
    }
    return kept;
}

// Spreads the sparse matches into a dense flow by a normalised Gaussian blur, done along the
// columns and then along the rows. Fewer than 6 matches give no field, and alignPhotos then leaves
// the photo as it is.
std::optional<FlowField> lisser(const std::vector<Match>& matches) {
    int64_t present = 0;
    for (const Match& m : matches) present += m.present;
    if (present < 6) return std::nullopt;
    double w[13];
    // A standard deviation of 2 cells, cut off at 6 cells on each side.
    for (int k = 0; k < 13; ++k) w[k] = std::exp(-double((k - 6) * (k - 6)) / 8);
    std::vector<double> hx(static_cast<size_t>(kFlowW * kFlowH)), hy(hx.size()), hw(hx.size());
    for (int64_t a = 0; a < kFlowH; ++a)
        for (int64_t l = 0; l < kFlowW; ++l) {
            double sx = 0, sy = 0, sw = 0;
            for (int k = 0; k < 13; ++k) {
                const Match& m = matches[size_t(a * kFlowW + wrap(l + k - 6, kFlowW))];
                if (!m.present) continue;
                sx += w[k] * m.dx;
                sy += w[k] * m.dy;
                sw += w[k];
            }
            // The weighted sums and the weights are carried separately and divided only after the
            // second pass, so that gaps between matches do not pull the shifts toward zero.
            hx[size_t(a * kFlowW + l)] = sx, hy[size_t(a * kFlowW + l)] = sy, hw[size_t(a * kFlowW + l)] = sw;
        }
    FlowField f;
    f.d.assign(size_t(2 * kFlowW * kFlowH), 0.0f);
    for (int64_t a = 0; a < kFlowH; ++a)
        for (int64_t l = 0; l < kFlowW; ++l) {
            double sx = 0, sy = 0, sw = 0;
            for (int k = 0; k < 13; ++k) {
                const int64_t r = a + k - 6;
                if (r < 0 || r >= kFlowH) continue;
                sx += w[k] * hx[size_t(r * kFlowW + l)];
                sy += w[k] * hy[size_t(r * kFlowW + l)];
                sw += w[k] * hw[size_t(r * kFlowW + l)];
            }
            // A lone match weighs 1 on its own cell and exp(-0.5), about 0.607, two cells away
            // along an axis, which still passes; further out the flow stays zero.
            if (sw > 0.6) {
                // The sign flips because a match says where the photo's content should go, while
                // plier needs to know where to fetch it from. The clamp matters: a coarse shift of
                // 12 plus a fine one of 2 can reach 14.
                f.d[size_t(2 * (a * kFlowW + l))] = float(std::clamp(-sx / sw, -12.0, 12.0));
                f.d[size_t(2 * (a * kFlowW + l) + 1)] = float(std::clamp(-sy / sw, -12.0, 12.0));
            }
        }
    return f;
}

// Warps the photo by reading, for each cell, the source at its position plus the flow. The results
// go to separate buffers because the sources must be read unwarped until the last cell is done.
void plier(SeamPhoto& photo, const FlowField& flow) {
    std::vector<float> angle(static_cast<size_t>(kCells));
    std::vector<uint8_t> colour(static_cast<size_t>(kCells * 3), 0);
    for (int64_t y = 0; y < kSeamH; ++y)
        for (int64_t x = 0; x < kSeamW; ++x) {
            // Converts to flow-cell units with cell centres on whole numbers. Column 0 gives
            // -0.4375, so it blends the last flow column at 0.4375 with the first at 0.5625,
            // across the wrap; rows repeat the edge cell instead.
            const double cx = (double(x) + 0.5) / 8 - 0.5, cy = (double(y) + 0.5) / 8 - 0.5;
            const double fx0 = std::floor(cx), fy0 = std::floor(cy), ax = cx - fx0, ay = cy - fy0;
            const int64_t c0 = wrap(int64_t(fx0), kFlowW), c1 = wrap(int64_t(fx0) + 1, kFlowW);
            const int64_t r0 = std::clamp<int64_t>(int64_t(fy0), 0, kFlowH - 1);
            const int64_t r1 = std::clamp<int64_t>(int64_t(fy0) + 1, 0, kFlowH - 1);
            double f[2];
            for (int k = 0; k < 2; ++k)
                f[k] = (1 - ax) * (1 - ay) * flow.d[size_t(2 * (r0 * kFlowW + c0) + k)] +
                       ax * (1 - ay) * flow.d[size_t(2 * (r0 * kFlowW + c1) + k)] +
                       (1 - ax) * ay * flow.d[size_t(2 * (r1 * kFlowW + c0) + k)] +
                       ax * ay * flow.d[size_t(2 * (r1 * kFlowW + c1) + k)];
            // The nearest source cell is taken rather than a blend, because mixing in the negative
            // angle of an unseen cell would corrupt the validity marker.
            const int64_t sx = wrap(int64_t(std::lround(double(x) + f[0])), kSeamW);
            const int64_t sy = std::clamp<int64_t>(int64_t(std::lround(double(y) + f[1])), 0, kSeamH - 1);
            const size_t to = size_t(y * kSeamW + x), from = size_t(sy * kSeamW + sx);
            angle[to] = photo.angle[from];
            if (angle[to] >= 0)
                for (int q = 0; q < 3; ++q) colour[3 * to + size_t(q)] = photo.colour[3 * from + size_t(q)];
        }
    photo.angle = std::move(angle);
    photo.colour = std::move(colour);
}

// Aligns the photos one after another against a mosaic of those already placed, so the order
// matters. The row nearest mid-height goes first, and its leftmost photo is never warped: it
// anchors all the others.
void alignPhotos(std::vector<SeamPhoto>& photos, const std::vector<std::vector<size_t>>& rows) {
    if (rows.empty()) return;
    size_t ref = 0;
    double bestGap = 1e300;
    for (size_t r = 0; r < rows.size(); ++r) {
        double s = 0;
        for (size_t k : rows[r]) s += photos[k].centreRow;
        const double gap = std::abs(s / double(rows[r].size()) - double(kSeamH) / 2);
        if (gap < bestGap) bestGap = gap, ref = r;
    }
    std::vector<size_t> order = rows[ref];
    for (size_t r = 0; r < rows.size(); ++r)
        if (r != ref) order.insert(order.end(), rows[r].begin(), rows[r].end());
    std::vector<float> mosaic(static_cast<size_t>(kCells), -1.0f);
    int64_t warped = 0, matchCount = 0;
    for (size_t o = 0; o < order.size(); ++o) {
        SeamPhoto& photo = photos[order[o]];
        std::vector<float> v = gris(photo);
        if (o > 0) {
            // The coarse pass searches 6 half-size pixels each way, 12 on the full grid, and its
            // cells of 4 coincide with the fine pass's cells of 8. Doubling its shifts turns them
            // into full-grid pixels for use as the prior.
            std::vector<Match> coarse = apparier(demi(v), demi(mosaic), kSeamW / 2, kSeamH / 2, 4, 12, 6, nullptr);
            for (Match& m : coarse)
                if (m.present) m.dx *= 2, m.dy *= 2;
            std::vector<Match> fine = apparier(v, mosaic, kSeamW, kSeamH, 8, 16, 2, &coarse);
            const int64_t kept = dropOutliers(fine);
            if (const auto f = lisser(fine)) {
                photo.flow = *f;
                plier(photo, *f);
                // The grey image has to be rebuilt from the warped photo, or later photos would be
                // aligned to its old position.
                v = gris(photo);
                ++warped;
                matchCount += kept;
            }
        }
        for (size_t i = 0; i < mosaic.size(); ++i)
            if (mosaic[i] < 0 && v[i] >= 0) mosaic[i] = v[i];
    }
    elog("stations fixes : alignement local — " + formatInt(warped) + " photo(s) pliée(s), " + formatInt(matchCount) +
         " appariements");
}

}  // namespace talvex::FixedStationImport
