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

// Whether a piece snapped across the line stands between two spans of it
// (the gap between them, or their overlap) and reaches over both offsets.
bool crossedBetween(float lo, float hi, float o0, float o1, Vec2 u, Vec2 n, const std::vector<Seg>& across) {
    for (const Seg& c : across) {
        const float at = dot(c.mid(), u);
        if (at < lo - 0.25f || at > hi + 0.25f) continue;
        const float c0 = std::min(dot(c.a, n), dot(c.b, n)), c1 = std::max(dot(c.a, n), dot(c.b, n));
        if (c0 <= std::min(o0, o1) - 0.05f && c1 >= std::max(o0, o1) + 0.05f) return true;
    }
    return false;
}

// Whether a piece continues a cluster's wall: on a face already there,
// beside a piece it mostly overlaps along the line (the wall's other face),
// or on the other face within a door's length, unless a crossing wall stands
// between them. A parallel wall a step aside beyond a crossing wall is
// another wall: merging it would carry this wall on through the crossing
// where no wall stands.
bool sameWall(const std::vector<Seg>& cluster, const Seg& s, Vec2 u, Vec2 n, const std::vector<Seg>& crossing) {
    const float o = dot(s.mid(), n);
    const float ta = std::min(dot(s.a, u), dot(s.b, u)), tb = std::max(dot(s.a, u), dot(s.b, u));
    for (const Seg& m : cluster) {
        const float om = dot(m.mid(), n), across = std::fabs(om - o);
        if (across < 0.08f) return true;
        const float ma = std::min(dot(m.a, u), dot(m.b, u)), mb = std::max(dot(m.a, u), dot(m.b, u));
        const float overlap = std::min(tb, mb) - std::max(ta, ma);
        if (overlap >= 0.5f * std::min(tb - ta, mb - ma)) return true;
        const float lo = std::min(std::min(tb, mb), std::max(ta, ma)), hi = std::max(std::min(tb, mb), std::max(ta, ma));
        if (across <= 0.5f && overlap >= -2.8f && !crossedBetween(lo, hi, o, om, u, n, crossing)) return true;
    }
    return false;
}

}  // namespace

Regularized regularize(const std::vector<Seg>& segments) {
    if (segments.empty()) return {};
    return regularize(segments, dominantAngle(segments));
}

Regularized regularize(const std::vector<Seg>& segments, float theta) {
    Regularized out;
    if (segments.empty()) return out;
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
        std::vector<Seg> crossing;
        for (const auto& [c2, others] : groups)
            if (std::fabs(std::cos(c2 - c)) < 0.35f) crossing.insert(crossing.end(), others.begin(), others.end());
        std::stable_sort(members.begin(), members.end(),
                         [&](const Seg& l, const Seg& r) { return dot(l.mid(), n) < dot(r.mid(), n); });
        // Clusters open from their first member's offset for 0.5 m; they
        // close, in the order they opened, once a member lies beyond.
        struct Open {
            float first;
            std::vector<Seg> members;
        };
        std::vector<Open> open;
        for (const Seg& s : members) {
            const float o = dot(s.mid(), n);
            size_t closed = 0;
            while (closed < open.size() && o - open[closed].first > 0.5f) flushCluster(open[closed++].members, u, n, out);
            open.erase(open.begin(), open.begin() + long(closed));
            // A piece that continues several clusters joins them into one.
            Open* home = nullptr;
            for (size_t k = 0; k < open.size();) {
                if (!sameWall(open[k].members, s, u, n, crossing)) {
                    ++k;
                    continue;
                }
                if (!home) {
                    home = &open[k++];
                    continue;
                }
                home->members.insert(home->members.end(), open[k].members.begin(), open[k].members.end());
                std::stable_sort(home->members.begin(), home->members.end(),
                                 [&](const Seg& l, const Seg& r) { return dot(l.mid(), n) < dot(r.mid(), n); });
                open.erase(open.begin() + long(k));
            }
            if (!home) home = &open.emplace_back(Open{o, {}});
            home->members.push_back(s);
        }
        for (Open& cl : open) flushCluster(cl.members, u, n, out);
    }
    return out;
}

}  // namespace talvex::Plan2D
