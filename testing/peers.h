#pragma once
#include <string>
#include <vector>

namespace quarlis::testing {

// A private temporary folder for one test, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct PeerRun {
    bool found = false;
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a peer program from an argument vector. A missing peer is a test
// failure naming the Debian package to install, never a silent skip.
PeerRun runPeer(const std::vector<std::string>& argv, const std::string& debianPackage,
                const std::string& stdinText = "");

// Runs a Python snippet under Debian's /usr/bin/python3 (where rosbag, open3d,
// numpy and lxml load), with extra arguments in sys.argv[1:].
PeerRun runPython(const std::string& script, const std::vector<std::string>& args,
                  const std::string& debianPackages);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace quarlis::testing
