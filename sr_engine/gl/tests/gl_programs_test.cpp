/*
 * Builds shader programs through a proxy and checks their attributes and uniforms, then the small
 * objects that feed them. GLAttribute and GLUniform are set up from a program and an active index,
 * take a value or buffer, and hand it to GL in bind, so the order is init, set, bind; binding too
 * early only logs. Failures are recognised by the returned value and the captured engine log. The
 * last two tests cover the one-time context check and the unbinding of a framebuffer.
 */
#include "gl_test_support.h"

#include <srqiv/gl_programs.h>
#include <srqiv/gles_context.h>

#include <memory>
#include <set>

namespace {

using namespace srqiv_test;

using GlProgramTest = GlTest;

// build_program reports failure with all bits set, not with 0; 0 is what program() returns while
// nothing has been built.
constexpr GLuint kFailed = static_cast<GLuint>(-1);

// a_extra is added to the position so that the linker keeps it. An attribute that does not affect
// the output may be dropped as inactive, and the program would then have just two.
const char* const kThreeAttributes = R"(#version 300 es
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec4 a_texcoord;
layout(location = 2) in vec4 a_extra;
uniform mat4 tex_transform;
out highp vec2 v_texcoord;
void main() {
  gl_Position = a_position + a_extra;
  v_texcoord = (tex_transform * a_texcoord).xy;
}
)";


TEST_F(GlProgramTest, ThreeActiveAttributesAreRefusedAndNothingIsKept) {
  EGLTextureProxy proxy(8, 8, 1, 0x303, GL_NEAREST);
  // Both shaders are valid, so it is the attribute count that gets this program refused.
  EXPECT_EQ(proxy.build_program(kThreeAttributes, srqiv::kBlurFragmentShader), kFailed);
  EXPECT_TRUE(logged("expected two attributes.\n"));
  EXPECT_EQ(proxy.program(), 0u);
  // The refusal leaves the proxy usable: the same one can build a correct program afterwards.
  const GLuint program = proxy.build_program(srqiv::kVertexShader, srqiv::kBlurFragmentShader);
  ASSERT_NE(program, kFailed);
  EXPECT_NE(program, 0u);
  // Built once: later calls get the same program whatever they ask for.
  EXPECT_EQ(proxy.build_program(srqiv::kVertexShader, srqiv::kStage1FragmentShader), program);
}

TEST_F(GlProgramTest, CompileErrorsAreLoggedWithTheShaderLog) {
  EGLTextureProxy proxy(8, 8, 1, 0x303, GL_NEAREST);
  // The undeclared x makes the fragment shader fail to compile.
  EXPECT_EQ(proxy.build_program(srqiv::kVertexShader, "#version 300 es\nvoid main() { x; }\n"),
            kFailed);
  bool found = false;
  for (const auto& line : engine_log()) {
    // rfind with position 0 tests for a prefix. The rest of the line is the driver's own message,
    // which differs between drivers and cannot be compared.
    found = found || line.rfind("Fail to compile shader: ", 0) == 0;
  }
  EXPECT_TRUE(found);
  // A compile error is reported through the shader's status, not glGetError, so an error here
  // would mean a wrong GL call on the failure path.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// One fragment shader and the exact set of uniforms that stay active once it is linked with the
// shared vertex shader; a missing name fails the test just as an extra one does.
struct ProgramCase {
  const char* name;
  const char* fragment;
  std::set<std::string> uniforms;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class Programs : public GlTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Programs, LinkWithTheSharedVertexShader) {
  const ProgramCase& c = GetParam();
  EGLTextureProxy proxy(8, 8, 1, 0x303, GL_NEAREST);
  const GLuint program = proxy.build_program(srqiv::kVertexShader, c.fragment);
  ASSERT_NE(program, kFailed) << ::testing::PrintToString(engine_log());
  // Fixed locations let the same vertex data serve each of these programs.
  EXPECT_EQ(glGetAttribLocation(program, "a_position"), 0);
  EXPECT_EQ(glGetAttribLocation(program, "a_texcoord"), 1);
  GLint count = 0;
  // Counts only the uniforms the linker kept, so one that is declared but unused in a shader does
  // not appear.
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[64];
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, &length, &size, &type, name);
    // The length leaves out the terminating zero. The longest expected name has 14 characters,
    // well within the 64-byte buffer.
    names.insert(std::string(name, static_cast<size_t>(length)));
  }
  EXPECT_EQ(names, c.uniforms);
}

