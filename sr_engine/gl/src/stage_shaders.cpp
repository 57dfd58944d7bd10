// The shader texts of the render stages. Vertex inputs and fragment outputs
// carry fixed locations; uniforms are looked up by name (GLSL ES 3.00 allows
// no location qualifier on them). Texture coordinates travel in high
// precision: the third stage finds the output pixel's quarter of its
// low-resolution texel from them. The third stage computes in high precision,
// samplers included (the watermark coordinate apart): in medium precision a GPU may compute (and
// return texels) in half floats, which costs the half-float final picture
// more than its last bit.
#include <srqiv/gl_programs.h>

namespace srqiv {

const float kQuadPositions[16] = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1, 1, 1, 0, 1};
const float kQuadTexcoords[16] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1};
const float kFlipMatrix[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1};

const char* const kVertexShader = R"(#version 300 es
precision mediump float;
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_texcoord;
uniform mat4 tex_transform;
out highp vec2 v_texcoord;
void main() {
  gl_Position = a_position;
  v_texcoord = (tex_transform * a_texcoord).xy;
}
)";

// Chroma's zero is the byte 128, as in 8-bit BT.601 video: a zero of 0.5
// (127.5) cannot be held by the 8-bit stage buffer, which stores 128, and
// greys came back tinted (R +0.8, G -0.6, B +1.0 levels). Stage 1 and stage 3
// use the same 128 / 255, so a half-float buffer keeps greys grey too.
#define SRQIV_STAGE1_BODY                                                              \
  "in highp vec2 v_texcoord;\n"                                                        \
  "layout(location = 0) out vec4 fragColor;\n"                                         \
  "const mat3 rgb_to_yuv = mat3(0.2567882, -0.1482226, 0.4392148,\n"                    \
  "                             0.504129, -0.2909921, -0.3677890,\n"                   \
  "                             0.0979062, 0.4392148, -0.0714257);\n"                  \
  "void main() {\n"                                                                    \
  "  vec3 rgb = texture(tex_sampler_0, v_texcoord).rgb;\n"                             \
  "  fragColor.rgb = rgb_to_yuv * rgb + vec3(0.0625, 128.0 / 255.0, 128.0 / 255.0);\n" \
  "}\n"

const char* const kStage1FragmentShader =
    "#version 300 es\n"
    "precision mediump float;\n"
    "uniform sampler2D tex_sampler_0;\n" SRQIV_STAGE1_BODY;

const char* const kStage1ExternalFragmentShader =
    "#version 300 es\n"
    "#extension GL_OES_EGL_image_external_essl3 : require\n"
    "precision mediump float;\n"
    "uniform samplerExternalOES tex_sampler_0;\n" SRQIV_STAGE1_BODY;

#undef SRQIV_STAGE1_BODY

// Steps shared by both third-stage programs: the network output's channel for
// this output pixel (sub-pixel order 3, 1, 2, 0) and the YUV to RGB matrix.
#define SRQIV_STAGE3_HELPERS                                                        \
  "in highp vec2 v_texcoord;\n"                                                     \
  "layout(location = 0) out vec4 fragColor;\n"                                      \
  "float network_sample() {\n"                                                      \
  "  highp vec2 lr = vec2(lr_width, lr_height);\n"                                  \
  "  highp vec2 z = v_texcoord * lr;\n"                                             \
  "  highp vec2 c = floor(z);\n"                                                    \
  "  highp vec2 f = z - c;\n"                                                       \
  "  int left = abs(f.x - 0.25) < 0.01 ? 1 : 0;\n"                                  \
  "  int top = abs(f.y - 0.25) < 0.01 ? 1 : 0;\n"                                   \
  "  const ivec4 channels = ivec4(3, 1, 2, 0);\n"                                   \
  "  int channel = channels[left * 2 + top];\n"                                     \
  "  highp vec2 p = (c + 0.5) / lr;\n"                                              \
  "  return texture(y_sampler, p)[channel];\n"                                      \
  "}\n"                                                                             \
  "vec3 yuv_to_rgb(float y, vec4 o) {\n"                                            \
  "  y = y * 0.58215 + 0.5093812499999999;\n"                                       \
  "  vec2 uv = o.gb - 128.0 / 255.0;\n"                                             \
  "  return vec3(y + 1.5958 * uv.y, y - 0.39173 * uv.x - 0.81290 * uv.y,\n"         \
  "              y + 2.017 * uv.x);\n"                                              \
  "}\n"

