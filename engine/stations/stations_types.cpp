/*
 * Reduces point samples to one mean sample per cubic voxel, interpolates timed poses, reads press
 * times from a scan's CSV index, and writes and reads a report as JSON. Voxelizing maps positions
 * to integer cells, packs those cells into 64-bit keys, radix-sorts them by chunks and averages
 * runs of equal keys. Clouds too wide or too large for that take a hash map instead, and both
 * paths give the cells in the order they were first met. The JSON encoder and decoder are a pair:
 * they must agree on key names, the encoder refuses non-finite numbers, and the decoder accepts
 * missing members.
 */
#include "engine/stations/stations_types.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/parallel.h"
#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/mapped_file.h"

namespace talvex {

namespace {

// The signed 64-bit range as doubles: [-2^63, 2^63).
constexpr double kLow = -9223372036854775808.0;
// Exclusive, because INT64_MAX has no exact double while 2^63 does.
constexpr double kHigh = 9223372036854775808.0;

// Flooring rather than truncating gives the cells on both sides of zero the same width: with size
// 0.05, v = -0.01 gives -1 and v = 0.01 gives 0.
std::optional<int64_t> floorIndex(double v, double size) {
    const double q = std::floor(v / size);
    // Must come before the cast, since converting an out-of-range or NaN double to int64_t is
    // undefined behaviour.
    if (!std::isfinite(q) || q < kLow || q >= kHigh) return std::nullopt;
    return int64_t(q);
}

}  // namespace

// Casts without a range check, so the caller must know that p / size is finite and fits in 64
// bits. cellOf is the checked way in.
StCell::StCell(const Vec3& p, double size)
    : x(int64_t(std::floor(p.x / size))), y(int64_t(std::floor(p.y / size))), z(int64_t(std::floor(p.z / size))) {}

// The products and sums wrap on purpose, in unsigned arithmetic. The last shift folds high bits
// into the low ones, so that neighbouring cells also differ there.
size_t StCellHash::operator()(const StCell& c) const noexcept {
    uint64_t h = uint64_t(c.x) * 0x9E3779B97F4A7C15ull;
    h ^= uint64_t(c.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= uint64_t(c.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return size_t(h ^ (h >> 31));
}

// One axis out of range is enough to reject the whole point; voxelizing then skips that sample.
std::optional<StCell> cellOf(const Vec3& p, double size) {
    const auto x = floorIndex(p.x, size), y = floorIndex(p.y, size), z = floorIndex(p.z, size);
    if (!x || !y || !z) return std::nullopt;
    return StCell(*x, *y, *z);
}

// The result is finite and above zero whatever comes in: NaN, infinities, zero and negative sizes
// are logged and replaced by 0.01.
double stVoxelSize(double requested) {
    if (std::isfinite(requested) && requested > 0) return requested;
    elog("stations : taille de voxel " + formatShortest(requested) + " invalide → 0.01 m");
    return 0.01;
}

namespace {

// White space and line ends at either end of a field, the no-break spaces a
// spreadsheet may leave included.
std::string_view trimField(std::string_view s) {
    // Multi-byte UTF-8 sequences, so they are compared and removed whole, never byte by byte.
    static constexpr std::string_view kWide[] = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x87", "\xE2\x80\x89"};
    // A round that removes something asks for another one, so mixed runs such as tab, no-break
    // space, tab go entirely. The text shrinks each time, which ends the loop.
    for (bool again = true; again && !s.empty();) {
        again = false;
        if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
            s.remove_prefix(1);
            again = true;
        } else if (std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
            s.remove_suffix(1);
            again = true;
        } else {
            for (std::string_view w : kWide) {
                if (s.starts_with(w)) {
                    s.remove_prefix(w.size());
                    again = true;
                } else if (s.ends_with(w)) {
                    s.remove_suffix(w.size());
                    again = true;
                }
            }
        }
    }
    return s;
}

}  // namespace

// Takes the second semicolon-separated field of a line as a time, and returns the times sorted
// with duplicates kept. Lines whose field is not a number, such as a header, are skipped.
std::vector<double> stPressIndex(const std::string& scanDir) {
    std::vector<double> presses;
    std::string text;
    // A file that can't be read, or whose text sanitizeUtf8 would alter, gives an empty list
    // rather than a partial one.
    if (!readWholeFile(scanDir + "/photos360/index.csv", text) || sanitizeUtf8(text) != text) return presses;
    for (const std::string& line : lignes(text, true)) {
        const size_t first = line.find(';');
        if (first == std::string::npos) continue;
        const size_t second = line.find(';', first + 1);
        // Without a second semicolon the field runs to the end of the line: both "1;12.5;a" and
        // "1;12.5" give "12.5".
        const std::string_view field =
            std::string_view(line).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        const auto v = parseDouble(trimField(field));
        // "nan" and "inf" read as numbers but are no press time.
        if (v && std::isfinite(*v)) presses.push_back(*v);
    }
    std::sort(presses.begin(), presses.end());
    return presses;
}

// Drops exact repeats only. std::unique compares neighbours, so it relies on the order
// stPressIndex leaves.
std::vector<double> stReadPresses(const std::string& scanDir) {
    std::vector<double> presses = stPressIndex(scanDir);
    presses.erase(std::unique(presses.begin(), presses.end()), presses.end());
    return presses;
}

// Needs at least one pose, and poses sorted by t. Positions are blended linearly and rotations
// along the arc between them. Outside the covered times the nearest end pose is returned, but
// out.t is still the requested t.
StPose stInterpolate(double t, const std::vector<StPose>& poses) {
    const size_t n = poses.size();
    size_t b = 0;
    if (n >= 2) {
        const auto it = std::lower_bound(poses.begin(), poses.end(), t,
                                         [](const StPose& p, double v) { return p.t < v; });
        // b is the first pose at or after t, or the last one when t lies beyond it. With poses at
        // 0, 1 and 2, t = 1.25 gives b = 2, a = 1 and u = 0.25.
        b = it == poses.end() ? n - 1 : size_t(it - poses.begin());
    }
    // Taking the maximum before subtracting keeps b = 0 from wrapping around; A and B are then the
    // same pose.
    const size_t a = std::max<size_t>(b, 1) - 1;
    const StPose& A = poses[std::min(a, n - 1)];
    const StPose& B = poses[b];
    const double span = B.t - A.t;
    // The floor of 1e-9 avoids dividing by zero when both poses are the same or share a time. The
    // clamp below brings the possibly huge quotient back to 0 or 1.
    double u = span >= 1e-9 ? (t - A.t) / span : (t - A.t) / 1e-9;
    u = std::clamp(u, 0.0, 1.0);
    StPose out;
    out.t = t;
    out.p = A.p * (1 - u) + B.p * u;
    Quaternion qb = B.q;
    double c = A.q.x * qb.x + A.q.y * qb.y + A.q.z * qb.z + A.q.w * qb.w;
    // q and -q are the same rotation. Flipping one when the dot product is negative makes the
    // blend take the shorter way round.
    if (c < 0) {
        qb = {-qb.x, -qb.y, -qb.z, -qb.w};
        c = -c;
    }
    double wa = 1 - u, wb = u;
    // Above 0.9995 the sine of the angle is close to zero and dividing by it would lose precision,
    // so nearly equal rotations keep the linear weights.
    if (!(c > 0.9995)) {
        const double theta = std::acos(std::min(c, 1.0));
        const double s = std::sin(theta);
        wa = std::sin((1 - u) * theta) / s;
        wb = std::sin(u * theta) / s;
    }
    Quaternion q{wa * A.q.x + wb * qb.x, wa * A.q.y + wb * qb.y, wa * A.q.z + wb * qb.z, wa * A.q.w + wb * qb.w};
    const double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Linear weights give a quaternion slightly shorter than 1, hence the rescaling. A length near
    // zero is left alone to avoid the division.
    if (len > 1e-12) q = {q.x / len, q.y / len, q.z / len, q.w / len};
    out.q = q;
    return out;
}

// Taken by value because it is sorted here. An even count averages the two middle values: {10, 1,
// 4, 2} gives 3. An empty list gives 0.
double stMedian(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

namespace {

// Running sums for one voxel. Colour has its own counter, so samples without colour don't darken
// the mean.
struct VoxelAcc {
    Vec3 sum;
    double intensity = 0;
    int64_t count = 0;
    Vec3 rgb;
    int64_t colored = 0;

    void add(const StSample& s) {
        sum += s.p;
        intensity += s.intensity;
        ++count;
        if (s.rgb) {
            rgb += Vec3(s.rgb->r, s.rgb->g, s.rgb->b);
            ++colored;
        }
    }
    // Needs at least one added sample, as it divides by count. A voxel where no sample had colour
    // stays without one.
    StSample sample() const {
        // Drops the fraction rather than rounding, so 127.9 becomes 127. The clamp keeps the value
        // within what uint8_t can hold.
        auto channel = [](double v) { return uint8_t(std::clamp(std::trunc(v), 0.0, 255.0)); };
        StSample s;
        s.p = sum / double(count);
        s.intensity = channel(intensity / double(count));
        if (colored >= 1) {
            const Vec3 c = rgb / double(colored);
            s.rgb = StRGB{channel(c.x), channel(c.y), channel(c.z)};
        }
        return s;
    }
};

bool finitePosition(const StSample& s) { return std::isfinite(s.p.x) && std::isfinite(s.p.y) && std::isfinite(s.p.z); }

// Samples held in several vectors, read as one run in their order.
class Parts {
public:
    // Keeps pointers into the given vectors, which must outlive this object and not be resized
    // meanwhile. Skipping empty parts makes start_ strictly increasing, so an index belongs to
    // exactly one part.
    explicit Parts(const std::vector<const std::vector<StSample>*>& parts) {
        for (const auto* v : parts)
            if (v && !v->empty()) {
                data_.push_back(v->data());
                start_.push_back(total_);
                total_ += v->size();
            }
    }
    size_t size() const { return total_; }
    // With parts of 3 and 5 samples start_ is {0, 3}; index 4 finds part 1 and reads its element
    // 1.
    const StSample& operator[](size_t i) const {
        if (data_.size() == 1) return data_[0][i];
        const size_t k = size_t(std::upper_bound(start_.begin(), start_.end(), i) - start_.begin()) - 1;
        return data_[k][i - start_[k]];
    }
    // body(i, sample) for every i in [b, e), in order.
    template <class Body>
    void each(size_t b, size_t e, const Body& body) const {
        // Also covers the case with no parts, where the search below would have nothing to step
        // back to.
        if (b >= e) return;
        // The part is searched for once and then walked, which spares the binary search operator[]
        // does per sample.
        size_t k = size_t(std::upper_bound(start_.begin(), start_.end(), b) - start_.begin()) - 1;
        for (size_t i = b; i < e; ++k) {
            const size_t partEnd = k + 1 < start_.size() ? start_[k + 1] : total_;
            const StSample* d = data_[k];
            for (const size_t stop = std::min(e, partEnd); i < stop; ++i) body(i, d[i - start_[k]]);
        }
    }

private:
    std::vector<const StSample*> data_;
    std::vector<size_t> start_;
    size_t total_ = 0;
};

// One hash lookup per sample: for clouds too wide to pack their cells in 64 bits.
std::vector<StSample> voxelizeHashed(const Parts& samples, double size) {
    // Maps a cell to its position in accs. New cells are appended, so accs, and with it the
    // output, follows the order of first samples.
    std::unordered_map<StCell, size_t, StCellHash> index;
    std::vector<VoxelAcc> accs;
    accs.reserve(samples.size() / 4);
    index.reserve(samples.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        const StSample& s = samples[i];
        if (!finitePosition(s)) continue;
        const auto cell = cellOf(s.p, size);
        if (!cell) continue;
        const auto [it, fresh] = index.try_emplace(*cell, accs.size());
        if (fresh) accs.emplace_back();
        accs[it->second].add(s);
    }
    std::vector<StSample> out;
    out.reserve(accs.size());
    for (const VoxelAcc& a : accs) out.push_back(a.sample());
    return out;
}

// The loops below run over `chunks` contiguous ranges, the same ranges in
// every pass (parallelChunks splits a length the same way each time).
struct Ranges {
    int chunks = 1;
    std::vector<std::pair<size_t, size_t>> at;

    // Never more chunks than items, but at least one, so n = 0 gives the single range [0, 0). Ten
    // items in three chunks give [0, 4), [4, 7) and [7, 10).
    Ranges(size_t n, int wanted) {
        chunks = int(std::max<size_t>(1, std::min<size_t>(size_t(std::max(wanted, 1)), n)));
        const size_t base = n / size_t(chunks), extra = n % size_t(chunks);
        for (size_t c = 0, b = 0; c < size_t(chunks); ++c) {
            const size_t e = b + base + (c < extra ? 1 : 0);
            at.emplace_back(b, e);
            b = e;
        }
    }
    template <class Body>
    void run(const Body& body) const {
        // Hands out chunk numbers rather than items, so body sees the fixed ranges however the
        // chunks are grouped. Bodies may run at the same time and must write only to places their
        // own chunk owns.
        parallelChunks(chunks, chunks, [&](int, int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; ++c) body(size_t(c), at[size_t(c)].first, at[size_t(c)].second);
        });
    }
};

// Stable LSD radix sort of (key, index) pairs on the key's low `bits` bits,
// each pass counted and scattered by chunks: a chunk's entries of one digit
// land after those of the chunks before it, so the order is that of one pass.
// Digits of at most 12 bits keep the counts in cache.
void radixSort(std::unique_ptr<uint64_t[]>& keys, std::unique_ptr<uint32_t[]>& idx, size_t n, int bits,
               int wanted) {
    // Zero bits means that all keys are equal, so the order is already right.
    if (bits <= 0) return;
    // Rounds the number of passes up, then spreads the bits evenly: 25 bits take 3 passes of 9
    // rather than two of 12 and one of 1.
    const int passes = (bits + 11) / 12, width = (bits + passes - 1) / passes;
    const size_t digits = size_t(1) << width, mask = digits - 1;
    const Ranges ranges(n, wanted);
    std::unique_ptr<uint64_t[]> k2(new uint64_t[n]);
    std::unique_ptr<uint32_t[]> i2(new uint32_t[n]);
    std::vector<size_t> count(digits * size_t(ranges.chunks));
    for (int shift = 0; shift < bits; shift += width) {
        ranges.run([&](size_t c, size_t b, size_t e) {
            size_t* h = count.data() + c * digits;
            std::fill(h, h + digits, 0);
            for (size_t i = b; i < e; ++i) ++h[(keys[i] >> shift) & mask];
        });
        // Turns counts into first output positions, digit by digit and chunk by chunk within a
        // digit. Two chunks with counts 2 and 1 for digit 0, then 1 and 3 for digit 1, start at 0
        // and 2, then at 3 and 4.
        size_t total = 0;
        for (size_t d = 0; d < digits; ++d)
            for (size_t c = 0; c < size_t(ranges.chunks); ++c) {
                size_t& slot = count[c * digits + d];
                const size_t v = slot;
                slot = total;
                total += v;
            }
        ranges.run([&](size_t c, size_t b, size_t e) {
            size_t* h = count.data() + c * digits;
            for (size_t i = b; i < e; ++i) {
                // The slots of different chunks cover separate output stretches, so the scatter
                // needs no lock. Going through the range forwards keeps the sort stable.
                const size_t at = h[(keys[i] >> shift) & mask]++;
                k2[at] = keys[i];
                i2[at] = idx[i];
            }
        });
        // Swapping after each pass leaves the result in the caller's buffers, whether the number
        // of passes is odd or even.
        keys.swap(k2);
        idx.swap(i2);
    }
}

// Number of bits needed to hold range: 0 gives 0, 5 gives 3, 8 gives 4. The b < 64 test comes
// first because a shift by 64 is undefined.
int bitsFor(uint64_t range) {
    int b = 0;
    while (b < 64 && (range >> b) != 0) ++b;
    return b;
}

}  // namespace

std::vector<StSample> stVoxelize(const std::vector<StSample>& samples, double size) {
    return stVoxelize(std::vector<const std::vector<StSample>*>{&samples}, size);
}

// Returns one mean sample per occupied cell. Samples with a non-finite position or a cell index
// out of range are left out.
std::vector<StSample> stVoxelize(const std::vector<const std::vector<StSample>*>& parts, double size) {
    const Parts samples(parts);
    // A bad size never reaches the cell arithmetic.
    if (!(std::isfinite(size) && size > 0)) size = stVoxelSize(size);
    const size_t n = samples.size();
    // Sample indices are stored in 32 bits below, and UINT32_MAX itself is reserved as the "no
    // slot" mark.
    if (n >= size_t(UINT32_MAX)) return voxelizeHashed(samples, size);

    // The cells packed in one 64-bit key relative to the lowest cell, sorted
    // stably (a cell's samples keep their order, so its sums are those of one
    // pass in sample order), then emitted in the order the cells were first met.
    // Every pass runs by chunks of samples, keys or cells; the result does not
    // depend on how many.
    const int wanted = n < 8192 ? 1 : filterChunkCount();
    const Ranges ranges(n, wanted);
    struct Bounds {
        // Inverted limits: a chunk without a valid sample leaves the merged minimum and maximum
        // unchanged.
        StCell lo{INT64_MAX, INT64_MAX, INT64_MAX}, hi{INT64_MIN, INT64_MIN, INT64_MIN};
        size_t valid = 0;
    };
    std::vector<Bounds> bounds(size_t(ranges.chunks));
    ranges.run([&](size_t c, size_t b, size_t e) {
        Bounds& B = bounds[c];
        samples.each(b, e, [&](size_t, const StSample& s) {
            if (!finitePosition(s)) return;
            const auto cell = cellOf(s.p, size);
            if (!cell) return;
            B.lo = {std::min(B.lo.x, cell->x), std::min(B.lo.y, cell->y), std::min(B.lo.z, cell->z)};
            B.hi = {std::max(B.hi.x, cell->x), std::max(B.hi.y, cell->y), std::max(B.hi.z, cell->z)};
            ++B.valid;
        });
    });
    StCell lo(INT64_MAX, INT64_MAX, INT64_MAX), hi(INT64_MIN, INT64_MIN, INT64_MIN);
    size_t valid = 0;
    std::vector<size_t> keyStart;  // each chunk's first key
    for (const Bounds& B : bounds) {
        lo = {std::min(lo.x, B.lo.x), std::min(lo.y, B.lo.y), std::min(lo.z, B.lo.z)};
        hi = {std::max(hi.x, B.hi.x), std::max(hi.y, B.hi.y), std::max(hi.z, B.hi.z)};
        // Recorded before adding, so it counts the keys of the earlier chunks: valid counts 5, 0
        // and 3 give starts 0, 5 and 5.
        keyStart.push_back(valid);
        valid += B.valid;
    }
    if (valid == 0) return {};
    // Subtracting as unsigned gives the right distance even where the signed difference would
    // overflow.
    auto span = [](int64_t a, int64_t b) { return uint64_t(b) - uint64_t(a); };
    // A shift by 64 is undefined in C++. It comes up when the lower axes fill the whole key; the
    // axis being shifted then has zero bits, so 0 is its correct value.
    auto shl = [](uint64_t v, int bits) { return bits >= 64 ? uint64_t(0) : v << bits; };
    // An axis spanning 10,000 cells needs 14 bits, so a cube of that width uses 42 of the 64.
    const int bx = bitsFor(span(lo.x, hi.x)), by = bitsFor(span(lo.y, hi.y)), bz = bitsFor(span(lo.z, hi.z));
    if (bx + by + bz > 64) return voxelizeHashed(samples, size);

    // Fresh buffers filled by the chunks themselves: one thread clearing them
    // first would cost as much as the work.
    std::unique_ptr<uint64_t[]> keys(new uint64_t[valid]);
    std::unique_ptr<uint32_t[]> idx(new uint32_t[valid]);
    ranges.run([&](size_t c, size_t b, size_t e) {
        size_t at = keyStart[c];
        samples.each(b, e, [&](size_t i, const StSample& s) {
            // These tests must match those of the bounds pass exactly. A sample accepted in one
            // and not in the other would shift the keys out of the chunk's reserved stretch.
            if (!finitePosition(s)) return;
            const auto cell = cellOf(s.p, size);
            if (!cell) return;
            // x takes the low bits, y the middle and z the high ones. With bx = 2 and by = 1,
            // offsets (3, 1, 2) give 3 + 4 + 16 = 23.
            keys[at] = span(lo.x, cell->x) | shl(span(lo.y, cell->y), bx) | shl(span(lo.z, cell->z), bx + by);
            idx[at++] = uint32_t(i);
        });
    });
    radixSort(keys, idx, valid, bx + by + bz, wanted);

    // Runs of equal keys by chunks of keys, each chunk starting on a run's
    // first key. The sample that opens a cell is marked; the cells' ranks in
    // sample order then place each cell's mean straight into the output.
    const Ranges keyRanges(valid, wanted);
    // Moves a boundary past a run that began before it. As a chunk's end and the next one's start
    // go through the same function, no run is split or handled twice. With keys 5, 5, 5, 7 a
    // boundary at 2 moves to 3.
    auto runStart = [&](size_t r) {
        while (r > 0 && r < valid && keys[r] == keys[r - 1]) ++r;
        return r;
    };
    constexpr uint32_t kNone = UINT32_MAX;
    std::unique_ptr<uint32_t[]> slot(new uint32_t[n]);
    ranges.run([&](size_t, size_t b, size_t e) { std::fill(slot.get() + b, slot.get() + e, kNone); });
    keyRanges.run([&](size_t, size_t b, size_t e) {
        // The sort is stable, so the first key of a run carries the lowest sample index of its
        // cell, the sample that opened it.
        for (size_t r = runStart(b), end = runStart(e); r < end; ++r)
            if (r == 0 || keys[r] != keys[r - 1]) slot[idx[r]] = 0;
    });
    // Chunk c stores its count of opened cells at c + 1, and the running sum then gives each
    // chunk's first rank: counts 3, 2 and 4 become 0, 3, 5 and 9.
    std::vector<size_t> outStart(size_t(ranges.chunks) + 1, 0);
    ranges.run([&](size_t c, size_t b, size_t e) {
        size_t k = 0;
        for (size_t i = b; i < e; ++i) k += slot[i] != kNone;
        outStart[c + 1] = k;
    });
    for (size_t c = 0; c < size_t(ranges.chunks); ++c) outStart[c + 1] += outStart[c];
    // Replaces the marks by output positions, which needs the finished sums above.
    ranges.run([&](size_t c, size_t b, size_t e) {
        uint32_t at = uint32_t(outStart[c]);
        for (size_t i = b; i < e; ++i)
            if (slot[i] != kNone) slot[i] = at++;
    });
    std::vector<StSample> out(outStart.back());
    keyRanges.run([&](size_t, size_t b, size_t e) {
        for (size_t r = runStart(b), end = runStart(e); r < end;) {
            VoxelAcc acc;
            const size_t start = r;
            for (; r < end && keys[r] == keys[start]; ++r) acc.add(samples[idx[r]]);
            // Each cell has a rank of its own, so chunks write to different elements of out.
            out[slot[idx[start]]] = acc.sample();
        }
    });
    return out;
}

// ---- JSON ----------------------------------------------------------------

namespace {

// Appends JSON text piece by piece. Braces and the choice of the first key are up to the caller;
// nothing here checks that the nesting is complete.
struct JsonOut {
    std::string s;
    bool finite = true;

    void str(std::string_view v) {
        s += '"';
        // Unsigned, because bytes of 0x80 and above could be negative as plain char and would pass
        // for control characters. UTF-8 text is copied through unchanged.
        for (unsigned char c : v) {
            switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\b': s += "\\b"; break;
            case '\f': s += "\\f"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    s += "\\u00";
                    s += hex[c >> 4];
                    s += hex[c & 15];
                } else {
                    s += char(c);
                }
            }
        }
        s += '"';
    }
    // JSON has no NaN or infinity. The text is still appended, but finite stays false from then
    // on, so the caller must look at it before using s.
    void num(double v) {
        if (!std::isfinite(v)) finite = false;
        s += formatShortest(v);
    }
    void integer(int64_t v) { s += formatInt(v); }
    void boolean(bool v) { s += v ? "true" : "false"; }
    void key(std::string_view k, bool first = false) {
        if (!first) s += ',';
        str(k);
        s += ':';
    }
    void nums(const std::vector<double>& v) {
        s += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) s += ',';
            num(v[i]);
        }
        s += ']';
    }
    template <class T, class F>
    void list(const std::vector<T>& v, F each) {
        s += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) s += ',';
            each(v[i]);
        }
        s += ']';
    }
};

