#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// A child process started from an argument vector (never a shell line).
struct ChildCommand {
    std::vector<std::string> argv;               // argv[0] is searched in the child's PATH
    std::optional<std::vector<std::string>> env;  // NAME=VALUE; absent: childEnvironment()
    std::string cwd;                              // empty: the caller's
    // Stream: each piece read is handed to onStdoutChunk as it arrives.
    enum class Out { Inherit, Discard, Capture, Stream } out = Out::Discard;
    enum class Err { Inherit, Discard, Lines } err = Err::Lines;
    std::function<void(const std::string&)> onStderrLine;  // with Err::Lines
    std::function<void(std::string_view)> onStdoutChunk;    // with Out::Stream
    std::string stdinData;                                  // written to the child's input, then closed
    std::function<void(int pid)> onStarted;                 // once the child runs (to signal it)
    // Seconds the child may run (absent: no limit). At the limit the child and
    // everything it started are asked to terminate, killed after a short grace
    // and reaped; the limit also holds while its output is awaited.
    std::optional<double> timeoutSeconds;
    // Added to the caller's scheduling niceness for the child (at most 19 in
    // all): work run beside the caller's own that should only take the
    // processors the caller leaves idle. 0: the caller's priority.
    int niceness = 0;
};

struct ChildResult {
    bool started = false;   // false: the program could not be found or started
    int exitCode = -1;      // the exit status, or 128 + signal when killed
    std::string stdoutText; // with Out::Capture
    std::string error;      // why it did not start, when it did not
    bool timedOut = false;  // stopped at the time limit (exitCode then says how it ended)
    double cpuSeconds = 0;  // user and system time of the child and the children it waited for
};

// Runs the child to its exit or its time limit, reading its streams as asked.
ChildResult runChild(const ChildCommand& command);

// The path a program name resolves to in a PATH list, or empty.
std::string findInPath(const std::string& name, const std::string& pathList);

}  // namespace talvex
