/*
 * Surrounds each test with a headless GL context and a known device state, and gives it helpers
 * that carry pixels into and out of textures. SetUp and TearDown reset what the tests share across
 * the process: system properties and back-end creators. Instances come from create, which goes
 * through the public init_instance with a creator installed for that one call. Textures from
 * make_texture collect in textures_ and are deleted together in TearDown, while the context still
 * exists.
 */
#include "road_fixture.h"

#include "srqiv/proxy_cache.h"

namespace srqiv_test {

void RoadTest::SetUp() {
    orvia::platform::log_set_echo(false);
    orvia::platform::set_property("ro.build.version.sdk", "30");
    egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
    ASSERT_TRUE(egl_->ok()) << egl_->error();
    srqiv::set_backend_creators(nullptr, nullptr);
    // Cleared last, so lines logged by the setup itself do not enter the counts of count_logged.
    orvia::platform::log_clear();
}

void RoadTest::TearDown() {
    // Also runs after a failed SetUp; without a current context the GL clean-up is skipped, but
    // the process-wide resets below still happen.
    if (egl_ && egl_->make_current()) {
        EGLContext context = egl_->context();
        // Proxies are matched by context, so this has to come before egl_.reset() takes the
        // context away.
        srqiv::release_proxies_if([context](const EGLProxyKey& key) { return key.context == context; }, true);
        srqiv::drop_watermark_of_context(context);
        if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    }
    egl_.reset();
    srqiv::set_backend_creators(nullptr, nullptr);
    orvia::platform::reset_properties();
}

uint64_t RoadTest::create(std::shared_ptr<ScriptedBackend> backend) {
    srqiv::set_backend_creators(nullptr, [backend](const srqiv::BackendRequest&) { return backend; });
    uint64_t handle = 0;
    EXPECT_EQ(init_instance(nullptr, nullptr, "", &handle, 5, 1), 0);
    // Removed at once, so a later init_instance in the same test cannot pick up this backend.
    srqiv::set_backend_creators(nullptr, nullptr);
    return handle;
}

GLuint RoadTest::make_texture(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = 255;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // The texture has one mip level, and the default minifying filter expects a full chain;
    // without this setting it would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    textures_.push_back(texture);
    return texture;
}

namespace {

template <typename T>
std::vector<T> read_texture(GLuint texture, int width, int height, GLenum type) {
    // Counts elements of T, not bytes. T has to fit `type`, since glReadPixels writes by `type`
    // alone and would overrun a vector of smaller elements.
    std::vector<T> pixels(static_cast<size_t>(width) * height * 4);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // EXPECT, because ASSERT cannot leave a function that returns a value; a failure is recorded
    // and the pixels are still returned.
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glReadPixels(0, 0, width, height, GL_RGBA, type, pixels.data());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    return pixels;
}

}  // namespace

std::vector<uint8_t> RoadTest::read_rgba8(GLuint texture, int width, int height) {
    return read_texture<uint8_t>(texture, width, height, GL_UNSIGNED_BYTE);
}

std::vector<float> RoadTest::read_rgba_float(GLuint texture, int width, int height) {
    return read_texture<float>(texture, width, height, GL_FLOAT);
}

SRTextureParams RoadTest::frame(GLuint input, int width, int height) {
    SRTextureParams params{};
    params.width = width;
    params.height = height;
    params.input_texture = input;
    return params;
}

int RoadTest::count_logged(const std::string& text) {
    int n = 0;
    for (const auto& e : orvia::platform::log_captured())
        if (e.tag == "QIVJNI" && e.text == text) ++n;
    return n;
}

}  // namespace srqiv_test
