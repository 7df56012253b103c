/*
 * Exercises the GL context wrapper by drawing into a texture through a framebuffer object and
 * reading it back, then provokes errors to see how they are reported. The shader bundle parser is
 * tested from a table and needs no context. Several checks compare whole messages or their
 * beginnings, so rewording an exception text breaks them.
 */
#include "platform/gl/gl_context.h"

#include "platform/gl/gl.h"

#include <gtest/gtest.h>

using namespace quarlis::gl;

TEST(GlContext, DrawsWithoutAnyWindowSystemAndReleasesItsContext)
{
  // The count is compared with this baseline because other contexts may be alive in the process.
  const int before = GlContext::liveCount();
  {
    auto context = GlContext::create();
    EXPECT_EQ(GlContext::liveCount(), before + 1);
    EXPECT_FALSE(context->renderer().empty());
    GlContext::Scope scope(*context);
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glClearColor(1, 0.5f, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Two rows of 4 RGBA pixels take 2 * 4 * 4 = 32 bytes; a 16-byte row needs no padding under
    // GL's default pack alignment of 4.
    unsigned char px[4 * 8] = {};
    glReadPixels(0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, px);
    checkGl("lecture");
    EXPECT_EQ(px[0], 255);
    // 0.5 * 255 = 127.5, so the tolerance admits both 127 and 128.
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_EQ(px[2], 0);
    // An invalid call is reported with its name, and cleared.
    glBindTexture(0x1234, tex);
    try {
      checkGl("essai");
      ADD_FAILURE() << "no error";
    } catch (const GlError& e) {
      EXPECT_STREQ(e.what(), "erreur OpenGL GL_INVALID_ENUM (essai)");
    }
    // The check that threw also cleared the error, so this one has nothing to report.
    EXPECT_NO_THROW(checkGl("après"));
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
  }
  EXPECT_EQ(GlContext::liveCount(), before);
}

TEST(GlContext, CompileErrorsCarryTheStageNameAndTheLog)
{
  auto context = GlContext::create();
  GlContext::Scope scope(*context);
  try {
    compileShader(GL_VERTEX_SHADER, "#version 330 core\nvoid main() { gl_Position = nothing; }\n", "CloudVertex");
    ADD_FAILURE() << "compiled";
  } catch (const GlError& e) {
    // A search backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("compilation de CloudVertex : ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("nothing"), std::string::npos) << e.what();
  }
}

TEST(ShaderBundle, Entries)
{
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> entries;
    const char* error;
  };
  const Case cases[] = {
      {"two entries after a comment", "// bundle\n@@ A\nline 1\r\nline 2\n@@  B \nx\n",
       {{"A", "line 1\nline 2\n"}, {"B", "x\n"}}, nullptr},
      {"empty entry", "@@ A\n", {{"A", ""}}, nullptr},
      {"no entry", "void main() {}\n", {}, "bibliothèque de shaders invalide : aucune entrée"},
      {"repeated entry", "@@ A\n@@ A\n", {}, "bibliothèque de shaders invalide : entrée A en double"},
      {"nameless entry", "@@\n", {}, "bibliothèque de shaders invalide : entrée sans nom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(parseShaderBundle(c.text), c.entries);
      // Reached only when parsing did not throw, which is right just for the cases whose error is
      // null.
      EXPECT_EQ(c.error, nullptr);
    } catch (const GlError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}