using nlohmann::json;

// The pointer refers into o and is valid only while o lives unchanged.
const json* member(const json& o, const char* k) {
    const auto it = o.find(k);
    return it == o.end() ? nullptr : &*it;
}

// Decoding helpers: a member that is missing or of the wrong kind leaves the field as it is.
void get(const json& o, const char* k, double& v) {
    if (const json* m = member(o, k); m && m->is_number()) v = m->get<double>();
}
// Stricter than the double version: 3.0 is stored as a floating-point number and is ignored here,
// whereas a double field accepts 3.
void get(const json& o, const char* k, int64_t& v) {
    if (const json* m = member(o, k); m && m->is_number_integer()) v = m->get<int64_t>();
}
void get(const json& o, const char* k, bool& v) {
    if (const json* m = member(o, k); m && m->is_boolean()) v = m->get<bool>();
}
void get(const json& o, const char* k, std::string& v) {
    if (const json* m = member(o, k); m && m->is_string()) v = m->get<std::string>();
}
void get(const json& o, const char* k, std::optional<double>& v) {
    if (const json* m = member(o, k); m && m->is_number()) v = m->get<double>();
}
// The old content is dropped only once an array is found. Elements that are not numbers are
// skipped, so the result can be shorter than the array.
void get(const json& o, const char* k, std::vector<double>& v) {
    const json* m = member(o, k);
    if (!m || !m->is_array()) return;
    v.clear();
    for (const json& e : *m)
        if (e.is_number()) v.push_back(e.get<double>());
}
// Appends to v without clearing it. Elements that are not objects are skipped, and members an
// object lacks keep the defaults of T.
template <class T, class F>
void getList(const json& o, const char* k, std::vector<T>& v, F each) {
    const json* m = member(o, k);
    if (!m || !m->is_array()) return;
    for (const json& e : *m) {
        if (!e.is_object()) continue;
        T item;
        each(e, item);
        v.push_back(std::move(item));
    }
}

}  // namespace

