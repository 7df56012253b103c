#pragma once
// One engine software projector holding a copy of a cloud: every frame it
// projects, culls and sorts the visible points into colour buckets that the
// CPU painter then draws. Owns the output buffers each frame refills.
#include "app/ffi/talvex.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quarlis::app {

// A keep mask, one byte per point (0 = hidden); compared by identity.
using PointMask = std::shared_ptr<const std::vector<uint8_t>>;

// The engine's projector functions; tests substitute recording ones.
struct ProjectorCalls {
  std::function<int64_t(const float*, const uint8_t*, int64_t)> create;
  std::function<void(int64_t)> free;
  std::function<void(int64_t, const uint8_t*)> setAlive;
  std::function<void(int64_t, const uint8_t*)> setIntensity;
  std::function<void(int64_t, const float*)> setOpacity;
  std::function<int64_t(int64_t, const double*, float, float, int, int, int, float, float, float, float, float,
                        float, float*, int32_t*, double*, int)>
      frame;
  // This thread's engine binding.
  static ProjectorCalls talvex();
};

// The r, g, b of point i, also for a colour list shorter than 3 * count
// (intensity as grey, else a light blue-grey), as the engine gives them.
std::array<uint8_t, 3> pointColor(const CloudData& data, int64_t i);

class NativeProjector {
 public:
  static constexpr int bucketCapacity = 2048;

  // False under the widget-test harness, without the engine or without its
  // projector; checked at each call.
  static bool available();
  // None when unavailable, for an empty cloud or when the engine refuses it.
  static std::unique_ptr<NativeProjector> create(const CloudData& data);
  static std::unique_ptr<NativeProjector> create(const CloudData& data, ProjectorCalls calls);
  ~NativeProjector();
  NativeProjector(const NativeProjector&) = delete;
  NativeProjector& operator=(const NativeProjector&) = delete;

  // Visible points written to xy(); 0 when disposed, nb > 2048 or on an
  // engine error.
  int64_t frame(const std::array<double, 16>& viewProjection, int stride, int mode, bool classes, int nb, double w,
                double h, double q1, double q2, double q3, double zmin, double zspan, double splatCull);
  // Sent only when another mask than the last is given; a mask of another
  // length than the point count clears the engine's mask.
  void setAlive(const PointMask& mask);
  void invalidateAlive();
  // Longer lists than the point count throw std::out_of_range.
  void setOpacity(const std::vector<float>& values);
  void setIntensity(const std::vector<uint8_t>& values);
  void dispose();

  int64_t handle() const { return m_handle; }
  int64_t count() const { return m_count; }
  bool disposed() const { return m_disposed; }
  // Screen x, y pairs grouped by bucket; points per bucket; r, g, b sums per bucket.
  const float* xy() const { return m_xy.data(); }
  const int32_t* counts() const { return m_counts.data(); }
  const double* sums() const { return m_sums.data(); }

 private:
  NativeProjector(ProjectorCalls calls, int64_t handle, int64_t count);

  ProjectorCalls m_calls;
  int64_t m_handle;
  int64_t m_count;
  bool m_disposed = false;
  PointMask m_lastAlive;
  bool m_aliveStale = false;
  std::vector<float> m_xy;
  std::vector<int32_t> m_counts;
  std::vector<double> m_sums;
};

}  // namespace quarlis::app
