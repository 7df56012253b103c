// The production renderer: one OpenGL 4.5 core context per engine, points
// drawn straight from the chunks' mapped buffers, the frame read back from
// the framebuffer into the pool's pixel buffer.
#include "plugins/lumeno/lumeno_error.h"
#include "plugins/lumeno/render_backend.h"

#include "platform/gl/gl.h"

#include <cstring>

namespace quarlis::lumeno {

namespace {

// The base's pointers lead straight into the two mapped buffers, so the CPU fills the same memory
// the shaders read, and they are valid only while this object lives. Only the counter is cleared;
// the points start without defined contents.
class GlChunk : public ChunkStorage {
 public:
  GlChunk(std::shared_ptr<gpu::Device> device, int64_t capacity)
      : buffer(device, size_t(capacity) * sizeof(Point)), counter(device, sizeof(uint32_t))
  {
    points = static_cast<Point*>(buffer.data());
    coloredCounter = static_cast<uint32_t*>(counter.data());
    *coloredCounter = 0;
  }
  gpu::MappedBuffer buffer;
  gpu::MappedBuffer counter;
};

class GlTexture : public GpuTexture {
 public:
  std::unique_ptr<gpu::Texture> texture;
};

// Owns a bare GL buffer name, where 0 means none was created. The shared device reference keeps
// the device alive until the name has been given back.
class GlDepthGrid : public DepthGridStorage {
 public:
  GlDepthGrid(std::shared_ptr<gpu::Device> device) : m_device(std::move(device)) {}
  ~GlDepthGrid() override
  {
    if (name) m_device->releaseBuffer(name);
  }
  GLuint name = 0;

