#include <algorithm>
#include <cmath>

#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

constexpr int kBins = 37;
constexpr float kBinWidth = 0.025f, kReach = 0.45f;

float dot(Vec2 p, Vec2 u) { return p.x * u.x + p.y * u.y; }

float binCentre(int k) { return -kReach + kBinWidth * (float(k) + 0.5f); }

}  // namespace

float angleGap(const Seg& a, const Seg& b) {
    const float d = std::fabs(a.angle() - b.angle());
    return std::min(d, kHalfTurn - d);
}

float distanceToWall(Vec2 p, const Seg& w) {
    const float dx = w.b.x - w.a.x, dy = w.b.y - w.a.y, l2 = dx * dx + dy * dy;
    float t = 0;
    if (l2 >= 1e-8f) t = std::clamp(((p.x - w.a.x) * dx + (p.y - w.a.y) * dy) / l2, 0.0f, 1.0f);
    return std::hypot(p.x - (w.a.x + t * dx), p.y - (w.a.y + t * dy));
}

void refineThickness(std::vector<Seg>& walls, const std::vector<Vec2>& cells, const std::vector<bool>& full) {
    if (cells.empty() || walls.empty()) return;
    const bool flagged = full.size() == cells.size();
    for (Seg& w : walls) {
        const float L = w.len();
        if (L <= 0.3f) continue;
        const Vec2 d{(w.b.x - w.a.x) / L, (w.b.y - w.a.y) / L}, n{-d.y, d.x};
        const float ta = dot(w.a, d), tb = dot(w.b, d), o = dot(w.a, n);
        const float e = L > 0.8f ? 0.15f : 0;
        const int N = std::max(1, int(std::floor((tb - ta - 2 * e) / 0.05f)) + 1);
        // Station sets per bin as one byte per (bin, station).
        // 1: a cell, 3: a full one.
        std::vector<unsigned char> stations(size_t(kBins) * size_t(N), 0);
        int count[kBins] = {}, fullCount[kBins] = {};
        double offsetSum[kBins] = {};
        for (size_t i = 0; i < cells.size(); ++i) {
            const float t = dot(cells[i], d), across = dot(cells[i], n) - o;
            if (!(t >= ta + e && t <= tb - e && std::fabs(across) <= kReach)) continue;
            const int k = std::clamp(int(std::floor((across + kReach) / kBinWidth)), 0, kBins - 1);
            const int j = std::clamp(int(std::floor((t - ta - e) / 0.05f)), 0, N - 1);
            const bool isFull = !flagged || full[i];
            unsigned char& st = stations[size_t(k) * size_t(N) + size_t(j)];
            st = std::max<unsigned char>(st, isFull ? 3 : 1);
            ++count[k];
            offsetSum[k] += across;
            if (isFull) ++fullCount[k];
        }
        float cover[kBins], fullCover[kBins], ratio[kBins];
        for (int k = 0; k < kBins; ++k) {
            int covered = 0, fullCovered = 0, cellsHere = 0, fullHere = 0;
            const int k0 = std::max(0, k - 1), k1 = std::min(kBins - 1, k + 1);
            for (int j = 0; j < N; ++j) {
                unsigned char most = 0;
                for (int b = k0; b <= k1; ++b) most = std::max(most, stations[size_t(b) * size_t(N) + size_t(j)]);
                covered += most != 0, fullCovered += most == 3;
            }
            for (int b = k0; b <= k1; ++b) cellsHere += count[b], fullHere += fullCount[b];
            cover[k] = float(covered) / float(N);
            fullCover[k] = float(fullCovered) / float(N);
            ratio[k] = cellsHere ? float(fullHere) / float(cellsHere) : 0;
        }
        int J = 0;
        for (int k = 1; k < kBins; ++k)
            if (cover[k] > cover[J]) J = k;
        if (cover[J] < 0.35f) continue;
        // A line of cells covers the three bins around it alike (a face seen
        // as two or three lines of cells, the range noise straddling it, five
        // or more): the face is the mean offset of the cells of that plateau,
        // down to half its cover (where a valley between faces begins), not
        // the plateau's first bin.
        // Beside another face a plateau stops halfway to it, and where the
        // full cells thin out: the sparse cells a face's noise spills into
        // the wall can bridge the valley. (A lone face over a window keeps
        // its sparse cells: its full ones are the pane's.)
        auto plateauMiddle = [&](int k, int other) {
            int lo = k, hi = k;
            const int loEnd = other >= 0 && other < k ? (other + k) / 2 + 1 : 0;
            const int hiEnd = other > k ? (other + k + 1) / 2 - 1 : kBins - 1;
            auto within = [&](int b) {
                return cover[b] >= 0.5f * cover[k] && (other < 0 || fullCover[b] >= 0.5f * fullCover[k]);
            };
            while (lo > loEnd && within(lo - 1)) --lo;
            while (hi < hiEnd && within(hi + 1)) ++hi;
            double sum = 0;
            int n = 0;
            for (int b = lo; b <= hi; ++b) sum += offsetSum[b], n += count[b];
            return n ? float(sum / n) : binCentre(k);
        };
        const float qJ = binCentre(J);
        int K = -1;
        float bestDistance = 0;
        for (int k = 1; k <= kBins - 2; ++k) {
            const float gap = std::fabs(binCentre(k) - qJ);
            if (!(cover[k] >= cover[k - 1] && cover[k] >= cover[k + 1] && gap >= 0.08f && gap <= 0.5f &&
                  cover[k] >= 0.5f && ratio[k] >= 0.5f))
                continue;
            // The wall's inside between the faces: few cells, or only the
            // sparse ones a dense face's range noise spills into it, which
            // rarely span the band's height.
            float valley = cover[std::min(J, k)], fullValley = fullCover[std::min(J, k)];
            for (int b = std::min(J, k); b <= std::max(J, k); ++b)
                valley = std::min(valley, cover[b]), fullValley = std::min(fullValley, fullCover[b]);
            if (!(valley < 0.5f * std::min(cover[J], cover[k])) &&
                !(fullValley < 0.5f * std::min(fullCover[J], fullCover[k])))
                continue;
            if (K < 0 || gap < bestDistance) K = k, bestDistance = gap;
        }
        const float faceJ = plateauMiddle(J, K), faceK = K < 0 ? 0 : plateauMiddle(K, J);
        const float shift = K < 0 ? faceJ : (faceJ + faceK) / 2;
        w.a = {w.a.x + n.x * shift, w.a.y + n.y * shift};
        w.b = {w.b.x + n.x * shift, w.b.y + n.y * shift};
        w.thick = K < 0 ? 0 : std::fabs(faceK - faceJ);
    }
}

