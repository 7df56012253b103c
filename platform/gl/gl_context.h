#pragma once
// An OpenGL 3.3 core context of our own through EGL, independent of any
// window system, so that it renders alike under the offscreen platform, an X
// server or none: Mesa's surfaceless platform first, then the first EGL
// device, then the default display. It draws into framebuffer objects only.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace quarlis::gl {

class GlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GlContext {
 public:
  // Throws GlError (French text) when EGL or a core context of at least
  // this version cannot be made.
  static std::shared_ptr<GlContext> create(int major = 3, int minor = 3);
  ~GlContext();
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  // Makes the context current on this thread for the scope and puts back
  // whatever EGL context was current before. Throws GlError on failure.
  class Scope {
   public:
    explicit Scope(const GlContext& context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    void* m_display, *m_context, *m_draw, *m_read;
    bool m_switched = false;
  };

  // "llvmpipe (LLVM 15.0.6, 256 bits)" and the like.
  std::string renderer() const;
  // Contexts alive in the process (tests check that views release theirs).
  static int liveCount();

 private:
  GlContext(void* display, void* context) : m_display(display), m_context(context) {}
  void* m_display;
  void* m_context;
};

// Text of a GL error code ("GL_OUT_OF_MEMORY").
std::string glErrorName(unsigned code);
// Throws GlError "erreur OpenGL GL_… (what)" when GL has recorded an error;
// clears every pending one.
void checkGl(const char* what);
// Compiles one stage; throws GlError with the compiler's log.
unsigned compileShader(unsigned type, const std::string& source, const std::string& name);
// Links two compiled stages; throws GlError with the linker's log.
unsigned linkProgram(unsigned vertex, unsigned fragment, const std::string& name);
// Links one compiled compute stage; throws GlError with the linker's log.
unsigned linkComputeProgram(unsigned compute, const std::string& name);

// GLSL sources under entry names, from the text of a shader bundle: every
// line "@@ Name" starts the entry Name, which runs to the next such line.
// Text before the first entry is a comment. Throws GlError on a repeated
// entry or a bundle without entries.
std::map<std::string, std::string> parseShaderBundle(const std::string& text);

}  // namespace quarlis::gl
