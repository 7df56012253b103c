#include <csignal>

#include "tools/varu/runner.h"

int main(int argc, char** argv) {
    // A live reader that closes its end must not kill the run.
    std::signal(SIGPIPE, SIG_IGN);
    return gorran::runGorran(argc, argv);
}
