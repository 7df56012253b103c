/*
 * Creates OpenGL core contexts that need no window or surface, and builds shader programs for
 * them. All contexts share one EGL display, chosen on first use and kept for the life of the
 * process. GL calls need a current context, so work is done inside a Scope, which makes a context
 * current on this thread and later restores the previous one. Shader sources can be split out of
 * one bundled text, then compiled and linked; failures surface as GlError, with the driver's log
 * for compile and link errors.
 */
#include "platform/gl/gl_context.h"

#include "platform/gl/gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quarlis::gl {

namespace {

// Raised after a context is created and lowered by the destructor of GlContext; atomic because
// these may happen on different threads.
std::atomic<int> g_live{0};

// Matches whole names in the space-separated list, since strstr alone would also accept a name
// that is merely the beginning of a longer one. A null list, as EGL returns on error, contains
// nothing.
bool hasExtension(const char* list, const char* name)
{
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)); p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// eglGetError also resets the error, so this must be called once, before any other EGL call on the
// thread.
std::string eglErrorText(const char* what)
{
  std::ostringstream s;
  s << what << " (EGL 0x" << std::hex << eglGetError() << ")";
  return s.str();
}

EGLDisplay tryInitialize(EGLDisplay d)
{
  if (d == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(d, &major, &minor)) return EGL_NO_DISPLAY;
  // A context without a surface is what we draw with.
  if (!hasExtension(eglQueryString(d, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) return EGL_NO_DISPLAY;
  return d;
}

// One display for the process, initialised once: terminating it would take
// every other renderer's context with it.
EGLDisplay processDisplay(std::string& error)
{
  static std::once_flag once;
  static EGLDisplay display = EGL_NO_DISPLAY;
  static std::string failure;
  std::call_once(once, [] {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay && hasExtension(client, "EGL_MESA_platform_surfaceless"))
      display = tryInitialize(getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    if (display == EGL_NO_DISPLAY && getPlatformDisplay && hasExtension(client, "EGL_EXT_platform_device")) {
      auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
      EGLint count = 0;
      // The first query only asks for the number of devices; the second fills the array and sets
      // count again.
      if (queryDevices && queryDevices(0, nullptr, &count) && count > 0) {
        std::vector<EGLDeviceEXT> devices(count);
        queryDevices(count, devices.data(), &count);
        for (EGLint i = 0; i < count && display == EGL_NO_DISPLAY; ++i)
          display = tryInitialize(getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr));
      }
    }
    if (display == EGL_NO_DISPLAY) display = tryInitialize(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    if (display == EGL_NO_DISPLAY) failure = eglErrorText("aucun affichage EGL utilisable");
  });
  error = failure;
  return display;
}

}  // namespace

// The new context is not made current; callers do that with a Scope. Throws GlError if there is no
// display or the driver can't provide the requested core version.
std::shared_ptr<GlContext> GlContext::create(int major, int minor)
{
  std::string error;
  EGLDisplay display = processDisplay(error);
  if (display == EGL_NO_DISPLAY) throw GlError("contexte OpenGL indisponible : " + error);
  if (!eglBindAPI(EGL_OPENGL_API)) throw GlError("contexte OpenGL indisponible : " + eglErrorText("eglBindAPI"));
  EGLConfig config = EGL_NO_CONFIG_KHR;
  // A context may be created without a config only if the display has this extension; otherwise
  // one that supports desktop OpenGL must be chosen.
  if (!hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
    const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint n = 0;
    if (!eglChooseConfig(display, want, &config, 1, &n) || n < 1)
      throw GlError("contexte OpenGL indisponible : " + eglErrorText("aucune configuration OpenGL"));
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  // With EGL_NO_CONTEXT as the share context, textures, buffers and programs made in one context
  // aren't usable in another.
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT)
    throw GlError("contexte OpenGL " + std::to_string(major) + "." + std::to_string(minor) +
                  " indisponible : " + eglErrorText("eglCreateContext"));
  ++g_live;
  return std::shared_ptr<GlContext>(new GlContext(display, context));
}

GlContext::~GlContext()
{
  // A context still current elsewhere is destroyed by EGL once released.
  eglDestroyContext(m_display, m_context);
  --g_live;
}

int GlContext::liveCount() { return g_live.load(); }

// glGetString needs a current context, hence the Scope; a null answer becomes an empty string.
std::string GlContext::renderer() const
{
  Scope scope(*this);
  const GLubyte* r = glGetString(GL_RENDERER);
  return r ? reinterpret_cast<const char*>(r) : std::string();
}

// What is current on this thread is recorded before anything changes, so that the destructor can
// put it back. Scopes must therefore end in the reverse order of their creation, on the same
// thread.
GlContext::Scope::Scope(const GlContext& context)
    : m_display(eglGetCurrentDisplay()), m_context(eglGetCurrentContext()),
      m_draw(eglGetCurrentSurface(EGL_DRAW)), m_read(eglGetCurrentSurface(EGL_READ))
{
  // Already current, as in a nested Scope: there is nothing to switch or to restore.
  if (m_context == context.m_context) return;
  // Another API's context may be current on this thread (the window's).
  const EGLenum api = eglQueryAPI();
  eglBindAPI(EGL_OPENGL_API);
  const bool ok = eglMakeCurrent(context.m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, context.m_context);
  // The bound API is per-thread state, so it is put back at once, whether or not the switch
  // succeeded.
  if (api != EGL_OPENGL_API) eglBindAPI(api);
  if (!ok) throw GlError("contexte OpenGL inutilisable : " + eglErrorText("eglMakeCurrent"));
  m_switched = true;
}

GlContext::Scope::~Scope()
{
  if (!m_switched) return;
  // If nothing was current before, m_display is EGL_NO_DISPLAY and can't be used to release the
  // context; the display current now is used instead.
  if (m_context != EGL_NO_CONTEXT)
    eglMakeCurrent(m_display, m_draw, m_read, m_context);
  else
    eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

std::string glErrorName(unsigned code)
{
  switch (code) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: {
      std::ostringstream s;
      s << "0x" << std::hex << code;
      return s.str();
    }
  }
}

// Throws for the first pending error, naming the step in what. The errors may stem from any GL
// call since the last check, not just the latest.
void checkGl(const char* what)
{
  GLenum first = glGetError();
  if (first == GL_NO_ERROR) return;
  // Clears the remaining flags so that they aren't blamed on a later step. The limit of 16
  // prevents an endless loop if glGetError keeps reporting an error.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  throw GlError("erreur OpenGL " + glErrorName(first) + " (" + what + ")");
}

// The caller owns the returned shader and must delete it; on failure it is deleted here before the
// throw.
unsigned compileShader(unsigned type, const std::string& source, const std::string& name)
{
  GLuint s = glCreateShader(type);
  if (!s) throw GlError("shader " + name + " : création impossible");
  const char* text = source.c_str();
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    GLint length = 0;
    glGetShaderiv(s, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminating zero, which is trimmed below along with
    // trailing newlines. At least one byte is allocated, even when there is no log.
    std::string log(std::max(length, 1), '\0');
    glGetShaderInfoLog(s, length, nullptr, log.data());
    glDeleteShader(s);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    throw GlError("compilation de " + name + " : " + log);
  }
  return s;
}

namespace {

// Links any set of stages into a program that the caller owns. The shaders remain the caller's to
// delete.
unsigned linkStages(std::initializer_list<unsigned> stages, const std::string& name)
{
  GLuint p = glCreateProgram();
  if (!p) throw GlError("programme " + name + " : création impossible");
  for (unsigned s : stages) glAttachShader(p, s);
  glLinkProgram(p);
  // Detached whether or not the link succeeded: a linked program no longer needs its shaders, and
  // one still attached would not be freed when deleted.
  for (unsigned s : stages) glDetachShader(p, s);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    GLint length = 0;
    glGetProgramiv(p, GL_INFO_LOG_LENGTH, &length);
    std::string log(std::max(length, 1), '\0');
    glGetProgramInfoLog(p, length, nullptr, log.data());
    glDeleteProgram(p);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    throw GlError("édition de liens de " + name + " : " + log);
  }
  return p;
}

}  // namespace

