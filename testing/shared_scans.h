#pragma once
// Scans that several test programs generate alike are made once per test run.
// The first program to ask makes the folder under a lock in the build tree
// (testing/shared-scans/NAME); the others wait for it. CTest's fixture
// `shared_scans` empties that place before and after each run, so a run never
// reads what an older generator wrote; a program run alone makes what is missing.
#include <functional>
#include <string>

#include "testing/scansim/scansim.h"

namespace quarlis::testing {

// The folder NAME, filled by `make` (given an empty folder; false: it failed)
// when missing. Read it, never write into it: other programs share it.
std::string sharedFolder(const std::string& name, const std::function<bool(const std::string& folder)>& make);

// A scansim scan of these options, generated once per run under NAME, copied
// into `folder` (tests write beside their scan). The result's paths point into
// `folder`; its counts are the generator's; stations and pauses are left to
// the copy's truth/stations.txt.
scansim::ScanSimResult copyOfSharedScan(const std::string& name, const scansim::ScanSimOptions& o,
                                        const std::string& folder);

}  // namespace quarlis::testing
