// How well a coloured cloud, seen again from a few camera positions,
// reproduces the photos taken there.
#include "engine/colour/reprojection_metric.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/colour/debug_pictures.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex {

namespace metric {

// Cuts n frames into at most six consecutive windows that together cover [0, n) without overlap.
// For n = 20 they start at 0, 3, 6, 10, 13 and 16, and the last ends at 20. With fewer than six
// frames there is one window per frame, and with none the result is empty.
std::vector<Window> windows(int64_t n) {
    std::vector<Window> out;
    const int64_t K = std::min<int64_t>(n, 6);
    for (int64_t w = 0; w < K; ++w) {
        Window win;
        win.s = w * n / K;
        win.e = std::max(win.s + 1, (w + 1) * n / K);
        const int64_t L = win.e - win.s;
        // Candidates sit at one sixth, one half and five sixths of the window: a length of 12
        // gives offsets 2, 6 and 10. A window of one frame lists it three times, which does not
        // change the choice.
        for (int64_t q : {L / 6, 3 * L / 6, 5 * L / 6})
            if (win.s + q < win.e) win.candidates.push_back(win.s + q);
        out.push_back(std::move(win));
    }
    return out;
}

namespace {

// Count, means, variances and covariance of paired values, where c is the cloud and p the photo in
// the brightness fit. Variances divide by n, not n - 1.
struct Moments {
    double n = 0, mc = 0, mp = 0, vc = 0, vp = 0, cov = 0;
};

// Gathers the sums in one pass over the pairs whose index keep accepts. Both vectors are indexed
// together, so p must be at least as long as c.
template <class Keep>
Moments moments(const std::vector<double>& c, const std::vector<double>& p, Keep keep) {
    double n = 0, sc = 0, sp = 0, scc = 0, spp = 0, scp = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        if (!keep(i)) continue;
        n += 1;
        sc += c[i];
        sp += p[i];
        scc += c[i] * c[i];
        spp += p[i] * p[i];
        scp += c[i] * p[i];
    }
    Moments m;
    m.n = n;
    // With nothing kept the divisions would be 0 / 0; returning zeros lets the callers' count and
    // variance tests turn the result down.
    if (n == 0) return m;
    m.mc = sc / n;
    m.mp = sp / n;
    // Mean of squares minus square of the mean. For constant input rounding can leave a tiny value
    // on either side of zero, which is why callers compare with a small threshold and not with
    // zero.
    m.vc = scc / n - m.mc * m.mc;
    m.vp = spp / n - m.mp * m.mp;
    m.cov = scp / n - m.mc * m.mp;
    return m;
}

}  // namespace

// Finds a and b so that a * c + b comes close to p, by least squares in two passes: first over all
// pairs, then over those the first line fits within 60 levels. The second pass keeps gross
// mismatches from bending the line. The correlation r is set even when the fit is turned down for
// being too weak, so the caller can report it.
Fit fitBrightness(const std::vector<double>& c, const std::vector<double>& p) {
    Fit f;
    const Moments all = moments(c, p, [](size_t) { return true; });
    // Written as a negated conjunction so that a NaN variance is turned down too. Exactly 100
    // pairs are still too few.
    if (!(all.n > 100 && all.vc > 1e-6 && all.vp > 1e-6)) return f;  // r = 0, rejected
    const double a = all.cov / all.vc, b = all.mp - a * all.mc;
    // With a = 1 and b = 10, a cloud value of 100 predicts 110, so a photo value of 170 stays and
    // 171 is dropped.
    const Moments sub = moments(c, p, [&](size_t i) { return std::abs(a * c[i] + b - p[i]) <= 60; });
    // When the second pass has enough pairs its verdict is final, even if its r falls below 0.35;
    // the first fit serves only when too few pairs, or too little variation, remain.
    if (sub.n > 100 && sub.vc > 1e-6 && sub.vp > 1e-6) {
        f.r = sub.cov / std::sqrt(sub.vp * sub.vc);
        // Negative correlations fail here as well, so an accepted fit has a positive slope a.
        if (f.r >= 0.35) {
            f.accepted = true;
            f.a = sub.cov / sub.vc;
            f.b = sub.mp - f.a * sub.mc;
        }
        return f;
    }
    f.r = all.cov / std::sqrt(all.vp * all.vc);
    if (f.r >= 0.35) {
        f.accepted = true;
        f.a = a;
        f.b = b;
    }
    return f;
}