// Returns nothing if a single number in the report is NaN or infinite. The key names are repeated
// in decodeReportJson and must be changed in both.
std::optional<std::string> encodeReportJson(const StReport& r) {
    JsonOut j;
    j.s += '{';
    j.key("status", true), j.str(r.status);
    j.key("warnings"), j.list(r.warnings, [&](const std::string& w) { j.str(w); });
    j.key("stations"), j.list(r.stations, [&](const StStationSummary& s) {
        j.s += '{';
        j.key("id", true), j.integer(s.id);
        j.key("start"), j.num(s.start);
        j.key("end"), j.num(s.end);
        j.key("position"), j.nums(s.position);
        j.key("points"), j.integer(s.points);
        j.key("suspectPoints"), j.integer(s.suspectPoints);
        // An empty optional is left out rather than written as null; on reading, the missing key
        // leaves it empty again.
        if (s.closureCM) j.key("closureCM"), j.num(*s.closureCM);
        j.key("component"), j.integer(s.component);
        j.key("level"), j.integer(s.level);
        j.key("trusted"), j.boolean(s.trusted);
        j.key("note"), j.str(s.note);
        j.s += '}';
    });
    j.key("links"), j.list(r.links, [&](const StLink& l) {
        j.s += '{';
        j.key("from", true), j.integer(l.from);
        j.key("to"), j.integer(l.to);
        j.key("accepted"), j.boolean(l.accepted);
        j.key("overlap"), j.num(l.overlap);
        j.key("residualCM"), j.num(l.residualCM);
        j.key("condition"), j.num(l.condition);
        j.key("correction"), j.nums(l.correction);
        j.key("reason"), j.str(l.reason);
        j.s += '}';
    });
    j.key("transits"), j.list(r.transits, [&](const StTransit& t) {
        j.s += '{';
        j.key("from", true), j.integer(t.from);
        j.key("to"), j.integer(t.to);
        j.key("start"), j.num(t.start);
        j.key("end"), j.num(t.end);
        j.key("lidarRise"), j.num(t.lidarRise);
        if (t.inertialRise) j.key("inertialRise"), j.num(*t.inertialRise);
        if (t.sensitivity) j.key("sensitivity"), j.num(*t.sensitivity);
        j.key("usedRise"), j.num(t.usedRise);
        j.key("uncertain"), j.boolean(t.uncertain);
        j.key("note"), j.str(t.note);
        j.s += '}';
    });
    j.key("color"), j.list(r.color, [&](const StColorSummary& c) {
        j.s += '{';
        j.key("station", true), j.integer(c.station);
        j.key("frames"), j.integer(c.frames);
        j.key("points"), j.integer(c.points);
        j.key("colored"), j.integer(c.colored);
        j.s += '}';
    });
    j.key("pointCount"), j.integer(r.pointCount);
    j.key("suspectCount"), j.integer(r.suspectCount);
    j.key("components"), j.integer(r.components);
    j.key("elapsed"), j.num(r.elapsed);
    j.s += '}';
    if (!j.finite) return std::nullopt;
    // The explicit move is needed, since a member of a local object is not moved from
    // automatically on return.
    return std::move(j.s);
}

