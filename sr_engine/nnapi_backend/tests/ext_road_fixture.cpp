/*
 * Gives each test a GL context, a back-end creator and a clean log, and undoes all of it
 * afterwards. The helpers record the instances, textures and files they make in the fixture's
 * lists, and TearDown walks those lists, so a test frees nothing itself. The usual path is
 * write_container, create, make_texture, frame, then run_until_built, which repeats a frame until
 * the model is ready.
 */
#include "ext_road_fixture.h"

#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include "srqiv_test_support/expected_picture.h"
#include "srqiv_test_support/gl_picture.h"
#include "orvia_test/temp_files.h"
#include "srqiv/backend_factory.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/srqivext_backend.h"

namespace srqiv_ext_test {

void ExtRoadTest::SetUp() {
    // Read once, when libSRQIVExt first asks the substitute for its devices.
    std::string devices = NNAPI_DEVICES;
    // The device list arrives with '+' between names and is passed on with ';', so "a+b" becomes
    // "a;b".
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
    // Drops whatever the set-up logged, so count_logged sees only the test's own messages.
    orvia::platform::log_clear();
}

void ExtRoadTest::TearDown() {
    // Instances go first, while the context they worked in still exists; the proxies, the
    // watermark and the textures follow, and the context itself goes last.
    for (uint64_t handle : handles_) release_instance(handle);
    // egl_ is null or unusable when SetUp stopped early, and glDeleteTextures needs a current
    // context.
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

std::string ExtRoadTest::write_container(const ContainerOptions& options) {
    const std::vector<uint8_t> sealed = known_weights_container(options);
    const std::string path = orvia_test::writeTempFile("srqiv_ext_model_", sealed.data(), sealed.size());
    EXPECT_FALSE(path.empty()) << "cannot write a model container in " << orvia_test::tempDir();
    if (!path.empty()) files_.push_back(path);
    return path;
}

uint64_t ExtRoadTest::create(const std::string& path, int update_interval_s) {
    uint64_t handle = 0;
    EXPECT_EQ(init_instance(nullptr, nullptr, path.c_str(), &handle, update_interval_s, 1), 0);
    // A failed init leaves the handle 0, which is not recorded for release; the caller gets the 0
    // and has to check it.
    if (handle != 0) handles_.push_back(handle);
    return handle;
}

GLuint ExtRoadTest::make_texture(int width, int height, const std::vector<uint8_t>& rgba) {
    const GLuint texture = make_rgba_texture(width, height, rgba);
    textures_.push_back(texture);
    return texture;
}

SRTextureParams ExtRoadTest::frame(GLuint input, int width, int height) {
    SRTextureParams params{};
    params.width = width;
    params.height = height;
    params.input_texture = input;
    return params;
}

int ExtRoadTest::run_until_built(uint64_t handle, SRTextureParams* params, int* twos) {
    *twos = 0;
    auto* backend = dynamic_cast<srqiv::SRQIVExtBackend*>(reinterpret_cast<SRBackend*>(handle));
    if (backend == nullptr) {
        ADD_FAILURE() << "the handle is no SRQIVExt back end";
        return -1;
    }
    // A frame that answers 2 has started (or found running) the build on the
    // back end's update thread: wait for that thread rather than for a time,
    // however long the build takes on a busy machine. A hang is left to the
    // test time-out.
    for (;;) {
        // Each attempt works on a fresh copy, so a frame answered with 2 leaves the caller's
        // parameters as they were.
        SRTextureParams p = *params;
        const int code = do_super_resolution_with_texture(handle, &p);
        if (code != 2) {
            *params = p;
            // Any code but 2 ends the loop, errors included: answers 2, 2, 0 return 0 with *twos
            // at 2.
            return code;
        }
        ++*twos;
        backend->wait_for_update();
    }
}

int ExtRoadTest::count_logged(const std::string& text) {
    int n = 0;
    for (const auto& e : orvia::platform::log_captured())
        if (e.tag == "QIVJNI" && e.text == text) ++n;
    return n;
}

}  // namespace srqiv_ext_test
