#include "ext_road_fixture.h"

#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "expected_picture.h"
#include "srqiv/backend_factory.h"
#include "srqiv/container_writer.h"
#include "srqiv/model_key.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/srqivext_backend.h"

namespace srqiv_ext_test {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void ExtRoadTest::SetUp() {
    // Read once, when libSRQIVExt first asks the substitute for its devices.
    std::string devices = NNAPI_DEVICES;
    for (char& ch : devices)
        if (ch == '+') ch = ';';
    setenv("ORVIA_NNAPI_DEVICES", devices.c_str(), 1);
    orvia::platform::log_set_echo(getenv("SRQIV_TEST_ECHO") != nullptr);
    orvia::platform::set_property("ro.build.version.sdk", "30");
    egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
    ASSERT_TRUE(egl_->ok()) << egl_->error();
    srqiv::set_backend_creators(nullptr, [](const srqiv::BackendRequest& r) {
        return srqiv::create_srqivext_backend(r.model_path, r.update_interval_s, r.selector);
    });
    orvia::platform::log_clear();
}

void ExtRoadTest::TearDown() {
    for (uint64_t handle : handles_) release_instance(handle);
    if (egl_ && egl_->make_current()) {
        EGLContext context = egl_->context();
        srqiv::release_proxies_if([context](const EGLProxyKey& key) { return key.context == context; }, true);
        srqiv::drop_watermark_of_context(context);
        if (!textures_.empty()) glDeleteTextures(GLsizei(textures_.size()), textures_.data());
    }
    egl_.reset();
    for (const std::string& file : files_) std::remove(file.c_str());
    orvia::platform::reset_properties();
}

std::string ExtRoadTest::write_container(const ContainerOptions& o) {
    const std::string dir = SRQIV_MODEL_DIR;
    const std::string c = std::to_string(o.channels);
    srqiv::BackendContents entry;
    entry.kind = 3;
    entry.model_config->four_channel = o.channels == 4;
    entry.model_config->kernel_input_scale = o.kernel_input_scale;
    entry.model_config->model_pad = o.model_pad;
    if (!o.quant_override.empty()) {
        entry.model_config->quant_params = o.quant_override;
    } else if (o.with_quant) {
        const std::vector<uint8_t> json = read_file(dir + "/quant_c" + c + ".json");
        entry.model_config->quant_params = std::string(json.begin(), json.end());
    }
    entry.dcnn->tensor_name = o.dcnn_name;
    entry.dcnn->element_count = o.dcnn_count >= 0 ? o.dcnn_count : 16 * o.channels * o.channels * 9;
    entry.main_network = read_file(dir + "/main_c" + c + ".hnq");
    entry.kernel_network = read_file(dir + "/kernel_c" + c + ".hnq");
    srqiv::PackageContents package;
    package.backends.push_back(entry);
    const auto key = srqiv::model_key();
    EXPECT_TRUE(key.has_value());
    const std::vector<uint8_t> sealed = srqiv::seal_model_container(srqiv::build_model_payload(package), *key);
    char path[] = "/tmp/srqiv_ext_model_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, sealed.data(), sealed.size()), ssize_t(sealed.size()));
    close(fd);
    files_.push_back(path);
    return path;
}

uint64_t ExtRoadTest::create(const std::string& path, int update_interval_s) {
    uint64_t handle = 0;
    EXPECT_EQ(init_instance(nullptr, nullptr, path.c_str(), &handle, update_interval_s, 1), 0);
    if (handle != 0) handles_.push_back(handle);
    return handle;
}

GLuint ExtRoadTest::make_texture(int width, int height, const std::vector<uint8_t>& rgba) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    textures_.push_back(texture);
    return texture;
}

std::vector<float> ExtRoadTest::read_rgba_float(GLuint texture, int width, int height) {
    std::vector<float> pixels(size_t(width) * size_t(height) * 4);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glReadPixels(0, 0, width, height, GL_RGBA, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    return pixels;
}

SRTextureParams ExtRoadTest::frame(GLuint input, int width, int height) {
    SRTextureParams params{};
    params.width = width;
    params.height = height;
    params.input_texture = input;
    return params;
}

int ExtRoadTest::run_until_built(uint64_t handle, SRTextureParams* params, int* twos, int limit) {
    *twos = 0;
    for (int k = 0; k < limit; ++k) {
        SRTextureParams p = *params;
        const int code = do_super_resolution_with_texture(handle, &p);
        if (code != 2) {
            *params = p;
            return code;
        }
        ++*twos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 2;
}

int ExtRoadTest::count_logged(const std::string& text) {
    int n = 0;
    for (const auto& e : orvia::platform::log_captured())
        if (e.tag == "QIVJNI" && e.text == text) ++n;
    return n;
}

}  // namespace srqiv_ext_test