// Fails only when the text is not valid JSON or its root is not an object. Anything missing inside
// keeps its default.
std::optional<StReport> decodeReportJson(const std::string& text) {
    // The last argument turns exceptions off; a syntax error comes back as a discarded value,
    // tested below.
    const json o = json::parse(text, nullptr, false);
    if (o.is_discarded() || !o.is_object()) return std::nullopt;
    StReport r;
    // Set before the members are read, so a report without "components" counts as having one.
    r.components = 1;
    get(o, "status", r.status);
    if (const json* w = member(o, "warnings"); w && w->is_array())
        for (const json& e : *w)
            if (e.is_string()) r.warnings.push_back(e.get<std::string>());
    getList(o, "stations", r.stations, [](const json& e, StStationSummary& s) {
        get(e, "id", s.id);
        get(e, "start", s.start);
        get(e, "end", s.end);
        get(e, "position", s.position);
        get(e, "points", s.points);
        get(e, "suspectPoints", s.suspectPoints);
        get(e, "closureCM", s.closureCM);
        get(e, "component", s.component);
        get(e, "level", s.level);
        get(e, "trusted", s.trusted);
        get(e, "note", s.note);
    });
    getList(o, "links", r.links, [](const json& e, StLink& l) {
        get(e, "from", l.from);
        get(e, "to", l.to);
        get(e, "accepted", l.accepted);
        get(e, "overlap", l.overlap);
        get(e, "residualCM", l.residualCM);
        get(e, "condition", l.condition);
        get(e, "correction", l.correction);
        get(e, "reason", l.reason);
    });
    getList(o, "transits", r.transits, [](const json& e, StTransit& t) {
        get(e, "from", t.from);
        get(e, "to", t.to);
        get(e, "start", t.start);
        get(e, "end", t.end);
        get(e, "lidarRise", t.lidarRise);
        get(e, "inertialRise", t.inertialRise);
        get(e, "sensitivity", t.sensitivity);
        get(e, "usedRise", t.usedRise);
        get(e, "uncertain", t.uncertain);
        get(e, "note", t.note);
    });
    getList(o, "color", r.color, [](const json& e, StColorSummary& c) {
        get(e, "station", c.station);
        get(e, "frames", c.frames);
        get(e, "points", c.points);
        get(e, "colored", c.colored);
    });
    get(o, "pointCount", r.pointCount);
    get(o, "suspectCount", r.suspectCount);
    get(o, "components", r.components);
    get(o, "elapsed", r.elapsed);
    // The totals are those stored in the text; they are not recomputed from, or compared with, the
    // lists.
    return r;
}

}  // namespace talvex
