// The three draws a proxy offers: stage 1 (input RGB to YUV), stage 3 (the
// final picture from the network output) and a 3 x 3 blur.
#include <srqiv/egl_texture_proxy.h>

#include <srqiv/qiv_log.h>
#include <srqiv/sr_texture_params.h>

#include <GLES2/gl2ext.h>

#include <string>

namespace {

std::string program_info_log(GLuint program) {
  char text[129] = {};
  GLsizei length = 0;
  glGetProgramInfoLog(program, 128, &length, text);
  return std::string(text, static_cast<size_t>(length > 0 ? length : 0));
}

}  // namespace

// Sets up everything a draw needs except the uniforms, and leaves the framebuffer and program
// bound for the caller. The viewport takes this proxy's size, even when the target texture belongs
// to another proxy. A failure after the framebuffer is bound leaves it bound.
bool EGLTextureProxy::prepare_draw(GLuint target_texture, const char* fragment_source) {
  const GLuint framebuffer = ensure_framebuffer();
  if (framebuffer == 0) return false;
  glViewport(0, 0, width_, height_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  if (glGetError() != GL_NO_ERROR) {
    QIV_LOGE("Fail to bind frame buffer.\n");
    return false;
  }
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_texture, 0);
  // The source matters only for the first successful build. Later draws of this proxy reuse that
  // program, whatever source they pass.
  if (build_program(srqiv::kVertexShader, fragment_source) == static_cast<GLuint>(-1)) {
    QIV_LOGE("Fail to compile program.\n");
    return false;
  }
  if (uniforms_.empty() || attributes_.empty()) {
    QIV_LOGE("uniform or attr is missing.\n");
    return false;
  }
  // Must come before bind_uniforms, since glUniform calls write to the program in use.
  glUseProgram(program_);
  for (auto& attribute : attributes_) attribute->bind();
  return true;
}

// Goes through the uniforms the linked program reports, not a fixed list, so a setter may know
// names that the program lacks. A name the setter does not know stops the draw; adding a uniform
// to a shader therefore means adding a branch to its setter.
template <typename SetValue>
bool EGLTextureProxy::bind_uniforms(SetValue set_value) {
  for (auto& uniform : uniforms_) {
    if (!set_value(*uniform)) {
      QIV_LOGE("Invalid uniform named:%s\n", uniform->name().c_str());
      return false;
    }
    uniform->bind(program_);
  }
  return true;
}

bool EGLTextureProxy::render_first_stage(const SRTextureParams* params, bool finish,
                                         float /*render_param*/) {
  // Probe the input texture; what this finds is only logged.
  if (glIsTexture(params->input_texture) == GL_TRUE) {
    QIV_LOGI("input texture is valid\n");
  } else {
    QIV_LOGE("input texture is invalid\n");
  }
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, params->input_texture);
  // Reading the error also clears it. A texture that cannot be bound as external would otherwise
  // leave an error behind, which prepare_draw would take for a framebuffer failure.
  const GLenum probe = glGetError();
  glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
  if (probe != GL_NO_ERROR) QIV_LOGE("unable binding texture\n");

  // The sampler type in the shader has to match the kind of texture, because GLUniform::bind picks
  // the binding target from it.
  const char* fragment = params->is_external == 1 ? srqiv::kStage1ExternalFragmentShader
                                                  : srqiv::kStage1FragmentShader;
  if (!prepare_draw(texture_, fragment)) return false;
  // Without a transform the picture is turned upside down: kFlipMatrix maps y to 1 - y, so the
  // corner (0, 0) samples at (0, 1). A given transform must hold 16 floats in column order.
  const float* transform =
      params->texture_transform != nullptr ? params->texture_transform : srqiv::kFlipMatrix;
  const bool bound = bind_uniforms([&](srqiv::GLUniform& u) {
    if (u.name() == "tex_transform") {
      u.set_floats(transform, 16);
    } else if (u.name() == "tex_sampler_0") {
      u.set_sampler(params->input_texture, 0);
    } else {
      return false;
    }
    return true;
  });
  if (!bound) return false;
  const std::string log = program_info_log(program_);
  QIV_LOGE("Msg after binding: %.*s\n\n", static_cast<int>(log.size()), log.c_str());

  glClear(GL_COLOR_BUFFER_BIT);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    QIV_LOGE("Error:%d occurs during 1st-stage rendering.\n", static_cast<int>(error));
    return false;
  }
  QIV_LOGI("1st stage render finished\n");
  // The first successful draw waits for the GPU even if the caller did not ask for it; later ones
  // wait only when finish is set.
  if (!rendered_once_ || finish) {
    rendered_once_ = true;
    glFinish();
  }
  return true;
}

