// The attribute and uniform objects of a proxy's GL program, the fixed
// vertex data, and the shader texts of the render stages.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace srqiv {

// One active vertex attribute of a program and the client-side array it is
// fed from.
class GLAttribute {
 public:
  virtual ~GLAttribute() = default;

  void init(GLuint program, int index);
  void set_buffer(const float* data, int count, int components);
  void bind();

  const std::string& name() const { return name_; }
  int32_t location() const { return location_; }

 private:
  std::string name_;
  int32_t index_ = 0;
  int32_t location_ = -1;
  std::vector<float> data_;
  int32_t count_ = 0;
  int32_t components_ = 0;
};

// One active uniform of a program: a float, a 4 x 4 matrix or a sampler.
class GLUniform {
 public:
  static constexpr int kMaxFloats = 16;

  virtual ~GLUniform() = default;

  void init(GLuint program, int index);
  void set_float(float value);
  void set_floats(const float* values, int count);
  void set_sampler(GLuint texture, int unit);
  void bind(GLuint program);

  const std::string& name() const { return name_; }
  GLenum type() const { return type_; }
  int32_t location() const { return location_; }

 private:
  GLuint sampler_texture_ = 0;
  uint32_t sampler_unit_ = 0;
  int32_t location_ = -1;
  GLenum type_ = 0;
  std::string name_;
  float value_[kMaxFloats] = {};
};

// The quad every stage draws: a triangle strip of 4 vertices, 4 floats each.
extern const float kQuadPositions[16];
extern const float kQuadTexcoords[16];
// Maps texture coordinates (s, t) to (s, 1 - t); column-major.
extern const float kFlipMatrix[16];

// Shader texts (GLSL ES 3.00).
extern const char* const kVertexShader;
extern const char* const kStage1FragmentShader;
extern const char* const kStage1ExternalFragmentShader;
extern const char* const kStage3QuantisedFragmentShader;
extern const char* const kStage3PlainFragmentShader;
extern const char* const kBlurFragmentShader;

}  // namespace srqiv
