/*
 * Finds outside programs in an ordered list of folders and runs them as child processes under a
 * time limit. locateTool takes the first executable among toolCandidates. Both run functions fill
 * a ChildCommand and reduce its result with statusOf; the ffmpeg one also streams standard output
 * into FfmpegProgressReader, which joins the pieces into lines and turns them into stage texts and
 * log lines.
 */
#include "engine/colour/external360/outside_tools.h"

#include <algorithm>
#include <cmath>

#include "engine/core/common/env.h"
#include "engine/core/common/log.h"
#include "engine/core/common/numfmt.h"
#include "engine/core/common/program_paths.h"
#include "engine/core/common/progress.h"
#include "engine/core/common/subprocess.h"

namespace talvex::External360 {

namespace {

// A progress line without a line feed this long is not ffmpeg's: drop it.
constexpr size_t kMaxPending = 1 << 20;

// The executable as a file path: a bare name is not searched in PATH.
std::string asPath(const std::string& executable) {
    return executable.find('/') == std::string::npos ? "./" + executable : executable;
}

// The exit code is read last, once the child is known to have started and not to have hit the
// limit; the negative values keep those two cases apart from ordinary exit statuses.
int32_t statusOf(const ChildResult& r) {
    if (!r.started) return -1;
    if (r.timedOut) return -2;
    return int32_t(r.exitCode);
}

}  // namespace

std::vector<std::string> toolCandidates(const std::string& name, const std::string& programFolder,
                                        const std::optional<std::string>& settingFolder,
                                        const std::string& pathVariable) {
    std::vector<std::string> out;
    if (!programFolder.empty()) {
        out.push_back(programFolder + "/" + name);
        out.push_back(programFolder + "/tools/" + name);
    }
    for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/", "/usr/bin/"}) out.push_back(dir + name);
    if (settingFolder && !settingFolder->empty()) out.push_back(*settingFolder + "/" + name);
    size_t start = 0;
    // Using <= lets the last entry through when no colon follows it; start then becomes size + 1
    // and ends the loop. An empty value gives one empty entry, which is skipped.
    while (start <= pathVariable.size()) {
        size_t colon = pathVariable.find(':', start);
        if (colon == std::string::npos) colon = pathVariable.size();
        std::string dir = pathVariable.substr(start, colon - start);
        start = colon + 1;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty() || dir.front() != '/') continue;
        // The root folder is special so that it gives "/ff" and not "//ff". Trailing slashes are
        // already gone, so "/usr/bin/" is recognised as a duplicate below.
        const std::string candidate = (dir == "/" ? "" : dir) + "/" + name;
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
    return out;
}

std::optional<std::string> locateTool(const std::string& name) {
    // A name with a path part would leave the listed folders.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    for (const std::string& candidate : toolCandidates(name, runningProgramFolder(), getEnv(kToolsDirSetting),
                                                          getEnv("PATH").value_or("")))
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

int32_t run(const std::string& executable, const std::vector<std::string>& arguments, double timeout) {
    ChildCommand command;
    command.argv.push_back(asPath(executable));
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.out = ChildCommand::Out::Discard;
    command.err = ChildCommand::Err::Discard;
    command.timeoutSeconds = timeout;
    return statusOf(runChild(command));
}

std::string progressStage(double fraction, double elapsed) {
    // Assumes a steady pace: 25 % after 600 s leaves 0.75 * 600 / 0.25 = 1800 s, shown as 30 min.
    // Up to 2 % the estimate is left out, which also avoids dividing by zero.
    const double remaining = fraction > 0.02 ? (1 - fraction) * elapsed / fraction : 0.0;
    std::string text = "video360|" + formatFixed(fraction * 100, 0) + " %";
    if (remaining > 0) text += " · ~" + formatFixed(std::max(1.0, std::round(remaining / 60)), 0) + " min";
    return text;
}

FfmpegProgressReader::FfmpegProgressReader(double duration, std::function<double()> elapsedSeconds)
    : duration_(duration), elapsed_(std::move(elapsedSeconds)) {}

void FfmpegProgressReader::feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0, nl;
    while ((nl = pending_.find('\n', start)) != std::string::npos) {
        line(std::string_view(pending_).substr(start, nl - start));
        start = nl + 1;
    }
    // Erased after the loop because line receives views into pending_; what remains is an
    // unfinished line that the next piece completes.
    pending_.erase(0, start);
    if (pending_.size() > kMaxPending) pending_.clear();
}

void FfmpegProgressReader::line(std::string_view text) {
    constexpr std::string_view key = "out_time_us=";
    if (text.substr(0, key.size()) != key) return;
    const auto v = parseDouble(text.substr(key.size()));
    // Written as a negated comparison so that a NaN duration is refused along with zero and
    // negative ones.
    if (!v || !(duration_ > 0)) return;
    double f = *v / 1000000.0 / duration_;
    // NaN has to be caught first: clamp would let it through, and converting it to int below is
    // undefined.
    f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
    const double elapsed = elapsed_();
    const int q = int(f * 4);
    // Skipped quarters are not made up for: a jump from the start to the end logs 100 alone, but
    // once 75 is logged the end adds no line.
    if (quartersLogged_ < q && quartersLogged_ < 3) {
        elog("360 externe : assemblage " + formatInt(q * 25) + " % (" + formatFixed(elapsed, 0) + " s)");
        quartersLogged_ = q;
    }
    Progress::setStage(progressStage(f, elapsed));
}

int32_t runFfmpegWithProgress(const std::string& executable, const std::vector<std::string>& arguments,
                              double duration, double timeout) {
    ChildCommand command;
    // Progress arrives on standard output, so the caller's arguments must not send media there.
    command.argv = {asPath(executable), "-progress", "pipe:1", "-nostats"};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.out = ChildCommand::Out::Stream;
    command.err = ChildCommand::Err::Discard;
    command.timeoutSeconds = timeout;
    const auto start = std::chrono::steady_clock::now();
    FfmpegProgressReader reader(duration, [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    // The reader is held by reference and has to outlive the run.
    command.onStdoutChunk = [&](std::string_view bytes) { reader.feed(bytes); };
    return statusOf(runChild(command));
}

}  // namespace talvex::External360
