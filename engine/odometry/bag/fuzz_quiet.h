#pragma once
// The bag reader logs what it skips, and fuzz inputs skip something almost
// every time: keep those lines off the test log. Under libFuzzer its own
// -close_fd_mask=2 does it (sanitizer reports still get through); in the
// replay build each input runs with stderr sent to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace talvex::fuzzquiet {

inline bool& underLibFuzzer() {
    static bool on = false;
    return on;
}

inline int addCloseStderrFlag(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char flag[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    underLibFuzzer() = true;
    return 0;
}

class QuietStderr {
public:
    QuietStderr() {
        if (underLibFuzzer()) return;
        saved_ = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

}  // namespace talvex::fuzzquiet