void dedupeParallel(std::vector<Seg>& walls) {
    std::vector<char> removed(walls.size(), 0);
    for (size_t i = 0; i < walls.size(); ++i) {
        for (size_t j = 0; j < walls.size() && !removed[i]; ++j) {
            if (j == i || removed[j]) continue;
            const Seg &wi = walls[i], &wj = walls[j];
            if (!(angleGap(wi, wj) < 0.08726645f)) continue;
            const float li = wi.len(), lj = wj.len();
            const Vec2 u = li > 0 ? Vec2{(wi.b.x - wi.a.x) / li, (wi.b.y - wi.a.y) / li} : Vec2{1, 0};
            const Vec2 n{-u.y, u.x}, mi = wi.mid(), mj = wj.mid();
            if (!(std::fabs((mj.x - mi.x) * n.x + (mj.y - mi.y) * n.y) < 0.3f)) continue;
            const float ia = dot(wi.a, u), ib = dot(wi.b, u), ja = dot(wj.a, u), jb = dot(wj.b, u);
            const float overlap =
                std::min(std::max(ja, jb), std::max(ia, ib)) - std::max(std::min(ia, ib), std::min(ja, jb));
            if (!(overlap > 0.6f * std::min(li, lj))) continue;
            removed[lj <= li ? j : i] = 1;
        }
    }
    std::vector<Seg> kept;
    for (size_t i = 0; i < walls.size(); ++i)
        if (!removed[i]) kept.push_back(walls[i]);
    walls = std::move(kept);
}

}  // namespace talvex::Plan2D
