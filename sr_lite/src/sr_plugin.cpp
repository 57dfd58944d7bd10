// Construction, initialisation and release of the processor.
#include "sr_plugin.h"

#include <cstdlib>

#include "machine.h"
#include "log.h"
#include "shaders.h"

// One lock shared by all processors: AsyncResize20xTf holds it while it replaces resize_future,
// which includes waiting for the earlier task.
std::mutex mtx;

// The object is not kept here, so the caller must delete it, which also releases its resources.
SuperResolutionInterface* SuperResolutionInterface::Create() { return new srlite::SRPlugin(); }

namespace srlite {

namespace {

// The full-screen quad: clip position (-1, -1) samples texture coordinate
// (0, 0), so no pass flips the picture.
const GLfloat kPositions[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
const GLfloat kTexCoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
// Two counter-clockwise triangles sharing the edge 1-2. The count of six and the 16-bit type are
// repeated in draw_quad and must change together.
const GLushort kIndices[] = {0, 1, 2, 1, 3, 2};

}  // namespace

SRPlugin::SRPlugin() = default;

SRPlugin::~SRPlugin() { Release(); }

int SRPlugin::GetSupportFormat() { return 0; }

// ProcessDataTex calls this again with the stored type whenever stage is 0, which undoes an
// automatic switch to the degrade network.
int SRPlugin::SelectNetType(NetType type) {
  net_type = type;
  use_degrade = type == kNetDegrade;
  return 0;
}

// Restarts the pipeline: the next two successful frames hand back their input texture with codes 1
// and 2 before a processed picture appears again.
int SRPlugin::SetFrameStatus() {
  stage = 0;
  return 0;
}

int SRPlugin::GetDeviceType() { return device_type; }

void SRPlugin::CreateQuad() {
  glGenBuffers(3, quad_buffers);
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glBindBuffer(GL_ARRAY_BUFFER, quad_buffers[0]);
  glBufferData(GL_ARRAY_BUFFER, sizeof kPositions, kPositions, GL_STATIC_DRAW);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(GLfloat), nullptr);
  glEnableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, quad_buffers[1]);
  glBufferData(GL_ARRAY_BUFFER, sizeof kTexCoords, kTexCoords, GL_STATIC_DRAW);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(GLfloat), nullptr);
  glEnableVertexAttribArray(1);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, quad_buffers[2]);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kIndices, kIndices, GL_STATIC_DRAW);
  // The vertex array records the element buffer binding, so it is unbound first; clearing that
  // buffer earlier would leave the quad without indices.
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void SRPlugin::DeleteQuad() {
  glDeleteVertexArrays(1, &vao);
  glDeleteBuffers(3, quad_buffers);
  vao = 0;
  quad_buffers[0] = quad_buffers[1] = quad_buffers[2] = 0;
}

// Needs a current GL context. The networks are not built here; the first ProcessDataTex call finds
// them not ready and starts that in the background.
int SRPlugin::Init(std::string /*path*/) {
  initialized = false;
  scale = 2.0f;
  device_type = 2;
  const int64_t t0 = now_us();
  const int64_t t1 = now_us();
  RZ_LOG("INIT 1 takes %f ms.\n", static_cast<double>(t1 - t0) / 1000.0);

  work_buffer = static_cast<uint8_t*>(std::malloc(kWorkBufferBytes));
  if (!work_buffer) return -300;

  CreateQuad();
  // Set before the remaining steps so that Release also cleans up after an Init that fails
  // partway.
  gl_made = true;
  if (int code = OpenGLSet(gl_size.w, gl_size.h, scale)) {
    RZ_LOG("OpenGL init failed!\n");
    return code;
  }

  struct {
    const char* fragment;
    GlProgram* prog;
  } programs[] = {{shaders::kLumaFragment, &y_prog},
                  {shaders::kChromaFragment, &m_prog},
                  {shaders::kCombineFragment, &c_prog}};
  for (auto& p : programs) {
    if (int code = InitShader(shaders::kVertex, p.fragment, p.prog->vert, p.prog->frag,
                              p.prog->program)) {
      RZ_LOG("Shader init failed!\n");
      return code;
    }
    if (p.prog == &y_prog) {
      y_tex_loc = glGetUniformLocation(y_prog.program, "s_TextureMap");
    } else if (p.prog == &m_prog) {
      m_tex_loc = glGetUniformLocation(m_prog.program, "s_TextureMap");
    } else {
      c_tex_loc = glGetUniformLocation(c_prog.program, "s_TextureMap");
      c_tex2_loc = glGetUniformLocation(c_prog.program, "s_TextureMap2");
      c_canvas_loc = glGetUniformLocation(c_prog.program, "s_canvas");
    }
  }

  // No accepted frame has this size, so a size judged too slow earlier gets another chance.
  slow_size = Size{-1, -1};
  initialized = true;
  RZ_LOG("INIT 2 takes %f ms.\n", static_cast<double>(now_us() - t1) / 1000.0);
  return 0;
}

void SRPlugin::ReleaseNetworks() {
  // Wait for a running resize task: it may be using a network.
  if (resize_future.valid()) resize_future.wait();
  resize_future = std::future<void>();
  for (Network* n : {&main_net, &degrade_net}) {
    n->interpreter.reset();  // before its delegate, which it uses
    if (n->delegate) TfLiteGpuDelegateV2Delete(n->delegate);
    n->delegate = nullptr;
    // The stored size stays as it was; the cleared flag is what makes a later frame ask for a
    // rebuild.
    n->ready.store(0);
  }
}

// Needs the GL context current while gl_made is set. A repeated call, such as Clear followed by
// the destructor, finds the flag cleared and the pointers null, and makes no GL call.
int SRPlugin::Release() {
  ReleaseNetworks();
  if (gl_made) {
    DeleteQuad();
    OpenGLUnSet();
    UninitShader(y_prog.vert, y_prog.frag, y_prog.program);
    UninitShader(m_prog.vert, m_prog.frag, m_prog.program);
    UninitShader(c_prog.vert, c_prog.frag, c_prog.program);
    gl_made = false;
  }
  std::free(work_buffer);
  work_buffer = nullptr;
  initialized = false;
  RZ_LOG("normal_sr has been destructed successfully.");
  return 0;
}

int SRPlugin::Clear() { return Release(); }

}  // namespace srlite
