/*
 * Hands a cloud to the engine's projector and keeps the returned handle until dispose or
 * destruction. create checks sizes and stages positions and colours; frame then has the engine
 * fill buffers that are allocated once and overwritten by the next frame. Masks, opacity and
 * intensity are sent separately, one value per point. The engine is reached through
 * ProjectorCalls, so other functions can take its place.
 */
#include "app/viewer/native_projector.h"

#include <cstdlib>
#include <stdexcept>

namespace quarlis::app {

ProjectorCalls ProjectorCalls::talvex()
{
  // Each call goes through the calling thread's binding.
  ProjectorCalls c;
  c.create = [](const float* xyz, const uint8_t* rgb, int64_t n) { return Talvex::instance().projCreate(xyz, rgb, n); };
  c.free = [](int64_t p) { Talvex::instance().projFree(p); };
  c.setAlive = [](int64_t p, const uint8_t* m) { Talvex::instance().projSetAlive(p, m); };
  c.setIntensity = [](int64_t p, const uint8_t* v) { Talvex::instance().projSetIntensity(p, v); };
  c.setOpacity = [](int64_t p, const float* v) { Talvex::instance().projSetOpacity(p, v); };
  c.frame = [](int64_t p, const double* vp, float w, float h, int s, int mode, int classes, float q1, float q2,
               float q3, float zmin, float zspan, float cut, float* xy, int32_t* counts, double* sums, int nb) {
    return Talvex::instance().projFrame(p, vp, w, h, s, mode, classes, q1, q2, q3, zmin, zspan, cut, xy, counts,
                                        sums, nb);
  };
  return c;
}

std::array<uint8_t, 3> pointColor(const CloudData& data, int64_t i)
{
  // The whole triple of point i must be there: with 5 entries, point 0 has its colour and point 1
  // falls back.
  if (static_cast<int64_t>(data.colors.size()) >= 3 * (i + 1))
    return {data.colors[3 * i], data.colors[3 * i + 1], data.colors[3 * i + 2]};
  if (data.intensity && static_cast<int64_t>(data.intensity->size()) > i) {
    uint8_t g = (*data.intensity)[i];
    return {g, g, g};
  }
  return {200, 200, 210};
}

bool NativeProjector::available()
{
  // Only the variable's presence counts, so a value of "0" also turns the projector off.
  if (std::getenv("QUARLIS_TEST_HARNESS")) return false;
  try {
    return Talvex::instance().projectorAvailable();
  } catch (...) {
    return false;
  }
}

std::unique_ptr<NativeProjector> NativeProjector::create(const CloudData& data)
{
  // Only this overload asks for the engine; the one taking calls also works without it.
  if (!available()) return nullptr;
  return create(data, ProjectorCalls::talvex());
}

std::unique_ptr<NativeProjector> NativeProjector::create(const CloudData& data, ProjectorCalls calls)
{
  const int64_t n = data.count;
  if (n <= 0 || static_cast<int64_t>(data.positions.size()) < 3 * n) return nullptr;
  int64_t handle;
  {
    // Staging copies, freed on every path (the engine keeps its own).
    std::vector<float> xyz(data.positions.begin(), data.positions.begin() + 3 * n);
    std::vector<uint8_t> rgb(3 * n);
    // A complete colour list is copied in one go; otherwise each point gets its own colour or
    // fallback.
    if (static_cast<int64_t>(data.colors.size()) >= 3 * n) {
      std::copy(data.colors.begin(), data.colors.begin() + 3 * n, rgb.begin());
    } else {
      for (int64_t i = 0; i < n; ++i) {
        auto c = pointColor(data, i);
        std::copy(c.begin(), c.end(), rgb.begin() + 3 * i);
      }
    }
    handle = calls.create(xyz.data(), rgb.data(), n);
  }
  if (handle < 1) return nullptr;
  // From here the object owns the handle, so it is freed even if one of the uploads below throws.
  std::unique_ptr<NativeProjector> p(new NativeProjector(std::move(calls), handle, n));
  // Lists of another length are skipped, not padded or cut.
  if (data.intensity && static_cast<int64_t>(data.intensity->size()) == n)
    p->setIntensity(std::vector<uint8_t>(data.intensity->begin(), data.intensity->end()));
  if (data.opacity && static_cast<int64_t>(data.opacity->size()) == n)
    p->setOpacity(std::vector<float>(data.opacity->begin(), data.opacity->end()));
  return p;
}

// Sized for the largest frame: an x, y pair for each point, and a count and three sums for each
// possible bucket.
NativeProjector::NativeProjector(ProjectorCalls calls, int64_t handle, int64_t count)
    : m_calls(std::move(calls)), m_handle(handle), m_count(count), m_xy(2 * count), m_counts(bucketCapacity),
      m_sums(3 * bucketCapacity)
{
}

NativeProjector::~NativeProjector()
{
  // An exception leaving a destructor would end the program.
  try {
    dispose();
  } catch (...) {
  }
}

int64_t NativeProjector::frame(const std::array<double, 16>& vp, int stride, int mode, bool classes, int nb,
                               double w, double h, double q1, double q2, double q3, double zmin, double zspan,
                               double splatCull)
{
  // More buckets than the capacity would overrun m_counts and m_sums.
  if (m_disposed || nb > bucketCapacity) return 0;
  std::array<double, 16> m = vp;
  int64_t v = m_calls.frame(m_handle, m.data(), float(w), float(h), stride, mode, classes ? 1 : 0, float(q1),
                            float(q2), float(q3), float(zmin), float(zspan), float(splatCull), m_xy.data(),
                            m_counts.data(), m_sums.data(), nb);
  // A negative result is an engine error, reported as no visible points.
  return v < 0 ? 0 : v;
}

void NativeProjector::setAlive(const PointMask& mask)
{
  // Compares pointers, not contents; invalidateAlive forces the next mask through even if it is
  // the same one.
  if (!m_aliveStale && mask == m_lastAlive) return;
  m_aliveStale = false;
  // Holding the mask also keeps its address from being reused by a new mask, which would then pass
  // for the old one.
  m_lastAlive = mask;
  if (m_disposed) return;
  if (mask && static_cast<int64_t>(mask->size()) == m_count) {
    std::vector<uint8_t> copy(*mask);
    m_calls.setAlive(m_handle, copy.data());
  } else {
    m_calls.setAlive(m_handle, nullptr);
  }
}

void NativeProjector::invalidateAlive() { m_aliveStale = true; }

void NativeProjector::setOpacity(const std::vector<float>& values)
{
  if (static_cast<int64_t>(values.size()) > m_count) throw std::out_of_range("opacity list longer than the cloud");
  // The engine gets one value per point, so a shorter list is filled up with zeros.
  std::vector<float> buf(m_count, 0.f);
  std::copy(values.begin(), values.end(), buf.begin());
  m_calls.setOpacity(m_handle, buf.data());
}

void NativeProjector::setIntensity(const std::vector<uint8_t>& values)
{
  if (static_cast<int64_t>(values.size()) > m_count) throw std::out_of_range("intensity list longer than the cloud");
  std::vector<uint8_t> buf(m_count, 0);
  std::copy(values.begin(), values.end(), buf.begin());
  m_calls.setIntensity(m_handle, buf.data());
}

void NativeProjector::dispose()
{
  if (m_disposed) return;
  // Set before the call, so that a free that throws is not repeated by the destructor.
  m_disposed = true;
  m_calls.free(m_handle);
  // Swapping with an empty vector gives the memory back, which clear would not. Pointers taken
  // from xy(), counts() or sums() end here.
  std::vector<float>().swap(m_xy);
  std::vector<int32_t>().swap(m_counts);
  std::vector<double>().swap(m_sums);
}

}  // namespace quarlis::app
