/*
 * Gives tests a scratch folder, whole-file reading and writing, and a way to run other programs
 * and collect their output. runPython builds an argument vector and goes through runPeer, which
 * hands it to talvex::runChild and copies the outcome into a PeerRun. A program that cannot start
 * becomes a test failure there, while a non-zero exit is left for the caller to judge.
 */
#include "testing/peers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/core/common/subprocess.h"

namespace quarlis::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarlis-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a mutable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

PeerRun runPeer(const std::vector<std::string>& argv, const std::string& debianPackage,
                const std::string& stdinText) {
    talvex::ChildCommand command;
    command.argv = argv;
    command.out = talvex::ChildCommand::Out::Capture;
    command.err = talvex::ChildCommand::Err::Lines;
    command.stdinData = stdinText;
    PeerRun run;
    command.onStderrLine = [&](const std::string& line) { run.err += line + "\n"; };
    auto r = talvex::runChild(command);
    run.found = r.started;
    run.exitCode = r.exitCode;
    run.out = std::move(r.stdoutText);
    if (!r.started)
        ADD_FAILURE() << "peer program '" << (argv.empty() ? "" : argv[0])
                      << "' is missing: install the Debian package " << debianPackage
                      << " (scripts/install-deps)";
    return run;
}

PeerRun runPython(const std::string& script, const std::vector<std::string>& args,
                  const std::string& debianPackages) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    PeerRun r = runPeer(argv, "python3 " + debianPackages);
    // runPeer has already reported a python3 that did not start, so only a run that did is
    // searched for a missing module.
    if (r.found && r.exitCode != 0 && r.err.find("ModuleNotFoundError") != std::string::npos)
        ADD_FAILURE() << "a Python peer module is missing: install " << debianPackages
                      << " (scripts/install-deps)\n" << r.err;
    return r;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace quarlis::testing
