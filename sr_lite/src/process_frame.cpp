// One texture frame through the three-stage pipeline: the luma read-back of
// frame k, the network run on frame k-1 and the picture of frame k-2 fall
// into the same call.
#include <cstring>

#include "machine.h"
#include "log.h"
#include "sr_plugin.h"

void find_m(const float* data, int n, float& max, float& min) {
  max = min = data[0];
  for (int i = 1; i < n; ++i) {
    if (data[i] > max) max = data[i];
    if (data[i] < min) min = data[i];
  }
}

namespace srlite {

namespace {

constexpr int kMaxPixelsForMain = 307200;  // 640 x 480
constexpr double kMainBudgetMs = 35.0;
constexpr double kDegradeBudgetMs = 50.0;
constexpr double kFramesBeforeJudging = 30.0;

double ms_between(int64_t from_us, int64_t to_us) {
  return static_cast<double>(to_us - from_us) / 1000.0;
}

void draw_quad(GLuint vao) {
  glBindVertexArray(vao);
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
}

}  // namespace

int SRPlugin::ProcessDataTex(TextureInput* request) {
  if (!initialized) {
    RZ_LOG("Init failed!\n");
    return -2;
  }
  if (device_type == 0) {
    RZ_LOG("No suitable device supported.\n");
    return -3;
  }
  const int w = request->in_w, h = request->in_h;
  const float s = scale;
  if (w % 4 != 0 || w > kMaxSide || h > kMaxSide) {
    RZ_LOG("Oversize! %dx%d is out of %dx%d, or width is not 4-aligned.\n", w, h, kMaxSide,
           kMaxSide);
    return 11;
  }
  // The networks halve and re-double the picture, so an odd height cannot be
  // shaped (and a failed reshape would switch SR off for good); the luma pass
  // needs at least two texels per row. Such frames are refused like
  // oversized ones, without touching the networks.
  if (w < 8 || h <= 0 || h % 2 != 0) {
    RZ_LOG("Unsupported size %dx%d: width must be at least 8, height even.\n", w, h);
    return 11;
  }
  if (Size{w, h} == slow_size) {
    RZ_LOG("degrade net is also lack of performance.. SR off.\n");
    return 41;
  }
  if (stage == 0) SelectNetType(static_cast<NetType>(net_type));
  if (w * h > kMaxPixelsForMain) use_degrade = true;
  const int done_code = use_degrade ? 3 : 0;

  const int state = resize_state.load();
  if (state == kResizeFailed) {
    RZ_LOG("(In resize) failed to allocate tensors already!!!\n");
    return 21;
  }
  Network& n = net(use_degrade);
  if (n.size.load() != Size{w, h} || state == kResizeRunning || n.ready.load() == 0) {
    if (state == kResizeIdle) AsyncResize20xTf(use_degrade, w, h);
    RZ_LOG("doing TF Resize model...\n");
    return 22;
  }

  if (gl_size != Size{w, h}) {
    OpenGLUnSet();
    if (int code = OpenGLSet(w, h, s)) {
      RZ_LOG("OpenGL Reset failed!\n");
      return 100 * code;
    }
    gl_size = Size{w, h};
  }

  time_budget_ms = use_degrade ? kDegradeBudgetMs : kMainBudgetMs;
  TfLiteTensor* input = n.interpreter->input_tensor(0);
  TfLiteTensor* output = n.interpreter->output_tensor(0);

  const int64_t t_start = now_us();
  pbo_write = (pbo_write + 1) % 2;
  pbo_read = (pbo_write + 1) % 2;
  if (stage != 0) {
    m_write = (m_write + 1) % 3;
    m_read = (m_write + 1) % 3;
  } else {
    m_write = 0;
    m_read = 1;
  }

  // Chroma differences of this frame.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_m[m_write]);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    RZ_LOG("Error: FBO status abnormal! (get M)\n");
    return 33;
  }
  glViewport(0, 0, w, h);
  glUseProgram(m_prog.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, request->in_tex);
  glUniform1i(m_tex_loc, 0);
  draw_quad(vao);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(0);