// The last argument names each instance after its case, so those names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    All, Programs,
    ::testing::Values(
        ProgramCase{"Stage1", srqiv::kStage1FragmentShader, {"tex_transform", "tex_sampler_0"}},
        ProgramCase{"Stage1External", srqiv::kStage1ExternalFragmentShader,
                    {"tex_transform", "tex_sampler_0"}},
        ProgramCase{"Stage3Quantised", srqiv::kStage3QuantisedFragmentShader,
                    {"tex_transform", "y_sampler", "uv_sampler", "lr_width", "lr_height", "y_scale",
                     "y_zp", "low_freq_map", "use_low_freq", "watermark", "use_watermark"}},
        ProgramCase{"Stage3Plain", srqiv::kStage3PlainFragmentShader,
                    {"tex_transform", "y_sampler", "uv_sampler", "watermark", "lr_width",
                     "lr_height", "use_watermark"}},
        ProgramCase{"Blur", srqiv::kBlurFragmentShader,
                    {"tex_transform", "u_image", "texture_width", "texture_height"}}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// A linked blur program and its objects, for the attribute and uniform tests.
class ProgramObjects : public GlTest {
 protected:
  void SetUp() override {
    // The base class comes first, because the proxy needs the context that it checks.
    GlTest::SetUp();
    proxy_ = std::make_unique<EGLTextureProxy>(8, 8, 1, 0x303, GL_NEAREST);
    program_ = proxy_->build_program(srqiv::kVertexShader, srqiv::kBlurFragmentShader);
    ASSERT_NE(program_, kFailed);
    // Plain glUniform calls act on the program in use, so it is selected before a test binds
    // anything.
    glUseProgram(program_);
  }
  void TearDown() override {
    // The proxy must go before the base teardown, which expects no live hardware buffers; the
    // member itself would be destroyed only after that check.
    proxy_.reset();
    GlTest::TearDown();
  }
  // Gives the active index that GLUniform::init takes, which is not the uniform's location. An
  // unknown name leaves GL_INVALID_INDEX, which becomes -1.
  GLint index_of_uniform(const char* name) {
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(program_, 1, &name, &index);
    return static_cast<GLint>(index);
  }
  std::unique_ptr<EGLTextureProxy> proxy_;
  GLuint program_ = 0;
};

TEST_F(ProgramObjects, AttributeNeedsItsBufferBeforeBinding) {
  srqiv::GLAttribute attribute;
  // The 0 is an active index, not a location. The driver chooses the order of active attributes,
  // so either name may come first.
  attribute.init(program_, 0);
  EXPECT_TRUE(attribute.name() == "a_position" || attribute.name() == "a_texcoord");
  EXPECT_EQ(attribute.location(), glGetAttribLocation(program_, attribute.name().c_str()));
  attribute.bind();
  EXPECT_EQ(engine_log(),
            std::vector<std::string>{"Attribute should call `set_buffer` before `bind`\n"});
  attribute.set_buffer(srqiv::kQuadPositions, 16, 4);
  // Clears the earlier complaint so that the empty log below speaks for the second bind alone.
  orvia::platform::log_clear();
  attribute.bind();
  EXPECT_TRUE(engine_log().empty());
  GLint enabled = 0;
  glGetVertexAttribiv(static_cast<GLuint>(attribute.location()), GL_VERTEX_ATTRIB_ARRAY_ENABLED,
                      &enabled);
  EXPECT_EQ(enabled, GL_TRUE);
}

TEST_F(ProgramObjects, FloatUniformsTakeAtMostAMatrix) {
  srqiv::GLUniform transform;
  transform.init(program_, index_of_uniform("tex_transform"));
  EXPECT_EQ(transform.type(), static_cast<GLenum>(GL_FLOAT_MAT4));
  // One float more than a 4 x 4 matrix holds; 16 is the largest length accepted.
  const float too_many[17] = {};
  transform.set_floats(too_many, 17);
  EXPECT_EQ(engine_log(),
            std::vector<std::string>{"Try to bind float buffer of length exceeding 16.(mat4x4)\n"});
  transform.set_floats(srqiv::kFlipMatrix, 16);
  transform.bind(program_);
  float bound[16] = {};
  glGetUniformfv(program_, transform.location(), bound);
  EXPECT_EQ(0, std::memcmp(bound, srqiv::kFlipMatrix, sizeof bound));

  srqiv::GLUniform width;
  width.init(program_, index_of_uniform("texture_width"));
  width.set_float(320.0f);
  width.bind(program_);
  // The array is reused: a scalar uniform writes only its first element.
  glGetUniformfv(program_, width.location(), bound);
  EXPECT_EQ(bound[0], 320.0f);
}

TEST_F(ProgramObjects, SamplerNeedsATextureAndSetsItsUnit) {
  srqiv::GLUniform image;
  image.init(program_, index_of_uniform("u_image"));
  EXPECT_EQ(image.type(), static_cast<GLenum>(GL_SAMPLER_2D));
  image.bind(program_);
  EXPECT_EQ(engine_log(), std::vector<std::string>{"set sampler before binding uniform.\n"});

  GLuint texture = 0;
  glGenTextures(1, &texture);
  // Unit 3 rather than 0, because a sampler uniform starts at 0 and a bind that did nothing would
  // otherwise pass.
  image.set_sampler(texture, 3);
  orvia::platform::log_clear();
  image.bind(program_);
  EXPECT_TRUE(logged("location id: " + std::to_string(image.location()) + "\n"));
  GLint unit = -1, active = 0, bound = 0, wrap = 0;
  glGetUniformiv(program_, image.location(), &unit);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  // These queries look at the active unit, which bind left at unit 3; with another unit active
  // they would describe a different texture.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
  EXPECT_EQ(unit, 3);
  EXPECT_EQ(active, GL_TEXTURE3);
  EXPECT_EQ(static_cast<GLuint>(bound), texture);
  EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
  glActiveTexture(GL_TEXTURE0);
  glDeleteTextures(1, &texture);
}

TEST_F(GlProgramTest, CapabilityCheckPassesOnMesaAndRunsOnce) {
  EXPECT_EQ(srqiv::check_gles_context(), context());
  // The version is logged only when the check really runs, once per process. A test that ran it
  // earlier in the same process would use up this line.
  EXPECT_TRUE(logged("GL Version:" +
                     std::string(reinterpret_cast<const char*>(glGetString(GL_VERSION))) + "\n"));
  orvia::platform::log_clear();
  EXPECT_EQ(srqiv::check_gles_context(), context());
  EXPECT_TRUE(engine_log().empty());
  egl_.release_current();
  // A check that has passed still does not stand in for a current context.
  EXPECT_EQ(srqiv::check_gles_context(), EGL_NO_CONTEXT);
  egl_.make_current();
}

TEST_F(GlProgramTest, UnbindFramebufferBindsZero) {
  EGLTextureProxy proxy(8, 8, 1, 0x303, GL_NEAREST);
  // Binds a framebuffer other than 0 first, since 0 is the default and would prove nothing.
  glBindFramebuffer(GL_FRAMEBUFFER, proxy.ensure_framebuffer());
  srqiv::unbind_framebuffer();
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(engine_log(), std::vector<std::string>{"Unbind framebuffer\n"});
}

}  // namespace
