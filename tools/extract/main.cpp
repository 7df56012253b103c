// quarlis-extract: turns a scan folder into a registered cloud (PLY and LAS),
// its trajectory and its stations. Without a folder it first writes the
// default synthetic scan (scansim) to out/demo-scan. The engine is loaded with
// dlopen by path and driven through its C interface only: the extraction runs
// on a worker thread while this thread polls its progress.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/common/env.h"
#include "engine/core/common/numfmt.h"
#include "talvex.h"
#include "testing/scansim/scansim.h"

namespace fs = std::filesystem;
using talvex::formatFixed;
using talvex::formatInt;

namespace {

const char* kUsage =
    "usage: quarlis-extract [SCAN_FOLDER [OUTPUT_FOLDER]]\n"
    "Extracts the scan's LiDAR bag into OUTPUT_FOLDER (default out/): <scan>.ply,\n"
    "<scan>.las, <scan>.tum (trajectory) and <scan>.stations.txt (when the scan\n"
    "has tripod stations). Without SCAN_FOLDER, the default synthetic scan is\n"
    "generated first in out/demo-scan. QUARLIS_TALVEX names another libTalvex.so.\n";

// Flushed at each line, so that progress shows at once when stdout is a pipe, where the C library
// would otherwise hold it in a block buffer.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The engine's entry points, bound by name.
struct Engine {
    // Filled by load() and not closed by this program: the pointers below lead into the library
    // and hold only while it stays loaded.
    void* lib = nullptr;
    decltype(&doduz_version) version = nullptr;
    decltype(&doduz_set_min_range) setMinRange = nullptr;
    decltype(&doduz_extract_bag) extractBag = nullptr;
    decltype(&doduz_progress) progress = nullptr;
    decltype(&doduz_stage) stage = nullptr;
    decltype(&doduz_stages) stages = nullptr;
    decltype(&doduz_notice) notice = nullptr;
    decltype(&doduz_cloud_count) cloudCount = nullptr;
    decltype(&doduz_save_cloud) saveCloud = nullptr;
    decltype(&doduz_save_las) saveLas = nullptr;
    decltype(&doduz_save_trajectory) saveTrajectory = nullptr;
    decltype(&doduz_save_stations) saveStations = nullptr;
    decltype(&doduz_close_cloud) closeCloud = nullptr;

    // F is deduced from the member, so the address from dlsym takes the type declared in the
    // header. dlsym looks up the name alone and cannot notice a changed signature.
    template <typename F>
    bool bind(F& f, const char* name) {
        f = reinterpret_cast<F>(::dlsym(lib, name));
        if (!f) say(std::string("quarlis-extract: libTalvex has no ") + name);
        return f != nullptr;
    }

    bool load(const std::string& path) {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails at load
        // and not in the middle of an extraction.
        lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            say("quarlis-extract: cannot load " + path + ": " + ::dlerror());
            return false;
        }
        // The chain stops at the first missing name and leaves the later pointers null: an Engine
        // may be used only after load() has returned true.
        return bind(version, "doduz_version") && bind(setMinRange, "doduz_set_min_range") &&
               bind(extractBag, "doduz_extract_bag") && bind(progress, "doduz_progress") &&
               bind(stage, "doduz_stage") && bind(stages, "doduz_stages") && bind(notice, "doduz_notice") && bind(cloudCount, "doduz_cloud_count") &&
               bind(saveCloud, "doduz_save_cloud") && bind(saveLas, "doduz_save_las") &&
               bind(saveTrajectory, "doduz_save_trajectory") && bind(saveStations, "doduz_save_stations") &&
               bind(closeCloud, "doduz_close_cloud");
    }
};

// The engine beside this program in the build tree, unless told otherwise.
std::string libraryPath() {
    if (auto p = talvex::getEnv("QUARLIS_TALVEX"); p && !p->empty()) return *p;
    if (fs::exists(TALVEX_LIB_PATH)) return TALVEX_LIB_PATH;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // From /b/tools/extract/quarlis-extract this gives /b/engine/libTalvex.so. If the link cannot
    // be read, exe is empty and the path is relative to the current folder.
    return (exe.parent_path() / "../../engine/libTalvex.so").lexically_normal().string();
}

// The scan's LiDAR bag: the first .bag by name that is not an image bag.
std::string lidarBagOf(const std::string& folder) {
    std::vector<std::string> bags;
    std::error_code ec;
    // With the error code, a folder that is absent or unreadable ends the loop instead of
    // throwing, and the result is empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string(), lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Compared in lower case, so IMAGE_0.BAG is left out as well; the size test drops a file
        // named just .bag.
        if (it->is_regular_file() && lower.size() > 4 && lower.ends_with(".bag") && !lower.starts_with("image"))
            bags.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting makes the choice the same from run to run.
    std::sort(bags.begin(), bags.end());
    return bags.empty() ? "" : bags.front();
}

bool generateDemoScan(const std::string& folder) {
    quarlis::scansim::ScanSimOptions o;
    say("quarlis-extract: generating the synthetic scan in " + folder + " (scansim, one tour of the building)");
    const auto r = quarlis::scansim::generateScan(folder, o);
    if (!r.ok) {
        say("quarlis-extract: scansim failed: " + r.error);
        return false;
    }
    say("quarlis-extract: " + formatInt(r.sweeps) + " sweeps, " + formatFixed(r.duration, 1) + " s, " +
        formatFixed(r.pathLength, 1) + " m walked");
    return true;
}

std::string text(int32_t (*get)(char*, int32_t)) {
    // get is told the buffer's size and must leave a zero-terminated text in it, since the string
    // is built up to the first zero.
    char buf[4096];
    get(buf, sizeof buf);
    return buf;
}