  // Luma of this frame, four pixels per texel, read back asynchronously.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_y);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    RZ_LOG("Error: FBO status abnormal! (get Y)\n");
    return 32;
  }
  glViewport(0, 0, w / 4, h);
  glUseProgram(y_prog.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, request->in_tex);
  glUniform1i(y_tex_loc, 0);
  glUniform1f(glGetUniformLocation(y_prog.program, "u_Offset"),
              1.0f / static_cast<float>(w * 0.25 - 1.0));
  draw_quad(vao);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo_pack[pbo_write]);
  glReadPixels(0, 0, w / 4, h, GL_RGBA, GL_FLOAT, nullptr);
  const int64_t t_read = now_us();
  request->read_texture_ms = ms_between(t_start, t_read);

  if (stage == 0) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    request->out_tex = request->in_tex;
    request->out_w = w;
    request->out_h = h;
    request->function_ms = 0;
    request->write_texture_ms = 0;
    stage = 1;
    return 1;
  }

  // The previous frame's luma into the network.
  const size_t in_bytes = static_cast<size_t>(w) * h * 4;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo_pack[pbo_read]);
  const void* packed = map_pixel_buffer(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(in_bytes), GL_MAP_READ_BIT);
  if (packed != nullptr) {
    std::memcpy(input->data.raw, packed, in_bytes);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Without the luma the network would run on the previous frame's input
  // and its output be shown as this frame's.
  if (packed == nullptr) {
    RZ_LOG("failed to map the pixel buffer for the net read!!!\n");
    return -5;
  }
  const int64_t t_net_read = now_us();
  RZ_LOG("net read takes %f ms.\n", ms_between(t_read, t_net_read));

  const bool invoked = n.interpreter->Invoke() == kTfLiteOk;
  const int64_t t_invoked = now_us();
  RZ_LOG("net invoke takes %f ms.\n", ms_between(t_net_read, t_invoked));
  if (!invoked) {
    RZ_LOG("failed to TFLITE invoke!!!\n");
    return -4;
  }

  // The output stored by the previous call into the YSR texture.
  const int64_t t_ysr = now_us();
  glBindTexture(GL_TEXTURE_2D, tex_ysr);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo_unpack[pbo_read]);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
  const int64_t d_ysr = now_us() - t_ysr;
  RZ_LOG("PBO wrote to YSR takes %f ms.\n", static_cast<double>(d_ysr) / 1000.0);

  // This call's output on its way to the GPU.
  const int64_t t_write = now_us();
  const size_t out_bytes = static_cast<size_t>(s * (s * static_cast<float>(w * h * 4)));
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo_unpack[pbo_write]);
  void* unpacked = map_pixel_buffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(out_bytes),
                                    GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
  if (unpacked != nullptr) {
    std::memcpy(unpacked, output->data.raw, out_bytes);
    glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
  }
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The buffer keeps an older output, which the next frame would show.
  if (unpacked == nullptr) {
    RZ_LOG("failed to map the pixel buffer for the net write!!!\n");
    return -6;
  }
  const int64_t t_net = now_us();
  RZ_LOG("net write takes %f ms.\n", ms_between(t_write, t_net));
  request->function_ms = static_cast<double>(t_net - t_read - d_ysr) / 1000.0;

  if (stage == 1) {
    request->out_tex = request->in_tex;
    request->out_w = w;
    request->out_h = h;
    request->write_texture_ms = 0;
    stage = 2;
    return 2;
  }

  // Frame k-2: its chroma differences plus the network's luma.
  request->out_w = static_cast<int>(w * s);
  request->out_h = static_cast<int>(h * s);
  request->out_tex = tex_final;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_final);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, request->out_tex, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    RZ_LOG("Error: FBO status abnormal! (get M)\n");
    return 34;
  }
  glViewport(0, 0, request->out_w, request->out_h);
  glUseProgram(c_prog.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex_m[m_read]);
  glUniform1i(c_tex_loc, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, tex_ysr);
  glUniform1i(c_tex2_loc, 1);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, tex_canvas);
  glUniform1i(c_canvas_loc, 2);
  glUniform1f(glGetUniformLocation(c_prog.program, "x_Offset"), 0.0f / request->out_w);
  glUniform1f(glGetUniformLocation(c_prog.program, "y_Offset"), 0.0f / request->out_h);
  draw_quad(vao);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(0);
  request->write_texture_ms = static_cast<double>(d_ysr + (now_us() - t_net)) / 1000.0;

  // Is the network fast enough at this size?
  total_ms += ms_between(t_start, now_us());
  frame_count += 1;
  if (frame_count > kFramesBeforeJudging && total_ms / frame_count > time_budget_ms) {
    total_ms = 0;
    frame_count = 0;
    if (use_degrade) {
      RZ_LOG("degrade net is also lack of performance.. SR off.\n");
      slow_size = Size{w, h};
      return 41;
    }
    RZ_LOG("main net is lack of performance, use degrade net instead.\n");
    use_degrade = true;
  }
  return done_code;
}

}  // namespace srlite
