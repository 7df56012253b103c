// Any bytes as a preview stream and as a trajectory: the units lie within
// the data, each behind its delimiter; the poses are finite; the lookup
// never reads outside the list.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "plugins/lumeno/replay/replay_exporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarlis::lumeno::DoduzReplayExporter;
  const std::span<const uint8_t> bytes(data, size);
  const uint8_t* next = nullptr;
  for (const auto& unit : DoduzReplayExporter::accessUnits(bytes)) {
    if (unit.data() < data || unit.data() + unit.size() > data + size || unit.size() < 5) std::abort();
    if (unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 1 || (unit[4] & 0x1F) != 9) std::abort();
    if (next && unit.data() != next) std::abort();  // units follow each other
    next = unit.data() + unit.size();
  }
  if (next && next != data + size) std::abort();  // the last runs to the end

  const auto poses = DoduzReplayExporter::parseTrajectory(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& p : poses) {
    if (!std::isfinite(p.t)) std::abort();
    for (double v : p.p) if (!std::isfinite(v)) std::abort();
    for (double v : p.q) if (!std::isfinite(v)) std::abort();
  }
  if (!poses.empty()) {
    for (double t : {poses.front().t, poses.back().t, 0.5 * (poses.front().t + poses.back().t)})
      (void)DoduzReplayExporter::poseAt(poses, t);
  }
  return 0;
}
