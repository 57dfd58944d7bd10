// Both builds of the filter as the player loads them: dlopen registers the
// prototype under the build's filter name, the class stays inside the
// plug-in, and a working clone answers as its build does and passes frames
// through while the engine cannot work. The libSRQIV build is shown a
// /proc/cpuinfo without half-precision arithmetic, so its engine
// reports an unsupported device; the libsrlite build has no processor before
// init.
#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "orvia_test/tree_paths.h"

namespace {

struct PluginCase {
    const char* build;
    const char* path;              // in the build tree
    const char* filter_name;
    const char* other_name;        // the other build's name: not accepted
    std::vector<int> features;     // of -1..9, the ones answered true
    bool init;                     // run init before the frames
    std::vector<std::string> init_events;
};

std::vector<PluginCase> plugin_cases() {
    std::vector<PluginCase> cases;
    cases.push_back({"srqiv", SR_FILTER_PLUGIN, "sr", "normal_sr", {1, 2, 4}, true,
                     {"srVideoFilter:is not support this device"}});
#ifdef NORMAL_SR_FILTER_PLUGIN
    cases.push_back({"srlite", NORMAL_SR_FILTER_PLUGIN, "normal_sr", "sr",
                     {1, 2, 3, 4, 5, 6, 7, 9, -1, 0}, false, {}});
#endif
    return cases;
}

class FilterPlugin : public ::testing::TestWithParam<PluginCase> {
protected:
    void SetUp() override {
        handle_ = dlopen(orvia_test::buildPath(GetParam().path).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    // The plug-ins stay loaded: their prototypes live until exit.
    void* handle_ = nullptr;
};

TEST_P(FilterPlugin, LoadingRegistersThePrototypeOnce) {
    const PluginCase& c = GetParam();
    ASSERT_NE(dlopen(orvia_test::buildPath(c.path).c_str(), RTLD_NOW | RTLD_LOCAL), nullptr)
        << "a second load registers nothing";
    size_t answering = 0;
    for (Orvia::IVideoFilter* p : filterPrototype::videoPrototypes())
        answering += p->is_supported(c.filter_name, 0, 0, 0) ? 1 : 0;
    EXPECT_EQ(answering, 1u);
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter(c.filter_name);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->getName(), "srVideoFilter");
    EXPECT_FALSE(prototype->is_supported(c.other_name, 0, 0, 0));
    // The class stays inside the plug-in.
    EXPECT_EQ(dlsym(handle_, "_ZN5Orvia13srVideoFilter4pushERSt10unique_ptrI8IZTFrameSt14default_deleteIS2_EEm"),
              nullptr);
}

TEST_P(FilterPlugin, CloneAnswersAsItsBuildAndPassesFramesThrough) {
    const PluginCase& c = GetParam();
    Orvia::IVideoFilter* prototype = filterPrototype::findVideoFilter(c.filter_name);
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Orvia::IVideoFilter> filter(prototype->clone(
        {960, 540, IZTFrame::TEXTURE_FORMAT}, {1920, 1080, IZTFrame::TEXTURE_FORMAT}, false));
    ASSERT_NE(filter, nullptr);
    EXPECT_NE(filter.get(), prototype);
    EXPECT_EQ(filter->getName(), "srVideoFilter");
    EXPECT_EQ(filter->getType(), 1);
    EXPECT_TRUE(filter->isInvalid()) << "a working instance starts invalid";
    EXPECT_TRUE(filter->is_supported(c.filter_name, 1, 2, 3));
    for (int f = -1; f <= 9; ++f) {
        bool expected = false;
        for (int s : c.features) expected = expected || s == f;
        EXPECT_EQ(filter->isFeatureSupported(static_cast<Orvia::IVideoFilter::Feature>(f)), expected)
            << "feature " << f;
    }

    std::vector<std::string> events;
    filter->setDCA([&](int, const std::string& text) { events.push_back(text); });
    if (c.init) {
        EXPECT_EQ(filter->init(0), 0);
    }
    EXPECT_EQ(events, c.init_events);
    filter->setInvalid(false);
    EXPECT_FALSE(filter->isInvalid());

    for (uint32_t texture = 12; texture < 15; ++texture) {
        std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(960, 540, texture);
        ASSERT_EQ(filter->push(frame, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(filter->pull(out, 0), 0);
        EXPECT_EQ(out->getInfo().video.width, 960);
        EXPECT_EQ(out->getInfo().video.height, 540);
        EXPECT_EQ(out->getInfo().texture.names[0], texture);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, FilterPlugin, ::testing::ValuesIn(plugin_cases()),
                         [](const auto& info) { return std::string(info.param.build); });

}  // namespace
