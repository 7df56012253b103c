#include <algorithm>
#include <cmath>
#include <map>

#include "engine/plan/ransac_segments.h"
#include "engine/plan/wall_passes.h"

namespace talvex::Plan2D {

namespace {

float dot(Vec2 p, Vec2 u) { return p.x * u.x + p.y * u.y; }

void flushCluster(std::vector<Seg>& cluster, Vec2 u, Vec2 n, Regularized& out) {
    float L = 0, weighted = 0, lo = 0, hi = 0;
    for (size_t i = 0; i < cluster.size(); ++i) {
        const float l = cluster[i].len(), o = dot(cluster[i].mid(), n);
        L += l, weighted += o * l;
        if (i == 0 || o < lo) lo = o;
        if (i == 0 || o > hi) hi = o;
    }
    float oc = weighted / std::max(L, 1e-6f), thick = 0;
    if (hi - lo >= 0.08f) {
        // Two faces: split at the middle of the spread.
        const float m = (lo + hi) / 2;
        float Lu = 0, Ll = 0, ou = 0, ol = 0;
        for (const Seg& s : cluster) {
            const float l = s.len(), o = dot(s.mid(), n);
            if (o >= m)
                Lu += l, ou += o * l;
            else
                Ll += l, ol += o * l;
        }
        const float g = 0.2f * L;
        const bool accepted = g >= 0.5f ? (Lu >= g && Ll >= g) : (Lu >= 0.5f && Ll >= 0.5f);
        if (accepted) {
            ou /= Lu, ol /= Ll;
            thick = ou - ol;
            oc = (ou + ol) / 2;
        }
    }
    std::vector<std::pair<float, float>> spans;
    for (const Seg& s : cluster) {
        const float ta = dot(s.a, u), tb = dot(s.b, u);
        spans.push_back({std::min(ta, tb), std::max(ta, tb)});
    }
    std::stable_sort(spans.begin(), spans.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<std::pair<float, float>> merged;
    for (const auto& sp : spans) {
        if (!merged.empty() && sp.first <= merged.back().second + 0.35f)
            merged.back().second = std::max(merged.back().second, sp.second);
        else
            merged.push_back(sp);
    }
    auto at = [&](float t) { return Vec2{u.x * t + n.x * oc, u.y * t + n.y * oc}; };
    for (size_t j = 0; j < merged.size(); ++j) {
        out.walls.push_back({at(merged[j].first), at(merged[j].second), thick});
        if (j > 0) {
            const float gap = merged[j].first - merged[j - 1].second;
            if (gap >= 0.55f && gap <= 2.8f) out.doors.push_back({at(merged[j - 1].second), at(merged[j].first), 0});
        }
    }
    cluster.clear();
}

}  // namespace

Regularized regularize(const std::vector<Seg>& segments) {
    Regularized out;
    if (segments.empty()) return out;
    const float theta = dominantAngle(segments);
    // Groups keyed by the exact float of their direction, in ascending order.
    std::map<float, std::vector<Seg>> groups;
    for (const Seg& s : segments) {
        const float alpha = s.angle();
        int best = -1;
        float bestDelta = 0, bestC = 0;
        for (int k = 0; k < 8; ++k) {
            float c = float(k) * kHalfTurn / 4 + theta;
            while (c < 0) c += kHalfTurn;
            while (c >= kHalfTurn) c -= kHalfTurn;
            float delta = std::fabs(alpha - c);
            delta = std::min(delta, kHalfTurn - delta);
            if (best < 0 || delta < bestDelta) best = k, bestDelta = delta, bestC = c;
        }
        const float tolerance = best % 2 == 0 ? 0.20943952f : 0.13962634f;
        if (bestDelta > tolerance) continue;
        const Vec2 u{std::cos(bestC), std::sin(bestC)}, m = s.mid();
        const float half = s.len() / 2;
        groups[bestC].push_back({{m.x - u.x * half, m.y - u.y * half}, {m.x + u.x * half, m.y + u.y * half}, 0});
    }
    for (auto& [c, members] : groups) {
        const Vec2 u{std::cos(c), std::sin(c)}, n{-std::sin(c), std::cos(c)};
        std::stable_sort(members.begin(), members.end(),
                         [&](const Seg& l, const Seg& r) { return dot(l.mid(), n) < dot(r.mid(), n); });
        std::vector<Seg> cluster;
        float first = 0;
        for (const Seg& s : members) {
            const float o = dot(s.mid(), n);
            if (!cluster.empty() && o - first > 0.5f) flushCluster(cluster, u, n, out);
            if (cluster.empty()) first = o;
            cluster.push_back(s);
        }
        flushCluster(cluster, u, n, out);
    }
    return out;
}

}  // namespace talvex::Plan2D
