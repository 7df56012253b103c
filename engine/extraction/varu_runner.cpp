/*
 * Launches the runner, follows its stderr and reads back the files it leaves. lancerFeeder passes
 * each text line to a handler, MainRunHandler for the main run or guardOffLine for the run without
 * guard, which turn lines into progress, log entries and an error time. After the run, the readers
 * take one output path and add a suffix for each companion file: the optimised trajectory, the
 * stations and the degenerate windows. adoptRunFiles lets another run's files take the main run's
 * names, so the readers can keep using the main path.
 */
#include "engine/extraction/varu_runner.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "engine/core/common/cstring.h"
#include "engine/core/common/lignes.h"
#include "engine/core/common/log.h"
#include "engine/core/common/mapped_file.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/subprocess.h"
#include "engine/extraction/pose_checks.h"

namespace talvex::VaruBridge {

namespace fs = std::filesystem;

namespace {

// A file with any invalid UTF-8 is refused whole, and callers then treat it like one that cannot
// be read.
bool readText(const std::string& path, std::string& text) {
    return readWholeFile(path, text) && isValidUtf8(text);
}

// Runs of spaces separate fields and never give empty ones, so "12  30" is two fields. A tab does
// not separate; it stays in the field, and number() refuses it at either end.
std::vector<std::string_view> spaceFields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<double> number(std::string_view field) {
    // A field with blanks around would read as a number: the row's fields never have any.
    if (field.empty() || field.front() == '\t' || field.back() == '\t') return std::nullopt;
    return parseDouble(field);
}

}  // namespace

// Returns the child's exit code and throws only when the child could not be started, so a failed
// run must be recognised from the code. CPU time is added to *cpuSeconds, which lets a caller
// total several runs but means it must be initialised.
int lancerFeeder(const std::string& tool, const std::vector<std::string>& args,
                 const std::function<void(const std::string&)>& parse, double* cpuSeconds) {
    ChildCommand command;
    command.argv.push_back(tool);
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.out = ChildCommand::Out::Discard;
    command.err = ChildCommand::Err::Lines;
    command.onStderrLine = [&](const std::string& raw) {
        // A line that is not UTF-8 text is dropped; a lone CR inside splits it.
        if (!isValidUtf8(raw)) return;
        for (const std::string& line : lignes(raw, true))
            if (parse) parse(line);
    };
    // The child is found by its path, never through PATH.
    if (!command.argv[0].empty() && command.argv[0].find('/') == std::string::npos) command.argv[0] = "./" + tool;
    const ChildResult r = runChild(command);
    if (!r.started) throw std::runtime_error("impossible de lancer " + tool);
    if (cpuSeconds) *cpuSeconds += r.cpuSeconds;
    return r.exitCode;
}

// The count is raised to at least 1 because it divides the progress.
MainRunHandler::MainRunHandler(size_t keptScans, std::function<void(double)> onProgress)
    : n_(std::max<size_t>(keptScans, 1)), onProgress_(std::move(onProgress)) {}

void MainRunHandler::operator()(const std::string& line) {
    if (line.starts_with("scan ")) {
        size_t end = 5;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        // Needs at least one digit right after "scan ". The run fills progress from 0.1 to 0.8:
        // scan 300 of 600 gives 0.1 + 0.7 * 0.5 = 0.45.
        if (end > 5 && onProgress_) {
            if (auto n = parseDouble(std::string_view(line).substr(5, end - 5)))
                onProgress_(0.1 + 0.7 * *n / double(n_));
        }
    }
    if (line.starts_with("station") || line.starts_with("dégénérescence") || line.starts_with("ERREUR"))
        elog("feeder : " + line);
    if (line.starts_with("ERREUR")) {
        // Takes the digits and dots after the first "t=", so "ERREUR t=12.5 s" stores 12.5. A
        // later error line with a time replaces the earlier one, and a line without one leaves it
        // alone.
        const size_t at = line.find("t=");
        if (at != std::string::npos) {
            size_t end = at + 2;
            while (end < line.size() && std::string_view("0123456789.").find(line[end]) != std::string_view::npos)
                ++end;
            if (auto t = parseDouble(std::string_view(line).substr(at + 2, end - at - 2))) errorTime_.store(*t);
        }
    }
}

// Only station lines are logged for this run; it gives no progress and records no error time.
void guardOffLine(const std::string& line) {
    if (line.starts_with("station")) elog("feeder (sans garde-fou) : " + line);
}

RunTrajectories readRunTrajectories(const std::string& out, bool withOptimized) {
    RunTrajectories r;
    std::error_code ec;
    // The optimised file is optional and loaded only when present, while the odometry is loaded in
    // every case. The error code keeps exists() from throwing.
    if (withOptimized && fs::exists(out + ".opt.tum", ec)) r.optimized = loadTUM(out + ".opt.tum");
    r.odometry = loadTUM(out);
    return r;
}

// Reads a row by position: start, end, yaw in the sixth field, then the optional closure, count
// and flag in the eighth to tenth. Fewer than seven fields, or an unreadable start, end or yaw,
// gives nothing.
std::optional<StationInfo> stationFromRow(const std::string& line) {
    const auto f = spaceFields(line);
    if (f.size() < 7) return std::nullopt;
    const auto t0 = number(f[0]), t1 = number(f[1]), yaw = number(f[5]);
    if (!t0 || !t1 || !yaw) return std::nullopt;
    StationInfo s;
    s.t0 = *t0;
    s.t1 = *t1;
    s.lacetDeg = *yaw;
    // -1 marks an unknown closure; readStations leaves negative values out of its range.
    s.fermetureCm = -1;
    if (f.size() >= 8)
        if (auto v = number(f[7])) s.fermetureCm = *v;
    s.apparies = 0;
    if (f.size() >= 9)
        if (auto v = number(f[8])) s.apparies = *v;
    s.validee = true;
    s.appui = false;
    if (f.size() >= 10) {
        if (auto flag = parseInt(f[9])) {
            // Flag 0 is validated without a press, 1 validated with a press, and 2 kept on a press
            // alone. Without a flag the row counts as validated without a press.
            s.validee = *flag != 2;
            s.appui = *flag != 0;
        }
    }
    return s;
}

// Fills both station stores from the rows, after checking each against the trajectory. When the
// file cannot be read it returns early and leaves the stores as they were; a readable file with no
// kept row empties them.
void readStations(const std::string& out, const std::vector<TumPose>& traj) {
    std::string text;
    if (!readText(out + ".stations.txt", text)) return;
    std::vector<std::vector<double>> rows;
    std::vector<StationInfo> list;
    size_t kept = 0;
    for (const std::string& line : lignes(text, true)) {
        std::vector<double> numbers;
        for (std::string_view f : spaceFields(line))
            if (auto v = number(f)) numbers.push_back(*v);
        if (numbers.size() >= 2) {
            const auto yaw = lacetRobusteDeg(traj, numbers[0], numbers[1]);
            // A station is a turn on the spot, so a measured yaw of 200° drops the row. When the
            // trajectory gives no yaw for the interval, the row stays.
            if (yaw && *yaw < 270) {
                elog("station écartée " + formatFixed(numbers[0], 1) + " s → " + formatFixed(numbers[1], 1) +
                     " s : lacet réel " + formatFixed(*yaw, 0) +
                     "° (axe le plus horizontal) — scanner penché, pas un tour sur place");
                continue;
            }
        }
        // Counts each row not set aside, even one stationFromRow cannot read, so kept may be
        // larger than list.
        ++kept;
        rows.push_back(numbers);
        if (auto s = stationFromRow(line)) list.push_back(*s);
    }
    StationStore::setRows(rows);
    StationStore::set(list);
    if (kept == 0) return;
    size_t unvalidated = 0;
    std::vector<double> closures;
    for (const StationInfo& s : list) {
        if (!s.validee) ++unvalidated;
        else if (s.fermetureCm >= 0) closures.push_back(s.fermetureCm);
    }
    const std::string n = formatInt((long long)kept);
    // The closure range is logged only when no station is unvalidated and at least one closure is
    // known, which also gives minmax_element something to point at.
    if (unvalidated == 0 && !closures.empty()) {
        const auto [lo, hi] = std::minmax_element(closures.begin(), closures.end());
        elog("stations : " + n + " détectée(s) (trépied), toutes validées — fermeture 0°/360° de " +
             formatFixed(*lo, 1) + " à " + formatFixed(*hi, 1) + " cm");
    } else if (unvalidated == 0) {
        elog("stations : " + n + " détectée(s) (trépied) — géométrie 360° figée dans la carte");
    } else {
        elog("stations : " + n + " détectée(s) (trépied) — " + formatInt((long long)(kept - unvalidated)) +
             " validée(s), " + formatInt((long long)unvalidated) +
             " gardée(s) sur appui STATION sans validation (odométrie instable sur ce segment ?)");
    }
}

// Averages the seventh field over the validated rows: 1.0 and 3.0 give 2.0. An unreadable file
// gives no score at all, which differs from a score with no valid row.
std::optional<StationScore> score(const std::string& out) {
    std::string text;
    if (!readText(out + ".stations.txt", text)) return std::nullopt;
    StationScore s;
    double sum = 0;
    for (const std::string& line : lignes(text, true)) {
        std::vector<double> v;
        for (std::string_view f : spaceFields(line))
            if (auto x = number(f)) v.push_back(*x);
        if (v.size() < 7) continue;
        // Flag 2 marks a station kept on a press alone, which must not weigh in the average. The
        // finite test comes first because the value is truncated and compared as a double.
        if (v.size() >= 10 && std::isfinite(v[9]) && std::trunc(v[9]) == 2) continue;
        ++s.valides;
        sum += v[6];
    }
    // Infinity makes a run without valid stations lose against any finite residual, and avoids
    // dividing by zero.
    s.residu = s.valides > 0 ? sum / s.valides : std::numeric_limits<double>::infinity();
    return s;
}

std::vector<std::pair<double, double>> readDegenWindows(const std::string& out) {
    std::vector<std::pair<double, double>> windows;
    std::string text;
    if (!readText(out + ".degen.txt", text)) return windows;
    for (const std::string& line : lignes(text, true)) {
        const auto f = spaceFields(line);
        // A short or unreadable row is skipped without losing the others.
        if (f.size() < 2) continue;
        const auto a = number(f[0]), b = number(f[1]);
        if (a && b) windows.emplace_back(*a, *b);
    }
    return windows;
}

// Replaces the main run's files with the chosen run's, keeping each suffix: with main "a.tum" and
// chosen "b.tum", "b.tum.opt.tum" becomes "a.tum.opt.tum". The chosen name must not start with the
// main one, or the first loop would delete the files to keep. File errors are not reported.
void adoptRunFiles(const std::string& work, const std::string& main, const std::string& chosen) {
    // Names are collected before anything changes, because removing or renaming entries during a
    // directory iteration may or may not show up in it.
    auto names = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    };
    std::error_code ec;
    // The old files go first, so a companion that the chosen run did not write cannot survive
    // beside the new ones.
    for (const std::string& name : names())
        if (name.starts_with(main)) fs::remove_all(fs::path(work) / name, ec);
    for (const std::string& name : names())
        if (name.starts_with(chosen))
            fs::rename(fs::path(work) / name, fs::path(work) / (main + name.substr(chosen.size())), ec);
}

}  // namespace talvex::VaruBridge
