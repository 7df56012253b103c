// Any livo.conf text: read without crashing, settings left sane where the
// reader promises it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/livo/livo_conf.h"

// Feeds the raw bytes to the stream overload as one text and aborts when a promise about the
// resulting settings is broken.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    trelk::TrelkSettings s;
    size_t messages = 0;
    trelk::readLivoConf(in, "livo.conf", s, [&](const std::string&) { ++messages; });
    if (s.lio.layer_init_num.empty() || s.lio.point_filter_num < 1 || s.progress_every < 1) std::abort();
    // Lists of another length are rejected whole, so the default sizes must survive.
    if (s.lio.extrinsic_T.size() != 3 || s.lio.extrinsic_R.size() != 9) std::abort();
    // Same bound as the reader's padding loop, including its cap of 64.
    if (int64_t(s.lio.layer_init_num.size()) <= std::min<int64_t>(s.lio.max_layer, 64)) std::abort();
    return 0;
}
