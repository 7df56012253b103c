/*
 * Turns a point cloud into a Gaussian splat PLY without any training: each kept point becomes one
 * flat disc facing along its normal. The C entry fetches the cloud by handle and passes it to
 * write(), which thins it with subsample(), repeating with other voxel sizes until the count is
 * near the wanted maximum. Each attempt starts again from the full input cloud, so errors do not
 * add up. The voxel size finally used also sets the size of the discs. The records are then packed
 * into one buffer behind the header and written in one go.
 */
#include "engine/exports/splat_light.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/core/common/cstring.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/filters/cloud_filters.h"
#include "engine/core/geometry/cloud_store.h"
#include "engine/core/io/cloud_files.h"
#include "talvex.h"

namespace talvex::SplatLight {

namespace {

// The constant spherical harmonic of degree 0, 1 / (2√π). Splat viewers recover a colour as 0.5 +
// this × f_dc, which dc() below inverts.
constexpr double kSHC0 = 0.28209479177387814;

// Voxel key -> the point kept so far, open addressing over 64-bit keys: one
// flat array sized up front, no per-point allocation. Keys that collide as
// 64-bit values are one voxel.
class VoxelTable {
public:
    struct Slot {
        // Any value is a valid key, 0 included: voxel (0, 0, 0) has it. Whether a slot is free is
        // therefore read from index alone.
        uint64_t key;
        uint64_t index;  // point index + 1; 0 marks an empty slot
    };

    // The capacity is a power of two, because mask_ replaces a modulo, and leaves room for the
    // expected count at three quarters full: 1000 expected gives 1333 and so 2048 slots.
    explicit VoxelTable(size_t expected) {
        size_t cap = 16;
        while (cap < expected + expected / 3) cap <<= 1;
        slots_.assign(cap, Slot{0, 0});
        mask_ = cap - 1;
    }

    // The slot of a key, claimed for `index` when the key is new (true).
    std::pair<Slot*, bool> claim(uint64_t key, size_t index) {
        // Growing comes before the lookup, since it moves the slots and would leave the returned
        // pointer dangling; that pointer holds only until the next claim. Staying at most three
        // quarters full also guarantees the empty slot that ends find(). With 16 slots, the 13th
        // key triggers it.
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        Slot* s = find(key);
        if (s->index != 0) return {s, false};
        *s = Slot{key, uint64_t(index) + 1};
        ++used_;
        return {s, true};
    }

