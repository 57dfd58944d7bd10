// The per-size textures, framebuffers and pixel buffers, the shader
// programs, and the selector mask.
#include <cstring>

#include "log.h"
#include "machine.h"
#include "sr_plugin.h"

// The buffer must hold 16 * w * h bytes: 2h rows of 2w pixels at 4 bytes each. At the largest
// side, 1280 x 1280, that is 26214400, exactly kWorkBufferBytes. For x = 2, y = 1 the byte set is
// 8 + 2 + 0 = 10, the blue channel of pixel 2.
void make_canvas(uint8_t* buffer, int w, int h) {
  const size_t row = 8 * static_cast<size_t>(w);
  for (int y = 0; y < 2 * h; ++y) {
    uint8_t* p = buffer + row * static_cast<size_t>(y);
    std::memset(p, 0, row);
    for (int x = 0; x < 2 * w; ++x) p[4 * x + 2 * (y % 2) + (x % 2)] = 255;
  }
}

namespace srlite {

// Kind 0 gives an RGBA8 target, kind 1 a 32-bit float RGBA one, and other values a luminance one
// whose filter argument is ignored. The new names go straight into tex and fbo, so after a failure
// OpenGLUnSet can still delete them.
int SRPlugin::InitTexFBO(GLuint& tex, GLuint& fbo, int width, int height, GLint filter, int kind) {
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  if (kind == 0 || kind == 1) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glBindTexture(GL_TEXTURE_2D, tex);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  if (kind == 0) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  } else if (kind == 1) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, width, height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 nullptr);
  }
  // Checked only now because an attachment without storage is incomplete. OpenGL ES 3 needs an
  // extension to render to 32-bit float textures, so a driver may refuse kind 1.
  const GLenum status = new_framebuffer_status();
  if (status == GL_FRAMEBUFFER_COMPLETE) {
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return 0;
  }
  RZ_LOG("Error: FBO status abnormal! (At Init Stage)\n");
  return -500;
}

int SRPlugin::UninitTexFBO(GLuint& tex, GLuint& fbo) {
  glDeleteTextures(1, &tex);
  glDeleteFramebuffers(1, &fbo);
  tex = 0;
  fbo = 0;
  return 0;
}

// Builds everything that depends on the frame size and expects the previous set to be gone
// already, since the names are simply overwritten. Needs a current context and an allocated
// work_buffer.
int SRPlugin::OpenGLSet(int w, int h, float s) {
  const int w2 = static_cast<int>(w * s), h2 = static_cast<int>(h * s);
  struct Target {
    GLuint* tex;
    GLuint* fbo;
    int w, h;
    GLint filter;
    int kind;
    const char* error;
  };
  // The luma target is a quarter as wide because each texel holds four pixels. The three tex_m
  // targets form a ring: ProcessDataTex writes one and reads the one after it, which was filled
  // two frames earlier.
  const Target targets[] = {
      {&tex_y, &fbo_y, w / 4, h, GL_NEAREST, 1, "Error of InitTexFBO: At Tex Y\n"},
      {&tex_m[0], &fbo_m[0], w, h, GL_NEAREST, 1, "Error of InitTexFBO: At Tex M0\n"},
      {&tex_m[1], &fbo_m[1], w, h, GL_NEAREST, 1, "Error of InitTexFBO: At Tex M1\n"},
      {&tex_m[2], &fbo_m[2], w, h, GL_NEAREST, 1, "Error of InitTexFBO: At Tex M2\n"},
      {&tex_ysr, &fbo_ysr, w, h, GL_NEAREST, 1, "Error of InitTexFBO: At Tex YSR\n"},
  };
  for (int i = 0; i < 5; ++i) {
    const Target& t = targets[i];
    if (int code = InitTexFBO(*t.tex, *t.fbo, t.w, t.h, t.filter, t.kind)) {
      RZ_LOG("%s", t.error);
      // The index tells the targets apart: a failure at tex_m[2], i = 3, returns -500 + 3 = -497,
      // and the final target below gives -495.
      return code + i;
    }
  }

  // The selector mask, made once per size on the CPU.
  ::make_canvas(work_buffer, w, h);
  glGenTextures(1, &tex_canvas);
  glBindTexture(GL_TEXTURE_2D, tex_canvas);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Filtering must stay nearest: blending neighbouring mask pixels would mix channels, and the
  // combine shader would then average several luma values instead of picking one.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // GL copies the pixels during this call, so work_buffer is free for the next size afterwards.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w2, h2, 0, GL_RGBA, GL_UNSIGNED_BYTE, work_buffer);
  glBindTexture(GL_TEXTURE_2D, 0);

  if (int code = InitTexFBO(tex_final, fbo_final, w2, h2, GL_LINEAR, 0)) {
    RZ_LOG("Error of InitTexFBO: At Tex Final\n");
    return code + 5;
  }

  // The pack size is one float per input pixel, 640 x 360 x 4 = 921600 bytes, which equals 160 x
  // 360 float RGBA texels. With s = 2 the unpack size is 3686400 bytes, one float per output
  // pixel. ProcessDataTex copies the same amounts.
  const GLsizeiptr pack_bytes = static_cast<GLsizeiptr>(w) * h * 4;
  const GLsizeiptr unpack_bytes = static_cast<GLsizeiptr>(w * h * 4 * s * s);
  // Buffers come in pairs so that a frame can fill one while the other, filled by the previous
  // frame, is consumed.
  glGenBuffers(2, pbo_pack);
  for (GLuint b : pbo_pack) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, b);
    glBufferData(GL_PIXEL_PACK_BUFFER, pack_bytes, nullptr, GL_STREAM_DRAW);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glGenBuffers(2, pbo_unpack);
  for (GLuint b : pbo_unpack) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, b);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, unpack_bytes, nullptr, GL_STREAM_DRAW);
  }
  // While an unpack buffer is bound, glTexImage2D takes its pointer argument as an offset into
  // that buffer, so no binding may be left behind.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  return 0;
}

