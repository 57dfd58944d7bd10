// SRPlugin: the one implementation of SuperResolutionInterface.
#pragma once

#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

#include "srlite/super_resolution_interface.h"
#include "tensorflow/lite/delegates/gpu/delegate.h"
#include "tensorflow/lite/interpreter.h"

namespace srlite {

struct Size {
  int32_t w;
  int32_t h;
  bool operator==(const Size& o) const { return w == o.w && h == o.h; }
  bool operator!=(const Size& o) const { return !(*this == o); }
};

// Resize states.
constexpr int kResizeIdle = 0;
constexpr int kResizeRunning = 1;
constexpr int kResizeFailed = -1;

constexpr size_t kWorkBufferBytes = 26214400;  // 16 x 1280 x 1280
constexpr int kMaxSide = 1280;

// One GL program with its shaders.
struct GlProgram {
  GLuint vert = 0;
  GLuint frag = 0;
  GLuint program = 0;
};

// One network and what it is shaped for. The resize task writes these while
// the GL thread reads them, so the flags and the size are atomic; the size is
// published before the resize state returns to idle.
struct Network {
  std::unique_ptr<tflite::Interpreter> interpreter;
  TfLiteDelegate* delegate = nullptr;
  std::atomic<int32_t> ready{0};
  std::atomic<Size> size{Size{640, 360}};
};

class SRPlugin : public SuperResolutionInterface {
 public:
  SRPlugin();
  ~SRPlugin() override;

  int GetSupportFormat() override;
  int SelectNetType(NetType type) override;
  int Init(std::string path) override;
  int Clear() override;
  int ProcessDataTex(TextureInput* request) override;
  int SetFrameStatus() override;
  int GetDeviceType() override;

  // Networks (the background build and reshape).
  int CreateNet20xTf(bool degrade);
  void AsyncResize20xTf(bool degrade, int width, int height);
  int Resize20xTf(bool degrade, int width, int height);

  // GL objects.
  int InitTexFBO(GLuint& tex, GLuint& fbo, int width, int height, GLint filter, int kind);
  int UninitTexFBO(GLuint& tex, GLuint& fbo);
  int OpenGLSet(int w, int h, float s);
  int OpenGLUnSet();
  int InitShader(const char* vertex_source, const char* fragment_source, GLuint& vert,
                 GLuint& frag, GLuint& program);
  int UninitShader(GLuint& vert, GLuint& frag, GLuint& program);
  int ProcShader(int a, int b);

  Network& net(bool degrade) { return degrade ? degrade_net : main_net; }

  // Fields.
  uint8_t* work_buffer = nullptr;
  int32_t device_type = 0;
  float scale = 2.0f;
  double total_ms = 0.0;
  double frame_count = 0.0;
  double time_budget_ms = 50.0;
  bool initialized = false;
  bool use_degrade = false;
  int32_t net_type = 0;
  std::atomic<int32_t> resize_state{kResizeIdle};
  std::future<void> resize_future;
  Network main_net;
  Network degrade_net;
  Size slow_size{-1, -1};
  int32_t stage = 0;
  Size gl_size{640, 360};
  int32_t pbo_write = 0;
  int32_t pbo_read = 0;
  int32_t m_write = 0;
  int32_t m_read = 0;

  GlProgram y_prog, m_prog, c_prog;
  GLint y_tex_loc = -1;
  GLint m_tex_loc = -1;
  GLint c_tex_loc = -1, c_tex2_loc = -1, c_canvas_loc = -1;
  GLuint vao = 0;
  GLuint quad_buffers[3] = {0, 0, 0};  // positions, texture coordinates, indices
  GLuint tex_y = 0, fbo_y = 0;
  GLuint tex_m[3] = {0, 0, 0}, fbo_m[3] = {0, 0, 0};
  GLuint tex_ysr = 0, fbo_ysr = 0;
  GLuint tex_canvas = 0;
  GLuint tex_final = 0, fbo_final = 0;
  GLuint pbo_pack[2] = {0, 0};
  GLuint pbo_unpack[2] = {0, 0};
  char info_log[1024] = {};
  // GL objects exist (Init ran since the last release); without them the
  // release makes no GL call, so it needs no context.
  bool gl_made = false;

 private:
  void CreateQuad();
  void DeleteQuad();
  void ReleaseNetworks();
  int Release();
  void RunResizeTask(bool degrade, int width, int height);
};

}  // namespace srlite

// Fills the 2w x 2h RGBA selector mask: pixel (x, y) is one-hot on channel
// 2 (y mod 2) + (x mod 2).
void make_canvas(uint8_t* buffer, int w, int h);

// Largest and smallest of data[0 .. n-1] (data[0] alone when n <= 1).
void find_m(const float* data, int n, float& max, float& min);
