/*
 * Walks a bag once, picks a decoder for each message by its topic, and builds LiDAR sweeps and IMU
 * samples that share one clock. The three decoders start from readMessageHeader, whose end offset
 * is the base of the payload they read. The first LiDAR message with a readable header settles one
 * clock offset for the whole bag: sweeps are shifted as they are decoded, IMU samples after the
 * walk, since some may come before that sweep. Counts and the offset are also published in
 * process-wide variables reset at the start of a read, so reads must not overlap.
 */
#include "engine/odometry/bag/ros_message_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/core/common/binio.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"

namespace talvex::RosMessageDecoder {

namespace {

constexpr double kStandardGravity = 9.80665;
// Point times above this are absolute (seconds since 1970), below relative.
constexpr double kAbsoluteTime = 1e6;
// Packed size of one point as decodeLivoxCustomMsg reads it: a 4-byte time, three 4-byte floats,
// then one byte each for intensity, tag and ring, 4 + 12 + 3 = 19, without padding.
constexpr size_t kLivoxPointSize = 19;
// Full scale of the scanners' IMUs, with margin: readings beyond are faults.
constexpr double kMaxAccel = 16 * kStandardGravity;  // m/s^2
constexpr double kMaxRate = 35;                      // rad/s

// Copies instead of casting the pointer, because message fields sit at unaligned offsets. The
// caller must have checked that sizeof(T) bytes remain at p.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

enum class Topic { ignored, imu, imuInG, pointCloud2, livox };

// Compares whole names, so a topic such as /camera/imu is ignored. The choice between imu and
// imuInG also decides whether readLidarBag converts the acceleration to m/s^2.
Topic topicKind(const std::string& topic) {
    if (topic == "/vanjee_imu_packets" || topic == "/vanjee_lidar_imu_packets") return Topic::imu;
    if (topic == "/livox/imu") return Topic::imuInG;
    if (topic == "/vanjee_722z" || topic == "/vanjee_points722") return Topic::pointCloud2;
    if (topic == "/livox/lidar") return Topic::livox;
    return Topic::ignored;
}

// An absent or unparsable value gives mode 1. The decoder asks once per Livox message, so a change
// of the variable applies from the next message on.
int64_t livoxTagMode() {
    auto v = getEnv("DODUZ_LIVOX_TAG");
    if (!v) return 1;
    auto n = parseInt(*v);
    return n ? *n : 1;
}

// The bits 0-1 (spatial) or 2-3 (intensity) confidence of a Livox tag.
bool tagDrops(uint8_t tag, int64_t mode) {
    if (mode <= 0) return false;
    // Tag 0x04 splits into spatial 0 and intensity 1 and is dropped in every positive mode; 0x08
    // gives intensity 2 and is dropped only above mode 1; 0x0F gives 3 and 3 and is kept. Bits 4-7
    // play no part.
    const unsigned spatial = tag & 3u, intensity = (tag >> 2) & 3u;
    if (spatial == 1 || intensity == 1) return true;
    return mode != 1 && (spatial == 2 || intensity == 2);
}

}  // namespace

// The talvex:: qualifier is needed: without it the call would find this very function and recurse
// forever.
double lastClockOffsetDays() { return talvex::lastClockOffsetDays(); }

bool imuReadingPossible(const ImuSample& sample) {
    // The comparisons are written as a negated <= so that NaN, which fails every comparison, is
    // rejected too. A reading exactly at a limit passes.
    for (int a = 0; a < 3; ++a)
        if (!(std::abs(sample.accel[a]) <= kMaxAccel) || !(std::abs(sample.gyro[a]) <= kMaxRate)) return false;
    return true;
}

std::optional<MessageHeader> readMessageHeader(std::span<const uint8_t> bytes) {
    // Sequence number, seconds, nanoseconds and frame id length take 4 bytes each. This check also
    // keeps the subtraction below from wrapping around.
    if (bytes.size() < 16) return std::nullopt;
    const uint64_t frameIdLength = load<uint32_t>(bytes.data() + 12);
    if (frameIdLength > bytes.size() - 16) return std::nullopt;
    MessageHeader h;
    h.time = double(load<uint32_t>(bytes.data() + 4)) + double(load<uint32_t>(bytes.data() + 8)) * 1e-9;
    // A frame id of "imu" ends the header at 16 + 3 = 19; the payload starts there, whatever its
    // alignment.
    h.end = size_t(16 + frameIdLength);
    return h;
}

std::optional<ImuSample> decodeImu(std::span<const uint8_t> bytes) {
    auto h = readMessageHeader(bytes);
    // Angular velocity at +104 and linear acceleration at +200 past the header.
    if (!h || bytes.size() - h->end < 224) return std::nullopt;
    // The orientation (32 bytes) and its covariance (72) come first, hence 104. The angular
    // velocity (24) and its covariance (72) lead to 200, and the acceleration ends at 224.
    const uint8_t* p = bytes.data() + h->end;
    ImuSample s;
    s.time = h->time;
    s.gyro = {load<double>(p + 104), load<double>(p + 112), load<double>(p + 120)};
    s.accel = {load<double>(p + 200), load<double>(p + 208), load<double>(p + 216)};
    return s;
}

LidarScan decodeLivoxCustomMsg(std::span<const uint8_t> bytes) {
    LidarScan scan;
    auto h = readMessageHeader(bytes);
    if (!h) return scan;
    scan.headerTime = h->time;
    const size_t base = h->end;
    // The fixed part before the points is 20 bytes: the time base at 0, the announced point count
    // at 8, four bytes not read here, and the array length at 16.
    if (bytes.size() - base < 20) return scan;
    const uint8_t* p = bytes.data() + base;
    const uint64_t timebase = load<uint64_t>(p);
    // The count and the array length should agree; the smaller one is used when they do not.
    const uint64_t n = std::min(load<uint32_t>(p + 8), load<uint32_t>(p + 16));
    const uint64_t available = bytes.size() - base - 20;
    // Checked before anything is reserved, so a wild count cannot ask for a huge allocation. Two
    // points need 38 bytes: with 37, 37 / 19 = 1 is below 2 and the sweep comes back with its
    // header time only.
    if (available / kLivoxPointSize < n) return scan;

    const int64_t mode = livoxTagMode();
    const double timeBase = double(timebase) * 1e-9;
    scan.x.reserve(n);
    scan.y.reserve(n);
    scan.z.reserve(n);
    scan.intensity.reserve(n);
    scan.ring.reserve(n);
    scan.pointTime.reserve(n);
    int64_t dropped = 0;
    const uint8_t* pt = p + 20;
    for (uint64_t i = 0; i < n; ++i, pt += kLivoxPointSize) {
        const float x = load<float>(pt + 4), y = load<float>(pt + 8), z = load<float>(pt + 12);
        // NaN and origin points leave before the tag test, so they do not enter the noise count.
        if (std::isnan(x) || std::isnan(y) || std::isnan(z)) continue;
        if (x == 0 && y == 0 && z == 0) continue;
        if (tagDrops(pt[17], mode)) {
            ++dropped;
            continue;
        }
        scan.x.push_back(x);
        scan.y.push_back(y);
        scan.z.push_back(z);
        scan.intensity.push_back(float(pt[16]));
        scan.ring.push_back(pt[18]);
        // The point holds nanoseconds after the time base; the sum is in seconds.
        scan.pointTime.push_back(double(load<uint32_t>(pt)) * 1e-9 + timeBase);
    }
    // Added once per message, which spares an atomic operation per point.
    if (dropped > 0) livoxTagDropped += dropped;
    return scan;
}

LidarScan decodePointCloud2(std::span<const uint8_t> bytes) {
    LidarScan scan;
    auto h = readMessageHeader(bytes);
    if (!h) return scan;
    scan.headerTime = h->time;

    ByteReader r(bytes);
    // Declared outside the try block because the point loop needs them after parsing.
    uint64_t height, width, pointStep, dataLength;
    std::optional<PointField> fx, fy, fz, fi, fr, ft;
    size_t dataStart;
    // A read past the end throws TruncatedInput, which turns into a sweep with a header time and
    // no point.
    try {
        r.seek(h->end);
        height = r.u32();
        width = r.u32();
        const uint32_t fieldCount = r.u32();
        for (uint32_t k = 0; k < fieldCount; ++k) {
            PointField f;
            f.name = std::string(r.text(r.u32()));
            f.offset = r.u32();
            f.datatype = r.u8();
            f.count = r.u32();
            for (auto [name, slot] : {std::pair{"x", &fx}, {"y", &fy}, {"z", &fz},
                                      {"intensity", &fi}, {"ring", &fr}, {"timestamp", &ft}})
                if (!*slot && f.name == name) *slot = f;
        }
        r.u8();  // is_bigendian: the scanners write little-endian only
        pointStep = r.u32();
        r.u32();  // row_step
        dataLength = r.u32();
        dataStart = r.pos();
    } catch (const TruncatedInput&) {
        return scan;
    }
    // A zero step would divide by zero just below. One coordinate field is enough: the missing
    // ones read as 0.
    if (pointStep == 0 || (!fx && !fy && !fz)) return scan;
    // Both factors come from 32-bit values, so the product fits in 64 bits.
    uint64_t n = std::min(width * height, dataLength / pointStep);

    // Only points whose every read lies inside the message are decoded.
    uint64_t extent = 0;
    // Raises extent to the furthest byte read from a point's start. The sizes passed must match
    // the types loaded in the loop below.
    auto reach = [&](const std::optional<PointField>& f, uint64_t size) {
        if (f) extent = std::max(extent, uint64_t(f->offset) + size);
    };
    reach(fx, 4), reach(fy, 4), reach(fz, 4), reach(fi, 4), reach(fr, 2), reach(ft, 8);
    const uint64_t available = std::min<uint64_t>(dataLength, bytes.size() - dataStart);
    // The last point needs only extent bytes, not a full step. With 100 bytes available, a step of
    // 32 and an extent of 26, (100 - 26) / 32 + 1 = 3: the third point starts at 64 and is read up
    // to 90.
    n = available < extent ? 0 : std::min(n, (available - extent) / pointStep + 1);

    scan.x.reserve(n);
    scan.y.reserve(n);
    scan.z.reserve(n);
    scan.intensity.reserve(n);
    scan.ring.reserve(n);
    scan.pointTime.reserve(n);
    const uint8_t* data = bytes.data() + dataStart;
    auto f32 = [](const uint8_t* pt, const std::optional<PointField>& f) {
        return f ? load<float>(pt + f->offset) : 0.0f;
    };
    for (uint64_t j = 0; j < n; ++j) {
        const uint8_t* pt = data + j * pointStep;
        const float x = f32(pt, fx), y = f32(pt, fy), z = f32(pt, fz);
        if (std::isnan(x) || std::isnan(y) || std::isnan(z)) continue;
        if (x == 0 && y == 0 && z == 0) continue;
        scan.x.push_back(x);
        scan.y.push_back(y);
        scan.z.push_back(z);
        scan.intensity.push_back(f32(pt, fi));
        scan.ring.push_back(fr ? load<uint16_t>(pt + fr->offset) : uint16_t(0));
        // Without a timestamp field the header time stands in.
        scan.pointTime.push_back(ft ? load<double>(pt + ft->offset) : scan.headerTime);
    }
    return scan;
}

double deviceClockOffset(double recordTime, const LidarScan& scan) {
    // A sweep is recorded once it ends: its record time goes with its last
    // point, not with its header (the sweep's start), else every time would
    // come out a sweep late.
    double end = scan.headerTime;
    for (double t : scan.pointTime) {
        const double at = t > kAbsoluteTime ? t : scan.headerTime + t;
        // Points a second or more after the header are left out, so one stray time cannot move the
        // end of the sweep.
        if (at > end && at - scan.headerTime < 1.0) end = at;
    }
    const double d = recordTime - end;
    // The bound is strict: a difference of exactly 60 s gives 0, while -61 s is returned as it is.
    return std::abs(d) > 60.0 ? d : 0.0;
}

LidarBag readLidarBag(RosbagReader& reader) { return readLidarBag(reader, nullptr); }

// IMU samples are gathered in the result even with a sink. They get their clock correction after
// the walk, so the sink sees corrected sweeps before any corrected sample exists.
LidarBag readLidarBag(RosbagReader& reader, const std::function<void(LidarScan&&)>& sink) {
    livoxTagDropped = 0;
    imuDropped = 0;
    lastClockOffset = 0.0;
    setLastClockOffsetDays(0.0);

    LidarBag out;
    // Topic names are compared once per connection, then looked up by id.
    std::unordered_map<uint32_t, Topic> kinds;
    bool determined = false;
    double offset = 0;
    int64_t keptPoints = 0, impossible = 0;
    reader.read(std::nullopt, nullptr, [&](const RosbagReader::RawMessage& m) {
        auto k = kinds.find(m.connection.id);
        if (k == kinds.end()) k = kinds.emplace(m.connection.id, topicKind(m.connection.topic)).first;
        const Topic kind = k->second;
        if (kind == Topic::ignored) return;
        if (kind == Topic::imu || kind == Topic::imuInG) {
            auto s = decodeImu(m.bytes);
            if (!s) return;
            // The unit change must come before the range check, whose limits are in m/s^2: a raw
            // 16.1 from the Livox IMU would pass unconverted, but becomes 157.9 and is dropped.
            if (kind == Topic::imuInG) s->accel = s->accel * kStandardGravity;
            if (dropImpossibleImu && !imuReadingPossible(*s)) {
                ++impossible;
                return;
            }
            out.imu.push_back(*s);
            return;
        }
        // A message without a readable header has no time to place it by.
        if (!readMessageHeader(m.bytes)) return;
        LidarScan scan = kind == Topic::livox ? decodeLivoxCustomMsg(m.bytes) : decodePointCloud2(m.bytes);
        if (!determined) {
            // Set even when the offset is 0: agreeing clocks are a decision too, and later sweeps
            // must not reopen it.
            determined = true;
            const double d = deviceClockOffset(m.timeSeconds(), scan);
            if (d != 0) {
                offset = d;
                lastClockOffset = d;
                setLastClockOffsetDays(d / 86400.0);
                elog("horloge de l'appareil désynchronisée de " + formatFixed(d / 86400.0, 0) +
                     " jours — recalage sur l'horodatage d'enregistrement (sinon images et RTK ne "
                     "s'apparient pas)");
            }
        }
        if (offset != 0) {
            scan.headerTime += offset;
            for (double& t : scan.pointTime)
                if (t > kAbsoluteTime) t += offset;
        }
        // Counted before the move below hands the points over.
        keptPoints += scan.count();
        if (sink) sink(std::move(scan));
        else out.scans.push_back(std::move(scan));
    });
    if (determined && offset != 0)
        for (ImuSample& s : out.imu) s.time += offset;
    // Sweeps with equal stamps keep their file order. With a sink the vector is empty and this
    // does nothing.
    std::stable_sort(out.scans.begin(), out.scans.end(),
                     [](const LidarScan& a, const LidarScan& b) { return a.headerTime < b.headerTime; });
    std::stable_sort(out.imu.begin(), out.imu.end(),
                     [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
    const int64_t dropped = livoxTagDropped;
    if (dropped > 0) {
        // The share is taken over kept points, PointCloud2 ones included, plus those dropped by
        // tag: 4 dropped and 10 kept give 28.57 %. The divisor is above 0 because dropped is.
        const double pct = double(dropped) * 100.0 / double(keptPoints + dropped);
        elog("Filtre tag Livox : " + std::to_string(dropped) + " points de bruit écartés (" +
             formatFixed(pct, 2) +
             " %) — dragging d'arêtes, poussière (DODUZ_LIVOX_TAG=0 pour désactiver)");
    }
    imuDropped = impossible;
    if (impossible > 0)
        elog("IMU : " + std::to_string(impossible) +
             " mesures impossibles écartées (au-delà de 16 g ou 35 rad/s : capteur en défaut ou choc)");
    out.dataLost = reader.losses().any();
    return out;
}

}  // namespace talvex::RosMessageDecoder

namespace talvex {

namespace {
double gClockOffsetDays = 0;
}  // namespace

double lastClockOffsetDays() { return gClockOffsetDays; }
void setLastClockOffsetDays(double days) { gClockOffsetDays = days; }

}  // namespace talvex