// The fields of "a;b;c" split at `sep` (none in an empty text).
std::vector<std::string> splitFields(const std::string& text, char sep) {
    std::vector<std::string> fields;
    // A separator at the end adds no field, a doubled one does: "a;b;" gives two fields, "a;;b"
    // three, the second empty.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// Whether a notice text ("a;b|1;c") holds the code.
bool hasCode(const std::string& notices, const std::string& code) {
    // Without a '|', find gives npos and substr keeps the whole item. Codes are compared whole, so
    // "bag" does not match "bag_unreadable|1".
    for (const std::string& item : splitFields(notices, ';'))
        if (item.substr(0, item.find('|')) == code) return true;
    return false;
}

// Polled as the application polls it until `done`: each stage the job passed
// once (from its record, so that one begun and ended between two polls is
// still told), then the current one every 5 %; "fini" at the end.
void tellProgress(const Engine& engine, const std::atomic<bool>& done) {
    std::string lastStage;
    int lastPercent = -1;
    size_t told = 0;
    while (true) {
        // Read before the progress and the stages: once done is seen, the readings below date from
        // after the job, so the last pass cannot miss its final stages.
        const bool finished = done.load();
        // 0.29 * 100 in double falls just below 29; the small term keeps the cast from cutting it
        // to 28.
        const int percent = int(engine.progress() * 100 + 1e-9);
        const std::string stage = text(engine.stage);
        const std::vector<std::string> passed = splitFields(text(engine.stages), ';');
        // told counts the recorded stages already printed, which works as long as the record only
        // grows while the job runs.
        for (; told < passed.size(); ++told) {
            say("[" + formatInt(percent) + " %] " + passed[told]);
            lastStage = passed[told];
            lastPercent = percent;
        }
        // 12 and 14 fall in the same step (both give 2 when divided by 5), 15 opens the next. An
        // empty stage is told only on the last pass, as "fini".
        if ((!stage.empty() || finished) && (stage != lastStage || percent / 5 != lastPercent / 5)) {
            say("[" + formatInt(percent) + " %] " + (stage.empty() ? "fini" : stage));
            lastStage = stage;
            lastPercent = percent;
        }
        if (finished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args.size() > 2)) {
        std::fputs(kUsage, args[0] == "--help" || args[0] == "-h" ? stdout : stderr);
        return args.size() > 2 ? 1 : 0;
    }
    const std::string scan = args.empty() ? "out/demo-scan" : args[0];
    const std::string outDir = args.size() > 1 ? args[1] : "out";
    // A demo scan that already has its bag is reused; a folder named on the command line is never
    // filled.
    if (args.empty() && lidarBagOf(scan).empty() && !generateDemoScan(scan)) return 1;
    const std::string bag = lidarBagOf(scan);
    if (bag.empty()) {
        say("quarlis-extract: no LiDAR bag in " + scan);
        return 1;
    }
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) {
        say("quarlis-extract: cannot create " + outDir);
        return 1;
    }

    Engine engine;
    if (!engine.load(libraryPath())) return 1;
    say("quarlis-extract: " + text(engine.version) + ", extracting " + bag);
    // The operator's trail goes, with the smallest radius.
    engine.setMinRange(0.3);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    // Needs no atomic: the worker writes it before it ends and this thread reads it only after
    // join(). Valid handles start at 1, so -1 reads as a failure.
    int64_t handle = -1;
    std::thread worker([&] {
        handle = engine.extractBag(bag.c_str(), 0);
        done = true;
    });
    tellProgress(engine, done);
    worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (handle < 1) {
        // The engine names the reason among its notices when it has one.
        const std::string reason = text(engine.notice);
        say(std::string("quarlis-extract: the extraction failed") +
            (hasCode(reason, "bag_no_sweep")     ? " (no sweep in the bag)"
             : hasCode(reason, "bag_unreadable") ? " (the bag cannot be read)"
                                                 : ""));
        return 1;
    }
    const std::string notices = text(engine.notice);
    say("quarlis-extract: " + formatInt(engine.cloudCount(handle)) + " points in " + formatFixed(seconds, 1) + " s" +
        (notices.empty() ? "" : ", notices: " + notices));

    fs::path scanPath = fs::path(scan).lexically_normal();
    // A trailing slash survives lexically_normal and leaves filename() empty: for scans/a/ the
    // parent scans/a gives the stem a. "." and "/" give no usable name and become "scan".
    if (scanPath.filename().empty()) scanPath = scanPath.parent_path();
    std::string stem = scanPath.filename().string();
    if (stem.empty() || stem == "." || stem == "..") stem = "scan";
    const std::string name = (fs::path(outDir) / stem).string();
    struct Output {
        std::string path;
        int64_t written;
    };
    // Braced initialisers run in order, so the files are written one after the other, and a failed
    // one does not stop the rest. All of it comes before closeCloud, which ends the use of the
    // handle.
    const Output outputs[] = {
        {name + ".ply", engine.saveCloud(handle, (name + ".ply").c_str(), 1, 0)},
        {name + ".las", engine.saveLas(handle, (name + ".las").c_str(), 0)},
        {name + ".tum", engine.saveTrajectory((name + ".tum").c_str())},
        {name + ".stations.txt", engine.saveStations((name + ".stations.txt").c_str())},
    };
    engine.closeCloud(handle);
    bool ok = true;
    for (const Output& o : outputs) {
        if (o.written < 0) {
            say("quarlis-extract: cannot write " + o.path);
            ok = false;
        } else if (o.written > 0) {
            say("  " + o.path + " (" + formatInt(o.written) + ")");
        }
    }
    // Index 3 is the stations entry: it must follow the order of the array above.
    if (outputs[3].written == 0) say("  no tripod station: no stations file");
    return ok ? 0 : 1;
}
