#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

// A child process started from an argument vector (never a shell line).
struct ChildCommand {
    std::vector<std::string> argv;               // argv[0] is searched in the child's PATH
    std::optional<std::vector<std::string>> env;  // NAME=VALUE; absent: childEnvironment()
    std::string cwd;                              // empty: the caller's
    enum class Out { Inherit, Discard, Capture } out = Out::Discard;
    enum class Err { Inherit, Discard, Lines } err = Err::Lines;
    std::function<void(const std::string&)> onStderrLine;  // with Err::Lines
    std::string stdinData;                                  // written to the child's input, then closed
};

struct ChildResult {
    bool started = false;   // false: the program could not be found or started
    int exitCode = -1;      // the exit status, or 128 + signal when killed
    std::string stdoutText; // with Out::Capture
    std::string error;      // why it did not start, when it did not
};

// Runs the child to its exit (no time-out), reading its streams as asked.
ChildResult runChild(const ChildCommand& command);

// The path a program name resolves to in a PATH list, or empty.
std::string findInPath(const std::string& name, const std::string& pathList);

}  // namespace talvex