unsigned linkProgram(unsigned vertex, unsigned fragment, const std::string& name)
{
  return linkStages({vertex, fragment}, name);
}

unsigned linkComputeProgram(unsigned compute, const std::string& name) { return linkStages({compute}, name); }

// A line starting with "@@" names an entry, and the lines up to the next such line are its text:
// "@@ a", "x", "y" gives the entry "a" with "x\ny\n". Blank names, duplicates and a text without
// entries throw GlError.
std::map<std::string, std::string> parseShaderBundle(const std::string& text)
{
  std::map<std::string, std::string> entries;
  std::string* current = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Accepts files with CRLF line endings, whose carriage return would otherwise end up in names
    // and sources.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("@@", 0) == 0) {
      std::string name = line.substr(2);
      name.erase(0, name.find_first_not_of(" \t"));
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name.empty()) throw GlError("bibliothèque de shaders invalide : entrée sans nom");
      auto [it, fresh] = entries.emplace(name, std::string());
      if (!fresh) throw GlError("bibliothèque de shaders invalide : entrée " + name + " en double");
      // This pointer stays valid as further entries are added, because std::map doesn't move its
      // elements.
      current = &it->second;
      continue;
    }
    // Lines before the first "@@" are ignored, so a bundle can open with a remark.
    if (current) current->append(line).push_back('\n');
  }
  if (entries.empty()) throw GlError("bibliothèque de shaders invalide : aucune entrée");
  return entries;
}

}  // namespace quarlis::gl
