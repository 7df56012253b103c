// The colouriser's pictures from a scan's image bag: the frame extraction
// under its memory budget, and the cameras chosen and thinned at construction.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/colour/image_bag_index.h"
#include "engine/colour/image_colorizer.h"
#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/interface/options.h"
#include "engine/odometry/bag/rosbag_reader.h"

namespace talvex {

namespace {

bool isPicture(const RosbagConnection& c) { return ImageBagIndex::isPictureConnection(c.messageType, c.topic); }

// Builds the number byte by byte, so it reads the same whatever the machine's byte order and from
// an unaligned address. The caller makes sure that four bytes are there.
uint32_t u32le(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Changes A to Z alone, whatever the locale; the bytes of accented UTF-8 letters pass through as
// they are.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Bytes the kept JPEGs may take; none for no limit.
std::optional<uint64_t> budgetBytes(int64_t& mib) {
    // mib is an output too: extractFrames prints it when pictures were dropped. Text that parseInt
    // refuses leaves the default, while zero or a negative number lifts the limit.
    mib = 4096;
    if (const auto text = getEnv("DODUZ_COLOR_BUDGET_MB"))
        if (const auto v = parseInt(*text)) mib = *v;
    if (mib <= 0) return std::nullopt;
    // 2^43 MiB and more do not fit in 64-bit bytes: no limit either.
    if (mib >= (int64_t(1) << 43)) return std::nullopt;
    return uint64_t(mib) * 1048576u;
}

std::string joinNames(const std::vector<const CameraCalibration*>& cams) {
    std::string out;
    for (const auto* c : cams) out += (out.empty() ? "" : ",") + c->name;
    return out;
}

}  // namespace

// With an index in the bag, a picture connection that has messages is answer enough and no message
// is read. Without one, messages are walked until a JPEG turns up. A bag that cannot be opened or
// read counts as having no pictures.
bool ImageColorizer::hasPictures(const std::string& imageBag) {
    try {
        RosbagReader reader(imageBag);
        if (const auto indexed = reader.indexedConnections())
            return std::any_of(indexed->begin(), indexed->end(),
                               [](const RosbagConnection& c) { return c.messageCount > 0 && isPicture(c); });
        // Thrown from the callback to end the walk at the first picture. Having its own type keeps
        // it apart from read errors, which fall to the outer handler and give false.
        struct Found {};
        try {
            reader.read(std::nullopt, {}, [](const RosbagReader::RawMessage& msg) {
                if (isPicture(msg.connection) && extractJPEG(msg.bytes)) throw Found{};
            });
        } catch (const Found&) {
            return true;
        }
    } catch (...) {
    }
    return false;
}

// Collects pictures in bag order, halving them when the budget is passed, then sorts them by time.
// A bag that cannot be opened gives an empty list, which create turns into a null colouriser.
std::vector<ImageColorizer::Frame> ImageColorizer::extractFrames(const std::string& imageBag) {
    std::vector<Frame> frames;
    std::optional<RosbagReader> reader;
    try {
        reader.emplace(imageBag);
    } catch (...) {
        return frames;
    }
    int64_t budgetMib = 0;
    const std::optional<uint64_t> budget = budgetBytes(budgetMib);
    const bool captureStamps = !envIs("DODUZ_COLOR_STAMP", "0");
    // Seconds added to each picture's time, whichever clock that comes from; text that gives no
    // finite number leaves it at zero.
    double offset = 0;
    if (const auto text = getEnv("DODUZ_COLOR_TIMEOFF"))
        if (const auto v = parseDouble(*text); v && std::isfinite(*v)) offset = *v;

    // step is the stride at which new pictures are kept, doubled by each halving. seen counts the
    // pictures whose JPEG was found, kept or not; dropped counts those the stride passes over and
    // those a halving removes.
    int64_t seen = 0, step = 1, dropped = 0;
    uint64_t keptBytes = 0;
    double sum = 0, squares = 0, lo = std::numeric_limits<double>::infinity(),
           hi = -std::numeric_limits<double>::infinity();
    int64_t stamped = 0;
    try {
        reader->read(std::nullopt, {}, [&](const RosbagReader::RawMessage& msg) {
            if (!isPicture(msg.connection)) return;
            std::optional<Bytes> jpeg = extractJPEG(msg.bytes);
            if (!jpeg) return;
            ++seen;
            if (seen % step != 0) {
                ++dropped;
                return;
            }
            const double record = msg.timeSeconds();
            double stamp = record;
            if (msg.bytes.size() >= 12) {
                // Bytes 4 to 11 hold the ROS header's stamp, seconds then nanoseconds: 100 and
                // 250000000 give 100.25. The sequence number comes before them, hence the minimum
                // length of 12.
                const double c = double(u32le(msg.bytes.data() + 4)) + double(u32le(msg.bytes.data() + 8)) * 1e-9;
                // A stamp of zero, or one 5 s or more from the recording time, is not believed:
                // the picture keeps its recording time and stays out of the statistics. The gap is
                // measured even when capture stamps are switched off, so the log still shows it.
                if (c > 0 && std::fabs(record - c) < 5) {
                    const double d = record - c;
                    sum += d;
                    squares += d * d;
                    ++stamped;
                    lo = std::min(lo, d);
                    hi = std::max(hi, d);
                    if (captureStamps) stamp = c;
                }
            }
            // Counted before the bytes are moved into the frame, since the size cannot be read
            // from jpeg afterwards.
            keptBytes += jpeg->size();
            frames.push_back({offset + stamp, std::make_shared<const Bytes>(std::move(*jpeg)),
                              cameraName(msg.connection.topic)});
            if (budget && keptBytes > *budget) {
                // Every second picture goes, so what stays still spans the whole bag.
                step *= 2;
                std::vector<Frame> kept;
                kept.reserve(frames.size() / 2 + 1);
                keptBytes = 0;
                // Index 0 survives each halving, so the list never empties. If the budget breaks
                // at the fourth picture, the first and third stay and step becomes 2: the fifth is
                // then passed over and the sixth kept. Should one halving not be enough, the next
                // kept picture triggers another.
                for (size_t i = 0; i < frames.size(); i += 2) {
                    keptBytes += frames[i].jpeg->size();
                    kept.push_back(std::move(frames[i]));
                }
                dropped += int64_t(frames.size() - kept.size());
                frames = std::move(kept);
            }
        });
    } catch (...) {
        // A read error ends the walk; the pictures before it stay.
    }
    // Capture stamps need not follow the bag's order, and the thinning in create needs ascending
    // times. Equal times keep their bag order.
    std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.time < b.time; });

