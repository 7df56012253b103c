/*
 * Checks the GPU layer in a live OpenGL 4.5 context: memory shared with the GPU, allocation
 * failures, and deletion of objects dropped on another thread. The pool test needs no device,
 * since pixel buffers are plain memory.
 */
#include "platform/gpu/gpu.h"

#include "platform/gl/gl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace quarlis::gpu;

TEST(Gpu, MappedWritesReachTheGpuAndTexturesAllocate)
{
  auto device = Device::create();
  Device::Current current(*device);
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  EXPECT_GE(major * 10 + minor, 45);
  MappedBuffer buffer(device, 64);
  const float values[4] = {1.5f, -2, 3, 4};
  std::memcpy(buffer.data(), values, sizeof values);
  // A copy done by the GPU sees what the CPU wrote through the mapping.
  GLuint copy = 0;
  glCreateBuffers(1, &copy);
  glNamedBufferData(copy, 64, nullptr, GL_STATIC_READ);
  // The 16 bytes are the four floats; the rest of the 64-byte buffer is not compared.
  glCopyNamedBufferSubData(buffer.name(), copy, 0, 0, 16);
  float back[4] = {};
  glGetNamedBufferSubData(copy, 0, 16, back);
  EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
  glDeleteBuffers(1, &copy);
  Texture depth(device, GL_DEPTH_COMPONENT32F, 64, 32);
  EXPECT_NE(depth.name(), 0u);
  // GL refuses a negative width with an error, which the constructor turns into the exception.
  EXPECT_THROW(Texture(device, GL_RGBA8, -1, 5), GpuError);
}

TEST(Gpu, PoolRefusesBeyondItsThresholdAndReusesFreedBuffers)
{
  // The defaults apply: a minimum of 3 buffers and a threshold of 4.
  PixelBufferPool pool(8, 4);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<PixelBuffer> b;
    ASSERT_EQ(pool.take(b), PixelBufferPool::Status::ok);
    EXPECT_EQ(b->bytes.size(), 8u * 4 * 4);
    held.push_back(b);
  }
  std::shared_ptr<PixelBuffer> extra;
  EXPECT_EQ(pool.take(extra), PixelBufferPool::Status::thresholdExceeded);
  EXPECT_EQ(PixelBufferPool::code(PixelBufferPool::Status::thresholdExceeded), -6689);
  EXPECT_FALSE(extra);
  // A raw pointer adds no reference, so the pool can see the buffer as free once it leaves the
  // list.
  PixelBuffer* freed = held[2].get();
  held.erase(held.begin() + 2);
  ASSERT_EQ(pool.take(extra), PixelBufferPool::Status::ok);
  EXPECT_EQ(extra.get(), freed);
  EXPECT_EQ(pool.inUse(), 4);
  held.clear();
  extra.reset();
  pool.flush();
  // All four buffers are free by now, so flush drops one and stops at the minimum.
  EXPECT_EQ(pool.allocated(), 3);
  EXPECT_EQ(pool.inUse(), 0);
}

TEST(Gpu, BuffersDroppedOnAnotherThreadAreDeletedLater)
{
  auto device = Device::create();
  std::unique_ptr<MappedBuffer> buffer;
  GLuint name = 0;
  {
    Device::Current current(*device);
    buffer = std::make_unique<MappedBuffer>(device, 1024);
    name = buffer->name();
  }
  // No context is current on this thread; the destructor only queues the name.
  std::thread([&] { buffer.reset(); }).join();
  // Entering the scope deletes the queued name, so the check below must come after it.
  Device::Current current(*device);
  EXPECT_FALSE(glIsBuffer(name));
}
