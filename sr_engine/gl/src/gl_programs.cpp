/*
 * Builds the GL program of an EGLTextureProxy and keeps the vertex attributes and uniforms that
 * its draws need. build_program compiles and links, then asks GL which attributes and uniforms are
 * active and wraps each in an object holding its value on the CPU side. Drawing code first sets
 * values on these objects and then calls bind, which is when they reach GL. All of it needs a
 * current context, and binding uniforms also needs the program to be in use.
 */
#include <srqiv/gl_programs.h>

#include <srqiv/egl_texture_proxy.h>
#include <srqiv/qiv_log.h>

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace srqiv {
namespace {

constexpr int kInfoLogLimit = 128;

// A program's or shader's info log, at most 128 characters.
template <typename GetLog>
std::string info_log(GLuint object, GetLog get_log) {
  // GL counts the terminator in the 128 it is given, so the longest text is 127 characters; the
  // zeroed extra byte keeps the array terminated even if GL writes nothing.
  char text[kInfoLogLimit + 1] = {};
  GLsizei length = 0;
  get_log(object, kInfoLogLimit, &length, text);
  return std::string(text, static_cast<size_t>(std::clamp(length, 0, kInfoLogLimit)));
}

std::string program_log(GLuint program) { return info_log(program, glGetProgramInfoLog); }

}  // namespace

// The index only numbers the active attributes from 0 and need not equal the location. The name
// found through the index is therefore used to ask for the location, which is what bind passes to
// GL.
void GLAttribute::init(GLuint program, int index) {
  GLint max_length = 0;
  glGetProgramiv(program, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, &max_length);
  // GL's maximum length includes the terminator, while the length returned below does not. The
  // minimum of 1 keeps the buffer non-empty when GL reports 0.
  std::vector<char> name(static_cast<size_t>(std::max(max_length, 1)), '\0');
  GLsizei length = 0;
  GLint size = 0;
  GLenum type = 0;
  glGetActiveAttrib(program, static_cast<GLuint>(index), static_cast<GLsizei>(name.size()), &length,
                    &size, &type, name.data());
  name_.assign(name.data(), static_cast<size_t>(std::max(length, 0)));
  index_ = index;
  location_ = glGetAttribLocation(program, name_.c_str());
}

// Here count is the number of floats, not of vertices: 16 floats with 4 components make 4
// vertices. The data is copied, so the caller's array may go away afterwards. A negative count
// stores nothing and is later turned down by bind.
void GLAttribute::set_buffer(const float* data, int count, int components) {
  data_.assign(data, data + std::max(count, 0));
  count_ = count;
  components_ = components;
}

void GLAttribute::bind() {
  if (count_ < 1 || data_.empty()) {
    QIV_LOGE("Attribute should call `set_buffer` before `bind`\n");
    return;
  }
  // With no buffer bound, GL takes the pointer below as client memory and reads it at draw time.
  // So data_ must stay unchanged and alive until the draw call has been made.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(static_cast<GLuint>(location_), components_, GL_FLOAT, GL_FALSE, 0,
                        data_.data());
  glEnableVertexAttribArray(static_cast<GLuint>(location_));
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    QIV_LOGE("ErrorCode:%d occurs during binding of Attribute.\n", static_cast<int>(error));
  }
}

void GLUniform::init(GLuint program, int index) {
  GLint max_length = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &max_length);
  std::vector<char> name(static_cast<size_t>(std::max(max_length, 1)), '\0');
  GLsizei length = 0;
  GLint size = 0;
  glGetActiveUniform(program, static_cast<GLuint>(index), static_cast<GLsizei>(name.size()), &length,
                     &size, &type_, name.data());
  name_.assign(name.data(), static_cast<size_t>(std::max(length, 0)));
  location_ = glGetUniformLocation(program, name_.c_str());
}

void GLUniform::set_float(float value) { value_[0] = value; }

void GLUniform::set_floats(const float* values, int count) {
  if (count > kMaxFloats) {
    QIV_LOGE("Try to bind float buffer of length exceeding 16.(mat4x4)\n");
    return;
  }
  std::copy(values, values + std::max(count, 0), value_);
}

void GLUniform::set_sampler(GLuint texture, int unit) {
  sampler_texture_ = texture;
  sampler_unit_ = static_cast<uint32_t>(unit);
}