const char* const kStage3QuantisedFragmentShader =
    "#version 300 es\n"
    "precision highp float;\n"
    "precision highp sampler2D;\n"
    "uniform sampler2D y_sampler;\n"
    "uniform sampler2D uv_sampler;\n"
    "uniform float lr_width;\n"
    "uniform float lr_height;\n"
    "uniform float y_scale;\n"
    "uniform float y_zp;\n"
    "uniform sampler2D low_freq_map;\n"
    "uniform float use_low_freq;\n"
    "uniform sampler2D watermark;\n"
    "uniform float use_watermark;\n" SRQIV_STAGE3_HELPERS
    "void main() {\n"
    "  vec4 o = texture(uv_sampler, v_texcoord);\n"
    "  float y = tanh(network_sample() * y_scale - y_zp);\n"
    "  if (use_low_freq > 0.0) {\n"
    "    float w = texture(low_freq_map, v_texcoord).r;\n"
    "    y = y * w + (o.r * 2.0 - 1.0) * (1.0 - w);\n"
    "  }\n"
    "  vec3 rgb = yuv_to_rgb(y, o);\n"
    "  if (use_watermark > 0.0) {\n"
    "    mediump vec2 q = vec2(v_texcoord.x * 4.0, v_texcoord.y * 4.0 * lr_height / lr_width);\n"
    "    float a = 1.0 - texture(watermark, q).r;\n"
    "    fragColor = vec4(rgb * a, 1.0);\n"
    "  } else {\n"
    "    fragColor = vec4(rgb, 1.0);\n"
    "  }\n"
    "}\n";

const char* const kStage3PlainFragmentShader =
    "#version 300 es\n"
    "precision highp float;\n"
    "precision highp sampler2D;\n"
    "uniform sampler2D y_sampler;\n"
    "uniform sampler2D uv_sampler;\n"
    "uniform sampler2D watermark;\n"
    "uniform float lr_width;\n"
    "uniform float lr_height;\n"
    "uniform float use_watermark;\n" SRQIV_STAGE3_HELPERS
    "void main() {\n"
    "  vec4 o = texture(uv_sampler, v_texcoord);\n"
    "  vec3 rgb = yuv_to_rgb(tanh(network_sample()), o);\n"
    "  if (use_watermark > 0.0) {\n"
    "    mediump vec2 q = vec2((v_texcoord.x - 0.75) * 4.0,\n"
    "                          v_texcoord.y * 4.0 * lr_height / lr_width);\n"
    "    float a = 1.0 - texture(watermark, q).r;\n"
    "    fragColor = vec4(rgb * a, 1.0);\n"
    "  } else {\n"
    "    fragColor = vec4(rgb, 1.0);\n"
    "  }\n"
    "}\n";

#undef SRQIV_STAGE3_HELPERS

const char* const kBlurFragmentShader = R"(#version 300 es
precision mediump float;
uniform sampler2D u_image;
uniform float texture_width;
uniform float texture_height;
in highp vec2 v_texcoord;
layout(location = 0) out vec4 fragColor;
void main() {
  highp vec2 d = vec2(1.0 / texture_width, 1.0 / texture_height);
  float sum = 0.0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      sum += texture(u_image, v_texcoord + d * vec2(float(i), float(j))).r;
    }
  }
  fragColor.r = max(texture(u_image, v_texcoord).r, sum / 9.0);
}
)";

}  // namespace srqiv