    if (stamped > 0) {
        const double n = double(stamped), mean = sum / n;
        // The mean square less the squared mean; rounding can push a tiny difference below zero,
        // and the max keeps sqrt from giving NaN.
        const double sigma = std::sqrt(std::max(0.0, squares / n - mean * mean));
        elog("Horodatage images : écart enregistrement\u2212capture moyen " + formatFixedSigned(mean, 3) + " s, σ " +
             formatFixed(sigma, 3) + " s, plage [" + formatFixedSigned(lo, 3) + ", " + formatFixedSigned(hi, 3) +
             "] sur " + formatInt((long long)stamped) + " frames" +
             (captureStamps ? " — heure de CAPTURE utilisée" : " — heure bag conservée (DODUZ_COLOR_STAMP=0)"));
    }
    if (dropped > 0)
        elog("ImageColorizer: budget " + formatInt((long long)budgetMib) + " Mo → " +
             formatInt((long long)frames.size()) + " frames gardées, " + formatInt((long long)dropped) +
             " décimées (1 sur " + formatInt((long long)step) + ") pour tenir en RAM");
    return frames;
}

std::unique_ptr<ImageColorizer> ImageColorizer::create(const std::string& imageBag,
                                                       const std::vector<CameraCalibration>& calibrations,
                                                       double maxTimeDelta) {
    if (calibrations.empty()) return nullptr;
    const EngineOptionsValues options = EngineOptions::get();

    std::vector<std::string> wanted;
    const std::string list = getEnv("DODUZ_COLOR_CAMERAS").value_or(options.colorCams);
    // Splits at commas, trims blanks and skips empty pieces: " Front, ,BACK" gives "front" and
    // "back". pos ends at size + 1, which stops the loop after the last piece.
    for (size_t pos = 0; pos <= list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string piece = list.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t b = piece.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        piece = piece.substr(b, piece.find_last_not_of(" \t") - b + 1);
        wanted.push_back(lowerAscii(piece));
    }
    double step = options.colorStp;
    if (const auto text = getEnv("DODUZ_COLOR_STEP"))
        if (const auto v = parseDouble(*text); v && std::isfinite(*v)) step = *v;

    std::vector<const CameraCalibration*> selected;
    for (const auto& c : calibrations)
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), lowerAscii(c.name)) != wanted.end())
            selected.push_back(&c);
    if (!wanted.empty()) {
        if (!selected.empty()) {
            elog("colorisation : caméras limitées à [" + joinNames(selected) + "]");
        } else {
            for (const auto& c : calibrations) selected.push_back(&c);
            elog("colorisation : DODUZ_COLOR_CAMERAS ne correspond à aucune caméra (" + joinNames(selected) +
                 ") — toutes gardées");
        }
    }

    const std::vector<Frame> frames = extractFrames(imageBag);
    if (frames.empty()) return nullptr;

    auto colorizer = std::make_unique<ImageColorizer>();
    for (const CameraCalibration* c : selected) {
        std::vector<Picture> own;
        // Names must match exactly here, case included, unlike in the filter above. The picture
        // shares the frame's JPEG buffer, so nothing large is copied.
        for (const Frame& f : frames)
            if (f.cam == c->name) own.push_back({f.time, f.jpeg});
        // Each picture is compared with the last one kept, not with its neighbour. With a step of
        // 0.5 s, times 0, 0.3, 0.6, 0.9 and 1.2 leave 0, 0.6 and 1.2. A step of zero or less keeps
        // them all.
        if (step > 0 && !own.empty()) {
            std::vector<Picture> kept{own.front()};
            for (size_t i = 1; i < own.size(); ++i)
                if (own[i].time - kept.back().time >= step) kept.push_back(own[i]);
            if (kept.size() < own.size())
                elog("colorisation : " + c->name + " sous-échantillonnée " + formatInt((long long)own.size()) +
                     " → " + formatInt((long long)kept.size()) + " images (pas " + formatFixed(step, 2) + " s)");
            own = std::move(kept);
        }
        if (!own.empty()) colorizer->cams_.push_back(std::make_unique<Cam>(*c, std::move(own), maxTimeDelta, false));
    }
    if (colorizer->cams_.empty()) {
        // No camera name matched the bag's topics: the first calibration takes every picture.
        std::vector<Picture> all;
        all.reserve(frames.size());
        for (const Frame& f : frames) all.push_back({f.time, f.jpeg});
        colorizer->cams_.push_back(std::make_unique<Cam>(calibrations.front(), std::move(all), maxTimeDelta, false));
    }
    return colorizer;
}

}  // namespace talvex
