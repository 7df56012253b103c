#pragma once

namespace gorran {

// The whole program: arguments as given to main, exit status returned
// (0 success, 1 usage, 7 failure).
int runGorran(int argc, char** argv);

}  // namespace gorran
