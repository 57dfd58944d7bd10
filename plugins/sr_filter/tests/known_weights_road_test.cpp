// The plug-in as the player loads it, over the real libSRQIV and libSRQIVExt
// on Mesa with the NNAPI substitute configured as a chip the engine accepts
// (MediaTek: no channel folding; Qualcomm: folding 2). The engine gets the
// known-weights networks (2x bilinear interpolation) through the registered
// model image, since the filter asks for the default container. Texture
// frames leave the filter untouched while the engine builds its network, then
// at twice their size with the picture the known weights compute.
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/host_control.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "srqiv_test_support/expected_picture.h"
#include "srqiv_test_support/gl_picture.h"
#include "srqiv_test_support/known_weights_container.h"
#include "orvia_test/tree_paths.h"

namespace {

using srqiv_ext_test::Comparison;
using srqiv_ext_test::ContainerOptions;

// What the test itself needs of libSRQIV, from the copy the plug-in loaded.
struct Engine {
    void (*register_model)(const void* image, size_t length) = nullptr;
    int (*init_instance)(void*, void*, const char*, uint64_t*, int, int) = nullptr;
    int (*release_instance)(uint64_t) = nullptr;
    int (*context_goes)(uint64_t, EGLContext) = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

// Loads the plug-in once, after naming the NNAPI devices (read when the
// engine first asks for them); the engine comes with it.
void* plugin() {
    static void* const handle = [] {
        std::string devices = NNAPI_DEVICES;
        for (char& ch : devices)
            if (ch == '+') ch = ';';
        setenv("ORVIA_NNAPI_DEVICES", devices.c_str(), 1);
        return dlopen(orvia_test::buildPath(SR_FILTER_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL);
    }();
    return handle;
}

bool bind_engine(void* library, Engine* engine) {
    return bind(library, "_qiv_register_model_", &engine->register_model) &&
           bind(library, "init_instance", &engine->init_instance) &&
           bind(library, "release_instance", &engine->release_instance) &&
           bind(library, "will_destoy_eglcontext_by_handle", &engine->context_goes);
}

// The registered image must stay mapped for as long as the engine may read it.
const std::vector<uint8_t>& container_image(int channels) {
    static std::map<int, std::vector<uint8_t>> images;
    std::vector<uint8_t>& image = images[channels];
    if (image.empty()) {
        ContainerOptions options;
        options.channels = channels;
        image = srqiv_ext_test::known_weights_container(options);
    }
    return image;
}

class FilterKnownWeights : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        void* library = plugin();
        ASSERT_NE(library, nullptr) << dlerror();
        ASSERT_TRUE(bind_engine(library, &engine_)) << dlerror();
        const std::vector<uint8_t>& image = container_image(GetParam());
        ASSERT_FALSE(image.empty());
        engine_.register_model(image.data(), image.size());
        // The filter's time guard reads the host clock: standing still, it
        // never turns the filter off, however slow a build makes a call.
        orvia::host::clock_set_manual(1000000);
        egl_ = std::make_unique<orvia::platform::HeadlessEgl>();
        ASSERT_TRUE(egl_->ok()) << egl_->error();
    }

    void TearDown() override {
        filter_.reset();
        if (egl_ && egl_->make_current()) {
            // A player tells the engine that the context goes away; the
            // filter's own instance is gone, so through an instance of its own.
            uint64_t handle = 0;
            if (engine_.init_instance != nullptr &&
                engine_.init_instance(nullptr, nullptr, "", &handle, 5, 1) == 0) {
                EXPECT_EQ(engine_.context_goes(handle, egl_->context()), 0);
                engine_.release_instance(handle);
            }
            if (texture_ != 0) glDeleteTextures(1, &texture_);
        }
        egl_.reset();
        orvia::host::clock_set_real();
    }

    // A working instance as the host makes it: cloned from the registered
    // prototype, inline (frames run on the pushing thread, which holds the
    // context), switched on once set up.
    void make_filter(int w, int h) {
        Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter("sr");
        ASSERT_NE(prototype, nullptr);
        filter_.reset(prototype->clone({w, h, IZTFrame::TEXTURE_FORMAT},
                                       {2 * w, 2 * h, IZTFrame::TEXTURE_FORMAT}, false));
        filter_->setDCA([this](int, const std::string& text) { events_.push_back(text); });
        ASSERT_EQ(filter_->init(0), 1);
        filter_->setInvalid(false);
    }

    std::unique_ptr<IZTFrame> run_frame(int w, int h) {
        std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(w, h, texture_);
        EXPECT_EQ(filter_->push(frame, 0), 0);
        std::unique_ptr<IZTFrame> out;
        EXPECT_EQ(filter_->pull(out, 0), 0);
        return out;
    }

    Engine engine_;
    std::unique_ptr<orvia::platform::HeadlessEgl> egl_;
    std::unique_ptr<Orvia::IVideoFilter> filter_;
    std::vector<std::string> events_;
    GLuint texture_ = 0;
};

TEST_P(FilterKnownWeights, PassesFramesThroughWhileBuildingThenUpscalesToTheExpectedPicture) {
    const int c = GetParam();
    const int w = 64, h = 32;
    const std::vector<uint8_t> rgba = srqiv_ext_test::make_input_picture(w, h);
    texture_ = srqiv_ext_test::make_rgba_texture(w, h, rgba);
    make_filter(w, h);
    if (HasFatalFailure()) return;

    // While the engine builds, every frame comes back as it went in, however
    // long the build takes on this machine (one that never ends is caught by
    // the test's time limit). The pause between frames only leaves the
    // processor to the build.
    int passed_through = 0;
    std::unique_ptr<IZTFrame> out;
    for (;;) {
        out = run_frame(w, h);
        ASSERT_NE(out, nullptr);
        if (out->getInfo().video.width != w) break;
        EXPECT_EQ(out->getInfo().video.height, h);
        EXPECT_EQ(out->getInfo().texture.names[0], texture_);
        ++passed_through;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(passed_through, 1);  // the first frame starts the build

    // Then upscaled, with the picture of the known weights: the first frame
    // after the build, and the next, which follows it closely (the engine
    // then renders a frame while the network runs on the one before).
    const srqiv_ext_test::ExpectedRoad road =
        srqiv_ext_test::expect_road(rgba, w, h, c, PER_CHANNEL_DEVICE);
    for (int k = 0; k < 2; ++k) {
        if (k == 1) out = run_frame(w, h);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->getInfo().video.width, 2 * w) << "frame " << k;
        ASSERT_EQ(out->getInfo().video.height, 2 * h);
        const GLuint upscaled = out->getInfo().texture.names[0];
        EXPECT_NE(upscaled, texture_);
        const std::vector<float> picture = srqiv_ext_test::read_rgba_float(upscaled, 2 * w, 2 * h);
        const Comparison result = srqiv_ext_test::compare_with_expected(picture, road, w, h);
        EXPECT_EQ(result.bad, 0) << "frame " << k << ": largest difference " << result.worst << ";"
                                 << result.first_bad;
    }
    EXPECT_TRUE(events_.empty()) << events_.front();
}

INSTANTIATE_TEST_SUITE_P(Channels, FilterKnownWeights, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(DEVICE_NAME) + "_C" + std::to_string(info.param);
                         });

}  // namespace
