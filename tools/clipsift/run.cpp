/*
 * Turns one dual-lens video into a folder of IMU samples, sharp still frames and their QR anchors.
 * The run parses the telemetry first and writes imu.csv, then has ffmpeg extract candidate frames
 * for each lens, cuts them into windows of equal count and keeps the sharpest of each. Rows from
 * both lenses gather in one list, which becomes frames.csv once the lenses are done; meta.json
 * comes last. Steps that cannot be survived throw Fatal, which run turns into status 101, while a
 * lens whose ffmpeg fails is only skipped.
 */
#include "tools/clipsift/run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/core/common/atomic_file.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "tools/clipsift/frame_score.h"
#include "tools/clipsift/imu.h"
#include "tools/clipsift/input.h"
#include "tools/clipsift/insta360/extra_info.h"

namespace clipsift {

namespace fs = std::filesystem;

namespace {

struct Lens {
    const char* name;
    // Index of the stream within the input, passed to ffmpeg as "-map 0:N".
    int stream;
};
constexpr Lens kLenses[] = {{"lens0", 0}, {"lens1", 1}};

// A fatal stop: the step's text and the system's description of the error.
struct Fatal {
    std::string message;
};

[[noreturn]] void fatal(const std::string& step, const std::string& why) { throw Fatal{step + ": " + why}; }

// One progress line to standard output, in a single write.
void say(const std::string& text) {
    std::string line = text + "\n";
    size_t off = 0;
    while (off < line.size()) {
        ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        // Progress is best effort: when standard output cannot be written, the rest of the line is
        // dropped and the run goes on.
        if (w <= 0) return;
        off += size_t(w);
    }
}

void writeOrDie(const std::string& path, std::string_view content, const std::string& step) {
    talvex::AtomicFile f(path);
    if (!f.write(content) || !f.commit()) {
        const int err = errno;
        // An errno of zero would read as a success message, so it is reported as a general I/O
        // error.
        fatal(step, std::strerror(err ? err : EIO));
    }
}

// An optional "+", then decimal digits only, within 64 bits.
std::optional<uint64_t> parseCount(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, a
        // last digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to ...160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Pads to at least four digits so that file names sort by window: 7 gives "0007", while 12345
// keeps its five digits.
std::string padded(uint64_t n) {
    std::string s = talvex::formatInt((long long)n);
    if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
    return s;
}

// Quotes a field only when it holds a comma, quote or line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string jsonString(const std::string& s) {
    // The replace handler substitutes invalid UTF-8, which a path may contain, where the default
    // handler would throw.
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ffmpeg reads "name:" at the start of a path as a protocol (concat:, http:,
// pipe:...); such a relative path is handed over as an explicit file.
std::string asFileUrl(const std::string& path) {
    const size_t colon = path.find(':');
    // Without a slash, find gives npos, the largest value, so any colon counts: "a:b" becomes
    // "file:a:b". In "./a:b" the slash comes first and the path stays as it is.
    return colon != std::string::npos && colon < path.find('/') ? "file:" + path : path;
}

// The frame pattern: '%' in the folder must stay literal for the muxer.
std::string framePattern(const std::string& folder) {
    std::string escaped;
    for (char c : folder) {
        if (c == '%') escaped += '%';
        escaped += c;
    }
    // The zero-padded frame number makes a plain sort of five-digit names follow time order, which
    // the windows depend on.
    return asFileUrl(escaped + "/c_%05d.jpg");
}

std::string imuCsv(const std::vector<NormalizedImuSample>& imu) {
    std::string csv = "t_ms,gx,gy,gz,ax,ay,az\n";
    // Reserves about 80 bytes a row to limit reallocation; longer rows still fit, as the string
    // grows.
    csv.reserve(imu.size() * 80 + csv.size());
    auto triple = [&](const std::optional<Vector3>& v) {
        for (int i = 0; i < 3; ++i) {
            csv += ',';
            // A sensor missing from a sample is written as zeros, so each row keeps its seven
            // columns.
            csv += v ? talvex::formatFixed((*v)[i], 6) : std::string("0.000000");
        }
    };
    for (const NormalizedImuSample& s : imu) {
        csv += talvex::formatFixed(s.timestamp_ms, 3);
        triple(s.gyro);
        triple(s.accl);
        csv += '\n';
    }
    return csv;
}

struct FrameRow {
    std::string file;
    uint64_t window;
    // Empty when no frame of the window gave a QR text; run counts the others as anchors.
    std::string qr;
};

// Keeps the sharpest candidate of each window and reads its QR anchor.
uint32_t keepSharpest(const RunSettings& s, const Lens& lens, const std::vector<std::string>& frames,
                      std::vector<FrameRow>& rows) {
    uint32_t kept = 0;
    uint64_t window = 0;
    for (const auto& [start, end] : cutWindows(frames.size(), s.candidates)) {
        ++window;
        std::vector<double> scores;
        for (size_t i = start; i < end; ++i) scores.push_back(sharpness(frames[i]));
        // Scores are numbered from the start of the window, so the pick is shifted back to an
        // index into frames.
        const size_t pick = start + pickSharpest(scores);
        const std::string name = std::string(lens.name) + "_" + padded(window) + ".jpg";
        const std::string copy = s.outDir + "/" + name;
        std::string bytes;
        const bool copied = talvex::readWholeFile(frames[pick], bytes) && talvex::writeFileAtomically(copy, bytes);
        // A failed copy leaves whatever was there before: never read an anchor from it.
        std::optional<std::string> qr = copied ? decode_qr(copy) : std::nullopt;
        // Without an anchor from the kept copy, the window's other candidates are tried in order
        // until one decodes. The anchor may therefore come from a neighbour of the kept frame.
        for (size_t i = start; i < end && !qr; ++i)
            if (frames[i] != frames[pick]) qr = decode_qr(frames[i]);
        rows.push_back({name, window, qr.value_or("")});
        ++kept;
    }
    return kept;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> cutWindows(size_t frames, uint64_t candidates) {
    std::vector<std::pair<size_t, size_t>> windows;
    // A count of zero is raised to one; otherwise start would never advance and the loop would not
    // end.
    const uint64_t per = std::max<uint64_t>(candidates, 1);
    for (size_t start = 0; start < frames;) {
        // Limits the step to the frames left, so a huge count cannot overflow the sum. Seven
        // frames by three give [0,3), [3,6) and [6,7).
        const size_t end = start + size_t(std::min<uint64_t>(per, frames - start));
        windows.emplace_back(start, end);
        start = end;
    }
    return windows;
}

size_t pickSharpest(const std::vector<double>& scores) {
    // An empty list also gives 0, so callers must pass at least one score to use the result as an
    // index; cutWindows makes no empty window.
    size_t pick = 0;
    for (size_t i = 1; i < scores.size(); ++i)
        // Equal scores, and scores that do not compare, go to the later frame.
        if (!(scores[pick] > scores[i])) pick = i;
    return pick;
}

std::string formatPlain(double v) {
    if (!std::isfinite(v)) return talvex::formatShortest(v);
    std::string s = talvex::formatShortest(v);
    // The sign is set aside so that the digit handling below sees only the magnitude; it is put
    // back on return, which keeps "-0".
    const bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    const size_t e = s.find('e');
    if (e == std::string::npos) {
        if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
        return (neg ? "-" : "") + s;
    }
    const long long exp10 = talvex::parseInt(std::string_view(s).substr(e + 1)).value_or(0);
    // Collects the mantissa digits without their point; the exponent then decides where the point
    // goes.
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits += s[i];
    std::string out;
    if (exp10 < 0) {
        // A negative exponent puts zeros before the digits: 1.5e-7 has digits "15" and six zeros,
        // giving 0.00000015.
        out = "0." + std::string(size_t(-exp10 - 1), '0') + digits;
    } else if (size_t(exp10) + 1 >= digits.size()) {
        // The digits end before the units place, so zeros fill up: 1.5e20 becomes "15" and 19
        // zeros.
        out = digits + std::string(size_t(exp10) + 1 - digits.size(), '0');
    } else {
        // The point falls inside the digits: 1.2345e2 splits after three of them, giving 123.45.
        out = digits.substr(0, size_t(exp10) + 1) + "." + digits.substr(size_t(exp10) + 1);
    }
    return (neg ? "-" : "") + out;
}

std::optional<RunSettings> parseArguments(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    RunSettings s;
    s.video = args[0];
    s.outDir = args[1];
    // Optional arguments that do not parse fall back to their defaults silently; only a missing
    // path or folder is a usage error.
    if (args.size() > 2) s.windowSec = parseDecimal(args[2]).value_or(1.0);
    if (args.size() > 3) s.candidates = parseCount(args[3]).value_or(3);
    if (s.candidates == 0) s.candidates = 1;
    // Asks for as many frames per second as make one window hold its candidates: 3 candidates over
    // 2 seconds give 1.5. It must follow the correction of a zero count.
    s.rate = double(s.candidates) / s.windowSec;
    return s;
}

int run(const RunSettings& s) {
    try {
        std::error_code ec;
        fs::create_directories(s.outDir, ec);
        if (ec) fatal("création dossier sortie", ec.message());

        // Held in an optional so that it is built inside its own try, giving the error its step
        // name, yet outlives that block for the parsing below.
        std::optional<FileSource> video;
        try {
            video.emplace(s.video);
        } catch (const TelemetryError& e) {
            fatal("ouverture .dido", e.what());
        }
        uint64_t size = 0;
        try {
            size = video->fileSize();
        } catch (const TelemetryError& e) {
            fatal("taille .dido", e.what());
        }
        std::optional<Input> input;
        try {
            auto neverCancelled = std::make_shared<std::atomic<bool>>(false);
            input.emplace(Input::from_stream(*video, size, s.video, [](double) {}, neverCancelled));
        } catch (const TelemetryError& e) {
            fatal("parse .dido", e.what());
        }
        const std::string model = input->camera_model().value_or("");
        std::vector<NormalizedImuSample> imu;
        try {
            imu = normalized_imu(*input, std::nullopt);
        } catch (const std::invalid_argument&) {
            // Telemetry that cannot be normalised this way counts as no IMU: imu.csv then holds
            // just its header and the frames are still extracted.
            imu.clear();
        }

        // Complete before any frame work, so a later failure still leaves the IMU.
        writeOrDie(s.outDir + "/imu.csv", imuCsv(imu), "écriture imu.csv");
        say("IMU : " + talvex::formatInt((long long)imu.size()) + " échantillons (" + model + ") → imu.csv");

        const std::string rateText = formatPlain(s.rate);
        const std::string candidatesText = talvex::formatInt((long long)s.candidates);
        std::vector<FrameRow> rows;
        for (const Lens& lens : kLenses) {
            const std::string folder = s.outDir + "/.cand_" + lens.name;
            // Candidates left by an interrupted run would be listed with the new ones and shift
            // the windows. An error here is overwritten by the next call, whose result is the one
            // checked.
            fs::remove_all(folder, ec);
            fs::create_directories(folder, ec);
            if (ec) fatal("dossier candidats", ec.message());

            talvex::ChildCommand ffmpeg;
            ffmpeg.argv = {"ffmpeg", "-y", "-i", asFileUrl(s.video), "-map", "0:" + std::to_string(lens.stream),
                           "-vf", "fps=" + rateText, "-q:v", "2", framePattern(folder)};
            ffmpeg.out = talvex::ChildCommand::Out::Discard;
            ffmpeg.err = talvex::ChildCommand::Err::Discard;
            const talvex::ChildResult result = talvex::runChild(ffmpeg);
            // A missing ffmpeg would fail for both lenses, so it ends the run; a non-zero exit may
            // concern one stream alone and skips that lens.
            if (!result.started) fatal("ffmpeg introuvable (installer ffmpeg)", std::strerror(ENOENT));
            if (result.exitCode != 0) {
                say(std::string(lens.name) + " : ÉCHEC ffmpeg");
                continue;
            }

            std::vector<std::string> frames;
            fs::directory_iterator it(folder, ec);
            if (ec) fatal("lecture dossier candidats", ec.message());
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                if (it->path().extension() == ".jpg") frames.push_back(it->path().string());
            }
            if (ec) fatal("lecture dossier candidats", ec.message());
            // Directory order is unspecified, and cutWindows needs frames in time order.
            std::stable_sort(frames.begin(), frames.end());

            const uint32_t kept = keepSharpest(s, lens, frames, rows);
            // Done after keepSharpest, which reads the candidates by path.
            fs::remove_all(folder, ec);
            say(std::string(lens.name) + " : " + talvex::formatInt(kept) + " images nettes gardées (" +
                candidatesText + " candidats/fenêtre)");
        }

        std::string csv = "file,window,qr_us\n";
        size_t anchors = 0;
        for (const FrameRow& r : rows) {
            csv += csvField(r.file) + "," + talvex::formatInt((long long)r.window) + "," + csvField(r.qr) + "\n";
            if (!r.qr.empty()) ++anchors;
        }
        writeOrDie(s.outDir + "/frames.csv", csv, "écriture frames.csv");
        say("Ancres QR décodées : " + talvex::formatInt((long long)anchors) + " / " +
            talvex::formatInt((long long)rows.size()) + " images → frames.csv");

        // A window length that is not finite has no JSON number: null.
        const std::string interval = std::isfinite(s.windowSec) ? formatPlain(s.windowSec) : "null";
        const std::string meta = "{\n  \"model\": " + jsonString(model) + ",\n  \"source\": " + jsonString(s.video) +
                                 ",\n  \"interval_sec\": " + interval + ",\n  \"candidates_per_window\": " +
                                 candidatesText + ",\n  \"imu_samples\": " +
                                 talvex::formatInt((long long)imu.size()) + "\n}\n";
        writeOrDie(s.outDir + "/meta.json", meta, "écriture meta.json");

        say("→ " + s.outDir + "/  (lens0_*.jpg, lens1_*.jpg, imu.csv, meta.json)");
        return 0;
    } catch (const Fatal& f) {
        talvex::elog(f.message);
        return 101;
    }
}

// Fatal does not derive from std::exception and is handled in run; the handler here takes what
// else escapes, such as a telemetry error raised while normalising, and gives it the same status
// 101.
int clipsiftMain(const std::vector<std::string>& args) {
    const auto settings = parseArguments(args);
    if (!settings) {
        talvex::elog(kUsage);
        return 1;
    }
    try {
        return run(*settings);
    } catch (const std::exception& e) {
        talvex::elog(std::string("clipsift : ") + e.what());
        return 101;
    }
}

}  // namespace clipsift