// The uniform's GL type, read in init, decides which value is sent: the 16 floats, the first
// float, or the sampler's texture and unit. The program argument only serves the error log, since
// glUniform calls act on the program in use. Failures are logged and not returned, so a caller
// carries on after them.
void GLUniform::bind(GLuint program) {
  if (type_ == GL_FLOAT_MAT4) {
    // GL_FALSE means value_ is already in column order, so elements 12 to 14 hold the translation.
    glUniformMatrix4fv(location_, 1, GL_FALSE, value_);
  } else if (type_ == GL_FLOAT) {
    glUniform1fv(location_, 1, value_);
  } else {
    if (sampler_texture_ == 0) {
      QIV_LOGE("set sampler before binding uniform.\n");
      return;
    }
    // The unit has to be made active before the texture is bound, because glBindTexture acts on
    // the active unit. The uniform itself then receives the unit's number, not the texture's name.
    glActiveTexture(GL_TEXTURE0 + sampler_unit_);
    GLenum target;
    if (type_ == GL_SAMPLER_EXTERNAL_OES) {
      target = GL_TEXTURE_EXTERNAL_OES;
    } else if (type_ == GL_SAMPLER_2D) {
      target = GL_TEXTURE_2D;
    } else {
      QIV_LOGE("Unsupported uniform type: %d\n", static_cast<int>(type_));
      return;
    }
    glBindTexture(target, sampler_texture_);
    glUniform1i(location_, static_cast<GLint>(sampler_unit_));
    QIV_LOGI("location id: %d\n", location_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  if (GLenum error = glGetError(); error != GL_NO_ERROR) {
    const std::string log = program_log(program);
    QIV_LOGE("Fail to bind uniform: %.*s\n\n", static_cast<int>(log.size()), log.c_str());
    QIV_LOGE("Error Uniform name: %s\n", name_.c_str());
    QIV_LOGE("ErrorCode:%d occurs during binding of uniform \n", static_cast<int>(error));
  }
}

}  // namespace srqiv

namespace {

// Compiles one shader and attaches it; false (with the log line) on failure.
bool attach_shader(GLuint program, GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  const GLint length = static_cast<GLint>(std::strlen(source));
  glShaderSource(shader, 1, &source, &length);
  glCompileShader(shader);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status != 1) {
    const std::string log = srqiv::info_log(shader, glGetShaderInfoLog);
    if (!log.empty()) {
      QIV_LOGE("Fail to compile shader: %.*s\n\n", static_cast<int>(log.size()), log.c_str());
    }
    glDeleteShader(shader);
    return false;
  }
  // Reached only after a successful compile; the failure path above has already deleted the
  // shader, leaving the program without it.
  glAttachShader(program, shader);
  glDeleteShader(shader);  // the program keeps it while attached
  if (glGetError() != GL_NO_ERROR) {
    QIV_LOGE("Fail to attach or delete shader\n");
    return false;
  }
  return true;
}

// Also fails when the link succeeded but a GL error is pending, so errors left by earlier calls
// count here too.
bool link_program(GLuint program) {
  glLinkProgram(program);
  GLint status = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  if (status != 1) {
    const std::string log = srqiv::program_log(program);
    if (!log.empty()) {
      QIV_LOGE("Fail to link gl_program: %.*s\n\n", static_cast<int>(log.size()), log.c_str());
    }
    return false;
  }
  return glGetError() == GL_NO_ERROR;
}

}  // namespace

// Returns the existing program at once if there is one, without looking at the sources. The first
// successful build thus decides which shaders this proxy draws with for as long as program_ is
// set.
GLuint EGLTextureProxy::build_program(const char* vertex_source, const char* fragment_source) {
  // Zero cannot signal failure to the caller in the same way, as program_ uses it for "not built
  // yet"; callers compare with this value instead.
  constexpr GLuint kFailed = static_cast<GLuint>(-1);
  if (program_ != 0) return program_;

  const GLuint program = glCreateProgram();
  if (glGetError() != GL_NO_ERROR) return kFailed;
  // Nothing of a failed build is kept; a later call tries again.
  auto fail = [program]() {
    glDeleteProgram(program);
    return kFailed;
  };
  if (!attach_shader(program, GL_VERTEX_SHADER, vertex_source) ||
      !attach_shader(program, GL_FRAGMENT_SHADER, fragment_source) || !link_program(program)) {
    return fail();
  }
  GLint attribute_count = 0;
  glGetProgramiv(program, GL_ACTIVE_ATTRIBUTES, &attribute_count);
  // Only attributes the linked shader really uses are active. A vertex shader that stops reading
  // one of its two inputs would therefore end here.
  if (attribute_count != 2) {
    QIV_LOGE("expected two attributes.\n");
    return fail();
  }

  std::vector<std::unique_ptr<srqiv::GLAttribute>> attributes;
  for (int i = 0; i < attribute_count; ++i) {
    auto attribute = std::make_unique<srqiv::GLAttribute>();
    attribute->init(program, i);
    if (attribute->name() == "a_position") {
      attribute->set_buffer(srqiv::kQuadPositions, 16, 4);
    } else if (attribute->name() == "a_texcoord") {
      attribute->set_buffer(srqiv::kQuadTexcoords, 16, 4);
    } else {
      QIV_LOGE("Unexpected attribute found:%s\n", attribute->name().c_str());
    }
    attributes.push_back(std::move(attribute));
  }
  GLint uniform_count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniform_count);
  std::vector<std::unique_ptr<srqiv::GLUniform>> uniforms;
  for (int i = 0; i < uniform_count; ++i) {
    auto uniform = std::make_unique<srqiv::GLUniform>();
    uniform->init(program, i);
    uniforms.push_back(std::move(uniform));
  }

  // The members change only once every step has succeeded. Until then program_ stays 0, and the
  // early return at the top cannot hand out a half-built program.
  attributes_ = std::move(attributes);
  attribute_count_ = attribute_count;
  uniforms_ = std::move(uniforms);
  uniform_count_ = uniform_count;
  program_ = program;
  return program_;
}
