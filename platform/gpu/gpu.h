#pragma once
// The GPU layer of the point renderers: an OpenGL 4.5 core context of its
// own (through EGL, no window system), buffers mapped persistently into the
// CPU's address space, textures, and a pool of reference-counted BGRA pixel
// buffers that frames are read back into. The context is current only
// inside a Device::Current scope, on the thread doing the work.
#include "platform/gl/gl_context.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quarlis::gpu {

using GpuError = gl::GlError;

class Device : public std::enable_shared_from_this<Device> {
 public:
  // Throws GpuError when no OpenGL 4.5 core context can be made.
  static std::shared_ptr<Device> create();
  // Tests: makes every later `create` fail as a machine without EGL would.
  static void simulateUnavailable(bool on);
  ~Device();

  // Makes the device's context current for the scope (and deletes the GL
  // objects released meanwhile on other threads).
  class Current {
   public:
    explicit Current(Device& device);
   private:
    gl::GlContext::Scope m_scope;
  };

  std::string renderer() const { return m_context->renderer(); }
  // GL objects of buffers and textures dropped on any thread; deleted the
  // next time the context is current, since it may be current elsewhere.
  void releaseBuffer(unsigned name);
  void releaseTexture(unsigned name);

 private:
  explicit Device(std::shared_ptr<gl::GlContext> context) : m_context(std::move(context)) {}
  void collect();
  std::shared_ptr<gl::GlContext> m_context;
  std::mutex m_mutex;
  std::vector<unsigned> m_deadBuffers, m_deadTextures;
};

// A buffer whose storage stays mapped for reading and writing (coherent):
// the CPU writes points straight into what the GPU draws. Made and used with
// the device current; may be dropped on any thread.
class MappedBuffer {
 public:
  // Throws GpuError when the storage cannot be had.
  MappedBuffer(std::shared_ptr<Device> device, size_t bytes);
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  void* data() const { return m_data; }
  size_t size() const { return m_bytes; }
  unsigned name() const { return m_name; }

 private:
  std::shared_ptr<Device> m_device;
  unsigned m_name = 0;
  size_t m_bytes = 0;
  void* m_data = nullptr;
};

// A 2-D texture of one level (internal formats as GL names them).
class Texture {
 public:
  // Throws GpuError when it cannot be allocated.
  Texture(std::shared_ptr<Device> device, unsigned internalFormat, int width, int height);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  unsigned name() const { return m_name; }
  int width() const { return m_width; }
  int height() const { return m_height; }

 private:
  std::shared_ptr<Device> m_device;
  unsigned m_name = 0;
  int m_width = 0, m_height = 0;
};

// Tightly packed 32-bit BGRA pixels, rows top first.
struct PixelBuffer {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
  size_t bytesPerRow() const { return size_t(width) * 4; }
};

// Pixel buffers of one size. A buffer is in use while anybody but the pool
// holds it; `take` reuses a free one, or allocates while fewer than the
// threshold are in use, and refuses beyond it (the caller skips its frame).
class PixelBufferPool {
 public:
  enum class Status { ok, thresholdExceeded, allocationFailed };
  PixelBufferPool(int width, int height, int minimumCount = 3, int allocationThreshold = 4);

  Status take(std::shared_ptr<PixelBuffer>& out);
  // Frees the spare buffers beyond the minimum count.
  void flush();
  int inUse() const;
  int allocated() const { return int(m_buffers.size()); }
  // The status numbers the pool reports, as its callers print them.
  static int code(Status status);

 private:
  int m_width, m_height, m_minimum, m_threshold;
  std::vector<std::shared_ptr<PixelBuffer>> m_buffers;
};

}  // namespace quarlis::gpu