bool EGLTextureProxy::render_third_stage(EGLTextureProxy* model_output, EGLTextureProxy* origin,
                                         GLuint target_texture, EGLTextureProxy* low_freq_map,
                                         bool add_watermark, GLuint watermark_texture,
                                         float out_scale, float out_zero_point) {
  if (model_output == nullptr || origin == nullptr) return false;
  // A scale of 0 or a negative zero point selects the plain program, which uses the network output
  // as it is.
  const bool quantised = out_scale > 0.0f && out_zero_point >= 0.0f;
  const char* fragment =
      quantised ? srqiv::kStage3QuantisedFragmentShader : srqiv::kStage3PlainFragmentShader;
  // A target of 0 means drawing into this proxy's own texture, which must then not be one of the
  // inputs: GL leaves sampling from the texture being drawn to undefined.
  if (!prepare_draw(target_texture != 0 ? target_texture : texture_, fragment)) return false;

  const bool bound = bind_uniforms([&](srqiv::GLUniform& u) {
    const std::string& name = u.name();
    if (name == "y_sampler") {
      u.set_sampler(model_output->texture_, 0);
    } else if (name == "uv_sampler") {
      u.set_sampler(origin->texture_, 1);
    } else if (name == "tex_transform") {
      u.set_floats(srqiv::kFlipMatrix, 16);
    } else if (name == "lr_width") {
      u.set_float(static_cast<float>(origin->width_));
    } else if (name == "lr_height") {
      u.set_float(static_cast<float>(origin->height_));
    } else if (name == "y_scale") {
      // An 8-bit texture returns byte / 255, which the factor 255 undoes. With scale 0.02 and zero
      // point 100, byte 150 gives 150 / 255 * 5.1 = 3, and taking away y_zp = 2 leaves 1, the same
      // as (150 - 100) * 0.02.
      u.set_float(out_scale * 255.0f);
    } else if (name == "y_zp") {
      u.set_float(out_zero_point * out_scale);
    } else if (name == "use_low_freq") {
      u.set_float(low_freq_map != nullptr ? 1.0f : 0.0f);
    } else if (name == "low_freq_map") {
      // The origin fills in when there is no map, because GLUniform::bind turns down texture 0.
      // The shader does not read it then, as use_low_freq is 0.
      u.set_sampler(low_freq_map != nullptr ? low_freq_map->texture_ : origin->texture_, 2);
    } else if (name == "watermark") {
      // The quantised program already uses unit 2 for low_freq_map, so its watermark moves to unit
      // 3; the plain program has no such map. On a shared unit, the texture bound last would serve
      // both samplers.
      u.set_sampler(add_watermark ? watermark_texture : origin->texture_, quantised ? 3 : 2);
    } else if (name == "use_watermark") {
      u.set_float(add_watermark ? 1.0f : 0.0f);
    } else {
      return false;
    }
    return true;
  });
  if (!bound) return false;

  glClear(GL_COLOR_BUFFER_BIT);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    QIV_LOGE("Error:%d occurs during 3rd-stage rendering.\n", static_cast<int>(error));
    return false;
  }
  QIV_LOGI("3rd stage render done\n");
  // Unlike the other two draws this one never calls glFinish, so the GPU may still be working on
  // the picture when it returns.
  return true;
}

// Reads this proxy's texture and writes the target's, using the program and framebuffer of this
// proxy. The target has to be a different proxy, as a texture cannot be sampled while it is drawn
// to.
bool EGLTextureProxy::render_blur_stage(EGLTextureProxy* target, bool finish) {
  if (target == nullptr) return false;
  if (!prepare_draw(target->texture_, srqiv::kBlurFragmentShader)) return false;
  const bool bound = bind_uniforms([&](srqiv::GLUniform& u) {
    const std::string& name = u.name();
    if (name == "tex_transform") {
      u.set_floats(srqiv::kFlipMatrix, 16);
    } else if (name == "u_image") {
      u.set_sampler(texture_, 0);
    } else if (name == "texture_width") {
      // The shader turns the size into the distance between neighbouring texels: a width of 100
      // gives steps of 0.01. It must be the size of the texture being read, not of the target.
      u.set_float(static_cast<float>(width_));
    } else if (name == "texture_height") {
      u.set_float(static_cast<float>(height_));
    } else {
      return false;
    }
    return true;
  });
  if (!bound) return false;

  glClear(GL_COLOR_BUFFER_BIT);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    QIV_LOGE("Error:%d occurs during Blur rendering.\n", static_cast<int>(error));
    return false;
  }
  if (finish) glFinish();
  return true;
}