 private:
  std::shared_ptr<gpu::Device> m_device;
};

// GL can hold several error flags and returns one per call. The loop drains the rest so that they
// are not blamed on the next step; the first one is reported, and an empty string means no error.
std::string lastGlError()
{
  GLenum first = glGetError();
  if (first == GL_NO_ERROR) return {};
  while (glGetError() != GL_NO_ERROR) {
  }
  return gl::glErrorName(first);
}

// Each public operation first makes the device's context current for its own scope, then issues GL
// calls and turns failures into LumenoError or a null result. Buffers, programs and the
// framebuffer are built once in the constructor and reused; only the record and mask buffers
// change size later.
class GlBackend : public RenderBackend {
 public:
  // The width and height fix the framebuffer for good, so the frames passed to render must fit
  // inside them. The source must hold five named sections: two for drawing, one common and two for
  // the compute passes.
  GlBackend(std::shared_ptr<gpu::Device> device, int width, int height, const std::string& source)
      : m_device(std::move(device))
  {
    gpu::Device::Current current(*m_device);
    const auto entries = gl::parseShaderBundle(source);
    const auto vertex = entries.find("cloudVertex"), fragment = entries.find("cloudFragment");
    if (vertex == entries.end() || fragment == entries.end())
      throw LumenoError::unavailable("The Metal colorization functions could not be loaded.");
    const GLuint vs = gl::compileShader(GL_VERTEX_SHADER, vertex->second, "cloudVertex");
    GLuint fs = 0;
    // If the fragment stage fails to compile or link, the vertex shader would leak without this
    // handler; fs is still 0 when its own compilation threw.
    try {
      fs = gl::compileShader(GL_FRAGMENT_SHADER, fragment->second, "cloudFragment");
      m_program = gl::linkProgram(vs, fs, "cloudVertex + cloudFragment");
    } catch (...) {
      glDeleteShader(vs);
      if (fs) glDeleteShader(fs);
      throw;
    }
    // A linked program keeps its code, so the shader objects are no longer needed.
    glDeleteShader(vs);
    glDeleteShader(fs);
    const auto common = entries.find("colorCommon"), depth = entries.find("cameraDepth"),
               colour = entries.find("assignRGB");
    if (common == entries.end() || depth == entries.end() || colour == entries.end())
      throw LumenoError::unavailable("The Metal colorization functions could not be loaded.");
    // The common section is put in front of each compute stage, so both are compiled with the same
    // shared declarations.
    m_depthPipeline = computeProgram(common->second + depth->second, "cameraDepth");
    m_colorPipeline = computeProgram(common->second + colour->second, "assignRGB");
    GLint align = 256;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    // Each chunk's record is bound at its own offset, which GL requires to be a multiple of this
    // alignment. With an alignment of 64 the stride is still 256.
    m_recordStride = std::max<GLint>(align, 256);
    glCreateVertexArrays(1, &m_vao);
    glEnableVertexArrayAttrib(m_vao, 0);
    glEnableVertexArrayAttrib(m_vao, 1);
    // Both attributes read from binding 0, four floats at byte 0 and four at byte 16 of a Point,
    // so render switches chunks by replacing a single buffer.
    glVertexArrayAttribFormat(m_vao, 0, 4, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribFormat(m_vao, 1, 4, GL_FLOAT, GL_FALSE, 16);
    glVertexArrayAttribBinding(m_vao, 0, 0);
    glVertexArrayAttribBinding(m_vao, 1, 0);
    glCreateBuffers(1, &m_params);
    glNamedBufferStorage(m_params, sizeof(RenderParams) + 256, nullptr, GL_DYNAMIC_STORAGE_BIT);
    glCreateBuffers(1, &m_interior);
    glNamedBufferStorage(m_interior, sizeof(InteriorParams), nullptr, GL_DYNAMIC_STORAGE_BIT);
    glCreateBuffers(1, &m_maskBuffer);
    // The mask buffer is made with resizable storage because masks differ in size; the 4 bytes
    // only give the buffer texture something to attach to until the first upload.
    glNamedBufferData(m_maskBuffer, 4, nullptr, GL_DYNAMIC_DRAW);
    glCreateTextures(GL_TEXTURE_BUFFER, 1, &m_maskTexture);
    glTextureBuffer(m_maskTexture, GL_R8UI, m_maskBuffer);
    // Checking here keeps an error from the buffers from being reported as a texture or
    // framebuffer failure.
    checked("setup");
    try {
      m_colour = std::make_unique<gpu::Texture>(m_device, GL_RGBA8, width, height);
    } catch (const gpu::GpuError&) {
      throw LumenoError::unavailable("Output Metal texture allocation failed (0).");
    }
    try {
      m_depth = std::make_unique<gpu::Texture>(m_device, GL_DEPTH_COMPONENT32F, width, height);
    } catch (const gpu::GpuError&) {
      throw LumenoError::unavailable("Unable to allocate the depth texture.");
    }
    glCreateFramebuffers(1, &m_fbo);
    glNamedFramebufferTexture(m_fbo, GL_COLOR_ATTACHMENT0, m_colour->name(), 0);
    glNamedFramebufferTexture(m_fbo, GL_DEPTH_ATTACHMENT, m_depth->name(), 0);
    if (glCheckNamedFramebufferStatus(m_fbo, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
      throw LumenoError::unavailable("Output Metal texture allocation failed (0).");
    checked("setup");
  }

  ~GlBackend() override
  {
    // A destructor must not throw, so a context that cannot be made current is swallowed.
    try {
      gpu::Device::Current current(*m_device);
      glDeleteFramebuffers(1, &m_fbo);
      glDeleteTextures(1, &m_maskTexture);
      GLuint buffers[] = {m_params, m_interior, m_maskBuffer};
      glDeleteBuffers(3, buffers);
      glDeleteVertexArrays(1, &m_vao);
      glDeleteProgram(m_program);
      glDeleteProgram(m_depthPipeline);
      glDeleteProgram(m_colorPipeline);
      if (m_records) glDeleteBuffers(1, &m_records);
      // Reset by hand so that the textures go while the context is still current, not later with
      // the other members.
      m_colour.reset();
      m_depth.reset();
    } catch (const gpu::GpuError&) {
    }
  }

  std::unique_ptr<ChunkStorage> allocateChunk(int64_t capacity) override
  {
    try {
      gpu::Device::Current current(*m_device);
      return std::make_unique<GlChunk>(m_device, capacity);
    } catch (const gpu::GpuError&) {
      throw LumenoError::unavailable("Unable to allocate more point-cloud memory.");
    }
  }

  void render(const FrameInput& f, gpu::PixelBuffer& out) override
  {
    // Held through a pointer so that its creation can sit in the try block while the context stays
    // current until the end of render.
    std::unique_ptr<gpu::Device::Current> current;
    try {
      current = std::make_unique<gpu::Device::Current>(*m_device);
    } catch (const gpu::GpuError& e) {
      throw LumenoError::unavailable(e.what());
    }
    // Drops an error flag left by earlier work, so that it is not blamed on this frame.
    glGetError();
    glBindFramebuffer(GL_FRAMEBUFFER, m_fbo);
    glViewport(0, 0, f.width, f.height);
    // Depth runs from 0 at the near plane to 1 at the far plane.
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    // Less-or-equal lets a later point at the same depth overwrite an earlier one, as in the CPU
    // reference.
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    // Lets the vertex shader choose each point's size; otherwise one fixed size would apply to
    // all.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (f.drawPoints) {
      glNamedBufferSubData(m_params, 0, sizeof(RenderParams), &f.params);
      glNamedBufferSubData(m_interior, 0, sizeof(InteriorParams), &f.interior);
      // The mask is uploaded only when the pointer differs from the last one, so a mask must be
      // replaced, not edited in place. Keeping a reference to the uploaded mask also stops a new
      // one from reusing its address and being taken for the old.
      if (f.interior.grid[3] > 0.5f && f.mask && f.mask != m_maskUploaded) {
        // At least 4 bytes are reserved, so an empty mask still leaves a valid buffer behind the
        // texture.
        glNamedBufferData(m_maskBuffer, GLsizeiptr(std::max<size_t>(f.mask->size(), 4)), nullptr, GL_DYNAMIC_DRAW);
        glNamedBufferSubData(m_maskBuffer, 0, GLsizeiptr(f.mask->size()), f.mask->data());
        // Attached again after the storage was replaced, so that the texture covers the new size.
        glTextureBuffer(m_maskTexture, GL_R8UI, m_maskBuffer);
        m_maskUploaded = f.mask;
      }
      // The numbers 1, 2 and 3 are binding points and must agree with those declared in the
      // shaders.
      glBindBufferBase(GL_UNIFORM_BUFFER, 1, m_params);
      glBindBufferBase(GL_UNIFORM_BUFFER, 2, m_interior);
      glBindTextureUnit(3, m_maskTexture);
      glUseProgram(m_program);
      glBindVertexArray(m_vao);
      for (const auto& [chunk, count] : f.chunks) {
        // The cast is unchecked: the chunks must come from this backend's allocateChunk.
        glVertexArrayVertexBuffer(m_vao, 0, static_cast<const GlChunk*>(chunk)->buffer.name(), 0, sizeof(Point));
        glDrawArrays(GL_POINTS, 0, GLsizei(count));
      }
      glBindVertexArray(0);
      glUseProgram(0);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Reading into client memory waits for the drawing to finish, so the frame is complete on
    // return. At four bytes a pixel the rows have no padding, and out must hold width × height × 4
    // bytes.
    glReadPixels(0, 0, f.width, f.height, GL_BGRA, GL_UNSIGNED_BYTE, out.bytes.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // One check covers the whole frame; errors raised by any of the calls above are still pending
    // here.
    const std::string error = lastGlError();
    if (!error.empty()) throw LumenoError::unavailable("The Metal command failed (" + error + ").");
  }

  std::shared_ptr<GpuTexture> makeTexture(const TextureImage& image) override
  {
    return upload(image.width, image.height, image.channels, image.bgra, image.bytes.data());
  }

  // The frame's one copy: its BGRA bytes straight into the texture.
  std::shared_ptr<GpuTexture> makeFrameTexture(const gpu::PixelBuffer& frame) override
  {
    // GL reads the full rectangle from a bare pointer and cannot see the vector's size, so a frame
    // with too few bytes is turned away first.
    if (frame.bytes.size() < frame.bytesPerRow() * size_t(frame.height)) return nullptr;
    return upload(frame.width, frame.height, 4, true, frame.bytes.data());
  }

  std::unique_ptr<DepthGridStorage> makeDepthGrid(size_t cells) override
  {
    try {
      gpu::Device::Current current(*m_device);
      glGetError();
      auto grid = std::make_unique<GlDepthGrid>(m_device);
      // The name goes straight into the grid, so its destructor frees the buffer on the error
      // return below.
      glCreateBuffers(1, &grid->name);
      // Only the GPU touches it.
      glNamedBufferStorage(grid->name, GLsizeiptr(std::max<size_t>(cells, 1) * 4), nullptr, 0);
      if (!lastGlError().empty()) return nullptr;
      grid->cells = cells;
      return grid;
    } catch (const gpu::GpuError&) {
      return nullptr;
    }
  }

  // Uploads one parameter record per chunk, clears the depth grid, runs the depth pass over all
  // chunks, then the colour pass, and waits for the GPU. The caller's params keep the count of the
  // last non-empty chunk.
  void colorPasses(DoduzColorParams& params, const ColorChunks& chunks, DepthGridStorage& grid,
                   const GpuTexture& camera, const GpuTexture& rejectMask) override
  {
    std::unique_ptr<gpu::Device::Current> current;
    try {
      current = std::make_unique<gpu::Device::Current>(*m_device);
    } catch (const gpu::GpuError& e) {
      throw LumenoError::unavailable(e.what());
    }
    glGetError();
    // One record a chunk, differing only in its point count.
    std::vector<std::pair<const GlChunk*, int64_t>> used;
    // Empty chunks are dropped first, so that index c names the same chunk in used and in the
    // record buffer.
    for (const auto& [chunk, n] : chunks)
      if (n > 0) used.emplace_back(static_cast<const GlChunk*>(chunk), n);
    const size_t stride = size_t(m_recordStride);
    const size_t bytes = std::max<size_t>(used.size(), 1) * stride;
    // The buffer only ever grows. Its storage is immutable, so a larger one means deleting it and
    // creating it anew.
    if (bytes > m_recordBytes) {
      if (m_records) glDeleteBuffers(1, &m_records);
      glCreateBuffers(1, &m_records);
      glNamedBufferStorage(m_records, GLsizeiptr(bytes), nullptr, GL_DYNAMIC_STORAGE_BIT);
      m_recordBytes = bytes;
    }
    // Record c starts at c times the stride, so with a stride of 256 the third chunk's record is
    // at byte 512. The zeros fill the gap behind each record.
    std::vector<uint8_t> records(bytes, 0);
    for (size_t c = 0; c < used.size(); ++c) {
      params.config[0] = uint32_t(used[c].second);
      std::memcpy(&records[c * stride], &params, sizeof params);
    }
    // All records are uploaded before the first dispatch, so no pass has to update a buffer that
    // the GPU is already reading.
    glNamedBufferSubData(m_records, 0, GLsizeiptr(bytes), records.data());
    const GLuint depth = static_cast<const GlDepthGrid&>(grid).name;
    const uint32_t empty = 0xFFFFFFFFu;
    // Fills each cell with the largest 32-bit value, the same empty mark as the CPU passes use.
    glClearNamedBufferData(depth, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &empty);
    if (!lastGlError().empty()) throw LumenoError::unavailable("Unable to allocate the camera occlusion pass.");
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, depth);
    auto dispatch = [&](size_t c) {
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, used[c].first->buffer.name());
      glBindBufferRange(GL_UNIFORM_BUFFER, 2, m_records, GLintptr(c * stride), sizeof(DoduzColorParams));
      // The count is rounded up to whole groups of 256: 1000 points take 4 groups, 1025 take 5.
      // The exact count travels in the record.
      glDispatchCompute(GLuint((used[c].second + 255) / 256), 1, 1);
    };
    glUseProgram(m_depthPipeline);
    for (size_t c = 0; c < used.size(); ++c) dispatch(c);
    if (!lastGlError().empty()) throw LumenoError::unavailable("Unable to encode camera depth.");
    // Every point is tested against the nearest surface of the whole cloud.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    glUseProgram(m_colorPipeline);
    glBindTextureUnit(0, static_cast<const GlTexture&>(camera).texture->name());
    glBindTextureUnit(1, static_cast<const GlTexture&>(rejectMask).texture->name());
    for (size_t c = 0; c < used.size(); ++c) {
      // Each chunk has its own counter, so binding 3 changes with the chunk, while the depth grid
      // stays at binding 1 for both passes.
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, used[c].first->counter.name());
      dispatch(c);
    }
    if (!lastGlError().empty()) throw LumenoError::unavailable("Unable to encode RGB assignment.");
    // The CPU reads the points and counters through their coherent mappings.
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT | GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT);
    glUseProgram(0);
    glBindTextureUnit(0, 0);
    glBindTextureUnit(1, 0);
    // The caller may read points and counters as soon as this method returns, so it has to wait
    // until the GPU is done.
    glFinish();
    const std::string error = lastGlError();
    if (!error.empty()) throw LumenoError::unavailable("The Metal command failed (" + error + ").");
  }

