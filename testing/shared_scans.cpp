/*
 * Makes a folder once under the build tree and lets later callers reuse it, with a marker file
 * telling a finished folder from an absent one. A caller that finds no marker takes a file lock,
 * looks again, and only then fills a temporary folder and renames it into place. For scans, the
 * generator's result is saved as text inside the shared folder; each caller gets a copy of the
 * folder and a result rebuilt from that text, with its paths pointing into the copy.
 */
#include "testing/shared_scans.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "engine/core/common/numfmt.h"
#include "testing/build_paths.h"
#include "testing/peers.h"

namespace quarlis::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kComplete = ".complete";

// Held for the life of the object: one maker at a time per shared folder.
class FolderLock {
public:
    // Close-on-exec matters: a child program that inherited the descriptor would keep the flock
    // held after this object closed its own.
    explicit FolderLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw std::runtime_error("cannot open the lock " + path);
        // A signal can interrupt the blocking wait, so EINTR means try again.
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

std::string fileName(const std::string& path) { return path.empty() ? "" : fs::path(path).filename().string(); }

// Three lines of file names, then one line of numbers: five counts, the label counts, duration and
// path length. readResult picks them by position, so both must change together. Folders are
// dropped because each copy lives elsewhere.
std::string resultText(const scansim::ScanSimResult& r) {
    std::string t = fileName(r.bagPath) + "\n" + fileName(r.imageBagPath) + "\n" + fileName(r.video360Path) + "\n";
    for (long long v : {r.sweeps, r.imuSamples, r.points, r.images, r.previews360}) t += talvex::formatInt(v) + " ";
    for (long long v : r.labelCounts) t += talvex::formatInt(v) + " ";
    t += talvex::formatShortest(r.duration) + " " + talvex::formatShortest(r.pathLength) + "\n";
    return t;
}

scansim::ScanSimResult readResult(const std::string& text, const std::string& folder) {
    scansim::ScanSimResult r;
    size_t at = 0;
    const auto line = [&] {
        const size_t end = text.find('\n', at);
        std::string s = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        return s;
    };
    // An empty name stays empty, so an output that was not made does not turn into a path to the
    // folder itself.
    const auto inFolder = [&](const std::string& name) { return name.empty() ? "" : folder + "/" + name; };
    r.bagPath = inFolder(line());
    r.imageBagPath = inFolder(line());
    r.video360Path = inFolder(line());
    std::vector<std::string> words;
    const std::string numbers = line();
    for (size_t i = 0; i < numbers.size();) {
        const size_t j = numbers.find(' ', i);
        const std::string w = numbers.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!w.empty()) words.push_back(w);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    // 5 counts + 7 labels + 2 decimals = 14; checked first because the indices below run up to
    // words[13].
    if (words.size() != 14) {
        r.error = "shared scan: unreadable result";
        return r;
    }
    int64_t* counts[] = {&r.sweeps, &r.imuSamples, &r.points, &r.images, &r.previews360};
    for (size_t k = 0; k < 5; ++k) *counts[k] = talvex::parseInt(words[k]).value_or(0);
    for (size_t k = 0; k < 7; ++k) r.labelCounts[k] = talvex::parseInt(words[5 + k]).value_or(0);
    r.duration = talvex::parseDouble(words[12]).value_or(0);
    r.pathLength = talvex::parseDouble(words[13]).value_or(0);
    r.ok = true;
    return r;
}

}  // namespace

std::string sharedFolder(const std::string& name, const std::function<bool(const std::string& folder)>& make) {
    const fs::path base = binaryPath("testing/shared-scans");
    fs::create_directories(base);
    const fs::path done = base / name;
    if (fs::exists(done / kComplete)) return done.string();
    FolderLock lock((base / (name + ".lock")).string());
    // Another program may have finished the folder while this one waited for the lock.
    if (fs::exists(done / kComplete)) return done.string();
    // Made aside and renamed, so a killed maker never leaves a half folder.
    const fs::path part = base / (name + ".part-" + std::to_string(::getpid()));
    fs::remove_all(part);
    // A folder without the marker may still stand here, and the rename below would fail on a
    // non-empty target.
    fs::remove_all(done);
    fs::create_directories(part);
    if (!make(part.string())) {
        fs::remove_all(part);
        throw std::runtime_error("the shared folder " + name + " could not be made");
    }
    // Written before the rename, so the folder and its marker appear under the final name in one
    // step.
    writeFile((part / kComplete).string(), "");
    fs::rename(part, done);
    return done.string();
}

scansim::ScanSimResult copyOfSharedScan(const std::string& name, const scansim::ScanSimOptions& o,
                                        const std::string& folder) {
    // Carries the generator's own error out of the callback, since sharedFolder throws only a
    // general message.
    std::string why;
    std::string shared;
    try {
        shared = sharedFolder(name, [&](const std::string& dir) {
            const auto made = scansim::generateScan(dir, o);
            if (!made.ok) {
                why = made.error;
                return false;
            }
            writeFile(dir + "/.result", resultText(made));
            return true;
        });
    } catch (const std::exception& e) {
        scansim::ScanSimResult failed;
        failed.error = why.empty() ? e.what() : why;
        return failed;
    }
    fs::create_directories(folder);
    fs::copy(shared, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Both bookkeeping files go from the copy only; the shared folder needs them for later
    // callers.
    fs::remove(fs::path(folder) / kComplete);
    fs::remove(fs::path(folder) / ".result");
    return readResult(readFile(shared + "/.result"), folder);
}

}  // namespace quarlis::testing
