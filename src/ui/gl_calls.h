// The OpenGL calls past version 1.1 that the windows make themselves (a framebuffer object that
// keeps the last frame). Linux's libGL exports them all; Windows' opengl32 stops at 1.1, so there
// each is looked up in the window's context once it is current (load_gl_calls).
#pragma once

#ifndef _WIN32
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GLFW/glfw3.h>
#ifdef _WIN32
#include <GL/glext.h>
#endif

namespace ui {

#ifdef _WIN32
// Unqualified calls from inside this namespace find these before any global name.
extern PFNGLGENFRAMEBUFFERSPROC glGenFramebuffers;
extern PFNGLDELETEFRAMEBUFFERSPROC glDeleteFramebuffers;
extern PFNGLBINDFRAMEBUFFERPROC glBindFramebuffer;
extern PFNGLFRAMEBUFFERTEXTURE2DPROC glFramebufferTexture2D;
extern PFNGLCHECKFRAMEBUFFERSTATUSPROC glCheckFramebufferStatus;
extern PFNGLBLITFRAMEBUFFERPROC glBlitFramebuffer;
#endif

// Looks the calls up in the current context (once; nothing to do on Linux). False when the
// context lacks one of them: then no framebuffer object is made.
bool load_gl_calls();

}  // namespace ui
