#pragma once
// The viewer benchmarks' cloud: a 20 x 12 x 3 m room, walls, floor and
// ceiling, coloured by face; made once per size and kept.
#include "app/ffi/talvex.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>

namespace quarlis::bench {

inline std::shared_ptr<const app::CloudData> room(int64_t n)
{
  static std::map<int64_t, std::shared_ptr<const app::CloudData>> made;
  auto& slot = made[n];
  if (slot) return slot;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  auto d = std::make_shared<app::CloudData>();
  d->positions.resize(3 * n);
  d->colors.resize(3 * n);
  for (int64_t i = 0; i < n; ++i) {
    float x = u(rng) * 20, y = u(rng) * 12, z = u(rng) * 3;
    const int face = int(i % 6);
    if (face == 0) z = 0;
    if (face == 1) z = 3;
    if (face == 2) x = 0;
    if (face == 3) x = 20;
    if (face == 4) y = 0;
    if (face == 5) y = 12;
    d->positions[3 * i] = x, d->positions[3 * i + 1] = y, d->positions[3 * i + 2] = z;
    d->colors[3 * i] = uint8_t(40 * face + 20), d->colors[3 * i + 1] = uint8_t(200 - 30 * face),
    d->colors[3 * i + 2] = uint8_t(x * 12);
  }
  d->count = n;
  d->max[0] = 20, d->max[1] = 12, d->max[2] = 3;
  slot = d;
  return slot;
}

}  // namespace quarlis::bench