    const std::vector<Slot>& slots() const { return slots_; }

private:
    // Folds the high bits into the low ones, the only bits the mask keeps.
    static size_t mix(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return size_t(k);
    }
    // Linear probing: returns the key's slot or the free one where it belongs. Slots are never
    // emptied, so a free slot proves the key absent.
    Slot* find(uint64_t key) {
        size_t i = mix(key) & mask_;
        while (slots_[i].index != 0 && slots_[i].key != key) i = (i + 1) & mask_;
        return &slots_[i];
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{0, 0});
        // The mask must match the new size before find() places the old entries again.
        mask_ = slots_.size() - 1;
        for (const Slot& s : old)
            if (s.index != 0) *find(s.key) = s;
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

// A point's voxel: its key and squared distance from the voxel's centre in
// voxel units; false when an index does not fit 64-bit integers.
inline bool voxelOf(const PointCloud& c, size_t i, double inv, uint64_t& key, double& offset2) {
    // Just under 2^63, so the casts to int64_t below stay defined.
    constexpr double kIndexLimit = 9.2e18;
    const double fx = double(c.x[i]) * inv, fy = double(c.y[i]) * inv, fz = double(c.z[i]) * inv;
    const double flx = std::floor(fx), fly = std::floor(fy), flz = std::floor(fz);
    // Written as a negated "less than" so that NaN, for which comparisons are false, is refused as
    // well.
    if (!(std::fabs(flx) < kIndexLimit && std::fabs(fly) < kIndexLimit && std::fabs(flz) < kIndexLimit))
        return false;
    const int64_t ix = int64_t(flx), iy = int64_t(fly), iz = int64_t(flz);
    // Distance from the middle of the voxel: x = 0.37 with a 0.1 voxel gives 3.7, index 3 and dx =
    // 0.2. Floor keeps negative coordinates in cells of their own, -0.3 going to -1 and not to 0.
    const double dx = fx - double(ix) - 0.5, dy = fy - double(iy) - 0.5, dz = fz - double(iz) - 0.5;
    offset2 = dx * dx + dy * dy + dz * dz;
    // Wrapping 64-bit products.
    key = (uint64_t(ix) * 73856093ULL) ^ (uint64_t(iy) * 19349663ULL) ^ (uint64_t(iz) * 83492791ULL);
    return true;
}

// Rotation (w, x, y, z) turning the local z axis onto the normal, in floats.
std::array<float, 4> rotationFromNormal(float nx, float ny, float nz) {
    const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    // A zero or NaN normal gives no direction, so the disc keeps its own axes.
    if (!(len > 1e-6f)) return {1, 0, 0, 0};
    // The unnormalised quaternion is (1 + nz, -ny, nx, 0), which avoids trigonometry. For the
    // normal (1, 0, 0) it becomes (1, 0, 1, 0) / √2, a quarter turn about y that takes z to x.
    const float a = nz / len + 1.0f;
    // A normal along -z makes that quaternion vanish; a half turn about x does the job.
    if (a < 1e-6f) return {0, 1, 0, 0};
    float q[4] = {a, -ny / len, nx / len, 0};
    const float qn = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    return {q[0] / qn, q[1] / qn, q[2] / qn, q[3] / qn};
}

}  // namespace

// Keeps one original point per voxel, the one nearest its centre, with its attributes unchanged;
// nothing is averaged. A voxel that is zero, negative or NaN returns the cloud as it is.
PointCloud subsample(const PointCloud& cloud, double voxel) {
    const size_t n = cloud.x.size();
    if (n == 0 || !(voxel > 0)) return cloud;
    const double inv = 1.0 / voxel;
    // Points whose voxel index does not fit 64 bits (non-finite coordinates,
    // or a voxel far too small for the extent) belong to no voxel and drop.
    VoxelTable table(n / 4);
    for (size_t i = 0; i < n; ++i) {
        uint64_t key;
        double off2;
        if (!voxelOf(cloud, i, inv, key, off2)) continue;
        auto [slot, isNew] = table.claim(key, i);
        if (isNew) continue;
        // The incumbent's offset, recomputed rather than stored: the same
        // arithmetic on the same coordinates gives the same value.
        uint64_t k2 = 0;
        double incumbent = 0;
        voxelOf(cloud, size_t(slot->index - 1), inv, k2, incumbent);
        // On equal distances the earlier point stays, so the result does not depend on the table's
        // layout.
        if (off2 < incumbent) slot->index = uint64_t(i) + 1;
    }
    // Kept points in ascending index order.
    std::vector<uint8_t> keep(n, 0);
    size_t m = 0;
    for (const auto& s : table.slots())
        if (s.index != 0) {
            keep[size_t(s.index - 1)] = 1;
            ++m;
        }

    // An attribute is copied only when its array covers all the points; a shorter one is dropped,
    // which keeps the indexing below in bounds.
    const bool color = cloud.red.size() == n && cloud.green.size() == n && cloud.blue.size() == n;
    const bool intensity = cloud.intensity.size() == n;
    const bool normals = cloud.normals.size() == 3 * n;
    PointCloud out;
    out.x.reserve(m);
    out.y.reserve(m);
    out.z.reserve(m);
    if (color) {
        out.red.reserve(m);
        out.green.reserve(m);
        out.blue.reserve(m);
    }
    if (intensity) out.intensity.reserve(m);
    if (normals) out.normals.reserve(3 * m);
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        out.x.push_back(cloud.x[i]);
        out.y.push_back(cloud.y[i]);
        out.z.push_back(cloud.z[i]);
        if (color) {
            out.red.push_back(cloud.red[i]);
            out.green.push_back(cloud.green[i]);
            out.blue.push_back(cloud.blue[i]);
        }
        if (intensity) out.intensity.push_back(cloud.intensity[i]);
        if (normals) out.normals.insert(out.normals.end(), &cloud.normals[3 * i], &cloud.normals[3 * i] + 3);
    }
    return out;
}

// Returns the number of splats written; an empty result gives 0 and creates no file.
int64_t write(const PointCloud& cloud, const std::string& path, const Options& options) {
    // A voxel that is not a number stays so (the spacing is estimated below).
    const double vStart = std::isnan(options.voxel) ? options.voxel : std::max(1e-4, options.voxel);
    PointCloud c = subsample(cloud, vStart);
    double v = vStart;
    const double nStart = double(c.count());

    if (options.maxPoints > 0 && double(options.maxPoints) < nStart) {
        const double target = double(options.maxPoints);
        // Within 3 % of the target: 97,000 to 103,000 for 100,000.
        auto close = [&](double n) { return std::fabs(n - target) / target <= 0.03; };
        double vPrev = vStart, nPrev = nStart;
        // A second measurement at a coarser voxel, needed to estimate how fast the count falls.
        v = 1.6 * vStart;
        c = subsample(cloud, v);
        double n = double(c.count());
        if (!close(n)) {
            for (int round = 0; round < 6; ++round) {
                // Takes the count to fall as v to the power -k and reads k from the last two
                // attempts. From 1,000,000 points to 400,000 at 1.6 times the voxel, k is about
                // 1.95; a target of 100,000 then needs a further factor of 4^(1/1.95), about 2.04.
                const double k = std::fabs(std::log(nPrev / std::max(1.0, n)) / std::log(v / vPrev));
                const double e = k < 3 ? 1.0 / std::max(k, 0.3) : 1.0 / 3.0;  // NaN k: 1/3
                double r = std::pow(n / target, e);
                // Limits a step to between 0.4 and 3 times the voxel, so that one poor estimate
                // cannot throw the search far off. A NaN becomes 3.
                r = r < 3 ? std::max(r, 0.4) : 3.0;
                vPrev = v;
                nPrev = n;
                v = r * v;
                c = subsample(cloud, v);
                n = double(c.count());
                if (close(n)) break;
            }
        }
        // If the count is still too high after the rounds, one last step with a 15 % larger voxel
        // brings it down.
        if (n > 1.03 * target) {
            v = 1.15 * v;
            c = subsample(cloud, v);
        }
    }

    const size_t count = c.x.size();
    if (count == 0) return 0;
    if (c.normals.size() != 3 * count) CloudFilters::computeNormals(c, 0, std::nullopt);

    double s = v;
    // Only a NaN voxel gets here, so the spacing of the points takes its place.
    if (!(s > 0)) s = CloudFilters::medianSpacing(c, 3000);
    const double K = std::max(s * options.sizeFactor, 1e-4);
    const bool normals = c.normals.size() == 3 * count;
    // The PLY stores scales as logarithms, which is why K and the flattened axis have positive
    // lower bounds. scale_2 belongs to the local z axis, the one turned onto the normal, so
    // flatten thins the disc along it. Without normals the splat stays round.
    const float scale01 = float(std::log(K));
    const float scale2 = normals ? float(std::log(std::max(options.flatten * K, 1e-5))) : scale01;
    const float opacity = float(options.opacity);
    const bool color = c.red.size() == count && c.green.size() == count && c.blue.size() == count;
    const bool intensity = c.intensity.size() == count;

    std::string header = "ply\nformat binary_little_endian 1.0\n"
                         "comment Generated by quarlis (splat leger, sans entrainement)\n"
                         "element vertex " + formatInt((long long)count) + "\n";
    // The order must match rec below, as the records hold nothing but the values.
    for (const char* p : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1",
                          "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
        header += "property float ";
        header += p;
        header += "\n";
    }
    header += "end_header\n";

    // 14 floats of 4 bytes, the size of rec.
    constexpr size_t kRecord = 56;
    std::string buf;
    buf.reserve(header.size() + kRecord * count);
    buf += header;
    buf.resize(header.size() + kRecord * count);
    char* out = buf.data() + header.size();
    // A channel of 200 gives (0.784 - 0.5) / 0.282, about 1.008.
    auto dc = [](double c) { return float((c / 255.0 - 0.5) / kSHC0); };
    for (size_t i = 0; i < count; ++i) {
        // Light grey when the cloud has neither colour nor intensity.
        double r = 200, g = 200, b = 200;
        if (color) {
            r = c.red[i];
            g = c.green[i];
            b = c.blue[i];
        } else if (intensity) {
            r = g = b = c.intensity[i];
        }
        const auto q = normals ? rotationFromNormal(c.normals[3 * i], c.normals[3 * i + 1], c.normals[3 * i + 2])
                               : std::array<float, 4>{1, 0, 0, 0};
        const float rec[14] = {c.x[i], c.y[i], c.z[i], dc(r), dc(g), dc(b), opacity,
                               scale01, scale01, scale2, q[0], q[1], q[2], q[3]};
        std::memcpy(out + kRecord * i, rec, kRecord);
    }

    CloudFileWriter file(path);
    file.write(buf.data(), buf.size());
    file.finish();
    return int64_t(count);
}

}  // namespace talvex::SplatLight

using namespace talvex;

extern "C" {

// Returns the count from write(), -1 for an unknown handle and -2 for other failures. A maxPoints
// of zero or less sets no limit.
int64_t doduz_save_splat_light(int64_t h, const char* path, int32_t maxPoints, double voxel,
                               double sizeFactor, double flatten, double opacity) {
    try {
        const CloudRef cloud = CloudStore::get(h);
        if (!cloud) return -1;
        try {
            const std::string target = fromCString(path);
            if (target.empty()) throw ExportError::cannotCreateFile(target);
            const SplatLight::Options options{int64_t(maxPoints), voxel, sizeFactor, flatten, opacity};
            return SplatLight::write(*cloud, target, options);
        } catch (const std::exception& e) {
            elog(std::string("splat léger : ") + e.what());
            return -2;
        }
    } catch (...) {
        // Stops whatever the inner handler does not take, since no exception may cross into a C
        // caller.
        return -2;
    }
}

}  // extern "C"
