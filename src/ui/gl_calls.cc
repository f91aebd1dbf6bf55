#include "ui/gl_calls.h"

namespace ui {

#ifdef _WIN32
PFNGLGENFRAMEBUFFERSPROC glGenFramebuffers = nullptr;
PFNGLDELETEFRAMEBUFFERSPROC glDeleteFramebuffers = nullptr;
PFNGLBINDFRAMEBUFFERPROC glBindFramebuffer = nullptr;
PFNGLFRAMEBUFFERTEXTURE2DPROC glFramebufferTexture2D = nullptr;
PFNGLCHECKFRAMEBUFFERSTATUSPROC glCheckFramebufferStatus = nullptr;
PFNGLBLITFRAMEBUFFERPROC glBlitFramebuffer = nullptr;

namespace {

template <typename Call>
bool look_up(Call& call, const char* name) {
  if (!call) call = reinterpret_cast<Call>(glfwGetProcAddress(name));
  return call != nullptr;
}

}  // namespace

bool load_gl_calls() {
  // Every lookup runs, so that one missing call leaves the others found.
  bool all = look_up(glGenFramebuffers, "glGenFramebuffers");
  all &= look_up(glDeleteFramebuffers, "glDeleteFramebuffers");
  all &= look_up(glBindFramebuffer, "glBindFramebuffer");
  all &= look_up(glFramebufferTexture2D, "glFramebufferTexture2D");
  all &= look_up(glCheckFramebufferStatus, "glCheckFramebufferStatus");
  all &= look_up(glBlitFramebuffer, "glBlitFramebuffer");
  return all;
}
#else
bool load_gl_calls() { return true; }
#endif

}  // namespace ui