// Compares the photo's smoothed cells (sp) with the cloud's (sc) after a and b have brought the
// cloud to the photo's brightness. A known cell adds its squared error to either the detail sum or
// the flat sum, depending on how steep the photo is there; cells with four known neighbours also
// feed the gradient figures.
Measures measure(const std::vector<float>& sp, const std::vector<float>& sc, int64_t gw, int64_t gh, double a,
                 double b) {
    Measures m;
    double sgc = 0, sgp = 0, sgcgp = 0;
    // Testing the photo alone is enough, because smoothed() fills both vectors in the same cells
    // and leaves −1 in both elsewhere.
    const auto smoothed = [&](int64_t x, int64_t y) { return sp[size_t(y * gw + x)] >= 0; };
    const int64_t G = gw * gh;
    for (int64_t c = 0; c < G; ++c) {
        if (sp[size_t(c)] < 0) continue;
        const double e = a * sc[size_t(c)] + b - sp[size_t(c)];
        const int64_t row = c / gw, col = c % gw;
        // The border tests come first so that the neighbour lookups after them stay inside the
        // grid and inside the row.
        const bool gradientCell = col >= 1 && col <= gw - 2 && row >= 1 && row <= gh - 2 && smoothed(col - 1, row) &&
                                  smoothed(col + 1, row) && smoothed(col, row - 1) && smoothed(col, row + 1);
        if (gradientCell) {
            const size_t L = size_t(c - 1), R = size_t(c + 1), U = size_t(c - gw), D = size_t(c + gw);
            const double gp = std::sqrt(std::pow((double(sp[D]) - sp[U]) / 2, 2) + std::pow((double(sp[R]) - sp[L]) / 2, 2));
            // Only a scales the cloud's gradient; b cancels in the differences.
            const double gc = std::sqrt(std::pow(a * (double(sc[D]) - sc[U]) / 2, 2) + std::pow(a * (double(sc[R]) - sc[L]) / 2, 2));
            ++m.gradientCells;
            m.gc2 += gc * gc;
            m.gp2 += gp * gp;
            sgc += gc;
            sgp += gp;
            sgcgp += gc * gp;
            // The gradient is half the difference across two cells: neighbours of 100 and 130 give
            // 15 and count as detail, 100 and 120 give 10 and count as flat. The photo alone
            // decides, so a blurred cloud cannot move its cells out of the detail sum.
            if (gp > 12) {
                m.detailSum += e * e;
                ++m.detailCells;
                continue;
            }
        }
        // Cells at the border or beside an unknown cell have no gradient and land here too,
        // whatever the photo shows.
        m.flatSum += e * e;
        ++m.flatCells;
    }
    // A ratio of squared gradients: a cloud whose gradients are half as strong as the photo's
    // scores 0.25, not 0.5. A photo without gradients gives 0 instead of a division by almost
    // nothing.
    m.ratio = m.gp2 <= 1e-6 ? 0 : m.gc2 / m.gp2;
    // With 100 gradient cells or fewer, or with hardly any variation among them, the correlation
    // keeps its initial value.
    if (m.gradientCells > 100) {
        const double N = double(m.gradientCells), mc = sgc / N, mp = sgp / N;
        const double vc = m.gc2 / N - mc * mc, vp = m.gp2 / N - mp * mp;
        if (vc > 1e-9 && vp > 1e-9) m.correlation = (sgcgp / N - mc * mp) / std::sqrt(vc * vp);
    }
    return m;
}

