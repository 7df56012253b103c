#include "testing/scansim/scansim.h"

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace quarlis::scansim {
TEST(ScanSim, Placeholder) { SUCCEED(); }
}  // namespace quarlis::scansim
