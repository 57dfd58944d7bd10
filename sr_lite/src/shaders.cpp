/*
 * Holds the GLSL ES 3.00 sources for a colour split and merge: one pass extracts luma for the
 * network, one keeps the colour differences, and the last adds the network's luma back at the
 * output size. All three fragment shaders share the vertex shader.
 */
#include "shaders.h"

namespace srlite::shaders {

// Locations 0 and 1 must match the attribute pointers set in CreateQuad. The version directive has
// to stay on the string's first line.
const char* const kVertex = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_texCoord;
out highp vec2 v_texCoord;
void main() {
  gl_Position = a_position;
  v_texCoord = a_texCoord;
}
)";

// At width 640 u_Offset is 1/159, so the samples lie about -1.51, -0.50, 0.50 and 1.51 source
// pixels from the texel centre, one on each of four neighbours.
const char* const kLumaFragment = R"(#version 300 es
precision mediump float;
in highp vec2 v_texCoord;
layout(location = 0) out vec4 outColor;
uniform sampler2D s_TextureMap;
uniform float u_Offset;
const vec3 COEF_Y = vec3(0.257, 0.504, 0.098);
float luma(float dx) {
  vec3 rgb = texture(s_TextureMap, v_texCoord + vec2(dx, 0.0) * u_Offset).rgb;
  return dot(rgb, COEF_Y) + 16.0 / 255.0;
}
void main() {
  outColor = vec4(luma(-0.375), luma(-0.125), luma(0.125), luma(0.375));
}
)";

// Results can be negative: white gives 0 - 18.624 / 255, about -0.073, so the target must be a
// float texture.
const char* const kChromaFragment = R"(#version 300 es
precision mediump float;
in highp vec2 v_texCoord;
layout(location = 0) out vec4 outColor;
uniform sampler2D s_TextureMap;
const vec3 COEF_R = vec3(0.700644, -0.58732796, -0.113316);
const vec3 COEF_G = vec3(-0.299039, 0.412965, -0.11392601);
const vec3 COEF_B = vec3(-0.29866397, -0.587238, 0.885902);
void main() {
  vec3 rgb = texture(s_TextureMap, v_texCoord).rgb;
  outColor = vec4(dot(rgb, COEF_R) + (-18.624008 / 255.0),
                  dot(rgb, COEF_G) + (-18.623993 / 255.0),
                  dot(rgb, COEF_B) + (-18.624023 / 255.0),
                  1.0);
}
)";

// Each 2 x 2 output block reads one texel of both inputs, and the mask gives each pixel its own
// channel: pixel (3, 1) takes alpha of texel (1, 0).
const char* const kCombineFragment = R"(#version 300 es
precision mediump float;
in highp vec2 v_texCoord;
layout(location = 0) out vec4 outColor;
uniform sampler2D s_TextureMap;
uniform sampler2D s_TextureMap2;
uniform sampler2D s_canvas;
uniform float x_Offset;
uniform float y_Offset;
void main() {
  vec2 o = vec2(x_Offset, y_Offset);
  vec4 c1 = texture(s_TextureMap, v_texCoord + o);
  vec4 c2 = texture(s_TextureMap2, v_texCoord + o);
  vec4 k = texture(s_canvas, v_texCoord);
  float y = c2.r * k.r + c2.g * k.g + c2.b * k.b + c2.a * k.a;
  outColor = vec4(c1.r + y, c1.g + y, c1.b + y, 1.0);
}
)";

}  // namespace srlite::shaders