// Calls corrAt 13 times: at 0, then at −0.02 and +0.02, and outwards to −0.12 and +0.12. Only a
// strictly better value replaces the best, so a tie goes to the offset tried earlier, which is the
// one nearer to zero.
OffsetScan scanOffsets(const std::function<double(double)>& corrAt) {
    OffsetScan s;
    s.r0 = corrAt(0);
    s.bestR = s.r0;
    for (int k = 1; k <= 6; ++k)
        for (double dt : {-0.02 * k, 0.02 * k}) {
            const double r = corrAt(dt);
            if (r > s.bestR) {
                s.bestR = r;
                s.bestDt = dt;
            }
        }
    return s;
}

// Takes its own copy to sort. For an even count it returns the upper of the two middle values:
// −0.02 and 0.04 give 0.04. An empty list gives 0.
double medianOffset(std::vector<double> offsets) {
    if (offsets.empty()) return 0;
    std::sort(offsets.begin(), offsets.end());
    return offsets[offsets.size() / 2];
}

}  // namespace metric

namespace {

// Starting value of a cell's nearest distance, replaced by the first point closer than it.
constexpr float kFar = std::numeric_limits<float>::max();

// An unset variable and one that does not parse as a number both give the fallback.
double envDouble(const char* name, double fallback) {
    if (auto v = getEnv(name))
        if (auto d = parseDouble(*v)) return *d;
    return fallback;
}

// The weights add up to 1 and the formula is linear, so callers may pass channel sums and divide
// by the count afterwards, which gives the mean brightness.
double brightness(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

// A picture pixel at a view position of the calibrated size; none outside.
const uint8_t* viewPixel(const ImageColorizer::Decoded& d, const PortraitRule& rule, int64_t x, int64_t y, int64_t W,
                         int64_t H) {
    int64_t sx = 0, sy = 0;
    if (!rule.source(x, y, W, H, sx, sy)) return nullptr;
    // The pointer reaches into the decoded picture's own buffer, so it must not be used after d is
    // gone.
    return &d.rgb[size_t((sy * d.w + sx) * 3)];
}

// One projected point: its cell, its squared distance from the camera and its index in the cloud,
// through which the colours are fetched later.
struct Record {
    int32_t cell;
    float d2;
    int32_t j;
};

// The cloud's points (flagged, within range) as seen from the camera at a
// pose, with each cell's nearest squared distance.
struct Projection {
    // nearest has one entry per cell and keeps kFar where no point fell; records has one entry per
    // projected point, hidden ones included.
    std::vector<float> nearest;
    std::vector<Record> records;
};

// Records points without deciding which are hidden, because a nearer one may still follow. The
// nearest distances are complete only after the loop, and keptByOcclusion is applied to the
// records then. A step of 2 looks at every other point.
void project(const PointCloud& cloud, const std::vector<uint8_t>& colored, const CameraCalibration& cal,
             const Mat3& R, const SE3& P, double range, int64_t gw, int64_t gh, int64_t step, Projection& out) {
    // Both members are reset here, so a caller can pass the same Projection again and save the
    // allocations.
    out.nearest.assign(size_t(gw * gh), kFar);
    out.records.clear();
    const SE3 Pinv = P.inverse();
    const Vec3 C = P.apply(cal.extrinsicTranslation);
    const double range2 = range * range;
    const int64_t n = cloud.count();
    for (int64_t j = 0; j < n; j += step) {
        if (size_t(j) >= colored.size() || !colored[size_t(j)]) continue;
        const Vec3 p(cloud.x[size_t(j)], cloud.y[size_t(j)], cloud.z[size_t(j)]);
        const Vec3 d = p - C;
        const double d2 = dot(d, d);
        // The range test uses squared distances and comes before the projection, which spares far
        // points the costlier work.
        if (d2 > range2) continue;
        const auto uv = cal.projectF(cal.toCamera(Pinv.apply(p), R));
        if (!uv) continue;
        const int64_t cx = int64_t(std::floor(uv->first)) / 4, cy = int64_t(std::floor(uv->second)) / 4;
        if (cx < 0 || cy < 0 || cx >= gw || cy >= gh) continue;
        const int64_t cell = cy * gw + cx;
        const float f = float(d2);
        if (f < out.nearest[size_t(cell)]) out.nearest[size_t(cell)] = f;
        out.records.push_back({int32_t(cell), f, int32_t(j)});
    }
}

bool keptByOcclusion(const Record& r, const std::vector<float>& nearest, double q, double m) {
    return q <= 0 || std::sqrt(double(r.d2)) <= std::sqrt(double(nearest[size_t(r.cell)])) * q + m;
}

// A keyframe's cells of 4 x 4 pixels over its calibrated view (W x H).
struct CellGrid {
    // The declaration order matters: members are initialised in this order, and gw, gh and G are
    // computed from those before them. Sizes round up, so a width of 1001 gives 251 cells, the
    // last of which reaches past the picture.
    int64_t W, H, gw, gh, G;
    explicit CellGrid(const CameraCalibration& cal)
        : W(cal.width), H(cal.height), gw((W + 3) / 4), gh((H + 3) / 4), G(gw * gh) {}
};

// The sharpest of a window's candidate frames.
int64_t sharpestFrame(const ImageColorizer::Cam& cam, const metric::Window& win) {
    int64_t k = win.s;
    double bestScore = -1;
    for (int64_t c : win.candidates) {
        const auto& jpeg = cam.frames[size_t(c)].jpeg;
        // A frame without a picture scores 0, which still beats the initial −1, so the result can
        // be a frame that has none; the caller then finds nothing decoded and skips the window.
        // Equal scores keep the earlier candidate.
        const double score = jpeg ? ImageColorizer::frameQualityScore(*jpeg) : 0;
        if (score > bestScore) {
            bestScore = score;
            k = c;
        }
    }
    return k;
}

// The colour sums of the visible points in each cell.
struct CellColours {
    // Sums and not averages, so that each user can divide by count and set its own minimum number
    // of points.
    std::vector<float> sumR, sumG, sumB, count;
};

CellColours cellColours(const PointCloud& cloud, const Projection& proj, int64_t G, double q, double m) {
    CellColours s{std::vector<float>(size_t(G), 0), std::vector<float>(size_t(G), 0), std::vector<float>(size_t(G), 0),
                  std::vector<float>(size_t(G), 0)};
    for (const Record& r : proj.records) {
        // Works on the finished nearest distances, so project() must have run to its end for this
        // pose.
        if (!keptByOcclusion(r, proj.nearest, q, m)) continue;
        const size_t c = size_t(r.cell), j = size_t(r.j);
        s.sumR[c] += cloud.red[j];
        s.sumG[c] += cloud.green[j];
        s.sumB[c] += cloud.blue[j];
        s.count[c] += 1;
    }
    return s;
}

// The photo's and the cloud's brightness in each cell both see (−1 elsewhere).
struct CellBrightness {
    // Both values of a cell are set together or not at all, so a negative photo value also tells
    // that the cloud value is missing.
    std::vector<float> photo, cloud;
    int64_t valid = 0;
};

CellBrightness cellBrightness(const CellColours& s, const ImageColorizer::Decoded& d, const PortraitRule& rule,
                              const CellGrid& g) {
    CellBrightness out{std::vector<float>(size_t(g.G), -1), std::vector<float>(size_t(g.G), -1)};
    for (int64_t c = 0; c < g.G; ++c) {
        // A single point is too little to stand for a cell; two are the minimum here.
        if (s.count[size_t(c)] < 2) continue;
        const int64_t row = c / g.gw, col = c % g.gw;
        double R8 = 0, G8 = 0, B8 = 0;
        int64_t pixels = 0;
        for (int64_t y = 4 * row; y < 4 * row + 4; ++y)
            for (int64_t x = 4 * col; x < 4 * col + 4; ++x)
                if (const uint8_t* px = viewPixel(d, rule, x, y, g.W, g.H)) {
                    R8 += px[0];
                    G8 += px[1];
                    B8 += px[2];
                    ++pixels;
                }
        // Cells at the right and lower edge may hold fewer than 16 pixels, so the mean divides by
        // those found, and a cell with none stays unknown.
        if (pixels == 0) continue;
        out.photo[size_t(c)] = float(brightness(R8, G8, B8) / double(pixels));
        out.cloud[size_t(c)] =
            float(brightness(s.sumR[size_t(c)], s.sumG[size_t(c)], s.sumB[size_t(c)]) / double(s.count[size_t(c)]));
        ++out.valid;
    }
    return out;
}

// Each cell's brightness averaged over its 3 x 3 neighbours where at least 4 are known.
CellBrightness smoothed(const CellBrightness& b, const CellGrid& g) {
    // Results go to a fresh grid, so an average never feeds into the next one. The valid count is
    // not filled in here; the caller takes coverage from the unsmoothed cells.
    CellBrightness out{std::vector<float>(size_t(g.G), -1), std::vector<float>(size_t(g.G), -1)};
    for (int64_t c = 0; c < g.G; ++c) {
        if (b.photo[size_t(c)] < 0) continue;
        const int64_t row = c / g.gw, col = c % g.gw;
        double a = 0, s = 0;
        int64_t nb = 0;
        for (int64_t y = std::max<int64_t>(0, row - 1); y <= std::min(g.gh - 1, row + 1); ++y)
            for (int64_t x = std::max<int64_t>(0, col - 1); x <= std::min(g.gw - 1, col + 1); ++x)
                if (b.photo[size_t(y * g.gw + x)] >= 0) {
                    a += b.photo[size_t(y * g.gw + x)];
                    s += b.cloud[size_t(y * g.gw + x)];
                    ++nb;
                }
        // The cell itself is among those counted, so it needs three known neighbours. In a corner
        // of the grid just four cells are in reach and all of them must be known.
        if (nb < 4) continue;
        out.photo[size_t(c)] = float(a / double(nb));
        out.cloud[size_t(c)] = float(s / double(nb));
    }
    return out;
}

metric::Fit fitSmoothed(const CellBrightness& s) {
    // The cloud goes in as c and the photo as p, so a and b carry the cloud to the photo, the
    // direction in which measure() applies them.
    std::vector<double> cv, pv;
    for (size_t c = 0; c < s.photo.size(); ++c)
        if (s.photo[c] >= 0) {
            cv.push_back(s.cloud[c]);
            pv.push_back(s.photo[c]);
        }
    return metric::fitBrightness(cv, pv);
}

// The cloud's cells beside the photo's, as two pixel maps.
void dumpKeyframe(const std::string& folder, const std::string& base, const CellColours& s,
                  const CellBrightness& b, const ImageColorizer::Decoded& d, const PortraitRule& rule,
                  const CellGrid& g) {
    std::vector<uint8_t> virt(size_t(3 * g.G), 0), real(size_t(3 * g.G), 0);
    for (int64_t c = 0; c < g.G; ++c) {
        // One point is enough to paint a cell here, while cellBrightness asks for two, so the
        // cloud's map can show cells that are black in the photo's.
        if (s.count[size_t(c)] > 0) {
            const auto ch = [&](float v) {
                return uint8_t(std::clamp(double(v) / double(s.count[size_t(c)]), 0.0, 255.0));
            };
            virt[size_t(3 * c)] = ch(s.sumR[size_t(c)]);
            virt[size_t(3 * c + 1)] = ch(s.sumG[size_t(c)]);
            virt[size_t(3 * c + 2)] = ch(s.sumB[size_t(c)]);
        }
        // The photo's map shows just the compared cells, each with the single pixel at offset (2,
        // 2) and not the cell's mean.
        if (b.photo[size_t(c)] >= 0)
            if (const uint8_t* px = viewPixel(d, rule, 4 * (c % g.gw) + 2, 4 * (c / g.gw) + 2, g.W, g.H))
                std::copy(px, px + 3, real.begin() + 3 * c);
    }
    writePixelMap(folder, base + "_virtuel.ppm", g.gw, g.gh, virt);
    writePixelMap(folder, base + "_reel.ppm", g.gw, g.gh, real);
}

// The photo's grey level from four pixels of each cell (−1 where none is in the picture).
std::vector<float> cellGrey(const ImageColorizer::Decoded& d, const PortraitRule& rule, const CellGrid& g) {
    // Depends on the photo alone, so the time scan computes it once per keyframe and reuses it for
    // each offset.
    std::vector<float> grey(size_t(g.G), -1);
    for (int64_t c = 0; c < g.G; ++c) {
        double sum = 0;
        int64_t got = 0;
        for (int64_t oy : {0, 2})
            for (int64_t ox : {0, 2})
                if (const uint8_t* px = viewPixel(d, rule, 4 * (c % g.gw) + ox, 4 * (c / g.gw) + oy, g.W, g.H)) {
                    sum += brightness(px[0], px[1], px[2]);
                    ++got;
                }
        if (got > 0) grey[size_t(c)] = float(sum / double(got));
    }
    return grey;
}

// Pearson's correlation of paired values; −1 when either barely varies.
double correlation(const std::vector<double>& cs, const std::vector<double>& ps) {
    // −1 is the lowest value a correlation can take, so scanOffsets does not prefer an offset at
    // which nothing could be compared.
    const metric::Moments m = metric::moments(cs, ps, [](size_t) { return true; });
    if (!(m.vc > 1e-6 && m.vp > 1e-6)) return -1.0;
    return m.cov / std::sqrt(m.vc * m.vp);
}

// What the keyframes' measures add up to.
struct MetricTotals {
    // Squared errors and cell counts are added separately, so the overall RMSE weighs cells
    // equally and not keyframes. The correlation is summed per keyframe and divided by accepted at
    // the end.
    double flatSum = 0, detailSum = 0, sumGc2 = 0, sumGp2 = 0, sumCorr = 0;
    int64_t flatCount = 0, detailCount = 0, accepted = 0;
    std::vector<double> offsets;  // the time scans' best offsets

    void add(const metric::Measures& me) {
        ++accepted;
        flatSum += me.flatSum;
        flatCount += me.flatCells;
        detailSum += me.detailSum;
        detailCount += me.detailCells;
        sumGc2 += me.gc2;
        sumGp2 += me.gp2;
        sumCorr += me.correlation;
    }
};

void logKeyframe(const std::string& camera, int64_t w, int64_t K, int64_t k, double tk, double coverage,
                 const metric::Fit& fit, const metric::Measures& me) {
    const int64_t nFlat = me.flatCells, nDetail = me.detailCells;
    // A keyframe without cells of a kind reports 0 for it instead of dividing by zero; the printed
    // count of detail cells tells the two kinds of zero apart.
    const double rmseFlat = nFlat > 0 ? std::sqrt(me.flatSum / double(nFlat)) : 0;
    const double rmseDetail = nDetail > 0 ? std::sqrt(me.detailSum / double(nDetail)) : 0;
    elog("métrique re-projection " + camera + " kf " + formatInt(w + 1) + "/" + formatInt(K) + " (img " +
         formatInt(k) + ", t=" + formatFixed(tk, 1) + ") : couverture " + formatFixed(coverage, 0) +
         " % · ratio gradient " + formatFixed(me.ratio, 3) + " · ZNCC grad " + formatFixed(me.correlation, 3) +
         " · RMSE plat " + formatFixed(rmseFlat, 1) + " / détail " + formatFixed(rmseDetail, 1) + " (" +
         formatInt(nDetail) + " cell. détail) · fit a=" + formatFixed(fit.a, 2) + " b=" + formatFixed(fit.b, 0));
}

// Divides by the number of accepted keyframes, so the caller must make sure that there is at least
// one.
void logTotals(const MetricTotals& t, double seconds, bool timeScan) {
    elog("MÉTRIQUE NETTETÉ globale : ratio gradient " + formatFixed(t.sumGp2 <= 1e-6 ? 0 : t.sumGc2 / t.sumGp2, 3) +
         " (1 = aussi net que la photo) · ZNCC gradient " + formatFixed(t.sumCorr / double(t.accepted), 3) +
         " · RMSE plat " + formatFixed(t.flatCount > 0 ? std::sqrt(t.flatSum / double(t.flatCount)) : 0, 1) +
         " / détail " + formatFixed(t.detailCount > 0 ? std::sqrt(t.detailSum / double(t.detailCount)) : 0, 1) +
         " · " + formatInt(t.accepted) + " keyframes · " + formatFixed(seconds, 0) + " s");
    if (timeScan && !t.offsets.empty()) {
        std::vector<double> sorted = t.offsets;
        std::sort(sorted.begin(), sorted.end());
        std::string list;
        for (size_t i = 0; i < sorted.size(); ++i) list += (i ? " " : "") + formatFixedSigned(sorted[i], 2);
        elog("SCAN Δt global : médiane " + formatFixedSigned(metric::medianOffset(t.offsets), 2) + " s sur " +
             formatInt(int64_t(t.offsets.size())) + " keyframes (" + list + ")");
    }
}

}  // namespace

// For each camera, takes the sharpest frame of each window, projects the cloud from its pose,
// reduces cloud and photo to brightness per cell, fits one to the other and adds up the measures.
// A keyframe that fails a step is skipped and the rest go on. The results go to the log and, if
// asked for, to picture files.
void ImageColorizer::reprojectionMetric(const PointCloud& cloud, const std::vector<uint8_t>& colored,
                                        const std::function<SE3(double)>& sensorPose, double range,
                                        const std::optional<std::string>& dumpDir) {
    if (cloud.count() == 0) return;
    const size_t n = size_t(cloud.count());
    // Colours and flags are read with the point's index, so arrays of another length end the call
    // before anything is read.
    if (cloud.red.size() != n || cloud.green.size() != n || cloud.blue.size() != n || colored.size() != n) return;
    const std::string none = "métrique re-projection : aucune keyframe exploitable (couverture insuffisante)";
    if (cams_.empty()) {
        elog(none);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const double q = envDouble("DODUZ_COLOR_OCCL", 1.18), m = envDouble("DODUZ_COLOR_OCCL_M", 0.3);
    const bool timeScan = envIs("DODUZ_COLOR_TIMESCAN", "1");
    MetricTotals totals;
    // Declared outside the loops so that their buffers carry over from one keyframe to the next.
    Projection proj, scanProj;

    for (auto& camPtr : cams_) {
        Cam& cam = *camPtr;
        const CameraCalibration& cal = cam.calib;
        const int64_t nf = int64_t(cam.frames.size());
        if (nf == 0) continue;
        const CellGrid g(cal);
        const auto wins = metric::windows(nf);
        const int64_t K = int64_t(wins.size());
        for (int64_t w = 0; w < K; ++w) {
            const int64_t k = sharpestFrame(cam, wins[size_t(w)]);
            const auto d = cam.decoded(k);
            if (!d) continue;
            const PortraitRule rule = d->portraitRule();
            const double tk = cam.frames[size_t(k)].time;
            // A rotation refined for this very frame takes precedence; a frame beyond the end of
            // that list uses the camera's common one.
            const Mat3 R = cam.perFrameRt && size_t(k) < cam.perFrameRt->size() ? (*cam.perFrameRt)[size_t(k)] : cam.Rt;
            project(cloud, colored, cal, R, sensorPose(tk), range, g.gw, g.gh, 1, proj);
            if (proj.records.size() < 1001) continue;

            const CellColours colours = cellColours(cloud, proj, g.G, q, m);
            const CellBrightness bright = cellBrightness(colours, *d, rule, g);
            const double coverage = double(bright.valid) * 100 / double(g.G);
            // More than a fiftieth of the cells must be known: of 1000 cells, 20 are not enough
            // and 21 are.
            if (bright.valid <= g.G / 50) continue;
            const CellBrightness smooth = smoothed(bright, g);
            const metric::Fit fit = fitSmoothed(smooth);
            if (!fit.accepted) {
                elog("métrique re-projection " + cal.name + " kf " + formatInt(w + 1) + "/" + formatInt(K) + " (img " +
                     formatInt(k) + ") : ÉCARTÉE — corrélation luminance r=" + formatFixed(fit.r, 2) +
                     " < 0,35 (photo inexploitable pour la comparaison)");
                continue;
            }
            // Fit and measures both use the smoothed cells, so a and b match the values they are
            // applied to.
            const metric::Measures me = metric::measure(smooth.photo, smooth.cloud, g.gw, g.gh, fit.a, fit.b);
            logKeyframe(cal.name, w, K, k, tk, coverage, fit, me);
            totals.add(me);
            if (dumpDir)
                dumpKeyframe(*dumpDir, "metric_" + safeFileStem(cal.name) + "_k" + formatInt(w), colours, bright, *d,
                             rule, g);
            if (timeScan) {
                // The picture's correlation with the cloud seen from the poses a little before and after it.
                const std::vector<float> grey = cellGrey(*d, rule, g);
                std::vector<double> cellSum(static_cast<size_t>(g.G)), cellCount(static_cast<size_t>(g.G));
                const auto corrAt = [&](double dt) {
                    // Just the pose moves with dt; photo, range and occlusion limits stay the
                    // same, so a change in correlation comes from the pose. Every other point is
                    // enough here and halves the work of the 13 projections.
                    project(cloud, colored, cal, R, sensorPose(tk + dt), range, g.gw, g.gh, 2, scanProj);
                    std::fill(cellSum.begin(), cellSum.end(), 0.0);
                    std::fill(cellCount.begin(), cellCount.end(), 0.0);
                    for (const Record& r : scanProj.records) {
                        if (!keptByOcclusion(r, scanProj.nearest, q, m)) continue;
                        const size_t j = size_t(r.j);
                        cellSum[size_t(r.cell)] += brightness(cloud.red[j], cloud.green[j], cloud.blue[j]);
                        cellCount[size_t(r.cell)] += 1;
                    }
                    std::vector<double> cs, ps;
                    for (int64_t c = 0; c < g.G; ++c)
                        if (cellCount[size_t(c)] >= 2 && grey[size_t(c)] >= 0) {
                            cs.push_back(cellSum[size_t(c)] / cellCount[size_t(c)]);
                            ps.push_back(grey[size_t(c)]);
                        }
                    // With 200 cells or fewer the offset gets the lowest correlation, so a chance
                    // match on a few cells cannot win the scan.
                    if (cs.size() <= 200) return -1.0;
                    return correlation(cs, ps);
                };
                const metric::OffsetScan s = metric::scanOffsets(corrAt);
                elog("scan Δt " + cal.name + " kf " + formatInt(w + 1) + " : r(0)=" + formatFixed(s.r0, 3) +
                     " · meilleur Δt=" + formatFixedSigned(s.bestDt, 2) + " s (r=" + formatFixed(s.bestR, 3) + ")");
                // An offset whose best correlation is 0.2 or less says little about timing and is
                // kept out of the median, though it is still logged.
                if (s.bestR > 0.2) totals.offsets.push_back(s.bestDt);
            }
        }
    }
    // Also protects logTotals, which divides by this count.
    if (totals.accepted == 0) {
        elog(none);
        return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logTotals(totals, seconds, timeScan);
}

}  // namespace talvex