// GL ignores the name 0 in delete calls, and names are zeroed after deletion, so this also works
// after an OpenGLSet that stopped halfway, or twice in a row.
int SRPlugin::OpenGLUnSet() {
  UninitTexFBO(tex_y, fbo_y);
  for (int i = 0; i < 3; ++i) UninitTexFBO(tex_m[i], fbo_m[i]);
  UninitTexFBO(tex_ysr, fbo_ysr);
  UninitTexFBO(tex_final, fbo_final);
  glDeleteTextures(1, &tex_canvas);
  tex_canvas = 0;
  glDeleteBuffers(2, pbo_pack);
  glDeleteBuffers(2, pbo_unpack);
  pbo_pack[0] = pbo_pack[1] = pbo_unpack[0] = pbo_unpack[1] = 0;
  return 0;
}

// Returns -400, -401 or -402 for a failed vertex compile, fragment compile or link. Objects made
// before the failure stay in the references for UninitShader to delete, and info_log holds the
// text of the latest failure.
int SRPlugin::InitShader(const char* vertex_source, const char* fragment_source, GLuint& vert,
                         GLuint& frag, GLuint& program) {
  GLint ok = 0;
  vert = glCreateShader(GL_VERTEX_SHADER);
  glShaderSource(vert, 1, &vertex_source, nullptr);
  glCompileShader(vert);
  glGetShaderiv(vert, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glGetShaderInfoLog(vert, sizeof info_log, nullptr, info_log);
    RZ_LOG("ERROR::SHADER_COMPILATION_ERROR of type: vertShader\n %s", info_log);
    return -400;
  }
  frag = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(frag, 1, &fragment_source, nullptr);
  glCompileShader(frag);
  glGetShaderiv(frag, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glGetShaderInfoLog(frag, sizeof info_log, nullptr, info_log);
    RZ_LOG("ERROR::SHADER_COMPILATION_ERROR of type: fragShader\n %s", info_log);
    return -401;
  }
  program = glCreateProgram();
  glAttachShader(program, vert);
  glAttachShader(program, frag);
  glLinkProgram(program);
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    glGetProgramInfoLog(program, sizeof info_log, nullptr, info_log);
    RZ_LOG("ERROR::SHADER_LINKING_ERROR\n %s", info_log);
    return -402;
  }
  return 0;
}

// Deleting the program first detaches its shaders; a shader deleted while still attached would
// only be marked for deletion.
int SRPlugin::UninitShader(GLuint& vert, GLuint& frag, GLuint& program) {
  glDeleteProgram(program);
  glDeleteShader(vert);
  glDeleteShader(frag);
  vert = frag = program = 0;
  return 0;
}

int SRPlugin::ProcShader(int, int) { return 0; }

}  // namespace srlite
