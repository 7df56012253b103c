/*
 * Manages an OpenGL 4.5 context, the buffers and textures made in it, and a pool of pixel buffers
 * in ordinary memory. Destroying a buffer or texture only queues its GL name under a mutex; the
 * name is deleted when a Current scope is next entered, or else by the device's destructor.
 * Buffers and textures share ownership of the device, so it outlives them and their names have a
 * queue to go to. The pool makes no GL calls and takes no lock.
 */
#include "platform/gpu/gpu.h"

#include "platform/gl/gl.h"

#include <atomic>
#include <new>

namespace quarlis::gpu {

namespace {
std::atomic<bool> g_unavailable{false};
}

void Device::simulateUnavailable(bool on) { g_unavailable = on; }

std::shared_ptr<Device> Device::create()
{
  if (g_unavailable) throw GpuError("contexte OpenGL indisponible : affichage EGL refusé (essai)");
  auto context = gl::GlContext::create(4, 5);
  auto device = std::shared_ptr<Device>(new Device(std::move(context)));
  Current current(*device);
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Version 4.5 gives 45 and 4.6 gives 46, which pass; 3.3 gives 33 and throws.
  if (major * 10 + minor < 45) throw GpuError("contexte OpenGL 4.5 indisponible");
  return device;
}

Device::~Device()
{
  std::lock_guard lock(m_mutex);
  // Names can still be queued here when the last owner of the device was itself a buffer or
  // texture: it queues its name first, then drops its reference.
  if (m_deadBuffers.empty() && m_deadTextures.empty()) return;
  try {
    gl::GlContext::Scope scope(*m_context);
    glDeleteBuffers(GLsizei(m_deadBuffers.size()), m_deadBuffers.data());
    glDeleteTextures(GLsizei(m_deadTextures.size()), m_deadTextures.data());
  } catch (const GpuError&) {
    // The context goes with its objects anyway.
  }
}

Device::Current::Current(Device& device) : m_scope(*device.m_context) { device.collect(); }

void Device::releaseBuffer(unsigned name)
{
  std::lock_guard lock(m_mutex);
  m_deadBuffers.push_back(name);
}

void Device::releaseTexture(unsigned name)
{
  std::lock_guard lock(m_mutex);
  m_deadTextures.push_back(name);
}

void Device::collect()
{
  std::vector<unsigned> buffers, textures;
  {
    // Swapping the lists out keeps the lock short, so other threads can queue names while GL
    // deletes these.
    std::lock_guard lock(m_mutex);
    buffers.swap(m_deadBuffers);
    textures.swap(m_deadTextures);
  }
  if (!buffers.empty()) glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
  if (!textures.empty()) glDeleteTextures(GLsizei(textures.size()), textures.data());
}

MappedBuffer::MappedBuffer(std::shared_ptr<Device> device, size_t bytes) : m_device(std::move(device)), m_bytes(bytes)
{
  // Takes out an error recorded earlier, which the check below would otherwise blame on this
  // allocation.
  glGetError();
  glCreateBuffers(1, &m_name);
  const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
  // GL rejects storage of size 0, so an empty request still gets 4 bytes, while size() reports 0.
  glNamedBufferStorage(m_name, GLsizeiptr(std::max<size_t>(bytes, 4)), nullptr, flags);
  if (glGetError() == GL_NO_ERROR) m_data = glMapNamedBufferRange(m_name, 0, GLsizeiptr(std::max<size_t>(bytes, 4)), flags);
  if (!m_data) {
    glGetError();
    // The destructor does not run when a constructor throws, so the name is deleted here.
    glDeleteBuffers(1, &m_name);
    throw GpuError("mémoire GPU insuffisante pour un tampon de " + std::to_string(bytes) + " octets");
  }
}

MappedBuffer::~MappedBuffer()
{
  // Deleting a buffer unmaps it.
  if (m_name) m_device->releaseBuffer(m_name);
}

Texture::Texture(std::shared_ptr<Device> device, unsigned internalFormat, int width, int height)
    : m_device(std::move(device)), m_width(width), m_height(height)
{
  glGetError();
  glCreateTextures(GL_TEXTURE_2D, 1, &m_name);
  glTextureStorage2D(m_name, 1, internalFormat, width, height);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &m_name);
    throw GpuError("texture " + std::to_string(width) + " × " + std::to_string(height) + " impossible à allouer");
  }
}

Texture::~Texture()
{
  if (m_name) m_device->releaseTexture(m_name);
}

PixelBufferPool::PixelBufferPool(int width, int height, int minimumCount, int allocationThreshold)
    : m_width(width), m_height(height), m_minimum(minimumCount), m_threshold(allocationThreshold)
{
}

PixelBufferPool::Status PixelBufferPool::take(std::shared_ptr<PixelBuffer>& out)
{
  // Dropping the caller's old reference first can free that very buffer, which the loop may then
  // hand out again, old pixels included.
  out.reset();
  for (auto& b : m_buffers)
    if (b.use_count() == 1) {
      out = b;
      return Status::ok;
    }
  // No buffer was free, so the pool's size equals the number in use.
  if (int(m_buffers.size()) >= m_threshold) return Status::thresholdExceeded;
  try {
    auto b = std::make_shared<PixelBuffer>();
    b->width = m_width;
    b->height = m_height;
    b->bytes.assign(size_t(m_width) * size_t(m_height) * 4, 0);
    m_buffers.push_back(b);
    out = std::move(b);
    return Status::ok;
  } catch (const std::bad_alloc&) {
    return Status::allocationFailed;
  }
}

void PixelBufferPool::flush()
{
  // Walking from the back keeps the indices still to visit valid after an erase. With four free
  // buffers and a minimum of 3, index 3 goes and the loop stops.
  for (size_t i = m_buffers.size(); i-- > 0 && int(m_buffers.size()) > m_minimum;)
    if (m_buffers[i].use_count() == 1) m_buffers.erase(m_buffers.begin() + ptrdiff_t(i));
}

int PixelBufferPool::inUse() const
{
  int n = 0;
  for (const auto& b : m_buffers) n += b.use_count() > 1;
  return n;
}

int PixelBufferPool::code(Status status)
{
  // The numbers of the pixel-buffer API these pools stand in for.
  switch (status) {
    case Status::ok: return 0;
    case Status::thresholdExceeded: return -6689;
    case Status::allocationFailed: return -6662;
  }
  return -6660;
}

}  // namespace quarlis::gpu