 private:
  // Four channels become an RGBA8 texture and any other count a single-channel R8 one, where the
  // bgra flag has no effect. Failure gives null, not an exception from the device.
  std::shared_ptr<GpuTexture> upload(int width, int height, int channels, bool bgra, const uint8_t* bytes)
  {
    try {
      gpu::Device::Current current(*m_device);
      auto t = std::make_shared<GlTexture>();
      const bool rgba = channels == 4;
      t->texture = std::make_unique<gpu::Texture>(m_device, rgba ? GL_RGBA8 : GL_R8, width, height);
      t->width = width;
      t->height = height;
      const GLuint name = t->texture->name();
      // Single-channel rows are packed without padding. With an alignment of 4, a mask 5 texels
      // wide would be read as if its rows were 8 bytes apart and come out skewed.
      glPixelStorei(GL_UNPACK_ALIGNMENT, rgba ? 4 : 1);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glTextureSubImage2D(name, 0, 0, 0, width, height, rgba ? (bgra ? GL_BGRA : GL_RGBA) : GL_RED,
                          GL_UNSIGNED_BYTE, bytes);
      // The camera is sampled bilinearly; the mask is read texel by texel.
      glTextureParameteri(name, GL_TEXTURE_MIN_FILTER, rgba ? GL_LINEAR : GL_NEAREST);
      glTextureParameteri(name, GL_TEXTURE_MAG_FILTER, rgba ? GL_LINEAR : GL_NEAREST);
      glTextureParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTextureParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      // Puts back GL's default, since this setting belongs to the context and outlives the call.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      if (!lastGlError().empty()) return nullptr;
      return t;
    } catch (const gpu::GpuError&) {
      return nullptr;
    }
  }

