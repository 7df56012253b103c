#include "engine/plan/maquette_export.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/json_writer.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/plan/planar_share.h"

namespace talvex::MaquetteExport {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The station mask: one bit per 0.5 m cell while the grid is small (the
// usual tour), else 64 x 64-cell tiles of bits kept in a hash map, so that
// the mask costs the marked area alone however far apart the stations are.
class CellMask {
    struct Tile {
        uint64_t bits[64] = {};
    };
    struct TileKey {
        int64_t tx, ty;
        bool operator==(const TileKey&) const = default;
    };
    struct TileHash {
        size_t operator()(const TileKey& k) const { return size_t(uint64_t(k.tx) * 0x9e3779b97f4a7c15ull ^ uint64_t(k.ty)); }
    };

public:
    CellMask(int64_t cols, int64_t rows) : cols_(cols) {
        if (cols <= kDenseCells / std::max<int64_t>(rows, 1)) dense_.assign(size_t((cols * rows + 63) / 64), 0);
    }
    void mark(int64_t cx, int64_t cy) {
        if (!dense_.empty()) {
            const int64_t bit = cy * cols_ + cx;
            dense_[size_t(bit >> 6)] |= uint64_t(1) << (bit & 63);
            return;
        }
        Tile& t = tiles_[{cx >> 6, cy >> 6}];
        const unsigned bit = unsigned(cy & 63) * 64 + unsigned(cx & 63);
        t.bits[bit >> 6] |= uint64_t(1) << (bit & 63);
    }

    // Lookups for one thread: successive points of a cloud mostly fall in the
    // same tile, so the last tile looked up is kept.
    class Reader {
    public:
        explicit Reader(const CellMask& m) : m_(m) {}
        bool marked(int64_t cx, int64_t cy) {
            if (!m_.dense_.empty()) {
                const int64_t bit = cy * m_.cols_ + cx;
                return (m_.dense_[size_t(bit >> 6)] >> (bit & 63)) & 1;
            }
            const TileKey k{cx >> 6, cy >> 6};
            if (!valid_ || !(k == key_)) {
                auto it = m_.tiles_.find(k);
                tile_ = it == m_.tiles_.end() ? nullptr : &it->second;
                key_ = k;
                valid_ = true;
            }
            if (!tile_) return false;
            const unsigned bit = unsigned(cy & 63) * 64 + unsigned(cx & 63);
            return (tile_->bits[bit >> 6] >> (bit & 63)) & 1;
        }

    private:
        const CellMask& m_;
        const Tile* tile_ = nullptr;
        TileKey key_{0, 0};
        bool valid_ = false;
    };

private:
    static constexpr int64_t kDenseCells = int64_t(1) << 27;  // 16 MB of bits
    int64_t cols_;
    std::vector<uint64_t> dense_;
    std::unordered_map<TileKey, Tile, TileHash> tiles_;
};

// Set of voxel keys (63 bits, so all ones marks an empty slot): open
// addressing with linear probing, grown at half load.
class KeySet {
public:
    explicit KeySet(size_t expected) { rehash(std::bit_ceil(std::max<size_t>(1024, expected * 2))); }
    // True when the key was not there before.
    bool insert(uint64_t key) {
        size_t i = hash(key) & mask_;
        while (true) {
            const uint64_t s = slots_[i];
            if (s == kEmpty) break;
            if (s == key) return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = key;
        if (++size_ * 2 > slots_.size()) rehash(slots_.size() * 2);
        return true;
    }

    static uint64_t hash(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return k;
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    void rehash(size_t capacity) {
        std::vector<uint64_t> old(capacity, kEmpty);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (uint64_t k : old) {
            if (k == kEmpty) continue;
            size_t i = hash(k) & mask_;
            while (slots_[i] != kEmpty) i = (i + 1) & mask_;
            slots_[i] = k;
        }
    }
    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

int64_t voxelIndex(float v, double maille) {
    const double q = std::floor(double(v) / maille);
    // Out of the 32-bit range only for absurd coordinates; clamped, not wrapped
    // into a neighbour's key by undefined conversion.
    return int64_t(std::clamp(q, -2147483648.0, 2147483647.0));
}

uint64_t voxelKey(float x, float y, float z, double maille) {
    constexpr int64_t low = 0x1FFFFF;
    return (uint64_t(voxelIndex(x, maille) & low) << 42) | (uint64_t(voxelIndex(y, maille) & low) << 21) |
           uint64_t(voxelIndex(z, maille) & low);
}

// 32-bit little-endian, whatever the host.
void putFloatLE(uint8_t* out, float v) {
    uint32_t u = std::bit_cast<uint32_t>(v);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    std::memcpy(out, &u, 4);
}

// Writes the whole file through a temporary renamed into place: an error
// description, or nothing when written.
std::optional<std::string> writeWhole(const std::string& path, const void* data, size_t size) {
    errno = 0;
    AtomicFile f(path);
    if (f.ok() && f.write(data, size) && f.commit()) return std::nullopt;
    const int e = errno;
    return std::filesystem::path(path).filename().string() + " : " + (e ? std::strerror(e) : "erreur d'écriture");
}

// Sorts on all processors: sorted runs, then rounds of pairwise merges.
void sortInParallel(std::vector<std::pair<uint64_t, uint32_t>>& v) {
    const int64_t n = int64_t(v.size());
    int runs = 1;
    while (runs < activeProcessorCount() && runs < 64 && n / (2 * runs) > 65536) runs *= 2;
    const auto bound = [&](int64_t r, int64_t of) { return size_t(n * r / of); };
    parallelChunks(runs, runs, [&](int r, int64_t, int64_t) {
        std::sort(v.begin() + ptrdiff_t(bound(r, runs)), v.begin() + ptrdiff_t(bound(r + 1, runs)));
    });
    std::vector<std::pair<uint64_t, uint32_t>> out(runs > 1 ? v.size() : 0);
    for (int width = 1; width < runs; width *= 2) {
        const int pairs = runs / (2 * width);
        parallelChunks(pairs, pairs, [&](int p, int64_t, int64_t) {
            const size_t a = bound(2 * p * width, runs), mid = bound((2 * p + 1) * width, runs),
                         e = bound((2 * p + 2) * width, runs);
            std::merge(v.begin() + ptrdiff_t(a), v.begin() + ptrdiff_t(mid), v.begin() + ptrdiff_t(mid),
                       v.begin() + ptrdiff_t(e), out.begin() + ptrdiff_t(a));
        });
        v.swap(out);
    }
}

JsonValue triple(double a, double b, double c) { return JsonValue::Array{a, b, c}; }

}  // namespace

std::vector<Station> lireStations(const std::string& visiteDir) {
    std::string text;
    if (!readWholeFile(visiteDir + "/nodes.json", text)) return {};
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto nodes = doc.find("nodes");
    if (nodes == doc.end() || !nodes->is_array()) return {};
    for (const auto& node : *nodes)
        if (!node.is_object()) return {};
    const auto numbers = [](const nlohmann::json& node, const char* key) {
        std::vector<double> out;
        const auto it = node.find(key);
        if (it == node.end() || !it->is_array()) return out;
        for (const auto& v : *it)
            if (v.is_number()) out.push_back(v.get<double>());
        return out;
    };
    std::vector<Station> stations;
    for (const auto& node : *nodes) {
        const auto p = numbers(node, "p");
        if (p.size() != 3) continue;
        Station s;
        s.p = {p[0], p[1], p[2]};
        const auto q = numbers(node, "q");
        if (q.size() == 4) {
            const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
            s.cap = std::atan2(2 * (qw * qz - qx * qy), 2 * (qx * qz + qy * qw)) * 180 / kPi;
        }
        stations.push_back(s);
    }
    return stations;
}

std::vector<uint32_t> selectionner(const PointCloud& cloud, const std::vector<Station>& stations, double rayon,
                                   double maille) {
    std::vector<uint32_t> kept;
    if (stations.empty()) return kept;
    double minX = stations[0].p[0], maxX = minX, minY = stations[0].p[1], maxY = minY;
    for (const Station& s : stations) {
        minX = std::min(minX, s.p[0]), maxX = std::max(maxX, s.p[0]);
        minY = std::min(minY, s.p[1]), maxY = std::max(maxY, s.p[1]);
    }
    const double g = 1 + rayon;
    const double x0 = minX - g, y0 = minY - g;
    // Column and row counts as whole numbers held in doubles: they only bound
    // the cells, nothing is allocated by them.
    const double cols = std::trunc((maxX - minX + 2 * g) * 2) + 1;
    const double rows = std::trunc((maxY - minY + 2 * g) * 2) + 1;
    if (!(cols >= 1 && rows >= 1 && cols < 4e18 && rows < 4e18)) return kept;

    CellMask mask{int64_t(cols), int64_t(rows)};
    const int64_t b = int64_t(2 * rayon);
    const double r2 = rayon * rayon;
    for (const Station& s : stations) {
        const int64_t cx = int64_t((s.p[0] - x0) * 2), cy = int64_t((s.p[1] - y0) * 2);
        for (int64_t j = -(b + 1); j <= b + 1; ++j)
            for (int64_t i = -(b + 1); i <= b + 1; ++i) {
                if (double(i * i + j * j) * 0.25 > r2) continue;
                const int64_t x = cx + i, y = cy + j;
                if (x >= 0 && double(x) < cols && y >= 0 && double(y) < rows) mask.mark(x, y);
            }
    }

    // In parallel: the points inside the mask, by chunk of the cloud, go to
    // one of kParts buckets by the hash of their voxel key; each bucket then
    // keeps, in cloud order, the first point of each of its voxels. Since a
    // voxel's points all share a bucket, that is the first point of the
    // voxel in the whole cloud.
    const size_t n = cloud.x.size();
    constexpr int kPartBits = 6, kParts = 1 << kPartBits;
    const int chunks = int(std::clamp<int64_t>(int64_t(n / 65536), 1, 4 * int64_t(std::max(1, activeProcessorCount()))));
    std::vector<std::vector<uint32_t>> buckets(size_t(chunks) * kParts);
    const auto keyOf = [&](size_t i) { return voxelKey(cloud.x[i], cloud.y[i], cloud.z[i], maille); };
    parallelChunks(int64_t(n), chunks, [&](int c, int64_t begin, int64_t end) {
        CellMask::Reader reader(mask);
        std::vector<uint32_t>* mine = &buckets[size_t(c) * kParts];
        for (int64_t i = begin; i < end; ++i) {
            const float x = cloud.x[size_t(i)], y = cloud.y[size_t(i)], z = cloud.z[size_t(i)];
            // Truncation toward zero, as the cell formula says: a coordinate up
            // to half a cell before the grid's edge still lands in column 0.
            const double fx = (double(x) - x0) * 2, fy = (double(y) - y0) * 2;
            if (!(fx > -1 && fx < cols && fy > -1 && fy < rows)) continue;  // NaN too
            if (!std::isfinite(z) || !reader.marked(int64_t(fx), int64_t(fy))) continue;
            mine[KeySet::hash(keyOf(size_t(i))) >> (64 - kPartBits)].push_back(uint32_t(i));
        }
    });
    std::vector<uint8_t> keep(n, 0);
    parallelChunks(kParts, kParts, [&](int part, int64_t, int64_t) {
        size_t total = 0;
        for (int c = 0; c < chunks; ++c) total += buckets[size_t(c) * kParts + size_t(part)].size();
        KeySet seen(std::min<size_t>(total, 20'000'000 / kParts) / 2);
        for (int c = 0; c < chunks; ++c) {
            std::vector<uint32_t>& bucket = buckets[size_t(c) * kParts + size_t(part)];
            for (uint32_t i : bucket)
                if (seen.insert(keyOf(i))) keep[i] = 1;
            std::vector<uint32_t>().swap(bucket);
        }
    });
    std::vector<size_t> counts(size_t(chunks), 0);
    parallelChunks(int64_t(n), chunks, [&](int c, int64_t begin, int64_t end) {
        counts[size_t(c)] = size_t(std::count(keep.begin() + begin, keep.begin() + end, uint8_t(1)));
    });
    size_t total = 0;
    for (size_t& c : counts) total += std::exchange(c, total);
    kept.resize(total);
    parallelChunks(int64_t(n), chunks, [&](int c, int64_t begin, int64_t end) {
        size_t at = counts[size_t(c)];
        for (int64_t i = begin; i < end; ++i)
            if (keep[size_t(i)]) kept[at++] = uint32_t(i);
    });
    return kept;
}

std::optional<double> pic(const std::vector<float>& values, double lower, double upper) {
    const double span = upper - lower;
    if (!(span > 0)) return std::nullopt;
    const int64_t bins = std::max<int64_t>(10, int64_t(span / 0.03));
    std::vector<int64_t> counts(size_t(bins), 0);
    int64_t counted = 0;
    for (float f : values) {
        const double v = f;
        if (!(v > lower && v < upper)) continue;
        ++counts[size_t(std::min<int64_t>(bins - 1, int64_t((v - lower) / span * double(bins))))];
        ++counted;
    }
    if (counted < 100) return std::nullopt;
    const size_t k = size_t(std::max_element(counts.begin(), counts.end()) - counts.begin());
    return lower + span * (double(k) + 0.5) / double(bins);
}

std::optional<double> surface(const std::vector<float>& xyz, const std::vector<float>& z, double lower, double upper,
                              bool highest) {
    const std::optional<double> fullest = pic(z, lower, upper);
    if (!fullest) return std::nullopt;
    // The bins of pic(), each with the 0.25 m cells its points cover.
    const double span = upper - lower;
    const int64_t bins = std::max<int64_t>(10, int64_t(span / 0.03));
    std::vector<std::pair<int64_t, uint64_t>> cells;  // (bin, cell)
    for (size_t k = 0; k < z.size(); ++k) {
        const double v = z[k];
        if (!(v > lower && v < upper)) continue;
        const int64_t bin = std::min<int64_t>(bins - 1, int64_t((v - lower) / span * double(bins)));
        const auto c = [](float f) { return uint64_t(uint32_t(int32_t(std::floor(double(f) * 4)))); };
        cells.push_back({bin, (c(xyz[3 * k]) << 32) | c(xyz[3 * k + 1])});
    }
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    std::vector<int64_t> cover(size_t(bins), 0), counts(size_t(bins), 0);
    for (const auto& [bin, cell] : cells) ++cover[size_t(bin)];
    for (float f : z) {
        const double v = f;
        if (v > lower && v < upper) ++counts[size_t(std::min<int64_t>(bins - 1, int64_t((v - lower) / span * double(bins))))];
    }
    // The wide level surface nearest the station (a floor is the highest one
    // below it, a ceiling the lowest one above), at its fullest bin.
    const int64_t most = *std::max_element(cover.begin(), cover.end());
    int64_t pick = -1;
    for (int64_t b = 0; b < bins; ++b)
        if (2 * cover[size_t(b)] >= most && (pick < 0 || highest)) pick = b;
    if (pick < 0) return fullest;
    int64_t best = pick;
    for (int64_t b = std::max<int64_t>(0, pick - 2); b <= std::min(bins - 1, pick + 2); ++b)
        if (counts[size_t(b)] > counts[size_t(best)]) best = b;
    return lower + span * (double(best) + 0.5) / double(bins);
}

namespace {

// At most `cible` of the selection at even index steps (in cloud order,
// which keeps its spread); the spacing they leave.
double thinSelection(std::vector<uint32_t>& indices, int64_t cible, double maille) {
    if (cible <= 0 || int64_t(indices.size()) <= cible) return maille;
    const size_t count = indices.size();
    const double ratio = double(count) / double(cible);
    for (int64_t i = 0; i < cible; ++i) indices[size_t(i)] = indices[std::min(size_t(double(i) * ratio), count - 1)];
    indices.resize(size_t(cible));
    return maille * std::sqrt(ratio);
}

// The kept points' coordinates, gathered once in cloud order.
struct Kept {
    std::vector<float> x, y, z;
};

Kept gather(const PointCloud& cloud, const std::vector<uint32_t>& indices) {
    const size_t m = indices.size();
    Kept p{std::vector<float>(m), std::vector<float>(m), std::vector<float>(m)};
    parallelFor(int64_t(m), [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const uint32_t i = indices[size_t(k)];
            p.x[size_t(k)] = cloud.x[i], p.y[size_t(k)] = cloud.y[i], p.z[size_t(k)] = cloud.z[i];
        }
    });
    return p;
}

// 0.25 m cells in order, so that neighbouring points lie close together in
// the files. Keys wrap rather than overflow for spreads over 500 km.
std::vector<std::pair<uint64_t, uint32_t>> cellOrder(const Kept& p) {
    const size_t m = p.x.size();
    const float xm = *std::min_element(p.x.begin(), p.x.end()), ym = *std::min_element(p.y.begin(), p.y.end()),
                zm = *std::min_element(p.z.begin(), p.z.end());
    std::vector<std::pair<uint64_t, uint32_t>> order(m);
    parallelFor(int64_t(m), [&](int64_t begin, int64_t end) {
        const auto cell = [](float v, float lo) { return uint64_t(int64_t((double(v) - double(lo)) * 4)); };
        for (int64_t k = begin; k < end; ++k) {
            const size_t j = size_t(k);
            order[j] = {(cell(p.x[j], xm) << 42) + (cell(p.y[j], ym) << 21) + cell(p.z[j], zm), uint32_t(j)};
        }
    });
    // Positions ascend within equal keys, as a stable sort leaves them.
    sortInParallel(order);
    return order;
}

// The points' mean, to the centimetre: the files' coordinates are relative to it.
std::array<double, 3> meanOffset(const Kept& p) {
    double sx = 0, sy = 0, sz = 0;
    for (size_t k = 0; k < p.x.size(); ++k) sx += p.x[k], sy += p.y[k], sz += p.z[k];
    const double count = double(p.x.size());
    return {roundHalfAway(sx / count, 2), roundHalfAway(sy / count, 2), roundHalfAway(sz / count, 2)};
}

// The points in file order, relative to the offset: the files' bytes and the
// coordinates the storeys and surfaces are measured on.
struct ModelPoints {
    std::vector<uint8_t> positions, couleurs;
    std::vector<float> relZ, relXYZ;
};

ModelPoints modelPoints(const PointCloud& cloud, const std::vector<uint32_t>& indices, const Kept& p,
                        const std::vector<std::pair<uint64_t, uint32_t>>& order, const std::array<double, 3>& offset) {
    const size_t m = order.size(), n = cloud.x.size();
    const bool colour = cloud.red.size() == n && cloud.green.size() == n && cloud.blue.size() == n;
    ModelPoints out{std::vector<uint8_t>(m * 12), std::vector<uint8_t>(m * 3, 180), std::vector<float>(m),
                    std::vector<float>(m * 3)};
    parallelFor(int64_t(m), [&](int64_t begin, int64_t end) {
        for (int64_t kk = begin; kk < end; ++kk) {
            const size_t k = size_t(kk), j = order[k].second;
            const float x = float(double(p.x[j]) - offset[0]);
            const float y = float(double(p.y[j]) - offset[1]);
            const float z = float(double(p.z[j]) - offset[2]);
            putFloatLE(&out.positions[12 * k], x);
            putFloatLE(&out.positions[12 * k + 4], y);
            putFloatLE(&out.positions[12 * k + 8], z);
            out.relXYZ[3 * k] = x, out.relXYZ[3 * k + 1] = y, out.relXYZ[3 * k + 2] = z;
            out.relZ[k] = z;
            if (colour) {
                const uint32_t i = indices[j];
                out.couleurs[3 * k] = cloud.red[i], out.couleurs[3 * k + 1] = cloud.green[i],
                out.couleurs[3 * k + 2] = cloud.blue[i];
            }
        }
    });
    return out;
}

// The description goes first and comes back last: a failure in between
// never leaves it beside point files it does not count.
bool writePointFiles(const std::string& folder, const std::string& metaPath, const ModelPoints& pts) {
    std::error_code ec;
    if (std::filesystem::remove(metaPath, ec); ec) {
        elog("maquette : écriture impossible (meta.json : " + ec.message() + ")");
        return false;
    }
    for (const auto& [name, bytes] : {std::pair<const char*, const std::vector<uint8_t>*>{"positions.bin", &pts.positions},
                                      {"couleurs.bin", &pts.couleurs}})
        if (auto error = writeWhole(folder + "/" + name, bytes->data(), bytes->size())) {
            elog("maquette : écriture impossible (" + *error + ")");
            return false;
        }
    return true;
}

struct Storey {
    double sol, plafond, coupe, zStation;
};

// Storeys: station heights more than 1.2 m apart start a new one; each
// storey's floor and ceiling from the surfaces around its stations.
std::vector<Storey> storeysOf(const std::vector<Station>& stations, const std::array<double, 3>& offset,
                              const ModelPoints& pts) {
    std::vector<double> heights;
    for (const Station& s : stations) heights.push_back(s.p[2] - offset[2]);
    std::sort(heights.begin(), heights.end());
    std::vector<std::vector<double>> groups;
    for (size_t k = 0; k < heights.size(); ++k) {
        if (k == 0 || heights[k] > heights[k - 1] + 1.2) groups.emplace_back();
        groups.back().push_back(heights[k]);
    }
    std::vector<Storey> storeys;
    for (const auto& group : groups) {
        Storey st;
        st.zStation = group[group.size() / 2];
        st.sol = surface(pts.relXYZ, pts.relZ, st.zStation - 2.2, st.zStation - 0.3, true).value_or(st.zStation - 1.4);
        st.plafond = surface(pts.relXYZ, pts.relZ, st.zStation + 0.2, st.zStation + 2.0, false).value_or(st.sol + 2.5);
        if (st.plafond - st.sol < 1.8) st.plafond = st.sol + 2.5;
        st.coupe = std::min(st.sol + 2.0, st.plafond - 0.25);
        storeys.push_back(st);
    }
    return storeys;
}

// Roof: 80 % of the way from the lowest floor to the 99th percentile height.
double roofHeight(const std::vector<float>& relZ, const std::vector<Storey>& storeys) {
    std::vector<float> sortedZ = relZ;
    const size_t nz = sortedZ.size();
    const size_t at = std::min(nz - 1, nz * 99 / 100);
    std::nth_element(sortedZ.begin(), sortedZ.begin() + ptrdiff_t(at), sortedZ.end());
    const double high = sortedZ[at];
    double base = storeys[0].sol;
    for (const Storey& st : storeys) base = std::min(base, st.sol);
    return base + 0.8 * (high - base);
}

// The stations relative to the offset, each on its nearest storey; their bounds.
JsonValue::Array stationEntries(const std::vector<Station>& stations, const std::array<double, 3>& offset,
                                const std::vector<Storey>& storeys, double lo[3], double hi[3]) {
    JsonValue::Array stationList;
    for (size_t k = 0; k < stations.size(); ++k) {
        const Station& s = stations[k];
        double rel[3];
        for (int a = 0; a < 3; ++a) {
            rel[a] = s.p[size_t(a)] - offset[size_t(a)];
            lo[a] = std::min(lo[a], rel[a]), hi[a] = std::max(hi[a], rel[a]);
        }
        size_t etage = 0;
        for (size_t e = 1; e < storeys.size(); ++e)
            if (std::fabs(storeys[e].zStation - rel[2]) < std::fabs(storeys[etage].zStation - rel[2])) etage = e;
        stationList.push_back(JsonValue::Object{
            {"cap", roundHalfAway(s.cap, 3)},
            {"etage", (long long)etage},
            {"n", (long long)(k + 1)},
            {"p", triple(roundHalfAway(rel[0], 3), roundHalfAway(rel[1], 3), roundHalfAway(rel[2], 3))},
            {"pw", triple(roundHalfAway(s.p[0], 3), roundHalfAway(s.p[1], 3), roundHalfAway(s.p[2], 3))},
        });
    }
    return stationList;
}

JsonValue::Array storeyEntries(const std::vector<Storey>& storeys) {
    JsonValue::Array etages;
    for (const Storey& st : storeys)
        etages.push_back(JsonValue::Object{{"coupe", roundHalfAway(st.coupe, 3)},
                                           {"plafond", roundHalfAway(st.plafond, 3)},
                                           {"sol", roundHalfAway(st.sol, 3)},
                                           {"z_station", roundHalfAway(st.zStation, 3)}});
    return etages;
}

}  // namespace

int64_t build(const PointCloud& cloud, const std::string& visiteDir, int64_t cible, double rayon, double maille) {
    const std::vector<Station> stations = lireStations(visiteDir);
    const size_t n = cloud.x.size();
    if (stations.empty() || n == 0) {
        elog("maquette : stations ou nuage absents");
        return 0;
    }
    std::vector<uint32_t> indices = selectionner(cloud, stations, rayon, maille);
    const double spacing = thinSelection(indices, cible, maille);
    if (indices.empty()) {
        elog("maquette : aucun point près des stations");
        return 0;
    }
    const Kept kept = gather(cloud, indices);
    const std::vector<std::pair<uint64_t, uint32_t>> order = cellOrder(kept);
    const std::array<double, 3> offset = meanOffset(kept);

    const std::string folder = visiteDir + "/maquette";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows in the writes
    const ModelPoints pts = modelPoints(cloud, indices, kept, order, offset);
    const std::string metaPath = folder + "/meta.json";
    if (!writePointFiles(folder, metaPath, pts)) return 0;

    const std::vector<Storey> storeys = storeysOf(stations, offset, pts);
    const double toit = roofHeight(pts.relZ, storeys);
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    const JsonValue::Array stationList = stationEntries(stations, offset, storeys, lo, hi);
    const JsonValue::Array etages = storeyEntries(storeys);

    const double planes = partSurfacesPlanes(pts.relXYZ.data(), pts.relXYZ.size());
    const bool maillage = planes >= 0.1;
    elog("maquette : surfaces planes " + formatFixed(planes * 100, 0) + " % → maillage " +
         (maillage ? "oui" : "non (végétation / scène sans surfaces)"));

    const JsonValue meta(JsonValue::Object{
        {"bornes", JsonValue::Array{triple(lo[0] - 6, lo[1] - 6, lo[2] - 3), triple(hi[0] + 6, hi[1] + 6, hi[2] + 3)}},
        {"count", (long long)order.size()},
        {"etages", etages},
        {"maille", roundHalfAway(spacing, 3)},
        {"maillage", maillage},
        {"offset", triple(offset[0], offset[1], offset[2])},
        {"planes", roundHalfAway(planes, 3)},
        {"stations", stationList},
        {"toit", roundHalfAway(toit, 3)},
    });
    std::string text;
    try {
        text = meta.text(true);
    } catch (const JsonEncodingError&) {
        return 0;
    }
    if (writeWhole(metaPath, text.data(), text.size())) return 0;

    elog("maquette : " + formatInt((long long)order.size()) + " points (" + formatInt((long long)stations.size()) +
         " stations, " + formatInt((long long)storeys.size()) + " étage(s)) → " + folder);
    return int64_t(order.size());
}

}  // namespace talvex::MaquetteExport
