#pragma once
// Outside programs of the 360 camera (ffmpeg, clipsift): where they are found
// and how they are run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::External360 {

// Names a folder searched last for outside tools (a build tree, tests).
inline constexpr const char* kToolsDirSetting = "DODUZ_360_TOOLS_DIR";

// The places tried for a tool, in order: beside the running program, in its
// "tools" folder, /opt/homebrew/bin, /usr/local/bin, /usr/bin, then the
// setting's folder when given, then the absolute folders of a PATH value not
// already listed (a relative entry would depend on the working folder).
std::vector<std::string> toolCandidates(const std::string& name, const std::string& programFolder,
                                        const std::optional<std::string>& settingFolder,
                                        const std::string& pathVariable = "");

// The first executable file among the candidates for this process; none when
// none qualifies. Logs nothing.
std::optional<std::string> locateTool(const std::string& name);

// Status of a run: the exit status, -1 when the program did not start, -2 when
// it was stopped at the time limit (terminated, killed after a short grace and
// reaped, with anything it started). Output and errors are discarded.
int32_t run(const std::string& executable, const std::vector<std::string>& arguments, double timeout);

// Runs ffmpeg with "-progress pipe:1 -nostats" in front of the arguments and
// turns its output time against `duration` (seconds of media produced) into
// the "video360" stage text and quarter log lines. Status as for run.
int32_t runFfmpegWithProgress(const std::string& executable, const std::vector<std::string>& arguments,
                              double duration, double timeout);

// The stage text for a fraction done after `elapsed` seconds.
std::string progressStage(double fraction, double elapsed);

// Reads ffmpeg's progress output piece by piece: sets the stage text and logs
// the quarters reached (25, 50, 75 %, or the one a jump lands on).
class FfmpegProgressReader {
public:
    FfmpegProgressReader(double duration, std::function<double()> elapsedSeconds);
    void feed(std::string_view bytes);

private:
    void line(std::string_view text);
    double duration_;
    std::function<double()> elapsed_;
    std::string pending_;
    int quartersLogged_ = 0;
};

}  // namespace talvex::External360
