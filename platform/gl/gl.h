#pragma once
// OpenGL 3.3 core entry points, linked from the vendor-neutral libOpenGL.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>