  // The shader object is freed whether linking succeeds or throws; the returned program belongs to
  // the caller.
  GLuint computeProgram(const std::string& source, const char* name)
  {
    const GLuint shader = gl::compileShader(GL_COMPUTE_SHADER, source, name);
    try {
      const GLuint program = gl::linkComputeProgram(shader, name);
      glDeleteShader(shader);
      return program;
    } catch (...) {
      glDeleteShader(shader);
      throw;
    }
  }

  void checked(const char* what)
  {
    const std::string error = lastGlError();
    if (!error.empty()) throw LumenoError::unavailable(std::string("Unable to create the GPU objects (") + what + ": " + error + ").");
  }

  // Declared first and so destroyed last, after the textures below that were made from it.
  std::shared_ptr<gpu::Device> m_device;
  GLuint m_depthPipeline = 0, m_colorPipeline = 0, m_records = 0;
  GLint m_recordStride = 256;
  size_t m_recordBytes = 0;
  GLuint m_program = 0, m_vao = 0, m_params = 0, m_interior = 0, m_maskBuffer = 0, m_maskTexture = 0, m_fbo = 0;
  std::unique_ptr<gpu::Texture> m_colour, m_depth;
  std::shared_ptr<const std::vector<uint8_t>> m_maskUploaded;
};

}  // namespace

// An empty source selects the built-in shader text. Failure to create a device is turned into an
// unavailable error here; shader and buffer failures come from the constructor.
std::unique_ptr<RenderBackend> makeGlBackend(int width, int height, const std::string& source)
{
  std::shared_ptr<gpu::Device> device;
  try {
    device = gpu::Device::create();
  } catch (const gpu::GpuError&) {
    throw LumenoError::unavailable("Metal is unavailable on this device.");
  }
  return std::make_unique<GlBackend>(device, width, height, source.empty() ? std::string(shaderSource()) : source);
}

}  // namespace quarlis::lumeno
